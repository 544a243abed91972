// The sample's scene in a real window (private Xvfb, Mesa llvmpipe): the text
// drawn from its 4-bit CLUT font, the 15-bit gem, the semi-transparent bands
// of the four blend modes, the frame counter that changes every frame and the
// gem the pad steers. Expected colours come from the bytes the game uploads
// ("scene-data.bin", written by the build from the same source) and from the
// console's documented rules: a 15-bit colour is the top five bits of each
// 8-bit channel, CLUT entry 0 and texel 0x0000 are transparent, and the
// semi-transparency modes mix back (B) and front (F) as B/2 + F/2, B + F,
// B - F and B + F/4, each channel clamped to 0..31.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunModeSupport.hpp"

namespace {

using namespace runmode;

// 5-bit channels of a console colour.
struct Colour5 {
    int r = 0, g = 0, b = 0;
};
Colour5 from15(std::uint16_t c) { return {c & 31, (c >> 5) & 31, (c >> 10) & 31}; }
Colour5 from24(std::uint32_t bgr) {
    return {static_cast<int>(bgr & 0xFF) >> 3, static_cast<int>((bgr >> 8) & 0xFF) >> 3,
            static_cast<int>((bgr >> 16) & 0xFF) >> 3};
}

// A window channel shows a 5-bit value when its top five bits are that value
// (or it is within 2 of value x 8, for blends rounded just below).
bool channelShows(int window, int five) { return (window >> 3) == five || std::abs(window - 8 * five) <= 2; }
bool shows(const PrivateDisplay::Rgb& p, Colour5 c) {
    return channelShows(p.red, c.r) && channelShows(p.green, c.g) && channelShows(p.blue, c.b);
}
std::string describe(const PrivateDisplay::Rgb& p) {
    std::ostringstream s;
    s << "(" << p.red << "," << p.green << "," << p.blue << ")";
    return s.str();
}
std::string describe(Colour5 c) {
    std::ostringstream s;
    s << "5-bit (" << c.r << "," << c.g << "," << c.b << ")";
    return s.str();
}

// "scene-data.bin": the font (36 glyphs of 7 rows), the gem, the text CLUT.
struct SceneData {
    std::array<std::array<std::uint8_t, 7>, 36> font{};
    std::array<std::uint16_t, 256> gem{};
    std::array<std::uint16_t, 16> clut{};
};
std::optional<SceneData> readSceneData() {
    const std::string bytes = shelltest::readFile(fs::path(BRACKENFOLD_SAMPLE_DIR) / "scene-data.bin");
    if (bytes.size() != 800) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    auto half = [&](std::size_t i) { return static_cast<std::uint16_t>(byte(i) | byte(i + 1) << 8); };
    SceneData data;
    for (std::size_t g = 0; g < 36; ++g)
        for (std::size_t r = 0; r < 7; ++r) data.font[g][r] = byte(g * 7 + r);
    for (std::size_t i = 0; i < 256; ++i) data.gem[i] = half(256 + 2 * i);
    for (std::size_t i = 0; i < 16; ++i) data.clut[i] = half(768 + 2 * i);
    return data;
}

// What the game draws where (display coordinates of its 320 x 240 picture;
// the 640 x 480 window shows each as a 2 x 2 block).
const Colour5 kClear = from24(0x302010);
const Colour5 kPanel = from24(0x471717);
constexpr int kTitleX = 24, kTitleY = 200, kCounterX = 72, kCounterY = 212;
constexpr int kGemX = 272, kGemY = 24;
constexpr int kSteeredY = 208, kSteeredStartX = 200;

int glyphOf(char c) { return c >= '0' && c <= '9' ? c - '0' : c - 'A' + 10; }

// The console's blend of `back` and `front` in `mode`, per 5-bit channel.
Colour5 blend(int mode, Colour5 back, Colour5 front) {
    auto one = [&](int b, int f) {
        int v = 0;
        switch (mode) {
        case 0: v = b / 2 + f / 2; break;
        case 1: v = b + f; break;
        case 2: v = b - f; break;
        default: v = b + f / 4; break;
        }
        return std::clamp(v, 0, 31);
    };
    return {one(back.r, front.r), one(back.g, front.g), one(back.b, front.b)};
}

class RunModeSceneTest : public RunModeTest {
protected:
    void SetUp() override {
        RunModeTest::SetUp();
        if (IsSkipped()) return;
        const auto loaded = readSceneData();
        ASSERT_TRUE(loaded) << "scene-data.bin is missing or has the wrong size";
        data = *loaded;
    }

