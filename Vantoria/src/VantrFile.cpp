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
    // The last log's name is removed and a new file created in its place:
    // truncating it would also empty every other name it has (a hard link).
    // A link, a FIFO, a device or a folder at the name is left alone; whatever
    // takes the name in between is looked at again.
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        struct stat st {};
        if (::lstat(path, &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                setReason(reason, reasonSize, "it is a symbolic link, which is not followed");
                return nullptr;
            }
            if (!S_ISREG(st.st_mode)) {
                setReason(reason, reasonSize, "it is not a regular file");
                return nullptr;
            }
            if (::unlink(path) != 0 && errno != ENOENT) {
                setReason(reason, reasonSize, std::strerror(errno));
                return nullptr;
            }
        } else if (errno != ENOENT) {
            setReason(reason, reasonSize, std::strerror(errno));
            return nullptr;
        }
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0 && errno != EEXIST) {
            setReason(reason, reasonSize, std::strerror(errno));
            return nullptr;
        }
    }
    if (fd < 0) {
        setReason(reason, reasonSize, std::strerror(EEXIST));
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
