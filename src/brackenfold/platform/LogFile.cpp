#include "brackenfold/platform/LogFile.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackenfold::platform {

LogFileOpen openLogFile(const std::filesystem::path& path) {
    LogFileOpen result;
    // Truncated only once the descriptor is known to be a regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            result.refused = true;
            result.reason = "it is a symbolic link, which is not followed";
        } else if (error == ENXIO || error == EISDIR) {
            result.refused = true;
            result.reason = "it is not a regular file";
        } else {
            result.reason = std::strerror(error);
        }
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        result.refused = true;
        result.reason = "it is not a regular file";
        return result;
    }
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        result.reason = std::strerror(errno);
        ::close(fd);
        return result;
    }
    result.fd = fd;
    return result;
}

} // namespace brackenfold::platform
