#include "brackenfold/platform/LogFile.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackenfold::platform {

LogFileOpen openLogFile(const std::filesystem::path& path) {
    LogFileOpen result;
    // The last log's name is removed and a new file created in its place:
    // truncating it would also empty every other name it has (a hard link).
    // Something that takes the name in between is looked at again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                result.refused = true;
                result.reason = "it is a symbolic link, which is not followed";
                return result;
            }
            if (!S_ISREG(st.st_mode)) {
                result.refused = true;
                result.reason = "it is not a regular file";
                return result;
            }
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                result.reason = std::strerror(errno);
                return result;
            }
        } else if (errno != ENOENT) {
            result.reason = std::strerror(errno);
            return result;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd >= 0) {
            result.fd = fd;
            return result;
        }
        if (errno != EEXIST) {
            result.reason = std::strerror(errno);
            return result;
        }
    }
    result.reason = std::strerror(EEXIST);
    return result;
}

void LogFileBuffer::noteFailure() {
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
}

LogFileBuffer::int_type LogFileBuffer::overflow(int_type c) {
    errno = 0;
    const int_type result = __gnu_cxx::stdio_filebuf<char>::overflow(c);
    if (traits_type::eq_int_type(result, traits_type::eof())) noteFailure();
    return result;
}

std::streamsize LogFileBuffer::xsputn(const char* data, std::streamsize size) {
    errno = 0;
    const std::streamsize written = __gnu_cxx::stdio_filebuf<char>::xsputn(data, size);
    if (written < size) noteFailure();
    return written;
}

int LogFileBuffer::sync() {
    errno = 0;
    const int result = __gnu_cxx::stdio_filebuf<char>::sync();
    if (result != 0) noteFailure();
    return result;
}

int LogFileBuffer::finish() {
    if (is_open()) {
        sync();
        // close() is checked: a deferred write error may show up only here.
        errno = 0;
        if (close() == nullptr) noteFailure();
    }
    return error_;
}

} // namespace brackenfold::platform
