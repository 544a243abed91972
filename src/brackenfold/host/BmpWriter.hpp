#pragma once

// Screenshots and capture-ring frames as 32-bit BMP files: a 54-byte header
// and the pixels as OpenGL reads them back (blue, green, red, alpha; bottom
// row first, which is the BMP's own order for a positive height).

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace brackenfold::host {

inline constexpr std::uint32_t kBmpHeaderBytes = 54;

// The header of a width x height picture of 4-byte pixels.
std::vector<std::uint8_t> bmpHeader(std::uint32_t width, std::uint32_t height);

// Writes the picture. `pixels` must hold exactly width x height x 4 bytes
// (std::invalid_argument otherwise). Throws core::Error "unable to write
// <path>" when the file cannot be opened or written whole; a file that failed
// part-way is removed.
void writeBmp(const std::filesystem::path& path, std::span<const std::uint8_t> pixels, std::uint32_t width,
              std::uint32_t height);

} // namespace brackenfold::host
