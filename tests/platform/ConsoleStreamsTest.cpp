// Standard output watched for lost writes: the C stream and std::cout keep
// one order, and a write that fails partway (a disk filling up) is reported
// with the system's reason at the end, though the last flush has nothing
// left to write. Each case runs in a child, which owns its standard output.

#include "brackenfold/platform/ConsoleStreams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using brackenfold::platform::standardOutputLost;
using brackenfold::platform::watchStandardOutput;

// What the seams below were given.
std::string g_written;
// How many more bytes the disk takes.
std::size_t g_room = 0;

ssize_t recordAll(int, const void* data, size_t size) {
    g_written.append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
}

ssize_t fillUp(int, const void*, size_t size) {
    if (g_room == 0) {
        errno = ENOSPC;
        return -1;
    }
    const std::size_t taken = std::min(size, g_room);
    g_room -= taken;
    return static_cast<ssize_t>(taken);
}

// The child's exit status: 0 when `check` held; its standard output goes
// nowhere outside it.
int inChild(const std::function<bool()>& check) {
    std::cout.flush();
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ConsoleStreams, TheCStreamAndCoutKeepOneOrderAndNothingIsLost) {
    EXPECT_EQ(inChild([] {
                  watchStandardOutput(recordAll);
                  std::string expected;
                  for (int i = 0; i < 2000; ++i) {
                      std::cout << "program " << i << '\n';
                      std::fputs("layer\n", stdout);
                      expected += "program " + std::to_string(i) + "\nlayer\n";
                  }
                  std::string reason;
                  const bool lost = standardOutputLost(reason);
                  return !lost && g_written == expected;
              }),
              0);
}

TEST(ConsoleStreams, AWriteThatFailsPartwayIsReportedWithItsReason) {
    const struct {
        const char* what;
        std::size_t room;
        int lines;
    } cases[] = {
        {"full from the start, lost at the last flush", 0, 1},
        {"fills up while the program prints", 5000, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inChild([&c] {
                      g_room = c.room;
                      watchStandardOutput(fillUp);
                      // Once failed, std::cout takes nothing more: the last
                      // flush finds nothing to write.
                      for (int i = 0; i < c.lines; ++i) std::cout << "program " << i << '\n';
                      std::string reason;
                      const bool lost = standardOutputLost(reason);
                      return lost && reason == std::strerror(ENOSPC);
                  }),
                  0);
    }
}

} // namespace
