/*
 * Wraps a thread's body so that the crash layer's preparation runs on the new thread itself,
 * before the body starts.
 */
#include "brackenfold/host/CrashReportingThread.hpp"

#include <utility>

#include "Vantoria/Vantoria.h"

namespace brackenfold::host {

std::thread startCrashReportingThread(std::function<void()> body) {
    return std::thread([body = std::move(body)] {
        prepareThreadForCrashReports();
        body();
    });
}

void prepareThreadForCrashReports() { Vantr_Crash_PrepareThread(); }

} // namespace brackenfold::host
