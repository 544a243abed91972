#include "brackenfold/platform/AtomicFile.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <signal.h>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brackenfold/core/Error.hpp"

namespace brackenfold::platform {

namespace {

DurabilityCalls durabilityCalls;

int systemFsync(int fd) { return ::fsync(fd); }
int systemClose(int fd) { return ::close(fd); }
int systemRename(const char* from, const char* to) { return ::rename(from, to); }

// The calls in force for one replace, fixed when it starts.
struct Calls {
    int (*fsync)(int);
    int (*close)(int);
    int (*rename)(const char*, const char*);
};

Calls currentCalls() {
    const DurabilityCalls c = durabilityCalls;
    return Calls{c.fsync != nullptr ? c.fsync : systemFsync, c.close != nullptr ? c.close : systemClose,
                 c.rename != nullptr ? c.rename : systemRename};
}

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

int syncRetrying(const Calls& calls, int fd) {
    for (;;) {
        if (calls.fsync(fd) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Makes the rename itself durable. Some file systems cannot sync a folder
// (EINVAL); the rename has happened there and nothing more can be done.
std::optional<ReplaceFailure> syncFolder(const Calls& calls, const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ReplaceFailure{"open folder", folder, errno};
    const int error = syncRetrying(calls, fd);
    ::close(fd);
    if (error != 0 && error != EINVAL && error != ENOTSUP) return ReplaceFailure{"sync folder", folder, error};
    return std::nullopt;
}

void throwIf(const std::optional<ReplaceFailure>& failure) {
    if (failure) fail(failure->step, failure->path, failure->error);
}

} // namespace

std::filesystem::path temporaryPathFor(const std::filesystem::path& target) {
    std::filesystem::path tmp = target;
    tmp += ".tmp";
    return tmp;
}

namespace {

// Everything after the temporary is open: write, sync, close, rename; on a
// failure the temporary is removed and the old target stays.
std::optional<ReplaceFailure> finishReplace(const Calls& calls, int fd, const std::filesystem::path& tmp,
                                            const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                            const struct stat* keep) {
    int error = 0;
    const char* step = nullptr;
    if (keep != nullptr) {
        // The owner first: a change of owner may clear set-id bits that the
        // mode below restores. Only a privileged process may give a file
        // away, so a refusal is no failure; the permission bits still follow.
        if (keep->st_uid != ::geteuid() || keep->st_gid != ::getegid()) {
            [[maybe_unused]] const int ignored = ::fchown(fd, keep->st_uid, keep->st_gid);
        }
        if (::fchmod(fd, keep->st_mode & 07777) != 0) {
            error = errno;
            step = "set permissions of";
        }
    }
    if (step == nullptr && !writeAll(fd, bytes.data(), bytes.size(), error)) {
        step = "write";
    } else if (step == nullptr && (error = syncRetrying(calls, fd)) != 0) {
        step = "sync";
    }
    // close() is checked: on some file systems a deferred write error shows
    // up only here. It is never retried (the descriptor is gone either way).
    if (calls.close(fd) != 0 && step == nullptr) {
        error = errno;
        step = "close";
    }
    const std::filesystem::path* failedPath = &tmp;
    if (step == nullptr && calls.rename(tmp.c_str(), target.c_str()) != 0) {
        error = errno;
        step = "replace";
        failedPath = &target;
    }
    if (step != nullptr) {
        ::unlink(tmp.c_str());
        return ReplaceFailure{step, *failedPath, error};
    }
    return syncFolder(calls, target);
}

std::string temporaryPrefixFor(const std::filesystem::path& target) { return target.filename().string() + ".tmp-"; }

// A new temporary beside `file`, "<name>.tmp-<pid>-<n>": created exclusively
// and never through a link, so a name that is taken (by a leftover, another
// writer or a planted link) is passed over, never opened.
std::optional<ReplaceFailure> createTemporary(const std::filesystem::path& file, int& fd, std::filesystem::path& tmp) {
    static std::atomic<std::uint64_t> counter{0};
    const std::filesystem::path folder = file.parent_path();
    const std::string prefix = temporaryPrefixFor(file) + std::to_string(::getpid()) + "-";
    for (int attempt = 0;; ++attempt) {
        tmp = folder / (prefix + std::to_string(counter++));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return std::nullopt;
        // A folder full of taken names is someone's doing: give up in time.
        if (errno != EEXIST || attempt == 9999) return ReplaceFailure{"create", tmp, errno};
    }
}

} // namespace

DurabilityCalls setDurabilityCalls(DurabilityCalls calls) {
    const DurabilityCalls before = durabilityCalls;
    durabilityCalls = calls;
    return before;
}

std::optional<ReplaceFailure> tryReplaceFileAtomically(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes) {
    const Calls calls = currentCalls();
    int fd = -1;
    std::filesystem::path tmp;
    if (auto failure = createTemporary(target, fd, tmp)) return failure;
    return finishReplace(calls, fd, tmp, target, bytes, nullptr);
}

void replaceFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    throwIf(tryReplaceFileAtomically(target, bytes));
}

bool createFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    const Calls calls = currentCalls();
    int fd = -1;
    std::filesystem::path tmp;
    if (createTemporary(target, fd, tmp)) return false;
    int error = 0;
    bool ok = writeAll(fd, bytes.data(), bytes.size(), error) && syncRetrying(calls, fd) == 0;
    ok = calls.close(fd) == 0 && ok;
    // link() never replaces: an existing name, of whatever kind, stays.
    ok = ok && ::link(tmp.c_str(), target.c_str()) == 0;
    ::unlink(tmp.c_str());
    return ok && !syncFolder(calls, target);
}

std::filesystem::path resolveFinalLink(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(current, ec);
        if (ec || !std::filesystem::is_symlink(status)) return current;
        std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec) fail("read link", current, ec.value());
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    fail("follow links of", path, ELOOP);
}

bool isReadOnlyFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 &&
           (errno == EACCES || errno == EROFS || errno == EPERM);
}

void replaceUserFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    // Whatever holds the name now is replaced, a link included: only a
    // regular file passes its permission bits on.
    struct stat old {};
    const bool keep = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    const Calls calls = currentCalls();
    int fd = -1;
    std::filesystem::path tmp;
    throwIf(createTemporary(target, fd, tmp));
    throwIf(finishReplace(calls, fd, tmp, target, bytes, keep ? &old : nullptr));
}

namespace {

// The process id of a temporary's writer when `rest` (what follows
// "<name>.tmp-") is "<pid>-<n>" exactly as a writer spells it: decimal digits
// without a leading zero; 0 for any other name.
pid_t writerOf(std::string_view rest) {
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return 0;
    const auto canonical = [](std::string_view digits) {
        return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
               (digits.size() == 1 || digits[0] != '0');
    };
    const std::string_view pidText = rest.substr(0, dash);
    if (!canonical(pidText) || !canonical(rest.substr(dash + 1)) || pidText.size() > 10) return 0;
    long long pid = 0;
    std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    if (pid <= 0 || pid > 0x7FFFFFFF) return 0;
    return static_cast<pid_t>(pid);
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A temporary of the program's own ("<target name>.tmp-<pid>-<n>") whose
// writer is another process that no longer runs.
bool deadWritersTemporary(std::string_view rest) {
    const pid_t pid = writerOf(rest);
    return pid != 0 && pid != ::getpid() && !processExists(pid);
}

} // namespace

namespace {

void removeTemporaries(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& ours,
                       bool fixedNames) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        bool orphaned = false;
        const std::size_t fixed = name.size() >= 4 ? name.size() - 4 : std::string::npos;
        if (fixed != std::string::npos && name.compare(fixed, 4, ".tmp") == 0) {
            orphaned = fixedNames && ours(std::string_view(name).substr(0, fixed));
        } else if (const std::size_t at = name.rfind(".tmp-"); at != std::string::npos) {
            orphaned = ours(std::string_view(name).substr(0, at)) &&
                       deadWritersTemporary(std::string_view(name).substr(at + 5));
        }
        if (!orphaned) continue;
        std::error_code ignored;
        if (std::filesystem::is_regular_file(it->symlink_status(ignored))) std::filesystem::remove(it->path(), ignored);
    }
}

} // namespace

void removeStaleTemporaries(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    removeTemporaries(
        file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path(),
        [&name](std::string_view target) { return target == name; }, false);
}

void removeOrphanedTemporaries(const std::filesystem::path& folder, bool (*ours)(std::string_view targetName)) {
    removeTemporaries(folder, ours, true);
}

void removeDeadWritersTemporaries(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view targetName)>& ours) {
    removeTemporaries(folder, ours, false);
}

void replaceFileAtomically(const std::filesystem::path& target, std::string_view text) {
    replaceFileAtomically(
        target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace brackenfold::platform
