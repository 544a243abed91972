#pragma once

// A published frame for the main-thread loop's tests: a cleared VRAM with a
// display area of 320 x 240 filled red, numbered `sequence`.

#include <cstdint>
#include <vector>

#include "brackenfold/session/GpuFrame.hpp"

namespace brackenfold::test {

inline app::GpuFrame redFrame(std::uint64_t sequence) {
    app::GpuFrame frame;
    frame.vram = app::VramCopy(std::vector<std::uint16_t>(1024 * 512, 0));
    frame.packets = {{0x020000FF, 0x00000000, 0x00F00140}}; // the display red
    frame.displayWidth = 320;
    frame.displayHeight = 240;
    frame.sequence = sequence;
    return frame;
}

} // namespace brackenfold::test
