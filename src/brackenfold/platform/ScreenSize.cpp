/*
 * Answers the primary screen's size from a replaceable provider kept behind a mutex, falling back
 * to SDL's desktop mode when none is set.
 */
#include "brackenfold/platform/ScreenSize.hpp"

#include <SDL.h>

#include <mutex>

namespace brackenfold::platform {

namespace {

std::mutex& providerMutex() {
    static std::mutex mutex;
    return mutex;
}

ScreenSizeProvider& currentProvider() {
    static ScreenSizeProvider provider;
    return provider;
}

} // namespace

std::optional<ScreenSize> queryDesktopScreenSize() {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return std::nullopt;
    }
    SDL_DisplayMode mode{};
    std::optional<ScreenSize> size;
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
        size = ScreenSize{mode.w, mode.h};
    }
    // SDL counts subsystem starts, so this undoes just the start above; video that was already
    // running stays up.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return size;
}

std::optional<ScreenSize> primaryScreenSize() {
    ScreenSizeProvider provider;
    {
        std::lock_guard lock(providerMutex());
        // Copied so that the provider runs without the lock and may itself call
        // setScreenSizeProvider without deadlock.
        provider = currentProvider();
    }
    return provider ? provider() : queryDesktopScreenSize();
}

void setScreenSizeProvider(ScreenSizeProvider provider) {
    std::lock_guard lock(providerMutex());
    currentProvider() = std::move(provider);
}

} // namespace brackenfold::platform
