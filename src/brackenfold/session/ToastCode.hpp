#pragma once

#include <cstdint>
#include <string_view>

namespace brackenfold::app {

// Code of a pending toast, set by the guest thread and shown by the main thread.
enum class ToastCode : std::uint8_t {
    None = 0,
    QuickSaveCreated = 1,
    TimestampedSaveCreated = 2,
    QuickSaveLoaded = 3,
    QuickSaveFailed = 4,
    QuickLoadFailed = 5,
    ThirtyHzMode = 6,
    SixtyHzRetimingOn = 7,
    SixtyHzNeedsRetimeFlags = 8,
    WidescreenCullOn = 9,
    WidescreenCullOff = 10,
    F8NeedsWidescreen = 11,
    PhotoModeFrozen = 12,
    PhotoModeOff = 13,
    PhotoModeUnavailable = 14,
    PhotoSimulationFrozen = 15,
    PhotoSimulationRunning = 16,
    MemoryCardWriteFailed = 17,
};

// The toast's text; empty for 0 and any unknown code (nothing is shown).
std::string_view toastText(std::uint8_t code);
inline std::string_view toastText(ToastCode code) { return toastText(static_cast<std::uint8_t>(code)); }

} // namespace brackenfold::app
