/*
 * Owns the layer's window from start to shutdown, along with the settings that follow it: swap
 * interval, render size, window state, key bindings and toasts. The constructor creates the window
 * hidden, picks its mode, shows it unless headless, and then sets up input and the failure hook;
 * the destructor undoes this with the hook first and the layer last. The layer works through
 * global state such as Vantr_Window and Vantr_WindowSize, which the methods read directly, so the
 * window must exist before they are of use.
 */
#include "brackenfold/host/VantoriaHost.hpp"

#include <SDL.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "Vantoria/Vantoria.h"
#include "Vantoria/VantrPad.h"
#include "brackenfold/host/InputConfig.hpp"

namespace brackenfold::host {

namespace {

constexpr std::uint32_t kDesktopFullscreen = SDL_WINDOW_FULLSCREEN_DESKTOP; // 0x1001

// Binding slots of the movement keys in the keyboard table.
constexpr int kSlotLeft = 12;
constexpr int kSlotRight = 13;
constexpr int kSlotUp = 14;
constexpr int kSlotDown = 15;

// A name's position is its index in hotkeyScancodes_, so reordering the table changes which slot
// each key fills.
constexpr std::array<const char*, 15> kHotkeyNames = {
    "0", "F5", "F9", "F6", "F7", "F8", "F11", "P", "W", "S", "A", "D", "Q", "E", "Left Shift",
};

// A failure the layer reports (F12's screenshot) reaches the player as a
// toast; the font has capitals only.
void showLayerFailure(void* user, const char* what, const char* reason) {
    std::string text = std::string(what) + " FAILED: " + reason;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold for non-ASCII text.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static_cast<VantoriaHost*>(user)->showToast(std::move(text));
}

// Uses the steady clock so that a change of the system time neither shortens nor prolongs a toast.
std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

VantoriaHost::VantoriaHost(const std::filesystem::path& inputConfig, std::int32_t windowWidth,
                           std::int32_t windowHeight, std::int32_t renderWidth, std::int32_t renderHeight,
                           bool captureRing, bool headless, bool fullscreen)
    : captureRingEnabled_(captureRing),
      windowWidth_(windowWidth),
      windowHeight_(windowHeight),
      renderWidth_(renderWidth),
      renderHeight_(renderHeight),
      windowedWidth_(windowWidth),
      windowedHeight_(windowHeight) {
    // Both checks run before the layer starts, so a throw here leaves nothing to shut down.
    if (windowWidth <= 0 || windowHeight <= 0) throw std::runtime_error("invalid Vantoria window dimensions");
    if (renderWidth <= 0 || renderHeight <= 0) throw std::runtime_error("invalid Vantoria render dimensions");

    // Always created hidden: this object decides whether and how it is shown.
    Vantr_CreateHidden = 1;
    Vantr_Initialise(kWindowTitle, windowWidth, windowHeight, 0);
    // The layer reports a failed start only in its log; a run without a
    // window would present into nothing.
    if (Vantr_Window == nullptr) {
        throw std::runtime_error(std::string("unable to create the Vantoria window; see ") + kLayerLogName);
    }

    vsyncAllowed_ = !headless;
    wantedSwapInterval_ = headless ? 0 : 1;

    if (!headless) {
        // Done while the window is still hidden, so it first appears in its final mode. If SDL
        // refuses, the run goes on in a window; on success the layer's size record is refreshed by
        // hand.
        if (fullscreen && SDL_SetWindowFullscreen(Vantr_Window, kDesktopFullscreen) == 0) {
            SDL_GetWindowSize(Vantr_Window, &Vantr_WindowSize[0], &Vantr_WindowSize[1]);
            GR_DisableVSync();
        }
        SDL_ShowWindow(Vantr_Window);
    }

    const int display = SDL_GetWindowDisplayIndex(Vantr_Window);
    SDL_DisplayMode mode{};
    // SDL reports a rate of 0 when it is unknown, and then displayRefreshHz_ is left as it was.
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0) {
        displayRefreshHz_ = static_cast<std::uint32_t>(mode.refresh_rate);
    }

    GR_SetRenderSize(renderWidth, renderHeight);

    // The element type is deduced from the first entry, so that one has to keep its explicit
    // std::pair.
    for (const auto& [slot, name] : {std::pair{kSlotUp, "W"}, {kSlotDown, "S"}, {kSlotLeft, "A"}, {kSlotRight, "D"}}) {
        const auto current = static_cast<std::int32_t>(Vantr_KeyboardMapping[slot]);
        Vantr_KeyboardMapping[slot] = static_cast<std::uint32_t>(Vantr_LookupKeyBinding(name, current));
    }

    loadInputConfig(inputConfig);

