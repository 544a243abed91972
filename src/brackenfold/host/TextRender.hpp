#pragma once

// The host's own text: a 5 x 7 capital font rasterised on the CPU into an
// RGBA image, for the debug overlay, the toasts and the notices viewer.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "brackenfold/host/OverlayStatus.hpp"

namespace brackenfold::host {

// An RGBA image, rows from the top. Empty: 0 x 0 and no bytes.
struct TextImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    bool empty() const { return width == 0 || height == 0; }
};

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

// Seven row bytes, top row first; bit 4 (0x10) is the leftmost column. Bytes
// without a glyph (space, control bytes, lower case, bytes above 0x7E) are all zero.
std::array<std::uint8_t, 7> glyph5x7(std::uint8_t character);

// The debug overlay's nine lines.
std::vector<std::string> formatOverlayLines(const OverlayStatus& status);

// Lines in 6 x 9 unit cells with a 4-unit margin, each unit `scale` pixels;
// empty for no lines or a scale of 0.
TextImage rasterizeTextLines(const std::vector<std::string>& lines, std::uint32_t scale, Rgb background,
                             Rgb foreground);
// One line, white on a dark slate; empty for an empty text.
TextImage rasterizeToast(const std::string& text, std::uint32_t scale);

} // namespace brackenfold::host
