// Pads: the binding-name lookups against SDL's own name tables, the default
// key bindings pressed for real through XTEST, and the pad buffers without a
// controller.
#include "LayerTestSupport.hpp"
#include "support/GraphicsDriver.hpp"

#include <SDL.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

using namespace vantr_test;

namespace {

std::string upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(PadBindings, KeyNamesAreSdlScancodeNamesInAnyCase)
{
    constexpr int32_t kFallback = -7;
    int named = 0;
    for (int scancode = 0; scancode < SDL_NUM_SCANCODES; ++scancode) {
        const std::string name = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
        if (name.empty()) continue;
        ++named;
        // SDL's reverse lookup also takes the first scancode of that name.
        const int32_t expected = SDL_GetScancodeFromName(name.c_str());
        EXPECT_EQ(Vantr_LookupKeyBinding(name.c_str(), kFallback), expected) << name;
        EXPECT_EQ(Vantr_LookupKeyBinding(upper(name).c_str(), kFallback), expected) << name;
        EXPECT_EQ(Vantr_LookupKeyBinding(lower(name).c_str(), kFallback), expected) << name;
    }
    EXPECT_GT(named, 200);
    EXPECT_EQ(Vantr_LookupKeyBinding("Left Shift", kFallback), SDL_SCANCODE_LSHIFT);
    for (const char* none : {"NONE", "none", "nOnE"}) EXPECT_EQ(Vantr_LookupKeyBinding(none, kFallback), 0) << none;
    for (const char* unknown : {"", "Spacebar", " Space", "-W"}) {
        EXPECT_EQ(Vantr_LookupKeyBinding(unknown, kFallback), kFallback) << unknown;
    }
    EXPECT_EQ(Vantr_LookupKeyBinding(nullptr, kFallback), kFallback);
}

TEST(PadBindings, ControllerNamesAreSdlButtonAndAxisNames)
{
    constexpr int32_t kFallback = -7;
    for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; ++button) {
        const std::string name = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(SDL_GameControllerGetButtonFromString(name.c_str()), button);
        EXPECT_EQ(Vantr_LookupControllerBinding(name.c_str(), kFallback), button) << name;
        EXPECT_EQ(Vantr_LookupControllerBinding(upper(name).c_str(), kFallback), button) << name;
        EXPECT_EQ(Vantr_LookupControllerBinding(("-" + name).c_str(), kFallback), kFallback) << name;
    }
    for (int axis = 0; axis < SDL_CONTROLLER_AXIS_MAX; ++axis) {
        const std::string name = SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(axis));
        EXPECT_EQ(SDL_GameControllerGetAxisFromString(name.c_str()), axis);
        EXPECT_EQ(Vantr_LookupControllerBinding(name.c_str(), kFallback), 0x4000 | axis) << name;
        EXPECT_EQ(Vantr_LookupControllerBinding(("-" + name).c_str(), kFallback), 0xC000 | axis) << name;
        EXPECT_EQ(Vantr_LookupControllerBinding(("--" + name).c_str(), kFallback), kFallback) << name;
    }
    for (const char* none : {"NONE", "none", "NoNe"}) EXPECT_EQ(Vantr_LookupControllerBinding(none, kFallback), -1);
    for (const char* unknown : {"", "-", "trigger", "a "}) {
        EXPECT_EQ(Vantr_LookupControllerBinding(unknown, kFallback), kFallback) << unknown;
    }
    EXPECT_EQ(Vantr_LookupControllerBinding(nullptr, kFallback), kFallback);
}

