#pragma once

#include <cstdint>
#include <vector>

namespace brackenfold::game {

// Replacement bytes for one disc file, laid over it whenever the game reads
// any of its sectors; the file on disk is never changed.
struct AssetOverlay {
    std::uint32_t firstSector = 0;   // the file's first sector on the disc
    std::vector<std::uint8_t> bytes; // exactly the file's size
};

} // namespace brackenfold::game
