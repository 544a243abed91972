#include "brackenfold/host/CheckedOutputFile.hpp"

#include <system_error>

#include "brackenfold/core/Error.hpp"

namespace brackenfold::host {

CheckedOutputFile::CheckedOutputFile(std::filesystem::path path) : path_(std::move(path)) {
    out_.open(path_, std::ios::binary | std::ios::trunc);
    opened_ = out_.is_open() && out_.good();
    failed_ = !opened_;
}

CheckedOutputFile::~CheckedOutputFile() {
    if (committed_ || !opened_) return;
    out_.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void CheckedOutputFile::write(const void* data, std::size_t size) {
    if (failed_ || size == 0) return;
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out_) failed_ = true;
}

void CheckedOutputFile::writeU32(std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    write(bytes, sizeof bytes);
}

void CheckedOutputFile::commit(const std::string& failureText) {
    if (opened_) {
        out_.close(); // flushes what is buffered; a failed flush sets failbit
        if (out_.fail()) failed_ = true;
    }
    if (!failed_) {
        committed_ = true;
        return;
    }
    if (opened_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    committed_ = true; // nothing left to clean up
    throw core::Error(failureText);
}

} // namespace brackenfold::host
