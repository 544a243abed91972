// State shared between the layer's own source files.
#pragma once

#include <cstdint>

extern const char* Vantr_Title;       // kept, not copied
extern int32_t Vantr_VideoMode;

// Renderer internals used by the system core: the next swap writes the
// window's picture to "SCREENSHOT.BMP" (F12).
void GR_RequestScreenshot();

#include <signal.h>
// Fatal-signal handler: message on standard error, "<title>.dmp", then the
// previous handling.
void Vantr_UnhandledExceptionFilter(int sig, siginfo_t* info, void* context);
