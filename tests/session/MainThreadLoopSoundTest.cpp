// The main loop's sound against real OpenAL Soft (its wave driver writes what
// the device plays) and a real host window on a private Xvfb display: after a
// one-second stall every whole block the ring holds goes out in one pass and
// nothing is lost; a stall longer than the ring keeps its newest two seconds
// and counts the rest; blocks the full output cannot take wait in the ring;
// sound goes on moving while a presentation is held up (the X server stopped
// under it); the fade before a movie falls to silence while a voice loops;
// the game's sound runs on into the fade while black is held up, and while
// the main thread is still presenting when the game asks; and after
// a movie the game's sound follows the movie's however slowly the game
// mixes. OpenAL reads its configuration once per process, so each case runs
// in a child copy of this program (tests/support/OpenAlScenario.hpp).

#include <gtest/gtest.h>

#include <SDL.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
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
#include "brackenfold/disc/DiscImage.hpp"
#include "brackenfold/game/RetailMoviePlayRequest.hpp"
#include "brackenfold/host/AudioOutput.hpp"
#include "brackenfold/host/VantoriaHost.hpp"
#include "brackenfold/psx/Spu.hpp"
#include "support/GraphicsDriver.hpp"
#include "support/OpenAlScenario.hpp"

#include "support/PrivateDisplay.hpp"
#include "support/SoundFrames.hpp"

// The graphics stack's suppressions for this program are in MainThreadLoopTest.cpp.

namespace {

namespace fs = std::filesystem;
using namespace brackenfold;
using test::redFrame;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDirVariable = "BRACKENFOLD_LOOP_SOUND_TEST_DIR";
constexpr const char* kServerVariable = "BRACKENFOLD_LOOP_SOUND_TEST_XVFB_PID";
constexpr std::uint64_t kPeriodNs = 16'666'666;

// ---------------------------------------------------------------------------
// Parent side: a display of the test's own, and the case in a child.

class MainThreadLoopSound : public openaltest::ScenarioFolderTest {
protected:
    void SetUp() override {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
        openaltest::ScenarioFolderTest::SetUp();
        display.emplace();
        ASSERT_NE(display->x(), nullptr) << "Xvfb did not start";
    }
    void expectScenarioPasses(const std::string& name) {
        const char* old = std::getenv("DISPLAY");
        const std::string previous = old != nullptr ? old : "";
        ::setenv("DISPLAY", display->name().c_str(), 1);
        ::setenv(kServerVariable, std::to_string(display->pid()).c_str(), 1);
        openaltest::expectScenarioPasses("MainThreadLoopSoundScenario", name, "wave", dir_, kDirVariable);
        ::unsetenv(kServerVariable);
        // A child that ended while it held the server stopped must not leave
        // it so (a stopped server would not end at SIGTERM).
        ::kill(display->pid(), SIGCONT);
        if (previous.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", previous.c_str(), 1);
    }
    std::optional<runtest::PrivateDisplay> display;
};

TEST_F(MainThreadLoopSound, AfterAOneSecondStallEveryWholeBlockGoesOutAtOnceAndNothingIsLost) {
    expectScenarioPasses("OneSecondStall");
}

TEST_F(MainThreadLoopSound, AStallLongerThanTheRingPlaysItsNewestTwoSecondsAndCountsTheRest) {
    expectScenarioPasses("StallLongerThanTheRing");
}

TEST_F(MainThreadLoopSound, BlocksTheFullOutputCannotTakeWaitInTheRingAndAllPlayInOrder) {
    expectScenarioPasses("FullOutput");
}

TEST_F(MainThreadLoopSound, SoundGoesOnMovingWhileAPresentationIsHeldUp) { expectScenarioPasses("HeldUpPresentation"); }

TEST_F(MainThreadLoopSound, TheFadeBeforeAMovieFallsToSilenceWhileAVoiceLoops) {
    expectScenarioPasses("FadeBeforeMovie");
}

TEST_F(MainThreadLoopSound, TheGamesSoundRunsOnIntoTheFadeWhileBlackBeforeAMovieIsHeldUp) {
    expectScenarioPasses("BlackHeldUpBeforeMovie");
}

TEST_F(MainThreadLoopSound, TheFadeBeginsAtTheRequestWhileTheMainThreadIsStillPresenting) {
    expectScenarioPasses("RequestWhileAPresentationIsHeldUp");
}

TEST_F(MainThreadLoopSound, AfterAMovieTheGamesSoundFollowsTheMoviesHoweverSlowlyTheGameMixes) {
    expectScenarioPasses("SlowGameAfterMovie");
}

TEST_F(MainThreadLoopSound, AQuickLoadDropsTheSoundMixedBeforeIt) { expectScenarioPasses("QuickLoad"); }

TEST_F(MainThreadLoopSound, OneWholeBlockGoesOutAtOnceAndLessWaits) { expectScenarioPasses("OneWholeBlock"); }

// ---------------------------------------------------------------------------
// Child side.

fs::path scenarioDir() {
    const char* dir = std::getenv(kDirVariable);
    return dir != nullptr ? fs::path(dir) : fs::path();
}

std::vector<std::int16_t> deviceWav(const fs::path& path) { return soundframes::wavValues(path); }

// The values between the first and the last frame that is not silent.
std::vector<std::int16_t> soundingStretch(const std::vector<std::int16_t>& wav) {
    std::size_t first = wav.size(), last = 0;
    for (std::size_t i = 0; i + 1 < wav.size(); i += 2) {
        if (wav[i] == 0 && wav[i + 1] == 0) continue;
        first = std::min(first, i);
        last = i + 2;
    }
    if (first >= last) return {};
    return std::vector<std::int16_t>(wav.begin() + static_cast<std::ptrdiff_t>(first),
                                     wav.begin() + static_cast<std::ptrdiff_t>(last));
}

// Every frame that is not silent, in order.
std::vector<std::int16_t> nonSilent(const std::vector<std::int16_t>& wav) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < wav.size(); i += 2) {
        if (wav[i] == 0 && wav[i + 1] == 0) continue;
        out.push_back(wav[i]);
        out.push_back(wav[i + 1]);
    }
    return out;
}

