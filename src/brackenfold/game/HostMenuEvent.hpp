#pragma once

#include <cstdint>

namespace brackenfold::game {

// Which display-menu item the player changed.
enum class HostMenuEventKind : std::uint8_t {
    FrameRate = 0,  // value 30 or 60
    Resolution = 1, // width and height of the chosen size
    Widescreen = 2, // value 0 or 1, with the size the resolution index now selects
    Licenses = 3,   // no data
};

// Sent to the session when the player changes a display-menu item; fields a
// kind does not use are 0.
struct HostMenuEvent {
    HostMenuEventKind kind = HostMenuEventKind::FrameRate;
    std::int32_t value = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const HostMenuEvent&, const HostMenuEvent&) = default;
};

} // namespace brackenfold::game
