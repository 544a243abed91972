/*
 * Tests a folder by really writing zeros into a temporary file there and reporting the first step
 * that fails.
 */
#include "brackenfold/platform/WriteCheck.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace brackenfold::platform {

namespace {

// Returns 0 or an errno value. Short writes just reduce what is left: for 100000 bytes, full
// writes take 65536 and then 34464. Size 0 writes nothing, so only creating the file is tested.
int writeZeros(int fd, std::size_t size) {
    const std::vector<std::uint8_t> zeros(std::min<std::size_t>(size, 65536), 0);
    while (size > 0) {
        const ssize_t n = ::write(fd, zeros.data(), std::min(size, zeros.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace

std::optional<std::string> checkFolderTakesFile(const std::filesystem::path& folder, std::size_t size) {
    const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
    int fd = ::open(where.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    std::filesystem::path named;
    // These errors mean that the kernel or file system has no O_TMPFILE; others, such as EACCES,
    // are reported as they are.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        static std::atomic<unsigned> counter{0};
        for (;;) {
            named =
                where / (".brackenfold-write-check-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
            fd = ::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            // A name already taken gets the next counter value; any other error ends the search.
            if (fd >= 0 || errno != EEXIST) break;
        }
    }
    if (fd < 0) return "unable to create a file in " + where.string() + ": " + std::strerror(errno);
    int error = writeZeros(fd, size);
    // Some file systems report a failed write only at close; an earlier error takes precedence.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (!named.empty()) ::unlink(named.c_str());
    if (error != 0)
        return "unable to write " + std::to_string(size) + " bytes in " + where.string() + ": " + std::strerror(error);
    return std::nullopt;
}

} // namespace brackenfold::platform
