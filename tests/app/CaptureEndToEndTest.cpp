// Publication dumps and their replay through the built program: a probe of
// the sample writes one published frame as a screenshot, a GP0 dump and its
// VRAM, and "--replay-capture" draws that dump again in a window of its own
// (each run on a private Xvfb display). Damaged dumps are refused before any
// window exists.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/LineShape.hpp"
#include "support/ShellTestSupport.hpp"
#include "brackenfold/host/Gp0Capture.hpp"

namespace {

using shelltest::linesOf;

namespace fs = std::filesystem;
using namespace brackenfold;

using Outcome = shelltest::RunResult;

// Runs the program in `directory`, on its own Xvfb display when `display`.
Outcome runIn(const fs::path& directory, std::vector<std::string> arguments, bool display) {
    shelltest::RunOptions options;
    if (display) {
        options.wrapper = {std::string(BRACKENFOLD_SOURCE_DIR) + "/tests/support/run-with-xvfb"};
#if defined(__SANITIZE_ADDRESS__)
        // Mesa unloads its software driver with the last OpenGL context, and
        // LeakSanitizer then reports the driver's own allocations from an
        // unknown module that no suppression can name. The windowed runs skip
        // the leak check; the same program paths without a window keep it.
        const char* old = std::getenv("ASAN_OPTIONS");
        options.set = {{"ASAN_OPTIONS", std::string(old != nullptr ? old : "") + ":detect_leaks=0"}};
#endif
    } else {
        options.unset = {"DISPLAY"};
    }
    return shelltest::runProgram(arguments, directory, options);
}

bool hasLine(const std::string& text, const std::string& line) {
    const auto lines = linesOf(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string lineStartingWith(const std::string& text, const std::string& prefix) {
    for (const std::string& line : linesOf(text))
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

std::vector<std::string> probeArguments(const fs::path& directory) {
    return {"--game",       std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue",
            "--probe-guest", "--guest-budget",
            "400000000",    "--data-root",
            (directory / "data").string()};
}

std::vector<std::uint8_t> pixelsOf(const std::string& bmp) { return {bmp.begin() + 54, bmp.end()}; }

TEST(CaptureEndToEndTest, APublishedFrameReplaysToTheSameScreenshot) {
    shelltest::TempDir temp("brackenfold-capture");
    std::vector<std::string> args = probeArguments(temp.path());
    for (const char* extra : {"--publication-dump", "30", "--timing-trace", "--frame-trace"}) args.push_back(extra);
    const Outcome probe = runIn(temp.path(), args, true);
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_TRUE(shelltest::matchesShape(lineStartingWith(probe.out, "display_refresh_rate="), "display_refresh_rate={d}"))
        << probe.out;
    EXPECT_TRUE(hasLine(probe.out, "vantoria_publication_dump=30"));
    EXPECT_EQ(probe.out.find("vantoria_publication_dump=31"), std::string::npos);
    // Every publication is presented, and timed with "--timing-trace".
    std::uint64_t presents = 0;
    for (const std::string& line : linesOf(probe.err)) {
        if (line.rfind("vantoria_present_sequence=", 0) != 0) continue;
        EXPECT_TRUE(shelltest::matchesShape(line, "vantoria_present_sequence={d} present_us={d} packets={d} segments={d}"))
            << line;
        EXPECT_EQ(std::stoull(line.substr(26)), ++presents);
    }
    EXPECT_GE(presents, 90u);

    // The dump holds the frame the frame trace describes.
    const host::Gp0Capture dump = host::readGp0Capture(temp.path() / "PUBLISHED_VANTR.GP0");
    const std::string stats = lineStartingWith(probe.out, "gpu_frame_sequence=30 ");
    ASSERT_FALSE(stats.empty());
    std::ostringstream area;
    area << " display=" << dump.x << ',' << dump.y << ',' << dump.width << 'x' << dump.height << ' ';
    EXPECT_NE(stats.find(area.str()), std::string::npos) << stats;
    EXPECT_NE(stats.find(" packets=" + std::to_string(dump.packets.size()) + " "), std::string::npos) << stats;
    const std::string published = shelltest::readFile(temp.path() / "PUBLISHED_VANTR.BMP");
    ASSERT_EQ(published.size(), 54u + 1280u * 720u * 4u); // the default 1280 x 720 window

    // The replay: its lines, then the same picture.
    const Outcome replay = runIn(temp.path(), {"--replay-capture", "PUBLISHED_VANTR.GP0"}, true);
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_TRUE(hasLine(replay.out, "replay_capture=PUBLISHED_VANTR.GP0"));
    EXPECT_TRUE(hasLine(replay.out, "replay_packets=" + std::to_string(dump.packets.size())));
    EXPECT_TRUE(hasLine(replay.out, "replay_display=" + std::to_string(dump.x) + "," + std::to_string(dump.y) + "," +
                                        std::to_string(dump.width) + "x" + std::to_string(dump.height)));
    EXPECT_TRUE(hasLine(replay.out, "frame_capture=SCREENSHOT.BMP"));
    const std::string screenshot = shelltest::readFile(temp.path() / "SCREENSHOT.BMP");
    ASSERT_EQ(screenshot.size(), published.size());
    EXPECT_EQ(screenshot.substr(0, 54), published.substr(0, 54));
    // Tolerance: at most 2 levels per channel on at most 0.1 % of the pixels
    // (rasterisation may differ where the segments met); found 0 here.
    const std::vector<std::uint8_t> a = pixelsOf(published), b = pixelsOf(screenshot);
    std::size_t differing = 0, lit = 0;
    int largest = 0;
    for (std::size_t i = 0; i < a.size(); i += 4) {
        int d = 0;
        for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(a[i + c]) - int(b[i + c])));
        largest = std::max(largest, d);
        differing += d != 0 ? 1 : 0;
        lit += (a[i] | a[i + 1] | a[i + 2]) != 0 ? 1 : 0;
    }
    EXPECT_LE(differing, a.size() / 4 / 1000) << "largest difference " << largest;
    if (differing > 0) {
        EXPECT_LE(largest, 2);
    }
    // A real picture: the 4:3 image is lit, the bars beside it are black.
    EXPECT_GT(lit, 960u * 720u / 2);
    const std::size_t leftBar = (360 * 1280 + 80) * 4, middle = (360 * 1280 + 640) * 4;
    EXPECT_EQ(a[leftBar] | a[leftBar + 1] | a[leftBar + 2], 0);
    EXPECT_NE(a[middle] | a[middle + 1] | a[middle + 2], 0);
}

TEST(CaptureEndToEndTest, DamagedDumpsAreRefusedBeforeAnyWindow) {
    shelltest::TempDir temp("brackenfold-capture");
    const std::vector<std::uint16_t> vram(host::kVramHalfwords, 0x7FFF);
    const fs::path good = temp.path() / "good.GP0";
    const std::vector<host::Gp0Packet> packets = {{0x02FFFFFF, 0, 0x00F00140}};
    host::writeGp0Dump(good, {0, 0, 320, 240}, packets, vram);
    auto damaged = [&](const std::string& name, std::uint32_t x) {
        std::string bytes = shelltest::readFile(good);
        bytes[4] = static_cast<char>(x);
        bytes[5] = static_cast<char>(x >> 8);
        shelltest::writeFile(temp.path() / (name + ".GP0"), bytes);
        return temp.path() / (name + ".GP0");
    };
    const fs::path outside = damaged("outside", 800); // 800 + 320 > 1024
    fs::copy_file(temp.path() / "good.VRAM", temp.path() / "outside.VRAM");
    const fs::path lonely = damaged("lonely", 0);     // no companion
    struct Case {
        fs::path path;
        std::string message;
    };
    for (const Case& c : {Case{outside, "invalid display area in GP0 dump: " + outside.string()},
                          Case{lonely, "unable to open the matching VRAM snapshot: " +
                                           (temp.path() / "lonely.VRAM").string() + ": No such file or directory"}}) {
        SCOPED_TRACE(c.path.string());
        // No display at all: a window attempt would fail differently.
        const Outcome run = runIn(temp.path(), {"--replay-capture", c.path.string()}, false);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "brackenfold: error: " + c.message + "\n");
        EXPECT_EQ(run.out.find("replay_capture="), std::string::npos);
        EXPECT_FALSE(fs::exists(temp.path() / "SCREENSHOT.BMP"));
    }
}

TEST(CaptureEndToEndTest, AnUnwritableDumpEndsTheProbeWithItsPath) {
    shelltest::TempDir temp("brackenfold-capture");
    fs::create_directories(temp.path() / "PUBLISHED_VANTR.GP0");
    std::vector<std::string> args = probeArguments(temp.path());
    args.push_back("--publication-dump");
    args.push_back("3");
    const Outcome probe = runIn(temp.path(), args, true);
    EXPECT_EQ(probe.status, 1);
    EXPECT_NE(probe.err.find("brackenfold: error: unable to write PUBLISHED_VANTR.GP0: Is a directory\n"),
              std::string::npos)
        << probe.err;
    EXPECT_EQ(probe.out.find("vantoria_publication_dump="), std::string::npos);
    EXPECT_EQ(probe.out.find("guest_stop="), std::string::npos); // no report after a failed run
    EXPECT_FALSE(fs::exists(temp.path() / "PUBLISHED_VANTR.VRAM"));
}

// A dump of a frame the run never publishes is an output that was asked for
// and not made: the report is printed, then one error line says which frame
// was not reached and how many were, and the status is 1.
TEST(CaptureEndToEndTest, ADumpOfAFrameTheRunNeverReachesFailsTheRun) {
    shelltest::TempDir temp("brackenfold-capture");
    // The disc stops the game at a breakpoint after some thirty frames.
    const Outcome probe = runIn(temp.path(),
                                {"--game", std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-30.cue",
                                 "--probe-guest", "--guest-budget", "400000000", "--data-root",
                                 (temp.path() / "data").string(), "--publication-dump", "100000", "--timing-trace"},
                                true);
    EXPECT_EQ(probe.status, 1) << probe.err;
    EXPECT_NE(probe.out.find("guest_stop="), std::string::npos) << "the report comes first";
    const std::size_t presents = shelltest::linesStartingWith(probe.err, "vantoria_present_sequence=").size();
    EXPECT_GT(presents, 1u) << "the probe publishes frames before the game stops";
    const std::vector<std::string> errors = shelltest::linesStartingWith(probe.err, "brackenfold: error: ");
    ASSERT_EQ(errors.size(), 1u) << probe.err;
    EXPECT_EQ(errors[0], "brackenfold: error: --publication-dump 100000: frame 100000 was not reached (the run "
                         "published " +
                             std::to_string(presents) + " frames); nothing was dumped");
    EXPECT_EQ(probe.out.find("vantoria_publication_dump="), std::string::npos);
    for (const char* name : {"PUBLISHED_VANTR.BMP", "PUBLISHED_VANTR.GP0", "PUBLISHED_VANTR.VRAM"})
        EXPECT_FALSE(fs::exists(temp.path() / name)) << name;
}

// Capture temporaries ("<name>.tmp-<pid>-<n>") that killed runs left in the
// working folder, in "build" and beside the audio capture are removed at
// start-up when their writer is dead; a live writer's (this test's) stay, as
// do other names, fixed ".tmp" names, links (never followed) and folders.
TEST(CaptureEndToEndTest, StartUpRemovesTheCaptureTemporariesOfDeadWriters) {
    shelltest::TempDir temp("brackenfold-capture");
    const std::string dead = std::to_string(brackenfold::test::deadProcessId());
    const std::string live = std::to_string(::getpid());
    const fs::path work = temp.path();
    fs::create_directories(work / "build");
    fs::create_directories(work / "sound");
    const fs::path victim = work / "victim.txt";
    shelltest::writeFile(victim, "precious");
    const std::vector<fs::path> removed = {
        work / ("SCREENSHOT.BMP.tmp-" + dead + "-0"),
        work / ("PUBLISHED_VANTR.BMP.tmp-" + dead + "-4"),
        work / ("PUBLISHED_VANTR.GP0.tmp-" + dead + "-1"),
        work / ("PUBLISHED_VANTR.VRAM.tmp-" + dead + "-2"),
        work / "build" / ("FLICKER_EVENT_1_7.BMP.tmp-" + dead + "-0"),
        work / "build" / ("FLICKER_EVENT_12_48.GP0.tmp-" + dead + "-3"),
        work / "build" / ("FLICKER_EVENT_2_1.VRAM.tmp-" + dead + "-9"),
        work / "sound" / ("capture.wav.tmp-" + dead + "-5"),
    };
    const std::vector<fs::path> kept = {
        work / ("SCREENSHOT.BMP.tmp-" + live + "-0"),
        work / "build" / ("FLICKER_EVENT_1_7.BMP.tmp-" + live + "-1"),
        work / "sound" / ("capture.wav.tmp-" + live + "-2"),
        work / "SCREENSHOT.BMP.tmp",
        work / ("notes.txt.tmp-" + dead + "-0"),
        work / "build" / ("FLICKER_EVENT_x_7.BMP.tmp-" + dead + "-0"),
        work / "build" / ("SCREENSHOT.BMP.tmp-" + dead + "-0"),
        work / "sound" / ("other.wav.tmp-" + dead + "-0"),
        work / ("capture.wav.tmp-" + dead + "-0"),
    };
    for (const fs::path& path : removed) shelltest::writeFile(path, "half a capture");
    for (const fs::path& path : kept) shelltest::writeFile(path, "kept");
    const fs::path link = work / ("SCREENSHOT.BMP.tmp-" + dead + "-7");
    fs::create_symlink(victim, link);
    const fs::path folder = work / "build" / ("FLICKER_EVENT_3_3.GP0.tmp-" + dead + "-0");
    fs::create_directory(folder);

    const Outcome probe = runIn(work,
                                {"--game", BRACKENFOLD_SAMPLE_CUE, "--probe-guest", "--guest-budget", "100000",
                                 "--data-root", (work / "data").string(), "--audio-capture", "sound/capture.wav"},
                                false);
    ASSERT_EQ(probe.status, 0) << probe.err;
    for (const fs::path& path : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const fs::path& path : kept) EXPECT_EQ(shelltest::readFile(path), "kept") << path;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(shelltest::readFile(victim), "precious");
    EXPECT_TRUE(fs::exists(work / "sound" / "capture.wav"));
}

} // namespace

