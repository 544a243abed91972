/*
 * Feeds command words one at a time into Gp0Assembler and checks the packets it cuts from them,
 * the shadow of VRAM it keeps and the state section it writes. Recorder gathers finished packets
 * through the assembler's callback, while upload() and copy() send the header words, and for
 * uploads the pixels, in the order the assembler takes them. The shadow tests read single pixels
 * back and follow the counters, the generation number and the map of known 8 x 8 tiles. The state
 * tests save an assembler with stateOf(), change bytes at places worked out by Layout and load the
 * result, so Layout has to follow the order in which writeState() lays out its fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"

using namespace brackenfold::psx;
using brackenfold::core::StateBytes;
using brackenfold::core::StateReader;

namespace {

using Packet = std::vector<std::uint32_t>;

// An assembler that records every finished packet.
struct Recorder {
    // The callback holds this, so a copied or moved Recorder would go on reporting into the
    // packets of the one it came from. The words are copied out of the span, so they stay valid
    // after the callback returns.
    Recorder() : gp0([this](std::span<const std::uint32_t> p) { packets.emplace_back(p.begin(), p.end()); }) {}
    void feed(std::initializer_list<std::uint32_t> words) {
        for (std::uint32_t w : words) gp0.writeGp0(w);
    }
    void feed(const std::vector<std::uint32_t>& words) {
        for (std::uint32_t w : words) gp0.writeGp0(w);
    }
    // Declared before gp0, so it is built first and destroyed last, and the callback inside gp0
    // never outlives the vector it writes to.
    std::vector<Packet> packets;
    Gp0Assembler gp0;
};

// Packs y into the high half and x into the low half: xy(1019, 3) is 0x000303FB. Nothing is
// masked, so an x of 0x10000 or more would spill into y.
std::uint32_t xy(std::uint32_t x, std::uint32_t y) { return (y << 16) | x; }

// Uploads width x height pixels whose value is f(column, row) of the rectangle.
template <typename F>
void upload(Gp0Assembler& gp0, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, F f) {
    // The header is three words, command, position and size; the words after it are taken as pixel
    // data until the rectangle is full.
    gp0.writeGp0(0xA0000000);
    gp0.writeGp0(xy(x, y));
    gp0.writeGp0(xy(w, h));
    std::vector<std::uint16_t> pixels;
    for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t c = 0; c < w; ++c) pixels.push_back(f(c, r));
    // A word carries two pixels, the first in its low half, so an odd count needs one more
    // halfword. A 3 x 1 upload sends two words with 0xDEAD in the top half of the second. The pair
    // loop below would read past the vector without it.
    if (pixels.size() % 2) pixels.push_back(0xDEAD);
    for (std::size_t i = 0; i < pixels.size(); i += 2)
        gp0.writeGp0(pixels[i] | (static_cast<std::uint32_t>(pixels[i + 1]) << 16));
}

// Sends the four words command, source, destination and size. Whether pixels move depends on the
// assembler: copying must be enabled and the source tiles known.
void copy(Gp0Assembler& gp0, std::uint32_t sx, std::uint32_t sy, std::uint32_t dx, std::uint32_t dy,
          std::uint32_t w, std::uint32_t h) {
    gp0.writeGp0(0x80000000);
    gp0.writeGp0(xy(sx, sy));
    gp0.writeGp0(xy(dx, dy));
    gp0.writeGp0(xy(w, h));
}

TEST(Gp0Assembler, PacketLengthForEveryCommandClass) {
    // A length of 0 stands for a polyline, whose end is found from its words and not from its
    // command.
    struct Case { std::uint8_t command; std::uint32_t words; };
    // The first colour sits in the command word, so shading adds one word less than there are
    // vertices. For 0x34, a shaded textured triangle, that is 1 command + 3 vertices + 3 texture
    // words + 2 colours = 9; for 0x3C, with four vertices, 1 + 4 + 4 + 3 = 12.
    const Case cases[] = {
        {0x00, 1}, {0x01, 1}, {0x02, 3}, {0x03, 1}, {0x1F, 1},
        // Polygons: vertices x (1 or 2 with texture) + shading colours.
        {0x20, 4}, {0x22, 4}, {0x24, 7}, {0x27, 7}, {0x28, 5}, {0x2A, 5}, {0x2C, 9}, {0x2F, 9},
        {0x30, 6}, {0x32, 6}, {0x34, 9}, {0x37, 9}, {0x38, 8}, {0x3A, 8}, {0x3C, 12}, {0x3F, 12},
        // Lines: single lines fixed, bit 3 opens a polyline (0 here).
        {0x40, 3}, {0x42, 3}, {0x44, 3}, {0x50, 4}, {0x57, 4}, {0x48, 0}, {0x4A, 0}, {0x58, 0}, {0x5F, 0},
        // Rectangles: texture word with bit 2, size word when bits 3 and 4 are clear.
        {0x60, 3}, {0x62, 3}, {0x64, 4}, {0x67, 4}, {0x68, 2}, {0x6C, 3}, {0x70, 2}, {0x74, 3},
        {0x78, 2}, {0x7C, 3}, {0x7F, 3},
        {0x80, 4}, {0x9F, 4}, {0xA0, 3}, {0xBF, 3}, {0xC0, 3}, {0xDF, 3},
        {0xE0, 1}, {0xE1, 1}, {0xE6, 1}, {0xFF, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Gp0Assembler::packetLength(c.command), c.words) << std::hex << int(c.command);
        if (c.words == 0) continue;
        // Fed that many words, the assembler yields exactly that packet.
        Recorder rec;
        Packet p{static_cast<std::uint32_t>(c.command) << 24 | 0x123456};
        for (std::uint32_t i = 1; i < c.words; ++i) p.push_back(0x00100010 * i);
        rec.feed(p);
        ASSERT_EQ(rec.packets.size(), 1u) << std::hex << int(c.command);
        // For 0xA0 the three header words alone make the packet. It is reported here although the
        // data of its 32 x 32 upload, sized by the third word 0x00200020, has not been sent.
        EXPECT_EQ(rec.packets[0], p) << std::hex << int(c.command);
        EXPECT_EQ(rec.gp0.decodedPackets(), 1u);
        // Commands 0x20 to 0x7F count as primitives and those from 0xE0 up as environment; fills,
        // copies, uploads and reads raise the packet count alone.
        EXPECT_EQ(rec.gp0.decodedPrimitives(), (c.command >= 0x20 && c.command <= 0x7F) ? 1u : 0u);
        EXPECT_EQ(rec.gp0.decodedEnvironment(), c.command >= 0xE0 ? 1u : 0u);
        EXPECT_TRUE(rec.gp0.pendingPacket().empty());
    }
}

TEST(Gp0Assembler, ConsecutivePacketsSplitAtTheirLengths) {
    Recorder rec;
    // The ten words split by their command bytes into packets of 1, 5, 3 and 1 words. Small
    // numbers such as 1 or 5 would be commands of their own if a length were wrong.
    rec.feed({0xE1000600, 0x28FF0000, 1, 2, 3, 4, 0x02000000, 5, 6, 0xE3000000});
    EXPECT_EQ(rec.packets, (std::vector<Packet>{{0xE1000600}, {0x28FF0000, 1, 2, 3, 4}, {0x02000000, 5, 6}, {0xE3000000}}));
    // A truncated packet waits for more words.
    rec.feed({0x38000000, 1, 2});
    EXPECT_EQ(rec.packets.size(), 4u);
    EXPECT_EQ(rec.gp0.pendingPacket().size(), 3u);
    // A shaded quad takes 8 words, the command, four vertices and three further colours, so five
    // are still to come.
    EXPECT_EQ(rec.gp0.expectedWords(), 8u);
}

TEST(Gp0Assembler, PolylineTerminatorRules) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
        std::vector<Packet> packets;
    };
    // A word ends a polyline when both of its halves have 5 as their top hex digit, whatever the
    // other digits are: 0x5F3A5FFF and 0x55555555 match, 0x50004FFF does not.
    const std::vector<Case> cases = {
        {"flat polyline ends at the terminator, which is dropped",
         {0x48112233, xy(1, 1), xy(2, 2), 0x50005000},
         {{0x48112233, xy(1, 1), xy(2, 2)}}},
        {"only the masked pattern counts",
         {0x48000000, xy(1, 1), xy(2, 2), 0x5F3A5FFF, 0xE1000000},
         {{0x48000000, xy(1, 1), xy(2, 2)}, {0xE1000000}}},
        {"terminator as the second word is a vertex",
         {0x48000000, 0x55555555, xy(2, 2), 0x55555555},
         {{0x48000000, 0x55555555, xy(2, 2)}}},
        {"a near miss is a vertex",
         {0x48000000, xy(1, 1), xy(2, 2), 0x50004FFF, 0x50005000},
         {{0x48000000, xy(1, 1), xy(2, 2), 0x50004FFF}}},
        // The terminator pattern counts from the minimum on, not a word before
        // or after: 3 words for a flat polyline, 4 for a shaded one.
        {"flat polyline: a terminator as the third word is a vertex, as the fourth it ends",
         {0x48000000, xy(1, 1), 0x50005000, 0x50005000},
         {{0x48000000, xy(1, 1), 0x50005000}}},
        {"shaded polyline: a terminator as the fourth word is a vertex, as the fifth it ends",
         {0x58000000, xy(1, 1), 0x00112233, 0x50005000, 0x50005000},
         {{0x58000000, xy(1, 1), 0x00112233, 0x50005000}}},
        {"long polyline", {0x4A000000, 1, 2, 3, 4, 5, 6, 0x50005000},
         {{0x4A000000, 1, 2, 3, 4, 5, 6}}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        rec.feed(c.words);
        EXPECT_EQ(rec.packets, c.packets) << c.name;
        // Each case must end with the polyline closed, or the next command word would be taken as
        // one more vertex.
        EXPECT_FALSE(rec.gp0.polylineOpen()) << c.name;
    }
}

TEST(Gp0Assembler, PolylineWithoutTerminatorIsCut) {
    // Sizes are enough here, so the long packet itself is not kept.
    std::vector<std::size_t> sizes;
    Gp0Assembler gp0([&](std::span<const std::uint32_t> p) { sizes.push_back(p.size()); });
    gp0.writeGp0(0x48000000);
    // Counting from 1 leaves room for the command word, so the last vertex brings the packet to
    // exactly kMaxPacketWords. With y fixed at 7 the top digit of each half stays 0 and no vertex
    // can pass for a terminator.
    for (std::uint32_t i = 1; i < Gp0Assembler::kMaxPacketWords; ++i) gp0.writeGp0(xy(i & 0x3FF, 7));
    ASSERT_EQ(sizes, (std::vector<std::size_t>{Gp0Assembler::kMaxPacketWords}));
    EXPECT_FALSE(gp0.polylineOpen());
    gp0.writeGp0(0xE2000000); // the next word is a command again
    EXPECT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes.back(), 1u);
}

TEST(Gp0Assembler, UploadsWrapAndDropTheSpareHalfword) {
    struct Case {
        const char* name;
        std::uint32_t x, y, w, h;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> firstAndLast; // VRAM places of pixel 0 and the last
    };
    // Positions wrap at 1024 columns and 512 rows. From x 1020 a width of 8 covers columns 1020 to
    // 1023 and then 0 to 3, so its last pixel is at (1020 + 7) & 1023 = 3 on row 8.
    const std::vector<Case> cases = {
        {"inside", 100, 50, 4, 3, {{100, 50}, {103, 52}}},
        {"crosses the right edge", 1020, 7, 8, 2, {{1020, 7}, {3, 8}}},
        {"crosses the bottom edge", 5, 510, 3, 4, {{5, 510}, {7, 1}}},
        {"crosses both", 1022, 511, 4, 2, {{1022, 511}, {1, 0}}},
        {"odd pixel count", 9, 9, 3, 1, {{9, 9}, {11, 9}}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        std::vector<std::pair<VramRect, std::vector<std::uint16_t>>> uploads;
        // The pixels arrive as a span and are copied, so they can be checked after the upload has
        // ended.
        rec.gp0.setUploadObserver([&](const VramRect& r, std::span<const std::uint16_t> px) {
            uploads.push_back({r, {px.begin(), px.end()}});
        });
        // Values start at 0x100 and differ for each pixel of a case, so a misplaced pixel shows,
        // as does one never stored, which would read 0.
        auto value = [&](std::uint32_t col, std::uint32_t row) { return static_cast<std::uint16_t>(0x100 + row * c.w + col); };
        upload(rec.gp0, c.x, c.y, c.w, c.h, value);
        for (std::uint32_t r = 0; r < c.h; ++r)
            for (std::uint32_t col = 0; col < c.w; ++col)
                EXPECT_EQ(rec.gp0.pixel((c.x + col) & 1023, (c.y + r) & 511), value(col, r)) << c.name;
        EXPECT_EQ(rec.gp0.pixel(c.firstAndLast[0].first, c.firstAndLast[0].second), value(0, 0)) << c.name;
        EXPECT_EQ(rec.gp0.pixel(c.firstAndLast[1].first, c.firstAndLast[1].second), value(c.w - 1, c.h - 1)) << c.name;
        // The 3 x 1 case counts 3 pixels although four halfwords were sent: the spare one is not
        // part of the image.
        EXPECT_EQ(rec.gp0.imagePixels(), c.w * c.h) << c.name;
        EXPECT_EQ(rec.gp0.imageUploads(), 1u) << c.name;
        // The generation rises once per finished upload here, even where the rectangle wraps round
        // an edge.
        EXPECT_EQ(rec.gp0.vramGeneration(), 1u) << c.name;
        EXPECT_EQ(rec.gp0.uploadRemaining(), 0u) << c.name;
        EXPECT_EQ(rec.gp0.lastUpload(), (VramRect{c.x, c.y, c.w, c.h})) << c.name;
        ASSERT_EQ(uploads.size(), 1u) << c.name;
        EXPECT_EQ(uploads[0].first, rec.gp0.lastUpload());
        ASSERT_EQ(uploads[0].second.size(), c.w * c.h) << c.name;
        // The observer gets the pixels in the order they were sent, row by row, without regard to
        // where they wrapped in VRAM.
        for (std::uint32_t i = 0; i < c.w * c.h; ++i)
            EXPECT_EQ(uploads[0].second[i], value(i % c.w, i / c.w)) << c.name;
        // The upload header is a packet; its data words are not.
        EXPECT_EQ(rec.packets.size(), 1u) << c.name;
        // Had the upload still wanted data, this word would vanish into the shadow instead of
        // coming out as a packet.
        rec.feed({0xE1000001});
        EXPECT_EQ(rec.packets.back(), Packet{0xE1000001}) << c.name;
        EXPECT_EQ(rec.gp0.pixel(c.x + c.w, c.y), 0u) << c.name; // the dropped halfword went nowhere
    }
}

TEST(Gp0Assembler, UploadSizeZeroCoversAllOfVram) {
    Gp0Assembler gp0;
    gp0.writeGp0(0xA0000000);
    gp0.writeGp0(xy(0, 0));
    gp0.writeGp0(0);
    // A size field of zero means the full extent, so the upload covers 1024 x 512 = 524,288
    // pixels, which take 262,144 words.
    EXPECT_EQ(gp0.uploadRemaining(), 524288u);
    EXPECT_TRUE(gp0.tileKnown(127, 63)); // tiles are known before any data
    // Pixel n carries the low 16 bits of n: word i holds 2i below and 2i + 1 above, and the
    // unsigned shift drops the higher bits. The last pixel, 524,287, therefore reads 0xFFFF.
    for (std::uint32_t i = 0; i < 262144; ++i) gp0.writeGp0(((2 * i + 1) << 16) | ((2 * i) & 0xFFFF));
    EXPECT_EQ(gp0.imagePixels(), 524288u);
    EXPECT_EQ(gp0.pixel(1023, 511), static_cast<std::uint16_t>(524287));
    EXPECT_EQ(gp0.largestUpload(), (VramRect{0, 0, 1024, 512}));
    // A smaller upload later keeps the largest.
    upload(gp0, 0, 0, 2, 2, [](auto, auto) { return 1; });
    EXPECT_EQ(gp0.lastUpload(), (VramRect{0, 0, 2, 2}));
    EXPECT_EQ(gp0.largestUpload(), (VramRect{0, 0, 1024, 512}));
    EXPECT_EQ(gp0.vramGeneration(), 2u);
}

TEST(Gp0Assembler, TheLargestUploadIsReplacedOnlyByAStrictlyLargerArea) {
    Gp0Assembler gp0;
    const auto one = [](auto, auto) { return std::uint16_t{1}; };
    // The four areas are 128, 128, 128 and 129 pixels. Ties keep the rectangle that came first,
    // and 129 x 1 wins by area although it is only one row high.
    upload(gp0, 0, 0, 16, 8, one);
    EXPECT_EQ(gp0.largestUpload(), (VramRect{0, 0, 16, 8}));
    upload(gp0, 100, 100, 8, 16, one); // the same area: the first stays
    EXPECT_EQ(gp0.lastUpload(), (VramRect{100, 100, 8, 16}));
    EXPECT_EQ(gp0.largestUpload(), (VramRect{0, 0, 16, 8}));
    upload(gp0, 200, 0, 16, 8, one); // the same rectangle elsewhere
    EXPECT_EQ(gp0.largestUpload(), (VramRect{0, 0, 16, 8}));
    upload(gp0, 300, 0, 129, 1, one); // one pixel more
    EXPECT_EQ(gp0.largestUpload(), (VramRect{300, 0, 129, 1}));
}

TEST(Gp0Assembler, OnlyA0StartsAnUpload) {
    Recorder rec;
    // 0xA1 has the same three-word header, but no pixel data follows it. Had it opened a 2 x 1
    // upload, the next word would have been swallowed as its two pixels and one packet would be
    // missing.
    rec.feed({0xA1000000, xy(0, 0), xy(2, 1), 0xE1000000});
    EXPECT_EQ(rec.packets.size(), 2u);
    EXPECT_EQ(rec.gp0.imageUploads(), 0u);
    EXPECT_EQ(rec.gp0.pixel(0, 0), 0u);
}

TEST(Gp0Assembler, FillsAndReadsLeaveTheShadowAlone) {
    Gp0Assembler gp0;
    // The pattern runs from 1 to 256, so no pixel equals the 0 of an untouched shadow and an
    // overwrite with zeros would show.
    upload(gp0, 0, 0, 16, 16, [](std::uint32_t c, std::uint32_t r) { return static_cast<std::uint16_t>(r * 16 + c + 1); });
    // The contents are copied because vramSpan() gives a view, which would follow later changes.
    const std::vector<std::uint16_t> before(gp0.vramSpan().begin(), gp0.vramSpan().end());
    const std::uint64_t generation = gp0.vramGeneration();
    // Four commands aimed at the uploaded square: a fill, a read, a rectangle and a triangle.
    // Together with the upload's header they make the five packets counted below, two of them
    // primitives.
    for (std::uint32_t w : {0x02FFFFFFu, xy(0, 0), xy(16, 16), 0xC0000000u, xy(0, 0), xy(16, 16),
                            0x60FF00FFu, xy(0, 0), xy(16, 16), 0x20FFFFFFu, 0u, xy(15, 0), xy(0, 15)})
        gp0.writeGp0(w);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), gp0.vramSpan().begin()));
    EXPECT_EQ(gp0.vramGeneration(), generation);
    EXPECT_EQ(gp0.decodedPackets(), 5u);
    EXPECT_EQ(gp0.decodedPrimitives(), 2u);
    EXPECT_EQ(gp0.decodedEnvironment(), 0u);
}

TEST(Gp0Assembler, CopiesNeedEnablingAndKnownSources) {
    Gp0Assembler gp0;
    auto pattern = [](std::uint32_t c, std::uint32_t r) { return static_cast<std::uint16_t>(0x4000 + r * 64 + c); };

    copy(gp0, 0, 0, 100, 100, 16, 16); // disabled
    gp0.setCopyEnabled(true);
    copy(gp0, 0, 0, 100, 100, 16, 16); // source never uploaded
    // Copies are counted when decoded and again, separately, when applied. Neither of these two
    // touches the shadow, so the generation stays at 0, yet the destination of the last one is
    // still recorded.
    EXPECT_EQ(gp0.vramCopies(), 2u);
    EXPECT_EQ(gp0.vramCopiesApplied(), 0u);
    EXPECT_EQ(gp0.vramGeneration(), 0u);
    EXPECT_EQ(gp0.lastCopyDestination(), (VramRect{100, 100, 16, 16}));

    upload(gp0, 0, 0, 16, 16, pattern);
    // One unknown tile in the source (columns 16..23) keeps the copy out.
    copy(gp0, 0, 0, 100, 100, 17, 16);
    EXPECT_EQ(gp0.vramCopiesApplied(), 0u);
    EXPECT_EQ(gp0.pixel(100, 100), 0u);
    // A refused copy must not mark its destination as known, or a later copy could take those
    // pixels for real ones.
    EXPECT_FALSE(gp0.tileKnown(100 / 8, 100 / 8));

    copy(gp0, 0, 0, 100, 100, 16, 16);
    EXPECT_EQ(gp0.vramCopiesApplied(), 1u);
    // One step came from the upload and one from the applied copy.
    EXPECT_EQ(gp0.vramGeneration(), 2u);
    for (std::uint32_t r = 0; r < 16; ++r)
        for (std::uint32_t c = 0; c < 16; ++c) ASSERT_EQ(gp0.pixel(100 + c, 100 + r), pattern(c, r));
    // The destination spans columns and rows 100 to 115 and so touches tiles 12 to 14 each way. A
    // tile becomes known as a whole even if partly covered: tile 12 starts at 96, though nothing
    // was written before 100. The next copy relies on this when it uses the square as its source.
    for (std::uint32_t tx = 100 / 8; tx <= 115 / 8; ++tx)
        for (std::uint32_t ty = 100 / 8; ty <= 115 / 8; ++ty) EXPECT_TRUE(gp0.tileKnown(tx, ty));
    // The destination is now a known source of its own.
    copy(gp0, 100, 100, 300, 300, 16, 16);
    EXPECT_EQ(gp0.pixel(315, 315), pattern(15, 15));
    EXPECT_EQ(gp0.vramCopiesApplied(), 2u);

    // Switching copies off again counts without applying.
    gp0.setCopyEnabled(false);
    copy(gp0, 0, 0, 500, 0, 16, 16);
    EXPECT_EQ(gp0.pixel(500, 0), 0u);
    // Six copies were decoded: one disabled, one from unknown tiles, one too wide, two applied and
    // this last one with copying off.
    EXPECT_EQ(gp0.vramCopies(), 6u);
}

TEST(Gp0Assembler, CopiesClipAndRunForwardsInPlace) {
    struct Case {
        const char* name;
        std::uint32_t sx, sy, dx, dy, w, h;
        // Row y = 8 holds 1..N from column 0 / x = 1008 before the copy.
        std::vector<std::pair<std::uint32_t, std::uint16_t>> row8; // (column, expected) after the copy
    };
    // Pixels move one at a time from left to right and later reads see earlier writes. Shifting
    // columns 0 to 3 right by one writes the 1 of column 0 into column 1, reads it there again and
    // carries it on to column 4, while column 5 keeps its 6. At an edge the copy stops: from 1016
    // only eight columns are left, so column 7 gets 16 and column 8 keeps 9.
    const std::vector<Case> cases = {
        {"overlap to the right repeats the first pixel", 0, 8, 1, 8, 4, 1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 6}}},
        {"overlap to the left shifts", 1, 8, 0, 8, 4, 1, {{0, 2}, {1, 3}, {2, 4}, {3, 5}, {4, 5}}},
        {"source edge stops after 8 columns", 1016, 8, 0, 8, 16, 1,
         {{0, 9}, {7, 16}, {8, 9}, {9, 10}}},
        {"destination edge stops too", 0, 8, 1020, 8, 16, 1, {{1020, 1}, {1023, 4}, {0, 1}, {1, 2}}},
    };
    for (const auto& c : cases) {
        Gp0Assembler gp0;
        gp0.setCopyEnabled(true);
        upload(gp0, 0, 8, 16, 1, [](std::uint32_t col, auto) { return static_cast<std::uint16_t>(col + 1); });
        // A second ramp at the right end, so column 1016 holds 9 and column 1023 holds 16; the
        // case that starts there needs these tiles to be known.
        upload(gp0, 1008, 8, 16, 1, [](std::uint32_t col, auto) { return static_cast<std::uint16_t>(col + 1); });
        copy(gp0, c.sx, c.sy, c.dx, c.dy, c.w, c.h);
        EXPECT_EQ(gp0.vramCopiesApplied(), 1u) << c.name;
        for (const auto& [col, v] : c.row8) EXPECT_EQ(gp0.pixel(col, 8), v) << c.name << " column " << col;
    }
    // Bottom edge: nothing wraps to row 0.
    Gp0Assembler gp0;
    gp0.setCopyEnabled(true);
    upload(gp0, 0, 500, 4, 12, [](auto c, auto r) { return static_cast<std::uint16_t>(r * 4 + c + 1); });
    // Twelve rows are asked for, but from row 504 only eight fit. The last one, row 511, comes
    // from source row 507, the eighth of the upload, whose first pixel is 7 * 4 + 1 = 29.
    copy(gp0, 0, 500, 8, 504, 4, 12);
    EXPECT_EQ(gp0.pixel(8, 504), 1u);
    EXPECT_EQ(gp0.pixel(8, 511), 29u);
    EXPECT_EQ(gp0.pixel(8, 0), 0u);
}

// Two assemblers whose sections are equal agree in all that is saved, shadow and counters
// included, which is how the tests below compare them.
StateBytes stateOf(const Gp0Assembler& a) {
    StateBytes out;
    a.writeState(out);
    return out;
}

// Byte offsets of the fixed fields after the three vectors.
struct Layout {
    // Each of the three vectors is stored as an 8-byte count and its elements: upload pixels,
    // packet words, then the shadow. The term 2 * 0 stands for an upload buffer with no pixels in
    // it. With a two-word packet the fixed fields start at 8 + 8 + 8 + 8 + 1,048,576 = 1,048,608.
    explicit Layout(const Gp0Assembler& a)
        : expectedWords(8 + 2 * 0 + 8 + 4 * a.pendingPacket().size() + 8 + 2 * 524288) {}
    std::size_t expectedWords;
    std::size_t polylineMin() const { return expectedWords + 4; }
    std::size_t uploadWidth() const { return expectedWords + 16; }
    std::size_t uploadRemaining() const { return expectedWords + 28; }
    // After the 8 words, 7 counters, copyEnabled and vramGeneration.
    std::size_t lastUpload() const { return expectedWords + 8 * 4 + 7 * 8 + 1 + 8; }
    // A rectangle is stored as four 32-bit words, x, y, width and height, so its width lies at +8
    // and its height at +12.
    std::size_t largestUpload() const { return lastUpload() + 16; }
};

// Overwrites four bytes in place, lowest first. The section keeps its length, and at + 3 has to
// lie inside it.
void putU32(StateBytes& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(Gp0Assembler, StateResumesAnUploadAndAPolyline) {
    // Two streams, each cut in the middle and resumed in a fresh assembler,
    // must end exactly as the uninterrupted run does.
    std::vector<std::uint32_t> stream = {0xA0000000, xy(1019, 3), xy(9, 5)};
    // 9 x 5 is 45 pixels, so 23 words are needed and the last high half is spare.
    for (std::uint32_t i = 0; i < 23; ++i) stream.push_back(0x00010001 * (i + 7));
    for (std::uint32_t w : {0x80000000u, xy(1019, 3), xy(40, 40), xy(5, 5), 0x5A000000u, xy(1, 1), 7u, xy(2, 2), 8u,
                            xy(3, 3), 0x50005000u, 0xE1000000u})
        stream.push_back(w);
    // The cuts fall inside the upload's header (2), in its pixel data (10), after the copy's
    // command word (27), in the polyline below its four-word minimum (33) and just before its
    // terminator (36).
    for (std::size_t cut : {std::size_t{2}, std::size_t{10}, std::size_t{27}, std::size_t{33}, std::size_t{36}}) {
        Recorder whole;
        whole.gp0.setCopyEnabled(true);
        whole.feed(stream);

        Recorder first;
        first.gp0.setCopyEnabled(true);
        first.feed(std::vector<std::uint32_t>(stream.begin(), stream.begin() + cut));
        const StateBytes saved = stateOf(first.gp0);
        // Copying is not enabled here by hand. For the cuts up to 27 the copy finishes in this
        // assembler, so the flag has to come from the saved section.
        Recorder second;
        StateReader r(saved);
        ASSERT_TRUE(second.gp0.readState(r)) << cut;
        EXPECT_TRUE(r.consumedAll());
        // Writing the loaded state again must give the same bytes, which shows that nothing in the
        // section was lost or altered on the way in.
        EXPECT_EQ(stateOf(second.gp0), saved) << cut;
        second.feed(std::vector<std::uint32_t>(stream.begin() + cut, stream.end()));

        // Packets finished before the cut went to the first recorder and the rest to the second,
        // so the two lists are joined in that order.
        std::vector<Packet> joined = first.packets;
        joined.insert(joined.end(), second.packets.begin(), second.packets.end());
        EXPECT_EQ(joined, whole.packets) << cut;
        EXPECT_EQ(stateOf(second.gp0), stateOf(whole.gp0)) << cut;
    }
}

TEST(Gp0Assembler, StateRecomputesPacketLengthsFromTheFirstWord) {
    Gp0Assembler gp0;
    gp0.writeGp0(0x48000000);
    StateBytes saved = stateOf(gp0);
    const Layout at(gp0);
    // The stored lengths are made to contradict the packet's first word. The loader has to work
    // them out from 0x48000000 instead: no fixed length, a minimum of 3 words and an open
    // polyline.
    putU32(saved, at.expectedWords, 99);
    putU32(saved, at.polylineMin(), 0);
    saved.back() = 0; // polylineOpen

    std::vector<Packet> packets;
    Gp0Assembler loaded([&](std::span<const std::uint32_t> p) { packets.emplace_back(p.begin(), p.end()); });
    StateReader r(saved);
    ASSERT_TRUE(loaded.readState(r));
    EXPECT_EQ(loaded.expectedWords(), 0u);
    EXPECT_EQ(loaded.polylineMinWords(), 3u);
    EXPECT_TRUE(loaded.polylineOpen());
    // With the true minimum, an early terminator is still a vertex.
    for (std::uint32_t w : {0x50005000u, xy(4, 4), 0x50005000u}) loaded.writeGp0(w);
    EXPECT_EQ(packets, (std::vector<Packet>{{0x48000000, 0x50005000, xy(4, 4)}}));

    // An empty packet carries no stored length either.
    Gp0Assembler idle;
    StateBytes empty = stateOf(idle);
    const Layout emptyAt(idle);
    putU32(empty, emptyAt.expectedWords, 5);
    StateReader r2(empty);
    ASSERT_TRUE(idle.readState(r2));
    EXPECT_EQ(idle.expectedWords(), 0u);
}

TEST(Gp0Assembler, StateRefusesDamagedSections) {
    Gp0Assembler base;
    base.writeGp0(0x28000000);
    base.writeGp0(1);
    const StateBytes good = stateOf(base);
    const Layout at(base);
    const std::size_t packetCount = 8;               // after the empty upload buffer
    const std::size_t vramCount = 8 + 8 + 4 * 2;     // after the two-word packet
    // Past the fixed fields, counters, flag and generation come the two rectangles of 16 bytes
    // each, and then the count of the tile map.
    const std::size_t tileCount = at.expectedWords + 8 * 4 + 7 * 8 + 1 + 8 + 32;

    // Changes a count but not the data behind it, on a fresh copy of the good section, so the
    // cases do not affect each other.
    auto withU64 = [&](std::size_t offset, std::uint64_t v) {
        StateBytes s = good;
        for (int i = 0; i < 8; ++i) s[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
        return s;
    };
    auto withU32 = [&](std::size_t offset, std::uint32_t v) {
        StateBytes s = good;
        putU32(s, offset, v);
        return s;
    };
    struct Case { const char* name; StateBytes bytes; };
    // The counts lie one above their limits: 0x80001 is 524,289 for a VRAM of 524,288 halfwords,
    // and 8193 exceeds the 128 x 64 = 8192 tiles.
    const std::vector<Case> cases = {
        {"upload buffer too long", withU64(0, 0x80001)},
        {"packet too long", withU64(packetCount, 0x100001)},
        {"shadow too long", withU64(vramCount, 0x80001)},
        {"shadow shorter than VRAM", [&] {
             // The section is rebuilt with ten halfwords that match their count, so the rest still
             // lines up. It has to be refused for the wrong shadow size and not because the data
             // ran out.
             StateBytes s(good.begin(), good.begin() + vramCount);
             brackenfold::core::writeU64(s, 10);
             s.insert(s.end(), 20, 0);
             s.insert(s.end(), good.begin() + vramCount + 8 + 2 * 524288, good.end());
             return s;
         }()},
        {"tile map too long", withU64(tileCount, 8193)},
        {"tile map short", [&] {
             // Again consistent in itself: the count says 8191 and one tile's byte is left out.
             StateBytes s(good.begin(), good.begin() + tileCount);
             brackenfold::core::writeU64(s, 8191);
             s.insert(s.end(), good.begin() + tileCount + 8 + 1, good.end());
             return s;
         }()},
        {"upload remaining beyond its rectangle", withU32(at.uploadRemaining(), 1)},
        {"upload wider than VRAM", [&] {
             // With a height of 1 and one pixel remaining, the remaining count fits the rectangle,
             // which leaves the width of 2048 as the reason to refuse.
             StateBytes s = withU32(at.uploadWidth(), 2048);
             putU32(s, at.uploadWidth() + 4, 1);
             putU32(s, at.uploadRemaining(), 1);
             return s;
         }()},
        {"packet longer than its command", [&] {
             StateBytes s = good;
             putU32(s, packetCount + 8, 0xE1000000); // a one-word command holding two words
             return s;
         }()},
        {"truncated by one byte", StateBytes(good.begin(), good.end() - 1)},
        {"truncated in the shadow", StateBytes(good.begin(), good.begin() + 5000)},
        {"empty", StateBytes{}},
    };
    const StateBytes liveBefore = stateOf(base);
    for (const auto& c : cases) {
        // The target starts as a copy of base with a packet half filled, so a section taken in
        // part would show in its state afterwards.
        Gp0Assembler target(base);
        StateReader r(c.bytes);
        EXPECT_FALSE(target.readState(r)) << c.name;
        // The failure must also stay in the reader, where code that goes on reading from it can
        // see it.
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(stateOf(target), liveBefore) << c.name; // untouched
    }
    // The undamaged section still loads.
    Gp0Assembler target;
    // Without this check, a reader that turned down any section at all would pass the cases above.
    StateReader r(good);
    EXPECT_TRUE(target.readState(r));
    EXPECT_TRUE(r.consumedAll());
}

// The finished uploads reach the upload observer and the report: a section
// may hold no rectangle that an A0h packet cannot describe.
TEST(Gp0Assembler, StateRefusesFinishedUploadsOutsideVram) {
    Gp0Assembler base;
    const StateBytes good = stateOf(base);
    const Layout at(base);
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
        bool accepted;
    };
    // Each limit is tried from both sides: 1024 wide passes and 1025 does not, x 1023 passes and
    // 1024 does not, and likewise 512 rows and y 511.
    const Case cases[] = {
        {"last upload 4294967295 wide", at.lastUpload() + 8, 0xFFFFFFFF, false},
        {"last upload 4294967295 high", at.lastUpload() + 12, 0xFFFFFFFF, false},
        {"last upload 1025 wide", at.lastUpload() + 8, 1025, false},
        {"last upload 1024 wide", at.lastUpload() + 8, 1024, true},
        {"last upload at x 1024", at.lastUpload(), 1024, false},
        {"last upload at x 1023", at.lastUpload(), 1023, true},
        {"largest upload 513 high", at.largestUpload() + 12, 513, false},
        {"largest upload 512 high", at.largestUpload() + 12, 512, true},
        {"largest upload at y 512", at.largestUpload() + 4, 512, false},
        {"largest upload at y 511", at.largestUpload() + 4, 511, true},
    };
    for (const Case& c : cases) {
        StateBytes bytes = good;
        putU32(bytes, c.offset, c.value);
        Gp0Assembler target;
        // This packet sets the target's counters apart from those of the section, so the
        // comparison below can tell a load from a refusal.
        target.writeGp0(0xE1000000);
        const StateBytes before = stateOf(target);
        StateReader r(bytes);
        EXPECT_EQ(target.readState(r), c.accepted) << c.name;
        EXPECT_EQ(stateOf(target) == before, !c.accepted) << c.name;
    }

    // While an upload is in flight the observer gets the last upload's
    // rectangle with the pixels of the one in flight: they must agree.
    Gp0Assembler uploading;
    for (std::uint32_t w : {0xA0000000u, xy(8, 4), xy(4, 4), 0x00010001u}) uploading.writeGp0(w);
    // One data word has filled two of the 4 x 4 = 16 pixels.
    ASSERT_EQ(uploading.uploadRemaining(), 14u);
    const StateBytes inFlight = stateOf(uploading);
    const Layout mid(uploading);
    for (std::size_t field = 0; field < 4; ++field) {
        StateBytes bytes = inFlight;
        putU32(bytes, mid.lastUpload() + 4 * field, field == 2 ? 2 : 0); // x 0, y 0, width 2 or height 0
        Gp0Assembler target;
        StateReader r(bytes);
        EXPECT_FALSE(target.readState(r)) << "field " << field;
    }
    Gp0Assembler target;
    StateReader r(inFlight);
    // The unchanged section, saved in the middle of the upload, has to load.
    EXPECT_TRUE(target.readState(r));
}

// vramImage() takes a copy of the shadow once per change: asked again while
// nothing changed it answers the same buffer; any halfword stored, any copy
// applied or any state read gives the next call a fresh copy, and copies
// taken before keep what they held.
TEST(Gp0Assembler, VramImageIsCopiedOncePerChange) {
    Gp0Assembler gp0;
    const VramImage empty = gp0.vramImage();
    ASSERT_EQ(empty->size(), Gp0Assembler::kVramHalfwords);
    // VramImage is a handle, and the comparison is between handles: equal means the same buffer,
    // not merely the same pixels.
    EXPECT_EQ(gp0.vramImage(), empty);
    gp0.writeGp0(0x02FF0000); // fill, draw, read and an unapplied copy change nothing
    gp0.writeGp0(0);
    gp0.writeGp0(xy(16, 16));
    for (std::uint32_t w : {0x20FFFFFFu, 0u, xy(9, 0), xy(0, 9), 0xC0000000u, 0u, xy(1, 1)}) gp0.writeGp0(w);
    copy(gp0, 0, 0, 64, 64, 8, 8);
    EXPECT_EQ(gp0.vramImage(), empty);

    gp0.writeGp0(0xA0000000); // a 4 x 1 upload, cut after its first word
    gp0.writeGp0(xy(3, 0));
    gp0.writeGp0(xy(4, 1));
    gp0.writeGp0(0x0000ABCD);
    EXPECT_EQ(gp0.uploadRemaining(), 2u);
    const VramImage partial = gp0.vramImage();
    EXPECT_NE(partial, empty) << "an upload in flight changes the shadow before it completes";
    EXPECT_EQ((*partial)[3], 0xABCD);
    EXPECT_EQ((*empty)[3], 0u);
    // The first data word put 0xABCD in column 3 and 0 in column 4; this one fills columns 5 and
    // 6. The image taken in between still has 0 in column 5.
    gp0.writeGp0(0x0000ABCD);
    EXPECT_EQ(gp0.uploadRemaining(), 0u);
    EXPECT_NE(gp0.vramImage(), partial);
    EXPECT_EQ((*partial)[5], 0u);

    gp0.setCopyEnabled(true);
    // Columns 0 to 7 of row 0 go to columns 8 to 15, so the marks at 3 and 5 turn up at 11 and 13.
    // The upload covered columns 3 to 6 alone, but that made the whole source tile known.
    copy(gp0, 0, 0, 8, 0, 8, 1);
    const VramImage copied = gp0.vramImage();
    EXPECT_EQ((*copied)[11], 0xABCD);
    EXPECT_EQ((*copied)[13], 0xABCD);
    EXPECT_EQ((*partial)[11], 0u);

    // A state read replaces the shadow; so does assigning another assembler.
    Gp0Assembler other;
    upload(other, 0, 0, 1, 1, [](std::uint32_t, std::uint32_t) { return std::uint16_t{0x1111}; });
    const StateBytes saved = stateOf(other);
    StateReader reader(saved);
    ASSERT_TRUE(gp0.readState(reader));
    EXPECT_EQ((*gp0.vramImage())[0], 0x1111);
    EXPECT_EQ((*gp0.vramImage())[11], 0u);
    const VramImage beforeAssign = gp0.vramImage();
    Gp0Assembler third;
    // The third assembler already has an image of its own when it is assigned. Afterwards gp0 must
    // answer with the third's zeros, not with the image it handed out before.
    third.vramImage();
    gp0 = third;
    EXPECT_EQ((*gp0.vramImage())[0], 0u);
    EXPECT_EQ((*beforeAssign)[0], 0x1111);
}

TEST(Gp0Assembler, CopiesAreMemberWise) {
    std::vector<Packet> packets;
    Gp0Assembler a([&](std::span<const std::uint32_t> p) { packets.emplace_back(p.begin(), p.end()); });
    // A textured quad needs 9 words, so the copy below starts with one word pending and completes
    // the packet with eight more.
    a.writeGp0(0x2C000000);
    Gp0Assembler b(a);
    for (std::uint32_t i = 1; i < 9; ++i) b.writeGp0(i);
    EXPECT_EQ(packets.size(), 1u); // the copy reports to the same observer
    // The pending words are not shared: completing the packet in b leaves the original still
    // waiting with its one word.
    EXPECT_EQ(a.pendingPacket().size(), 1u);
    a = b;
    EXPECT_TRUE(a.pendingPacket().empty());
    EXPECT_EQ(a.decodedPackets(), 1u);
}

} // namespace
