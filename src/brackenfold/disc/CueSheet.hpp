#pragma once

#include "brackenfold/disc/TrackMode.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace brackenfold::disc {

// The one data track a cue sheet names.
struct CueTrack {
    std::filesystem::path binaryPath;
    TrackMode mode = TrackMode::Mode1Sector2048;
    std::uint32_t startLba = 0; // the INDEX 01 position in sectors
};

// Reads the cue sheet at `cuePath` and checks that its binary exists and is a
// regular file.
CueTrack parseCueSheet(const std::filesystem::path& cuePath);

// The matching and counting part of parseCueSheet over the text of the cue
// sheet at `cuePath` (which its messages name); the binary's name is joined
// to the cue's folder but not looked up.
CueTrack parseCueText(std::string_view text, const std::filesystem::path& cuePath);

// minutes:seconds:frames of an INDEX line (decimal digits) as an LBA.
std::uint32_t parseCueIndexTime(std::string_view minutes, std::string_view seconds, std::string_view frames);

// The path a cue's FILE name refers to: the name joined to the cue's folder
// when that exists, otherwise the entry whose name differs only in letter case
// (cue sheets made on case-insensitive file systems).
std::filesystem::path resolveTrackBinaryPath(const std::filesystem::path& cueDirectory, const std::string& name);

} // namespace brackenfold::disc
