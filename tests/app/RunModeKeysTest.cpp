// The host keys of run mode, pressed through XTEST on the window: F5 and F9
// save and restore the machine, F7 and F8 switch 60 Hz and widescreen
// culling, each answered by its toast at the window's top right. Toasts and
// debug-overlay lines are compared with the text rasteriser's own images.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunModeSupport.hpp"
#include "brackenfold/host/TextRender.hpp"

namespace {

using namespace runmode;
namespace host = brackenfold::host;

constexpr std::uint32_t kScale = 2; // a 640 x 480 window draws text at scale 2

// The toast as the window shows it: 8 pixels from the top and right edges.
bool toastShown(const Pixels& pixels, const std::string& text) {
    const host::TextImage image = host::rasterizeToast(text, kScale);
    const int left = 640 - static_cast<int>(image.width) - 8;
    return imageMismatches(pixels, image, left, 8) == 0;
}

// Line `index` of the debug overlay (8 pixels from the top left) starts with
// `text`: its glyph rows, compared with a one-line image of the text. The
// cell to the right of the text must be blank or the end of the overlay.
bool overlayLineStartsWith(const Pixels& pixels, std::size_t index, const std::string& text) {
    const host::TextImage line =
        host::rasterizeTextLines({text}, kScale, host::Rgb{12, 18, 12}, host::Rgb{180, 255, 180});
    host::TextImage glyphs;
    glyphs.width = line.width;
    glyphs.height = 7 * kScale;
    const std::size_t rowBytes = std::size_t{line.width} * 4;
    glyphs.rgba.assign(line.rgba.begin() + static_cast<std::ptrdiff_t>(4 * kScale * rowBytes),
                       line.rgba.begin() + static_cast<std::ptrdiff_t>(11 * kScale * rowBytes));
    const int top = 8 + static_cast<int>(4 * kScale + 9 * kScale * index);
    return imageMismatches(pixels, glyphs, 8, top) == 0;
}

class RunModeKeysTest : public RunModeTest {
protected:
    // Holds `key` and waits for `shown`, at most `attempts` times: a loaded
    // machine may miss a key. Another attempt is made only while `missed`
    // holds for the picture (a toggle that was served must not be pressed
    // again: it would switch back).
    template <typename Check, typename Missed>
    bool press(Program& run, Window window, const std::string& key, Check shown, int attempts, Missed missed) {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            holdKey(key);
            if (waitForPicture(run, window, shown)) return true;
            if (!waitForPicture(run, window, missed)) return false;
        }
        return false;
    }
    // Saves, loads and refused keys change nothing that another press could undo.
    template <typename Check>
    bool press(Program& run, Window window, const std::string& key, Check shown, int attempts) {
        return press(run, window, key, shown, attempts, [](const Pixels&) { return true; });
    }
};

struct TraceLine {
    std::uint64_t vblank = 0;
    std::uint64_t ticks = 0;
};

// guest_vblank and retail_game_ticks of every "--frame-trace" line, in order.
std::vector<TraceLine> frameTrace(const std::string& out) {
    std::vector<TraceLine> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("gpu_frame_sequence=", 0) != 0) continue;
        lines.push_back({reportValue(line, " guest_vblank"), reportValue(line, " retail_game_ticks")});
    }
    return lines;
}

// F5 saves, the game plays on, F9 loads: the game's tick counter (which the
// sample advances every frame) goes back to what it was at the saved
// vertical blank, and both keys show their toasts.
TEST_F(RunModeKeysTest, F5ThenF9PutTheGameBackToTheSavedFrameWithTheirToasts) {
    std::vector<std::string> args = runArguments(BRACKENFOLD_SAMPLE_CUE);
    args.push_back("--frame-trace");
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = startPlaying(run);
    ASSERT_TRUE(window) << run.err();

    const fs::path save = temp.path() / "root" / "saves" / "quick-save.qvrs";
    ASSERT_TRUE(press(
        run, *window, "F5", [](const Pixels& p) { return toastShown(p, "QUICK SAVE CREATED"); }, 3))
        << run.err();
    ASSERT_TRUE(fs::is_regular_file(save));
    // Long enough for the game to move well past the save.
    std::this_thread::sleep_for(2s);
    // A press the loaded machine was slow to answer may have saved twice: the
    // file holds the last save.
    const std::string saved = "quick_save=written path=" + save.string() + " bytes=";
    const std::size_t savedAt = run.err().rfind(saved);
    ASSERT_NE(savedAt, std::string::npos) << run.err();
    const std::uint64_t savedVblank = reportValue(run.err().substr(savedAt), " vblank");

    ASSERT_TRUE(press(
        run, *window, "F9", [](const Pixels& p) { return toastShown(p, "QUICK SAVE LOADED"); }, 3))
        << run.err();
    const std::string loaded = "quick_load=restored path=" + save.string() + " vblank=" + std::to_string(savedVblank);
    EXPECT_NE(run.err().find(loaded), std::string::npos) << run.err();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(run.running()) << run.err();
    display->closeWindow(*window);
    ASSERT_EQ(run.wait(20s), 0);

    // The first step back in the trace is the load: the frames after it were
    // already published once at the same vertical blanks, with the same tick
    // counts, before the save.
    const std::vector<TraceLine> trace = frameTrace(run.out());
    std::size_t back = 0;
    for (std::size_t i = 1; i < trace.size() && back == 0; ++i) {
        if (trace[i].vblank < trace[i - 1].vblank) back = i;
    }
    ASSERT_GT(back, 1u) << "the game never went back:\n" << run.out();
    EXPECT_GT(trace[back - 1].ticks, trace[0].ticks) << "the tick counter did not move";
    EXPECT_GE(trace[back].vblank, savedVblank);
    EXPECT_LT(trace[back].ticks, trace[back - 1].ticks);
    for (std::size_t i = back; i < std::min(back + 3, trace.size()); ++i) {
        bool seenBefore = false;
        for (std::size_t j = 0; j < back && !seenBefore; ++j)
            seenBefore = trace[j].vblank == trace[i].vblank && trace[j].ticks == trace[i].ticks;
        EXPECT_TRUE(seenBefore) << "vblank " << trace[i].vblank << " ticks " << trace[i].ticks;
    }
}

