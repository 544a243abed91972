// The main-thread loop driven pass by pass against a real host window on a
// private Xvfb display: presentations and their counters, render-size
// changes, the input tick's pad word, and the movie hand-offs.

#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/GuestAudioRing.hpp"
#include "brackenfold/session/MainThreadLoop.hpp"
#include "brackenfold/session/MovieMailbox.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "RedFrame.hpp"
#include "brackenfold/host/VantoriaHost.hpp"
#include "support/GraphicsDriver.hpp"
#include "support/TestFiles.hpp"

#include "support/PrivateDisplay.hpp"

#if defined(__SANITIZE_ADDRESS__)
// These tests open a window in this process: the graphics stack's lifetime
// allocations (the same list as tests/support/lsan-graphics.supp) are not
// leaks of the program.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libGLX_mesa.so\nleak:libGLX.so\nleak:libGL.so\nleak:libGLdispatch.so\nleak:libglapi.so\n"
           "leak:swrast_dri.so\nleak:libgallium\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libXext.so\n"
           "leak:libXi.so\nleak:libXcursor.so\nleak:libXrandr.so\nleak:libSDL2\nleak:libdbus\nleak:libdrm\n"
           "leak:libexpat\nleak:ld-linux-x86-64.so\nleak:_dl_open\nleak:_dl_init\n";
}
#endif

namespace {

using namespace brackenfold;
using test::redFrame;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPeriodNs = 16'666'666;

class MainThreadLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
        display.emplace();
        ASSERT_NE(display->x(), nullptr) << "Xvfb did not start";
        const char* old = std::getenv("DISPLAY");
        if (old != nullptr) oldDisplay = old;
        ::setenv("DISPLAY", display->name().c_str(), 1);
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        brackenfold::test::keepGraphicsDriverLoaded();
        previous = std::filesystem::current_path();
        std::filesystem::current_path(temp.path()); // the layer's log goes here
        host.emplace("", 640, 480, 640, 480, false, false, false);
        pacing.vblankPeriodNs = kPeriodNs;
    }
    void TearDown() override {
        host.reset();
        if (!previous.empty()) std::filesystem::current_path(previous);
        if (oldDisplay.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", oldDisplay.c_str(), 1);
    }
    // Passes as the loop would run them, sleeping to each wake-up, until
    // `done` holds (at most five seconds).
    template <class Done>
    void passUntil(app::MainThreadLoop& loop, Done done) {
        const Clock::time_point end = Clock::now() + 5s;
        while (!done() && Clock::now() < end) std::this_thread::sleep_until(loop.pass(Clock::now()));
    }
    app::MainThreadLoop makeLoop(Clock::time_point start) {
        return app::MainThreadLoop(app::MainLoopContext{options, *host, nullptr, requests, mailbox, ring, movies,
                                                        pacing, out, err, start, kPeriodNs, nullptr});
    }

    brackenfold::test::TempDir temp{"brackenfold-main-loop"};
    std::optional<runtest::PrivateDisplay> display;
    std::string oldDisplay;
    std::filesystem::path previous;
    std::optional<host::VantoriaHost> host;
    app::Options options;
    app::RequestAtomics requests;
    app::FrameMailbox mailbox;
    app::GuestAudioRing ring;
    app::MovieMailbox movies;
    app::PacingState pacing;
    std::ostringstream out, err;
};

TEST_F(MainThreadLoopTest, NewFramesAreDrawnInFullAndOldOnesRepeatedUntilTheRenderSizeChanges) {
    app::MainThreadLoop loop = makeLoop(Clock::now());
    EXPECT_EQ(loop.counters().scheduled, 0u);
    loop.pass(Clock::now());
    EXPECT_EQ(loop.counters().scheduled, 0u) << "nothing published, nothing presented";

    mailbox.publish(redFrame(1));
    passUntil(loop, [&] { return loop.counters().scheduled == 2; });
    EXPECT_EQ(loop.counters().full, 1u);
    EXPECT_EQ(loop.counters().repeated, 1u) << "the same frame again is a repeat";

    // A new render size: the toast, and the same frame drawn in full again.
    const std::int64_t asked = Clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    requests.publishRenderSize(app::RenderSize{1280, 720});
    passUntil(loop, [&] { return loop.counters().scheduled == 3; });
    EXPECT_EQ(host->renderWidth(), 1280);
    EXPECT_EQ(host->renderHeight(), 720);
    // Shown after the request; a busy machine's software renderer may take
    // longer than the toast's 2.5 s to draw the larger frame, which ends it.
    EXPECT_GE(host->toastExpiry(), asked + host::VantoriaHost::kToastNanoseconds);
    if (!host->toastText().empty()) {
        EXPECT_EQ(host->toastText(), "RENDER 1280x720");
    }
    EXPECT_EQ(loop.counters().full, 2u);
    EXPECT_EQ(loop.counters().repeated, 1u);
    EXPECT_GE(loop.counters().maximumNs, 1u);
}

