// The 5 x 7 font and the text image: the glyph set, the cell geometry and the
// overlay's lines.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "brackenfold/host/TextRender.hpp"

namespace {

using namespace brackenfold::host;
using Rows = std::array<std::uint8_t, 7>;

// Every printable ASCII character but the blank and lower case has a glyph
// (the viewer upper-cases its text; the licence texts use the rest).
TEST(TextRender, FontHasExactlyTheCapitalGlyphSet) {
    std::string withGlyphs;
    for (char c = '!'; c <= '~'; ++c) {
        if (c < 'a' || c > 'z') withGlyphs.push_back(c);
    }
    ASSERT_EQ(withGlyphs.size(), 68u);
    std::set<Rows> distinct;
    for (int c = 0; c < 256; ++c) {
        const Rows rows = glyph5x7(static_cast<std::uint8_t>(c));
        const bool expected = withGlyphs.find(static_cast<char>(c)) != std::string::npos && c != 0;
        bool any = false;
        for (std::uint8_t r : rows) {
            EXPECT_EQ(r & ~0x1F, 0) << c; // five columns only
            any |= r != 0;
        }
        EXPECT_EQ(any, expected) << "byte " << c;
        if (any) distinct.insert(rows);
    }
    EXPECT_EQ(distinct.size(), 68u); // no two characters look alike
    EXPECT_EQ(glyph5x7('0'), (Rows{0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}));
    EXPECT_EQ(glyph5x7('A'), (Rows{0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}));
    EXPECT_EQ(glyph5x7('%'), (Rows{0x18, 0x18, 0x02, 0x04, 0x08, 0x03, 0x03}));
}

// Pixel (x, y) from the top left.
std::array<std::uint8_t, 4> at(const TextImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(TextRender, CellsMarginsAndScale) {
    const Rgb bg{1, 2, 3};
    const Rgb fg{200, 201, 202};
    EXPECT_TRUE(rasterizeTextLines({}, 2, bg, fg).empty());
    EXPECT_TRUE(rasterizeTextLines({"A"}, 0, bg, fg).empty());
    EXPECT_TRUE(rasterizeToast("", 1).empty());
    EXPECT_EQ(rasterizeTextLines({"A"}, 1, bg, fg).rgba.size(), 14u * 17u * 4u);

    for (std::uint32_t s : {1u, 2u, 3u}) {
        SCOPED_TRACE(s);
        // Two lines, the longer of three bytes; "a" and " " have no glyph.
        const TextImage image = rasterizeTextLines({"0A", "%a "}, s, bg, fg);
        ASSERT_EQ(image.width, s * (6 * 3 + 8));
        ASSERT_EQ(image.height, s * (9 * 2 + 8));
        ASSERT_EQ(image.rgba.size(), std::size_t{image.width} * image.height * 4);
        // Expected picture built cell by cell from the glyph rows.
        const std::string lines[2] = {"0A", "%a "};
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                bool on = false;
                const std::uint32_t ux = x / s, uy = y / s;
                if (ux >= 4 && uy >= 4) {
                    const std::uint32_t line = (uy - 4) / 9, row = (uy - 4) % 9;
                    const std::uint32_t cell = (ux - 4) / 6, column = (ux - 4) % 6;
                    if (line < 2 && cell < lines[line].size() && row < 7 && column < 5) {
                        on = (glyph5x7(static_cast<std::uint8_t>(lines[line][cell]))[row] & (0x10 >> column)) != 0;
                    }
                }
                const auto p = at(image, x, y);
                const auto want = on ? std::array<std::uint8_t, 4>{200, 201, 202, 255}
                                     : std::array<std::uint8_t, 4>{1, 2, 3, 255};
                ASSERT_EQ(p, want) << x << "," << y;
            }
        }
        // The top-left pixel of the zero's top row is blank (0x0E), its second column lit.
        EXPECT_EQ(at(image, 4 * s, 4 * s)[0], 1);
        EXPECT_EQ(at(image, 5 * s, 4 * s)[0], 200);
    }

    const TextImage toast = rasterizeToast("saved!", 2);
    EXPECT_EQ(toast.width, 2u * (6 * 6 + 8));
    EXPECT_EQ(toast.height, 2u * (9 + 8));
    EXPECT_EQ(at(toast, 0, 0), (std::array<std::uint8_t, 4>{18, 18, 24, 255}));
    // Lower case draws blank: only the exclamation mark (cell 5) is lit.
    std::set<std::uint32_t> litCells;
    for (std::uint32_t y = 0; y < toast.height; ++y) {
        for (std::uint32_t x = 0; x < toast.width; ++x) {
            if (at(toast, x, y) == std::array<std::uint8_t, 4>{255, 255, 255, 255}) litCells.insert((x / 2 - 4) / 6);
        }
    }
    EXPECT_EQ(litCells, (std::set<std::uint32_t>{5}));
}

TEST(TextRender, OverlayLinesAtTheirWidest) {
    OverlayStatus s;
    s.valid = 1;
    s.guestRate = 60;
    s.gameTicks = 123456;
    s.guestVblank = 99999999;
    s.frameSequence = 1234;
    s.presentationRate = 60;
    s.highRateConfigured = 1;
    s.highRateActive = 1;
    s.vblankRate = 60;
    s.retimeMultiplier = 2;
    s.speedPercent = 100;
    s.motionRetimeActive = 1;
    s.clockRetimeActive = 1;
    s.retimeHooksLive = 12;
    s.retimeHooksTotal = 12;
    const std::vector<std::string> expected = {
        "GUEST 60HZ TICK 123456", "VBLANK 99999999 FRAME 1234", "HOST 60HZ VANTORIA", "PATCH 60HZ ACTIVE",
        "SCHED VB 60 DIV 2",      "SPEED 100%",                 "RETIME MOTION CLOCK", "HOOK 12 OF 12",
        "CULL STOCK",
    };
    EXPECT_EQ(formatOverlayLines(s), expected);
    // Live hooks first, then the total.
    s.retimeHooksLive = 3;
    s.retimeHooksTotal = 8;
    EXPECT_EQ(formatOverlayLines(s)[7], "HOOK 3 OF 8");
}

} // namespace
