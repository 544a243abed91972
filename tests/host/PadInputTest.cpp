// Pad input through real events: XTEST keys on the focused window and an SDL
// virtual game controller, read through the host's pad word, the layer's pad
// buffers and the hotkey latches.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "HostTestSupport.hpp"
#include "Vantoria/VantrPad.h"
#include "brackenfold/platform/EmbeddedResources.hpp"

namespace {

namespace padbit = brackenfold::host::padbit;
using brackenfold::host::VantoriaHost;
using brackenfold::test::HeldKey;
using brackenfold::test::readPadUntil;
using brackenfold::test::settle;
using brackenfold::test::VirtualPad;
using brackenfold::test::WindowTest;

bool pressed(std::uint16_t word, std::uint16_t bit) { return (word & bit) == 0; }

std::uint16_t buttonsOf(std::span<const std::uint8_t, 34> buffer) {
    return static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8));
}

// Waits, without reading the pad, until the key-up of `code` is in SDL's
// queue (its key-down is ahead of it); false when it has not come within
// `bound`.
bool keyUpQueued(SDL_Scancode code, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool released = false;
    while (!released && std::chrono::steady_clock::now() < deadline) {
        SDL_PumpEvents();
        SDL_Event events[64];
        const int n = SDL_PeepEvents(events, 64, SDL_PEEKEVENT, SDL_KEYUP, SDL_KEYUP);
        for (int i = 0; i < n; ++i) released = released || events[i].key.keysym.scancode == code;
    }
    return released;
}

class PadInputTest : public WindowTest {
protected:
    // A shown, focused window reading the bindings file `ini` (none when empty).
    VantoriaHost& open(const std::string& ini = {}, bool captureRing = false) {
        std::filesystem::path path;
        if (!ini.empty()) {
            path = dir() / "input.ini";
            brackenfold::test::writeFile(path, std::vector<std::uint8_t>(ini.begin(), ini.end()));
        }
        host_.emplace(path, 320, 240, 320, 240, captureRing, false, false);
        brackenfold::test::focusWindow(*host_);
        return *host_;
    }
    void TearDown() override {
        host_.reset();
        WindowTest::TearDown();
    }

    std::string defaultIni() const {
        return std::string(brackenfold::platform::findEmbeddedResource(
                               brackenfold::platform::kDefaultInputBindingsResource)
                               ->text());
    }

    std::optional<VantoriaHost> host_;
};

// Keys of the three binding sets and the pad bit each must press.
TEST_F(PadInputTest, KeysReachThePadWordThroughEachBindingSet) {
    struct Case {
        const char* key;
        std::uint16_t bit;
    };
    const std::vector<std::pair<std::string, std::vector<Case>>> sets = {
        // No file: the layer's defaults with movement on W, S, A, D.
        {"", {{"w", padbit::kUp}, {"s", padbit::kDown}, {"a", padbit::kLeft}, {"d", padbit::kRight},
              {"x", padbit::kSquare}, {"c", padbit::kCross}, {"Return", padbit::kStart}, {"space", padbit::kSelect}}},
        // The default file the program writes.
        {defaultIni(), {{"j", padbit::kSquare}, {"e", padbit::kCircle}, {"k", padbit::kTriangle},
                        {"space", padbit::kCross}, {"Tab", padbit::kL2}, {"Escape", padbit::kSelect},
                        {"f", padbit::kL3}, {"Control_L", padbit::kR2}}},
        // A file of the player's own.
        {"keyboard.cross = Tab  # jump\r\nkeyboard.up = I\r\nkeyboard.select = none\r\n",
         {{"Tab", padbit::kCross}, {"i", padbit::kUp}, {"s", padbit::kDown}}},
    };
    for (const auto& [ini, cases] : sets) {
        VantoriaHost& host = open(ini);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.key) + (ini.empty() ? " without a file" : " with a file"));
            {
                HeldKey key(host, c.key);
                ASSERT_TRUE(readPadUntil(host, [&](std::uint16_t w) { return pressed(w, c.bit); }));
                EXPECT_EQ(host.readPad(), static_cast<std::uint16_t>(0xFFFF & ~c.bit));
                EXPECT_EQ(host.padBuffer(0)[0], 0); // keyboard input marks the pad present
            }
            ASSERT_TRUE(readPadUntil(host, [](std::uint16_t w) { return w == 0xFFFF; }));
        }
        host_.reset();
    }
    // The unbound Select of the last file: Space does nothing.
    VantoriaHost& host = open("keyboard.select = none\n");
    HeldKey space(host, "space");
    EXPECT_EQ(settle(host), 0xFFFF);
}

