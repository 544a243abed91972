#pragma once

// Real-window test helpers: a temporary working folder for the layer's log,
// real key events through XTEST (xdotool on the focused window), and an SDL
// virtual game controller that records the rumble it receives.

#include <SDL.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Vantoria/Vantoria.h"
#include "brackenfold/host/VantoriaHost.hpp"
#include "support/GraphicsDriver.hpp"
#include "support/TestFiles.hpp"

extern char** environ;

namespace brackenfold::test {

// Runs xdotool with the arguments (no shell); true when it ends with status 0.
inline bool xdotool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = "xdotool";
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads the pad until `done` holds or two seconds pass; returns `done`'s last answer.
inline bool readPadUntil(host::VantoriaHost& host, const std::function<bool(std::uint16_t)>& done);

// SDL's name of an X keysym the tests press.
inline std::string sdlKeyName(const std::string& keysym) {
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"Control_L", "Left Ctrl"}, {"Shift_L", "Left Shift"}, {"Alt_L", "Left Alt"},
        {"bracketleft", "["},       {"bracketright", "]"},        {"Page_Down", "PageDown"},
        {"Page_Up", "PageUp"},
    };
    for (const auto& [x, sdl] : names) {
        if (x == keysym) return sdl;
    }
    return keysym; // letters, digits, F keys, Return, space, Tab, Escape
}

// A key held down through XTEST for the object's lifetime. The constructor
// and the destructor read the pad until SDL's key state shows the change, so
// a busy machine cannot make a test read too early.
class HeldKey {
public:
    HeldKey(host::VantoriaHost& host, std::string key) : host_(host), key_(std::move(key)) {
        scancode_ = SDL_GetScancodeFromName(sdlKeyName(key_).c_str());
        EXPECT_NE(scancode_, SDL_SCANCODE_UNKNOWN) << key_;
        EXPECT_TRUE(xdotool({"keydown", key_})) << key_;
        EXPECT_TRUE(readPadUntil(host_, [this](std::uint16_t) { return down(); })) << key_ << " never arrived";
    }
    ~HeldKey() {
        xdotool({"keyup", key_});
        EXPECT_TRUE(readPadUntil(host_, [this](std::uint16_t) { return !down(); })) << key_ << " never released";
    }
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;

private:
    bool down() const { return SDL_GetKeyboardState(nullptr)[scancode_] != 0; }

    host::VantoriaHost& host_;
    std::string key_;
    SDL_Scancode scancode_ = SDL_SCANCODE_UNKNOWN;
};

// Reads the pad until `done` holds or two seconds pass; returns `done`'s last answer.
inline bool readPadUntil(host::VantoriaHost& host, const std::function<bool(std::uint16_t)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(host.readPad())) return true;
        SDL_Delay(2);
    }
    return done(host.readPad());
}

// Reads the pad a few times so that events already sent have arrived.
inline std::uint16_t settle(host::VantoriaHost& host, int reads = 20) {
    std::uint16_t word = 0;
    for (int i = 0; i < reads; ++i) {
        word = host.readPad();
        SDL_Delay(2);
    }
    return word;
}

// Gives the layer's window the keyboard focus so that XTEST keys reach it.
inline void focusWindow(host::VantoriaHost& host) {
    SDL_SetWindowInputFocus(Vantr_Window);
    settle(host, 10);
}

// Each test runs in an empty temporary folder (the layer writes its log
// there) with SDL's signal handlers off, so a timeout is not a quit event.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (ctest starts Xvfb)";
        keepGraphicsDriverLoaded();
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(temp_.path());
    }
    void TearDown() override {
        if (!previous_.empty()) std::filesystem::current_path(previous_);
    }

    const std::filesystem::path& dir() const { return temp_.path(); }

private:
    TempDir temp_{"brackenfold-host"};
    std::filesystem::path previous_;
};

// An SDL virtual game controller with every standard button and axis.
class VirtualPad {
public:
    explicit VirtualPad(const char* name = "brackenfold test pad", SDL_JoystickType type = SDL_JOYSTICK_TYPE_GAMECONTROLLER)
        : name_(name), type_(type) {
        attach();
    }
    ~VirtualPad() { detach(); }
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    void attach() {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = static_cast<Uint16>(type_);
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = name_;
        desc.userdata = this;
        desc.Rumble = [](void* self, Uint16 low, Uint16 high) {
            auto* pad = static_cast<VirtualPad*>(self);
            pad->rumbleLow = low;
            pad->rumbleHigh = high;
            ++pad->rumbleCalls;
            return 0;
        };
        index_ = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(index_, 0) << SDL_GetError();
        joystick_ = SDL_JoystickOpen(index_);
        ASSERT_NE(joystick_, nullptr) << SDL_GetError();
        // Triggers rest at the bottom of the axis range.
        setAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
        setAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    }
    void detach() {
        if (joystick_ == nullptr) return;
        SDL_JoystickClose(joystick_);
        joystick_ = nullptr;
        SDL_JoystickDetachVirtual(index_);
    }
    void setButton(SDL_GameControllerButton button, bool down) {
        SDL_JoystickSetVirtualButton(joystick_, button, down ? 1 : 0);
    }
    void setAxis(SDL_GameControllerAxis axis, Sint16 value) { SDL_JoystickSetVirtualAxis(joystick_, axis, value); }

    int rumbleLow = -1;
    int rumbleHigh = -1;
    int rumbleCalls = 0;

private:
    const char* name_;
    SDL_JoystickType type_;
    int index_ = -1;
    SDL_Joystick* joystick_ = nullptr;
};

} // namespace brackenfold::test
