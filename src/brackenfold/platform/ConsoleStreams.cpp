#include "brackenfold/platform/ConsoleStreams.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brackenfold/platform/LogFile.hpp"

namespace brackenfold::platform {

void reopenClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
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

bool standardOutputLost(std::string& reason) {
    int error = 0;
    const bool wasBad = std::cout.bad();
    errno = 0;
    std::cout.flush();
    if (!wasBad && std::cout.bad()) error = errno;
    errno = 0;
    if (std::fflush(stdout) != 0 && error == 0) error = errno;
    if (error == 0 && !std::cout.bad() && std::ferror(stdout) == 0) return false;
    // A failed flush drops what it held, so a later flush succeeds with
    // nothing to write: ask the descriptor itself (a device such as
    // /dev/full refuses even an empty write; a full disk does not).
    if (error == 0 && ::write(STDOUT_FILENO, "", 0) < 0) error = errno;
    reason = error != 0 ? std::strerror(error) : "";
    return true;
}

} // namespace brackenfold::platform