TEST_F(PadInputTest, F4CyclesTheKeyboardPortAndAltLeavesThePadsAlone) {
    VantoriaHost& host = open();
    const auto tap = [&](const char* key) {
        ASSERT_TRUE(brackenfold::test::xdotool({"key", key}));
        settle(host);
    };
    EXPECT_EQ(Vantr_KeyboardPortMask, 1);
    tap("F4");
    EXPECT_EQ(Vantr_KeyboardPortMask, 2);
    {
        HeldKey w(host, "w");
        ASSERT_TRUE(readPadUntil(host, [&](std::uint16_t) { return pressed(buttonsOf(host.padBuffer(1)), padbit::kUp); }));
        EXPECT_EQ(host.readPad(), 0xFFFF); // port 1 untouched
    }
    tap("F4");
    EXPECT_EQ(Vantr_KeyboardPortMask, 3);
    {
        HeldKey w(host, "w");
        ASSERT_TRUE(readPadUntil(host, [&](std::uint16_t word) {
            return pressed(word, padbit::kUp) && pressed(buttonsOf(host.padBuffer(1)), padbit::kUp);
        }));
    }
    tap("F4");
    EXPECT_EQ(Vantr_KeyboardPortMask, 1);
    tap("F4");
    EXPECT_EQ(Vantr_KeyboardPortMask, 2);
    tap("F4");
    tap("F4");
    EXPECT_EQ(Vantr_KeyboardPortMask, 1);

    // Alt held: the pad buffers keep what they had.
    {
        HeldKey w(host, "w");
        ASSERT_TRUE(readPadUntil(host, [](std::uint16_t word) { return pressed(word, padbit::kUp); }));
        HeldKey alt(host, "Alt_L");
        settle(host);
        HeldKey d(host, "d");
        EXPECT_EQ(settle(host), static_cast<std::uint16_t>(0xFFFF & ~padbit::kUp));
    }
    // Alt released with nothing held: the next update clears the word.
    EXPECT_TRUE(readPadUntil(host, [](std::uint16_t word) { return word == 0xFFFF; }));
}

TEST_F(PadInputTest, EveryHotkeyLatchesOncePerPressAndClearsWhenTaken) {
    VantoriaHost& host = open(defaultIni());
    struct Case {
        const char* key;
        bool (VantoriaHost::*take)();
    };
    const std::array<Case, 6> cases = {{
        {"F5", &VantoriaHost::takeQuickSaveRequest},
        {"F9", &VantoriaHost::takeQuickLoadRequest},
        {"F6", &VantoriaHost::takeTimestampedSaveRequest},
        {"F7", &VantoriaHost::takeRateToggleRequest},
        {"F8", &VantoriaHost::takeWidescreenToggleRequest},
        {"F11", &VantoriaHost::takePhotoToggleRequest},
    }};
    const std::array<bool (VantoriaHost::*)(), 7> allTakes = {
        &VantoriaHost::takeQuickSaveRequest,       &VantoriaHost::takeQuickLoadRequest,
        &VantoriaHost::takeTimestampedSaveRequest, &VantoriaHost::takeRateToggleRequest,
        &VantoriaHost::takeWidescreenToggleRequest, &VantoriaHost::takePhotoToggleRequest,
        &VantoriaHost::takePhotoFreezeRequest,
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        for (int press = 0; press < 2; ++press) {
            {
                HeldKey key(host, c.key);
                settle(host); // many reads while held
                EXPECT_TRUE((host.*c.take)());
                settle(host);
                EXPECT_FALSE((host.*c.take)()) << "latched again while still held";
                for (auto take : allTakes) EXPECT_FALSE((host.*take)()) << "another latch was set";
            }
            settle(host);
            EXPECT_FALSE((host.*c.take)());
        }
    }
}

