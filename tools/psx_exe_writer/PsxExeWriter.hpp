#pragma once

// Wraps a raw guest image (linked at its text address) into a PS-X EXE: the
// 2,048-byte header, then the text padded to whole 2,048-byte blocks.

#include <cstdint>
#include <span>
#include <vector>

namespace brackenfold::tools {

struct PsxExeLayout {
    std::uint32_t textAddress = 0x80010000;
    std::uint32_t initialPc = 0x80010000;
    std::uint32_t initialGp = 0;
    std::uint32_t stackAddress = 0x801FFF00;
    std::uint32_t stackSize = 0;
};

std::vector<std::uint8_t> makePsxExe(std::span<const std::uint8_t> text, const PsxExeLayout& layout);

} // namespace brackenfold::tools
