// Playing STR movies made by the movie writer on a controlled clock: frames
// at their time stamps, decode-ahead, START skipping, silent playback and
// failures.

#include "brackenfold/host/MoviePlayback.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/host/VantoriaHost.hpp"
#include "movie_writer/MovieWriter.hpp"

namespace {

using namespace brackenfold::host;
namespace media = brackenfold::media;

constexpr std::int64_t kMs = 1'000'000;

// A fake clock that moves only when the player sleeps (plus a little per
// pad read, as real reads take time).
struct Harness {
    std::int64_t clock = 1'000'000'000;
    std::vector<std::int64_t> shownAt;
    std::vector<double> shownTimes;
    std::vector<std::int64_t> sleeps;
    std::vector<std::int64_t> progress;
    std::function<std::uint16_t(std::int64_t)> pad = [](std::int64_t) { return std::uint16_t{0xFFFF}; };
    int redraws = 0;
    std::ostringstream out;

    MoviePlaybackHooks hooks() {
        MoviePlaybackHooks h;
        h.showFrame = [this](const media::StrVideoFrame& f) {
            shownAt.push_back(clock);
            shownTimes.push_back(f.seconds);
            EXPECT_GE(f.rgba.size(), std::size_t{f.width} * f.height * 4);
        };
        h.redrawLastFrame = [this] { ++redraws; };
        h.readPad = [this] {
            clock += 50'000;
            return pad(clock);
        };
        h.now = [this] { return clock; };
        h.sleepFor = [this](std::int64_t ns) {
            sleeps.push_back(ns);
            clock += ns;
        };
        return h;
    }

