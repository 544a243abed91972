// The local-socket stand-in of the chat client's pipes: where sockets are
// looked for, the wake-up signal, reads and writes on a connected stream,
// and listeners of another user that are never talked to.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brackenfold/platform/LocalSocket.hpp"
#include "support/TestFiles.hpp"

namespace {

namespace fs = std::filesystem;
using brackenfold::platform::LocalStream;
using brackenfold::platform::StreamStatus;
using brackenfold::platform::WakeSignal;

// Sets an environment variable, or unsets it when the value is null, for as long as the object
// lives. The destructor restores the earlier state, including "not set at all".
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, because that call may invalidate the pointer
        // from getenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Not a copy: the name must outlive the object, as the string literals passed in this file do.
    const char* name_;
    // Empty means the variable was not set, which differs from being set to an empty string.
    std::optional<std::string> old_;
};

// Returns a listening descriptor that the caller has to close, or -1 when bind or listen fails. A
// successful bind also creates the socket's file at the path.
int listenAt(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed and its last byte is left out of the copy, so sun_path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(LocalSocket, SocketFoldersFollowTheEnvironment) {
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
        ScopedEnv tmp("TMPDIR", "/var/tmp");
        EXPECT_EQ(brackenfold::platform::localIpcDirectories(),
                  (std::vector<fs::path>{"/run/user/7", "/var/tmp", "/tmp"}));
    }
    {
        // An empty variable counts like an unset one: neither adds a folder, and /tmp is what
        // remains.
        ScopedEnv runtime("XDG_RUNTIME_DIR", "");
        ScopedEnv tmp("TMPDIR", nullptr);
        EXPECT_EQ(brackenfold::platform::localIpcDirectories(), (std::vector<fs::path>{"/tmp"}));
    }
}

TEST(LocalSocket, TheWakeSignalIsSetOnceAndClearedByItsWaiter) {
    WakeSignal wake;
    ASSERT_TRUE(wake.valid());
    EXPECT_FALSE(wake.wait(0));
    wake.signal();
    wake.signal();
    // A wait that succeeds also takes the signal, which is why consume() finds nothing right after
    // it.
    EXPECT_TRUE(wake.wait(1000));
    EXPECT_FALSE(wake.consume()); // both signals were one wake-up
}

TEST(LocalSocket, ReadsWritesTheWriteTimeOutAndTheEndOfTheStream) {
    brackenfold::test::TempDir dir;
    const int listener = listenAt(dir / "ipc-0");
    ASSERT_GE(listener, 0);
    EXPECT_FALSE(LocalStream::connect({dir / "missing", dir.path()}, "ipc-1")); // nothing there
    // The missing folder is passed over and the search goes on. The kernel completes the
    // connection while it queues in the listener's backlog, so a single thread can connect first
    // and accept later.
    auto stream = LocalStream::connect({dir / "missing", dir.path()}, "ipc-0");
    ASSERT_TRUE(stream);
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    std::uint8_t byte = 0;
    // An open stream without data reports WouldBlock, which keeps "nothing yet" apart from the end
    // of the stream.
    EXPECT_EQ(stream->readSome(&byte, 1).status, StreamStatus::WouldBlock);
    WakeSignal wake;
    EXPECT_FALSE(stream->wait(wake, 10).readable);
    ASSERT_EQ(::send(peer, "ab", 2, 0), 2);
    EXPECT_TRUE(stream->wait(wake, 1000).readable);
    std::uint8_t two[2] = {};
    const auto got = stream->readSome(two, 2);
    EXPECT_EQ(got.status, StreamStatus::Done);
    EXPECT_EQ(got.bytes, 2u);
    // Both bytes were read above, so only the signal can end the next wait.
    wake.signal();
    EXPECT_TRUE(stream->wait(wake, 1000).woken);

    // A peer that reads nothing: the write gives up after its time-out.
    const std::vector<std::uint8_t> big(8 * 1024 * 1024, 0x55);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stream->writeAll(big, 200));
    // The bound lies 10 ms under the 200 ms time-out, so a timer that fires slightly early does
    // not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

    // A closed peer: the end of the stream, and writes fail without a signal.
    ::close(peer);
    std::vector<std::uint8_t> sink(1 << 20);
    StreamStatus status = StreamStatus::Done;
    while (status == StreamStatus::Done) status = stream->readSome(sink.data(), sink.size()).status;
    // The peer closed with part of the big write still unread, and the system may report that as a
    // reset instead of a plain end. Either status will do.
    EXPECT_TRUE(status == StreamStatus::Closed || status == StreamStatus::Failed);
    EXPECT_FALSE(stream->writeAll(std::vector<std::uint8_t>{1, 2, 3}, 100));
    ::close(listener);
}

// A socket of the expected name that another user listens on (anyone may
// create one in /tmp) is passed over.
TEST(LocalSocket, AListenerOfAnotherUserIsNeverConnected) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    brackenfold::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    // The child writes one byte once it listens. If it exits first, the read below returns 0, but
    // only because the parent has closed its own write end; otherwise it would block for ever.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        // The group is changed first, since after setuid the process no longer has the right to
        // change it. _exit leaves without running the exit handlers inherited from the test
        // program.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const int fd = listenAt(dir / "ipc-0");
        if (fd < 0) ::_exit(2);
        (void)::write(ready[1], "r", 1);
        // The child has to stay alive: its exit would close the listener, and the connection would
        // then fail for that reason and not because of the owner.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const ssize_t got = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    if (got != 1) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // A private temporary folder (mode 0700) cannot be entered by the other user.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "the other user cannot reach " << dir.path();
        FAIL() << "the other user's listener did not start: " << status;
    }

    EXPECT_FALSE(LocalStream::connect({dir.path()}, "ipc-0"));
    // The counterpart in the same folder: a listener of the test's own user is accepted, so the
    // refusal above is not due to the folder.
    const int own = listenAt(dir / "ipc-1");
    ASSERT_GE(own, 0);
    EXPECT_TRUE(LocalStream::connect({dir.path()}, "ipc-1"));
    ::close(own);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

} // namespace
