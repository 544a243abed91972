// The frame presenter in a real window (Xvfb, Mesa llvmpipe): what a frame's
// packets and VRAM images put on screen, read back from the window at the
// swap, plus the input checks and the movie fit.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "host/HostTestSupport.hpp"

namespace {

using namespace brackenfold;
using Packets = std::vector<std::vector<std::uint32_t>>;

constexpr int kWindowWidth = 640;
constexpr int kWindowHeight = 480;
constexpr std::uint16_t kGreen15 = 0x03E0;
constexpr std::uint16_t kRed15 = 0x001F;

struct Rgb {
    int red = 0, green = 0, blue = 0;
};

// A window picture as the layer reads it: BGRA rows, bottom row first.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;

    Rgb at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(height - 1 - y) * width + x) * 4;
        return {bgra[i + 2], bgra[i + 1], bgra[i]};
    }
};

Picture readBmp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    Picture p;
    if (bytes.size() < 54) return p;
    p.width = static_cast<int>(bytes[18] | bytes[19] << 8 | bytes[20] << 16 | bytes[21] << 24);
    p.height = static_cast<int>(bytes[22] | bytes[23] << 8 | bytes[24] << 16 | bytes[25] << 24);
    p.bgra.assign(bytes.begin() + 54, bytes.end());
    return p;
}

// Registers a read-back for the next swap of any presentation path.
struct NextSwapCapture {
    Picture picture{kWindowWidth, kWindowHeight,
                    std::vector<std::uint8_t>(static_cast<std::size_t>(kWindowWidth) * kWindowHeight * 4)};
    NextSwapCapture() { GR_SetCaptureBuffer(picture.bgra.data()); }
};

bool isColour(Rgb c, bool red, bool green, bool blue) {
    auto on = [](int v, bool want) { return want ? v >= 200 : v <= 40; };
    return on(c.red, red) && on(c.green, green) && on(c.blue, blue);
}

std::vector<std::uint16_t> vramWith(std::uint16_t value, int x0, int y0, int w, int h) {
    std::vector<std::uint16_t> vram(1024 * 512, 0);
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) vram[static_cast<std::size_t>(y) * 1024 + x] = value;
    return vram;
}

// A 4:3 window and render target over a 320 x 240 display: every display
// pixel is a 2 x 2 block of the window.
class PresenterTest : public test::WindowTest {
protected:
    void SetUp() override {
        test::WindowTest::SetUp();
        if (IsSkipped()) return;
        host.emplace("", kWindowWidth, kWindowHeight, kWindowWidth, kWindowHeight, false, false, false);
    }
    void TearDown() override {
        host.reset();
        test::WindowTest::TearDown();
    }
    Rgb displayPixel(const Picture& p, int x, int y) const { return p.at(x * 2 + 1, y * 2 + 1); }

    std::optional<host::VantoriaHost> host;
};

TEST_F(PresenterTest, FillsAndPolygonsLandWhereTheDisplayShowsThem) {
    // Display at (0, 256): the fill covers all VRAM, so only its displayed
    // part is cleared; the drawing offset is the display's, so the polygon's
    // vertices are display-relative.
    const std::vector<std::uint16_t> vram(1024 * 512, 0);
    const Packets packets = {
        {0x02FF0000, 0x00000000, 0x01FF0400}, // fill everything to blue
        {0xE3000000 | (256 << 10)},           // drawing area from (0, 256)
        {0xE4000000 | (495 << 10) | 319},     // to (319, 495)
        {0xE5000000 | (256 << 11)},           // drawing offset (0, 256)
        {0x280000FF, (60 << 16) | 80, (60 << 16) | 160, (120 << 16) | 80, (120 << 16) | 160},
    };
    host->presentWithScreenshot(vram, packets, 0, 256, 320, 240);
    const Picture p = readBmp("SCREENSHOT.BMP");
    ASSERT_EQ(p.width, kWindowWidth);
    ASSERT_EQ(p.height, kWindowHeight);
    ASSERT_EQ(std::filesystem::file_size("SCREENSHOT.BMP"), 54u + 640u * 480u * 4u);
    EXPECT_TRUE(isColour(displayPixel(p, 120, 90), true, false, false)) << "inside the quad";
    EXPECT_TRUE(isColour(displayPixel(p, 79, 90), false, false, true)) << "left of it";
    EXPECT_TRUE(isColour(displayPixel(p, 120, 121), false, false, true)) << "below it";
    EXPECT_TRUE(isColour(displayPixel(p, 5, 5), false, false, true)) << "the display's corner";
}

