/*
 * Builds the 54-byte header in memory and writes it, then the caller's pixels unchanged, through
 * one CheckedOutputFile. The target's name is taken only by the commit at the end, so a failure
 * before that leaves an older picture in place.
 */
#include "brackenfold/host/BmpWriter.hpp"

#include <stdexcept>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/host/CheckedOutputFile.hpp"

namespace brackenfold::host {

std::vector<std::uint8_t> bmpHeader(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixelBytes64 = std::uint64_t{width} * height * 4;
    // The header stores the whole file's size in 32 bits: 40000 x 30000 pixels need 4,800,000,000
    // bytes and are refused.
    if (pixelBytes64 + kBmpHeaderBytes > 0xFFFFFFFFull) throw std::invalid_argument("BMP picture too large");
    const auto pixelBytes = static_cast<std::uint32_t>(pixelBytes64);
    std::vector<std::uint8_t> h;
    h.reserve(kBmpHeaderBytes);
    h.push_back('B');
    h.push_back('M');
    core::writeU32(h, pixelBytes + kBmpHeaderBytes);
    core::writeU32(h, 0);
    core::writeU32(h, kBmpHeaderBytes);
    core::writeU32(h, 40); // information header
    core::writeU32(h, width);
    core::writeU32(h, height); // positive: bottom row first
    core::writeU16(h, 1);      // planes
    core::writeU16(h, 32);     // bits per pixel
    core::writeU32(h, 0);      // no compression
    core::writeU32(h, pixelBytes);
    // The fields above come to 38 bytes, so this adds the last 16 as zeros.
    h.resize(kBmpHeaderBytes, 0); // resolutions and palette counts
    return h;
}

void writeBmp(const std::filesystem::path& path, std::span<const std::uint8_t> pixels, std::uint32_t width,
              std::uint32_t height) {
    if (pixels.size() != std::uint64_t{width} * height * 4)
        throw std::invalid_argument("BMP pixels do not match the picture size");
    // Built before the file is opened, so a picture that is too large throws without creating a
    // temporary.
    const std::vector<std::uint8_t> header = bmpHeader(width, height);
    CheckedOutputFile file(path);
    file.write(header);
    file.write(pixels);
    file.commit("unable to write " + path.string());
}

} // namespace brackenfold::host
