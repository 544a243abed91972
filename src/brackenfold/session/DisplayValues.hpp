#pragma once

// The display values a windowed run keeps in the settings file, and the save
// the shell lends the run for them (the session does not know the file).

#include <cstdint>
#include <functional>

namespace brackenfold::app {

// The display values the session hands to the save.
struct LauncherDisplayValues {
    std::uint32_t render_width = 0;
    std::uint32_t render_height = 0;
    std::uint32_t window_width = 0;
    std::uint32_t window_height = 0;
    bool sixty_hz = false;
    bool widescreen = false;
    bool fullscreen = false;
};

// Called on the main thread whenever a saved value changed; empty: nothing
// is saved.
using SaveDisplayValues = std::function<void(const LauncherDisplayValues&)>;

} // namespace brackenfold::app
