// Pad reads, host keys, free-camera input and rumble of the host window.

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "Vantoria/Vantoria.h"
#include "Vantoria/VantrPad.h"
#include "brackenfold/host/VantoriaHost.hpp"

namespace brackenfold::host {

namespace {

// About half of full travel. Buttons read as 0 or 32,767, so one threshold serves buttons and axes
// alike.
constexpr std::int32_t kPressedAbove = 16384;

// Controller binding slots.
constexpr int kPadL2 = 5;
constexpr int kPadR3 = 9;
constexpr int kPadR2 = 8;
constexpr int kPadSelect = 11;
// The stick axes follow the sixteen button slots; the button slots above sit at the same positions
// as their bits in kSlotBits.
constexpr int kPadLeftX = 16;
constexpr int kPadLeftY = 17;
constexpr int kPadRightX = 18;
constexpr int kPadRightY = 19;

// hotkeyScancodes order.
enum Hotkey { kOverlay, kF5, kF9, kF6, kF7, kF8, kF11, kP, kW, kS, kA, kD, kQ, kE, kLeftShift };
// hotkeysHeld order.
enum Held { kHeldF5, kHeldF9, kHeldF6, kHeldF7, kHeldF8, kHeldF11, kHeldSelect, kHeldP, kHeldR3 };

// Pad bits of the keyboard binding slots, in table order.
constexpr std::array<std::uint16_t, 16> kSlotBits = {
    padbit::kSquare, padbit::kCircle, padbit::kTriangle, padbit::kCross, padbit::kL1,     padbit::kL2,
    padbit::kL3,     padbit::kR1,     padbit::kR2,       padbit::kR3,    padbit::kStart,  padbit::kSelect,
    padbit::kLeft,   padbit::kRight,  padbit::kUp,       padbit::kDown,
};

// Unpacks the x half of applyRadialDeadZone's result; the cast brings the sign back, so 0xFFFF
// reads as -1.
std::int16_t low16(std::uint32_t packed) { return static_cast<std::int16_t>(packed & 0xFFFFu); }
std::int16_t high16(std::uint32_t packed) { return static_cast<std::int16_t>(packed >> 16); }

} // namespace

// Reads one binding: bit 0x4000 marks an axis, 0x8000 reverses it, and otherwise the code is a
// button number. A missing controller, a code negative as a signed number or one out of range
// reads as 0, so callers need no checks of their own.
std::int32_t readControllerCode(SDL_GameController* controller, std::uint32_t code) {
    if (controller == nullptr || static_cast<std::int32_t>(code) < 0) return 0;
    if ((code & 0x4000u) != 0) {
        // Strips both flag bits: 0xC001 is axis 1, reversed.
        const std::uint32_t axis = code & ~0xC000u;
        if (axis > 5) return 0;
        std::int32_t value = SDL_GameControllerGetAxis(controller, static_cast<SDL_GameControllerAxis>(axis));
        // Negated in 32 bits: -32,768 must not come back as itself.
        if ((code & 0x8000u) != 0) value = std::min(-value, 32767);
        return value;
    }
    if (code >= 21) return 0;
    return SDL_GameControllerGetButton(controller, static_cast<SDL_GameControllerButton>(code)) != 0 ? 32767 : 0;
}

std::int32_t triggerLevel(std::int32_t value) {
    const std::int32_t level = std::clamp(value, 0, 32767);
    if (level <= 2048) return 0;
    return (level - 2048) * 32767 / 30719;
}

// Applies the dead zone to the stick's distance from the centre, not to each axis, so the
// direction is kept. The result packs x in the low and y in the high 16 bits. For (20000, 0) the
// live part is 14,101.94 of 26,868.94, and x comes out as 17,197.
std::uint32_t applyRadialDeadZone(std::int32_t x, std::int32_t y) {
    constexpr double kDeadZone = 5898.06; // 18 % of 32,767
    constexpr double kLiveRange = 32767.0 - kDeadZone;
    const double dx = x;
    const double dy = y;
    const double r = std::sqrt(dx * dx + dy * dy);
    // Also catches r = 0 before the division below.
    if (r <= kDeadZone) return 0;
    // The cap at 1.0 pulls corner positions beyond full travel back to a radius of 32,767.
    const double s = std::min((r - kDeadZone) / kLiveRange, 1.0) * 32767.0 / r;
    auto scaled = [s](double v) {
        const double rounded = std::round(v * s); // halves away from zero
        // -32,768 cannot come out, so readPad may negate a half and still fit it in 16 bits.
        return static_cast<std::int32_t>(std::clamp(rounded, -32767.0, 32767.0));
    };
    // Going through an unsigned 16-bit value stops a negative x from spreading its sign over the y
    // half.
    const auto rx = static_cast<std::uint16_t>(scaled(dx));
    const auto ry = static_cast<std::uint16_t>(scaled(dy));
    return static_cast<std::uint32_t>(rx) | (static_cast<std::uint32_t>(ry) << 16);
}

// The pad word is active-low, so setting the bit releases the button. Host keys of 0 or below are
// skipped as unbound.
void HotkeyBitMask::apply(std::uint32_t scancode, std::uint16_t padBit) const {
    for (const std::int32_t key : heldHostKeys) {
        if (key > 0 && static_cast<std::uint32_t>(key) == scancode) {
            word |= padBit;
            return;
        }
    }
}

bool VantoriaHost::keyHeld(std::int32_t scancode) const {
    return Vantr_KeyboardState != nullptr && scancode > 0 && scancode < SDL_NUM_SCANCODES &&
           Vantr_KeyboardState[scancode] != 0;
}

static_assert(SDL_NUM_SCANCODES <= 512, "key-press counts per scancode");

// Compares the counts of the last two takeKeyPresses calls, so it means something only after that
// call in the same read. Two taps between reads still answer as one press.
bool VantoriaHost::keyPressedSinceLastRead(std::int32_t scancode) const {
    if (scancode <= 0 || static_cast<std::size_t>(scancode) >= kScancodes) return false;
    return keyPressesSeen_[scancode] != keyPressesBefore_[scancode];
}

void VantoriaHost::takeKeyPresses() {
    // The old counts must be saved before the new ones overwrite them.
    keyPressesBefore_ = keyPressesSeen_;
    for (std::size_t code = 0; code < kScancodes; ++code)
        keyPressesSeen_[code] = Vantr_KeyPressCount(static_cast<std::int32_t>(code));
}

// Checks the connection on each call, closes a controller that has gone and opens the first one
// found, so plugging in works while running. The host keeps ownership; callers must not close the
// result, which may be null.
SDL_GameController* VantoriaHost::controller() {
    if (gameController_ == nullptr || !SDL_GameControllerGetAttached(gameController_)) {
        if (gameController_ != nullptr) SDL_GameControllerClose(gameController_);
        gameController_ = nullptr;
        const int count = SDL_NumJoysticks();
        for (int index = 0; index < count; ++index) {
            if (SDL_IsGameController(index)) {
                gameController_ = SDL_GameControllerOpen(index);
                break;
            }
        }
    }
    return gameController_;
}

void VantoriaHost::setFreeCamera(bool on) {
    // Without this return, repeating the same state would wipe the input gathered so far.
    if (on == freeCameraActive_) return;
    freeCameraActive_ = on;
    freeCameraInput_ = game::FreeCameraInput{};
    SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE);
    SDL_GetRelativeMouseState(nullptr, nullptr); // drop motion gathered before
}

