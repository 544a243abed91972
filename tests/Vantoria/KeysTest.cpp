// The layer's keys driven by real key events: xdotool sends them through the
// XTEST extension to the focused window, SDL reads them from the X server.
#include "LayerTestSupport.hpp"
#include "GRInternal.h"
#include "VantrInternal.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

using namespace vantr_test;

namespace {

class Keys : public LayerWindowTest {
protected:
    int hidden() const override { return 0; }  // key events need a mapped, focused window

    void SetUp() override
    {
        LayerWindowTest::SetUp();
        if (HasFatalFailure()) return;
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(Vantr_Window, &info));
        ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
        window_ = static_cast<unsigned long>(info.info.x11.window);
        SDL_RaiseWindow(Vantr_Window);
        xdotool("windowfocus " + std::to_string(window_));
        ASSERT_TRUE(pumpUntil([] { return SDL_GetKeyboardFocus() == Vantr_Window; })) << "window never got focus";
    }

    static void xdotool(const std::string& args)
    {
        const std::string cmd = "xdotool " + args;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd << " (is xdotool installed?)";
    }

    // Runs the layer's event pump until the condition holds (at most 5 s).
    static bool pumpUntil(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            Vantr_Sys_PollEvents();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Presses a key through XTEST and pumps until its key-up has been handled.
    std::string press(const std::string& key, const std::function<bool()>& done)
    {
        testing::internal::CaptureStdout();
        xdotool("key " + key);
        const bool ok = pumpUntil(done);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok) << key << " had no effect; log: " << out;
        return out;
    }

    unsigned long window_ = 0;
};

TEST_F(Keys, F3TogglesFiltering)
{
    ASSERT_EQ(Vantr_FilteringMode, 0);
    std::string out = press("F3", [] { return Vantr_FilteringMode == 1; });
    EXPECT_NE(out.find("[Vantor] filtering mode: 1\n"), std::string::npos) << out;
    out = press("F3", [] { return Vantr_FilteringMode == 0; });
    EXPECT_NE(out.find("[Vantor] filtering mode: 0\n"), std::string::npos) << out;
}

TEST_F(Keys, F4CyclesTheKeyboardPortMask)
{
    Vantr_KeyboardPortMask = 1;
    for (int expected : {2, 3, 1, 2}) {
        const std::string out = press("F4", [expected] { return Vantr_KeyboardPortMask == expected; });
        EXPECT_NE(out.find("[Vantor] Active keyboard controller: " + std::to_string(expected) + "\n"),
                  std::string::npos)
            << out;
    }
}

