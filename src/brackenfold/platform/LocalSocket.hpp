#pragma once

// Local stream sockets for a desktop program's IPC endpoint (the chat
// client's "discord-ipc-N"): the folders where such sockets live, a
// non-blocking connected stream, and a wake-up signal that one thread sets
// and another waits for together with the stream.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brackenfold::platform {

// $XDG_RUNTIME_DIR, $TMPDIR and /tmp, in this order; unset or empty
// variables are left out.
std::vector<std::filesystem::path> localIpcDirectories();

// An auto-reset wake-up (an eventfd): `signal` from any thread, the waiting
// thread clears it with `consume`.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    bool valid() const { return fd_ >= 0; }
    void signal() const;
    // Clears the signal; true when it was set.
    bool consume() const;
    // Waits at most `timeoutMs` for the signal and clears it; true when it came.
    bool wait(int timeoutMs) const;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

enum class StreamStatus { Done, WouldBlock, Closed, Failed };

struct StreamIo {
    StreamStatus status = StreamStatus::Failed;
    std::size_t bytes = 0;
};

struct StreamWait {
    bool readable = false; // data, end of stream or an error is waiting
    bool woken = false;    // the wake signal was set (and is now cleared)
};

// One connected, non-blocking, close-on-exec AF_UNIX stream socket.
class LocalStream {
public:
    LocalStream() = default;
    ~LocalStream();
    LocalStream(LocalStream&& other) noexcept;
    LocalStream& operator=(LocalStream&& other) noexcept;
    LocalStream(const LocalStream&) = delete;
    LocalStream& operator=(const LocalStream&) = delete;

    // Connects to `name` in the first of `directories` where a socket of that
    // name accepts and its listener runs as the current user; nothing when
    // none does.
    static std::optional<LocalStream> connect(const std::vector<std::filesystem::path>& directories,
                                              const std::string& name);

    bool isOpen() const { return fd_ >= 0; }
    // Reads what is there, never waiting.
    StreamIo readSome(std::uint8_t* data, std::size_t size);
    // Writes all bytes, waiting for room at most `timeoutMs` in total. A
    // closed peer is a failure, never a signal.
    bool writeAll(std::span<const std::uint8_t> bytes, int timeoutMs);
    // Waits at most `timeoutMs` until the stream is readable or `wake` is set.
    StreamWait wait(const WakeSignal& wake, int timeoutMs);
    void close();

private:
    explicit LocalStream(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace brackenfold::platform