TEST_F(PadInputTest, HostKeysAreMaskedFromTheGame) {
    // F5 bound to Square: the game must not see a quick save as a punch.
    VantoriaHost& host = open("keyboard.square = F5\nkeyboard.triangle = P\nkeyboard.circle = E\n");
    {
        HeldKey f5(host, "F5");
        settle(host);
        EXPECT_EQ(host.readPad(), 0xFFFF);
        EXPECT_TRUE(pressed(buttonsOf(host.padBuffer(0)), padbit::kSquare)); // the layer saw it
    }
    // P and E outside the free camera: plain pad buttons, no freeze.
    {
        HeldKey p(host, "p");
        ASSERT_TRUE(readPadUntil(host, [](std::uint16_t w) { return pressed(w, padbit::kTriangle); }));
        EXPECT_FALSE(host.takePhotoFreezeRequest());
    }
    {
        HeldKey e(host, "e");
        ASSERT_TRUE(readPadUntil(host, [](std::uint16_t w) { return pressed(w, padbit::kCircle); }));
    }
    settle(host);
    // Inside it: P latches the freeze and is masked; E (a camera key) is masked.
    host.setFreeCamera(true);
    {
        HeldKey p(host, "p");
        settle(host);
        EXPECT_EQ(host.readPad(), 0xFFFF);
        EXPECT_TRUE(host.takePhotoFreezeRequest());
        EXPECT_FALSE(host.takePhotoFreezeRequest());
    }
    {
        HeldKey e(host, "e");
        settle(host);
        EXPECT_EQ(host.readPad(), 0xFFFF);
        const auto input = host.takeFreeCameraInput();
        EXPECT_EQ(input.flags, brackenfold::game::FreeCameraInput::kLiftMinus);
    }
    {
        HeldKey w(host, "w");
        HeldKey shift(host, "Shift_L");
        settle(host);
        EXPECT_EQ(host.takeFreeCameraInput().flags,
                  brackenfold::game::FreeCameraInput::kForward | brackenfold::game::FreeCameraInput::kFast);
    }
    host.setFreeCamera(false);
    settle(host);
    EXPECT_EQ(host.takeFreeCameraInput().flags, 0);
}

TEST_F(PadInputTest, FreeCameraGathersMouseMotionUntilTaken) {
    VantoriaHost& host = open();
    ASSERT_TRUE(brackenfold::test::xdotool({"mousemove_relative", "--", "15", "-9"}));
    settle(host);
    EXPECT_EQ(host.takeFreeCameraInput(), brackenfold::game::FreeCameraInput{}); // camera off: nothing gathered
    host.setFreeCamera(true);
    settle(host);
    host.takeFreeCameraInput();
    // Motion adds up over several reads (the server may accelerate it, so
    // only its direction is known) and restarts from zero once taken.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(brackenfold::test::xdotool({"mousemove_relative", "--", "15", "-9"}));
        settle(host, 5);
    }
    const auto input = host.takeFreeCameraInput();
    EXPECT_GE(input.mouseX, 45);
    EXPECT_LE(input.mouseY, -27);
    settle(host, 5);
    const auto after = host.takeFreeCameraInput();
    EXPECT_EQ(after.mouseX, 0);
    EXPECT_EQ(after.mouseY, 0);
}

TEST_F(PadInputTest, OverlayKeyWorksOnlyWithAValidStatus) {
    VantoriaHost& host = open("keyboard.cross = 0\n");
    {
        HeldKey zero(host, "0");
        ASSERT_TRUE(readPadUntil(host, [](std::uint16_t w) { return pressed(w, padbit::kCross); }));
        EXPECT_FALSE(host.overlayShown());
    }
    settle(host);
    brackenfold::host::OverlayStatus status;
    status.valid = 1;
    host.setOverlayStatus(status);
    for (bool expected : {true, false, true}) {
        {
            HeldKey zero(host, "0");
            settle(host);
            EXPECT_EQ(host.readPad(), 0xFFFF); // masked now
            EXPECT_EQ(host.overlayShown(), expected);
        }
        settle(host);
        EXPECT_EQ(host.overlayShown(), expected);
    }
}

TEST_F(PadInputTest, OpenNoticesViewerTakesThePadButNotTheHotkeys) {
    VantoriaHost& host = open();
    {
        HeldKey l(host, "l"); // no documents: nothing opens
        settle(host);
        EXPECT_FALSE(host.noticeViewerOpen());
    }
    settle(host);
    host.setNoticeDocuments({{"NOTICE", "text"}});
    {
        HeldKey l(host, "l");
        settle(host);
        EXPECT_TRUE(host.noticeViewerOpen());
    }
    settle(host);
    {
        HeldKey w(host, "w");
        HeldKey f5(host, "F5");
        EXPECT_EQ(settle(host), 0xFFFF);
        EXPECT_TRUE(pressed(buttonsOf(host.padBuffer(0)), padbit::kUp));
        EXPECT_TRUE(host.takeQuickSaveRequest());
    }
    settle(host);
    {
        HeldKey l(host, "l");
        settle(host);
    }
    EXPECT_FALSE(host.noticeViewerOpen());
}

