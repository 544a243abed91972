// F12 in run mode: the sample plays in a 1280 x 720 window with the debug
// overlay shown (and a quick-save toast at the top right), the key goes
// through XTEST, and "SCREENSHOT.BMP" in the working folder is the whole
// window the right way up, overlay and toast included, in the 32-bit BMP form
// of the program's other captures. ffmpeg decodes it.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RunModeSupport.hpp"
#include "brackenfold/host/TextRender.hpp"

namespace {

using namespace runmode;
namespace host = brackenfold::host;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr std::uint32_t kScale = 2;

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint8_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

// Pixels of the glyph rows of `text` as overlay line `index` draws it (8
// pixels from the top left, scale 2) that differ from the top-down RGB
// picture.
// Pixels of `image` placed at (left, top) of a top-down RGB picture of the
// window that differ from it; `rows` limits the rows compared.
std::size_t mismatches(const std::string& rgb, const host::TextImage& image, std::size_t left, std::size_t top,
                       std::uint32_t firstRow, std::uint32_t endRow) {
    std::size_t differ = 0;
    for (std::uint32_t y = firstRow; y < endRow; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* want = &image.rgba[(std::size_t{y} * image.width + x) * 4];
            const std::size_t at = ((top + y) * kWidth + left + x) * 3;
            for (int c = 0; c < 3; ++c) differ += static_cast<std::uint8_t>(rgb[at + c]) != want[c];
        }
    }
    return differ;
}

// The glyph rows of overlay line `index` (8 pixels from the top left, scale
// 2) compared with a one-line image of `text`.
std::size_t overlayLineMismatches(const std::string& rgb, std::size_t index, const std::string& text) {
    const host::TextImage line =
        host::rasterizeTextLines({text}, kScale, host::Rgb{12, 18, 12}, host::Rgb{180, 255, 180});
    const std::size_t top = 8 + 9 * kScale * index;
    return mismatches(rgb, line, 8, top, 4 * kScale, 11 * kScale);
}

// The toast as the window shows it: 8 pixels from the top and right edges.
std::size_t toastMismatches(const std::string& rgb, const std::string& text) {
    const host::TextImage image = host::rasterizeToast(text, kScale);
    return mismatches(rgb, image, kWidth - image.width - 8, 8, 0, image.height);
}

class RunModeScreenshotTest : public RunModeTest {};

