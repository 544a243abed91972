#pragma once

// A binary output file that is either written whole or not at all: every
// write and the close are checked, and a file that failed part-way (a full
// disk, an I/O error, a file-size limit) is removed instead of being left
// truncated.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

namespace brackenfold::host {

class CheckedOutputFile {
public:
    // Opens `path` for binary writing, created or truncated.
    explicit CheckedOutputFile(std::filesystem::path path);
    // A file that was never committed is removed.
    ~CheckedOutputFile();
    CheckedOutputFile(const CheckedOutputFile&) = delete;
    CheckedOutputFile& operator=(const CheckedOutputFile&) = delete;

    bool isOpen() const { return opened_; }
    const std::filesystem::path& path() const { return path_; }

    // Failures are remembered and reported by commit.
    void write(const void* data, std::size_t size);
    void write(std::span<const std::uint8_t> bytes) { write(bytes.data(), bytes.size()); }
    void writeU32(std::uint32_t value);

    // Closes the file. When the open, a write or the close failed, removes
    // the file and throws core::Error with `failureText`.
    void commit(const std::string& failureText);

private:
    std::filesystem::path path_;
    std::ofstream out_;
    bool opened_ = false;
    bool failed_ = false;
    bool committed_ = false;
};

} // namespace brackenfold::host
