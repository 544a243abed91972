#pragma once

// A binary output file that is either written whole or not at all: the bytes
// go to a temporary of their own beside the target (created exclusively,
// never through a link), every write and the close are checked, and only a
// file written whole is renamed into the target's place. A kill or a failed
// write (a full disk, an I/O error, a file-size limit) leaves the older file
// of that name, or none, and no temporary.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brackenfold::host {

class CheckedOutputFile {
public:
    // Opens a temporary for `path`. It is not opened when the folder is
    // missing or not writable, or when something other than a regular file
    // (a folder, a FIFO, a device) holds the name.
    explicit CheckedOutputFile(std::filesystem::path path);
    // A file that was never committed is removed.
    ~CheckedOutputFile();
    CheckedOutputFile(const CheckedOutputFile&) = delete;
    CheckedOutputFile& operator=(const CheckedOutputFile&) = delete;

    bool isOpen() const { return fd_ >= 0 || finished_; }
    const std::filesystem::path& path() const { return path_; }

    // Failures are remembered and reported by finish or commit.
    void write(const void* data, std::size_t size);
    void write(std::span<const std::uint8_t> bytes) { write(bytes.data(), bytes.size()); }
    void writeU32(std::uint32_t value);

    // Writes out what is buffered and closes the temporary. When the open, a
    // write or the close failed, removes it and throws core::Error with
    // `failureText`, ": " and the reason of the first failure.
    void finish(const std::string& failureText);
    // Renames the finished temporary into the target's place; on failure
    // removes it and throws core::Error with `failureText` and the reason.
    void publish(const std::string& failureText);
    // finish, then publish.
    void commit(const std::string& failureText);

    // Nothing when a file could be written at `path` now (a temporary can be
    // created beside it and nothing but a regular file holds the name), else
    // the reason why not. Leaves nothing behind.
    static std::optional<std::string> cannotWrite(const std::filesystem::path& path);

private:
    void flushBuffer();
    void discard();
    // Marks the file failed; the first failure's reason is kept.
    void fail(int error);
    std::string failureMessage(const std::string& failureText) const;

    std::filesystem::path path_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    bool failed_ = false;
    std::string reason_; // why the first failure happened
    bool finished_ = false;
    bool published_ = false;
};

} // namespace brackenfold::host