// Waits (at most 20 s) until the loop's sound thread has left `values` in
// the ring.
bool ringSettlesAt(const app::GuestAudioRing& ring, std::size_t values) {
    const Clock::time_point end = Clock::now() + 20s;
    while (ring.queued() != values && Clock::now() < end) std::this_thread::sleep_for(1ms);
    return ring.queued() == values;
}

// The loop with its window, ring and output, as the session builds them.
struct Rig {
    Rig() {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        brackenfold::test::keepGraphicsDriverLoaded();
        fs::current_path(scenarioDir()); // the layer's log goes there
        host.emplace("", 640, 480, 640, 480, false, false, false);
        pacing.vblankPeriodNs = kPeriodNs;
        audio.emplace(app::MainThreadLoop::kAudioStartLead, app::MainThreadLoop::kAudioQueueBlocks);
    }
    app::MainThreadLoop makeLoop(psx::Spu* spu = nullptr, const disc::DiscImage* disc = nullptr) {
        app::MainLoopContext context{options, *host, &*audio, requests,     mailbox,   ring,   movies,
                                     pacing,  out,   err,     Clock::now(), kPeriodNs, nullptr};
        context.spu = spu;
        context.disc = disc;
        return app::MainThreadLoop(context);
    }
    std::optional<host::VantoriaHost> host;
    std::optional<host::AudioOutput> audio;
    app::Options options;
    app::RequestAtomics requests;
    app::FrameMailbox mailbox;
    app::GuestAudioRing ring;
    app::MovieMailbox movies;
    app::PacingState pacing;
    std::ostringstream out, err;
};

