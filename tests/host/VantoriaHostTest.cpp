// The host window under Xvfb with real SDL and OpenGL: size checks, hidden
// and shown windows, the swap interval, the display rate, render sizes,
// toasts, fullscreen tracking and the failed-layer case.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <SDL_syswm.h>

#include "HostTestSupport.hpp"

namespace {

using brackenfold::host::VantoriaHost;
using brackenfold::test::WindowTest;

// Runs the host against real SDL and an X display, checking each result both through the host's
// own getters and through SDL or the layer's globals `Vantr_Window` and `Vantr_RenderSize`. Each
// test builds its own host inside the fixture's folder, where the layer writes its log, so a log
// file there shows that the layer was started. The last two constructor flags choose a hidden
// window and a fullscreen start. Window changes made from outside reach the host only while the
// test keeps reading the pad, so those tests poll before they check.
class HostWindowTest : public WindowTest {};

// Builds a hidden host and returns the text of its exception, or an empty string if construction
// succeeds. The host is destroyed before the return, so callers see the state after shutdown.
// Exceptions of other types pass through.
std::string constructionError(int ww, int wh, int rw, int rh) {
    try {
        VantoriaHost host({}, ww, wh, rw, rh, false, true, false);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST_F(HostWindowTest, BadSizesThrowBeforeTheLayerStarts) {
    struct Case {
        int ww, wh, rw, rh;
        const char* message;
    };
    // An empty message marks a size that must be accepted. That row has to stay last: it starts
    // the layer, whose log stays in the folder and would fail the no-log check of a refused row
    // after it.
    const std::array<Case, 7> cases = {{
        {0, 720, 0, 0, "invalid Vantoria window dimensions"}, // the window is checked first
        {640, 0, 640, 480, "invalid Vantoria window dimensions"},
        {-1, 480, 640, 480, "invalid Vantoria window dimensions"},
        {640, 480, 0, 480, "invalid Vantoria render dimensions"},
        {640, 480, 640, -5, "invalid Vantoria render dimensions"},
        {640, 480, -640, 0, "invalid Vantoria render dimensions"},
        {1, 1, 1, 1, ""},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ww) + "x" + std::to_string(c.wh) + " render " + std::to_string(c.rw) + "x" +
                     std::to_string(c.rh));
        EXPECT_EQ(constructionError(c.ww, c.wh, c.rw, c.rh), c.message);
        // Holds for both outcomes: a refused size never made a window, and the accepted one has
        // already been closed by the host's destructor.
        EXPECT_EQ(Vantr_Window, nullptr);
        if (c.message[0] != '\0') {
            EXPECT_FALSE(std::filesystem::exists(dir() / "Brackenfold PC.log"));
        }
    }
}

TEST_F(HostWindowTest, HeadlessWindowStaysHiddenAndNeverChoosesVsync) {
    VantoriaHost host({}, 320, 240, 320, 240, false, true, false);
    ASSERT_NE(Vantr_Window, nullptr);
    EXPECT_NE(SDL_GetWindowFlags(Vantr_Window) & SDL_WINDOW_HIDDEN, 0u);
    EXPECT_EQ(SDL_GetWindowFlags(Vantr_Window) & SDL_WINDOW_SHOWN, 0u);
    EXPECT_EQ(host.swapInterval(), 0);
    // The display's own rate is the one that can select interval 1 on a shown window, so a 0 here
    // comes from the window being hidden.
    host.setVsyncForRate(host.displayRefreshRate());
    EXPECT_EQ(host.swapInterval(), 0);
    EXPECT_FALSE(host.vsyncActive());
    // Reading the pad must not bring the hidden window up, hence the second look at the flag.
    host.readPad();
    EXPECT_NE(SDL_GetWindowFlags(Vantr_Window) & SDL_WINDOW_HIDDEN, 0u);
    EXPECT_TRUE(std::filesystem::exists(dir() / "Brackenfold PC.log"));
}

TEST_F(HostWindowTest, RefreshRateComesFromTheDisplayOrIs60) {
    VantoriaHost host({}, 320, 240, 320, 240, false, true, false);
    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(Vantr_Window);
    ASSERT_GE(display, 0);
    ASSERT_EQ(SDL_GetCurrentDisplayMode(display, &mode), 0);
    const std::uint32_t expected = mode.refresh_rate > 0 ? static_cast<std::uint32_t>(mode.refresh_rate) : 60u;
    EXPECT_EQ(host.displayRefreshRate(), expected);
    if (mode.refresh_rate <= 0) {
        EXPECT_EQ(host.displayRefreshRate(), 60u) << "Xvfb reports no rate";
    }
}

TEST_F(HostWindowTest, ShownWindowFallsBackToInterval0WhereTheDriverRefuses1) {
    VantoriaHost host({}, 320, 240, 320, 240, false, false, false);
    ASSERT_NE(Vantr_Window, nullptr);
    EXPECT_NE(SDL_GetWindowFlags(Vantr_Window) & SDL_WINDOW_SHOWN, 0u);
    EXPECT_EQ(host.swapInterval(), 1); // wanted until a rate is chosen

    // What the driver does with interval 1 decides the outcome.
    const bool driverTakes1 = SDL_GL_SetSwapInterval(1) == 0 && SDL_GL_GetSwapInterval() == 1;
    // Undoes the probe above, so that an interval of 1 found later was set by the host and not
    // left over from the test.
    SDL_GL_SetSwapInterval(0);
    host.setVsyncForRate(host.displayRefreshRate());
    EXPECT_EQ(host.swapInterval(), driverTakes1 ? 1 : 0);
    EXPECT_EQ(SDL_GL_GetSwapInterval(), host.swapInterval());
    EXPECT_EQ(host.vsyncActive(), driverTakes1);
    SDL_DisplayMode mode{};
    if (SDL_GetCurrentDisplayMode(0, &mode) == 0 && mode.refresh_rate == 0) {
        EXPECT_FALSE(driverTakes1) << "Xvfb (no refresh rate) refuses interval 1";
    }

    host.setVsyncForRate(0);
    EXPECT_EQ(host.swapInterval(), 0);
    // With a display rate of 60 this asks for 144. A rate that differs from the display's turns
    // the interval off in the host and in the driver.
    host.setVsyncForRate(host.displayRefreshRate() + 84); // not the display's rate
    EXPECT_EQ(host.swapInterval(), 0);
    EXPECT_EQ(SDL_GL_GetSwapInterval(), 0);
}

TEST_F(HostWindowTest, RenderSizeChangesAndRefusals) {
    VantoriaHost host({}, 320, 240, 320, 240, false, true, false);
    EXPECT_EQ(Vantr_RenderSize[0], 320);
    EXPECT_EQ(Vantr_RenderSize[1], 240);
    host.setRenderSize(640, 480);
    EXPECT_EQ(host.renderWidth(), 640);
    EXPECT_EQ(host.renderHeight(), 480);
    EXPECT_EQ(Vantr_RenderSize[0], 640);
    EXPECT_EQ(Vantr_RenderSize[1], 480);
    // Either side being zero or negative is enough for a refusal, and the earlier 640 x 480 must
    // survive in both the host and the layer's global.
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 480}, {640, 0}, {-2, -2}}) {
        try {
            host.setRenderSize(w, h);
            ADD_FAILURE() << "no exception for " << w << "x" << h;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid Vantoria render dimensions");
        }
        EXPECT_EQ(host.renderWidth(), 640);
        EXPECT_EQ(Vantr_RenderSize[0], 640);
        EXPECT_EQ(Vantr_RenderSize[1], 480);
    }
}

