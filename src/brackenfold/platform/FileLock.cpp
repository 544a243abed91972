#include "brackenfold/platform/FileLock.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brackenfold/core/Error.hpp"

namespace brackenfold::platform {

FileLock::Result FileLock::tryLock(const std::filesystem::path& lockFile, std::optional<FileLock>& out) {
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        const int error = errno;
        // A link at the lock's name is refused, not followed: said as the
        // other files of a run say it, rather than as a link loop.
        struct stat st {};
        const bool link = error == ELOOP && ::lstat(lockFile.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        throw core::Error("unable to open lock file " + lockFile.string() + ": " +
                          (link ? "it is a symbolic link, which is not followed" : std::strerror(error)));
    }
    return lockHeld(fd, lockFile, out);
}

FileLock::Result FileLock::tryLockFile(const std::filesystem::path& file, std::optional<FileLock>& out) {
    // Read-only is enough for flock(); O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw core::Error("unable to open " + file.string() + " to lock it: " + std::strerror(errno));
    return lockHeld(fd, file, out);
}

FileLock::Result FileLock::lockHeld(int fd, const std::filesystem::path& path, std::optional<FileLock>& out) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        ::close(fd);
        if (error == EWOULDBLOCK) return Result::Busy;
        throw core::Error("unable to lock " + path.string() + ": " + std::strerror(error));
    }
    out.emplace(FileLock(fd));
    return Result::Locked;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

} // namespace brackenfold::platform
