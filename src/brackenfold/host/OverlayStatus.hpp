#pragma once

#include <cstdint>

namespace brackenfold::host {

// The figures the debug overlay prints, refreshed by the session at set-up
// and for every presented frame. All zero (not valid) until then.
struct OverlayStatus {
    std::uint8_t valid = 0;
    std::uint8_t debugOverlayRequested = 0;
    std::uint32_t guestRate = 0;
    std::uint32_t vblankRate = 0;
    std::uint32_t retimeMultiplier = 0;
    std::uint32_t speedPercent = 0;
    std::uint64_t gameTicks = 0;
    std::uint64_t guestVblank = 0;
    std::uint64_t frameSequence = 0;
    std::uint32_t presentationRate = 0;
    std::uint8_t highRateConfigured = 0;
    std::uint8_t highRateActive = 0;
    std::uint8_t motionRetimeActive = 0;
    std::uint8_t clockRetimeActive = 0;
    std::uint8_t widescreen = 0;
    std::uint32_t retimeHooksTotal = 0;
    std::uint32_t retimeHooksLive = 0;
};

} // namespace brackenfold::host