// With both retime options F7 switches 60 Hz on and off, F8 widescreen
// culling on and off: each shows its toast, and the debug overlay's rate and
// cull lines follow.
TEST_F(RunModeKeysTest, F7AndF8SwitchSixtyHertzAndWidescreenBackAndForth) {
    std::vector<std::string> args = runArguments(BRACKENFOLD_SAMPLE_CUE);
    for (const char* option : {"--retime-motion", "--retime-clock", "--debug-overlay"}) args.push_back(option);
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = startPlaying(run);
    ASSERT_TRUE(window) << run.err();
    ASSERT_TRUE(waitForPicture(run, *window, [](const Pixels& p) {
        return overlayLineStartsWith(p, 0, "GUEST 30HZ") && overlayLineStartsWith(p, 8, "CULL STOCK");
    })) << run.err();

    struct Step {
        const char* key;
        const char* toast;
        std::size_t overlayLine;
        const char* overlayText;
        const char* overlayBefore;
    };
    const Step steps[] = {
        {"F7", "60 HZ RETIMING ON", 0, "GUEST 60HZ", "GUEST 30HZ"},
        {"F7", "30 HZ MODE", 0, "GUEST 30HZ", "GUEST 60HZ"},
        {"F8", "WIDESCREEN CULL ON", 8, "CULL WIDE", "CULL STOCK"},
        {"F8", "WIDESCREEN CULL OFF", 8, "CULL STOCK", "CULL WIDE"},
    };
    for (const Step& step : steps) {
        EXPECT_TRUE(press(
            run, *window, step.key,
            [&](const Pixels& p) {
                return toastShown(p, step.toast) && overlayLineStartsWith(p, step.overlayLine, step.overlayText);
            },
            3,
            [&](const Pixels& p) {
                return !toastShown(p, step.toast) && overlayLineStartsWith(p, step.overlayLine, step.overlayBefore);
            }))
            << step.key << " -> " << step.toast << '\n'
            << run.err();
        // The toast runs out before the next key.
        ASSERT_TRUE(waitForPicture(run, *window, [&](const Pixels& p) { return !toastShown(p, step.toast); }));
    }
    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0);
}

// Refusals: without the retime options F7 answers with its toast and the
// rate stays; on a game whose culling code is not the one the patch expects
// (the test disc rewrites one of its words before the first frame) F8
// answers with its toast and culling stays off.
TEST_F(RunModeKeysTest, F7WithoutTheRetimeOptionsAndF8OnCodeItCannotPatchAreRefused) {
    std::vector<std::string> args = runArguments(std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-cull-rewritten.cue");
    args.push_back("--debug-overlay");
    Program run(args, temp.path(), display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = startPlaying(run);
    ASSERT_TRUE(window) << run.err();
    EXPECT_TRUE(press(
        run, *window, "F7",
        [](const Pixels& p) {
            return toastShown(p, "60 HZ NEEDS RETIME FLAGS") && overlayLineStartsWith(p, 0, "GUEST 30HZ");
        },
        3))
        << run.err();
    EXPECT_TRUE(press(
        run, *window, "F8",
        [](const Pixels& p) {
            return toastShown(p, "F8 NEEDS WIDESCREEN VANTORIA") && overlayLineStartsWith(p, 8, "CULL STOCK");
        },
        3))
        << run.err();
    ASSERT_TRUE(run.running()) << run.err();
    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0);
}

} // namespace