TEST(MainThreadLoopSoundScenario, DISABLED_OneSecondStall) {
    if (scenarioDir().empty()) GTEST_SKIP() << "runs only as a child of MainThreadLoopSound";
    Rig rig;
    ASSERT_TRUE(rig.audio->ready());
    // What the guest mixed while the main thread stood still for a second
    // (and a little more): distinct values, never 0, so that the device's
    // silence cannot pass for them.
    std::vector<std::int16_t> mixed(2 * 44'100 + 1'000);
    std::uint32_t x = 12345;
    for (std::int16_t& v : mixed) {
        x = x * 1'664'525u + 1'013'904'223u;
        v = static_cast<std::int16_t>(x >> 16);
        if (v == 0) v = 1;
    }
    rig.ring.write(mixed);
    app::MainThreadLoop loop = rig.makeLoop();
    loop.pass(Clock::now());
    constexpr std::size_t kBlock = app::MainThreadLoop::kAudioBlockValues;
    EXPECT_TRUE(ringSettlesAt(rig.ring, mixed.size() % kBlock)) << "every whole block goes out at once";
    EXPECT_EQ(rig.ring.dropped(), 0u);
    EXPECT_EQ(rig.audio->droppedSubmissions(), 0u);

    loop.finishSound(20s);
    EXPECT_EQ(rig.ring.queued(), 0u);
    EXPECT_EQ(rig.audio->queuedBuffers(), 0);
    EXPECT_EQ(rig.audio->starvedCount(), 0u);
    rig.audio.reset(); // the driver closes its file
    EXPECT_EQ(soundingStretch(deviceWav(scenarioDir() / "out.wav")), mixed) << "all of it, in one piece";
}

// The private X server's process, as the parent passes it on; 0 when none.
pid_t xServerPid() {
    const char* server = std::getenv(kServerVariable);
    return server != nullptr ? static_cast<pid_t>(std::stol(server)) : 0;
}

// Distinct values, never 0, so that the device's silence cannot pass for them.
std::vector<std::int16_t> distinctValues(std::size_t count, std::uint32_t seed) {
    std::vector<std::int16_t> values(count);
    for (std::int16_t& v : values) {
        seed = seed * 1'664'525u + 1'013'904'223u;
        v = static_cast<std::int16_t>(seed >> 16);
        if (v == 0) v = 1;
    }
    return values;
}

// Passes as the loop runs them until the ring holds less than a block (or
// the limit passed).
void passUntilRingIsShort(app::MainThreadLoop& loop, const app::GuestAudioRing& ring, std::chrono::seconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (ring.queued() >= app::MainThreadLoop::kAudioBlockValues && Clock::now() < end) {
        loop.pass(Clock::now());
        std::this_thread::sleep_for(5ms);
    }
}

