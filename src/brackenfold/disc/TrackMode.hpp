#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace brackenfold::disc {

// Sector layout of the one data track.
enum class TrackMode : std::uint32_t {
    Mode1Sector2048 = 0,
    Mode1Sector2352 = 1,
    Mode2Sector2352 = 2,
};

inline constexpr std::uint32_t kSectorDataSize = 2048;
inline constexpr std::uint32_t kRawSectorSize = 2352;

// Bytes per sector in the track file.
constexpr std::uint32_t sectorSize(TrackMode mode) {
    return mode == TrackMode::Mode1Sector2048 ? kSectorDataSize : kRawSectorSize;
}

// Where the 2,048 user-data bytes start inside one sector of the track file.
constexpr std::uint32_t userDataOffset(TrackMode mode) {
    switch (mode) {
    case TrackMode::Mode1Sector2048: return 0;
    case TrackMode::Mode1Sector2352: return 16;
    case TrackMode::Mode2Sector2352: return 24;
    }
    return 0;
}

// The cue sheet's text for the mode ("MODE2/2352").
constexpr std::string_view trackModeText(TrackMode mode) {
    switch (mode) {
    case TrackMode::Mode1Sector2048: return "MODE1/2048";
    case TrackMode::Mode1Sector2352: return "MODE1/2352";
    case TrackMode::Mode2Sector2352: return "MODE2/2352";
    }
    return "";
}

// The mode whose cue text is exactly `text` (already upper-cased), if any.
constexpr std::optional<TrackMode> trackModeFromText(std::string_view text) {
    for (TrackMode mode : {TrackMode::Mode1Sector2048, TrackMode::Mode1Sector2352, TrackMode::Mode2Sector2352})
        if (trackModeText(mode) == text) return mode;
    return std::nullopt;
}

} // namespace brackenfold::disc
