#include "brackenfold/platform/AtomicFile.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brackenfold/core/Error.hpp"

namespace brackenfold::platform {

namespace {

[[noreturn]] void fail(const char* step, const std::filesystem::path& path, int error) {
    throw core::Error(std::string("unable to ") + step + " " + path.string() + ": " + std::strerror(error));
}

// Writes everything, retrying short writes and interrupted calls.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size, int& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (n == 0) {
            error = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int syncRetrying(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Makes the rename itself durable. Some file systems cannot sync a folder
// (EINVAL); the rename has happened there and nothing more can be done.
std::optional<ReplaceFailure> syncFolder(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ReplaceFailure{"open folder", folder, errno};
    const int error = syncRetrying(fd);
    ::close(fd);
    if (error != 0 && error != EINVAL && error != ENOTSUP) return ReplaceFailure{"sync folder", folder, error};
    return std::nullopt;
}

} // namespace

std::filesystem::path temporaryPathFor(const std::filesystem::path& target) {
    std::filesystem::path tmp = target;
    tmp += ".tmp";
    return tmp;
}

std::optional<ReplaceFailure> tryReplaceFileAtomically(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes) {
    const std::filesystem::path tmp = temporaryPathFor(target);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return ReplaceFailure{"create", tmp, errno};

    int error = 0;
    const char* step = nullptr;
    if (!writeAll(fd, bytes.data(), bytes.size(), error)) {
        step = "write";
    } else if ((error = syncRetrying(fd)) != 0) {
        step = "sync";
    }
    // close() is checked: on some file systems a deferred write error shows
    // up only here. It is never retried (the descriptor is gone either way).
    if (::close(fd) != 0 && step == nullptr) {
        error = errno;
        step = "close";
    }
    const std::filesystem::path* failedPath = &tmp;
    if (step == nullptr && ::rename(tmp.c_str(), target.c_str()) != 0) {
        error = errno;
        step = "replace";
        failedPath = &target;
    }
    if (step != nullptr) {
        ::unlink(tmp.c_str());
        return ReplaceFailure{step, *failedPath, error};
    }
    return syncFolder(target);
}

void replaceFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    if (const auto failure = tryReplaceFileAtomically(target, bytes)) fail(failure->step, failure->path, failure->error);
}

void replaceFileAtomically(const std::filesystem::path& target, std::string_view text) {
    replaceFileAtomically(
        target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace brackenfold::platform