TEST(MainThreadLoopSoundScenario, DISABLED_StallLongerThanTheRing) {
    if (scenarioDir().empty()) GTEST_SKIP() << "runs only as a child of MainThreadLoopSound";
    Rig rig;
    ASSERT_TRUE(rig.audio->ready());
    // Three seconds mixed while the main thread stood still: the ring keeps
    // the newest two and counts the oldest second as dropped.
    const std::vector<std::int16_t> mixed = distinctValues(3 * 2 * 44'100, 777);
    rig.ring.write(mixed);
    ASSERT_EQ(rig.ring.dropped(), mixed.size() - app::GuestAudioRing::kCapacity);
    app::MainThreadLoop loop = rig.makeLoop();
    loop.pass(Clock::now());
    loop.finishSound(20s);
    EXPECT_EQ(rig.ring.queued(), 0u);
    EXPECT_EQ(rig.audio->droppedSubmissions(), 0u);
    rig.audio.reset();
    const std::vector<std::int16_t> newest(mixed.end() - static_cast<std::ptrdiff_t>(app::GuestAudioRing::kCapacity),
                                           mixed.end());
    EXPECT_EQ(nonSilent(deviceWav(scenarioDir() / "out.wav")), newest) << "the newest two seconds, in order";
}

TEST(MainThreadLoopSoundScenario, DISABLED_FullOutput) {
    if (scenarioDir().empty()) GTEST_SKIP() << "runs only as a child of MainThreadLoopSound";
    Rig rig;
    ASSERT_TRUE(rig.audio->ready());
    constexpr std::size_t kBlock = app::MainThreadLoop::kAudioBlockValues;
    constexpr std::size_t kQueue = app::MainThreadLoop::kAudioQueueBlocks;
    // More whole blocks than the output's buffers, written as the guest would
    // while the output is full: what it cannot take waits in the ring.
    const std::vector<std::int16_t> mixed = distinctValues((kQueue + 20) * kBlock, 4242);
    const std::size_t first = 40 * kBlock;
    rig.ring.write(std::span<const std::int16_t>(mixed.data(), first));
    app::MainThreadLoop loop = rig.makeLoop();
    loop.pass(Clock::now());
    ASSERT_TRUE(ringSettlesAt(rig.ring, 0));
    rig.ring.write(std::span<const std::int16_t>(mixed.data() + first, mixed.size() - first));
    loop.pass(Clock::now());
    EXPECT_EQ(rig.audio->droppedSubmissions(), 0u) << "no block is refused";
    EXPECT_GE(rig.ring.queued(), kBlock) << "the blocks the output had no room for wait in the ring";
    EXPECT_EQ(rig.ring.queued() % kBlock, 0u);

    passUntilRingIsShort(loop, rig.ring, 30s);
    loop.finishSound(20s);
    EXPECT_EQ(rig.ring.queued(), 0u);
    EXPECT_EQ(rig.ring.dropped(), 0u);
    EXPECT_EQ(rig.audio->droppedSubmissions(), 0u);
    rig.audio.reset();
    EXPECT_EQ(nonSilent(deviceWav(scenarioDir() / "out.wav")), mixed) << "all of it, in order";
}

TEST(MainThreadLoopSoundScenario, DISABLED_HeldUpPresentation) {
    if (scenarioDir().empty()) GTEST_SKIP() << "runs only as a child of MainThreadLoopSound";
    const pid_t serverPid = xServerPid();
    ASSERT_GT(serverPid, 0) << "no X server's process id";
    Rig rig;
    ASSERT_TRUE(rig.audio->ready());
    // The input tick (whose event pump waits for the server as well) is due
    // only on the first pass, made while the server runs.
    rig.pacing.vblankPeriodNs = 3'600'000'000'000;
    app::MainThreadLoop loop = rig.makeLoop();
    loop.pass(Clock::now());
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * kPeriodNs));
    constexpr std::size_t kBlock = app::MainThreadLoop::kAudioBlockValues;
    const std::vector<std::int16_t> mixed = distinctValues(8 * kBlock, 99);

    // The X server stands still while the loop presents a frame: the present
    // waits for it for as long as it is stopped. Sound the guest mixes
    // meanwhile must still reach the output, and only the loop's sound thread can
    // move it then.
    rig.mailbox.publish(redFrame(1));
    std::atomic<bool> passReturned{false};
    bool movedDuringPresent = false;
    std::uint64_t heldDuringPresent = 0;
    ASSERT_EQ(::kill(serverPid, SIGSTOP), 0);
    std::thread guest([&] {
        const Clock::time_point end = Clock::now() + 20s;
        // The loop took the frame: it is presenting (or about to).
        while (rig.mailbox.queued() != 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        rig.ring.write(mixed);
        while (rig.ring.queued() >= kBlock && !passReturned && Clock::now() < end) std::this_thread::sleep_for(1ms);
        heldDuringPresent = rig.ring.queued();
        movedDuringPresent = heldDuringPresent < kBlock && !passReturned;
        ::kill(serverPid, SIGCONT);
    });
    loop.pass(Clock::now());
    passReturned = true;
    guest.join();
    ::kill(serverPid, SIGCONT);
    EXPECT_TRUE(movedDuringPresent) << "the ring held " << heldDuringPresent << " values while the present waited";
    EXPECT_EQ(loop.counters().full, 1u);

    loop.finishSound(20s);
    EXPECT_EQ(rig.audio->droppedSubmissions(), 0u);
    rig.audio.reset();
    EXPECT_EQ(nonSilent(deviceWav(scenarioDir() / "out.wav")), mixed) << "all of it, in order";
}

