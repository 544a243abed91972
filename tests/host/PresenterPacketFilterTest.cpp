// The presenter's packet filter, through a layer stand-in that records what
// it is given. Half-float words are written out by hand from the IEEE 754
// binary16 layout (sign, 5-bit exponent biased by 15, 10-bit fraction), not
// computed with the code under test.

#include "brackenfold/host/PresenterPacketFilter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace brackenfold::host;
using Packet = std::vector<std::uint32_t>;
using Output = RecordedPresenterOutput;
using Clear = Output::Clear;
using Record = Output::Record;

// 11-bit two's-complement x and y as the console packs a vertex.
constexpr std::uint32_t xy(int x, int y) {
    return (static_cast<std::uint32_t>(x) & 0x7FF) | ((static_cast<std::uint32_t>(y) & 0x7FF) << 16);
}

Record record(std::initializer_list<std::uint32_t> words) {
    Record r = {0, 0, (static_cast<std::uint32_t>(words.size()) & 0xFF) | 0xFFFF0000u};
    r.insert(r.end(), words.begin(), words.end());
    return r;
}

// The display of the fixtures below: 320 x 240 at (0, 256), 4:3.
PresentReplayState display320x240At256() { return PresentReplayState::forDisplay(0, 256, 320, 240, {0, 512}); }

std::vector<Output::Item> run(const std::vector<Packet>& packets, PresentReplayState state = display320x240At256()) {
    Output out;
    replayGp0Packets(packets, state, out);
    return out.items;
}

std::vector<Output::Item> items(std::initializer_list<Output::Item> list) { return list; }

TEST(PresenterHalfFloat, MatchesHandComputedBinary16) {
    struct Case {
        float value;
        std::uint16_t half;
    };
    const Case cases[] = {
        {0.0f, 0x0000},    {-0.0f, 0x8000},   {1.0f, 0x3C00},     {-1.0f, 0xBC00},    {2.0f, 0x4000},
        {0.5f, 0x3800},    {-10.0f, 0xC900},  {20.0f, 0x4D00},    {150.0f, 0x58B0},   {140.0f, 0x5860},
        {320.0f, 0x5D00},  {1023.0f, 0x63FE}, {-1024.0f, 0xE400}, {2048.0f, 0x6800},
        {2049.0f, 0x6800},  // 12 significant bits: the fraction is truncated, not rounded
        {2051.0f, 0x6801},  // 2050 + 1, truncated to 2050
        {65504.0f, 0x7BFF}, // largest finite half
        {65535.0f, 0x7BFF}, // truncated down, not rounded up to infinity
        {65536.0f, 0x7C00}, {100000.0f, 0x7C00}, {-1.0e9f, 0xFC00},
        {0x1p-14f, 0x0400}, // smallest normal
        {0x1p-24f, 0x0001}, // smallest subnormal
        {std::numeric_limits<float>::infinity(), 0x7C00},
    };
    for (const Case& c : cases) EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
    EXPECT_EQ(packHalves(-10, 20), 0x4D00C900u);
}

TEST(PresenterWideExtents, FollowTheRenderAspect) {
    struct Case {
        std::uint32_t width, height;
        std::int32_t left, right;
    };
    const Case cases[] = {
        {1280, 720, -85, 597}, {960, 720, 0, 512}, {4000, 100, -511, 1023}, {854, 480, -86, 598},
        {100, 4000, 0, 512},   {0, 720, 0, 512},   {1280, 0, 0, 512},
    };
    for (const Case& c : cases) {
        const auto e = presenterWideExtents(c.width, c.height);
        EXPECT_EQ(e.left, c.left) << c.width << "x" << c.height;
        EXPECT_EQ(e.right, c.right) << c.width << "x" << c.height;
    }
}

struct FakeSegment {
    std::vector<Packet> packets;
    std::vector<std::uint16_t> vram;
};