    // Every window pixel of display pixel (x, y).
    static std::string pixelMismatch(const Pixels& pixels, int x, int y, Colour5 want) {
        for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
                const auto p = pixelAt(pixels, 2 * x + dx, 2 * y + dy);
                if (!shows(p, want)) {
                    std::ostringstream s;
                    s << "display (" << x << "," << y << ") window (" << 2 * x + dx << "," << 2 * y + dy << ") shows "
                      << describe(p) << ", expected " << describe(want);
                    return s.str();
                }
            }
        }
        return {};
    }

    // The 8 x 8 cell of `c` at (left, top): lit texels of glyph row r show
    // CLUT entry 1 + r, the rest (index 0, transparent) the panel.
    std::string textMismatch(const Pixels& pixels, int left, int top, const std::string& text) const {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto& rows = data.font[glyphOf(text[i])];
            for (int v = 0; v < 8; ++v) {
                for (int u = 0; u < 8; ++u) {
                    const bool lit = v < 7 && u < 5 && (rows[v] & (0x10 >> u)) != 0;
                    const Colour5 want = lit ? from15(data.clut[1 + v]) : kPanel;
                    const std::string m = pixelMismatch(pixels, left + 8 * static_cast<int>(i) + u, top + v, want);
                    if (!m.empty()) {
                        std::ostringstream s;
                        s << "'" << text[i] << "' texel " << u << "," << v << ": " << m;
                        return s.str();
                    }
                }
            }
        }
        return {};
    }

    // The gem at (left, top): transparent texels show `behind`.
    std::string gemMismatch(const Pixels& pixels, int left, int top, int firstRow, int lastRow, Colour5 behind) const {
        for (int v = firstRow; v <= lastRow; ++v) {
            for (int u = 0; u < 16; ++u) {
                const std::uint16_t texel = data.gem[v * 16 + u];
                const std::string m = pixelMismatch(pixels, left + u, top + v, texel == 0 ? behind : from15(texel));
                if (!m.empty()) return "gem texel " + std::to_string(u) + "," + std::to_string(v) + ": " + m;
            }
        }
        return {};
    }

    // The bands' texels are CLUT entries 8 (backdrop) and 9 (band, with the
    // semi-transparency bit, so it blends).
    std::string bandsMismatch(const Pixels& pixels) const {
        const Colour5 backdrop = from15(data.clut[8]), band = from15(data.clut[9]);
        if ((data.clut[9] & 0x8000) == 0) return "the band's texel does not blend";
        for (int mode = 0; mode < 4; ++mode) {
            const int y = 64 + 16 * mode + 6;
            struct Probe {
                int x;
                Colour5 want;
            };
            for (const Probe& probe : {Probe{256, backdrop}, Probe{272, blend(mode, backdrop, band)},
                                       Probe{292, blend(mode, kClear, band)}, Probe{310, kClear}}) {
                const std::string m = pixelMismatch(pixels, probe.x, y, probe.want);
                if (!m.empty()) return "blend mode " + std::to_string(mode) + ": " + m;
            }
        }
        return {};
    }

    // The frame number the counter shows, read glyph by glyph.
    std::optional<int> counterShown(const Pixels& pixels) const {
        int value = 0;
        for (int k = 0; k < 5; ++k) {
            std::optional<int> digit;
            for (int d = 0; d < 10 && !digit; ++d) {
                if (textMismatch(pixels, kCounterX + 8 * k, kCounterY, std::string(1, char('0' + d))).empty())
                    digit = d;
            }
            if (!digit) return std::nullopt;
            value = value * 10 + *digit;
        }
        return value;
    }

    // The steered gem's left edge in display pixels: the first pixel of its
    // middle row that is not the clear colour.
    static std::optional<int> steeredX(const Pixels& pixels) {
        for (int x = 124; x < 312; ++x) {
            if (!shows(pixelAt(pixels, 2 * x, 2 * (kSteeredY + 8)), kClear)) return x;
        }
        return std::nullopt;
    }

    template <typename Check>
    std::optional<Pixels> waitFor(Program& program, Window window, Check check, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end && program.running()) {
            std::this_thread::sleep_for(30ms);
            int width = 0, height = 0;
            Pixels pixels = display->grab(window, width, height);
            if (width == 640 && height == 480 && !pixels.empty() && check(pixels)) return pixels;
        }
        return std::nullopt;
    }
    Pixels grab(Window window) const {
        int width = 0, height = 0;
        Pixels pixels = display->grab(window, width, height);
        if (width != 640 || height != 480) pixels.clear();
        return pixels;
    }

    SceneData data;
};