bool xdotool(const std::vector<std::string>& args)
{
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    std::string program = "xdotool";
    argv.push_back(program.data());
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class PadWindow : public LayerWindowTest {
protected:
    int hidden() const override { return 0; }
    void SetUp() override
    {
        brackenfold::test::keepGraphicsDriverLoaded();
        LayerWindowTest::SetUp();
        if (HasFatalFailure()) return;
        ports_[0] = Vantr_PadBuffer{};
        ports_[1] = Vantr_PadBuffer{};
        Vantr_Pad_SetBuffers(&ports_[0], &ports_[1]);
        Vantr_Pad_Enable();
        SDL_ShowWindow(Vantr_Window);
        SDL_SetWindowInputFocus(Vantr_Window);
        pump(10);
    }
    void TearDown() override
    {
        Vantr_Pad_Disable();
        LayerWindowTest::TearDown();
    }
    void pump(int times)
    {
        for (int i = 0; i < times; ++i) {
            Vantr_UpdateInput();
            SDL_Delay(2);
        }
    }
    uint16_t buttons(int port) const
    {
        return static_cast<uint16_t>(ports_[port].buttons[0] | (ports_[port].buttons[1] << 8));
    }
    Vantr_PadBuffer ports_[2];
};

TEST_F(PadWindow, BuffersWithoutAControllerAndDisabledUpdates)
{
    // Registration: port 1 a digital pad, port 2 no pad, sticks centred.
    Vantr_PadBuffer fresh[2] = {};
    fresh[0].status = fresh[1].status = 0x55;
    Vantr_Pad_SetBuffers(&fresh[0], &fresh[1]);
    EXPECT_EQ(fresh[0].id, 0x41);
    EXPECT_EQ(fresh[1].id, 0xFF);
    EXPECT_EQ(fresh[0].leftX, 0x80);
    EXPECT_EQ(fresh[1].rightY, 0x80);
    pump(1);
    // No controller: nothing pressed, sticks 0x7F; the status stays the host's.
    for (const Vantr_PadBuffer& p : fresh) {
        EXPECT_EQ(p.buttons[0], 0xFF);
        EXPECT_EQ(p.buttons[1], 0xFF);
        EXPECT_EQ(p.rightX, 0x7F);
        EXPECT_EQ(p.rightY, 0x7F);
        EXPECT_EQ(p.leftX, 0x7F);
        EXPECT_EQ(p.leftY, 0x7F);
        EXPECT_EQ(p.status, 0x55);
    }
    // Updates off: the buffers keep what they hold.
    Vantr_Pad_Disable();
    fresh[0].leftX = 0x12;
    pump(2);
    EXPECT_EQ(fresh[0].leftX, 0x12);
    Vantr_Pad_SetBuffers(&ports_[0], &ports_[1]);
}

// Each default key, pressed for real, clears its button's bit and marks the
// pad present.
TEST_F(PadWindow, DefaultKeysPressTheirButtons)
{
    struct Case {
        const char* key; // X keysym
        uint16_t bit;
    };
    const Case cases[] = {
        {"x", 0x8000},          {"v", 0x2000},       {"z", 0x1000},         {"c", 0x4000},
        {"Shift_L", 0x0400},    {"Control_L", 0x0100}, {"bracketleft", 0x0002},
        {"bracketright", 0x0004}, {"Return", 0x0008},  {"space", 0x0001},
        {"Left", 0x0080},       {"Right", 0x0020},   {"Up", 0x0010},        {"Down", 0x0040},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ports_[0].status = 0x55;
        ASSERT_TRUE(xdotool({"keydown", c.key}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (buttons(0) == 0xFFFF && std::chrono::steady_clock::now() < deadline) pump(1);
        EXPECT_EQ(buttons(0), static_cast<uint16_t>(0xFFFF & ~c.bit));
        EXPECT_EQ(Vantr_Pad_ReadKeyboard(), static_cast<uint16_t>(0xFFFF & ~c.bit));
        EXPECT_EQ(ports_[0].status, 0);
        EXPECT_EQ(buttons(1), 0xFFFF); // the keyboard drives port 1 only
        ASSERT_TRUE(xdotool({"keyup", c.key}));
        while (buttons(0) != 0xFFFF && std::chrono::steady_clock::now() < deadline) pump(1);
        EXPECT_EQ(buttons(0), 0xFFFF);
    }
    // Xvfb's keymap gives XTEST no distinct right Shift and Ctrl; their
    // bindings (R1, R2) are checked by name.
    EXPECT_STREQ(SDL_GetScancodeName(static_cast<SDL_Scancode>(Vantr_KeyboardMapping[7])), "Right Shift");
    EXPECT_STREQ(SDL_GetScancodeName(static_cast<SDL_Scancode>(Vantr_KeyboardMapping[8])), "Right Ctrl");
}

// Keys pressed while the pads were off (Return that chose the game in the
// launcher, say) are not the game's: the first read after the pads come on
// shows none of them. A tap made while they are on counts for one read.
TEST_F(PadWindow, PressesFromBeforeThePadsCameOnNeverReachThem) {
    const int32_t returnKey = SDL_SCANCODE_RETURN;
    const auto tapAndWait = [&] {
        const uint32_t before = Vantr_KeyPressCount(returnKey);
        ASSERT_TRUE(xdotool({"key", "Return"}));
        // Events are handled (and presses counted) without the pads being read.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((Vantr_KeyPressCount(returnKey) == before || SDL_GetKeyboardState(nullptr)[returnKey] != 0) &&
               std::chrono::steady_clock::now() < deadline) {
            Vantr_Sys_PollEvents();
            SDL_Delay(2);
        }
        ASSERT_GT(Vantr_KeyPressCount(returnKey), before) << "the press never arrived";
        ASSERT_EQ(SDL_GetKeyboardState(nullptr)[returnKey], 0) << "the release never arrived";
    };
    Vantr_Pad_Disable();
    tapAndWait();
    ASSERT_EQ(buttons(0), 0xFFFF);
    Vantr_Pad_Enable();
    pump(1);
    EXPECT_EQ(buttons(0), 0xFFFF) << "a press from before the pads came on reached them";
    pump(2);
    EXPECT_EQ(buttons(0), 0xFFFF);

    // Switched on already: a tap between two reads presses START once.
    tapAndWait();
    pump(1);
    EXPECT_EQ(buttons(0), static_cast<uint16_t>(0xFFFF & ~0x0008));
    pump(1);
    EXPECT_EQ(buttons(0), 0xFFFF);
}

// An SDL virtual game controller with every standard button and axis.
class VirtualPad {
public:
    VirtualPad() {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "layer test pad";
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        joystick_ = SDL_JoystickOpen(index);
        EXPECT_NE(joystick_, nullptr) << SDL_GetError();
        instance_ = SDL_JoystickInstanceID(joystick_);
    }
    ~VirtualPad() { detach(); }
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;
    void detach() {
        if (!joystick_) return;
        SDL_JoystickClose(joystick_);
        joystick_ = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == instance_) SDL_JoystickDetachVirtual(i);
    }
    void button(SDL_GameControllerButton b, bool down) { SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0); }
    void axis(SDL_GameControllerAxis a, Sint16 v) { SDL_JoystickSetVirtualAxis(joystick_, a, v); }

private:
    SDL_Joystick* joystick_ = nullptr;
    SDL_JoystickID instance_ = -1;
};