TEST_F(HostWindowTest, ToastReplacesTheLastAndRestartsItsTime) {
    VantoriaHost host({}, 320, 240, 320, 240, false, true, false);
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    EXPECT_EQ(host.toastText(), "");
    // The host reads its clock somewhere between the two samples, so the expiry must lie between
    // `before1` + 2.5 s and `after1` + 2.5 s. This needs the same steady clock in nanoseconds as
    // the host uses.
    const std::int64_t before1 = now();
    host.showToast("QUICK SAVE");
    const std::int64_t after1 = now();
    EXPECT_EQ(host.toastText(), "QUICK SAVE");
    constexpr std::int64_t kToastLife = 2'500'000'000; // 2.5 s
    EXPECT_EQ(VantoriaHost::kToastNanoseconds, kToastLife);
    EXPECT_GE(host.toastExpiry(), before1 + kToastLife);
    EXPECT_LE(host.toastExpiry(), after1 + kToastLife);
    // Puts `before2` at least 20 ms past `after1`. An expiry left over from the first toast would
    // then be too early for the last check.
    SDL_Delay(20);
    const std::int64_t before2 = now();
    host.showToast("60 HZ");
    EXPECT_EQ(host.toastText(), "60 HZ");
    EXPECT_GE(host.toastExpiry(), before2 + VantoriaHost::kToastNanoseconds);
}

