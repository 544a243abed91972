// The movie's sound stream against real OpenAL Soft (each case in a child
// copy of this program with its own OpenAL configuration, the "wave" driver
// playing in real time into a file), and the movie clock's pacing.

#include "brackenfold/host/MovieAudioQueue.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/host/AudioOutput.hpp"
#include "brackenfold/host/MoviePlayback.hpp"
#include "movie_writer/MovieWriter.hpp"
#include "support/OpenAlScenario.hpp"
#include "support/SoundFrames.hpp"

namespace {

namespace fs = std::filesystem;
using brackenfold::host::AudioOutput;
using brackenfold::host::MovieAudioQueue;
using brackenfold::host::MovieClock;
using brackenfold::media::StrAudioChunk;

constexpr const char* kDirVariable = "BRACKENFOLD_MOVIE_AUDIO_TEST_DIR";

class MovieAudioDevice : public openaltest::ScenarioFolderTest {
protected:
    // Runs MovieAudioScenario.DISABLED_<name> in a child with OpenAL's `driver`.
    void expectScenarioPasses(const std::string& name, const std::string& driver) {
        output_ = openaltest::expectScenarioPasses("MovieAudioScenario", name, driver, dir_, kDirVariable);
    }

    std::string output_;
};

TEST_F(MovieAudioDevice, BlocksAreQueuedAndPlaybackStartsWithThreeInHand) {
    expectScenarioPasses("StartRuleAndDrain", "wave");
}

TEST_F(MovieAudioDevice, AtMostSixteenBuffersAliveAndReused) { expectScenarioPasses("SixteenBuffers", "wave"); }

TEST_F(MovieAudioDevice, ASourceThatRanDryKeepsTheBuffersQueuedAfterAndPlaysThem) {
    expectScenarioPasses("DryRefill", "wave");
}

TEST_F(MovieAudioDevice, DecodingRunsAheadUntilTheSoundHoldsOneAndAHalfSeconds) {
    expectScenarioPasses("DecodeAheadForSound", "wave");
}

TEST_F(MovieAudioDevice, BadChunksAndRateChangesAreErrors) { expectScenarioPasses("BadChunks", "wave"); }

TEST_F(MovieAudioDevice, SoundDrainsForAtMostTwoSecondsAfterTheLastFrame) {
    expectScenarioPasses("MovieDrain", "wave");
}

TEST_F(MovieAudioDevice, NoSourceMeansSilentPlayback) {
    expectScenarioPasses("NoDevice", "brackenfold-no-such-driver");
    EXPECT_NE(output_.find("movie audio: unavailable; continuing silently\n"), std::string::npos) << output_;
}

// ---------------------------------------------------------------------------
// Child side.

bool inChild() { return std::getenv(kDirVariable) != nullptr; }

#define REQUIRE_CHILD() \
    if (!inChild()) GTEST_SKIP() << "runs only as a child of MovieAudioDevice"

StrAudioChunk chunk(std::size_t frames, std::uint32_t rate = 37'800) {
    StrAudioChunk c;
    c.sampleRate = rate;
    c.samples.resize(frames * 2);
    for (std::size_t i = 0; i < c.samples.size(); ++i) c.samples[i] = static_cast<std::int16_t>(1000 + i % 500);
    return c;
}

template <typename Done>
bool pumpUntil(MovieAudioQueue& q, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        q.pump();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

TEST(MovieAudioScenario, DISABLED_StartRuleAndDrain) {
    REQUIRE_CHILD();
    AudioOutput output;
    ASSERT_TRUE(output.ready());
    MovieAudioQueue q(true);
    ASSERT_TRUE(q.enabled);
    // Two whole blocks go out; the 100 frames left wait for more.
    q.append(chunk(2 * 1024 + 100));
    EXPECT_EQ(q.queuedBuffers(), 2);
    EXPECT_EQ(q.sampleRate, 37'800);
    EXPECT_EQ(q.pendingSamples.size() - q.consumed, 200u);
    EXPECT_FALSE(q.playing()); // not before the first frame is shown
    q.startAllowed = true;
    q.pump();
    EXPECT_FALSE(q.playing()); // two buffers are not enough
    q.append(chunk(1024));
    EXPECT_EQ(q.queuedBuffers(), 3);
    EXPECT_TRUE(q.playing());
    // The end of the stream sends the partial block too.
    q.finish();
    EXPECT_TRUE(q.pendingSamples.empty());
    EXPECT_EQ(q.consumed, 0u);
    EXPECT_EQ(q.buffers.size(), 4u);
    EXPECT_TRUE(pumpUntil(q, [&] { return q.queuedBuffers() == 0; }));
    EXPECT_EQ(q.freeBuffers.size(), 4u);

    // Draining starts playback with a single buffer in hand.
    MovieAudioQueue tail(true);
    tail.startAllowed = true;
    tail.append(chunk(300));
    EXPECT_EQ(tail.queuedBuffers(), 0);
    tail.finish();
    EXPECT_EQ(tail.queuedBuffers(), 1);
    EXPECT_TRUE(tail.playing());
}

TEST(MovieAudioScenario, DISABLED_SixteenBuffers) {
    REQUIRE_CHILD();
    AudioOutput output;
    ASSERT_TRUE(output.ready());
    MovieAudioQueue q(true);
    q.append(chunk(20 * 1024));
    EXPECT_EQ(q.queuedBuffers(), 16);
    EXPECT_EQ(q.buffers.size(), 16u);
    EXPECT_EQ(q.pendingSamples.size() - q.consumed, 4u * 1024 * 2);
    q.startAllowed = true;
    q.pump();
    EXPECT_TRUE(q.playing());
    ASSERT_TRUE(pumpUntil(q, [&] { return q.pendingSamples.empty(); }));
    EXPECT_EQ(q.buffers.size(), 16u); // played buffers are reused, never more
    // Underrun: the source stops when it runs dry and starts again by the same rule.
    ASSERT_TRUE(pumpUntil(q, [&] { return q.queuedBuffers() == 0 && !q.playing(); }));
    q.append(chunk(3 * 1024));
    EXPECT_TRUE(q.playing());
    EXPECT_EQ(q.buffers.size(), 16u);
}

// Distinct values, never 0, at the device's own rate so that the wave
// driver's file holds them unchanged.
StrAudioChunk markedChunk(std::size_t frames, std::uint32_t seed) {
    StrAudioChunk c = chunk(frames, 44'100);
    for (std::int16_t& v : c.samples) {
        seed = seed * 1'664'525u + 1'013'904'223u;
        v = static_cast<std::int16_t>(seed >> 16);
        if (v == 0) v = 1;
    }
    return c;
}

TEST(MovieAudioScenario, DISABLED_DryRefill) {
    REQUIRE_CHILD();
    AudioOutput output;
    ASSERT_TRUE(output.ready());
    std::vector<std::int16_t> given;
    {
        MovieAudioQueue q(true);
        const auto add = [&](std::size_t frames, std::uint32_t seed) {
            const StrAudioChunk c = markedChunk(frames, seed);
            given.insert(given.end(), c.samples.begin(), c.samples.end());
            q.append(c);
        };
        q.allowStart();
        add(3 * 1024, 1);
        EXPECT_TRUE(q.playing());
        ASSERT_TRUE(pumpUntil(q, [&] { return q.queuedBuffers() == 0 && !q.playing(); })) << "it never ran dry";
        // Two blocks, short of the three that start it again: however often
        // it is pumped, they wait on the stopped source, never taken back.
        add(2 * 1024, 2);
        for (int i = 0; i < 5; ++i) q.pump();
        EXPECT_EQ(q.queuedBuffers(), 2) << "blocks queued after it ran dry were taken back unplayed";
        EXPECT_FALSE(q.playing());
        add(1024, 3);
        EXPECT_TRUE(q.playing());
        q.finish();
        ASSERT_TRUE(pumpUntil(q, [&] { return q.playedOut(); }));
    }
    std::vector<std::int16_t> heard;
    for (const std::int32_t f :
         soundframes::stereoFrames(soundframes::wavValues(std::getenv(kDirVariable) + std::string("/out.wav")))) {
        if (f == 0) continue;
        heard.push_back(static_cast<std::int16_t>(f & 0xFFFF));
        heard.push_back(static_cast<std::int16_t>(f >> 16));
    }
    // All of it in order; closing the device right after the end may cut
    // the driver's last few frames from its file.
    ASSERT_LE(heard.size(), given.size());
    EXPECT_GE(heard.size() + 2 * 64, given.size()) << "heard " << heard.size() << " values of " << given.size();
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), given.begin())) << "not in order";
}

TEST(MovieAudioScenario, DISABLED_DecodeAheadForSound) {
    REQUIRE_CHILD();
    AudioOutput output;
    ASSERT_TRUE(output.ready());
    // Before anything plays, the sample movie (15 frames and 15 x 2,520
    // sound frames a second) is decoded until its sound holds 1.5 s:
    // 37,800 x 1.5 frames need 23 of its pictures' worth of sound sectors.
    MovieAudioQueue q(true);
    brackenfold::host::MovieFrameQueue queue;
    queue.decoder = brackenfold::media::StrMovieDecoder::create(brackenfold::movie::makeSampleMovie(4));
    queue.fill(q);
    EXPECT_FALSE(q.wantsSoundAhead(1.5));
    EXPECT_TRUE(q.wantsSoundAhead(2.5));
    EXPECT_GE(queue.frames.size(), 20u);
    EXPECT_LE(queue.frames.size(), 26u);
    // Taking frames while nothing plays decodes no further than that.
    const std::size_t ahead = queue.frames.size();
    queue.frames.pop_front();
    queue.fill(q);
    EXPECT_LE(queue.frames.size(), ahead);
    EXPECT_FALSE(queue.ended);
}

TEST(MovieAudioScenario, DISABLED_BadChunks) {
    REQUIRE_CHILD();
    AudioOutput output;
    ASSERT_TRUE(output.ready());
    const auto message = [](MovieAudioQueue& q, const StrAudioChunk& c) -> std::string {
        try {
            q.append(c);
        } catch (const brackenfold::core::Error& e) {
            return e.what();
        }
        return "";
    };
    MovieAudioQueue q(true);
    StrAudioChunk odd = chunk(10);
    odd.samples.pop_back();
    EXPECT_EQ(message(q, odd), "Invalid movie audio chunk");
    EXPECT_EQ(message(q, chunk(10, 0)), "Invalid movie audio chunk");
    EXPECT_EQ(message(q, chunk(0, 0)), ""); // no samples: nothing to check
    EXPECT_EQ(message(q, chunk(10, 18'900)), "");
    EXPECT_EQ(message(q, chunk(10, 37'800)), "STR audio sample rate changed during playback");
    // A stream without sound wanted ignores everything.
    MovieAudioQueue off(false);
    EXPECT_EQ(message(off, odd), "");
    EXPECT_EQ(off.source, 0u);
    EXPECT_TRUE(off.pendingSamples.empty());
}

TEST(MovieAudioScenario, DISABLED_NoDevice) {
    REQUIRE_CHILD();
    AudioOutput output;
    EXPECT_FALSE(output.ready());
    MovieAudioQueue q(true);
    EXPECT_FALSE(q.enabled);
    EXPECT_EQ(q.source, 0u);
    q.startAllowed = true;
    q.append(chunk(4096));
    q.finish();
    EXPECT_TRUE(q.pendingSamples.empty());
}

TEST(MovieAudioScenario, DISABLED_MovieDrain) {
    REQUIRE_CHILD();
    AudioOutput output;
    ASSERT_TRUE(output.ready());
    // The frames run on a clock that moves only when the player sleeps, so
    // the sound (played in real time) is still queued after the last frame:
    // the drain redraws every 16 ms of that clock and gives up after 2 s.
    std::int64_t clock = 0;
    int redraws = 0;
    int drainSleeps = 0;
    brackenfold::host::MoviePlaybackHooks hooks;
    hooks.showFrame = [](const brackenfold::media::StrVideoFrame&) {};
    hooks.redrawLastFrame = [&] { ++redraws; };
    hooks.readPad = [] { return std::uint16_t{0xFFFF}; };
    hooks.now = [&] { return clock; };
    hooks.sleepFor = [&](std::int64_t ns) {
        if (ns == 16'000'000) ++drainSleeps;
        clock += ns;
    };
    std::ostringstream out;
    EXPECT_FALSE(brackenfold::host::playMovieStream("M.STR", brackenfold::movie::makeSampleMovie(1), true, {}, hooks,
                                                    out));
    EXPECT_EQ(out.str(), "movie: playing M.STR\nmovie: completed M.STR\n");
    EXPECT_GT(drainSleeps, 0);
    EXPECT_LE(drainSleeps, 126);
    EXPECT_EQ(redraws, drainSleeps);
}

// ---------------------------------------------------------------------------
// The movie clock.

TEST(MovieClock, FramesFollowTheirTimeStampsOrTheRegularSpacing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> times; // time stamps of the frames in order
        std::vector<double> deadlines;
    };
    const double p = 1.0 / 15;
    const std::vector<Case> cases = {
        {"regular 15 fps", {0, p, 2 * p, 3 * p}, {p, 2 * p, 3 * p, 4 * p}},
        {"stamps that start late are taken from their base", {10, 10 + p, 10 + 2 * p}, {p, 2 * p, 3 * p}},
        {"a small gap is kept", {0, p, 3 * p, 4 * p}, {p, 3 * p, 4 * p, 5 * p}},
        // A jump of more than four periods re-bases: still one period later,
        // and later frames follow the new base.
        {"jump re-bases", {0, p, 20 * p, 21 * p, 22 * p}, {p, 2 * p, 3 * p, 4 * p, 5 * p}},
        {"backwards re-bases", {0, p, 2 * p, 0.0, p}, {p, 2 * p, 3 * p, 4 * p, 5 * p}},
        {"no valid times: 1/fps", {nan, -1, nan, -1}, {p, 2 * p, 3 * p, 4 * p}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MovieClock clock;
        clock.fps = 15;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            const bool hasNext = i + 1 < c.times.size();
            const double d = clock.advance(c.times[i], hasNext, hasNext ? c.times[i + 1] : 0.0);
            EXPECT_NEAR(d, c.deadlines[i], 1e-9) << "frame " << i;
        }
    }
}

} // namespace
