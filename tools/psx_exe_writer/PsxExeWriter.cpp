/*
 * Builds the whole executable in one zero-filled buffer, so header fields that are not set and the
 * tail of the last text block read as zero.
 */
#include "psx_exe_writer/PsxExeWriter.hpp"

#include <cstring>

namespace brackenfold::tools {

std::vector<std::uint8_t> makePsxExe(std::span<const std::uint8_t> text, const PsxExeLayout& layout) {
    // Rounds up to whole blocks: 2,049 bytes become 4,096, 2,048 stay, and an empty image gives 0.
    const std::size_t textSize = (text.size() + 2047) / 2048 * 2048;
    std::vector<std::uint8_t> exe(2048 + textSize, 0);
    std::memcpy(exe.data(), "PS-X EXE", 8);
    auto put = [&](std::size_t offset, std::uint32_t value) {
        // Stores the low byte first, whatever the host's byte order.
        for (int i = 0; i < 4; ++i) exe[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(0x10, layout.initialPc);
    put(0x14, layout.initialGp);
    put(0x18, layout.textAddress);
    put(0x1C, static_cast<std::uint32_t>(textSize));
    // data and bss stay 0: the loader zeroes RAM and the program clears its own bss.
    put(0x30, layout.stackAddress);
    put(0x34, layout.stackSize);
    if (!text.empty()) std::memcpy(exe.data() + 2048, text.data(), text.size());
    return exe;
}

} // namespace brackenfold::tools
