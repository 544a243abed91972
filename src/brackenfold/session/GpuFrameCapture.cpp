/*
 * Passes a frame's packets to the host's dump writer, together with the caller's VRAM snapshot,
 * the output path and the display rectangle converted to signed 32-bit values.
 */
#include "brackenfold/session/GpuFrame.hpp"
#include "brackenfold/host/Gp0Capture.hpp"

namespace brackenfold::app {

void GpuFrame::writeGp0Capture(std::span<const std::uint16_t> vramSnapshot, const std::filesystem::path& path) const {
    const host::DisplayArea area{static_cast<std::int32_t>(displayX), static_cast<std::int32_t>(displayY),
                                 static_cast<std::int32_t>(displayWidth), static_cast<std::int32_t>(displayHeight)};
    host::writeGp0Dump(path, area, packets, vramSnapshot);
}

} // namespace brackenfold::app