class PadController : public PadWindow {
protected:
    void SetUp() override {
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        PadWindow::SetUp();
    }
    // Updates the pads until the condition holds (at most 2 s).
    bool pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done() && std::chrono::steady_clock::now() < deadline) pump(1);
        return done();
    }
};

TEST_F(PadController, SticksAnalogToggleAltKeyboardAndASecondController) {
    VirtualPad a;
    ASSERT_TRUE(pumpUntil([&] { return ports_[0].leftX != 0x7F; })) << "port 1 never opened the controller";
    // At rest every stick reads 0x80; full travel 0xFF and 0x00.
    EXPECT_EQ(ports_[0].leftX, 0x80);
    EXPECT_EQ(ports_[0].leftY, 0x80);
    EXPECT_EQ(ports_[0].rightX, 0x80);
    EXPECT_EQ(ports_[0].rightY, 0x80);
    a.axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    EXPECT_TRUE(pumpUntil([&] { return ports_[0].leftX == 0xFF; })) << int(ports_[0].leftX);
    a.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    EXPECT_TRUE(pumpUntil([&] { return ports_[0].leftX == 0x00; })) << int(ports_[0].leftX);
    a.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);

    // An inverted axis turns only deflections beyond 500: trunc(v / 256) + 128.
    Vantr_ControllerMapping[18] = 0xC000 | SDL_CONTROLLER_AXIS_RIGHTX;
    const std::pair<Sint16, int> inverted[] = {{400, 129}, {-400, 127},   {600, 126}, {-600, 130},
                                               {32767, 1}, {-32768, 255}, {0, 128}};
    for (const auto& [value, byte] : inverted) {
        a.axis(SDL_CONTROLLER_AXIS_RIGHTX, value);
        EXPECT_TRUE(pumpUntil([&, byte = byte] { return ports_[0].rightX == byte; }))
            << value << " read " << int(ports_[0].rightX);
    }
    Vantr_Pad_SetDefaultBindings();

    // Select+Start held toggles the analog pad once and reports no buttons.
    EXPECT_EQ(ports_[0].id, 0x41);
    for (uint8_t expected : {uint8_t{0x73}, uint8_t{0x41}, uint8_t{0x73}}) {
        a.button(SDL_CONTROLLER_BUTTON_BACK, true);
        a.button(SDL_CONTROLLER_BUTTON_START, true);
        ASSERT_TRUE(pumpUntil([&] { return ports_[0].id == expected; }));
        for (int update = 0; update < 10; ++update) {
            pump(1);
            EXPECT_EQ(ports_[0].id, expected) << "toggled again while held";
            EXPECT_EQ(buttons(0), 0xFFFF);
        }
        a.button(SDL_CONTROLLER_BUTTON_BACK, false);
        a.button(SDL_CONTROLLER_BUTTON_START, false);
        pump(5);
    }
    // A bound key on an analog pad makes it digital, without a message.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(xdotool({"keydown", "x"}));
    EXPECT_TRUE(pumpUntil([&] { return buttons(0) == 0x7FFF; }));
    ASSERT_TRUE(xdotool({"keyup", "x"}));
    EXPECT_TRUE(pumpUntil([&] { return buttons(0) == 0xFFFF; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ports_[0].id, 0x41);
    EXPECT_EQ(out.find("ANALOG"), std::string::npos) << out;

    // While Alt is held the buffers keep what they hold.
    ASSERT_TRUE(xdotool({"keydown", "Alt_L"}));
    ASSERT_TRUE(pumpUntil([] { return SDL_GetKeyboardState(nullptr)[SDL_SCANCODE_LALT] != 0; }));
    a.button(SDL_CONTROLLER_BUTTON_A, true);
    pump(10);
    EXPECT_EQ(buttons(0), 0xFFFF);
    ASSERT_TRUE(xdotool({"keyup", "Alt_L"}));
    EXPECT_TRUE(pumpUntil([&] { return buttons(0) == 0xBFFF; }));
    a.button(SDL_CONTROLLER_BUTTON_A, false);

    // A second controller drives port 2; port 1 keeps the first.
    auto b = std::make_unique<VirtualPad>();
    ASSERT_TRUE(pumpUntil([&] { return ports_[1].leftX != 0x7F; })) << "port 2 never opened the controller";
    b->button(SDL_CONTROLLER_BUTTON_B, true);
    EXPECT_TRUE(pumpUntil([&] { return buttons(1) == 0xDFFF; }));
    EXPECT_EQ(buttons(0), 0xFFFF);
    b->button(SDL_CONTROLLER_BUTTON_B, false);
    // The first one unplugged: the second moves to device index 0, and a
    // third one plugged in takes index 1, which port 2 prefers but already
    // has a controller for: the second keeps port 2.
    a.detach();
    ASSERT_TRUE(pumpUntil([&] { return ports_[0].leftX == 0x7F; }));
    VirtualPad c;
    pump(20);
    c.button(SDL_CONTROLLER_BUTTON_Y, true);
    b->button(SDL_CONTROLLER_BUTTON_B, true);
    EXPECT_TRUE(pumpUntil([&] { return buttons(1) == 0xDFFF; })) << std::hex << buttons(1);
    pump(5);
    EXPECT_EQ(buttons(1), 0xDFFF) << std::hex << buttons(1);
    EXPECT_EQ(buttons(0), 0xFFFF);
}

} // namespace
