/*
 * Checks the XA audio decoder at three levels: single samples with a prepared history, hand-built
 * sectors whose output can be computed, and a tone that passes through the movie writer's encoder
 * and back. The decoder keeps the last two samples of each channel as history and predicts from
 * them, so the order of calls matters and a sector's result depends on those before it. The tests
 * therefore set up or compare that history explicitly. Errors come back as strings, with an empty
 * one for success.
 */
#include "brackenfold/media/XaDecoder.hpp"
#include "movie_writer/MovieWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using brackenfold::media::XaDecoder;

// A sector in which every sound unit has the same parameter byte and every
// data byte is the same.
std::vector<uint8_t> uniformSector(uint8_t parameter, uint8_t data) {
    // The whole sector is first filled with the data byte, then the 16 parameter bytes at the head
    // of each 128-byte group are overwritten. As these are all equal, the stored copies agree
    // without further work.
    std::vector<uint8_t> s(XaDecoder::kInputSize, data);
    for (size_t g = 0; g < 18; ++g) {
        for (size_t i = 0; i < 16; ++i) {
            s[g * 128 + i] = parameter;
        }
    }
    return s;
}

std::vector<int16_t> samplesOf(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // Low byte first; the cast brings values from 0x8000 upwards back to negative samples.
        out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return out;
}

// A refused sector must leave no trace in the output or the history, so a caller can go on with
// the next sector as if the bad one had not been passed in.
TEST(XaDecoder, RejectsBadInputWithoutTouchingTheHistory) {
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        size_t outputSize;
        uint8_t coding;
        std::string status;
    };
    auto copiesDiffer = uniformSector(0x0C, 0x11);
    copiesDiffer[7 * 128 + 2] = 0x1C; // group 7: byte 2 no longer equals byte 6
    auto upperCopyDiffers = uniformSector(0x0C, 0x11);
    // Byte 15 of the last group should equal byte 11. As the output must stay untouched, the
    // decoder has to look at all 18 groups before it writes its first sample.
    upperCopyDiffers[17 * 128 + 15] = 0x0B;
    auto shift13 = uniformSector(0x0D, 0x11);
    const std::vector<Case> cases = {
        {"short input", std::vector<uint8_t>(2303, 0), XaDecoder::kOutputSize, 1, "#brackenfold_psx: short XA input"},
        {"short output", uniformSector(0x0C, 0), XaDecoder::kOutputSize - 1, 1, "#brackenfold_psx: short XA output"},
        {"coding 0", uniformSector(0x0C, 0), XaDecoder::kOutputSize, 0, "#brackenfold_psx: bad XA coding info"},
        {"coding 3", uniformSector(0x0C, 0), XaDecoder::kOutputSize, 3, "#brackenfold_psx: bad XA coding info"},
        {"copies differ", copiesDiffer, XaDecoder::kOutputSize, 1, "#brackenfold_psx: inconsistent XA parameter copies"},
        {"upper copy differs", upperCopyDiffers, XaDecoder::kOutputSize, 1,
         "#brackenfold_psx: inconsistent XA parameter copies"},
        {"filter 4", uniformSector(0x4C, 0x11), XaDecoder::kOutputSize, 1, "#brackenfold_psx: bad XA parameter"},
        {"filter 4 shift 13", uniformSector(0x4D, 0x11), XaDecoder::kOutputSize, 1, "#brackenfold_psx: bad XA parameter"},
        {"shift 13", shift13, XaDecoder::kOutputSize, 1, "#brackenfold_psx: bad XA parameter"},
    };
    for (const Case& c : cases) {
        XaDecoder decoder;
        // Give the decoder a history first: filter 0, shift 8, nibbles 3.
        std::vector<uint8_t> out(XaDecoder::kOutputSize);
        // A history of zeros could not show a wrongful reset. Nibble 3 at shift 8 gives 3 x 16 =
        // 48 for both channels.
        ASSERT_EQ(decoder.decodeSector(out, uniformSector(0x08, 0x33), 1), "");
        const auto before = decoder.history();
        // The fill value makes a partial write visible when the buffer is checked at the end of
        // the loop.
        std::vector<uint8_t> sink(c.outputSize, 0xAB);
        EXPECT_EQ(decoder.decodeSector(sink, c.input, c.coding), c.status) << c.name;
        EXPECT_EQ(decoder.history()[0].s1, before[0].s1) << c.name;
        EXPECT_EQ(decoder.history()[0].s2, before[0].s2) << c.name;
        EXPECT_EQ(decoder.history()[1].s1, before[1].s1) << c.name;
        EXPECT_EQ(decoder.history()[1].s2, before[1].s2) << c.name;
        EXPECT_TRUE(std::all_of(sink.begin(), sink.end(), [](uint8_t b) { return b == 0xAB; })) << c.name;
    }
}