// Keys that closed the viewer, and keys held while it closed, reach the game
// only once they are released and pressed again.
TEST_F(PadInputTest, KeysHeldWhenTheViewerClosesReachTheGameOnlyWhenPressedAgain) {
    VantoriaHost& host = open(defaultIni()); // Escape is Select, E is Circle, W is Up
    host.setNoticeDocuments({{"NOTICE", "text"}});
    struct Case {
        const char* key;
        std::uint16_t bit;
    };
    for (const Case& c : {Case{"Escape", padbit::kSelect}, Case{"e", padbit::kCircle}}) {
        SCOPED_TRACE(c.key);
        host.openNoticeViewer();
        ASSERT_TRUE(host.noticeViewerOpen());
        {
            HeldKey w(host, "w");
            EXPECT_EQ(settle(host), 0xFFFF);
            {
                HeldKey close(host, c.key);
                ASSERT_TRUE(readPadUntil(host, [&](std::uint16_t) { return !host.noticeViewerOpen(); }));
                EXPECT_EQ(settle(host), 0xFFFF) << "a key held since the viewer closed reached the game";
                EXPECT_TRUE(pressed(buttonsOf(host.padBuffer(0)), c.bit)); // the layer sees it
            }
            EXPECT_EQ(settle(host), 0xFFFF);
            {
                HeldKey again(host, c.key);
                ASSERT_TRUE(readPadUntil(host, [&](std::uint16_t word) { return pressed(word, c.bit); }));
                EXPECT_FALSE(pressed(host.readPad(), padbit::kUp)); // W still held from before
            }
        }
        HeldKey w(host, "w");
        ASSERT_TRUE(readPadUntil(host, [](std::uint16_t word) { return word == (0xFFFF & ~padbit::kUp); }));
    }
}