uint32_t le32(const std::string& bytes, size_t at) {
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
           static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

TEST_F(Keys, F12SavesTheWholeWindowTheRightWayUpAs32BitBmp) {
    // A render target narrower than the window: the window shows it between
    // black bars (200 x 240 fitted into 320 x 240 lands at x 60 .. 259).
    // Upper half of the picture red, lower half blue.
    GR_SetRenderSize(200, H);
    Vantr_EndScene();
    ASSERT_TRUE(Vantr_BeginScene());
    GR_Clear(0, 0, W, 120, 255, 0, 0);
    GR_Clear(0, 120, W, 120, 0, 0, 255);
    Vantr_EndScene();
    const std::string out = press("F12", [] { return GR_State.screenshotPending; });
    EXPECT_NE(out.find("[Vantor] Saving screenshot...\n"), std::string::npos) << out;
    EXPECT_FALSE(std::ifstream("SCREENSHOT.BMP").good()) << "written before the picture was finished";
    // The picture the player sees is the one the next swap shows.
    GR_PresentFramebuffer();
    GR_SwapWindow();
    const std::string file = readFile("SCREENSHOT.BMP");
    ASSERT_EQ(file.size(), 54u + W * H * 4);
    // The header the program's other captures use: 40-byte information
    // header, positive height (bottom row first), 32 bits, no compression.
    EXPECT_EQ(file.substr(0, 2), "BM");
    EXPECT_EQ(le32(file, 2), 54u + W * H * 4);
    EXPECT_EQ(le32(file, 10), 54u);
    EXPECT_EQ(le32(file, 14), 40u);
    EXPECT_EQ(le32(file, 18), static_cast<uint32_t>(W));
    EXPECT_EQ(le32(file, 22), static_cast<uint32_t>(H));
    EXPECT_EQ(le32(file, 26), 1u | 32u << 16);
    EXPECT_EQ(le32(file, 30), 0u);
    // SDL's reader turns the rows top first.
    SDL_Surface* loaded = SDL_LoadBMP("SCREENSHOT.BMP");
    ASSERT_NE(loaded, nullptr) << SDL_GetError();
    SDL_Surface* shot = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGBA32, 0);
    SDL_FreeSurface(loaded);
    ASSERT_NE(shot, nullptr);
    ASSERT_EQ(shot->w, W);
    ASSERT_EQ(shot->h, H);
    auto px = [&](int x, int y) {
        const uint8_t* p = static_cast<const uint8_t*>(shot->pixels) + y * shot->pitch + x * 4;
        return Rgba{p[0], p[1], p[2], p[3]};
    };
    for (int x : {60, 160, 259}) {
        EXPECT_RGB_NEAR(px(x, 0), 255, 0, 0, 0) << x;
        EXPECT_RGB_NEAR(px(x, 119), 255, 0, 0, 0) << x;
        EXPECT_RGB_NEAR(px(x, 120), 0, 0, 255, 0) << x;
        EXPECT_RGB_NEAR(px(x, 239), 0, 0, 255, 0) << x;
    }
    for (int x : {0, 59, 260, 319}) {
        EXPECT_RGB_NEAR(px(x, 0), 0, 0, 0, 0) << x;
        EXPECT_RGB_NEAR(px(x, 239), 0, 0, 0, 0) << x;
    }
    SDL_FreeSurface(shot);
    // One file per press: a later swap leaves it alone.
    std::remove("SCREENSHOT.BMP");
    GR_SwapWindow();
    EXPECT_FALSE(std::ifstream("SCREENSHOT.BMP").good());
}

struct Failure {
    std::string what, reason;
    int calls = 0;
};

void noteFailure(void* user, const char* what, const char* reason) {
    auto* failure = static_cast<Failure*>(user);
    failure->what = what;
    failure->reason = reason;
    ++failure->calls;
}

// Names in the working folder other than the ones given.
std::vector<std::string> otherNames(std::initializer_list<std::string> known) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
    }
    return names;
}

