// Threads the program starts report their crashes like the main thread, a
// stack overflow included (it needs an alternate signal stack on the thread
// that overflowed). Each case crashes a child process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Vantoria/Vantoria.h"
#include "brackenfold/host/CrashReportingThread.hpp"
#include "support/TestFiles.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Deep enough to run off any thread stack; the volatile frame keeps the
// compiler from turning it into a loop.
int recurse(int depth) {
    if (depth < 0) return 0;
    volatile char frame[4096];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[(depth * 7) % sizeof frame];
}

void bodyOf(const std::string& how) {
    if (how == "overflow") {
        std::exit(recurse(0));
    } else {
        volatile int* volatile p = nullptr;
        *p = 1;
    }
}

[[noreturn]] void crashOnThread(const std::string& how, bool started) {
    Vantr_InstallCrashHandler();
    std::thread worker =
        started ? brackenfold::host::startCrashReportingThread([how] { bodyOf(how); }) : std::thread([how] {
            brackenfold::host::prepareThreadForCrashReports();
            bodyOf(how);
        });
    worker.join();
    std::abort();
}

bool diedOfSegv(int status) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) return true;
    return kSanitized && WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

TEST(CrashReportingThread, StackOverflowAndBadAccessOnAProgramThreadAreReported) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer reports stack overflows itself";
    brackenfold::test::TempDir dir("brackenfold-crash");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    for (bool started : {true, false}) {
        SCOPED_TRACE(started ? "startCrashReportingThread" : "prepareThreadForCrashReports");
        EXPECT_EXIT(crashOnThread("overflow", started), diedOfSegv,
                    "STACK OVERFLOW \\(0xc00000fd\\)\nAddress: 0x[0-9a-f]+\n\n\nMinidump '[^']+\\.dmp' will be saved.");
        EXPECT_EXIT(crashOnThread("access", started), diedOfSegv,
                    "ACCESS VIOLATION \\(0xc0000005\\)[^\n]*\nAddress: 0x[0-9a-f]+\n\n\nThe thread attempted to write");
        // The report file is named after the layer's title of the day.
        int reports = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            reports += entry.path().extension() == ".dmp";
            std::filesystem::remove(entry.path());
        }
        EXPECT_EQ(reports, 1);
    }
    std::filesystem::current_path(previous);
}

} // namespace
