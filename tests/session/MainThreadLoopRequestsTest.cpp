// What the main-thread loop does with the guest's requests, against a real
// host window on a private Xvfb display and an SDL virtual game controller:
// a quick load drops every frame queued from before it; a running rumble is
// renewed at every input tick, so it outlasts the duration of one send; and
// the START that skipped a movie reaches the game again once let go.

#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/GuestAudioRing.hpp"
#include "brackenfold/session/MainThreadLoop.hpp"
#include "brackenfold/session/MovieMailbox.hpp"
#include "brackenfold/session/MovieRequestLog.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "RedFrame.hpp"
#include "brackenfold/host/VantoriaHost.hpp"
#include "brackenfold/psx/Spu.hpp"
#include "host/HostTestSupport.hpp"
#include "support/GraphicsDriver.hpp"
#include "support/TestFiles.hpp"

#include "support/PrivateDisplay.hpp"
#include "support/ShellTestSupport.hpp"

namespace {

using namespace brackenfold;
using test::redFrame;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPeriodNs = 16'666'666;

class MainThreadLoopRequests : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
        display.emplace();
        ASSERT_NE(display->x(), nullptr) << "Xvfb did not start";
        const char* old = std::getenv("DISPLAY");
        if (old != nullptr) oldDisplay = old;
        ::setenv("DISPLAY", display->name().c_str(), 1);
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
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
    // Passes as the loop runs them, sleeping to each wake-up, until `done`
    // holds (at most ten seconds).
    template <class Done>
    void passUntil(app::MainThreadLoop& loop, Done done) {
        const Clock::time_point end = Clock::now() + 10s;
        while (!done() && Clock::now() < end) std::this_thread::sleep_until(loop.pass(Clock::now()));
    }
    app::MainThreadLoop makeLoop(Clock::time_point start) {
        return app::MainThreadLoop(app::MainLoopContext{options, *host, nullptr, requests, mailbox, ring, movies,
                                                        pacing, out, err, start, kPeriodNs, nullptr});
    }

    brackenfold::test::TempDir temp{"brackenfold-main-requests"};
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

TEST_F(MainThreadLoopRequests, AQuickLoadDropsTheFramesQueuedBeforeIt) {
    app::MainThreadLoop loop = makeLoop(Clock::now());
    mailbox.publish(redFrame(1));
    passUntil(loop, [&] { return loop.counters().full == 1; });
    ASSERT_EQ(loop.counters().full, 1u);

    // Frames the guest published before its restore, then the restore: the
    // next pass presents none of them, not even as the last frame.
    mailbox.publish(redFrame(2));
    mailbox.publish(redFrame(3));
    requests.bumpRestoreGeneration();
    const std::uint64_t presented = loop.counters().scheduled;
    passUntil(loop, [&] { return loop.counters().scheduled > presented || mailbox.queued() == 0; });
    EXPECT_EQ(mailbox.queued(), 0u);
    // Ticks go on; with no frame left, nothing is presented at all.
    const Clock::time_point later = Clock::now() + std::chrono::nanoseconds(3 * kPeriodNs);
    passUntil(loop, [&] { return Clock::now() >= later; });
    EXPECT_EQ(loop.counters().scheduled, presented) << "a frame from before the load reached the screen";
    EXPECT_EQ(loop.counters().full, 1u);

    // A frame published after the load is presented as usual.
    mailbox.publish(redFrame(4));
    passUntil(loop, [&] { return loop.counters().full == 2; });
    EXPECT_EQ(loop.counters().full, 2u);
}

TEST_F(MainThreadLoopRequests, ARunningRumbleIsRenewedAtEveryInputTick) {
    test::VirtualPad pad;
    ASSERT_TRUE(test::readPadUntil(*host, [&](std::uint16_t) { return host->padBuffer(0)[4] != 0x7F; }))
        << "port 1 never opened the controller";
    app::MainThreadLoop loop = makeLoop(Clock::now());

    // 100 ms at full strength on both motors, as the guest loop words it.
    requests.setRumbleWord((100u << 16) | (0x80u << 8) | 0xFFu);
    passUntil(loop, [&] { return pad.rumbleLow > 0; });
    ASSERT_EQ(pad.rumbleLow, 0xFF * 257);
    ASSERT_EQ(pad.rumbleHigh, 0x80 * 257);
    // Well past one send's duration the motors still run: each tick sent it
    // again. A word sent once would have run out after 100 ms.
    const Clock::time_point end = Clock::now() + 400ms;
    bool stopped = false;
    passUntil(loop, [&] {
        stopped = stopped || pad.rumbleLow == 0;
        return stopped || Clock::now() >= end;
    });
    EXPECT_FALSE(stopped) << "the rumble ran out while the guest still asked for it";

    // A zero word stops the motors.
    requests.setRumbleWord(0);
    passUntil(loop, [&] { return pad.rumbleLow == 0; });
    EXPECT_EQ(pad.rumbleLow, 0);
    EXPECT_EQ(pad.rumbleHigh, 0);
}

TEST_F(MainThreadLoopRequests, TheStartThatSkippedAMovieReachesTheGameOnceLetGo) {
    constexpr std::uint16_t kStart = 0x0008;
    constexpr std::uint16_t kCross = 0x4000;
    test::VirtualPad pad;
    ASSERT_TRUE(test::readPadUntil(*host, [&](std::uint16_t) { return host->padBuffer(0)[4] != 0x7F; }))
        << "port 1 never opened the controller";
    psx::Spu spu;
    app::MovieRequestLog log;
    app::MainThreadLoop loop(app::MainLoopContext{options, *host, nullptr, requests, mailbox, ring, movies, pacing, out,
                                                  err, Clock::now(), kPeriodNs, nullptr, &spu,
                                                  &shelltest::sampleGame().disc, &log});

    // The guest asks for the sample's movie; a player presses START over and
    // over until the request comes back (the movie skips on a press edge).
    std::atomic<bool> done{false};
    std::thread guest([&] {
        movies.onMoviePlay(game::RetailMoviePlayRequest{"SAMPLE.STR", 0});
        done = true;
    });
    std::thread player([&] {
        for (bool down = true; !done; down = !down) {
            pad.setButton(SDL_CONTROLLER_BUTTON_START, down);
            std::this_thread::sleep_for(40ms);
        }
    });
    passUntil(loop, [&] { return done.load(); });
    if (!done) movies.shutdown(); // never hang the test
    guest.join();
    player.join();
    ASSERT_EQ(log.total(), 1u);
    ASSERT_EQ(log.listed().front().outcome, app::MovieOutcome::Skipped) << out.str() << err.str();

    // Let go (with CROSS pressed at the same time, so that the game's pad word
    // shows when an input tick has read the release), then press again: the
    // game sees this press.
    pad.setButton(SDL_CONTROLLER_BUTTON_START, false);
    pad.setButton(SDL_CONTROLLER_BUTTON_A, true);
    passUntil(loop, [&] { return (requests.padWord() & kCross) == 0; });
    ASSERT_EQ(requests.padWord() & kCross, 0);
    pad.setButton(SDL_CONTROLLER_BUTTON_A, false);
    pad.setButton(SDL_CONTROLLER_BUTTON_START, true);
    passUntil(loop, [&] { return (requests.padWord() & kStart) == 0; });
    EXPECT_EQ(requests.padWord() & kStart, 0) << "START stayed hidden from the game after it was let go";
    pad.setButton(SDL_CONTROLLER_BUTTON_START, false);
}

} // namespace
