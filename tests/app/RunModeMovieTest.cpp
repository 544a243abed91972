// Movies in run mode, end to end: the sample asks for its STR movie right
// after start-up (after its sound has started), and the program plays it in
// a real window on a private Xvfb display with OpenAL Soft's wave driver as
// the sound card. The picture is read back from the X server and compared
// with the movie's own frames as the media decoder gives them, scaled the way
// the window shows them; the sound is measured in the WAV file the driver
// writes; START goes in through XTEST.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "RunModeSound.hpp"
#include "RunModeSupport.hpp"
#include "brackenfold/app/EmbeddedNotices.hpp"
#include "brackenfold/host/NoticeViewer.hpp"
#include "brackenfold/host/TextRender.hpp"
#include "brackenfold/media/StrMovieDecoder.hpp"

namespace {

using namespace runmode;
namespace media = brackenfold::media;

const std::string kBadFrameRate = std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-movie-bad-frame-rate.cue";
const std::string kDamagedSector = std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-movie-damaged-sector.cue";
// What the sample asks for, as the program plays it (backslashes made slashes).
const std::string kMoviePath = "/FE/MOVIES/SAMPLE.STR;1";

// A 854 x 480 render target shows the 4:3 movie 640 x 480 in the middle:
// black bars of 107 columns on the left and 107 on the right.
constexpr int kWindowWidth = 854;
constexpr int kWindowHeight = 480;
constexpr int kMovieLeft = 107;
constexpr int kMovieWidth = 640;
// A read-back shows a movie frame when it differs from the frame scaled as
// above by at most this much per channel: on average (rounding in the
// filter), and at any point.
constexpr double kMeanErrorLimit = 1.0;
constexpr double kWorstErrorLimit = 4.0;
// A read-back takes the picture at some moment between the clock readings
// around it; one that took longer than this tells too little about when, and
// is taken again. On a machine at a load of 40 (8 cores) three read-backs in
// four took under 200 ms and the slowest 625 ms; 250 ms is under four of the
// movie's frames.
constexpr auto kReadBackLimit = std::chrono::milliseconds(250);

// The sample movie's frames as the media decoder gives them.
struct MovieFrames {
    std::vector<media::StrVideoFrame> frames;
    double fps = 0;
};

const MovieFrames& sampleMovieFrames() {
    static const MovieFrames movie = [] {
        std::ifstream in(BRACKENFOLD_SAMPLE_MOVIE, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        MovieFrames m;
        auto decoder = media::StrMovieDecoder::create(std::move(bytes));
        m.fps = decoder->fps();
        while (media::StrPacket packet = decoder->nextPacket()) {
            if (auto* frame = std::get_if<media::StrVideoFrame>(&*packet)) m.frames.push_back(std::move(*frame));
        }
        return m;
    }();
    return movie;
}

// The window pixel (x, y) that a 320 x 240 frame stretched to 640 x 480 at
// (107, 0) gives with linear filtering: texel centres at half-integers, edges
// clamped, rows top first (the presenter flips the texture upright).
std::array<double, 3> expectedPixel(const media::StrVideoFrame& frame, int x, int y) {
    const double u = (x - kMovieLeft + 0.5) / 2.0 - 0.5;
    const double v = (y + 0.5) / 2.0 - 0.5;
    const int x0 = static_cast<int>(std::floor(u));
    const int y0 = static_cast<int>(std::floor(v));
    const double a = u - x0;
    const double b = v - y0;
    const auto texel = [&](int tx, int ty, int c) {
        tx = std::clamp(tx, 0, static_cast<int>(frame.width) - 1);
        ty = std::clamp(ty, 0, static_cast<int>(frame.height) - 1);
        return static_cast<double>(frame.rgba[(static_cast<std::size_t>(ty) * frame.width + tx) * 4 + c]);
    };
    std::array<double, 3> rgb{};
    for (int c = 0; c < 3; ++c) {
        rgb[c] = (1 - a) * (1 - b) * texel(x0, y0, c) + a * (1 - b) * texel(x0 + 1, y0, c) +
                 (1 - a) * b * texel(x0, y0 + 1, c) + a * b * texel(x0 + 1, y0 + 1, c);
    }
    return rgb;
}

// How a read-back compares with one movie frame, on a grid of points inside
// the movie's area (the rectangle `skip` left out).
struct FrameMatch {
    std::size_t frame = 0;
    double meanError = 1e9; // mean absolute difference per channel
    double worstError = 1e9;
    double nextMeanError = 1e9; // the mean of the frame that comes closest after it
};

struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

FrameMatch bestFrame(const Pixels& pixels, const Box& skip) {
    const MovieFrames& movie = sampleMovieFrames();
    FrameMatch best;
    for (std::size_t f = 0; f < movie.frames.size(); ++f) {
        double total = 0, worst = 0;
        std::size_t count = 0;
        for (int y = 3; y < kWindowHeight; y += 6) {
            for (int x = kMovieLeft + 3; x < kMovieLeft + kMovieWidth; x += 6) {
                if (skip.contains(x, y)) continue;
                const auto want = expectedPixel(movie.frames[f], x, y);
                const auto& got = pixels[static_cast<std::size_t>(y) * kWindowWidth + x];
                for (const double d :
                     {std::abs(got.red - want[0]), std::abs(got.green - want[1]), std::abs(got.blue - want[2])}) {
                    total += d;
                    worst = std::max(worst, d);
                    ++count;
                }
            }
        }
        const double mean = total / static_cast<double>(count);
        if (mean < best.meanError) {
            best = FrameMatch{f, mean, worst, best.meanError};
        } else {
            best.nextMeanError = std::min(best.nextMeanError, mean);
        }
    }
    return best;
}

// Pixels of the two bars (outside `skip`) that are not black.
std::size_t litBarPixels(const Pixels& pixels, const Box& skip) {
    std::size_t lit = 0;
    for (int y = 0; y < kWindowHeight; ++y) {
        for (int x = 0; x < kWindowWidth; ++x) {
            if (x >= kMovieLeft && x < kMovieLeft + kMovieWidth) continue;
            if (skip.contains(x, y)) continue;
            const auto& p = pixels[static_cast<std::size_t>(y) * kWindowWidth + x];
            if (p.red != 0 || p.green != 0 || p.blue != 0) ++lit;
        }
    }
    return lit;
}

// Interleaved stereo without its silent frames (both channels 0).
std::vector<std::int16_t> withoutSilence(const std::vector<std::int16_t>& samples) {
    std::vector<std::int16_t> heard;
    heard.reserve(samples.size());
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        if (samples[i] == 0 && samples[i + 1] == 0) continue;
        heard.push_back(samples[i]);
        heard.push_back(samples[i + 1]);
    }
    return heard;
}

// Root mean square of both channels over frames [begin, end).
double rmsLevel(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end) {
    double sum = 0;
    end = std::min(end, samples.size() / 2);
    if (end <= begin) return 0;
    for (std::size_t i = 2 * begin; i < 2 * end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(2 * (end - begin)));
}

bool hasLine(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (l == line) return true;
    return false;
}

class RunModeMovieTest : public RunModeTest {
protected:
    std::vector<std::string> arguments(const std::string& cue, const std::string& size) const {
        return {"--game",        cue,
                "--data-root",   (temp.path() / "root").string(),
                "--run",         "--interpreter-cpu",
                "--window-size", size,
                "--render-size", size};
    }
    // Waits (by deadline) until standard output holds `text`.
    static bool waitForOutput(Program& program, const std::string& text, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (program.out().find(text) != std::string::npos) return true;
            if (!program.running()) return program.out().find(text) != std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST(SampleMovieFrames, TheOracleHasTheSampleMovie) {
    // Four seconds of test card at 15 frames a second, whose box moves.
    const MovieFrames& movie = sampleMovieFrames();
    ASSERT_EQ(movie.frames.size(), 60u);
    EXPECT_NEAR(movie.fps, 15.0, 0.01);
    EXPECT_NE(movie.frames[10].rgba, movie.frames[30].rgba);
}

// The movie in the window at two moments: each read-back is one of the
// movie's frames, fitted 4:3 between black bars, with the debug overlay
// drawn over it; the second is as many frames on as the time between them
// asks for at 15 frames a second. A read-back takes the picture at some
// moment between the clock readings around it (a busy machine makes it
// long), so the time between the two pictures is known only within those
// readings; the count of frames must fit that span, which a read-back longer
// than kReadBackLimit never widens (it is taken again). Its tone (440 Hz
// left, 660 Hz right) is in the WAV for the movie's four seconds, and the
// game goes on after it.
TEST_F(RunModeMovieTest, TheSampleMoviePlaysInTheWindowFittedToFourByThreeWithItsTone) {
    const MovieFrames& movie = sampleMovieFrames();
    ASSERT_EQ(movie.frames.size(), 60u);
    const fs::path wav = temp.path() / "played.wav";
    std::vector<std::string> args = arguments(kBreakAfter90, "854x480");
    args.push_back("--debug-overlay");
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), wav));
    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();