// `voice` loops a square wave at a steady level: two ADPCM blocks of +7 and
// -8 steps (shift 0, no filter), the second jumping back; at full volume on
// the left and `rightVolume` on the right, keyed on.
void loopSquareWave(psx::Spu& spu, std::uint32_t voice, std::uint32_t rightVolume) {
    std::vector<std::uint8_t>& ram = spu.soundRam();
    for (int b = 0; b < 2; ++b) {
        std::uint8_t* block = ram.data() + 0x1000 + 16 * b;
        block[0] = 0x00;
        block[1] = b == 0 ? 0x04 : 0x03;
        for (int i = 2; i < 16; ++i) block[i] = i < 9 ? 0x77 : 0x88;
    }
    const auto reg = [&](std::uint32_t offset, std::uint32_t value) {
        ASSERT_TRUE(spu.write(0x1F801C00 + offset, 2, value));
    };
    const std::uint32_t v = 0x10 * voice;
    reg(0x1AA, 0xC000);
    reg(0x180, 0x3FFF);
    reg(0x182, 0x3FFF);
    reg(v + 0x0, 0x3FFF);
    reg(v + 0x2, rightVolume);
    reg(v + 0x4, 0x1000);
    reg(v + 0x6, 0x1000 / 8);
    reg(v + 0x8, 0x000F); // at once to full level, and held there
    reg(v + 0xA, 0x1F00);
    reg(0x188, 1u << voice);
}

// Whether silences are measured against real time: a ThreadSanitizer build
// runs these scenarios for the races between the loop's threads, at a speed
// that says nothing about gaps a player would hear.
#if defined(__SANITIZE_THREAD__)
constexpr bool kGapsMeasured = false;
#else
constexpr bool kGapsMeasured = true;
#endif

// Runs the loop's passes until `done` holds (or 60 s passed).
template <typename Done>
void passUntil(app::MainThreadLoop& loop, Done done) {
    const Clock::time_point end = Clock::now() + 60s;
    while (!done() && Clock::now() < end) std::this_thread::sleep_until(loop.pass(Clock::now()));
}

// One vertical blank's sound (735 frames) from `spu` into the ring, as the
// guest mixes it.
void mixVerticalBlank(psx::Spu& spu, app::GuestAudioRing& ring) {
    std::vector<std::int16_t> values(2 * 735, 0);
    spu.render(values);
    ring.write(values);
}