TEST_F(MainThreadLoopTest, ALateTickCountsTheMissedPeriods) {
    // Started two and a half periods ago: the first tick is that late (and
    // later still by however long a busy machine takes to reach it).
    const Clock::time_point start = Clock::now() - std::chrono::nanoseconds(kPeriodNs * 5 / 2);
    app::MainThreadLoop loop = makeLoop(start);
    const Clock::time_point before = Clock::now();
    const Clock::time_point wake = loop.pass(before);
    const Clock::time_point after = Clock::now();
    const auto periodsBetween = [&](Clock::time_point t) {
        return static_cast<std::uint64_t>((t - start) / std::chrono::nanoseconds(kPeriodNs));
    };
    EXPECT_GE(loop.counters().dropped, periodsBetween(before));
    EXPECT_LE(loop.counters().dropped, periodsBetween(after));
    EXPECT_GE(loop.counters().dropped, 2u);
    // The next deadline is on the grid after the tick.
    EXPECT_GT(wake, before);
    EXPECT_EQ((wake - start) % std::chrono::nanoseconds(kPeriodNs), Clock::duration::zero());
}

TEST_F(MainThreadLoopTest, InputTicksStoreThePadWordAndFreeCameraHidesIt) {
    app::MainThreadLoop loop = makeLoop(Clock::now());
    requests.setPadWord(0x1234);
    loop.pass(Clock::now());
    EXPECT_EQ(requests.padWord(), 0xFFFF) << "no key held";
    // Free camera on: the game sees no button whatever is held.
    requests.setFreeCameraActive(true);
    std::this_thread::sleep_for(std::chrono::nanoseconds(kPeriodNs));
    loop.pass(Clock::now());
    EXPECT_EQ(requests.padWord(), 0xFFFF);
}

TEST_F(MainThreadLoopTest, MovieHandOffsCompleteAndKeepNewFramesOffTheScreen) {
    options.frame_trace = true;
    app::MainThreadLoop loop = makeLoop(Clock::now());
    mailbox.publish(redFrame(1));
    // Frame 1 is on the screen before the fade is asked for; otherwise the
    // fade may drain it unseen.
    passUntil(loop, [&] { return loop.counters().full >= 1; });
    ASSERT_EQ(loop.counters().full, 1u) << err.str();
    std::thread guest([this] { movies.onMovieFadeToBlack(); });
    passUntil(loop, [&] { return err.str().find("movie_fade_black") != std::string::npos; });
    if (err.str().find("movie_fade_black") == std::string::npos) movies.shutdown(); // never hang the test
    guest.join();
    EXPECT_NE(err.str().find("movie_fade_black queued_frames_discarded="), std::string::npos) << err.str();

    // Frames published after the fade stay off the screen...
    mailbox.publish(redFrame(2));
    passUntil(loop, [&] { return err.str().find("movie_chain_frame_suppressed=2") != std::string::npos; });
    EXPECT_NE(err.str().find("movie_chain_frame_suppressed=2"), std::string::npos) << err.str();
    const std::uint64_t presented = loop.counters().scheduled;

    // ...until a movie whose flag is clear has been handed off.
    std::thread player([this] { movies.onMoviePlay(game::RetailMoviePlayRequest{"INTRO.STR", 0}); });
    passUntil(loop, [&] { return err.str().find("movie: FE/MOVIES/INTRO.STR: ") != std::string::npos; });
    if (err.str().find("movie: FE/MOVIES/INTRO.STR: ") == std::string::npos) movies.shutdown();
    player.join();
    mailbox.publish(redFrame(3));
    passUntil(loop, [&] { return loop.counters().scheduled > presented; });
    EXPECT_EQ(loop.counters().scheduled, presented + 1) << err.str();
    EXPECT_EQ(loop.counters().full, 2u) << "frame 1, then frame 3";
}