TEST_F(RunModeScreenshotTest, F12WritesTheWholeWindowWithTheOverlayAsA32BitBmp) {
    std::vector<std::string> args = runArguments(BRACKENFOLD_SAMPLE_CUE);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--window-size") args[i + 1] = "1280x720";
        if (args[i] == "--render-size") args[i + 1] = "960x720";
    }
    args.push_back("--debug-overlay");
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = startPlaying(run);
    ASSERT_TRUE(window) << run.err();
    const fs::path shot = temp.path() / "SCREENSHOT.BMP";
    const fs::path rgbPath = temp.path() / "shot.rgb";
    const std::size_t bytes = 54 + std::size_t{kWidth} * kHeight * 4;
    const std::string toastText = "QUICK SAVE CREATED";
    const host::TextImage toastImage = host::rasterizeToast(toastText, kScale);
    const int toastLeft = kWidth - static_cast<int>(toastImage.width) - 8;
    // Only the toast's corner is read back while it is awaited: a whole
    // window takes long on a busy machine, and the shot is asked for as soon
    // as the toast is seen.
    const auto toastShown = [&] {
        const Pixels pixels = display->grabArea(*window, toastLeft, 8, static_cast<int>(toastImage.width),
                                                static_cast<int>(toastImage.height));
        if (pixels.size() != std::size_t{toastImage.width} * toastImage.height) return false;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const std::uint8_t* want = &toastImage.rgba[i * 4];
            if (pixels[i].red != want[0] || pixels[i].green != want[1] || pixels[i].blue != want[2]) return false;
        }
        return true;
    };
    // A shot written after `since` (the file's time), whole.
    const auto shotSince = [&](std::chrono::system_clock::time_point since) {
        struct stat info {};
        if (::stat(shot.c_str(), &info) != 0 || static_cast<std::size_t>(info.st_size) != bytes) return false;
        const auto written =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        return written >= since;
    };
    // F5 puts the quick save's toast at the top right for 2.5 s, and F12 asks
    // for the shot once the window shows it (a key the loaded machine missed
    // is pressed again). A shot taken within 2.5 s of the only F5 so far
    // must show the toast. On a busy machine the toast may be presented and
    // seen so late that the shot comes after its end: then both keys are
    // pressed again.
    std::string file, rgb;
    bool shotWithToast = false;
    int presses = 0;
    for (int round = 0; round < 4 && !shotWithToast && run.running(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const auto pressed = std::chrono::steady_clock::now();
        bool toast = false;
        for (int attempt = 0; attempt < 3 && !toast && run.running(); ++attempt) {
            ++presses;
            holdKey("F5");
            for (int i = 0; i < 100 && !toast && run.running(); ++i) {
                toast = toastShown();
                if (!toast) std::this_thread::sleep_for(20ms);
            }
        }
        ASSERT_TRUE(toast) << run.err();
        const auto asked = std::chrono::system_clock::now();
        for (int attempt = 0; attempt < 3 && !shotSince(asked); ++attempt) {
            ASSERT_EQ(std::system(("DISPLAY=" + display->name() + " xdotool key F12").c_str()), 0);
            for (int i = 0; i < 200 && run.running() && !shotSince(asked); ++i) std::this_thread::sleep_for(25ms);
        }
        ASSERT_TRUE(shotSince(asked)) << run.out() << run.err();
        // The shot was taken at the latest now, and the toast, from the only
        // save asked for, after the press.
        const bool withinToast = presses == 1 && std::chrono::steady_clock::now() - pressed < 2500ms;
        file = shelltest::readFile(shot);
        ASSERT_EQ(file.size(), bytes);
        ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + shot.string() + "' -f rawvideo -pix_fmt rgb24 '" +
                               rgbPath.string() + "'")
                                  .c_str()),
                  0);
        rgb = shelltest::readFile(rgbPath);
        ASSERT_EQ(rgb.size(), std::size_t{kWidth} * kHeight * 3);
        shotWithToast = toastMismatches(rgb, toastText) == 0;
        if (withinToast) {
            ASSERT_TRUE(shotWithToast) << "a shot taken while the toast lasted does not show it";
        }
    }
    ASSERT_TRUE(shotWithToast) << "every shot came after the toast's 2.5 s\n" << run.err();
    EXPECT_NE(run.out().find("[Vantor] Saving screenshot...\n"), std::string::npos) << run.out();
    // The header: 54 bytes before the pixels, 40-byte information header,
    // the window's size with a positive height, 1 plane, 32 bits, no
    // compression.
    EXPECT_EQ(file.substr(0, 2), "BM");
    EXPECT_EQ(le32(file, 2), bytes);
    EXPECT_EQ(le32(file, 10), 54u);
    EXPECT_EQ(le32(file, 14), 40u);
    EXPECT_EQ(le32(file, 18), static_cast<std::uint32_t>(kWidth));
    EXPECT_EQ(le32(file, 22), static_cast<std::uint32_t>(kHeight));
    EXPECT_EQ(le32(file, 26), 1u | 32u << 16);
    EXPECT_EQ(le32(file, 30), 0u);

    // The overlay at the top left: its last line reads "CULL STOCK" (no
    // widescreen), and its top margin row is its background.
    EXPECT_EQ(overlayLineMismatches(rgb, 8, "CULL STOCK"), 0u);
    for (int x = 8; x < 8 + 100; ++x) {
        const std::size_t at = (std::size_t{9} * kWidth + x) * 3;
        EXPECT_EQ(static_cast<std::uint8_t>(rgb[at]), 12) << x;
        EXPECT_EQ(static_cast<std::uint8_t>(rgb[at + 1]), 18) << x;
    }
    // The toast at the top right: the whole width of the window is there.
    EXPECT_EQ(toastMismatches(rgb, toastText), 0u);
    // The bottom left is not the overlay: the picture is the right way up.
    const std::size_t bottom = (std::size_t{kHeight - 20} * kWidth + 20) * 3;
    EXPECT_FALSE(static_cast<std::uint8_t>(rgb[bottom]) == 12 && static_cast<std::uint8_t>(rgb[bottom + 1]) == 18);
    // The 960 x 720 picture sits between black bars of 160 columns.
    for (int y = 200; y < kHeight; y += 8) {
        for (int x : {1, 1278}) {
            const std::size_t at = (std::size_t(y) * kWidth + x) * 3;
            EXPECT_EQ(rgb[at] | rgb[at + 1] | rgb[at + 2], 0) << x << "," << y;
        }
    }
    fs::remove(rgbPath);

    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0) << run.err();
}