TEST(MainThreadLoopSoundScenario, DISABLED_FadeBeforeMovie) {
    if (scenarioDir().empty()) GTEST_SKIP() << "runs only as a child of MainThreadLoopSound";
    Rig rig;
    ASSERT_TRUE(rig.audio->ready());
    psx::Spu spu;
    loopSquareWave(spu, 0, 0x3FFF);

    rig.options.frame_trace = true;
    app::MainThreadLoop loop = rig.makeLoop(&spu);
    // The movie cannot be read (no disc): the loop fades the game's sound,
    // reports the failure and completes the request.
    std::thread guest([&] { rig.movies.onMoviePlay(game::RetailMoviePlayRequest{"FADE.STR", 0}); });
    const Clock::time_point end = Clock::now() + 30s;
    while (rig.err.str().find("movie_pre_audio_voice_mask") == std::string::npos && Clock::now() < end)
        std::this_thread::sleep_until(loop.pass(Clock::now()));
    if (rig.err.str().find("movie_pre_audio_voice_mask") == std::string::npos) rig.movies.shutdown();
    guest.join();
    const std::string trace = rig.err.str();
    ASSERT_NE(trace.find("movie_pre_audio_voice_mask=0x1 frames="), std::string::npos) << trace;
    EXPECT_NE(trace.find(" timed_out=1\n"), std::string::npos) << "the voice loops on: " << trace;
    rig.audio.reset();

    // What was heard, without the device's silence (the fade renders just in
    // time, so a busy machine may run the output dry now and then): the
    // voice's square wave scaled by a gain that falls in a straight line
    // from full to nothing over the fade's 3 s (132,300 frames). The peak of
    // each tenth of a second is at its start. The voice still sounds when the
    // request ends, so it is heard again at its own level right after the
    // fade (and the fade's last queued moments may be cut by the output's
    // reset): the fade ends where the level rises again.
    const std::vector<std::int16_t> heard = nonSilent(deviceWav(scenarioDir() / "out.wav"));
    ASSERT_GT(heard.size(), 2u * 44'100) << "at least 1 s of fade";
    constexpr std::size_t kTenth = 4'410;
    std::vector<int> peaks;
    for (std::size_t at = 0; at + 2 * kTenth <= heard.size(); at += 2 * kTenth) {
        int peak = 0;
        for (std::size_t i = at; i < at + 2 * kTenth; ++i) peak = std::max(peak, std::abs(int{heard[i]}));
        if (!peaks.empty() && peak > peaks.back() + 1'000) break;
        peaks.push_back(peak);
    }
    ASSERT_GE(peaks.size(), 20u) << "at least 2 s of the fade";
    const double full = peaks.front();
    EXPECT_GT(full, 20'000);
    for (std::size_t k = 0; k < peaks.size(); ++k) {
        const double want = full * (1.0 - static_cast<double>(k * kTenth) / (3 * 44'100));
        EXPECT_NEAR(peaks[k], want, full / 50 + 2) << "tenth " << k << " of " << peaks.size();
    }
}

// The game mixes a quarter of a second of its sound (a voice that loops),
// then asks for a movie (which cannot be read: no disc) while the X server
// stands still: from the request on, so that presenting black before the
// movie waits for it; or already while the loop presents a frame, so that the
// main thread comes round to the request only once that present is over.
// The game's sound, then the fade's, must go on meanwhile: from the game's
// first sound to the fade's end, never 100 ms of silence (the fade falls over
// 3 s, so its end is far from silent for that long).
void expectSoundRunsOnThroughAHeldUpHandOff(bool presentingWhenAsked) {
    const pid_t serverPid = xServerPid();
    ASSERT_GT(serverPid, 0) << "no X server's process id";
    Rig rig;
    ASSERT_TRUE(rig.audio->ready());
    psx::Spu spu;
    loopSquareWave(spu, 0, 0x3FFF);
    rig.options.frame_trace = true;
    // The input tick (whose event pump waits for the server as well) is due
    // only on the first pass, made while the server runs.
    rig.pacing.vblankPeriodNs = 3'600'000'000'000;
    app::MainThreadLoop loop = rig.makeLoop(&spu);
    loop.pass(Clock::now());

    const auto standStill = [serverPid](std::chrono::milliseconds span) {
        ::kill(serverPid, SIGSTOP);
        return std::thread([serverPid, span] {
            std::this_thread::sleep_for(span);
            ::kill(serverPid, SIGCONT);
        });
    };
    std::thread resume;
    if (presentingWhenAsked) {
        rig.mailbox.publish(redFrame(1));
        resume = standStill(600ms);
    }
    std::thread guest([&] {
        const Clock::time_point end = Clock::now() + 20s;
        // The loop took the frame: it is presenting (or about to).
        while (presentingWhenAsked && rig.mailbox.queued() != 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
        for (int vblank = 0; vblank < 15; ++vblank) mixVerticalBlank(spu, rig.ring);
        if (!presentingWhenAsked) resume = standStill(500ms);
        rig.movies.onMoviePlay(game::RetailMoviePlayRequest{"HELDUP.STR", 0});
    });
    passUntil(loop, [&] { return rig.err.str().find("movie_pre_audio_voice_mask") != std::string::npos; });
    if (rig.err.str().find("movie_pre_audio_voice_mask") == std::string::npos) rig.movies.shutdown();
    guest.join();
    if (resume.joinable()) resume.join();
    ::kill(serverPid, SIGCONT);
    const std::string trace = rig.err.str();
    ASSERT_NE(trace.find("movie_pre_audio_voice_mask=0x1 frames="), std::string::npos) << trace;
    if (presentingWhenAsked) {
        EXPECT_EQ(loop.counters().full, 1u);
    }
    rig.audio.reset();

    const std::vector<std::int32_t> frames = soundframes::stereoFrames(deviceWav(scenarioDir() / "out.wav"));
    ASSERT_LT(soundframes::firstSounding(frames), frames.size()) << "nothing was heard";
    if (kGapsMeasured) {
        EXPECT_LT(soundframes::longestInnerSilence(frames), 4'410u) << "the longest silence, in frames at 44,100 Hz";
    }
}

TEST(MainThreadLoopSoundScenario, DISABLED_BlackHeldUpBeforeMovie) {
    if (scenarioDir().empty()) GTEST_SKIP() << "runs only as a child of MainThreadLoopSound";
    expectSoundRunsOnThroughAHeldUpHandOff(false);
}

TEST(MainThreadLoopSoundScenario, DISABLED_RequestWhileAPresentationIsHeldUp) {
    if (scenarioDir().empty()) GTEST_SKIP() << "runs only as a child of MainThreadLoopSound";
    expectSoundRunsOnThroughAHeldUpHandOff(true);
}

TEST(MainThreadLoopSoundScenario, DISABLED_SlowGameAfterMovie) {
    if (scenarioDir().empty()) GTEST_SKIP() << "runs only as a child of MainThreadLoopSound";
    Rig rig;
    ASSERT_TRUE(rig.audio->ready());
    // The game's tune: voice 9 (which goes on through movies, so no fade
    // holds the movie up), on the left only; the movie's tone is on both
    // sides.
    psx::Spu spu;
    loopSquareWave(spu, 9, 0);
    const disc::DiscImage disc = disc::DiscImage::open(BRACKENFOLD_SAMPLE_CUE);
    app::MainThreadLoop loop = rig.makeLoop(&spu, &disc);

    // The sample's movie plays; after it the game mixes a vertical blank's
    // sound only every second period: far too slowly to mix the output's
    // lead at once.
    std::atomic<bool> done{false};
    std::thread guest([&] {
        rig.movies.onMoviePlay(game::RetailMoviePlayRequest{"\\FE\\MOVIES\\SAMPLE.STR;1", 0});
        Clock::time_point next = Clock::now();
        for (int vblank = 0; vblank < 30; ++vblank) {
            next += std::chrono::nanoseconds(2 * kPeriodNs);
            std::this_thread::sleep_until(next);
            mixVerticalBlank(spu, rig.ring);
        }
        done = true;
    });
    passUntil(loop, [&] { return done.load(); });
    if (!done) rig.movies.shutdown();
    guest.join();
    loop.finishSound(20s);
    rig.audio.reset();
    ASSERT_EQ(rig.err.str().find("continuing without playback"), std::string::npos) << rig.err.str();

    // The movie's sound ends with its last frame that sounds on the right;
    // the tune is what follows on the left only.
    const std::vector<std::int16_t> wav = deviceWav(scenarioDir() / "out.wav");
    const std::size_t frames = wav.size() / 2;
    std::size_t movieEnd = 0;
    for (std::size_t i = 0; i < frames; ++i)
        if (wav[2 * i + 1] != 0) movieEnd = i + 1;
    ASSERT_GT(movieEnd, 3u * 44'100) << "the movie's sound was not heard";
    std::size_t tune = movieEnd;
    while (tune < frames && wav[2 * tune] == 0) ++tune;
    ASSERT_LT(tune, frames) << "the game's sound was not heard after the movie";
    if (kGapsMeasured) {
        EXPECT_LT(tune - movieEnd, 4'410u) << "frames of silence between the movie's sound and the game's";
    }
}

// Values the device's silence cannot pass for: never 0, distinct from run to
// run of the generator (seeded by `seed`).
std::vector<std::int16_t> markedValues(std::size_t count, std::uint32_t seed) {
    std::vector<std::int16_t> values(count);
    std::uint32_t x = seed;
    for (std::int16_t& v : values) {
        x = x * 1'664'525u + 1'013'904'223u;
        v = static_cast<std::int16_t>(x >> 16);
        if (v == 0) v = 1;
    }
    return values;
}

TEST(MainThreadLoopSoundScenario, DISABLED_QuickLoad) {
    if (scenarioDir().empty()) GTEST_SKIP() << "runs only as a child of MainThreadLoopSound";
    Rig rig;
    ASSERT_TRUE(rig.audio->ready());
    constexpr std::size_t kBlock = app::MainThreadLoop::kAudioBlockValues;
    app::MainThreadLoop loop = rig.makeLoop();
    // Three and a half blocks the guest mixed before its quick load (the
    // whole ones queued on the output, short of its lead); then the load.
    const std::vector<std::int16_t> before = markedValues(3 * kBlock + kBlock / 2, 777);
    rig.ring.write(before);
    rig.requests.bumpRestoreGeneration();
    loop.pass(Clock::now());
    EXPECT_EQ(rig.ring.queued(), 0u) << "sound from before the load is still waiting";
    EXPECT_EQ(rig.audio->queuedBuffers(), 0) << "sound from before the load went to the output";

    // What the loaded game mixes plays, and only that.
    const std::vector<std::int16_t> after = markedValues(2 * kBlock + 1'000, 4242);
    rig.ring.write(after);
    loop.pass(Clock::now());
    loop.finishSound(20s);
    EXPECT_EQ(rig.ring.queued(), 0u);
    rig.audio.reset(); // the driver closes its file
    const std::vector<std::int16_t> heard = soundingStretch(deviceWav(scenarioDir() / "out.wav"));
    EXPECT_EQ(heard.size(), after.size()) << "sound from before the load was heard";
    EXPECT_TRUE(heard == after);
}

TEST(MainThreadLoopSoundScenario, DISABLED_OneWholeBlock) {
    if (scenarioDir().empty()) GTEST_SKIP() << "runs only as a child of MainThreadLoopSound";
    Rig rig;
    ASSERT_TRUE(rig.audio->ready());
    constexpr std::size_t kBlock = app::MainThreadLoop::kAudioBlockValues;
    app::MainThreadLoop loop = rig.makeLoop();
    // Less than a block waits for the rest; exactly one block goes out.
    const std::vector<std::int16_t> block = markedValues(kBlock, 99);
    rig.ring.write(std::span<const std::int16_t>(block.data(), kBlock - 2));
    loop.pass(Clock::now());
    EXPECT_EQ(rig.ring.queued(), kBlock - 2);
    EXPECT_EQ(rig.audio->queuedBuffers(), 0);
    rig.ring.write(std::span<const std::int16_t>(block.data() + kBlock - 2, 2));
    // The sound thread takes it without waiting for a pass.
    EXPECT_TRUE(ringSettlesAt(rig.ring, 0)) << "a whole block stayed in the ring";
    EXPECT_EQ(rig.audio->queuedBuffers(), 1);

    loop.finishSound(20s);
    rig.audio.reset();
    EXPECT_TRUE(soundingStretch(deviceWav(scenarioDir() / "out.wav")) == block);
}

} // namespace
