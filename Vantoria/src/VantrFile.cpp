// Files the layer writes in the working folder (its log, F12's screenshot),
// opened so that a link or a special file planted at their names is never
// written through.
#include "VantrInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The number the next temporary's name ends in; every attempt takes one.
unsigned long g_temporaryCounter = 0;

void setReason(char* reason, size_t size, const char* text) {
    if (reason && size > 0) std::snprintf(reason, size, "%s", text);
}

// The reason a name could not be opened: a link there reads as what it is,
// not as the system's "too many levels of symbolic links".
void setOpenReason(const char* path, int error, char* reason, size_t size) {
    struct stat st {};
    if (error == ELOOP && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        setReason(reason, size, "it is a symbolic link, which is not followed");
    } else if (error == ENXIO || error == EISDIR) {
        // A FIFO without a reader, a device without its driver, a folder.
        setReason(reason, size, "it is not a regular file");
    } else {
        setReason(reason, size, std::strerror(error));
    }
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

FILE* Vantr_File_OpenLog(const char* path, char* reason, size_t reasonSize) {
    // Not truncated before it is known to be a regular file of its own: a
    // FIFO is not waited on, and a device or a folder is left alone.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        setOpenReason(path, errno, reason, reasonSize);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setReason(reason, reasonSize, "it is not a regular file");
        return nullptr;
    }
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        setReason(reason, reasonSize, std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        setReason(reason, reasonSize, std::strerror(errno));
        ::close(fd);
    }
    return file;
}

unsigned long Vantr_File_NextTemporaryNumber() { return g_temporaryCounter; }

bool Vantr_File_ReplaceWhole(const char* path, const void* data, size_t size, char* reason, size_t reasonSize) {
    // A folder, a FIFO or a device at the name would be replaced by the
    // rename; a link is replaced (never followed), as a file is.
    struct stat st {};
    if (::lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        setReason(reason, reasonSize, S_ISDIR(st.st_mode) ? "a folder has that name" : "it is not a regular file");
        return false;
    }
    // "<name>.tmp-<pid>-<n>" beside the target, as the program's other
    // captures are written, so that start-up finds a dead writer's leftovers.
    char temporary[4096];
    int fd = -1;
    for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
        const int length = std::snprintf(temporary, sizeof temporary, "%s.tmp-%ld-%lu", path,
                                         static_cast<long>(::getpid()), g_temporaryCounter++);
        if (length < 0 || static_cast<size_t>(length) >= sizeof temporary) {
            setReason(reason, reasonSize, std::strerror(ENAMETOOLONG));
            return false;
        }
        fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        setReason(reason, reasonSize, std::strerror(errno));
        return false;
    }
    bool written = writeAll(fd, static_cast<const uint8_t*>(data), size);
    int error = written ? 0 : errno;
    // close() is checked: a deferred write error may show up only here.
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temporary, path) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlink(temporary);
        setReason(reason, reasonSize, std::strerror(error));
    }
    return written;
}