TEST_F(HostWindowTest, NoticeViewerOpensOnlyWithDocuments) {
    VantoriaHost host({}, 320, 240, 320, 240, false, true, false);
    host.openNoticeViewer();
    EXPECT_FALSE(host.noticeViewerOpen());
    host.setNoticeDocuments({{"LICENSE", "text"}});
    host.openNoticeViewer();
    EXPECT_TRUE(host.noticeViewerOpen());
}

TEST_F(HostWindowTest, AltReturnFullscreenCallsBackAndKeepsTheWindowedSize) {
    VantoriaHost host({}, 400, 300, 320, 240, false, false, false);
    // xdotool sends its keys to whichever window has the focus, so the host's window must have it
    // first.
    brackenfold::test::focusWindow(host);
    std::vector<bool> calls;
    host.setFullscreenCallback([&](bool on) { calls.push_back(on); });
    EXPECT_FALSE(host.isFullscreen());
    EXPECT_EQ(host.windowedWidth(), 400);
    EXPECT_EQ(host.windowedHeight(), 300);

    ASSERT_TRUE(brackenfold::test::xdotool({"key", "alt+Return"}));
    ASSERT_TRUE(brackenfold::test::readPadUntil(host, [&](std::uint16_t) { return !calls.empty(); }));
    // Gives a surplus callback time to arrive before the list is compared with exactly one entry.
    brackenfold::test::settle(host);
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_TRUE(host.isFullscreen());
    EXPECT_EQ(host.windowedWidth(), 400); // the fullscreen size is not the windowed one
    EXPECT_EQ(host.windowedHeight(), 300);

    ASSERT_TRUE(brackenfold::test::xdotool({"key", "alt+Return"}));
    ASSERT_TRUE(brackenfold::test::readPadUntil(host, [&](std::uint16_t) { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    EXPECT_FALSE(host.isFullscreen());

    // Back in a window the windowed size follows the window again.
    SDL_SysWMinfo info;
    // SDL reads this version before filling the structure, and the call fails if it isn't set.
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(Vantr_Window, &info));
    ASSERT_TRUE(brackenfold::test::xdotool({"windowsize", std::to_string(info.info.x11.window), "500", "350"}));
    ASSERT_TRUE(brackenfold::test::readPadUntil(host, [&](std::uint16_t) { return host.windowedWidth() == 500; }));
    EXPECT_EQ(host.windowedHeight(), 350);
}

TEST_F(HostWindowTest, FullscreenSwitchAtConstruction) {
    std::vector<bool> calls;
    VantoriaHost host({}, 400, 300, 320, 240, false, false, true);
    EXPECT_TRUE(host.isFullscreen());
    EXPECT_NE(SDL_GetWindowFlags(Vantr_Window) & SDL_WINDOW_SHOWN, 0u);
    host.setFullscreenCallback([&](bool on) { calls.push_back(on); });
    // The callback was registered after the switch had happened, so the first pad read has to
    // deliver the state.
    host.readPad();
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_EQ(host.windowedWidth(), 400);
}

// When the layer cannot start (no usable video driver, or one without
// OpenGL) it only logs; the host stops with a message naming the log instead
// of running without a window.
TEST_F(HostWindowTest, LayerFailureThrowsAClearError) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style starts the test program again for the child instead of continuing in a
    // fork of a process that may already hold SDL or X state. The old style is put back at the
    // end, as the flag is global.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test afresh in a folder of its own, whose fixture
    // never ends: the child removes that folder itself before it exits.
    const auto leave = [](int status) {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::current_path(), ignored);
        std::exit(status);
    };
    // No display (SDL would otherwise fall back to its off-screen driver), and
    // a video driver without OpenGL.
    for (const char* driver : {"x11", "dummy"}) {
        SCOPED_TRACE(driver);
        // The environment changes stay in the child. It exits with 3 when the message, the log and
        // the null window all match, 4 when one of them doesn't, and 5 when nothing was thrown.
        EXPECT_EXIT(
            {
                if (std::string(driver) == "x11") unsetenv("DISPLAY");
                setenv("SDL_VIDEODRIVER", driver, 1);
                try {
                    VantoriaHost host({}, 320, 240, 320, 240, false, true, false);
                } catch (const std::runtime_error& e) {
                    // Must be read before `leave`, which deletes the folder holding the log.
                    const bool logged = std::filesystem::exists("Brackenfold PC.log");
                    leave(std::string(e.what()) == "unable to create the Vantoria window; see Brackenfold PC.log" &&
                                  logged && Vantr_Window == nullptr
                              ? 3
                              : 4);
                }
                leave(5);
            },
            ::testing::ExitedWithCode(3), "");
    }
    GTEST_FLAG_SET(death_test_style, style);
}

} // namespace
