// Untextured primitives drawn by the real layer and read back from the
// private framebuffer: flat and gouraud triangles, quads, rectangles of every
// size, sprites and lines at known places and colours.
#include "LayerTestSupport.hpp"

using namespace vantr_test;

namespace {

using DrawUntextured = LayerWindowTest;

TEST_F(DrawUntextured, FlatTriangleCoversItsInsideOnly)
{
    beginFrame(0, 0, 40);
    draw({colourWord(0x20, 255, 0, 0), xy(10, 10), xy(110, 10), xy(10, 110)});
    finishFrame();
    EXPECT_RGB_NEAR(at(12, 12), untextured(255), 0, 0, 1);
    EXPECT_RGB_NEAR(at(50, 50), untextured(255), 0, 0, 1);
    EXPECT_RGB_NEAR(at(90, 90), 0, 0, 40, 0);  // beyond the hypotenuse
    EXPECT_RGB_NEAR(at(5, 5), 0, 0, 40, 0);
    EXPECT_RGB_NEAR(at(120, 12), 0, 0, 40, 0);
}

TEST_F(DrawUntextured, FlatTriangleWithRawBitIsNeutralGrey)
{
    beginFrame();
    draw({colourWord(0x21, 255, 0, 0), xy(10, 10), xy(110, 10), xy(10, 110)});
    finishFrame();
    EXPECT_RGB_NEAR(at(20, 20), untextured(128), untextured(128), untextured(128), 1);
}

TEST_F(DrawUntextured, GouraudTriangleInterpolatesCornerColours)
{
    beginFrame();
    // Gouraud draws are dithered (up to 4/255 per channel).
    draw({colourWord(0x30, 255, 0, 0), xy(0, 0), colourWord(0, 0, 255, 0), xy(240, 0), colourWord(0, 0, 0, 255),
          xy(0, 240)});
    finishFrame();
    EXPECT_RGB_NEAR(at(1, 1), untextured(255), 0, 0, 8);
    EXPECT_RGB_NEAR(at(236, 1), 0, untextured(255), 0, 8);
    EXPECT_RGB_NEAR(at(1, 236), 0, 0, untextured(255), 8);
    // Centroid (80, 80): a third of each.
    EXPECT_RGB_NEAR(at(80, 80), untextured(85), untextured(85), untextured(85), 8);
    // Gouraud ignores the raw bit: 0x31 still uses the corner colours.
    beginFrame();
    draw({colourWord(0x31, 255, 0, 0), xy(0, 0), colourWord(0, 255, 0, 0), xy(240, 0), colourWord(0, 255, 0, 0),
          xy(0, 240)});
    finishFrame();
    EXPECT_RGB_NEAR(at(40, 40), untextured(255), 0, 0, 5);
}

TEST_F(DrawUntextured, QuadsFlatAndGouraud)
{
    beginFrame();
    // Corners v0..v3 in the console's order: top-left, top-right, bottom-left, bottom-right.
    draw({colourWord(0x28, 0, 200, 0), xy(20, 20), xy(120, 20), xy(20, 80), xy(120, 80)});
    draw({colourWord(0x38, 255, 255, 255), xy(160, 20), colourWord(0, 255, 255, 255), xy(260, 20),
          colourWord(0, 0, 0, 0), xy(160, 120), colourWord(0, 0, 0, 0), xy(260, 120)});
    finishFrame();
    for (auto [x, y] : {std::pair{21, 21}, {118, 21}, {21, 78}, {118, 78}, {70, 50}})
        EXPECT_RGB_NEAR(at(x, y), 0, untextured(200), 0, 1) << x << "," << y;
    EXPECT_RGB_NEAR(at(121, 50), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(70, 81), 0, 0, 0, 0);
    // Vertical gradient from white to black.
    EXPECT_RGB_NEAR(at(210, 21), untextured(250), untextured(250), untextured(250), 8);
    EXPECT_RGB_NEAR(at(210, 70), untextured(125), untextured(125), untextured(125), 8);
    EXPECT_RGB_NEAR(at(210, 119), 0, 0, 0, 8);
}

TEST_F(DrawUntextured, RectanglesOfEverySize)
{
    beginFrame();
    draw({colourWord(0x60, 255, 255, 0), xy(10, 10), xy(30, 20)});  // variable size 30 x 20
    draw({colourWord(0x68, 0, 255, 255), xy(100, 100)});               // dot
    draw({colourWord(0x70, 255, 0, 255), xy(150, 10)});                // 8 x 8
    draw({colourWord(0x78, 255, 255, 255), xy(200, 10)});              // 16 x 16
    finishFrame();
    const int y = untextured(255);
    // 30 x 20 from (10, 10): columns 10..39, rows 10..29.
    EXPECT_RGB_NEAR(at(10, 10), y, y, 0, 1);
    EXPECT_RGB_NEAR(at(39, 29), y, y, 0, 1);
    EXPECT_RGB_NEAR(at(40, 29), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(39, 30), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(9, 10), 0, 0, 0, 0);
    // The dot is one pixel.
    EXPECT_RGB_NEAR(at(100, 100), 0, y, y, 1);
    for (auto [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
        EXPECT_RGB_NEAR(at(100 + dx, 100 + dy), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(157, 17), y, 0, y, 1);
    EXPECT_RGB_NEAR(at(158, 10), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(150, 18), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(215, 25), y, y, y, 1);
    EXPECT_RGB_NEAR(at(216, 25), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(215, 26), 0, 0, 0, 0);
}

TEST_F(DrawUntextured, LinesOnePixelWide)
{
    beginFrame();
    draw({colourWord(0x40, 255, 0, 0), xy(100, 5), xy(90, 5)});          // horizontal, drawn right to left
    draw({colourWord(0x40, 0, 255, 0), xy(50, 40), xy(50, 30)});         // vertical, bottom to top
    draw({colourWord(0x48, 0, 0, 255), xy(150, 50), xy(160, 50), xy(160, 60)});  // polyline, two segments
    draw({colourWord(0x50, 255, 0, 0), xy(200, 100), colourWord(0, 0, 0, 255), xy(260, 100)});  // gouraud
    finishFrame();
    const int full = untextured(255);
    for (int x = 90; x <= 100; ++x) EXPECT_RGB_NEAR(at(x, 5), full, 0, 0, 1) << x;
    EXPECT_RGB_NEAR(at(89, 5), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(101, 5), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(95, 4), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(95, 6), 0, 0, 0, 0);
    for (int y = 30; y <= 40; ++y) EXPECT_RGB_NEAR(at(50, y), 0, full, 0, 1) << y;
    EXPECT_RGB_NEAR(at(49, 35), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(51, 35), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(155, 50), 0, 0, full, 1);
    EXPECT_RGB_NEAR(at(160, 55), 0, 0, full, 1);
    EXPECT_RGB_NEAR(at(155, 55), 0, 0, 0, 0);
    // Gouraud line: red at the left end, blue at the right end, a mix between.
    EXPECT_RGB_NEAR(at(200, 100), full, 0, 0, 8);
    EXPECT_RGB_NEAR(at(260, 100), 0, 0, full, 12);
    EXPECT_RGB_NEAR(at(230, 100), full / 2, 0, full / 2, 10);
}

TEST_F(DrawUntextured, DrawingOffsetAndDisplayOriginMovePrimitives)
{
    // Display at VRAM (0, 256); drawing area and offset at the same place:
    // a primitive at (5, 5) lands at display pixel (5, 5).
    Vantr_DisplayEnv d;
    Vantr_InitDisplayEnv(&d, 0, 256, W, H);
    Vantr_ApplyDisplayEnv(&d);
    Vantr_ApplyDisplayEnv(&d);
    Vantr_DrawEnv e;
    Vantr_InitDrawEnv(&e, 0, 256, W, H);
    e.dither = 0;
    Vantr_ApplyDrawEnv(&e);
    beginFrame();
    draw({colourWord(0x70, 255, 255, 255), xy(5, 5)});
    finishFrame();
    EXPECT_RGB_NEAR(at(5, 5), 248, 248, 248, 1);
    EXPECT_RGB_NEAR(at(12, 12), 248, 248, 248, 1);
    EXPECT_RGB_NEAR(at(4, 5), 0, 0, 0, 0);
}

TEST_F(DrawUntextured, PastTheSplitLimitPrimitivesTakeTheLastSplitsState)
{
    // 5,000 rectangles alternating opaque and semi-transparent (additive):
    // splits 1..4,095 are drawn with their own state, everything after with
    // split 4,095's, which is opaque (primitive 4,094).
    testing::internal::CaptureStdout();
    beginFrame(0, 0, 100);
    Vantr_CurrentDrawEnv.tpage = 0x000A | (1 << 5);
    for (int i = 0; i < 5000; ++i)
        draw({colourWord(i % 2 ? 0x62 : 0x60, 128, 0, 0), xy(static_cast<float>(i % 80 * 4), static_cast<float>(i / 80 * 3)),
              xy(4, 3)});
    finishFrame();
    testing::internal::GetCapturedStdout();
    auto where = [](int i) { return std::pair{i % 80 * 4 + 1, i / 80 * 3 + 1}; };
    const int red = untextured(128);
    for (int i : {1, 4093}) {  // semi-transparent and within the limit: added to the blue
        auto [x, y] = where(i);
        EXPECT_RGB_NEAR(at(x, y), red, 0, 100, 2) << i;
    }
    for (int i : {0, 4094, 4095, 4999}) {  // opaque, or drawn with split 4,095's state
        auto [x, y] = where(i);
        EXPECT_RGB_NEAR(at(x, y), red, 0, 0, 1) << i;
    }
}

TEST_F(DrawUntextured, ClearFillsOnlyItsRectangle)
{
    beginFrame(10, 20, 30);
    GR_Clear(100, 50, 40, 30, 200, 100, 0);
    finishFrame();
    EXPECT_RGB_NEAR(at(100, 50), 200, 100, 0, 0);
    EXPECT_RGB_NEAR(at(139, 79), 200, 100, 0, 0);
    EXPECT_RGB_NEAR(at(99, 50), 10, 20, 30, 0);
    EXPECT_RGB_NEAR(at(140, 79), 10, 20, 30, 0);
    EXPECT_RGB_NEAR(at(100, 80), 10, 20, 30, 0);
    EXPECT_RGB_NEAR(at(0, 0), 10, 20, 30, 0);
    EXPECT_RGB_NEAR(at(319, 239), 10, 20, 30, 0);
}

} // namespace

namespace {

// Fills that tile the display tile the render target at any scale: at
// 1920 x 1080 a 320 x 240 display is 4.5 pixels per display pixel (1,440 x
// 1,080 from column 240), and every target pixel inside it takes the colour
// of the fill its centre lies in.
class WideClear : public DrawUntextured {
protected:
    static constexpr int RW = 1920, RH = 1080;
    static constexpr double kScale = 4.5, kLeft = 240;

    void SetUp() override {
        DrawUntextured::SetUp();
        GR_SetRenderSize(RW, RH);
    }
};

TEST_F(WideClear, FillsTilingTheDisplayLeaveNoSeam) {
    const uint8_t band[2][3] = {{255, 0, 0}, {0, 0, 255}};
    // Band edges along one axis, in display pixels.
    const std::vector<std::vector<int>> tilings = {
        {0, 100, 240}, {0, 1, 240}, {0, 119, 240}, {0, 60, 120, 180, 240}, {0, 13, 27, 101, 240}};
    for (bool vertical : {true, false}) {
        for (const std::vector<int>& edges : tilings) {
            SCOPED_TRACE(::testing::Message() << (vertical ? "rows" : "columns") << " cut at " << edges[1]);
            // Columns use the same cuts scaled to the display's 320 width.
            std::vector<int> cuts;
            for (int e : edges) cuts.push_back(vertical ? e : e * 4 / 3);
            beginFrame(0, 255, 0);
            for (size_t i = 0; i + 1 < cuts.size(); ++i) {
                const uint8_t* c = band[i & 1];
                const int size = cuts[i + 1] - cuts[i];
                if (vertical) GR_Clear(0, cuts[i], W, size, c[0], c[1], c[2]);
                else GR_Clear(cuts[i], 0, size, H, c[0], c[1], c[2]);
            }
            finishFrame();
            ASSERT_EQ(Vantr_RenderSize[0], RW);
            ASSERT_EQ(pixels_.size(), static_cast<size_t>(RW) * RH * 4);
            const int count = vertical ? RH : 1440;
            int seams = 0, wrong = 0;
            for (int p = 0; p < count; ++p) {
                const int x = vertical ? 960 : static_cast<int>(kLeft) + p;
                const int y = vertical ? p : 540;
                const Rgba got = at(x, y);
                if (got.g == 255) ++seams;
                // The fill the pixel centre lies in, unless it is within a
                // hair of an edge.
                const double centre = (p + 0.5) / kScale;
                size_t i = 0;
                while (i + 2 < cuts.size() && centre >= cuts[i + 1]) ++i;
                const double margin = std::min(centre - cuts[i], cuts[i + 1] - centre);
                if (margin * kScale < 0.05) continue;
                const uint8_t* c = band[i & 1];
                if (got.r != c[0] || got.b != c[2]) ++wrong;
            }
            EXPECT_EQ(seams, 0) << "target pixels inside the display kept the old frame";
            EXPECT_EQ(wrong, 0);
            // Outside the display nothing changes.
            EXPECT_RGB_NEAR(at(239, 540), 0, 255, 0, 0);
            EXPECT_RGB_NEAR(at(1680, 540), 0, 255, 0, 0);
        }
    }
}

} // namespace