TEST(XaDecoder, NibbleScalingAndClamping) {
    struct Case {
        const char* name;
        uint8_t nibble, shift, filter;
        int16_t s1, s2; // history to start from
        int16_t expected;
    };
    // A nibble counts as -8 to 7 and is scaled by 2 to the power of 12 - shift; the filter's
    // prediction is added and the sum clamped to 16 bits. The prediction rounds down, also below
    // zero: -121440 / 64 is -1897.5 and becomes -1898, so adding nibble 1 gives -1897. Rounding
    // toward zero would give -1896.
    const std::vector<Case> cases = {
        {"shift 12 gives the nibble", 0x7, 12, 0, 0, 0, 7},
        {"negative nibble", 0x8, 12, 0, 0, 0, -8},
        {"nibble 7 at shift 0", 0x7, 0, 0, 0, 0, 28672},
        {"nibble 8 at shift 0", 0x8, 0, 0, 0, 0, -32768},
        {"clamped high", 0x7, 0, 1, 28672, 0, 32767},       // 28672 + 26880
        {"clamped low", 0x8, 0, 1, -32768, 0, -32768},      // -32768 - 30720
        {"filter 1 rounds down", 0x0, 12, 1, -1, 0, -1},    // floor((-60 + 32) / 64)
        {"filter 2", 0x0, 12, 2, 1024, 512, 1424},          // floor(91168 / 64)
        {"filter 3", 0x1, 12, 3, -1024, 384, -1897},        // 1 + floor(-121440 / 64)
    };
    for (const Case& c : cases) {
        XaDecoder decoder;
        // Reach the history with filter 0, which ignores it: one exact step each.
        auto put = [&](int16_t v) {
            // Looks for a shift at which v is a whole nibble. For 384 the first match is shift 5,
            // with a step of 128 and nibble 3. A value such as 9 has no match and gives false, so
            // histories in the table must be a nibble times a power of two.
            for (int shift = 0; shift <= 12; ++shift) {
                const int step = 1 << (12 - shift);
                if (v % step == 0 && v / step >= -8 && v / step <= 7) {
                    // The mask keeps the low four bits of the two's complement value, so -1
                    // becomes 0xF.
                    decoder.decodeSample(static_cast<uint8_t>((v / step) & 0xF), static_cast<uint8_t>(shift), 0, 0);
                    return true;
                }
            }
            return false;
        };
        // The older sample goes in first, since each decoded sample pushes the one before it from
        // s1 to s2. The && keeps this order.
        ASSERT_TRUE(put(c.s2) && put(c.s1)) << c.name;
        ASSERT_EQ(decoder.history()[0].s1, c.s1) << c.name;
        ASSERT_EQ(decoder.history()[0].s2, c.s2) << c.name;
        EXPECT_EQ(decoder.decodeSample(c.nibble, c.shift, c.filter, 0), c.expected) << c.name;
        // The history receives the clamped sample, not the raw sum, so later predictions start
        // from what was actually output.
        EXPECT_EQ(decoder.history()[0].s1, c.expected) << c.name;
        EXPECT_EQ(decoder.history()[0].s2, c.s1) << c.name;
    }
}

