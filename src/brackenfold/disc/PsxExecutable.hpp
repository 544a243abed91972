#pragma once

#include <cstdint>
#include <vector>

namespace brackenfold::disc {

// A parsed PS-X EXE: the ten header words in file order, then the whole file
// (header included). The text is the textSize bytes after the 2,048-byte header.
struct PsxExecutable {
    std::uint32_t initialPc = 0;
    std::uint32_t initialGp = 0;
    std::uint32_t textAddress = 0;
    std::uint32_t textSize = 0;
    std::uint32_t dataAddress = 0;
    std::uint32_t dataSize = 0;
    std::uint32_t bssAddress = 0;
    std::uint32_t bssSize = 0;
    std::uint32_t stackAddress = 0;
    std::uint32_t stackSize = 0;
    std::vector<std::uint8_t> bytes;
};

} // namespace brackenfold::disc
