// State shared between the layer's own source files.
#pragma once

#include <cstdint>

extern const char* Vantr_Title;       // kept, not copied
extern int32_t Vantr_VideoMode;

// Renderer internals used by the system core.
void GR_SaveScreenshot(const char* path);