// F12 writes the shot whole or not at all: a link planted at the name is
// replaced, never written through, and a write that fails (here: a file-size
// limit) leaves the older shot byte for byte, no temporary, and the reason on
// standard error and at the failure hook.
TEST_F(Keys, F12NeverWritesThroughALinkAndKeepsTheOlderShotWhenTheWriteFails) {
    Failure failure;
    Vantr_SetFailureHook(noteFailure, &failure);
    { std::ofstream("victim.txt") << "precious"; }
    std::filesystem::create_symlink("victim.txt", "SCREENSHOT.BMP");
    press("F12", [] { return GR_State.screenshotPending; });
    GR_PresentFramebuffer();
    GR_SwapWindow();
    EXPECT_EQ(readFile("victim.txt"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink("SCREENSHOT.BMP"));
    const std::string older = readFile("SCREENSHOT.BMP");
    ASSERT_EQ(older.size(), 54u + W * H * 4);
    EXPECT_EQ(failure.calls, 0);

    // A different picture, which must not reach the file.
    Vantr_EndScene();
    ASSERT_TRUE(Vantr_BeginScene());
    GR_Clear(0, 0, W, H, 0, 255, 0);
    Vantr_EndScene();
    press("F12", [] { return GR_State.screenshotPending; });
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limit = old;
    limit.rlim_cur = 64 * 1024;
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    testing::internal::CaptureStderr();
    GR_PresentFramebuffer();
    GR_SwapWindow();
    const std::string err = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    Vantr_SetFailureHook(nullptr, nullptr);

    EXPECT_TRUE(readFile("SCREENSHOT.BMP") == older) << "the older screenshot changed";
    EXPECT_EQ(err, "[Vantor] Cannot write screenshot 'SCREENSHOT.BMP': File too large\n");
    EXPECT_EQ(failure.calls, 1);
    EXPECT_EQ(failure.what, "SCREENSHOT");
    EXPECT_EQ(failure.reason, "File too large");
    EXPECT_EQ(otherNames({"SCREENSHOT.BMP", "victim.txt", "vantr_test.log"}), std::vector<std::string>{});
}

// F12's temporary is a file of its own, created new: a link or a file
// already at the temporary's name ("SCREENSHOT.BMP.tmp-<pid>-<n>") is left
// as it is, the link's target byte for byte, and the shot goes through the
// next free name into place.
TEST_F(Keys, F12LeavesALinkOrAFileAtItsTemporaryNameAlone) {
    { std::ofstream("victim.txt") << "precious"; }
    const unsigned long n = Vantr_File_NextTemporaryNumber();
    const std::string stem = "SCREENSHOT.BMP.tmp-" + std::to_string(::getpid()) + "-";
    const std::string link = stem + std::to_string(n), file = stem + std::to_string(n + 1);
    std::filesystem::create_symlink("victim.txt", link);
    { std::ofstream(file) << "someone else's"; }

    press("F12", [] { return GR_State.screenshotPending; });
    GR_PresentFramebuffer();
    GR_SwapWindow();

    EXPECT_TRUE(readFile("victim.txt") == "precious") << "written through the link";
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "victim.txt");
    EXPECT_TRUE(readFile(file) == "someone else's") << "the planted file changed";
    EXPECT_EQ(readFile("SCREENSHOT.BMP").size(), 54u + W * H * 4);
    EXPECT_EQ(Vantr_File_NextTemporaryNumber(), n + 3) << "the third name was the shot's";
    EXPECT_EQ(otherNames({"SCREENSHOT.BMP", "victim.txt", "vantr_test.log", link, file}), std::vector<std::string>{});
}

TEST_F(Keys, AltReturnTogglesDesktopFullscreen)
{
    SDL_DisplayMode desktop;
    ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &desktop), 0);
    press("alt+Return", [&] {
        return (SDL_GetWindowFlags(Vantr_Window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP &&
               Vantr_WindowSize[0] == desktop.w && Vantr_WindowSize[1] == desktop.h;
    });
    // Back to a window; without a window manager X keeps the window at the
    // desktop size, so the layer's size must simply agree with the window's.
    press("alt+Return", [] {
        int w = 0, h = 0;
        SDL_GetWindowSize(Vantr_Window, &w, &h);
        return (SDL_GetWindowFlags(Vantr_Window) & SDL_WINDOW_FULLSCREEN) == 0 && Vantr_WindowSize[0] == w &&
               Vantr_WindowSize[1] == h;
    });
}

TEST_F(Keys, ReturnWithoutAltAndRepeatsDoNotToggle)
{
    auto push = [](Uint32 type, SDL_Scancode code, Uint16 mod, Uint8 repeat) {
        SDL_Event e{};
        e.type = type;
        e.key.windowID = SDL_GetWindowID(Vantr_Window);
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = repeat;
        e.key.keysym.scancode = code;
        e.key.keysym.sym = SDL_GetKeyFromScancode(code);
        e.key.keysym.mod = mod;
        SDL_PushEvent(&e);
    };
    push(SDL_KEYDOWN, SDL_SCANCODE_RETURN, KMOD_NONE, 0);
    push(SDL_KEYDOWN, SDL_SCANCODE_RETURN, KMOD_LALT, 1);  // a held key's repeat
    push(SDL_KEYUP, SDL_SCANCODE_RETURN, KMOD_LALT, 0);
    Vantr_Sys_PollEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Vantr_Sys_PollEvents();
    EXPECT_EQ(SDL_GetWindowFlags(Vantr_Window) & SDL_WINDOW_FULLSCREEN, 0u);
    EXPECT_EQ(Vantr_WindowSize[0], W);
}

} // namespace
