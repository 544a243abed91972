#pragma once

#include <cstdint>
#include <vector>

namespace brackenfold::host {

// One presented frame kept for flicker dumps: the window picture (BGRA,
// bottom row first), the frame's VRAM snapshot and packets, and its display
// area.
struct CapturedFrame {
    std::vector<std::uint8_t> pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint16_t> vram;
    std::vector<std::vector<std::uint32_t>> packets;
    std::int32_t displayX = 0;
    std::int32_t displayY = 0;
    std::int32_t displayWidth = 0;
    std::int32_t displayHeight = 0;
};

} // namespace brackenfold::host
