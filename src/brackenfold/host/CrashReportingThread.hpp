#pragma once

// Threads of the program start through here: each prepares itself for the
// layer's crash handler (an alternate signal stack of its own) before it runs
// its body, so that a crash on it, a stack overflow included, is reported
// like one on the main thread.

#include <functional>
#include <thread>

namespace brackenfold::host {

// Throws std::system_error when the thread cannot be started.
std::thread startCrashReportingThread(std::function<void()> body);

// What a thread started elsewhere calls first for the same effect.
void prepareThreadForCrashReports();

} // namespace brackenfold::host