TEST_F(PresenterTest, UploadsOntoTheDisplayAreRedrawnFromTheirOwnSegmentsVram) {
    // Each segment uploads one 64 x 32 block; each block must come from the
    // VRAM image of its own segment (green from the first, red from the second).
    std::vector<std::uint16_t> first = vramWith(kGreen15, 0, 0, 64, 32);
    std::vector<std::uint16_t> second = vramWith(kRed15, 64, 0, 64, 32);
    const Packets uploadA = {{0xA0000000, 0x00000000, 0x00200040}};
    const Packets uploadB = {{0xA0000000, 0x00000040, 0x00200040}};
    const std::vector<host::PresentSegment> segments = {{uploadA, first}, {uploadB, second}};
    const Packets all = {uploadA[0], uploadB[0]};
    const std::vector<std::uint16_t> snapshot(1024 * 512, 0);
    {
        NextSwapCapture capture;
        host->present(snapshot, all, 0, 0, 320, 240, segments);
        EXPECT_TRUE(isColour(displayPixel(capture.picture, 10, 10), false, true, false));
        EXPECT_TRUE(isColour(displayPixel(capture.picture, 100, 10), true, false, false));
        EXPECT_TRUE(isColour(displayPixel(capture.picture, 200, 10), false, false, false)) << "nothing uploaded";
        EXPECT_TRUE(isColour(displayPixel(capture.picture, 10, 40), false, false, false)) << "below the blocks";
    }
    // A black picture, then the cached one again.
    {
        NextSwapCapture capture;
        host->presentBlank();
        EXPECT_TRUE(isColour(displayPixel(capture.picture, 10, 10), false, false, false));
    }
    {
        NextSwapCapture capture;
        host->presentRepeat();
        EXPECT_TRUE(isColour(displayPixel(capture.picture, 10, 10), false, true, false));
        EXPECT_TRUE(isColour(displayPixel(capture.picture, 100, 10), true, false, false));
    }
}

// Textured polygons sample the page their packet names, in either half of
// VRAM: a page in rows 256 to 511 is not read from rows 0 to 255, where a
// decoy of another colour lies.
TEST_F(PresenterTest, TexturedPolygonsSampleTheirPageInEitherHalfOfVram) {
    struct Case {
        const char* name;
        int pageX, pageY; // in VRAM pixels
    };
    const Case cases[] = {{"upper half", 512, 0}, {"lower half", 512, 256}, {"lower half, last page", 960, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 15-bit texels: green on the page, red 256 rows above or below it.
        std::vector<std::uint16_t> vram = vramWith(kGreen15, c.pageX, c.pageY, 64, 64);
        const int decoyY = c.pageY == 0 ? 256 : 0;
        for (int y = decoyY; y < decoyY + 64; ++y)
            for (int x = c.pageX; x < c.pageX + 64; ++x) vram[static_cast<std::size_t>(y) * 1024 + x] = kRed15;
        const std::uint32_t page =
            static_cast<std::uint32_t>(c.pageX / 64) | (c.pageY == 256 ? 0x10u : 0u) | (2u << 7); // 15-bit
        const auto vertex = [](int x, int y) { return static_cast<std::uint32_t>(y << 16 | x); };
        const auto uv = [](int u, int v, std::uint32_t high) {
            return static_cast<std::uint32_t>(v << 8 | u) | high << 16;
        };
        const Packets packets = {
            {0xE3000000},                     // drawing area from (0, 0)
            {0xE4000000 | (239 << 10) | 319}, // to (319, 239)
            {0xE5000000},                     // no drawing offset
            {0x2D808080, vertex(40, 40), uv(0, 0, 0), vertex(104, 40), uv(63, 0, page), vertex(40, 104), uv(0, 63, 0),
             vertex(104, 104), uv(63, 63, 0)}, // raw textured quad
        };
        NextSwapCapture capture;
        host->present(vram, packets, 0, 0, 320, 240, {});
        EXPECT_TRUE(isColour(displayPixel(capture.picture, 72, 72), false, true, false)) << "inside the quad";
        EXPECT_TRUE(isColour(displayPixel(capture.picture, 45, 100), false, true, false)) << "near a corner";
        EXPECT_TRUE(isColour(displayPixel(capture.picture, 120, 72), false, false, false)) << "beside it";
    }
}

TEST_F(PresenterTest, InvalidInputThrowsItsOwnTextBeforeDrawing) {
    const std::vector<std::uint16_t> good(1024 * 512, 0);
    const std::vector<std::uint16_t> shortVram(1024 * 512 - 1, 0);
    const std::vector<std::uint16_t> empty;
    const Packets none;
    const std::vector<host::PresentSegment> badSegment = {{none, empty}};
    auto message = [&](auto&& call) -> std::string {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message([&] { host->present(shortVram, none, 0, 0, 320, 240, {}); }),
              "Vantoria presenter received invalid VRAM");
    EXPECT_EQ(message([&] { host->present(good, none, 0, 0, 320, 240, badSegment); }),
              "Vantoria presenter received an invalid segmented VRAM snapshot");
    EXPECT_EQ(message([&] { host->present(good, none, 0, 0, 320, 513, {}); }),
              "Vantoria presenter received invalid display dimensions");
    EXPECT_EQ(message([&] { host->present(good, none, 0, 0, 0, 240, {}); }),
              "Vantoria presenter received invalid display dimensions");
    EXPECT_EQ(message([&] { host->present(good, none, 0, 0, 1024, 512, {}); }), "");
}

TEST(MovieFit, FourThreeInsideTheRenderSize) {
    struct Case {
        std::uint32_t width, height;
        host::MovieFit fit;
    };
    for (const Case& c : {Case{1280, 720, {160, 0, 960, 720}}, Case{960, 1280, {0, 280, 960, 720}},
                          Case{640, 480, {0, 0, 640, 480}}, Case{0, 720, {}}, Case{1280, 0, {}}}) {
        EXPECT_EQ(host::fitMovieFrame(c.width, c.height), c.fit) << c.width << "x" << c.height;
    }
}

} // namespace
