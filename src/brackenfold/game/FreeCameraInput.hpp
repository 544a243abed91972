#pragma once

#include <cstdint>

namespace brackenfold::game {

// Key, mouse and stick input for the photo-mode free camera, taken once per
// guest vertical blank.
struct FreeCameraInput {
    static constexpr std::uint8_t kForward = 0x01;
    static constexpr std::uint8_t kBack = 0x02;
    static constexpr std::uint8_t kLeft = 0x04;
    static constexpr std::uint8_t kRight = 0x08;
    static constexpr std::uint8_t kLiftPlus = 0x10;
    static constexpr std::uint8_t kLiftMinus = 0x20;
    static constexpr std::uint8_t kFast = 0x40;

    std::uint8_t flags = 0;
    // Relative mouse motion accumulated since the last vertical blank.
    std::int32_t mouseX = 0;
    std::int32_t mouseY = 0;
    // Stick positions, full deflection +-32767.
    std::int16_t strafe = 0;
    std::int16_t lift = 0;
    std::int16_t forward = 0;
    std::int16_t yawStick = 0;
    std::int16_t pitchStick = 0;

    friend bool operator==(const FreeCameraInput&, const FreeCameraInput&) = default;
};

} // namespace brackenfold::game
