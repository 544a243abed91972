// "--frame-capture-trace" in run mode: the program plays the sample in a real
// window on a private Xvfb display; the pad's L3 key (from the bindings file
// the program wrote) pressed through XTEST writes the capture ring below
// "build": three files per kept frame, whose pictures are what the window
// showed and whose GP0 dumps replay to the same picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LineShape.hpp"
#include "RunModeSupport.hpp"
#include "brackenfold/host/Gp0Capture.hpp"

namespace {

using shelltest::linesOf;
using shelltest::linesStartingWith;

using namespace runmode;
using brackenfold::host::Gp0Capture;
using brackenfold::host::readGp0Capture;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr std::size_t kBmpBytes = 54 + std::size_t{kWidth} * kHeight * 4;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 3;

// The value of `key` in a bindings file ("keyboard.l3 = F" gives "F").
std::string bindingOf(const fs::path& ini, const std::string& key) {
    for (std::string line : linesOf(shelltest::readFile(ini))) {
        line = line.substr(0, line.find('#'));
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t\r"));
            s.erase(s.find_last_not_of(" \t\r") + 1);
            return s;
        };
        if (trim(line.substr(0, eq)) == key) return trim(line.substr(eq + 1));
    }
    return "";
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Every FLICKER_EVENT_<event>_<i>.BMP, i = 1..count, decoded by ffmpeg into
// top-down RGB rows, one frame after the other.
std::string decodeRing(const fs::path& folder, int event, std::size_t count, const fs::path& into) {
    const std::string command = "ffmpeg -v error -y -start_number 1 -i '" + folder.string() + "/FLICKER_EVENT_" +
                                std::to_string(event) + "_%d.BMP' -frames:v " + std::to_string(count) +
                                " -f rawvideo -pix_fmt rgb24 '" + into.string() + "'";
    if (run(command) != 0) return "";
    return shelltest::readFile(into);
}

std::size_t differingPixels(std::string_view a, std::string_view b, int tolerance) {
    std::size_t differing = 0;
    for (std::size_t i = 0; i + 3 < std::min(a.size(), b.size()); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
            if (std::abs(int(std::uint8_t(a[i + c])) - int(std::uint8_t(b[i + c]))) > tolerance) {
                ++differing;
                break;
            }
        }
    }
    return differing;
}

class RunModeCaptureTest : public RunModeTest {
protected:
    // Presses `key` until the run prints its `event`th ring line; that line.
    // `beforePress`, when given, runs right before each press.
    std::string pressUntilEvent(Program& program, const std::string& key, int event,
                                const std::function<void()>& beforePress = {}) {
        const std::string prefix = "frame_capture_ring_event=" + std::to_string(event) + " ";
        for (int tries = 0; tries < 5 && program.running(); ++tries) {
            if (beforePress) beforePress();
            holdKey(key);
            const auto until = std::chrono::steady_clock::now() + 15s;
            while (std::chrono::steady_clock::now() < until && program.running()) {
                const auto lines = linesStartingWith(program.out(), prefix);
                if (!lines.empty()) return lines.front();
                std::this_thread::sleep_for(50ms);
            }
        }
        return "";
    }
};

