/*
 * Connects to Unix domain stream sockets and moves bytes over them without blocking, and wraps an
 * eventfd that can interrupt a wait. LocalStream::connect tries a name in each given folder and
 * keeps the first connection whose listener runs as the current user. The socket is non-blocking,
 * so readSome reports WouldBlock, after which LocalStream::wait sleeps until there is data, a wake
 * signal or a timeout. writeAll does its own waiting, against a deadline.
 */
#include "brackenfold/platform/LocalSocket.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace brackenfold::platform {

namespace {

// A signal does not restart the full timeout: interrupted 30 ms into a 100 ms wait, the next poll
// gets about 70 ms.
int pollRetrying(pollfd* fds, nfds_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int n = ::poll(fds, count, timeoutMs);
        if (n >= 0 || errno != EINTR) return n;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
}

// Shared folders such as /tmp let any user create a socket of the expected
// name; only a listener of our own user gets to hear from us.
bool peerIsCurrentUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == ::geteuid();
}

// One attempt on one socket path; a busy listener (full backlog) gets one
// short wait and a second try, like a busy pipe.
int connectTo(const std::filesystem::path& path) {
    sockaddr_un address{};
    const std::string text = path.string();
    // The comparison leaves room for the terminating zero: on Linux sun_path has 108 bytes, so 107
    // characters are the most that fit. A longer path is refused rather than cut to a different
    // name.
    if (text.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (peerIsCurrentUser(fd)) return fd;
            ::close(fd);
            return -1;
        }
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        // Errors other than a full backlog, such as a missing socket, give up at once, so the next
        // folder is tried without delay.
        if (error != EAGAIN || attempt == 1) return -1;
        ::usleep(50'000);
    }
    return -1;
}

} // namespace

std::vector<std::filesystem::path> localIpcDirectories() {
    std::vector<std::filesystem::path> folders;
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') folders.emplace_back(value);
    }
    folders.emplace_back("/tmp");
    return folders;
}

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::signal() const {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter is already signalled; nothing else can fail here.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read takes the whole count and resets it to zero, so several signals sent before it arrive
// as a single wake-up. With nothing pending the read fails at once and the result is false.
bool WakeSignal::consume() const {
    if (fd_ < 0) return false;
    std::uint64_t count = 0;
    ssize_t n;
    do {
        n = ::read(fd_, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    return n == sizeof count && count != 0;
}

// Also false when another reader took the count between the poll and the read.
bool WakeSignal::wait(int timeoutMs) const {
    if (fd_ < 0) return false;
    pollfd fds{fd_, POLLIN, 0};
    if (pollRetrying(&fds, 1, timeoutMs) <= 0) return false;
    return consume();
}

LocalStream::~LocalStream() { close(); }

LocalStream::LocalStream(LocalStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::optional<LocalStream> LocalStream::connect(const std::vector<std::filesystem::path>& directories,
                                                const std::string& name) {
    for (const std::filesystem::path& folder : directories) {
        const int fd = connectTo(folder / name);
        if (fd >= 0) return LocalStream(fd);
    }
    return std::nullopt;
}

StreamIo LocalStream::readSome(std::uint8_t* data, std::size_t size) {
    if (fd_ < 0) return {StreamStatus::Failed, 0};
    for (;;) {
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n > 0) return {StreamStatus::Done, static_cast<std::size_t>(n)};
        if (n == 0) return {StreamStatus::Closed, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {StreamStatus::WouldBlock, 0};
        return {StreamStatus::Failed, 0};
    }
}

// False can come after part of the bytes has gone out, so the caller cannot simply send the same
// bytes again on this stream.
bool LocalStream::writeAll(std::span<const std::uint8_t> bytes, int timeoutMs) {
    if (fd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default
        // ends the process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // The deadline covers the whole call, not each piece, and is checked only once the socket
        // is full: even a timeout of 0 sends what fits.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds{fd_, POLLOUT, 0};
        // A poll that times out is no failure yet: the loop tries one more send before the check
        // above gives up.
        if (pollRetrying(&fds, 1, static_cast<int>(left.count())) < 0) return false;
    }
    return true;
}

StreamWait LocalStream::wait(const WakeSignal& wake, int timeoutMs) {
    // poll ignores negative descriptors, so on a closed stream only the wake signal or the timeout
    // ends the wait.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    StreamWait result;
    if (pollRetrying(fds, 2, timeoutMs) <= 0) return result;
    // A hang-up or error counts as readable so that the caller's next readSome reports it.
    result.readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    // Consumed here, or the next wait would return at once for the same signal.
    if ((fds[1].revents & POLLIN) != 0) result.woken = wake.consume();
    return result;
}

// Setting fd_ to -1 makes a repeated close do nothing, including the destructor's, so a descriptor
// number reused meanwhile is not closed by mistake.
void LocalStream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace brackenfold::platform