// A key pressed and released between two reads counts once: hotkeys latch,
// the overlay and viewer keys toggle, pad keys press their button for one
// read. SDL's key state shows such a key released at the read.
TEST_F(PadInputTest, TapsBetweenTwoReadsCountOnce) {
    VantoriaHost& host = open(defaultIni());
    brackenfold::host::OverlayStatus status;
    status.valid = 1;
    host.setOverlayStatus(status);
    host.setNoticeDocuments({{"NOTICE", "text"}});
    host.setFreeCamera(true); // P freezes only inside the free camera
    settle(host);
    host.takeFreeCameraInput();
    struct Case {
        const char* key;
        std::function<bool(std::uint16_t)> counted;
    };
    const std::vector<Case> cases = {
        {"F5", [&](std::uint16_t) { return host.takeQuickSaveRequest(); }},
        {"F9", [&](std::uint16_t) { return host.takeQuickLoadRequest(); }},
        {"F11", [&](std::uint16_t) { return host.takePhotoToggleRequest(); }},
        {"p", [&](std::uint16_t) { return host.takePhotoFreezeRequest(); }},
        {"0", [&](std::uint16_t) { return host.overlayShown(); }},
        {"j", [&](std::uint16_t word) { return pressed(word, padbit::kSquare); }},
        {"k", [&](std::uint16_t word) { return pressed(word, padbit::kTriangle); }},
        {"l", [&](std::uint16_t) { return host.noticeViewerOpen(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const SDL_Scancode code = SDL_GetScancodeFromName(brackenfold::test::sdlKeyName(c.key).c_str());
        ASSERT_NE(code, SDL_SCANCODE_UNKNOWN);
        settle(host);
        const bool before = c.counted(host.readPad());
        ASSERT_TRUE(brackenfold::test::xdotool({"key", c.key}));
        ASSERT_TRUE(keyUpQueued(code, std::chrono::seconds(2))) << "the key-up never arrived";
        ASSERT_EQ(SDL_GetKeyboardState(nullptr)[code], 0);
        EXPECT_NE(c.counted(host.readPad()), before) << "the tap was lost";
        // Pad keys and latches count once; the toggles stay where they went.
        const bool once =
            c.key[0] == 'F' || c.key == std::string("p") || c.key == std::string("j") || c.key == std::string("k");
        const bool after = c.counted(host.readPad());
        if (once) {
            EXPECT_FALSE(after) << "counted twice";
        }
    }
    EXPECT_TRUE(host.overlayShown());
}

// A host key that a bindings file also gives a pad button, tapped between
// two reads: the tap counts for the host key and its button is hidden from
// the game, as when the key is held at the read.
TEST_F(PadInputTest, AHostKeyTappedBetweenTwoReadsIsHiddenFromTheGame) {
    VantoriaHost& host = open("keyboard.square = F5\nkeyboard.cross = F9\nkeyboard.start = F7\n");
    struct Case {
        const char* key;
        std::uint16_t bit;
        std::function<bool()> taken;
    };
    const std::vector<Case> cases = {
        {"F5", padbit::kSquare, [&] { return host.takeQuickSaveRequest(); }},
        {"F9", padbit::kCross, [&] { return host.takeQuickLoadRequest(); }},
        {"F7", padbit::kStart, [&] { return host.takeRateToggleRequest(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const SDL_Scancode code = SDL_GetScancodeFromName(c.key);
        ASSERT_NE(code, SDL_SCANCODE_UNKNOWN);
        settle(host);
        c.taken();
        ASSERT_TRUE(brackenfold::test::xdotool({"key", c.key}));
        ASSERT_TRUE(keyUpQueued(code, std::chrono::seconds(10))) << "the key-up never arrived";
        const std::uint16_t word = host.readPad();
        EXPECT_TRUE(pressed(buttonsOf(host.padBuffer(0)), c.bit)) << "the layer saw the tap as its button";
        EXPECT_EQ(word, 0xFFFF) << "the tap reached the game";
        EXPECT_TRUE(c.taken()) << "the tap was lost for the host key";
        EXPECT_EQ(host.readPad(), 0xFFFF);
    }
}

TEST_F(PadInputTest, L3PressCountsOnceWithTheCaptureRingAndStillReachesTheGame) {
    for (bool ring : {false, true}) {
        VantoriaHost& host = open(defaultIni(), ring);
        for (int press = 0; press < 2; ++press) {
            {
                HeldKey f(host, "f");
                ASSERT_TRUE(readPadUntil(host, [](std::uint16_t w) { return pressed(w, padbit::kL3); }));
                settle(host);
            }
            ASSERT_TRUE(readPadUntil(host, [](std::uint16_t w) { return !pressed(w, padbit::kL3); }));
        }
        settle(host);
        EXPECT_EQ(host.captureEvents(), ring ? 2u : 0u);
        host_.reset();
    }
}

// --- The virtual game controller ---------------------------------------------

class ControllerTest : public PadInputTest {
protected:
    // Waits until the layer has opened a controller on port 1.
    void waitForController(VantoriaHost& host) {
        ASSERT_TRUE(readPadUntil(host, [&](std::uint16_t) { return host.padBuffer(0)[4] != 0x7F; }))
            << "port 1 never opened the controller";
    }
};

TEST_F(ControllerTest, ButtonsSticksAndTriggersFillThePadBuffer) {
    VantoriaHost& host = open(defaultIni());
    VirtualPad pad;
    waitForController(host);
    EXPECT_EQ(host.padBuffer(0)[1], 0x41);
    EXPECT_EQ(settle(host), 0xFFFF);
    for (int b = 4; b < 8; ++b) EXPECT_EQ(host.padBuffer(0)[b], 0x80) << "stick byte " << b;

    struct ButtonCase {
        SDL_GameControllerButton button;
        std::uint16_t bit;
    };
    const std::array<ButtonCase, 14> buttons = {{
        {SDL_CONTROLLER_BUTTON_A, padbit::kCross},          {SDL_CONTROLLER_BUTTON_B, padbit::kCircle},
        {SDL_CONTROLLER_BUTTON_X, padbit::kSquare},         {SDL_CONTROLLER_BUTTON_Y, padbit::kTriangle},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, padbit::kL1},  {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, padbit::kR1},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, padbit::kL3},     {SDL_CONTROLLER_BUTTON_RIGHTSTICK, padbit::kR3},
        {SDL_CONTROLLER_BUTTON_START, padbit::kStart},      {SDL_CONTROLLER_BUTTON_BACK, padbit::kSelect},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, padbit::kUp},       {SDL_CONTROLLER_BUTTON_DPAD_DOWN, padbit::kDown},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, padbit::kLeft},   {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, padbit::kRight},
    }};
    for (const ButtonCase& c : buttons) {
        SCOPED_TRACE(SDL_GameControllerGetStringForButton(c.button));
        pad.setButton(c.button, true);
        EXPECT_EQ(settle(host, 3), static_cast<std::uint16_t>(0xFFFF & ~c.bit));
        pad.setButton(c.button, false);
        EXPECT_EQ(settle(host, 3), 0xFFFF);
    }

    // Triggers press L2 and R2 past half travel.
    pad.setAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    pad.setAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    EXPECT_EQ(settle(host, 3), static_cast<std::uint16_t>(0xFFFF & ~(padbit::kL2 | padbit::kR2)));
    pad.setAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    pad.setAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    EXPECT_EQ(settle(host, 3), 0xFFFF);

    // Stick bytes: trunc(v / 256) + 128; right stick in bytes 4-5, left in 6-7.
    struct StickCase {
        Sint16 lx, ly, rx, ry;
        std::array<std::uint8_t, 4> bytes; // 4, 5, 6, 7
    };
    const std::array<StickCase, 4> sticks = {{
        {32767, -32768, 0, 0, {0x80, 0x80, 0xFF, 0x00}},
        {-32767, 255, 256, -257, {0x81, 0x7F, 0x01, 0x80}},
        {0, 0, -32768, 32767, {0x00, 0xFF, 0x80, 0x80}},
        {1000, -1000, -255, 511, {0x80, 0x81, 0x83, 0x7D}},
    }};
    for (const StickCase& c : sticks) {
        pad.setAxis(SDL_CONTROLLER_AXIS_LEFTX, c.lx);
        pad.setAxis(SDL_CONTROLLER_AXIS_LEFTY, c.ly);
        pad.setAxis(SDL_CONTROLLER_AXIS_RIGHTX, c.rx);
        pad.setAxis(SDL_CONTROLLER_AXIS_RIGHTY, c.ry);
        settle(host, 3);
        for (int b = 0; b < 4; ++b) EXPECT_EQ(host.padBuffer(0)[4 + b], c.bytes[b]) << "byte " << 4 + b << " for " << c.lx;
    }
}

TEST_F(ControllerTest, InvertedAxesIncludingFullNegativeTravel) {
    // Left X inverted as a stick, left Y inverted as the Cross button.
    VantoriaHost& host = open("gamepad.left_x = -leftx\ngamepad.cross = -lefty\ngamepad.l1 = lefty\n");
    VirtualPad pad;
    waitForController(host);
    struct Case {
        Sint16 value;
        std::uint8_t leftXByte;
        bool cross;
        bool l1;
    };
    const std::array<Case, 6> cases = {{
        {-32768, 0xFF, true, false}, // negated in 32 bits: full right, not full left
        {32767, 0x01, false, true},
        {600, 0x7E, false, false},   // past 500: inverted
        {400, 0x81, false, false},   // within 500: as it is
        {-16385, 0xC0, true, false}, // inverted past half travel presses
        {-16384, 0xC0, false, false},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        pad.setAxis(SDL_CONTROLLER_AXIS_LEFTX, c.value);
        pad.setAxis(SDL_CONTROLLER_AXIS_LEFTY, c.value);
        const std::uint16_t word = settle(host, 3);
        EXPECT_EQ(host.padBuffer(0)[6], c.leftXByte);
        EXPECT_EQ(pressed(word, padbit::kCross), c.cross);
        EXPECT_EQ(pressed(word, padbit::kL1), c.l1);
    }
    // The host's own read of an inverted code.
    pad.setAxis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    settle(host, 3);
    EXPECT_EQ(brackenfold::host::readControllerCode(host.controller(), 0xC000u | SDL_CONTROLLER_AXIS_LEFTX), 32767);
    EXPECT_EQ(brackenfold::host::readControllerCode(host.controller(), 0x4000u | SDL_CONTROLLER_AXIS_LEFTX), -32768);
    EXPECT_EQ(brackenfold::host::readControllerCode(host.controller(), 0xFFFFFFFFu), 0);
    EXPECT_EQ(brackenfold::host::readControllerCode(host.controller(), 0x4006u), 0);
    EXPECT_EQ(brackenfold::host::readControllerCode(host.controller(), 21u), 0);
}

TEST_F(ControllerTest, HotPlugReturnsToTheSamePort) {
    VantoriaHost& host = open();
    VirtualPad pad;
    waitForController(host);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        pad.detach();
        ASSERT_TRUE(readPadUntil(host, [&](std::uint16_t) { return host.padBuffer(0)[4] == 0x7F; }));
        for (int b = 4; b < 8; ++b) EXPECT_EQ(host.padBuffer(0)[b], 0x7F);
        EXPECT_EQ(host.readPad(), 0xFFFF);
        EXPECT_EQ(host.controller(), nullptr);
        pad.attach();
        waitForController(host);
        pad.setButton(SDL_CONTROLLER_BUTTON_A, true);
        EXPECT_TRUE(readPadUntil(host, [](std::uint16_t w) { return pressed(w, padbit::kCross); }));
        EXPECT_EQ(buttonsOf(host.padBuffer(1)), 0xFFFF); // never port 2
        pad.setButton(SDL_CONTROLLER_BUTTON_A, false);
        EXPECT_NE(host.controller(), nullptr);
    }
}

TEST_F(ControllerTest, RumbleStartsAndStops) {
    VantoriaHost& host = open();
    host.rumble(255, 128, 500); // no controller yet
    EXPECT_FALSE(host.rumbling());
    VirtualPad pad;
    waitForController(host);
    host.rumble(255, 128, 500);
    EXPECT_TRUE(host.rumbling());
    EXPECT_EQ(pad.rumbleLow, 255 * 257);
    EXPECT_EQ(pad.rumbleHigh, 128 * 257);
    host.rumble(0, 0, 500); // zero strengths stop it
    EXPECT_FALSE(host.rumbling());
    EXPECT_EQ(pad.rumbleLow, 0);
    EXPECT_EQ(pad.rumbleHigh, 0);
    host.rumble(10, 20, 100);
    EXPECT_EQ(pad.rumbleLow, 10 * 257);
    host.rumble(255, 0, 0); // no duration: also a stop
    EXPECT_FALSE(host.rumbling());
    EXPECT_EQ(pad.rumbleLow, 0);
    const int calls = pad.rumbleCalls;
    host.rumble(0, 0, 0); // nothing running: nothing sent
    EXPECT_EQ(pad.rumbleCalls, calls);
}

TEST_F(ControllerTest, SelectStartTogglesAnalogOncePerHold) {
    VantoriaHost& host = open();
    VirtualPad pad;
    waitForController(host);
    for (std::uint8_t expected : {0x73, 0x41}) {
        pad.setButton(SDL_CONTROLLER_BUTTON_BACK, true);
        pad.setButton(SDL_CONTROLLER_BUTTON_START, true);
        EXPECT_EQ(settle(host), 0xFFFF); // swallowed while held
        EXPECT_EQ(host.padBuffer(0)[1], expected);
        pad.setButton(SDL_CONTROLLER_BUTTON_BACK, false);
        pad.setButton(SDL_CONTROLLER_BUTTON_START, false);
        settle(host, 3);
        EXPECT_EQ(host.padBuffer(0)[1], expected);
    }
    // The keyboard cannot toggle; a key press makes an analog pad digital.
    pad.setButton(SDL_CONTROLLER_BUTTON_BACK, true);
    pad.setButton(SDL_CONTROLLER_BUTTON_START, true);
    settle(host, 3);
    pad.setButton(SDL_CONTROLLER_BUTTON_BACK, false);
    pad.setButton(SDL_CONTROLLER_BUTTON_START, false);
    ASSERT_EQ(host.padBuffer(0)[1], 0x73);
    {
        HeldKey w(host, "w");
        ASSERT_TRUE(readPadUntil(host, [](std::uint16_t word) { return pressed(word, padbit::kUp); }));
        EXPECT_EQ(host.padBuffer(0)[1], 0x41);
    }
    {
        HeldKey ret(host, "Return");
        HeldKey space(host, "space");
        settle(host);
        EXPECT_EQ(host.padBuffer(0)[1], 0x41);
    }
    // ON, OFF, ON; the keyboard's switch back to digital is silent. The
    // layer's log is whole once it has shut down.
    host_.reset();
    std::ifstream logFile(dir() / "Brackenfold PC.log", std::ios::binary);
    const std::string log{std::istreambuf_iterator<char>(logFile), std::istreambuf_iterator<char>()};
    const auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[Vantor] Port 1 ANALOG: ON\n"), 2u);
    EXPECT_EQ(count("[Vantor] Port 1 ANALOG: OFF\n"), 1u);
    EXPECT_EQ(count("[Vantor] SDL GameController list:\n"), 1u);
}

TEST_F(ControllerTest, SelectAndR3AsHostKeys) {
    VantoriaHost& host = open();
    VirtualPad pad;
    waitForController(host);
    const auto hold = [&](SDL_GameControllerButton button) {
        pad.setButton(button, true);
        const std::uint16_t word = settle(host, 5);
        pad.setButton(button, false);
        settle(host, 3);
        return word;
    };
    // No photo mode: Select is the game's.
    EXPECT_TRUE(pressed(hold(SDL_CONTROLLER_BUTTON_BACK), padbit::kSelect));
    EXPECT_FALSE(host.takePhotoToggleRequest());
    host.setPhotoAvailable(true);
    EXPECT_FALSE(pressed(hold(SDL_CONTROLLER_BUTTON_BACK), padbit::kSelect));
    EXPECT_TRUE(host.takePhotoToggleRequest());
    EXPECT_FALSE(host.takePhotoToggleRequest());
    // R3 freezes only inside the free camera, and is hidden from the game there.
    EXPECT_TRUE(pressed(hold(SDL_CONTROLLER_BUTTON_RIGHTSTICK), padbit::kR3));
    EXPECT_FALSE(host.takePhotoFreezeRequest());
    host.setFreeCamera(true);
    EXPECT_FALSE(pressed(hold(SDL_CONTROLLER_BUTTON_RIGHTSTICK), padbit::kR3));
    EXPECT_TRUE(host.takePhotoFreezeRequest());
    EXPECT_FALSE(host.takePhotoFreezeRequest());
}

TEST_F(ControllerTest, FreeCameraSticksAndTriggers) {
    VantoriaHost& host = open();
    VirtualPad pad;
    waitForController(host);
    pad.setAxis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    pad.setAxis(SDL_CONTROLLER_AXIS_LEFTY, 32767);
    pad.setAxis(SDL_CONTROLLER_AXIS_RIGHTX, 3000);
    pad.setAxis(SDL_CONTROLLER_AXIS_RIGHTY, 4000);
    pad.setAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    settle(host, 3);
    EXPECT_EQ(host.takeFreeCameraInput(), brackenfold::game::FreeCameraInput{}); // off: all zero
    host.setFreeCamera(true);
    settle(host, 3);
    const auto input = host.takeFreeCameraInput();
    // (32767, 32767) lies outside the unit circle: scaled to full length.
    EXPECT_EQ(input.strafe, 23170);
    EXPECT_EQ(input.forward, -23170);
    EXPECT_EQ(input.yawStick, 0); // r = 5,000: inside the dead zone
    EXPECT_EQ(input.pitchStick, 0);
    EXPECT_EQ(input.lift, 32767);
    pad.setAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    settle(host, 3);
    EXPECT_EQ(host.takeFreeCameraInput().lift, 0);
}

// A mapping file in the working folder is read when the layer starts: it
// makes a plain joystick a game controller, here with A and B swapped.
TEST_F(ControllerTest, MappingFileInTheWorkingFolderIsUsed) {
    constexpr const char* kName = "brackenfold plain joystick";
    char guid[64] = {};
    {
        SDL_InitSubSystem(SDL_INIT_JOYSTICK);
        VirtualPad probe(kName, SDL_JOYSTICK_TYPE_UNKNOWN);
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(0), guid, sizeof guid);
        EXPECT_FALSE(SDL_IsGameController(0));
        probe.detach();
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    }
    // Mapping files carry GUIDs without the name checksum (characters 4-7).
    for (int i = 4; i < 8; ++i) guid[i] = '0';
    const std::string mapping = std::string(guid) + "," + kName +
                                ",a:b1,b:b0,x:b2,y:b3,back:b4,start:b6,leftx:a0,lefty:a1,"
                                "rightx:a2,righty:a3,lefttrigger:a4,righttrigger:a5,platform:Linux,\n";
    brackenfold::test::writeFile(dir() / "gamecontrollerdb.txt", std::vector<std::uint8_t>(mapping.begin(), mapping.end()));
    VantoriaHost& host = open();
    VirtualPad pad(kName, SDL_JOYSTICK_TYPE_UNKNOWN);
    pad.setAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    waitForController(host);
    pad.setButton(static_cast<SDL_GameControllerButton>(1), true); // joystick button 1 is "a" now
    EXPECT_TRUE(readPadUntil(host, [](std::uint16_t w) { return w == static_cast<std::uint16_t>(0xFFFF & ~padbit::kCross); }));
    pad.setButton(static_cast<SDL_GameControllerButton>(1), false);
    pad.setButton(static_cast<SDL_GameControllerButton>(0), true); // and button 0 is "b"
    EXPECT_TRUE(readPadUntil(host, [](std::uint16_t w) { return w == static_cast<std::uint16_t>(0xFFFF & ~padbit::kCircle); }));
}

} // namespace