TEST(PresenterInput, InvalidInputThrowsItsOwnTextInOrder) {
    const std::string badVram = "Vantoria presenter received invalid VRAM";
    const std::string badSegment = "Vantoria presenter received an invalid segmented VRAM snapshot";
    const std::string badDisplay = "Vantoria presenter received invalid display dimensions";
    const std::vector<FakeSegment> none;
    const std::vector<FakeSegment> good(2, FakeSegment{{}, std::vector<std::uint16_t>(kPresenterVramWords)});
    const std::vector<FakeSegment> oneEmpty = {good[0], FakeSegment{}};
    struct Case {
        std::size_t vramWords;
        const std::vector<FakeSegment>* segments;
        std::int32_t width, height;
        std::string error; // empty: accepted
    };
    const Case cases[] = {
        {524'287, &none, 320, 240, badVram},
        {524'289, &none, 320, 240, badVram},
        {0, &oneEmpty, 0, 0, badVram}, // the snapshot is checked first
        {524'288, &oneEmpty, 320, 240, badSegment},
        {524'288, &oneEmpty, 0, 513, badSegment},
        {524'288, &good, 320, 513, badDisplay},
        {524'288, &none, 0, 240, badDisplay},
        {524'288, &none, 1025, 240, badDisplay},
        {524'288, &none, 320, 0, badDisplay},
        {524'288, &none, -5, 240, badDisplay},
        {524'288, &good, 1024, 512, ""},
        {524'288, &none, 1, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.vramWords) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        if (c.error.empty()) {
            EXPECT_NO_THROW(checkPresentInput(c.vramWords, *c.segments, c.width, c.height));
            continue;
        }
        try {
            checkPresentInput(c.vramWords, *c.segments, c.width, c.height);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(PresenterRecord, HoldsTheLengthByteAndNoPrecisionEntry) {
    std::vector<std::uint32_t> words(300, 0x11223344);
    const auto r = primitiveRecord(words);
    ASSERT_EQ(r.size(), 303u);
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(r[2], 0xFFFF002Cu); // 300 & 0xFF
    EXPECT_EQ(r[3], 0x11223344u);
}

TEST(PresenterFilter, FillsBecomeClearsOfTheirPartOnTheDisplay) {
    struct Case {
        const char* name;
        Packet packet;
        std::vector<Output::Item> expected;
    };
    const std::vector<Case> cases = {
        {"whole VRAM, blue", {0x02FF0000, xy(0, 0), 1024 | (512u << 16)}, items({Clear{0, 0, 320, 240, 0, 0, 255}})},
        {"above the display", {0x02102030, xy(0, 0), 64 | (16u << 16)}, {}},
        {"right of the display", {0x02102030, 320 | (300u << 16), 64 | (16u << 16)}, {}},
        {"straddling the top-right corner",
         {0x02030201, 300 | (250u << 16), 40 | (20u << 16)},
         items({Clear{300, 0, 20, 14, 1, 2, 3}})},
        {"width field 0 is 1,024 wide", {0x02000080, 0 | (300u << 16), 0 | (10u << 16)},
         items({Clear{0, 44, 320, 10, 0x80, 0, 0}})},
        {"height field 0 is 512 tall", {0x02000080, 5 | (0u << 16), 10}, items({Clear{5, 0, 10, 240, 0x80, 0, 0}})},
        {"short", {0x02FF0000, xy(0, 0)}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(run({c.packet}), c.expected) << c.name;
}

TEST(PresenterFilter, UploadsAndCopiesOntoTheDisplayBecomeTexturedRectangles) {
    // The display's last texture page, to be restored after the rectangles.
    const Packet page = {0xE1000205};
    // 200 x 20 at (60, 250): rows 250-255 and 256-269 are two bands; columns
    // 60-255 and 256-259 are two pieces (u = 60 leaves 196 to the page edge).
    const std::vector<Output::Item> rectangles = {
        record({0xE1000500}), record({0x64808080, 0xC6005380, (250u << 8) | 60, 0x46005A20}),
        record({0xE1000504}), record({0x64808080, 0xC6005C00, (250u << 8) | 0, 0x46004400}),
        record({0xE1000510}), record({0x64808080, 0x00005380, 60, 0x4B005A20}),
        record({0xE1000514}), record({0x64808080, 0x00005C00, 0, 0x4B004400}),
    };
    std::vector<Output::Item> withPage = {record({0xE1000605})};
    withPage.insert(withPage.end(), rectangles.begin(), rectangles.end());
    withPage.push_back(record({0xE1000605}));

    const Packet upload = {0xA0000000, 60 | (250u << 16), 200 | (20u << 16)};
    const Packet copy = {0x80000000, xy(0, 0), 60 | (250u << 16), 200 | (20u << 16)};
    EXPECT_EQ(run({page, upload}), withPage);
    EXPECT_EQ(run({page, copy}), withPage);
    EXPECT_EQ(run({upload}), rectangles); // no page seen: nothing to restore
    // Off the display: nothing drawn, no page restored.
    EXPECT_EQ(run({page, {0xA0000000, 0, 64 | (16u << 16)}}), items({record({0xE1000605})}));
    EXPECT_EQ(run({page, {0x80000000, 0, 0, 64 | (16u << 16)}}), items({record({0xE1000605})}));
    // Short ones are dropped: an upload needs 3 words, a copy 4.
    EXPECT_EQ(run({page, {0xA0000000, 60 | (250u << 16)}}), items({record({0xE1000605})}));
    EXPECT_EQ(run({page, {0x80000000, 0, 60 | (250u << 16)}}), items({record({0xE1000605})}));
}

TEST(PresenterFilter, TexturedRectanglePiecesNeverCrossAPageOrRow256) {
    // A full-width upload over rows 200-311 of a display covering all of VRAM.
    Output out;
    drawVramRectAsTexturedRects(0, 200, 1024, 112, 0, 0, out);
    std::size_t pieces = 0;
    std::uint64_t area = 0;
    for (std::size_t i = 0; i + 1 < out.items.size(); i += 2) {
        const auto& page = std::get<Record>(out.items[i]);
        const auto& rect = std::get<Record>(out.items[i + 1]);
        ASSERT_EQ(page.size(), 4u);
        ASSERT_EQ(rect.size(), 7u);
        const std::uint32_t u = rect[5] & 0xFF, v = (rect[5] >> 8) & 0xFF;
        const float w = std::ldexp(1.0f + (rect[6] & 0x3FF) / 1024.0f, static_cast<int>((rect[6] >> 10) & 0x1F) - 15);
        const float h =
            std::ldexp(1.0f + ((rect[6] >> 16) & 0x3FF) / 1024.0f, static_cast<int>((rect[6] >> 26) & 0x1F) - 15);
        EXPECT_LE(u + w, 256.0f);
        EXPECT_LE(v + h, 256.0f);
        area += static_cast<std::uint64_t>(w * h);
        ++pieces;
    }
    // Pages start every 64 columns, so pieces start at 0, 256, 512, 768 in
    // each of the two bands (56 rows and 56 rows).
    EXPECT_EQ(pieces, 8u);
    EXPECT_EQ(area, 1024u * 112u);
    // Rows past 511 are not drawn.
    Output bottom;
    drawVramRectAsTexturedRects(0, 500, 16, 100, 0, 0, bottom);
    ASSERT_EQ(bottom.items.size(), 2u);
    EXPECT_EQ(std::get<Record>(bottom.items[1])[6], 0x4A004C00u); // 16 x 12: rows 500-511
}

TEST(PresenterFilter, EnvironmentPacketsAreStateOrPassThrough) {
    // Drawing area, offset and mask packets are not submitted; E0 and E2
    // pass unchanged; E1 gains the draw-to-display bit; E6 and up are dropped.
    EXPECT_EQ(run({{0xE3000000}, {0xE4000000 | 319 | (495u << 10)}, {0xE5000000}, {0xE6000001}, {0xEF000000}}),
              items({}));
    EXPECT_EQ(run({{0xE0123456}, {0xE2012345}, {0xE1000008}, {0xE1000408}}),
              items({record({0xE0123456}), record({0xE2012345}), record({0xE1000408}), record({0xE1000408})}));
    // Commands with no meaning here are dropped.
    EXPECT_EQ(run({{0x00000000}, {0x01000000, 1, 2, 3, 4}, {0x1F000000}, {0xC0000000, 0, 0}, {0xB1000001, 0}}),
              items({}));
}

TEST(PresenterFilter, PositionsAreRebasedToTheDisplayAndPackedAsHalves) {
    // Display (0, 256) 320 x 240, drawing offset (160, 376).
    const Packet offset = {0xE5000000 | 160 | (376u << 11)};
    const Packet triangle = {0x20102030, xy(-10, 20), xy(0, 0), xy(10, 10)};
    struct Case {
        const char* name;
        Packet areaTopLeft, areaBottomRight;
        Record expected;
    };
    const Case cases[] = {
        // Drawn into the displayed buffer: coordinates keep their values.
        {"into the display",
         {0xE3000000 | (256u << 10)},
         {0xE4000000 | 319 | (495u << 10)},
         record({0x20102030, 0x4D00C900, 0x00000000, 0x49004900})},
        // Elsewhere: display-relative, (x + 160, y + 376 - 256); 160 = 0x5900,
        // 120 = 0x5780, 170 = 0x5950, 130 = 0x5810.
        {"off-screen buffer",
         {0xE3000000},
         {0xE4000000 | 319 | (495u << 10)},
         record({0x20102030, 0x586058B0, 0x57805900, 0x58105950})},
        // The drawing area is narrower than the display: display-relative.
        {"narrow drawing area",
         {0xE3000000 | (256u << 10)},
         {0xE4000000 | 318 | (495u << 10)},
         record({0x20102030, 0x586058B0, 0x57805900, 0x58105950})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run({offset, c.areaTopLeft, c.areaBottomRight, triangle}), items({c.expected})) << c.name;
    }
    // Without environment packets the offset is the display itself.
    EXPECT_EQ(run({triangle}), items({record({0x20102030, 0x4D00C900, 0, 0x49004900})}));
    // The frame's own packet is never changed.
    std::vector<Packet> frame = {offset, triangle};
    (void)run(frame);
    EXPECT_EQ(frame[1], triangle);
}

TEST(PresenterFilter, PolygonsWiderThanVramAreDropped) {
    EXPECT_EQ(run({{0x20000000, xy(-600, 0), xy(600, 0), xy(0, 10)}}), items({}));
    EXPECT_EQ(run({{0x20000000, xy(0, -300), xy(0, 300), xy(10, 0)}}), items({}));
    // The edge: a span of 1,024 columns or 512 rows is dropped, one less drawn.
    for (const auto& [a, b, drawn] :
         {std::tuple{xy(-512, 0), xy(511, 0), true}, std::tuple{xy(-512, 0), xy(512, 0), false},
          std::tuple{xy(0, -256), xy(0, 255), true}, std::tuple{xy(0, -256), xy(0, 256), false}}) {
        EXPECT_EQ(run({{0x20000000, a, b, xy(0, 0)}}).size(), drawn ? 1u : 0u) << std::hex << a << " " << b;
    }
    // -500 and 500: 0xDFD0 and 0x5FD0.
    EXPECT_EQ(run({{0x20000000, xy(-500, 0), xy(500, 0), xy(0, 10)}}),
              items({record({0x20000000, 0x0000DFD0, 0x00005FD0, 0x49000000})}));
    // Shaded textured quad: vertices at words 1, 4, 7, 10.
    const Packet quad = {0x3C0000FF, xy(0, 0),  0x1234, 0x0000FF00, xy(1, 0),  0x00550000,
                         0x00FF0000, xy(0, 1),  0x5678, 0x00FFFFFF, xy(1, 1),  0x9ABC};
    EXPECT_EQ(run({quad}), items({record({0x3C0000FF, 0, 0x1234, 0x0000FF00, 0x3C00, 0x00550000, 0x00FF0000,
                                          0x3C000000, 0x5678, 0x00FFFFFF, 0x3C003C00, 0x9ABC})}));
}

TEST(PresenterFilter, RectanglesLoseTheRawBitAndPackTheirSize) {
    struct Case {
        const char* name;
        Packet packet;
        Record expected;
    };
    const Case cases[] = {
        {"textured raw 0x65 takes the neutral colour",
         {0x65123456, xy(2, 4), 0x7F001020, 16 | (8u << 16)},
         record({0x64808080, 0x44004000, 0x7F001020, 0x48004C00})},
        {"untextured raw 0x61 keeps its colour", {0x61123456, xy(2, 4), 16 | (8u << 16)},
         record({0x60123456, 0x44004000, 0x48004C00})},
        {"semi-transparent 0x62", {0x62000000, xy(-1, 0), 320 | (240u << 16)},
         record({0x62000000, 0x0000BC00, 0x5B805D00})},
        {"16 x 16 sprite has no size word", {0x7D010203, xy(0, 0), 0x00003010},
         record({0x7C808080, 0, 0x00003010})},
        {"dot", {0x68FFFFFF, xy(3, 3)}, record({0x68FFFFFF, 0x42004200})},
    };
    for (const Case& c : cases) EXPECT_EQ(run({c.packet}), items({c.expected})) << c.name;
}

TEST(PresenterFilter, LinesDrawEverySegment) {
    // 0x44 loses bit 2 and draws as 0x40.
    EXPECT_EQ(run({{0x44FF0000, xy(0, 0), xy(2, 0)}}), items({record({0x40FF0000, 0, 0x4000})}));
    // A flat polyline of four points: three one-segment records.
    EXPECT_EQ(run({{0x4A00FF00, xy(0, 0), xy(1, 0), xy(1, 1), xy(2, 1)}}),
              items({record({0x4200FF00, 0, 0x3C00}), record({0x4200FF00, 0x3C00, 0x3C003C00}),
                     record({0x4200FF00, 0x3C003C00, 0x3C004000})}));
    // A shaded polyline keeps each point's colour; a terminator word ends it.
    EXPECT_EQ(run({{0x58000001, xy(0, 0), 0x00000002, xy(1, 0), 0x00000003, xy(2, 0), 0x55555555, xy(4, 4)}}),
              items({record({0x50000001, 0, 0x00000002, 0x3C00}), record({0x50000002, 0x3C00, 0x00000003, 0x4000})}));
    // Two points: one segment.
    EXPECT_EQ(run({{0x48000000, xy(0, 0), xy(0, 2)}}), items({record({0x40000000, 0, 0x40000000})}));
}

TEST(PresenterFilter, PacketsShorterThanTheirCommandNeverReachTheLayer) {
    const std::vector<Packet> shortPackets = {
        {0x20000000, xy(0, 0), xy(1, 0)},                            // triangle: 4 words
        {0x28000000, xy(0, 0), xy(1, 0), xy(0, 1)},                  // quad: 5
        {0x24000000, xy(0, 0), 0, xy(1, 0), 0, xy(0, 1)},            // textured triangle: 7
        {0x2C000000, xy(0, 0), 0, xy(1, 0), 0, xy(0, 1), 0, xy(1, 1)}, // textured quad: 9
        {0x30000000, xy(0, 0), 0, xy(1, 0), 0},                      // shaded triangle: 6
        {0x3C000000, xy(0, 0), 0, 0, xy(1, 0), 0, 0, xy(0, 1), 0, 0, xy(1, 1)}, // shaded textured quad: 12
        {0x40000000, xy(0, 0)},                                      // line: 3
        {0x50000000, xy(0, 0), 0},                                   // shaded line: 4
        {0x48000000, xy(0, 0)},                                      // polyline: two points
        {0x58000000, xy(0, 0), 0},                                   // shaded polyline: two points
        {0x60000000, xy(0, 0)},                                      // variable rectangle: 3
        {0x64000000, xy(0, 0), 0},                                   // textured variable rectangle: 4
        {0x65000000, xy(0, 0), 0},                                   // (raw)
        {0x74000000, xy(0, 0)},                                      // textured 8 x 8: 3
        {0x68000000},                                                // dot: 2
        {0x02000000, 0},                                             // fill: 3
    };
    for (const Packet& p : shortPackets) {
        EXPECT_EQ(run({p}), items({})) << std::hex << p[0] << " with " << std::dec << p.size() << " words";
    }
    // One word more than needed is still drawn, the extra word carried along.
    EXPECT_EQ(run({{0x20000000, xy(0, 0), xy(1, 0), xy(0, 1), 0xDEADBEEF}}),
              items({record({0x20000000, 0, 0x3C00, 0x3C000000, 0xDEADBEEF})}));
}

TEST(PresenterFilter, OverlongPacketsAreDropped) {
    Packet rect = {0x60000000, xy(0, 0), 1 | (1u << 16)};
    rect.resize(65'535, 0);
    const auto drawn = run({rect});
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(std::get<Record>(drawn[0])[2], 0xFFFF00FFu); // the count cut to its low byte
    rect.push_back(0);
    EXPECT_EQ(run({rect}), items({}));
}

TEST(PresenterFilter, FullWidthFadeIsStretchedToTheWideExtents) {
    // A black rectangle over the whole 320-wide display, with 1280 x 720
    // extents {-85, 597}: it becomes 682 wide from x = -85.
    auto state = PresentReplayState::forDisplay(0, 256, 320, 240, presenterWideExtents(1280, 720));
    // -85 = -1.328125 x 2^6: 0xD550; 682 = 1.33203125 x 2^9: 0x6154; 240: 0x5B80.
    EXPECT_EQ(run({{0x60000000, xy(0, 0), 320 | (240u << 16)}}, state),
              items({record({0x60000000, 0x0000D550, 0x5B806154})}));
    // A coloured one is left alone.
    EXPECT_EQ(run({{0x60FF0000, xy(0, 0), 320 | (240u << 16)}}, state),
              items({record({0x60FF0000, 0, 0x5B805D00})}));
}

TEST(PresenterFilter, SegmentsLoadTheirOwnVramAndShareTheState) {
    std::vector<FakeSegment> segments(3);
    for (auto& s : segments) s.vram.assign(kPresenterVramWords, 0);
    // The drawing area and offset set in the first segment still hold in the
    // last one: (x + 10, y + 266 - 256).
    segments[0].packets = {{0xE3000000}, {0xE5000000 | 10 | (266u << 11)}, {0x68000000, xy(0, 0)}};
    segments[2].packets = {{0x68000000, xy(1, 1)}};
    auto state = display320x240At256();
    Output out;
    replayFramePackets(std::vector<Packet>{{0x68000000, xy(5, 5)}}, segments, state, out);
    // 10 = 0x4900; 11 = 0x4980.
    const std::vector<Output::Item> expected = {
        record({0x68000000, 0x49004900}),
        Output::Flush{},
        Output::VramLoad{segments[1].vram.data(), kPresenterVramWords},
        Output::Flush{},
        Output::VramLoad{segments[2].vram.data(), kPresenterVramWords},
        record({0x68000000, 0x49804980}),
        Output::Flush{},
    };
    EXPECT_EQ(out.items, expected);

    // Without segments, the frame's packets and one flush.
    Output plain;
    auto fresh = display320x240At256();
    replayFramePackets(std::vector<Packet>{{0x68000000, xy(5, 5)}}, std::vector<FakeSegment>{}, fresh, plain);
    EXPECT_EQ(plain.items, items({record({0x68000000, 0x45004500}), Output::Flush{}}));
}

} // namespace