TEST_F(RunModeSceneTest, TexturedSpritesAndBlendBandsShowTheUploadedTexelsAndTheDocumentedBlends) {
    Program run(runArguments(BRACKENFOLD_SAMPLE_CUE), temp.path(), display->name(),
                writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();

    // The game is drawing once the title is on screen (a sanitizer build on a
    // busy machine may take a while).
    const auto titleShown = [&](const Pixels& p) { return textMismatch(p, kTitleX, kTitleY, "BRACKENFOLD").empty(); };
    const std::optional<Pixels> shown = waitFor(run, *window, titleShown, 30s);
    const Pixels pixels = shown ? *shown : grab(*window);
    ASSERT_FALSE(pixels.empty());
    EXPECT_TRUE(shown) << textMismatch(pixels, kTitleX, kTitleY, "BRACKENFOLD");
    EXPECT_EQ(textMismatch(pixels, kCounterX - 48, kCounterY, "FRAME"), "");
    EXPECT_EQ(gemMismatch(pixels, kGemX, kGemY, 0, 15, kClear), "");
    EXPECT_EQ(bandsMismatch(pixels), "");
    // The steered gem starts at its place, drawn from the same texture.
    EXPECT_EQ(steeredX(pixels), kSteeredStartX);
    EXPECT_EQ(gemMismatch(pixels, kSteeredStartX, kSteeredY, 4, 11, kClear), "");
    // What the other window tests read stays as it was: the clear colour at
    // the bottom left, the checker quad's corner at the top left.
    EXPECT_EQ(pixelMismatch(pixels, 10, 230, kClear), "");
    EXPECT_EQ(pixelMismatch(pixels, 16, 16, from15(0x001F)), "");

    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0);
}

TEST_F(RunModeSceneTest, TheSceneChangesEveryFrameAndThePadSteersTheGem) {
    Program run(runArguments(BRACKENFOLD_SAMPLE_CUE), temp.path(), display->name(),
                writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();
    const auto counterRead = [&](const Pixels& p) { return counterShown(p).has_value(); };

    // Two read-backs a little apart show two frame numbers, the later one
    // larger, and the rotating cube in the middle differs between them.
    const std::optional<Pixels> first = waitFor(run, *window, counterRead, 30s);
    ASSERT_TRUE(first) << "no frame counter on screen";
    const int firstFrame = *counterShown(*first);
    const std::optional<Pixels> second = waitFor(
        run, *window, [&](const Pixels& p) { return counterShown(p).value_or(0) > firstFrame; }, 30s);
    ASSERT_TRUE(second) << "the frame counter stays at " << firstFrame;
    std::size_t changed = 0;
    for (int y = 48 * 2; y < 192 * 2; ++y) {
        for (int x = 88 * 2; x < 232 * 2; ++x) {
            const auto a = pixelAt(*first, x, y), b = pixelAt(*second, x, y);
            changed += (a.red != b.red || a.green != b.green || a.blue != b.blue) ? 1 : 0;
        }
    }
    EXPECT_GT(changed, 20u) << "the cube did not move between frames " << firstFrame << " and "
                            << *counterShown(*second);

    // "D" (the pad's right) moves the gem right, "A" (left) back left.
    focus(*window);
    ASSERT_EQ(steeredX(grab(*window)), kSteeredStartX);
    std::optional<Pixels> moved;
    for (int tries = 0; tries < 5 && !moved; ++tries) {
        holdKey("d");
        moved = waitFor(
            run, *window, [&](const Pixels& p) { return steeredX(p).value_or(0) > kSteeredStartX; }, 5s);
    }
    ASSERT_TRUE(moved) << "the gem did not move right";
    const int right = *steeredX(*moved);
    EXPECT_EQ((right - kSteeredStartX) % 2, 0) << "two pixels a frame";
    EXPECT_EQ(gemMismatch(*moved, right, kSteeredY, 4, 11, kClear), "");
    std::optional<Pixels> back;
    for (int tries = 0; tries < 5 && !back; ++tries) {
        holdKey("a");
        holdKey("a");
        back = waitFor(
            run, *window, [&](const Pixels& p) { return steeredX(p).value_or(999) < right; }, 5s);
    }
    EXPECT_TRUE(back) << "the gem did not move left";

    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0);
}

} // namespace