    bool play(std::vector<std::uint8_t> movie, bool audio = false) {
        return playMovieStream("FE/MOVIES/INTRO.STR", std::move(movie), audio,
                               [this](std::int64_t ns) { progress.push_back(ns); }, hooks(), out);
    }
};

TEST(MoviePlayback, FramesComeAtTheirTimeStamps) {
    Harness h;
    std::vector<std::uint8_t> movie = brackenfold::movie::makeSampleMovie(2);
    const auto probe = media::StrMovieDecoder::create(std::vector<std::uint8_t>(movie));
    const auto expectedFrames = probe->videoFrameTotal();
    ASSERT_GE(expectedFrames, 20u);
    ASSERT_NEAR(probe->fps(), 15.0, 0.01);
    EXPECT_FALSE(h.play(std::move(movie)));
    EXPECT_EQ(h.out.str(), "movie: playing FE/MOVIES/INTRO.STR\nmovie: completed FE/MOVIES/INTRO.STR\n");
    ASSERT_EQ(h.shownAt.size(), expectedFrames);
    // 15 frames a second: each frame about 66.7 ms after the one before,
    // never early, at most one poll (1 ms) plus a pad read late.
    for (std::size_t i = 1; i < h.shownAt.size(); ++i) {
        const double since = static_cast<double>(h.shownAt[i] - h.shownAt[0]) / 1e6;
        EXPECT_GE(since, 1000.0 * i / 15 - 0.1) << i;
        EXPECT_LE(since, 1000.0 * i / 15 + 1.5) << i;
    }
    // Silent playback: no drain, polls of 1 ms only.
    for (std::int64_t s : h.sleeps) EXPECT_EQ(s, 1 * kMs);
    EXPECT_EQ(h.redraws, 0);
    // The session hears about the movie time throughout, in order.
    ASSERT_GT(h.progress.size(), expectedFrames);
    for (std::size_t i = 1; i < h.progress.size(); ++i) EXPECT_GE(h.progress[i], h.progress[i - 1]);
    EXPECT_GE(h.progress.back(), static_cast<std::int64_t>(1000 * kMs * expectedFrames / 15));
}

TEST(MoviePlayback, StartSkipsOnlyOnAPressEdge) {
    struct Case {
        const char* name;
        // Pad word by time since the movie began (ms).
        std::function<std::uint16_t(std::int64_t)> pad;
        bool skipped;
    };
    const std::uint16_t start = static_cast<std::uint16_t>(0xFFFF & ~padbit::kStart);
    const std::vector<Case> cases = {
        {"held from the start and never let go", [&](std::int64_t) { return start; }, false},
        {"held, released, pressed at 300 ms",
         [&](std::int64_t ms) { return (ms < 100 || ms >= 300) ? start : std::uint16_t{0xFFFF}; }, true},
        {"pressed at 500 ms", [&](std::int64_t ms) { return ms >= 500 ? start : std::uint16_t{0xFFFF}; }, true},
        {"other buttons do nothing",
         [&](std::int64_t) { return static_cast<std::uint16_t>(0xFFFF & ~padbit::kCross & ~padbit::kSelect); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const std::int64_t begin = h.clock;
        h.pad = [&](std::int64_t now) { return c.pad((now - begin) / kMs); };
        EXPECT_EQ(h.play(brackenfold::movie::makeSampleMovie(1)), c.skipped);
        const std::string tail = c.skipped ? "movie: skipped FE/MOVIES/INTRO.STR\n" : "movie: completed FE/MOVIES/INTRO.STR\n";
        EXPECT_EQ(h.out.str(), "movie: playing FE/MOVIES/INTRO.STR\n" + tail);
        if (c.skipped) {
            // Within a frame of the press.
            const std::int64_t pressMs = std::string(c.name).find("300") != std::string::npos ? 300 : 500;
            EXPECT_LE((h.clock - begin) / kMs, pressMs + 2);
            EXPECT_LT(h.shownAt.size(), 15u);
        }
    }
}

TEST(MoviePlayback, DamagedMoviesThrowAfterTheFirstLine) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> truncated = brackenfold::movie::makeSampleMovie(1);
    truncated.resize(100);
    std::vector<std::uint8_t> zeros(2352 * 20, 0);
    const std::vector<Case> cases = {{"empty", {}}, {"a partial sector", truncated}, {"no movie sectors", zeros}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        EXPECT_THROW(h.play(c.bytes), brackenfold::core::Error);
        EXPECT_EQ(h.out.str(), "movie: playing FE/MOVIES/INTRO.STR\n");
        EXPECT_TRUE(h.shownAt.empty());
    }
}

// The two damaged sample movies the run-mode tests put on their discs: a
// frame rate above 120 is refused before anything is shown; a picture sector
// the decoder refuses halfway ends playback when the frame queue reaches it,
// five frames ahead of the one shown.
TEST(MoviePlayback, TheDamagedSampleMoviesFailWithTheirMessages) {
    using brackenfold::movie::MovieDamage;
    struct Case {
        const char* name;
        MovieDamage damage;
        std::string message;
        std::size_t shown;
    };
    const std::vector<Case> cases = {
        {"frame rate", MovieDamage::FrameRate, "STR stream has an invalid video frame rate", 0},
        {"sector", MovieDamage::Sector, "Cannot decode STR video frame at sector <n>: bad MDEC header", 25},
    };
    // The damaged picture is frame 31 of the sample's 60; the message names
    // the sector that completes it (its last chunk).
    const auto lastSectorOfFrame = [](const std::vector<std::uint8_t>& movie, std::uint32_t frame) {
        const auto le16 = [&](std::size_t at) { return movie[at] | (movie[at + 1] << 8); };
        for (std::size_t at = 0; at + 2352 <= movie.size(); at += 2352) {
            const bool video =
                movie[at + 24] == 0x60 && movie[at + 25] == 0x01 && movie[at + 26] == 0x01 && movie[at + 27] == 0x80;
            const std::uint32_t number = static_cast<std::uint32_t>(le16(at + 32) | (le16(at + 34) << 16));
            if (video && number == frame && le16(at + 28) == le16(at + 30) - 1) return std::to_string(at / 2352);
        }
        return std::string("none");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> movie = brackenfold::movie::makeSampleMovie(4);
        brackenfold::movie::damageMovie(movie, c.damage);
        if (c.damage == MovieDamage::FrameRate) {
            // 60 frames over seven sound sectors of 2,016 frames at 37,800 Hz.
            EXPECT_NEAR(media::StrMovieDecoder::create(std::vector<std::uint8_t>(movie))->fps(),
                        60.0 / (7 * 2016.0 / 37800.0), 1e-9);
        }
        Harness h;
        try {
            h.play(std::move(movie));
            ADD_FAILURE() << "no error";
        } catch (const brackenfold::core::Error& e) {
            std::string expected = c.message;
            if (const std::size_t n = expected.find("<n>"); n != std::string::npos)
                expected.replace(n, 3, lastSectorOfFrame(brackenfold::movie::makeSampleMovie(4), 31));
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_EQ(h.out.str(), "movie: playing FE/MOVIES/INTRO.STR\n");
        EXPECT_EQ(h.shownAt.size(), c.shown);
    }
}

TEST(MoviePlayback, FrameQueueDecodesAtMostFiveAhead) {
    MovieAudioQueue silent(false);
    MovieFrameQueue queue;
    queue.decoder = media::StrMovieDecoder::create(brackenfold::movie::makeSampleMovie(1));
    const auto total = queue.decoder->videoFrameTotal();
    queue.fill(silent);
    EXPECT_EQ(queue.frames.size(), 5u);
    EXPECT_FALSE(queue.ended);
    std::uint64_t taken = 0;
    while (!queue.frames.empty()) {
        queue.frames.pop_front();
        ++taken;
        queue.fill(silent);
        EXPECT_LE(queue.frames.size(), 5u);
    }
    EXPECT_EQ(taken, total);
    EXPECT_TRUE(queue.ended);
    EXPECT_TRUE(silent.draining); // the end of the stream finishes the sound
}

} // namespace
