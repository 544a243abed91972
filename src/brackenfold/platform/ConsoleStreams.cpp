#include "brackenfold/platform/ConsoleStreams.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brackenfold/platform/LogFile.hpp"

namespace brackenfold::platform {

namespace {

StandardOutputWrite g_write = ::write;
// The system's reason for the first write to standard output that failed:
// by the time the program ends, a failed flush has dropped what it held and
// the next one succeeds, so the reason must be kept when it happens.
std::atomic<int> g_firstWriteError{0};
// Standard output had already failed before it was watched.
bool g_lostBeforeWatch = false;

ssize_t writeStandardOutput(void*, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = g_write(STDOUT_FILENO, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int expected = 0;
            g_firstWriteError.compare_exchange_strong(expected, n == 0 ? EIO : errno);
            break; // a short count marks the stream failed
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

void reopenClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        // A closed standard output stays unwritable (read-only /dev/null: a
        // write fails with EBADF), so what the program prints is not lost
        // unnoticed; standard error has nowhere else to say anything.
        const int opened = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

bool standardOutputRedirected() {
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) != 0) return false;
    return S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode);
}

bool redirectStandardStreamsToFile(const std::filesystem::path& path, std::string& refusal) {
    const LogFileOpen log = openLogFile(path);
    if (log.refused) refusal = log.reason;
    if (log.fd < 0) return false;
    const int fd = log.fd;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    const bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return ok;
}

void watchStandardOutput(StandardOutputWrite write) {
    g_write = write;
    errno = 0;
    std::cout.flush();
    const int flushError = std::fflush(stdout) != 0 ? errno : 0;
    if (flushError != 0) g_firstWriteError = flushError;
    g_lostBeforeWatch = std::cout.bad() || std::ferror(stdout) != 0 || flushError != 0;
    FILE* watched = ::fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, writeStandardOutput, nullptr, nullptr});
    if (watched == nullptr) return; // standard output stays as it was, unwatched
    // A stream of this kind cannot ask the descriptor for its buffering:
    // lines to a terminal, blocks elsewhere, as before.
    std::setvbuf(watched, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    // The C stream and std::cout keep sharing one buffer, so that the layer's
    // lines and the program's keep their order.
    stdout = watched;
    // Never destroyed: std::cout is still flushed after static objects are.
    static auto* const buffer = new __gnu_cxx::stdio_sync_filebuf<char>(watched);
    const std::ios::iostate state = std::cout.rdstate();
    std::cout.rdbuf(buffer);
    std::cout.setstate(state);
}

bool standardOutputLost(std::string& reason) {
    int error = 0;
    const bool wasBad = std::cout.bad();
    errno = 0;
    std::cout.flush();
    if (!wasBad && std::cout.bad()) error = errno;
    errno = 0;
    if (std::fflush(stdout) != 0 && error == 0) error = errno;
    if (error == 0 && !std::cout.bad() && std::ferror(stdout) == 0 && !g_lostBeforeWatch) return false;
    // The first failure's own reason; else, unwatched, ask the descriptor
    // itself (a device such as /dev/full refuses even an empty write; a full
    // disk does not).
    if (g_firstWriteError != 0) error = g_firstWriteError;
    if (error == 0 && ::write(STDOUT_FILENO, "", 0) < 0) error = errno;
    reason = error != 0 ? std::strerror(error) : "";
    return true;
}

} // namespace brackenfold::platform