void VantoriaHost::rumble(std::uint8_t low, std::uint8_t high, std::uint32_t milliseconds) {
    if (milliseconds != 0 && (low != 0 || high != 0)) {
        if (SDL_GameController* pad = controller()) {
            // Times 257 spreads 0..255 over the full 16 bits: 255 becomes 65,535.
            SDL_GameControllerRumble(pad, static_cast<Uint16>(low * 257), static_cast<Uint16>(high * 257),
                                     milliseconds);
            rumbleActive_ = true;
        } else {
            rumbleActive_ = false;
        }
        return;
    }
    // Sent only if a rumble was started, and through the stored handle, so a stop never opens a
    // controller.
    if (rumbleActive_ && gameController_ != nullptr) SDL_GameControllerRumble(gameController_, 0, 0, 0);
    rumbleActive_ = false;
}

// Gives the game's active-low pad word for this read after taking out what the host uses itself.
// The steps depend on order: key counts first, then host requests and camera, then the viewer,
// which may swallow the whole word, and the masking last. Presses are found against the previous
// read, so each call consumes them.
std::uint16_t VantoriaHost::readPad() {
    Vantr_UpdateInput();
    trackWindowState();
    SDL_GameController* pad = controller();

    const auto held = [this](Hotkey key) { return keyHeld(hotkeyScancodes_[key]); };
    // Host keys act on presses counted from the key events: a tap between
    // two reads counts once, a held key once.
    takeKeyPresses();
    std::array<bool, 15> newPress{};
    for (std::size_t key = 0; key < hotkeyScancodes_.size(); ++key)
        newPress[key] = keyPressedSinceLastRead(hotkeyScancodes_[key]);
    // Entries follow the Held order. The keyboard requests below use newPress; only the two pad
    // buttons take their edges from this table.
    const std::array<bool, 9> now = {
        held(kF5),
        held(kF9),
        held(kF6),
        held(kF7),
        held(kF8),
        held(kF11),
        readControllerCode(pad, Vantr_ControllerMapping[kPadSelect]) > kPressedAbove,
        held(kP),
        readControllerCode(pad, Vantr_ControllerMapping[kPadR3]) > kPressedAbove,
    };
    // Select belongs to the host only while photo mode is available or the free camera is on;
    // otherwise the game gets it.
    const bool selectIsHostKey = now[kHeldSelect] && (photoAvailable_ || freeCameraActive_);
    const auto pressed = [&](Held key) { return now[key] && !hotkeysHeld_[key]; };

    // Or-ing keeps a request that has not been taken yet when a later read sees no press.
    quickSaveRequested_ |= newPress[kF5];
    quickLoadRequested_ |= newPress[kF9];
    timestampedSaveRequested_ |= newPress[kF6];
    rateToggleRequested_ |= newPress[kF7];
    widescreenToggleRequested_ |= newPress[kF8];
    photoToggleRequested_ |= newPress[kF11] || (selectIsHostKey && pressed(kHeldSelect));
    if (freeCameraActive_) photoFreezeRequested_ |= newPress[kP] || pressed(kHeldR3);
    // Must follow the last use of pressed(), which compares against the old state.
    hotkeysHeld_ = now;

    // Free-camera input.
    freeCameraInput_.flags = 0;
    if (freeCameraActive_) {
        constexpr std::array<std::pair<Hotkey, std::uint8_t>, 7> kFlagKeys = {{
            {kW, game::FreeCameraInput::kForward},
            {kS, game::FreeCameraInput::kBack},
            {kA, game::FreeCameraInput::kLeft},
            {kD, game::FreeCameraInput::kRight},
            {kQ, game::FreeCameraInput::kLiftPlus},
            {kE, game::FreeCameraInput::kLiftMinus},
            {kLeftShift, game::FreeCameraInput::kFast},
        }};
        for (const auto& [key, flag] : kFlagKeys) {
            if (held(key)) freeCameraInput_.flags |= flag;
        }
    }
    // Stick and lift values are set afresh on each read, while mouse motion is left to add up.
    freeCameraInput_.strafe = 0;
    freeCameraInput_.lift = 0;
    freeCameraInput_.forward = 0;
    freeCameraInput_.yawStick = 0;
    freeCameraInput_.pitchStick = 0;
    if (freeCameraActive_) {
        int mouseX = 0;
        int mouseY = 0;
        SDL_GetRelativeMouseState(&mouseX, &mouseY);
        // SDL reports motion since the last query, so it is added; assigning would lose movement
        // from reads in between.
        freeCameraInput_.mouseX += mouseX;
        freeCameraInput_.mouseY += mouseY;
        const auto code = [&](int slot) { return readControllerCode(pad, Vantr_ControllerMapping[slot]); };
        const std::uint32_t left = applyRadialDeadZone(code(kPadLeftX), code(kPadLeftY));
        const std::uint32_t right = applyRadialDeadZone(code(kPadRightX), code(kPadRightY));
        freeCameraInput_.strafe = low16(left);
        // Each level lies in 0..32,767, so the difference fits in 16 bits; both triggers fully
        // held cancel out.
        freeCameraInput_.lift = static_cast<std::int16_t>(triggerLevel(code(kPadL2)) - triggerLevel(code(kPadR2)));
        // SDL gives a stick pushed up as negative, hence the sign change to make forward positive.
        freeCameraInput_.forward = static_cast<std::int16_t>(-high16(left));
        freeCameraInput_.yawStick = low16(right);
        freeCameraInput_.pitchStick = high16(right);
    }

    // Debug overlay toggle.
    if (overlayStatus_.valid != 0) {
        if (newPress[kOverlay]) overlayVisible_ = !overlayVisible_;
    } else {
        overlayVisible_ = false;
    }
    overlayToggleHeld_ = held(kOverlay);

    const std::uint8_t* port1 = padBuffers_[0].data();
    // Low byte first; a 0 bit is a held button.
    std::uint16_t word = static_cast<std::uint16_t>(port1[2] | (port1[3] << 8));

    // Notices viewer: while open it takes the input and the game sees nothing.
    const bool viewerWasOpen = viewerOpen_;
    // With no documents the key does nothing, so the viewer cannot open on an empty page.
    if (keyPressedSinceLastRead(viewerToggleKey_) && !noticeViewer_.documents.empty()) viewerOpen_ = !viewerOpen_;
    viewerToggleHeld_ = keyHeld(viewerToggleKey_);
    if (viewerOpen_) handleViewerInput(word);
    // What closed the viewer, and whatever else was held then, must not
    // reach the game until it is released and pressed again.
    if (viewerWasOpen && !viewerOpen_) heldWhenViewerClosed_ = static_cast<std::uint16_t>(~word);
    // A set bit is a button still held since the viewer closed; it drops out on the first read
    // that sees the button released, and after that a press counts again.
    heldWhenViewerClosed_ &= static_cast<std::uint16_t>(~word);
    // 0xFFFF means nothing pressed. The read that closes the viewer returns it too, so the closing
    // press stays hidden.
    if (viewerWasOpen || viewerOpen_) {
        previousPadWord_ = 0xFFFF;
        return 0xFFFF;
    }
    // Setting these bits shows the buttons as released.
    word |= heldWhenViewerClosed_;

    // Host keys never reach the game.
    if (selectIsHostKey) word |= padbit::kSelect;
    if (freeCameraActive_ && now[kHeldR3]) word |= padbit::kR3;
    // Room for the most that can be noted: 1 overlay key, 6 function keys and 8 camera keys.
    std::array<std::int32_t, 15> heldHostKeys{};
    std::size_t heldCount = 0;
    const auto noteHeld = [&](Hotkey key) {
        // The new press counts as well as the held state, since a short tap may be over by now and
        // still stand in the pad word.
        if (held(key) || newPress[key]) heldHostKeys[heldCount++] = hotkeyScancodes_[key];
    };
    // Only keys with a host function at this moment are noted; the others keep working as pad
    // bindings.
    if (overlayStatus_.valid != 0) noteHeld(kOverlay);
    for (const Hotkey key : {kF5, kF9, kF6, kF7, kF8, kF11}) noteHeld(key);
    if (freeCameraActive_) {
        for (const Hotkey key : {kP, kW, kS, kA, kD, kQ, kE, kLeftShift}) noteHeld(key);
    }
    if (heldCount != 0) {
        const HotkeyBitMask mask{std::span<const std::int32_t>(heldHostKeys.data(), heldCount), word};
        // Releases each pad button whose keyboard binding is a noted key, even if the controller
        // holds the same button.
        for (std::size_t slot = 0; slot < kSlotBits.size(); ++slot) mask.apply(Vantr_KeyboardMapping[slot], kSlotBits[slot]);
    }

    // L3 press: flicker dump of the capture ring; the press still reaches the game.
    if (captureRingEnabled_ && (previousPadWord_ & padbit::kL3) != 0 && (word & padbit::kL3) == 0) {
        ++captureEventCount_;
        dumpCaptureRing();
    }
    // Stored after the masking, so the L3 edge compares words as the game saw them.
    previousPadWord_ = word;
    return word;
}

// Below "build" in the working directory, which is not created: without it
// a press writes nothing but its line.
void VantoriaHost::dumpCaptureRing() {
    captureRing_.dump(captureEventCount_, kFlickerDumpFolder, std::cout, std::cerr);
}

} // namespace brackenfold::host