// The display values go to the settings file whenever one changes; a window
// size once it has held for two passes. Each save carries the run's other
// values as they are: a run at 60 Hz saves 60 Hz, or the next start would
// run at 30 Hz.
TEST_F(MainThreadLoopTest, AWindowSizeHeldForTwoPassesIsSavedWithTheRunsOtherValues) {
    for (const std::uint32_t rate : {30u, 60u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        options.guest_update_rate = rate;
        options.render_width = 1280;
        options.render_height = 720;
        options.window_width = 800; // from the settings file; the window is 640 x 480
        options.window_height = 600;
        std::vector<app::LauncherDisplayValues> saved;
        app::MainLoopContext context{options, *host, nullptr, requests,     mailbox,   ring,   movies,
                                     pacing,  out,   err,     Clock::now(), kPeriodNs, nullptr};
        context.saveSettings = [&](const app::LauncherDisplayValues& v) { saved.push_back(v); };
        app::MainThreadLoop loop(context);
        loop.pass(Clock::now());
        EXPECT_TRUE(saved.empty()) << "saved after one pass";
        passUntil(loop, [&] { return !saved.empty(); });
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].window_width, 640u);
        EXPECT_EQ(saved[0].window_height, 480u);
        EXPECT_EQ(saved[0].render_width, 1280u);
        EXPECT_EQ(saved[0].render_height, 720u);
        EXPECT_EQ(saved[0].sixty_hz, rate == 60);
        EXPECT_FALSE(saved[0].widescreen);
        EXPECT_FALSE(saved[0].fullscreen);
        // Unchanged since: nothing more is saved.
        const Clock::time_point later = Clock::now() + std::chrono::nanoseconds(3 * kPeriodNs);
        passUntil(loop, [&] { return Clock::now() >= later; });
        EXPECT_EQ(saved.size(), 1u);
    }
}

TEST(WindowSizeToSave, ASizeIsSavedOnceItHeldForTwoPassesAndNeverWithASideOfZero) {
    struct Case {
        const char* name;
        std::uint32_t width, height, lastWidth, lastHeight, savedWidth, savedHeight;
        bool save;
    };
    const Case cases[] = {
        {"held for two passes", 640, 480, 640, 480, 800, 600, true},
        {"only the height changed", 800, 480, 800, 480, 800, 600, true},
        {"seen at one pass", 640, 480, 800, 600, 800, 600, false},
        {"still changing", 640, 480, 600, 480, 800, 600, false},
        {"the saved size", 800, 600, 800, 600, 800, 600, false},
        {"a height of 0", 640, 0, 640, 0, 800, 600, false},
        {"a width of 0", 0, 480, 0, 480, 800, 600, false},
        {"minimised", 0, 0, 0, 0, 800, 600, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::windowSizeToSave(c.width, c.height, c.lastWidth, c.lastHeight, c.savedWidth, c.savedHeight),
                  c.save)
            << c.name;
    }
}

} // namespace

namespace {

// The movie hand-offs' trace lines count the frames they throw away: what
// the mailbox held (two at most: a third publication drops the oldest). No
// tick is due in this test (the loop's start lies an hour ahead), so only the
// hand-offs take frames out of the mailbox.
TEST_F(MainThreadLoopTest, MovieHandOffTracesCountTheFramesTheyDiscard) {
    options.frame_trace = true;
    app::MainThreadLoop loop = makeLoop(Clock::now() + 1h);
    const auto serveUntil = [&](const std::string& text) {
        const Clock::time_point end = Clock::now() + 20s;
        while (err.str().find(text) == std::string::npos && Clock::now() < end) {
            loop.pass(Clock::now());
            std::this_thread::sleep_for(1ms);
        }
        if (err.str().find(text) == std::string::npos) movies.shutdown(); // never hang the test
    };
    for (std::uint64_t s = 1; s <= 3; ++s) mailbox.publish(redFrame(s));
    std::thread fade([this] { movies.onMovieFadeToBlack(); });
    serveUntil("movie_fade_black");
    fade.join();
    EXPECT_NE(err.str().find("movie_fade_black queued_frames_discarded=2\n"), std::string::npos) << err.str();

    mailbox.publish(redFrame(4));
    std::thread prepare([this] { movies.onMoviePrepareBlack(game::RetailMoviePlayRequest{"PREP.STR", 0}); });
    serveUntil("movie_prepare_black=");
    prepare.join();
    EXPECT_NE(err.str().find("movie_prepare_black=PREP.STR queued_frames_discarded=1\n"), std::string::npos)
        << err.str();

    // A movie (it fails: there is no disc) drains what was published before
    // it; with nothing queued there is no line.
    for (std::uint64_t s = 5; s <= 6; ++s) mailbox.publish(redFrame(s));
    std::thread play([this] { movies.onMoviePlay(game::RetailMoviePlayRequest{"INTRO.STR", 0}); });
    serveUntil("movie_guest_audio_frames_advanced=");
    play.join();
    EXPECT_NE(err.str().find("movie_transition_frames_discarded=2\n"), std::string::npos) << err.str();
    err.str("");
    std::thread again([this] { movies.onMoviePlay(game::RetailMoviePlayRequest{"INTRO.STR", 0}); });
    serveUntil("movie_guest_audio_frames_advanced=");
    again.join();
    EXPECT_NE(err.str().find("movie_guest_audio_frames_advanced="), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("movie_transition_frames_discarded="), std::string::npos) << err.str();
    EXPECT_EQ(loop.counters().scheduled, 0u);
    EXPECT_EQ(mailbox.counters().droppedOnPublish, 1u);
}

} // namespace