TEST(XaDecoder, SectorLayoutAndChannels) {
    // Left units (even) shift 12, right units (odd) shift 11; filter 0.
    // Data byte d of word j: low nibble left, high nibble right.
    std::vector<uint8_t> s(XaDecoder::kInputSize, 0);
    for (size_t g = 0; g < 18; ++g) {
        uint8_t* group = &s[g * 128];
        for (size_t u = 0; u < 8; ++u) {
            group[4 + u] = u % 2 == 0 ? 0x0C : 0x0B;
        }
        // The parameters proper are bytes 4 to 11. Bytes 0 to 3 repeat the first four and bytes 12
        // to 15 the last four; without these copies the sector would be refused.
        std::copy(group + 4, group + 8, group);
        std::copy(group + 8, group + 12, group + 12);
        for (size_t j = 0; j < 28; ++j) {
            for (size_t d = 0; d < 4; ++d) {
                // The values vary with group, word and data byte, so a mix-up in the order shows.
                // Left stays within 0 to 7, while right uses all 16 nibbles and so covers the
                // negative ones.
                const uint8_t left = static_cast<uint8_t>((g + j + d) % 8);
                const uint8_t right = static_cast<uint8_t>((g * 3 + j + 5 * d) % 16);
                group[16 + 4 * j + d] = static_cast<uint8_t>(left | (right << 4));
            }
        }
    }
    XaDecoder decoder;
    std::vector<uint8_t> out(XaDecoder::kOutputSize);
    ASSERT_EQ(decoder.decodeSector(out, s, 1), "");
    const std::vector<int16_t> samples = samplesOf(out);
    ASSERT_EQ(samples.size(), 4032u);
    for (size_t g = 0; g < 18; ++g) {
        for (size_t d = 0; d < 4; ++d) {
            for (size_t j = 0; j < 28; ++j) {
                // The data interleaves the units but the output does not: each data byte column
                // gives 28 consecutive stereo pairs, and a group gives 112. Group 1, column 2,
                // word 3 lands at 112 + 56 + 3 = 171.
                const size_t frame = g * 112 + d * 28 + j;
                const int right = static_cast<int>((g * 3 + j + 5 * d) % 16);
                ASSERT_EQ(samples[2 * frame], static_cast<int>((g + j + d) % 8)) << frame;
                // Shift 11 doubles the signed nibble: 9 stands for -7 and comes out as -14.
                ASSERT_EQ(samples[2 * frame + 1], (right < 8 ? right : right - 16) * 2) << frame;
            }
        }
    }
}

TEST(XaDecoder, HistoryCarriesAcrossSectorsAndCodingFiveMatchesOne) {
    // A tone through the writer's encoder, three sectors long.
    std::vector<int16_t> tone(2016 * 2);
    // One encoder serves all three sectors, because it carries its own history from sector to
    // sector just as the decoder does.
    brackenfold::movie::XaEncoder encoder;
    std::vector<std::array<uint8_t, 2304>> sectors;
    for (int s = 0; s < 3; ++s) {
        for (size_t i = 0; i < 2016; ++i) {
            // Time runs on across sectors, so the tone has no jump at their borders. The channels
            // differ in pitch, level and sign, which would reveal swapped channels.
            const double t = (s * 2016.0 + static_cast<double>(i)) / 37800.0;
            tone[2 * i] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * 3.14159265358979 * 300 * t)));
            tone[2 * i + 1] = static_cast<int16_t>(std::lround(-7000 * std::sin(2 * 3.14159265358979 * 523 * t)));
        }
        sectors.push_back(encoder.encodeSector(tone));
    }
    // Each decoder keeps its own history through the three sectors, and after the loop a and b
    // hold the third sector's output.
    XaDecoder one, five;
    std::vector<uint8_t> a(XaDecoder::kOutputSize), b(XaDecoder::kOutputSize);
    for (const auto& sector : sectors) {
        ASSERT_EQ(one.decodeSector(a, sector, 1), "");
        ASSERT_EQ(five.decodeSector(b, sector, 5), "");
        EXPECT_EQ(a, b);
    }
    // The last sector decoded on its own, from silence, differs from the
    // decode that carried the history in.
    XaDecoder fresh;
    std::vector<uint8_t> c(XaDecoder::kOutputSize);
    ASSERT_EQ(fresh.decodeSector(c, sectors.back(), 1), "");
    EXPECT_NE(a, c);
    // reset() returns to silence.
    one.reset();
    ASSERT_EQ(one.decodeSector(a, sectors.back(), 1), "");
    EXPECT_EQ(a, c);
    // The encoder tracks the decoder well: the tone comes back closely.
    const auto decoded = samplesOf(b);
    // The tone buffer was overwritten on each pass and now holds the third sector's input, the
    // same stretch that b was decoded from.
    for (size_t i = 0; i < decoded.size(); ++i) {
        ASSERT_NEAR(decoded[i], tone[i], 600) << i;
    }
}

} // namespace