TEST_F(RunModeCaptureTest, L3WritesTheRingsFramesAsTheWindowShowedThem) {
    const fs::path folder = temp.path() / "build";
    fs::create_directories(folder);
    std::vector<std::string> args = runArguments(BRACKENFOLD_SAMPLE_CUE);
    args.push_back("--frame-capture-trace");
    args.push_back("--input-trace");
    Program game(args, temp.path(), display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = startPlaying(game);
    ASSERT_TRUE(window) << game.out() << game.err();

    // The game's picture is up: the sample's clear colour in a corner.
    const auto drawing = [](const Pixels& pixels) {
        const auto corner = pixelAt(pixels, 20, 460);
        return std::abs(corner.red - 0x10) <= 10 && std::abs(corner.green - 0x20) <= 10 &&
               std::abs(corner.blue - 0x30) <= 10;
    };
    ASSERT_TRUE(waitForPicture(game, *window, drawing)) << game.err();

    // L3's key as the bindings file the program wrote into the data root
    // names it ("F"); xdotool takes the lower-case key name.
    std::string l3 = bindingOf(temp.path() / "root" / "input.ini", "keyboard.l3");
    ASSERT_EQ(l3.size(), 1u) << "keyboard.l3 = " << l3;
    l3[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(l3[0])));

    // What the window shows just before the press (read again before every
    // try, as a busy machine may miss one); the ring keeps 48 frames, far
    // more than the game draws in the time a press takes.
    int width = 0, height = 0;
    Pixels shown;
    const std::string first = pressUntilEvent(game, l3, 1, [&] { shown = display->grab(*window, width, height); });
    ASSERT_FALSE(first.empty()) << game.out() << game.err();
    ASSERT_EQ(width, kWidth);
    ASSERT_EQ(height, kHeight);
    // Again: the event number counts on, the ring is written again.
    const std::string second = pressUntilEvent(game, l3, 2);
    ASSERT_FALSE(second.empty()) << game.out() << game.err();

    // The trace lines: standard output, decimal, frames 1 to 48.
    EXPECT_TRUE(shelltest::matchesShape(first, "frame_capture_ring_event=1 frames={d}")) << first;
    EXPECT_TRUE(shelltest::matchesShape(second, "frame_capture_ring_event=2 frames={d}")) << second;
    const std::size_t frames1 = reportValue(first, "frames");
    const std::size_t frames2 = reportValue(second, "frames");
    ASSERT_GE(frames1, 1u);
    ASSERT_LE(frames1, 48u);
    ASSERT_GE(frames2, frames1);
    ASSERT_LE(frames2, 48u);
    EXPECT_EQ(game.err().find("frame_capture_ring_event="), std::string::npos);
    // The press still reached the game: the input trace shows L3 alone.
    const auto padLines = linesStartingWith(game.out(), "pad1_active_low=");
    EXPECT_NE(std::find(padLines.begin(), padLines.end(), "pad1_active_low=0xFFFD pressed=l3"), padLines.end())
        << game.out();

    display->closeWindow(*window);
    EXPECT_EQ(game.wait(20s), 0) << game.err();

    // Three files per frame, numbered from 1, nothing past the count.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 3 * (frames1 + frames2));
    auto base = [&](int event, std::size_t i) {
        return (folder / ("FLICKER_EVENT_" + std::to_string(event) + "_" + std::to_string(i))).string();
    };
    for (const auto& [event, count] : {std::pair{1, frames1}, std::pair{2, frames2}}) {
        for (std::size_t i = 1; i <= count; ++i) {
            SCOPED_TRACE(base(event, i));
            ASSERT_EQ(fs::file_size(base(event, i) + ".BMP"), kBmpBytes);
            ASSERT_EQ(fs::file_size(base(event, i) + ".VRAM"), 1'048'576u);
            // The project's reader takes every dump: a display area inside
            // VRAM, whole packets, the companion found beside it.
            const Gp0Capture dump = readGp0Capture(base(event, i) + ".GP0");
            EXPECT_EQ(dump.width, 320);
            EXPECT_EQ(dump.height, 240);
            EXPECT_FALSE(dump.packets.empty());
        }
        EXPECT_FALSE(fs::exists(base(event, count + 1) + ".BMP"));
    }

    // ffprobe sees a 640 x 480 32-bit BMP.
    const fs::path probed = temp.path() / "ffprobe.txt";
    ASSERT_EQ(run("ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of "
                  "default=noprint_wrappers=1 '" +
                  base(1, frames1) + ".BMP' > '" + probed.string() + "'"),
              0);
    EXPECT_EQ(shelltest::readFile(probed), "codec_name=bmp\nwidth=640\nheight=480\npix_fmt=bgra\n");

    // The window's picture before the press is one of the first dump's
    // frames, pixel for pixel (ffmpeg decodes them).
    const std::string decoded = decodeRing(folder, 1, frames1, temp.path() / "ring.rgb");
    ASSERT_EQ(decoded.size(), frames1 * kFrameBytes);
    std::string onScreen(kFrameBytes, '\0');
    for (std::size_t p = 0; p < shown.size(); ++p) {
        onScreen[p * 3] = static_cast<char>(shown[p].red);
        onScreen[p * 3 + 1] = static_cast<char>(shown[p].green);
        onScreen[p * 3 + 2] = static_cast<char>(shown[p].blue);
    }
    bool found = false;
    for (std::size_t i = 0; i < frames1 && !found; ++i)
        found = decoded.compare(i * kFrameBytes, kFrameBytes, onScreen) == 0;
    EXPECT_TRUE(found) << "the window's picture is in no frame of the dump";

    // A frame's GP0 dump and VRAM replay to the picture its BMP holds.
    const fs::path replayDir = temp.path() / "replay";
    fs::create_directories(replayDir);
    Program replay(
        {"--replay-capture", base(1, frames1) + ".GP0", "--window-size", "640x480", "--render-size", "640x480"},
        replayDir, display->name(), temp.path() / "none.conf");
    ASSERT_EQ(replay.wait(60s), 0) << replay.err();
    const std::string screenshot = shelltest::readFile(replayDir / "SCREENSHOT.BMP");
    const std::string newest = shelltest::readFile(base(1, frames1) + ".BMP");
    ASSERT_EQ(screenshot.size(), kBmpBytes);
    // Tolerance: at most 2 levels per channel on at most 0.1 % of the pixels.
    const std::size_t differing =
        differingPixels(std::string_view(screenshot).substr(54), std::string_view(newest).substr(54), 2);
    EXPECT_LE(differing, std::size_t{kWidth} * kHeight / 1000) << "of " << kWidth * kHeight;
}

} // namespace