// F12 writes its shot whole or not at all. A link planted at
// "SCREENSHOT.BMP" is replaced by the shot, its target untouched; then, with
// files limited to 256 KiB, F12 leaves that older shot byte for byte and no
// temporary, and the player reads the reason in a toast and on standard
// error.
TEST_F(RunModeScreenshotTest, F12NeverWritesThroughALinkAndAFailedShotKeepsTheOlderOne) {
    const fs::path shot = temp.path() / "SCREENSHOT.BMP";
    const fs::path victim = temp.path() / "victim.txt";
    shelltest::writeFile(victim, "precious");
    fs::create_symlink(victim, shot);
    // The sound goes to a device, which a file-size limit does not touch.
    Program run(runArguments(BRACKENFOLD_SAMPLE_CUE), temp.path(), display->name(),
                writeWaveConfig(temp.path(), "/dev/null"));
    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();
    focus(*window, 500ms);
    const std::size_t bytes = 54 + std::size_t{640} * 480 * 4;
    const auto written = [&] { return !fs::is_symlink(shot) && fs::exists(shot) && fs::file_size(shot) == bytes; };
    // A key the loaded machine missed is pressed again.
    for (int attempt = 0; attempt < 3 && !written() && run.running(); ++attempt) {
        ASSERT_EQ(std::system(("DISPLAY=" + display->name() + " xdotool key F12").c_str()), 0);
        for (int i = 0; i < 200 && run.running() && !written(); ++i) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(written()) << run.out() << run.err();
    EXPECT_EQ(shelltest::readFile(victim), "precious");
    const std::string older = shelltest::readFile(shot);

    rlimit limit{};
    ASSERT_EQ(::prlimit(run.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = 256 * 1024;
    ASSERT_EQ(::prlimit(run.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    const std::string toast = "SCREENSHOT FAILED: FILE TOO LARGE";
    const std::string line = "[Vantor] Cannot write screenshot 'SCREENSHOT.BMP': File too large\n";
    const auto toastShown = [&](const Pixels& pixels) {
        const host::TextImage image = host::rasterizeToast(toast, kScale);
        return imageMismatches(pixels, image, 640 - static_cast<int>(image.width) - 8, 8) == 0;
    };
    bool failed = false;
    for (int attempt = 0; attempt < 3 && !failed && run.running(); ++attempt) {
        ASSERT_EQ(std::system(("DISPLAY=" + display->name() + " xdotool key F12").c_str()), 0);
        for (int i = 0; i < 200 && run.running() && !failed; ++i) {
            failed = run.err().find(line) != std::string::npos;
            if (!failed) std::this_thread::sleep_for(25ms);
        }
    }
    ASSERT_TRUE(failed) << run.out() << run.err();
    // The toast lives 2.5 s; a busy machine may present no picture in that
    // time, so a toast not seen is raised again by another failed F12.
    bool toastSeen = waitForPicture(run, *window, toastShown);
    for (int attempt = 0; attempt < 2 && !toastSeen && run.running(); ++attempt) {
        ASSERT_EQ(std::system(("DISPLAY=" + display->name() + " xdotool key F12").c_str()), 0);
        toastSeen = waitForPicture(run, *window, toastShown);
    }
    EXPECT_TRUE(toastSeen) << "no toast";
    EXPECT_TRUE(shelltest::readFile(shot) == older) << "the older screenshot changed";
    for (const auto& entry : fs::directory_iterator(temp.path()))
        EXPECT_EQ(entry.path().filename().string().find("SCREENSHOT.BMP.tmp"), std::string::npos) << entry.path();
    EXPECT_EQ(shelltest::readFile(victim), "precious");

    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0) << run.err();
}

} // namespace
