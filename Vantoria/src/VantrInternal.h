// State shared between the layer's own source files.
#pragma once

#include <cstdint>

extern const char* Vantr_Title;       // kept, not copied
extern int32_t Vantr_VideoMode;

// Renderer internals used by the system core: the next swap writes the
// window's picture to "SCREENSHOT.BMP" (F12).
void GR_RequestScreenshot();

#include <cstddef>
#include <cstdio>
// The layer's log, a new file put in place of the last one (whose other
// names, hard links, keep their bytes); null when it cannot be, with the
// reason (a link or anything but a regular file at the name is refused,
// never written through).
FILE* Vantr_File_OpenLog(const char* path, char* reason, size_t reasonSize);
// Writes the bytes to a temporary of their own beside `path` and renames it
// into place when whole; on failure the old file stays as it was, nothing is
// left behind and the reason is given.
bool Vantr_File_ReplaceWhole(const char* path, const void* data, size_t size, char* reason, size_t reasonSize);
// The <n> of the next temporary name "<path>.tmp-<pid>-<n>" tried; a name
// already taken (by anything, a link included) is left alone and the next
// number tried.
unsigned long Vantr_File_NextTemporaryNumber();
// A failure the player should hear of: the line goes to standard error and
// the log, and the failure hook (when set) gets what failed and the reason.
void Vantr_ReportFailure(const char* what, const char* reason, const char* line);

#include <signal.h>
// Fatal-signal handler: message on standard error, "<title>.dmp", then the
// previous handling.
void Vantr_UnhandledExceptionFilter(int sig, siginfo_t* info, void* context);