namespace {

// Besides the log of a start without arguments, every start that opens the
// layer's window writes the layer's own log in the working folder; a start
// without a window writes none.
TEST(CaptureEndToEndTest, StartsWithTheLayersWindowWriteItsLogInTheWorkingFolder) {
    shelltest::TempDir temp("brackenfold-layer-log");
    const fs::path log = temp.path() / "Brackenfold PC.log";
    const std::string cue = std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue";
    const std::string root = (temp.path() / "data").string();

    const Outcome loadOnly = runIn(temp.path(), {"--game", cue, "--data-root", root}, true);
    ASSERT_EQ(loadOnly.status, 0) << loadOnly.err;
    const Outcome probe =
        runIn(temp.path(), {"--game", cue, "--data-root", root, "--probe-guest", "--guest-budget", "2000000"}, true);
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_FALSE(fs::exists(log));

    // The log is a new file in place of the last one: another name of what
    // held the log's name keeps its bytes.
    const fs::path notes = temp.path() / "notes.txt";
    shelltest::writeFile(notes, "precious");
    fs::create_hard_link(notes, log);
    const Outcome capture = runIn(
        temp.path(),
        {"--game", cue, "--data-root", root, "--probe-guest", "--guest-budget", "2000000", "--capture-frame"}, true);
    ASSERT_EQ(capture.status, 0) << capture.err;
    EXPECT_EQ(shelltest::readFile(log).rfind("[Vantor] Initialising", 0), 0u);
    EXPECT_EQ(shelltest::readFile(notes), "precious");
    EXPECT_EQ(fs::hard_link_count(log), 1u);
}

} // namespace
