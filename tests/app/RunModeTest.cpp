// Run mode end to end: the program plays the sample in a real window on a
// private Xvfb display (Mesa llvmpipe) with OpenAL Soft's wave driver as the
// sound card. The picture is read back from the X server, the sound from the
// WAV file the driver writes, keys go in through XTEST.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RunModeSound.hpp"
#include "RunModeSupport.hpp"
#include "support/PrivateDisplay.hpp"
#include "support/ShellTestSupport.hpp"
#include "brackenfold/app/EmbeddedNotices.hpp"
#include "brackenfold/host/NoticeViewer.hpp"
#include "brackenfold/host/TextRender.hpp"
#include "support/TestFiles.hpp"

namespace {

using namespace runmode;

TEST_F(RunModeTest, PlaysTheSampleInAWindowWithItsSoundAndReportsWhenTheGameStops) {
    const fs::path wav = temp.path() / "played.wav";
    const fs::path runCapture = temp.path() / "mixed.wav";
    std::vector<std::string> args = runArguments(kBreakAfter90NoMovie);
    args.insert(args.end(), {"--audio-capture", runCapture.string()});
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), wav));
    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();

    // The picture on screen once the game draws: the sample's cube in the
    // middle of its clear colour (0x10, 0x20, 0x30), each display pixel a
    // 2 x 2 block of the window.
    bool cubeSeen = false;
    // A sanitizer build on a busy machine may take seconds to draw.
    const auto lookUntil = std::chrono::steady_clock::now() + 30s;
    while (!cubeSeen && run.running() && std::chrono::steady_clock::now() < lookUntil) {
        std::this_thread::sleep_for(30ms);
        int width = 0, height = 0;
        const auto pixels = display->grab(*window, width, height);
        if (width != 640 || height != 480 || pixels.empty()) continue;
        auto at = [&](int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; };
        auto near = [](int v, int want) { return std::abs(v - want) <= 10; };
        const auto corner = at(20, 460);
        if (!(near(corner.red, 0x10) && near(corner.green, 0x20) && near(corner.blue, 0x30))) continue;
        // A face: every channel either off or at the faces' 0xC0.
        const auto centre = at(320, 240);
        auto faceChannel = [&](int v) { return v <= 24 || near(v, 0xC0); };
        cubeSeen = faceChannel(centre.red) && faceChannel(centre.green) && faceChannel(centre.blue) &&
                   std::max({centre.red, centre.green, centre.blue}) >= 0xB0;
    }
    EXPECT_TRUE(cubeSeen) << "no frame with the cube on the clear colour";

    const std::optional<int> status = run.wait(60s);
    ASSERT_TRUE(status) << "the run did not end";
    EXPECT_EQ(*status, 0) << run.err();
    const std::string out = run.out();
    EXPECT_NE(out.find("presentation_rate=60 (host display) display_refresh_rate=60 swap_interval=0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("guest_stop="), std::string::npos) << out;
    EXPECT_NE(out.find("audio_device=open audio_starved="), std::string::npos) << out;
    // Every presentation period of the run (at least 3 s: 90 game frames at
    // 30 Hz) is presented or counted as dropped; how many are presented
    // depends on how fast the machine draws (a busy machine's software
    // renderer may spend seconds on one frame).
    EXPECT_GT(reportValue(out, "scheduled_host_presentations") + reportValue(out, "dropped_host_presentations"), 120u)
        << out;
    EXPECT_GE(reportValue(out, "full_host_presentations"), 1u) << out;
    EXPECT_EQ(reportValue(out, "scheduled_host_presentations"),
              reportValue(out, "full_host_presentations") + reportValue(out, "repeated_host_presentations"));
    EXPECT_GT(reportValue(out, "frame_mailbox_published"), 30u) << out;
    EXPECT_NE(out.find("average_host_presentation_ms="), std::string::npos);

    // The sound: the sample's music, exactly as a probe mixes it for the
    // same disc (the run's own capture says how many guest frames it mixed),
    // played whole: the probe's frames in order, with nothing dropped and
    // only the device's silence in between.
    const fs::path probeDir = temp.path() / "probe";
    fs::create_directories(probeDir);
    Program probe({"--game", kBreakAfter90NoMovie, "--data-root", (temp.path() / "root").string(), "--probe-guest",
                   "--interpreter-cpu", "--guest-budget", "400000000", "--audio-capture",
                   (probeDir / "capture.wav").string()},
                  probeDir, "", probeDir / "none.conf");
    ASSERT_EQ(probe.wait(60s), 0) << probe.err();
    EXPECT_EQ(reportValue(out, "audio_ring_dropped"), 0u) << out;
    EXPECT_EQ(reportValue(out, "audio_dropped_submissions"), 0u) << out;
    const std::vector<std::int32_t> played = stereoFrames(wavSamples(wav));
    const std::vector<std::int32_t> runMix = stereoFrames(wavSamples(runCapture));
    std::vector<std::int32_t> mixed = stereoFrames(wavSamples(probeDir / "capture.wav"));
    EXPECT_EQ(reportValue(out, "audio_capture=" + runCapture.string() + " frames"), runMix.size()) << out;
    ASSERT_GE(mixed.size(), runMix.size()) << "the probe ran at least as many frames";
    mixed.resize(runMix.size());
    EXPECT_TRUE(mixed == runMix) << "the run's guest mixed what the probe mixed";
    // Music for nearly all of the run's 3 s: the boot sound, then the tune.
    const std::size_t start = firstSounding(mixed);
    ASSERT_LT(start, 44'100u / 2) << "sound within half a second of the guest's start";
    ASSERT_GT(mixed.size() - start, 2 * 44'100u);
    EXPECT_LT(longestInnerSilence(mixed), 4'410u) << "the music has no pause of 100 ms";

    const PlayedAgainstMixed match = matchPlayed(played, mixed);
    EXPECT_FALSE(match.foreign) << "the run played other sound at mixed frame " << match.foreignAt;
    // The game's last sound is played out before the report: every frame,
    // but for at most a block still in the driver when the device closed.
    EXPECT_GE(match.matched + 2'048, mixed.size()) << match.matched << " of " << mixed.size();
    // Placed independently: a block of the music one second in sits where
    // the walk found it.
    const std::size_t at = start + 44'100;
    ASSERT_GT(match.matched, at + 2'048);
    const std::vector<std::int32_t> piece(mixed.begin() + static_cast<std::ptrdiff_t>(at),
                                          mixed.begin() + static_cast<std::ptrdiff_t>(at + 2'048));
    const std::size_t placed = crossCorrelationOffset(played, piece);
    EXPECT_EQ(placed, match.playedIndex[at]);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), played.begin() + static_cast<std::ptrdiff_t>(placed)))
        << "the block sits there sample for sample";
    // Heard soon: the played file starts when the device opens, with the
    // window, and the game's first sound (a quarter of a second into its
    // boot) plays within two seconds of that, however long the first
    // presentations take.
#if !defined(__SANITIZE_ADDRESS__)
    // (A sanitizer build boots the game at the edge of real time.)
    EXPECT_LT(match.playedIndex[start], 2 * 44'100u) << "first sound at played frame " << match.playedIndex[start];
#endif
}

TEST_F(RunModeTest, ClosingTheWindowWhileTheGameRunsEndsWithStatusZeroAndNoReport) {
    const fs::path capture = temp.path() / "mixed.wav";
    std::vector<std::string> args = runArguments(BRACKENFOLD_SAMPLE_CUE);
    args.insert(args.end(), {"--audio-capture", capture.string()});
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(run.running()) << run.out() << run.err();
    display->closeWindow(*window);
    const std::optional<int> status = run.wait(20s);
    ASSERT_TRUE(status) << "closing did not end the run";
    EXPECT_EQ(*status, 0) << run.err();
    EXPECT_EQ(run.out().find("guest_stop="), std::string::npos) << "no report after a close";
    // The guest's mix until the close is kept (its boot, until the movie's
    // hand-off holds it): whole vertical blanks of it.
    const std::vector<std::int16_t> mixed = wavSamples(capture);
    EXPECT_GT(mixed.size(), 0u);
    EXPECT_EQ(mixed.size() % (2 * 735), 0u);
}

// The window's close ends the process inside the layer: output that could not
// be written still makes it a failure, with one line that says why.
TEST_F(RunModeTest, ClosingTheWindowWithStandardOutputLostEndsWithStatusOne) {
    Program run(runArguments(BRACKENFOLD_SAMPLE_CUE), temp.path(), display->name(),
                writeWaveConfig(temp.path(), temp.path() / "played.wav"), BRACKENFOLD_EXECUTABLE, {}, "/dev/full");
    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();
    display->closeWindow(*window);
    const std::optional<int> status = run.wait(20s);
    ASSERT_TRUE(status) << "closing did not end the run";
    EXPECT_EQ(*status, 1) << run.err();
    const std::vector<std::string> errors = shelltest::linesStartingWith(run.err(), "brackenfold: error: ");
    EXPECT_EQ(errors,
              std::vector<std::string>{"brackenfold: error: cannot write standard output: No space left on device"})
        << run.err();
}

TEST_F(RunModeTest, KeysThroughXtestReachTheGamesPad) {
    std::vector<std::string> args = runArguments(BRACKENFOLD_SAMPLE_CUE);
    args.push_back("--input-trace");
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = startPlaying(run);
    ASSERT_TRUE(window) << run.out() << run.err();
    // "D" is the pad's right (the default movement keys), held long enough
    // for several vertical blanks.
    std::string pressed;
    // A sanitizer build on a busy machine may take a while to read the pad.
    const auto pressUntil = std::chrono::steady_clock::now() + 30s;
    while (pressed.empty() && run.running() && std::chrono::steady_clock::now() < pressUntil) {
        const std::string display_ = "DISPLAY=" + display->name();
        const std::string command = display_ + " xdotool keydown d sleep 0.3 keyup d";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::this_thread::sleep_for(200ms);
        const std::string out = run.out();
        const std::size_t at = out.find("pad1_active_low=0xFFDF");
        if (at != std::string::npos) pressed = out.substr(at, out.find('\n', at) - at);
    }
    EXPECT_NE(pressed.find("right"), std::string::npos) << run.out();
    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0);
}

// "--debug-overlay": the overlay's nine lines (scale 2 in a 640 x 480 window,
// 6 x 9-unit cells with a 4-unit margin) 8 pixels from the top left, in its
// two colours; "0" hides it.
TEST_F(RunModeTest, DebugOverlayIsDrawnAtItsPlaceAndZeroHidesIt) {
    std::vector<std::string> args = runArguments(BRACKENFOLD_SAMPLE_CUE);
    args.push_back("--debug-overlay");
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();

    const brackenfold::host::Rgb background{12, 18, 12};
    const brackenfold::host::Rgb foreground{180, 255, 180};
    // Nine lines are 9 x 18 + 16 = 178 pixels high; the shortest possible
    // longest line ("HOST 60HZ VANTORIA") makes it at least 18 x 12 + 16 wide.
    const int right = 8 + 18 * 12 + 16;
    const int bottom = 8 + 178;
    const auto overlayShown = [&](const Pixels& pixels) {
        std::size_t lit = 0;
        for (int y = 8; y < bottom; ++y) {
            for (int x = 8; x < right; ++x) {
                const auto p = pixelAt(pixels, x, y);
                if (samePixel(p, foreground)) {
                    ++lit;
                } else if (!samePixel(p, background)) {
                    return false;
                }
            }
        }
        // The "G" that starts the first line: its top row lights units 1 to 3
        // of the cell at unit (4, 4); the game's picture lies around the block.
        return lit > 500 && samePixel(pixelAt(pixels, 8 + 8, 8 + 8), background) &&
               samePixel(pixelAt(pixels, 8 + 10, 8 + 8), foreground) &&
               samePixel(pixelAt(pixels, 8 + 15, 8 + 9), foreground) &&
               !samePixel(pixelAt(pixels, 8 + 8, bottom + 2), background) &&
               !samePixel(pixelAt(pixels, 4, 100), background);
    };
    EXPECT_TRUE(waitForPicture(run, *window, overlayShown)) << run.err();
    // The status is refreshed for every frame: the speed line leaves
    // "SPEED MEASURING" after the 4-second window.

    focus(*window);
    const auto overlayGone = [&](const Pixels& pixels) {
        for (int y = 8; y < bottom; ++y) {
            for (int x = 8; x < right; ++x) {
                const auto p = pixelAt(pixels, x, y);
                if (samePixel(p, background) || samePixel(p, foreground)) return false;
            }
        }
        return true;
    };
    bool gone = false;
    for (int tries = 0; tries < 5 && !gone; ++tries) {
        holdKey("0");
        gone = waitForPicture(run, *window, overlayGone);
    }
    EXPECT_TRUE(gone);
    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0);
}

// "L" opens the notices viewer on the first embedded notice, centred in the
// window; while it is open the game's pad stays released; Escape closes it
// and the keys reach the game again.
TEST_F(RunModeTest, LOpensTheNoticesViewerWhichKeepsThePadFromTheGame) {
    using namespace brackenfold;
    std::vector<std::string> args = runArguments(BRACKENFOLD_SAMPLE_CUE);
    args.push_back("--input-trace");
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = startPlaying(run);
    ASSERT_TRUE(window) << run.out() << run.err();

    // The first page as the viewer lays it out for 640 x 480.
    const host::TextImage page = firstNoticePage(640, 480);
    ASSERT_FALSE(page.empty());
    ASSERT_LE(page.width, 640u);
    ASSERT_LE(page.height, 480u);
    const int left = (640 - static_cast<int>(page.width)) / 2;
    // Centred from the bottom, as the picture is drawn.
    const int top = 480 - (480 - static_cast<int>(page.height)) / 2 - static_cast<int>(page.height);
    const auto pageShown = [&](const Pixels& pixels) { return imageMismatches(pixels, page, left, top) == 0; };

    bool open = false;
    for (int tries = 0; tries < 5 && !open; ++tries) {
        holdKey("l");
        open = waitForPicture(run, *window, pageShown);
    }
    ASSERT_TRUE(open) << "the notices page is not on screen";

    // "J" (the pad's square, which the viewer does not use) while the viewer
    // is open: the game's pad word never changes, so the trace prints nothing.
    const std::size_t before = run.out().size();
    holdKey("j");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.out().find("pad1_active_low=", before), std::string::npos) << run.out().substr(before);
    EXPECT_TRUE(waitForPicture(run, *window, pageShown)) << "the viewer closed on a game key";

    holdKey("Escape");
    EXPECT_TRUE(waitForPicture(run, *window, [&](const Pixels& pixels) { return !pageShown(pixels); }));
    std::string pressed;
    for (int tries = 0; tries < 5 && pressed.empty(); ++tries) {
        holdKey("j");
        std::this_thread::sleep_for(200ms);
        const std::string out = run.out();
        const std::size_t at = out.find("pad1_active_low=0x7FFF", before);
        if (at != std::string::npos) pressed = out.substr(at, out.find('\n', at) - at);
    }
    EXPECT_NE(pressed.find("square"), std::string::npos) << run.out();
    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0);
}

// F5 and F9 pressed on the window reach the guest thread at a vertical blank:
// the quick save is written to the saves folder, then loaded back, and the
// game goes on running.
TEST_F(RunModeTest, QuickSaveAndQuickLoadKeysSaveAndRestoreTheMachine) {
    Program run(runArguments(BRACKENFOLD_SAMPLE_CUE), temp.path(), display->name(),
                writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = startPlaying(run);
    ASSERT_TRUE(window) << run.out() << run.err();
    auto pressUntil = [&](const std::string& key, const std::string& line) {
        // A loaded machine may take a while to reach the next vertical blank.
        for (int tries = 0; tries < 8; ++tries) {
            const std::string command = "DISPLAY=" + display->name() + " xdotool key " + key;
            if (std::system(command.c_str()) != 0) return false;
            for (int i = 0; i < 40; ++i) {
                std::this_thread::sleep_for(100ms);
                if (run.err().find(line) != std::string::npos) return true;
            }
        }
        return false;
    };
    const fs::path save = temp.path() / "root" / "saves" / "quick-save.qvrs";
    ASSERT_TRUE(pressUntil("F5", "quick_save=written path=" + save.string() + " bytes=")) << run.err();
    EXPECT_TRUE(fs::is_regular_file(save));
    ASSERT_TRUE(pressUntil("F9", "quick_load=restored path=" + save.string() + " vblank=")) << run.err();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(run.running()) << run.err();
    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0);
}

// "input.ini" is read when the window opens: a malformed line ends the
// program with status 1, its line number and the file; a missing file is one
// line and the defaults.
TEST_F(RunModeTest, TheBindingsFileIsReadWhenTheWindowOpens) {
    const fs::path bad = temp.path() / "bad.ini";
    shelltest::writeFile(bad, "# pad\nkeyboard.cross = X\nkeyboard.circle\n");
    std::vector<std::string> args = runArguments(kBreakAfter90);
    args.insert(args.end(), {"--input-config", bad.string()});
    Program broken(args, temp.path(), display->name(), temp.path() / "none.conf");
    EXPECT_EQ(broken.wait(30s), 1);
    EXPECT_NE(broken.err().find("brackenfold: error: invalid input configuration line 3 of " + bad.string() + "\n"),
              std::string::npos)
        << broken.err();
    EXPECT_EQ(broken.out().find("guest_stop="), std::string::npos);

    const fs::path missing = temp.path() / "missing.ini";
    args = runArguments(kBreakAfter90);
    args.insert(args.end(), {"--input-config", missing.string()});
    Program plays(args, temp.path(), display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    EXPECT_EQ(plays.wait(120s), 0) << plays.err();
    EXPECT_NE(plays.err().find("input config not found, using defaults: " + missing.string() + "\n"), std::string::npos)
        << plays.err();
    EXPECT_NE(plays.out().find("guest_stop=breakpoint"), std::string::npos);
}

TEST_F(RunModeTest, AGuestFailureEndsTheRunWithStatusOneAfterTheJoinAndNoReport) {
    const std::string cue = std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-cd-overread-30.cue";
    Program run(runArguments(cue), temp.path(), display->name(), temp.path() / "none.conf");
    const std::optional<int> status = run.wait(60s);
    ASSERT_TRUE(status) << "the run did not end";
    EXPECT_EQ(*status, 1) << run.err();
    EXPECT_NE(run.err().find("brackenfold: error: Disc sector request is too large\n"), std::string::npos) << run.err();
    EXPECT_NE(run.out().find("presentation_rate="), std::string::npos) << "the window was open";
    EXPECT_EQ(run.out().find("guest_stop="), std::string::npos) << "no report after a failure";
}

TEST_F(RunModeTest, CaptureFrameWritesTheFinalPictureOfAProbe) {
    Program probe({"--game", kBreakAfter90, "--data-root", (temp.path() / "root").string(), "--probe-guest",
                   "--interpreter-cpu", "--guest-budget", "400000000", "--capture-frame", "--window-size", "640x480",
                   "--render-size", "640x480"},
                  temp.path(), display->name(), temp.path() / "none.conf");
    ASSERT_EQ(probe.wait(60s), 0) << probe.err();
    const std::string out = probe.out();
    const std::size_t report = out.find("guest_stop=");
    const std::size_t capture = out.find("frame_capture=SCREENSHOT.BMP\n");
    ASSERT_NE(report, std::string::npos) << out;
    ASSERT_NE(capture, std::string::npos) << out;
    EXPECT_LT(report, capture) << "the report comes first";

    std::ifstream in(temp.path() / "SCREENSHOT.BMP", std::ios::binary);
    const std::vector<std::uint8_t> bmp((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bmp.size(), 54u + 640u * 480u * 4u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    auto pixel = [&](int x, int y) {
        const std::size_t i = 54 + (static_cast<std::size_t>(479 - y) * 640 + x) * 4;
        return PrivateDisplay::Rgb{bmp[i + 2], bmp[i + 1], bmp[i]};
    };
    auto near = [](int v, int want) { return std::abs(v - want) <= 10; };
    const auto corner = pixel(20, 460);
    EXPECT_TRUE(near(corner.red, 0x10) && near(corner.green, 0x20) && near(corner.blue, 0x30))
        << corner.red << "," << corner.green << "," << corner.blue;
    const auto centre = pixel(320, 240);
    EXPECT_GE(std::max({centre.red, centre.green, centre.blue}), 0xB0) << "the cube in the middle";
}

TEST_F(RunModeTest, WithoutADisplayRunModeEndsWithStatusOneAndSaysWhy) {
    Program run(runArguments(BRACKENFOLD_SAMPLE_CUE), temp.path(), "", temp.path() / "none.conf");
    const std::optional<int> status = run.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(run.err().find("brackenfold: error: "), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("run mode needs a display"), std::string::npos) << run.err();
    EXPECT_EQ(run.out().find("cpu_backend="), std::string::npos) << "refused before the session starts";
}

} // namespace
