/*
 * Reads a regular file into memory under a byte cap. Both public readers go through readRegular,
 * and its wholeFile flag decides whether passing the cap is an error or simply the end of the
 * read. Bytes are handed back only with status Ok.
 */
#include "brackenfold/core/RegularFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackenfold::core {

namespace {

// With maxBytes 100 and a file of 150 bytes, wholeFile gives TooLarge and no bytes; otherwise the
// result is Ok with the first 100.
FileReadResult readRegular(const std::filesystem::path& path, std::size_t maxBytes, bool wholeFile) {
    FileReadResult result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.status = FileReadStatus::CannotOpen;
        result.error = errno;
        return result;
    }
    struct stat st {};
    const bool examined = ::fstat(fd, &st) == 0;
    if (examined) result.size = static_cast<std::uint64_t>(st.st_size);
    if (!examined) {
        result.status = FileReadStatus::ReadError;
        result.error = errno;
    } else if (S_ISDIR(st.st_mode)) {
        result.status = FileReadStatus::Directory;
    } else if (!S_ISREG(st.st_mode)) {
        result.status = FileReadStatus::NotRegular;
    } else if (wholeFile && static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        result.status = FileReadStatus::TooLarge;
    } else {
        // A file that grows while it is read is still held to the cap.
        result.status = FileReadStatus::Ok;
        // The size is only a hint for the allocation; the loop reads until end of file or the cap,
        // since the file may change meanwhile.
        result.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, maxBytes)));
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                result.status = FileReadStatus::ReadError;
                result.error = errno;
                break;
            }
            if (n == 0) break;
            // Cannot wrap below zero, because bytes never grows past maxBytes.
            const std::size_t room = maxBytes - result.bytes.size();
            if (static_cast<std::size_t>(n) > room) {
                if (!wholeFile) {
                    result.bytes.append(buffer, room);
                    break;
                }
                result.status = FileReadStatus::TooLarge;
                break;
            }
            result.bytes.append(buffer, static_cast<std::size_t>(n));
            // A whole read must go on at exactly maxBytes: only the next read tells a file that
            // ends there from a longer one.
            if (!wholeFile && result.bytes.size() == maxBytes) break;
        }
    }
    ::close(fd);
    // Drops what was read before a failure, so a partial file cannot pass for a complete one.
    if (result.status != FileReadStatus::Ok) result.bytes.clear();
    return result;
}

} // namespace

std::string readFailureReason(const FileReadResult& result) {
    switch (result.status) {
    case FileReadStatus::Directory: return std::strerror(EISDIR);
    case FileReadStatus::NotRegular: return "it is not a regular file";
    case FileReadStatus::TooLarge: return "too large";
    // Falls back to EIO because error 0 would be described as success.
    default: return std::strerror(result.error != 0 ? result.error : EIO);
    }
}

FileReadResult readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
    return readRegular(path, maxBytes, true);
}

FileReadResult readRegularFileStart(const std::filesystem::path& path, std::size_t maxBytes) {
    return readRegular(path, maxBytes, false);
}

} // namespace brackenfold::core