    // The overlay's block at the top left (nine lines of at most 32
    // characters at scale 2) is left out of the comparisons and checked on
    // its own: the overlay's two colours only, some of it text.
    const Box overlay{0, 0, 8 + 32 * 12 + 16, 8 + 9 * 18 + 16};
    const brackenfold::host::Rgb overlayBackground{12, 18, 12};
    const brackenfold::host::Rgb overlayForeground{180, 255, 180};

    struct Seen {
        std::chrono::steady_clock::time_point before, after; // around the read-back
        FrameMatch match;
        std::size_t litBars = 0;
        std::size_t overlayText = 0;
        std::size_t overlayBackground = 0;
    };
    std::vector<Seen> seen;
    FrameMatch closest; // for the message when no frame matches
    std::size_t slowReadBacks = 0; // taken again
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (run.running() && std::chrono::steady_clock::now() < deadline && seen.size() < 2) {
        // The second read-back two seconds after the first (the movie lasts four).
        if (!seen.empty() && std::chrono::steady_clock::now() - seen.front().after < 2s) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        const auto before = std::chrono::steady_clock::now();
        int width = 0, height = 0;
        const Pixels pixels = display->grab(*window, width, height);
        const auto after = std::chrono::steady_clock::now();
        if (width != kWindowWidth || height != kWindowHeight || pixels.empty()) continue;
        if (after - before > kReadBackLimit) {
            ++slowReadBacks;
            continue;
        }
        const FrameMatch match = bestFrame(pixels, overlay);
        if (match.meanError < closest.meanError) closest = match;
        // Black (the fade, the start) or the game's picture: no movie frame.
        if (match.meanError > kMeanErrorLimit || match.worstError > kWorstErrorLimit) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        // The last frame stays on screen while the movie's sound drains: it
        // tells nothing about the rate (and the movie is over).
        if (match.frame + 1 == movie.frames.size()) break;
        // The first two frames stay on screen longer while the player's first
        // upload and draw are slow on a busy machine: a start, not a rate.
        if (seen.empty() && match.frame < 2) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        Seen s{before, after, match, litBarPixels(pixels, overlay), 0, 0};
        for (int y = 8; y < overlay.bottom - 16; ++y) {
            for (int x = 8; x < 8 + 18 * 12 + 16; ++x) {
                const auto& p = pixels[static_cast<std::size_t>(y) * kWindowWidth + x];
                if (samePixel(p, overlayForeground)) ++s.overlayText;
                if (samePixel(p, overlayBackground)) ++s.overlayBackground;
            }
        }
        seen.push_back(s);
    }
    ASSERT_EQ(seen.size(), 2u) << "the movie's frames were not seen in the window; closest: frame " << closest.frame
                               << " mean " << closest.meanError << " worst " << closest.worstError << "; "
                               << slowReadBacks << " read-backs slower than the limit\n"
                               << run.out() << run.err();
    for (const Seen& s : seen) {
        SCOPED_TRACE("frame " + std::to_string(s.match.frame));
        // No other frame would pass: the frame shown is told apart from its
        // neighbours (the box moves 6 pixels a frame).
        EXPECT_GT(s.match.nextMeanError, 1.5 * kMeanErrorLimit);
        EXPECT_EQ(s.litBars, 0u) << "the bars beside a 4:3 movie are black";
        EXPECT_GT(s.overlayText, 500u) << "the debug overlay is drawn over the movie";
        EXPECT_GT(s.overlayBackground, 5'000u);
    }
    // The pictures were taken between `shortestApart` and `longestApart` (at
    // most 2 x kReadBackLimit apart); three frames of slack for a player held
    // up a moment before a frame.
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    const double shortestApart = seconds(seen[1].before - seen[0].after);
    const double longestApart = seconds(seen[1].after - seen[0].before);
    const double frames = static_cast<double>(seen[1].match.frame) - static_cast<double>(seen[0].match.frame);
    EXPECT_GE(frames, shortestApart * 15.0 - 3.0) << "frames " << seen[0].match.frame << " and " << seen[1].match.frame
                                                  << ", " << shortestApart << " to " << longestApart << " s apart";
    EXPECT_LE(frames, longestApart * 15.0 + 3.0) << "frames " << seen[0].match.frame << " and " << seen[1].match.frame
                                                 << ", " << shortestApart << " to " << longestApart << " s apart";

    const std::optional<int> status = run.wait(90s);
    ASSERT_TRUE(status) << "the run did not end";
    EXPECT_EQ(*status, 0) << run.err();
    const std::string out = run.out();
    EXPECT_TRUE(hasLine(out, "movie: playing " + kMoviePath)) << out;
    EXPECT_TRUE(hasLine(out, "movie: completed " + kMoviePath)) << out;
    EXPECT_TRUE(hasLine(out, "movie_requests=1")) << out;
    EXPECT_TRUE(hasLine(out, "movie_request=" + kMoviePath + " outcome=played")) << out;
    // The game went on to its breakpoint after the movie, drawing frames.
    EXPECT_NE(out.find("guest_stop=breakpoint"), std::string::npos) << out;
    EXPECT_GT(reportValue(out, "full_host_presentations"), 30u) << out;
    EXPECT_EQ(run.err().find("continuing without playback"), std::string::npos) << run.err();

    // The tone, in quarter-second windows: the longest run of windows with
    // 440 Hz on the left and 660 Hz on the right lasts about the movie's
    // four seconds (the game's own voice sounds the same on both sides).
    // Measured in what was heard without the device's silence: a busy
    // machine may run the movie's sound dry for a moment, and a window with
    // such a pause in it reads a pitch a little off (a phase jump where the
    // pause was), so the pitch is the windows' median: a player at the
    // wrong rate moves every window.
    const std::vector<std::int16_t> samples = withoutSilence(wavSamples(wav));
    const std::size_t quarter = 44'100 / 4;
    std::size_t run440 = 0, longest = 0;
    std::vector<double> lefts, rights;
    for (std::size_t begin = 0; begin + quarter <= samples.size() / 2; begin += quarter) {
        const double left = crossingFrequency(samples, 0, begin, begin + quarter);
        const double right = crossingFrequency(samples, 1, begin, begin + quarter);
        const bool tone = std::abs(left - 440.0) < 3.0 && std::abs(right - 660.0) < 3.0;
        run440 = tone ? run440 + 1 : 0;
        if (tone) {
            lefts.push_back(left);
            rights.push_back(right);
        }
        longest = std::max(longest, run440);
    }
    EXPECT_GE(longest, 14u) << "at least 3.5 s of the movie's tone";
    EXPECT_LE(longest, 17u) << "at most the movie's 4 s and a window";
    const auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    ASSERT_FALSE(lefts.empty());
    EXPECT_NEAR(median(lefts), 440.0, 0.5);
    EXPECT_NEAR(median(rights), 660.0, 0.5);
}

// The game's sound starts once and runs on around the movie: from its first
// sound to the fade before the movie, and from the movie's sound to the end
// of the tune after it, the recording holds no silence of 100 ms; and nothing
// the game ended comes back after the movie (the boot sound's square wave
// would stand far above the tune). A hand-off that waits for a slow
// presentation or a slow game leaves its gap only now and then, on a busy
// machine: so three runs, and every one of them must show no gap.
TEST_F(RunModeMovieTest, TheGamesSoundRunsWithoutAPauseAroundTheMovieAndNothingComesBackAfterIt) {
    const fs::path wav = temp.path() / "played.wav";
    const std::size_t hundredMs = 4'410;
    std::string gaps;
    bool whole = true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt + 1));
        fs::remove(wav);
        Program run(arguments(kBreakAfter90, "640x480"), temp.path(), display->name(),
                    writeWaveConfig(temp.path(), wav));
        const std::optional<int> status = run.wait(120s);
        ASSERT_TRUE(status) << "the run did not end";
        ASSERT_EQ(*status, 0) << run.err();
        ASSERT_TRUE(hasLine(run.out(), "movie: completed " + kMoviePath)) << run.out();

        const std::vector<std::int16_t> samples = wavSamples(wav);
        const std::vector<std::int32_t> frames = stereoFrames(samples);
        const FrameSpan tone = movieTone(samples);
        ASSERT_GE(tone.end - tone.begin, 14u * 44'100 / 4) << "the movie's tone was not found";
        std::size_t first = firstSounding(frames);
#if defined(__SANITIZE_ADDRESS__)
        // A sanitizer build boots the game at the edge of real time, and the
        // output may run dry during the boot: there the check starts a second
        // after the first sound, where the game keeps up again, and still
        // covers the fade and the black before the movie.
        first += 44'100;
#endif
        // Before the movie: the last quarter second before the tone's first
        // whole window is the hand-over to the movie, not the game's sound.
        ASSERT_LT(first + 44'100 / 4, tone.begin) << "no game sound before the movie";
        const std::vector<std::int32_t> before(frames.begin() + static_cast<std::ptrdiff_t>(first),
                                               frames.begin() + static_cast<std::ptrdiff_t>(tone.begin - 44'100 / 4));
        // The movie and the tune after it, to the game's last sound.
        const std::vector<std::int32_t> after(frames.begin() + static_cast<std::ptrdiff_t>(tone.begin), frames.end());
        const std::size_t silenceBefore = longestInnerSilence(before);
        const std::size_t silenceAfter = longestInnerSilence(after);
        whole = whole && silenceBefore < hundredMs && silenceAfter < hundredMs;
        gaps += " run " + std::to_string(attempt + 1) + ": " + std::to_string(silenceBefore) + " frames before, " +
                std::to_string(silenceAfter) + " after;";
        const std::size_t last = tone.begin + (after.size() - firstSounding({after.rbegin(), after.rend()}));
        ASSERT_GT(last, tone.end + 44'100) << "the tune after the movie was not heard";
        // The tune after the movie, in tenths of a second: never the boot
        // sound's level (its square wave alone is about 16,000).
        double loudest = 0;
        for (std::size_t at = tone.end; at + hundredMs <= std::min(last, tone.end + 2 * 44'100); at += hundredMs)
            loudest = std::max(loudest, rmsLevel(samples, at, at + hundredMs));
        EXPECT_LT(loudest, 10'000.0) << "a loud sound after the movie";
        EXPECT_GT(loudest, 1'000.0) << "the tune after the movie";
    }
    EXPECT_TRUE(whole) << "silences of 100 ms or more in the game's sound (longest, in frames at 44,100 Hz):" << gaps;
}

// A window that stands still in the middle of the movie (its X server
// stopped for 0.8 s, as a busy desktop may hold it) leaves the movie's sound
// whole: the sound thread keeps feeding it from what was decoded ahead, so
// from the tone's first quarter second to its last the recording holds no
// silence of 100 ms.
TEST_F(RunModeMovieTest, TheMoviesSoundPlaysOnWhileTheWindowStandsStill) {
    const fs::path wav = temp.path() / "played.wav";
    Program run(arguments(kBreakAfter90, "640x480"), temp.path(), display->name(), writeWaveConfig(temp.path(), wav));
    ASSERT_TRUE(waitForOutput(run, "movie: playing " + kMoviePath, 120s)) << run.out() << run.err();
    // Into the middle of the movie's four seconds, then the window stands still.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::kill(display->pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(800ms);
    ::kill(display->pid(), SIGCONT);
    const std::optional<int> status = run.wait(120s);
    ASSERT_TRUE(status) << "the run did not end";
    ASSERT_EQ(*status, 0) << run.err();
    ASSERT_TRUE(hasLine(run.out(), "movie: completed " + kMoviePath)) << run.out();

    const std::vector<std::int16_t> samples = wavSamples(wav);
    const FrameSpan tone = movieToneExtent(samples);
    ASSERT_GE(tone.end - tone.begin, 3u * 44'100) << "the movie's tone was not heard to its end";
    const std::vector<std::int32_t> frames = stereoFrames(samples);
    const std::vector<std::int32_t> movie(frames.begin() + static_cast<std::ptrdiff_t>(tone.begin),
                                          frames.begin() + static_cast<std::ptrdiff_t>(tone.end));
    EXPECT_LT(longestInnerSilence(movie), 4'410u) << "the longest silence in the movie's sound, in frames";
}

// The bindings file's "Jump" (Space, the pad's Cross) makes the sample's
// player jump, and neither it nor Square (J, the sample's effect) leaves a
// sound behind: a second after the presses the recording is at the music's
// level again.
TEST_F(RunModeMovieTest, CrossJumpsAndNoButtonLeavesASoundBehind) {
    const fs::path wav = temp.path() / "played.wav";
    std::vector<std::string> args = arguments(BRACKENFOLD_SAMPLE_CUE, "640x480");
    args.insert(args.end(), {"--input-trace", "--motion-trace"});
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), wav));
    const std::optional<Window> window = startPlaying(run);
    ASSERT_TRUE(window) << run.out() << run.err();

    // The keys the written bindings file gives the buttons it calls "Jump"
    // and "Punch".
    const auto keyAfter = [&](const std::string& comment) {
        std::istringstream lines(shelltest::readFile(temp.path() / "root" / "input.ini"));
        for (std::string line; std::getline(lines, line);) {
            if (line != "# " + comment) continue;
            std::getline(lines, line);
            std::string key = line.substr(line.find("= ") + 2);
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            return std::make_pair(line.substr(0, line.find(' ')), key);
        }
        return std::make_pair(std::string(), std::string());
    };
    const auto [jumpButton, jumpKey] = keyAfter("Jump");
    const auto [punchButton, punchKey] = keyAfter("Punch");
    ASSERT_EQ(jumpButton, "keyboard.cross");
    ASSERT_EQ(punchButton, "keyboard.square");

    const auto pressUntil = [&](const std::string& key, const std::string& seen, bool onStandardError) {
        for (int tries = 0; tries < 5; ++tries) {
            const std::size_t from = onStandardError ? run.err().size() : run.out().size();
            holdKey(key);
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < end && run.running()) {
                const std::string text = onStandardError ? run.err() : run.out();
                if (text.find(seen, from) != std::string::npos) return true;
                std::this_thread::sleep_for(20ms);
            }
        }
        return false;
    };
    // Motion lines (one a game frame) from `from` on standard error.
    const auto framesSince = [&](std::size_t from) {
        const std::string err = run.err();
        std::size_t count = 0;
        for (std::size_t at = err.find("motion_frame ", from); at != std::string::npos;
             at = err.find("motion_frame ", at + 1))
            ++count;
        return count;
    };
    const auto waitForFrames = [&](std::size_t from, std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (framesSince(from) < count && run.running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return framesSince(from) >= count;
    };

    // Jump: the player leaves the ground (negative y) and lands again.
    ASSERT_TRUE(pressUntil(jumpKey, " py=-", true)) << "the player did not jump";
    const std::size_t jumped = run.err().rfind(" py=-");
    const auto landUntil = std::chrono::steady_clock::now() + 30s;
    while (run.err().find(" py=0 ", jumped) == std::string::npos && run.running() &&
           std::chrono::steady_clock::now() < landUntil)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(run.err().find(" py=0 ", jumped), std::string::npos) << "the player did not land";

    // Punch: the pad word with only Square down reaches the game, and the
    // player stays on the ground for the two seconds of game frames that
    // follow before the window closes.
    ASSERT_TRUE(pressUntil(punchKey, "pad1_active_low=0x7FFF", false)) << run.out();
    const std::size_t punched = run.err().size();
    ASSERT_TRUE(waitForFrames(punched, 60));
    EXPECT_EQ(run.err().find(" py=-", punched), std::string::npos) << "Square made the player jump";
    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0);

    // The recording: the music's level just after the movie (before any
    // press) against its level at the end, more than a second after both.
    const std::vector<std::int16_t> samples = wavSamplesToEnd(wav);
    const std::vector<std::int32_t> frames = stereoFrames(samples);
    const FrameSpan tone = movieTone(samples);
    ASSERT_GT(tone.end, 0u) << "the movie's tone was not found";
    const std::size_t tenth = 4'410;
    // Measured over what was heard: a busy machine may leave the output dry
    // for a moment as the game's sound comes back.
    const std::vector<std::int16_t> heard = withoutSilence(
        {samples.begin() + static_cast<std::ptrdiff_t>(2 * std::min(tone.end + tenth, frames.size())),
         samples.begin() + static_cast<std::ptrdiff_t>(2 * std::min(tone.end + 5 * tenth, frames.size()))});
    const double music = rmsLevel(heard, 0, heard.size() / 2);
    std::size_t last = frames.size();
    while (last > 0 && frames[last - 1] == 0) --last;
    ASSERT_GT(last, tone.end + 30 * tenth) << "too little sound after the movie";
    const double end = rmsLevel(samples, last - 5 * tenth, last);
    EXPECT_GT(music, 1'000.0);
    EXPECT_LT(end, 2 * music) << "music " << music << ", at the end " << end;
}

// F5, F6, F7 or F8 while the movie plays: the game, waiting for the movie,
// takes the save or the switch at once, and its toast is read back from the
// window over the movie's frames (the toast at the top right, a movie frame
// around it). A quick save taken then, loaded, plays the movie again.
TEST_F(RunModeMovieTest, AKeyPressedDuringTheMovieShowsItsToastOverTheMovie) {
    struct Case {
        std::string key, toast, line; // the line on standard error, when one
    };
    for (const Case& c : {Case{"F5", "QUICK SAVE CREATED", "quick_save=written path="},
                          Case{"F6", "TIMESTAMPED SAVE CREATED", "quick_save=written path="},
                          Case{"F7", "60 HZ NEEDS RETIME FLAGS", ""}, Case{"F8", "WIDESCREEN CULL ON", ""}}) {
        SCOPED_TRACE(c.key);
        const fs::path dir = temp.path() / c.key;
        fs::create_directories(dir / "root");
        Program run({"--game", BRACKENFOLD_SAMPLE_CUE, "--data-root", (dir / "root").string(), "--run",
                     "--interpreter-cpu", "--window-size", "854x480", "--render-size", "854x480"},
                    dir, display->name(), writeWaveConfig(dir, dir / "played.wav"));
        const std::optional<Window> window = waitForWindow(run);
        ASSERT_TRUE(window) << run.err();
        focus(*window, 0ms);
        ASSERT_TRUE(waitForOutput(run, "movie: playing " + kMoviePath, 60s)) << run.out() << run.err();

        // The toast as the window draws it (scale 2 in a window of 854 x
        // 480), 8 pixels from the top right corner.
        const brackenfold::host::TextImage toast = brackenfold::host::rasterizeToast(c.toast, 2);
        ASSERT_FALSE(toast.empty());
        const int left = kWindowWidth - static_cast<int>(toast.width) - 8;
        const Box toastBox{left, 8, left + static_cast<int>(toast.width), 8 + static_cast<int>(toast.height)};
        const auto toastOverMovie = [&](const Pixels& pixels) {
            for (std::uint32_t y = 0; y < toast.height; ++y) {
                for (std::uint32_t x = 0; x < toast.width; ++x) {
                    const std::uint8_t* want = &toast.rgba[(static_cast<std::size_t>(y) * toast.width + x) * 4];
                    const auto& got = pixels[static_cast<std::size_t>(8 + y) * kWindowWidth + left + x];
                    if (got.red != want[0] || got.green != want[1] || got.blue != want[2]) return false;
                }
            }
            const FrameMatch match = bestFrame(pixels, toastBox);
            return match.meanError <= kMeanErrorLimit && match.worstError <= kWorstErrorLimit;
        };

        // The key goes down and up while the movie plays. A press that the
        // end of the movie overtook is a failure of this key, and the next
        // key is still tried: every run checks every key.
        holdKey(c.key);
        if (run.out().find("movie: completed") != std::string::npos) {
            ADD_FAILURE() << "the movie ended before the key was let go\n" << run.out() << run.err();
            display->closeWindow(*window);
            run.wait(20s);
            continue;
        }
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!seen && run.running() && std::chrono::steady_clock::now() < deadline &&
               run.out().find("movie: completed") == std::string::npos) {
            int width = 0, height = 0;
            const Pixels pixels = display->grab(*window, width, height);
            seen = width == kWindowWidth && height == kWindowHeight && !pixels.empty() && toastOverMovie(pixels);
            if (!seen) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(seen) << "no toast over the movie\n" << run.err();
        if (!c.line.empty()) {
            EXPECT_NE(run.err().find(c.line), std::string::npos) << run.err();
        }
        EXPECT_TRUE(waitForOutput(run, "movie: completed " + kMoviePath, 30s)) << run.out();
        if (c.key == "F5") {
            // The save holds the game at its movie call: loaded, it plays
            // the movie again.
            bool loaded = false;
            for (int tries = 0; tries < 5 && !loaded; ++tries) {
                holdKey("F9");
                const auto until = std::chrono::steady_clock::now() + 5s;
                while (!loaded && run.running() && std::chrono::steady_clock::now() < until) {
                    loaded = run.err().find("quick_load=restored path=") != std::string::npos;
                    std::this_thread::sleep_for(20ms);
                }
            }
            ASSERT_TRUE(loaded) << run.err();
            const auto moviesPlayed = [&] {
                const std::string out = run.out();
                std::size_t count = 0;
                for (std::size_t at = out.find("movie: playing "); at != std::string::npos;
                     at = out.find("movie: playing ", at + 1))
                    ++count;
                return count;
            };
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (moviesPlayed() < 2 && run.running() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(20ms);
            EXPECT_EQ(moviesPlayed(), 2u) << run.out();
        }
        display->closeWindow(*window);
        EXPECT_EQ(run.wait(20s), 0);
    }
}

// START (Return) while the movie plays skips it; the game's picture comes
// back and the game runs on, and the START still held when the movie ended
// never reaches the game.
TEST_F(RunModeMovieTest, StartSkipsTheMovieAndTheGameResumes) {
    std::vector<std::string> args = arguments(kBreakAfter90, "640x480");
    args.push_back("--input-trace");
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();
    focus(*window, 0ms);
    ASSERT_TRUE(waitForOutput(run, "movie: playing " + kMoviePath, 60s)) << run.out() << run.err();

    bool skipped = false;
    for (int tries = 0; tries < 4 && !skipped && run.out().find("movie: completed") == std::string::npos; ++tries) {
        holdKey("Return");
        skipped = waitForOutput(run, "movie: skipped " + kMoviePath, 2s);
    }
    ASSERT_TRUE(skipped) << run.out() << run.err();
    const auto skippedAt = std::chrono::steady_clock::now();

    // The game's picture again: its clear colour (0x10, 0x20, 0x30) in a
    // corner, where the movie has its grey ramp.
    const bool gamePicture = waitForPicture(run, *window, [](const Pixels& pixels) {
        const auto corner = pixelAt(pixels, 20, 460);
        return std::abs(corner.red - 0x10) <= 10 && std::abs(corner.green - 0x20) <= 10 &&
               std::abs(corner.blue - 0x30) <= 10;
    });
    EXPECT_TRUE(gamePicture) << "the game's picture did not come back";
    EXPECT_LT(std::chrono::steady_clock::now() - skippedAt, 20s);

    const std::optional<int> status = run.wait(90s);
    ASSERT_TRUE(status) << "the run did not end";
    EXPECT_EQ(*status, 0) << run.err();
    const std::string out = run.out();
    EXPECT_EQ(out.find("movie: completed"), std::string::npos) << out;
    EXPECT_TRUE(hasLine(out, "movie_request=" + kMoviePath + " outcome=skipped")) << out;
    EXPECT_NE(out.find("guest_stop=breakpoint"), std::string::npos) << out;
    // The game never saw START: the key that skipped the movie stayed
    // released for it until it was let go.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("pad1_active_low=", 0) == 0) {
            EXPECT_EQ(line.find("start"), std::string::npos) << line;
        }
    }
}

// The pad is read while the movie plays: "L" opens the notices viewer over
// the movie's frames, Escape closes it again, before the movie has ended.
TEST_F(RunModeMovieTest, TheNoticesViewerOpensOverThePlayingMovie) {
    using namespace brackenfold;
    Program run(arguments(BRACKENFOLD_SAMPLE_CUE, "640x480"), temp.path(), display->name(),
                writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();
    focus(*window, 0ms);
    ASSERT_TRUE(waitForOutput(run, "movie: playing " + kMoviePath, 60s)) << run.out() << run.err();

    // The first page as the viewer lays it out for 640 x 480, centred.
    const host::TextImage page = firstNoticePage(640, 480);
    ASSERT_FALSE(page.empty());
    const int left = (640 - static_cast<int>(page.width)) / 2;
    const int top = 480 - (480 - static_cast<int>(page.height)) / 2 - static_cast<int>(page.height);
    const auto pageShown = [&](const Pixels& pixels) { return imageMismatches(pixels, page, left, top) == 0; };

    // The key goes down and up while the movie plays (a press that the end
    // of the movie overtakes proves nothing).
    holdKey("l");
    ASSERT_EQ(run.out().find("movie: completed"), std::string::npos) << "the movie ended before the key was let go";
    ASSERT_TRUE(waitForPicture(run, *window, pageShown)) << "the notices page is not on screen";
    holdKey("Escape");
    EXPECT_TRUE(waitForPicture(run, *window, [&](const Pixels& pixels) { return !pageShown(pixels); }));
    EXPECT_TRUE(waitForOutput(run, "movie: completed " + kMoviePath, 30s)) << run.out();
    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0);
}

// A movie the player refuses, before its first frame (a frame rate above
// 120) or halfway through (a picture sector the decoder refuses): the
// player's message on standard error, and the game goes on to its
// breakpoint, drawing its frames.
TEST_F(RunModeMovieTest, AMovieThePlayerRefusesEndsWithItsMessageAndTheGameGoesOn) {
    struct Case {
        std::string name;
        std::string cue;
        std::string message;
        // Sound-processor time advanced with the movie's: none when it fails
        // before playing; about eight frames' worth when the middle frame
        // fails, decoded some 1.5 s of sound (22 frames) ahead of the one
        // shown.
        double advancedFrom, advancedTo; // seconds
    };
    const std::vector<Case> cases = {
        {"bad-frame-rate", kBadFrameRate, "STR stream has an invalid video frame rate", 0.0, 0.0},
        {"damaged-sector", kDamagedSector, "Cannot decode STR video frame at sector 309: bad MDEC header", 0.3, 1.2},
    };
    // Both at once, each in a folder of its own.
    std::vector<std::unique_ptr<Program>> runs;
    for (const Case& c : cases) {
        const fs::path dir = temp.path() / c.name;
        fs::create_directories(dir / "root");
        runs.push_back(
            std::make_unique<Program>(std::vector<std::string>{"--game", c.cue, "--data-root", (dir / "root").string(),
                                                               "--run", "--interpreter-cpu", "--window-size", "640x480",
                                                               "--render-size", "640x480", "--frame-trace"},
                                      dir, display->name(), writeWaveConfig(dir, dir / "played.wav")));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Program& run = *runs[i];
        const std::optional<int> status = run.wait(120s);
        ASSERT_TRUE(status) << "the run did not end";
        EXPECT_EQ(*status, 0) << run.err();
        const std::string out = run.out();
        const std::string err = run.err();
        EXPECT_NE(err.find("movie: " + kMoviePath + ": " + cases[i].message + "; continuing without playback\n"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(hasLine(out, "movie: playing " + kMoviePath)) << out;
        EXPECT_EQ(out.find("movie: completed"), std::string::npos) << out;
        EXPECT_TRUE(hasLine(out, "movie_request=" + kMoviePath + " outcome=failed")) << out;
        EXPECT_NE(out.find("guest_stop=breakpoint"), std::string::npos) << out;
        EXPECT_GT(reportValue(out, "full_host_presentations"), 30u) << out;
        // The hand-off's trace: the sample's boot sound (voice 0) is still
        // in its release and its music (pad chord 1 to 3, bass 4, lead 5)
        // loops, so the game's sound fade before the movie gives up after
        // its 3 s (the frames rendered for it follow the clock, a lead
        // ahead, but only as fast as the output takes them); the ring was
        // emptied into the output.
        const std::uint64_t faded = reportValue(err, "movie_pre_audio_voice_mask=0x3f frames");
        EXPECT_GE(faded, 88'200u) << err;
        EXPECT_LE(faded, 132'300u) << err;
        EXPECT_NE(err.find(" timed_out=1\nmovie_guest_audio_samples_discarded=0\n"), std::string::npos) << err;
        const std::uint64_t advanced = reportValue(err, "movie_guest_audio_frames_advanced");
        EXPECT_GE(static_cast<double>(advanced), cases[i].advancedFrom * 44'100) << err;
        EXPECT_LE(static_cast<double>(advanced), cases[i].advancedTo * 44'100) << err;
    }
}

} // namespace
