#pragma once

// An advisory lock held for as long as the object lives: an exclusive flock()
// on a lock file that is created when missing and never replaced or removed
// (a file that is itself replaced by rename cannot carry a lock: the next
// opener would see the new file, unlocked). Cooperating processes that lock
// the same lock file exclude each other; the system drops the lock when the
// holder ends, however it ends.

#include <filesystem>
#include <optional>

namespace brackenfold::platform {

class FileLock {
public:
    enum class Result { Locked, Busy };

    // Tries once, without waiting. Busy when another open of the lock file
    // (in this process or another) holds it. Throws brackenfold::core::Error
    // when the lock file cannot be opened or locked for another reason.
    static Result tryLock(const std::filesystem::path& lockFile, std::optional<FileLock>& out);
    // The same lock on an existing file itself (followed through links),
    // which the file's every name shares: a hard link cannot get around it.
    // Throws brackenfold::core::Error when the file cannot be opened.
    static Result tryLockFile(const std::filesystem::path& file, std::optional<FileLock>& out);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    // Locks the open descriptor (closing it when that fails).
    static Result lockHeld(int fd, const std::filesystem::path& path, std::optional<FileLock>& out);
    int fd_ = -1;
};

} // namespace brackenfold::platform