    for (std::size_t i = 0; i < kHotkeyNames.size(); ++i) {
        hotkeyScancodes_[i] = Vantr_LookupKeyBinding(kHotkeyNames[i], 0);
    }
    viewerToggleKey_ = Vantr_LookupKeyBinding("L", 0);
    takeKeyPresses();
    takeKeyPresses();

    // The first 8 bytes of each buffer are the layer's pad record.
    Vantr_Pad_SetBuffers(reinterpret_cast<Vantr_PadBuffer*>(padBuffers_[0].data()),
                         reinterpret_cast<Vantr_PadBuffer*>(padBuffers_[1].data()));
    Vantr_Pad_Enable();
    // The hook holds a raw pointer to this object, so the host must stay at its address until the
    // destructor clears it.
    Vantr_SetFailureHook(&showLayerFailure, this);
    initialised_ = true;
}

VantoriaHost::~VantoriaHost() {
    if (!initialised_) return;
    // Cleared first, so that a failure reported during the teardown cannot add a toast to a host
    // that is going away. The releases below come before Vantr_Shutdown.
    Vantr_SetFailureHook(nullptr, nullptr);
    releaseTextObjects();
    releaseMovieObjects();
    Vantr_Pad_Disable();
    if (gameController_ != nullptr) {
        SDL_GameControllerClose(gameController_);
        gameController_ = nullptr;
    }
    Vantr_Shutdown();
}

game::FreeCameraInput VantoriaHost::takeFreeCameraInput() {
    // Mouse movement is handed out once: the two fields are zeroed after the copy, so a second
    // call with no new input reads 0. The other fields keep their values.
    const game::FreeCameraInput copy = freeCameraInput_;
    freeCameraInput_.mouseX = 0;
    freeCameraInput_.mouseY = 0;
    return copy;
}

bool VantoriaHost::vsyncActive() const {
    // Asks SDL for the interval in force, so a wish that the driver did not honour counts as
    // inactive.
    return wantedSwapInterval_ > 0 && SDL_GL_GetSwapInterval() == wantedSwapInterval_;
}

void VantoriaHost::setVsyncForRate(std::uint32_t rate) {
    // Syncs just when the rate equals the display's: on a 60 Hz display 60 gives interval 1 and 50
    // gives 0. The test for 0 keeps an unknown rate from matching an unknown refresh rate.
    wantedSwapInterval_ = (vsyncAllowed_ && rate != 0 && rate == displayRefreshHz_) ? 1 : 0;
    if (SDL_GL_GetSwapInterval() == wantedSwapInterval_) return;
    applyWantedSwapInterval();
}

// Runs before every buffer swap too: the layer drops to interval 0 after a
// resize or fullscreen toggle, and this brings the wanted one back.
void VantoriaHost::applyWantedSwapInterval() {
    if (SDL_GL_GetSwapInterval() == wantedSwapInterval_) return;
    if (SDL_GL_SetSwapInterval(wantedSwapInterval_) != 0 || SDL_GL_GetSwapInterval() != wantedSwapInterval_) {
        // Giving up the wish as well keeps the call before each swap from trying again; a later
        // setVsyncForRate can ask anew.
        wantedSwapInterval_ = 0;
        SDL_GL_SetSwapInterval(0);
    }
}

bool VantoriaHost::isFullscreen() const {
    return Vantr_Window != nullptr &&
           (SDL_GetWindowFlags(Vantr_Window) & kDesktopFullscreen) == kDesktopFullscreen;
}

void VantoriaHost::trackWindowState() {
    const bool fullscreen = isFullscreen();
    if (fullscreen != lastFullscreen_) {
        // Updated before the callback, so a nested call from it sees no change and does not fire
        // again.
        lastFullscreen_ = fullscreen;
        if (fullscreenCallback_) fullscreenCallback_(fullscreen);
    }
    // Sizes seen in fullscreen or with a zero side are skipped, so the last usable windowed size
    // survives.
    if (!fullscreen && Vantr_WindowSize[0] > 0 && Vantr_WindowSize[1] > 0) {
        windowedWidth_ = Vantr_WindowSize[0];
        windowedHeight_ = Vantr_WindowSize[1];
    }
}

void VantoriaHost::setRenderSize(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) throw std::runtime_error("invalid Vantoria render dimensions");
    // An unchanged size returns before movieFrameShown_ is cleared; just a real change resets it.
    if (width == renderWidth_ && height == renderHeight_) return;
    renderWidth_ = width;
    renderHeight_ = height;
    GR_SetRenderSize(width, height);
    movieFrameShown_ = false;
}

void VantoriaHost::showToast(std::string text) {
    // A new toast replaces the current one and restarts the full display time.
    toastText_ = std::move(text);
    toastExpiry_ = steadyNanoseconds() + kToastNanoseconds;
}

void VantoriaHost::openNoticeViewer() {
    if (!noticeViewer_.documents.empty()) viewerOpen_ = true;
}

} // namespace brackenfold::host
