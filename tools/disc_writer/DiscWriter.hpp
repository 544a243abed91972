#pragma once

// The project's own ISO9660 and track writer: lays files out as a
// single-track disc image (cue sheet and BIN) in any of the three track
// modes. The output depends only on the inputs (fixed dates, sorted names).

#include "brackenfold/disc/TrackMode.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace brackenfold::tools {

struct DiscFile {
    std::string discPath; // "SYSTEM.CNF", "FE/MOVIES/INTRO.STR"
    std::vector<std::uint8_t> bytes;
    // The bytes are whole raw 2,352-byte sectors (STR movies) that go onto the
    // track as they are, only their sync and address header rewritten.
    bool rawSectors = false;
};

struct DiscWriterOptions {
    std::string volumeId = "SLUS-07193";
    disc::TrackMode mode = disc::TrackMode::Mode2Sector2352;
    // Sectors written before INDEX 01 (150 gives the usual two seconds).
    std::uint32_t pregapSectors = 0;
};

// Where each file landed.
struct DiscLayoutEntry {
    std::string discPath;
    std::uint32_t extentLba = 0;
    std::uint32_t size = 0;
};

// Writes the cue sheet and its binary (the cue names the binary by its file
// name); throws std::runtime_error on bad input or a failed write.
std::vector<DiscLayoutEntry> writeDisc(std::span<const DiscFile> files, const DiscWriterOptions& options,
                                       const std::filesystem::path& cuePath, const std::filesystem::path& binPath);

// The cue sheet text for a binary of that name.
std::string makeCueSheetText(const std::string& binName, disc::TrackMode mode, std::uint32_t pregapSectors);

} // namespace brackenfold::tools
