/*
 * Collects written bytes in a buffer, sends them to a temporary file and renames that file over
 * the target at the end. Control runs from the constructor through any number of writes to finish,
 * which closes the temporary, and then publish, which renames it. The first error is remembered
 * and turns later writes into no-ops; only finish and publish throw it. Until published_ is set,
 * the destructor removes whatever temporary is left.
 */
#include "brackenfold/host/CheckedOutputFile.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brackenfold/core/Error.hpp"

namespace brackenfold::host {

namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

// Something other than a regular file (or a link, which the rename replaces)
// holds the name: renaming over it would replace a folder, a FIFO or a
// device node. Returns what holds it, or nothing.
const char* heldByOtherThanAFile(const std::filesystem::path& path) {
    // lstat looks at a link itself, not at what it points to. When it fails, usually because
    // nothing has the name yet, nothing is reported here and opening the temporary shows any real
    // problem.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return nullptr;
    return S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "it is not a regular file";
}

// "<name>.tmp-<pid>-<n>" beside the target, created exclusively and never
// through a link; a taken name is passed over.
int createTemporary(const std::filesystem::path& path, std::filesystem::path& temporary) {
    // Shared by all files of the process, so two writers of the same target get different
    // temporaries; the process id keeps other processes apart.
    static std::atomic<std::uint64_t> counter{0};
    const std::string prefix = path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 10000; ++attempt) {
        temporary = path.parent_path() / (prefix + std::to_string(counter++));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a taken name is worth another try. Other errors return at once, with errno still
        // set for the constructor to report.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

} // namespace

CheckedOutputFile::CheckedOutputFile(std::filesystem::path path) : path_(std::move(path)) {
    if (path_.filename().empty()) { // "folder/": no file name
        fail(EISDIR);
        return;
    }
    // An early answer, before any bytes are produced; publish asks again because the name may be
    // taken in between.
    if (const char* holder = heldByOtherThanAFile(path_)) {
        failed_ = true;
        reason_ = holder;
        return;
    }
    fd_ = createTemporary(path_, temporary_);
    if (fd_ < 0) fail(errno);
    if (fd_ >= 0) buffer_.reserve(kBufferBytes);
}

void CheckedOutputFile::fail(int error) {
    // A zero errno is reported as EIO, so a failure recorded here has a reason to show.
    if (!failed_) reason_ = std::strerror(error != 0 ? error : EIO);
    failed_ = true;
}

std::string CheckedOutputFile::failureMessage(const std::string& failureText) const {
    return reason_.empty() ? failureText : failureText + ": " + reason_;
}

CheckedOutputFile::~CheckedOutputFile() {
    if (!published_) discard();
}

// Can run more than once: the descriptor and the temporary's name are both cleared, so a second
// call neither closes nor unlinks anything.
void CheckedOutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

void CheckedOutputFile::flushBuffer() {
    const std::uint8_t* data = buffer_.data();
    std::size_t size = buffer_.size();
    while (size > 0 && !failed_) {
        const ssize_t n = ::write(fd_, data, size);
        // An interrupted write is repeated from the same place; a short one moves data forward and
        // the loop sends the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail(n < 0 ? errno : EIO);
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    // Cleared after a failure too: the file can no longer be published, so the unsent bytes are of
    // no use.
    buffer_.clear();
}

void CheckedOutputFile::write(const void* data, std::size_t size) {
    if (failed_ || fd_ < 0 || size == 0) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // What is held goes out first to keep the byte order. With 65,000 bytes held, 1,000 more would
    // make 66,000, over the limit of 65,536, so the buffer is emptied before they are added.
    if (buffer_.size() + size > kBufferBytes) flushBuffer();
    if (size >= kBufferBytes) {
        buffer_.assign(bytes, bytes + size); // one large write goes out at once
        flushBuffer();
        buffer_.reserve(kBufferBytes);
        return;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + size);
}

void CheckedOutputFile::writeU32(std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    write(bytes, sizeof bytes);
}

// A second call after success does nothing. When the open failed there is no descriptor to flush
// or close, and the remembered reason is thrown directly.
void CheckedOutputFile::finish(const std::string& failureText) {
    if (finished_) return;
    if (fd_ >= 0) {
        flushBuffer();
        // close() is checked: a deferred write error may show up only here.
        if (::close(fd_) != 0) fail(errno);
        fd_ = -1;
    }
    if (failed_) {
        discard();
        published_ = true; // nothing left to clean up
        throw core::Error(failureMessage(failureText));
    }
    finished_ = true;
}

void CheckedOutputFile::publish(const std::string& failureText) {
    if (published_) return;
    if (!finished_) {
        // Publishing without a successful finish counts as a failure, since bytes may still be in
        // the buffer.
        fail(EIO);
    } else if (const char* holder = heldByOtherThanAFile(path_)) {
        failed_ = true;
        reason_ = holder;
    } else if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        fail(errno);
    }
    if (failed_) {
        discard();
        published_ = true;
        throw core::Error(failureMessage(failureText));
    }
    // The temporary's name no longer exists after the rename, so it is forgotten and nothing tries
    // to unlink it.
    temporary_.clear();
    published_ = true;
}

void CheckedOutputFile::commit(const std::string& failureText) {
    finish(failureText);
    publish(failureText);
}

std::optional<std::string> CheckedOutputFile::cannotWrite(const std::filesystem::path& path) {
    CheckedOutputFile probe(path);
    if (probe.fd_ >= 0) return std::nullopt; // the destructor removes the probe
    return probe.reason_;
}

} // namespace brackenfold::host
