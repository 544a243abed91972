#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace brackenfold::platform {

struct ScreenSize {
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// Returns the primary screen's size in pixels, or nothing when it cannot be read.
using ScreenSizeProvider = std::function<std::optional<ScreenSize>()>;

// The primary screen's size through the current provider.
std::optional<ScreenSize> primaryScreenSize();

// Replaces the provider (tests use a fixed size); an empty function restores
// the desktop one. Call it before other threads may ask for the size.
void setScreenSizeProvider(ScreenSizeProvider provider);

// The desktop provider: starts SDL's video subsystem, reads the desktop
// display mode of display 0 and stops the subsystem again.
std::optional<ScreenSize> queryDesktopScreenSize();

} // namespace brackenfold::platform
