#include "brackenfold/media/MdecDecoder.hpp"
#include "brackenfold/media/MdecTables.hpp"
#include "movie_writer/MovieWriter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using brackenfold::media::MdecDecoder;
using brackenfold::movie::MdecBitWriter;
using brackenfold::movie::MdecBlockLevels;

const std::string kTruncated = "#brackenfold_psx: truncated MDEC input";
const std::string kBadHeader = "#brackenfold_psx: bad MDEC header";
const std::string kFraming = "#brackenfold_psx: bad MDEC framing";

std::vector<MdecBlockLevels> flatBlocks(int16_t dc) {
    MdecBlockLevels block{};
    block[0] = dc;
    return std::vector<MdecBlockLevels>(1800, block);
}

// A frame of DC-only blocks whose last block is written by `last`.
template <typename LastBlock>
std::vector<uint8_t> frameWithLastBlock(uint16_t quant, LastBlock last) {
    MdecBitWriter writer;
    uint32_t codes = 0;
    const auto blocks = flatBlocks(0);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        codes += brackenfold::movie::writeMdecBlock(writer, blocks[i]);
    }
    codes += last(writer);
    return brackenfold::movie::finishMdecFrame(writer, codes, quant);
}

struct Decoded {
    std::string status;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> luma;
};

Decoded decode(MdecDecoder& decoder, const std::vector<uint8_t>& frame) {
    Decoded d;
    d.rgba.assign(MdecDecoder::kOutputSize, 0);
    d.status = decoder.decodeFrame(d.rgba, frame);
    d.luma.assign(decoder.lumaPlane().begin(), decoder.lumaPlane().end());
    return d;
}

TEST(MdecDecoder, DcZeroBlocksDecodeToMidGrey) {
    MdecDecoder decoder;
    const Decoded d = decode(decoder, brackenfold::movie::encodeMdecLevels(flatBlocks(0), 1));
    ASSERT_EQ(d.status, "");
    EXPECT_TRUE(std::all_of(d.luma.begin(), d.luma.end(), [](uint8_t v) { return v == 128; }));
    EXPECT_TRUE(std::all_of(decoder.cbPlane().begin(), decoder.cbPlane().end(), [](uint8_t v) { return v == 128; }));
    for (size_t i = 0; i < d.rgba.size(); i += 4) {
        ASSERT_EQ(d.rgba[i], 128);
        ASSERT_EQ(d.rgba[i + 1], 128);
        ASSERT_EQ(d.rgba[i + 2], 128);
        ASSERT_EQ(d.rgba[i + 3], 255);
    }
}

TEST(MdecDecoder, SizeAndHeaderChecks) {
    const std::vector<uint8_t> good = brackenfold::movie::encodeMdecLevels(flatBlocks(0), 1);
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        size_t outputSize;
        std::string status;
    };
    auto withWord = [&](size_t word, uint16_t value) {
        std::vector<uint8_t> f = good;
        f[2 * word] = static_cast<uint8_t>(value);
        f[2 * word + 1] = static_cast<uint8_t>(value >> 8);
        return f;
    };
    std::vector<uint8_t> twelve(good.begin(), good.begin() + 12);
    std::vector<Case> cases = {
        {"output one byte short", good, MdecDecoder::kOutputSize - 1, "#brackenfold_psx: wrong MDEC output size"},
        {"11 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11), MdecDecoder::kOutputSize, kTruncated},
        // 12 bytes pass the size check and run out of bits in the first block.
        {"12 bytes", twelve, MdecDecoder::kOutputSize, kTruncated},
        {"1002 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 1002), MdecDecoder::kOutputSize, kTruncated},
        {"32772 bytes", std::vector<uint8_t>(32772, 0), MdecDecoder::kOutputSize, kTruncated},
        {"word 1 not 0x3800", withWord(1, 0x3801), MdecDecoder::kOutputSize, kBadHeader},
        {"version 3", withWord(3, 3), MdecDecoder::kOutputSize, kBadHeader},
        {"quantiser 0", withWord(2, 0), MdecDecoder::kOutputSize, kBadHeader},
        {"quantiser 64", withWord(2, 64), MdecDecoder::kOutputSize, kBadHeader},
        {"count field 0", withWord(0, 0), MdecDecoder::kOutputSize, kBadHeader},
        {"count one unit too large", withWord(0, static_cast<uint16_t>(good[0] + (good[1] << 8) + 32)),
         MdecDecoder::kOutputSize, kFraming},
        {"count one unit too small", withWord(0, static_cast<uint16_t>(good[0] + (good[1] << 8) - 32)),
         MdecDecoder::kOutputSize, kFraming},
        {"quantiser 63 accepted", withWord(2, 63), MdecDecoder::kOutputSize, ""},
    };
    MdecDecoder decoder;
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.outputSize);
        EXPECT_EQ(decoder.decodeFrame(out, c.input), c.status) << c.name;
    }
}

TEST(MdecDecoder, BitstreamFaults) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        std::string status;
    };
    std::vector<Case> cases;
    // DC 0x1FF is the end-of-frame code and never a DC value.
    cases.push_back({"DC 0x1FF", frameWithLastBlock(1, [](MdecBitWriter& w) {
                         w.putBits(0x1FF, 10);
                         w.putBits(0b10, 2);
                         return 2u;
                     }), "#brackenfold_psx: bad MDEC run level"});
    // Twelve zero bits start no code.
    cases.push_back({"twelve zeros", frameWithLastBlock(1, [](MdecBitWriter& w) {
                         w.putBits(0, 10);
                         w.putBits(0, 12);
                         w.putBits(0b10, 2);
                         return 2u;
                     }), "#brackenfold_psx: bad MDEC Huffman code"});
    // 63 zeros then a coefficient: position 64.
    cases.push_back({"run past the block", frameWithLastBlock(1, [](MdecBitWriter& w) {
                         w.putBits(0, 10);
                         w.putBits(0b000001, 6);
                         w.putBits(63, 6);
                         w.putBits(1, 10);
                         w.putBits(0b10, 2);
                         return 3u;
                     }), "#brackenfold_psx: bad MDEC run level"});
    {
        std::vector<uint8_t> f = brackenfold::movie::encodeMdecLevels(flatBlocks(0), 1);
        f.resize(f.size() - 8);
        cases.push_back({"cut before the end code", f, kTruncated});
    }
    {
        // The end code replaced by another value.
        MdecBitWriter w;
        uint32_t codes = 0;
        for (const auto& b : flatBlocks(0)) {
            codes += brackenfold::movie::writeMdecBlock(w, b);
        }
        w.putBits(0x1FE, 10);
        std::vector<uint8_t> f = brackenfold::movie::finishMdecFrame(w, codes, 1);
        // finishMdecFrame appended a real end code after ours; the decoder
        // must stop at the first one it meets.
        cases.push_back({"wrong end code", f, kFraming});
    }
    MdecDecoder decoder;
    for (const Case& c : cases) {
        EXPECT_EQ(decode(decoder, c.frame).status, c.status) << c.name;
    }
}

TEST(MdecDecoder, TrailingBitsAfterTheEndCode) {
    // DC-only blocks take 12 bits; each "run 0, level 1" code in the last
    // block adds 3, which moves the zero padding after the end code.
    auto frame = [](int ones) {
        return frameWithLastBlock(1, [&](MdecBitWriter& w) {
            MdecBlockLevels b{};
            for (int i = 1; i <= ones; ++i) {
                b[static_cast<size_t>(i)] = 1;
            }
            return brackenfold::movie::writeMdecBlock(w, b);
        });
    };
    auto trailingBits = [](const std::vector<uint8_t>& f, int ones) {
        return static_cast<int64_t>(f.size() - 8) * 8 - (1800 * 12 + 3 * ones + 10);
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        int64_t trailing;
        std::string status;
    };
    std::vector<Case> cases;
    cases.push_back({"31 zero bits", frame(29), 31, ""});
    cases.push_back({"no trailing bits", frame(18), 0, ""});
    {
        std::vector<uint8_t> f = frame(18);
        f.insert(f.end(), 4, 0);
        cases.push_back({"32 zero bits", f, 32, kFraming});
    }
    {
        std::vector<uint8_t> f = frame(29);
        f[f.size() - 2] = 0x01; // the lowest bit of the last 16-bit word
        cases.push_back({"a set trailing bit", f, 31, kFraming});
    }
    MdecDecoder decoder;
    for (const Case& c : cases) {
        const int ones = c.trailing == 0 || c.trailing == 32 ? 18 : 29;
        ASSERT_EQ(trailingBits(c.frame, ones), c.trailing) << c.name;
        EXPECT_EQ(decode(decoder, c.frame).status, c.status) << c.name;
    }
}

TEST(MdecDecoder, EscapeMakesEvenValuesOdd) {
    // Quantiser 3 and Q = 16 at scan position 1: level 1 dequantises to 6.
    // Escaped, 6 becomes 5, so the picture differs from the table-coded one.
    // Quantiser 1 and Q = 40 at scan position 53 (natural index 31): level 1
    // gives 5, odd, and both codings agree; a coefficient at scan position 22
    // (Q = 27: 3, odd) keeps the run at 30 so that a table code exists for it.
    // Every block carries the coefficients over a different DC, so a one-unit
    // change shows somewhere.
    ASSERT_EQ(brackenfold::media::kMdecZigzag[53], 31);
    ASSERT_EQ(brackenfold::media::kMdecQuantMatrix[31], 40);
    auto frame = [](uint16_t quant, size_t position, bool escape) {
        MdecBitWriter w;
        uint32_t codes = 0;
        for (int i = 0; i < 1800; ++i) {
            MdecBlockLevels b{};
            b[0] = static_cast<int16_t>(i % 1000 - 500);
            if (position == 53) {
                b[22] = 1;
            }
            b[position] = 1;
            codes += brackenfold::movie::writeMdecBlock(w, b, escape);
        }
        return brackenfold::movie::finishMdecFrame(w, codes, quant);
    };
    MdecDecoder decoder;
    const Decoded evenTable = decode(decoder, frame(3, 1, false));
    const Decoded evenEscape = decode(decoder, frame(3, 1, true));
    const Decoded oddTable = decode(decoder, frame(1, 53, false));
    const Decoded oddEscape = decode(decoder, frame(1, 53, true));
    const Decoded oddTwo = decode(decoder, frame(1, 53, false)); // the same again
    ASSERT_EQ(evenTable.status, "");
    ASSERT_EQ(evenEscape.status, "");
    ASSERT_EQ(oddTable.status, "");
    ASSERT_EQ(oddEscape.status, "");
    EXPECT_NE(evenTable.luma, evenEscape.luma);
    EXPECT_EQ(oddTable.luma, oddEscape.luma);
    EXPECT_EQ(oddTable.luma, oddTwo.luma);
}

TEST(MdecDecoder, BlocksAreLaidOutColumnMajor) {
    // Macroblock m lies at column m / 15, row m % 15; within it Cr, Cb, Y1..Y4.
    std::vector<MdecBlockLevels> blocks = flatBlocks(0);
    const uint32_t m = 17; // column 1, row 2
    blocks[m * 6 + 0][0] = 100;  // Cr
    blocks[m * 6 + 1][0] = -100; // Cb
    blocks[m * 6 + 2][0] = 40;   // Y1
    blocks[m * 6 + 3][0] = 80;   // Y2
    blocks[m * 6 + 4][0] = 120;  // Y3
    blocks[m * 6 + 5][0] = 160;  // Y4
    MdecDecoder decoder;
    ASSERT_EQ(decode(decoder, brackenfold::movie::encodeMdecLevels(blocks, 1)).status, "");
    // A DC-only block of value d decodes to 128 + d / 4 everywhere.
    auto luma = [&](uint32_t x, uint32_t y) { return decoder.lumaPlane()[y * 320 + x]; };
    EXPECT_EQ(luma(16, 32), 138);
    EXPECT_EQ(luma(24, 32), 148);
    EXPECT_EQ(luma(16, 40), 158);
    EXPECT_EQ(luma(31, 47), 168);
    EXPECT_EQ(luma(15, 32), 128);
    EXPECT_EQ(luma(32, 47), 128);
    EXPECT_EQ(decoder.crPlane()[16 * 160 + 8], 153);
    EXPECT_EQ(decoder.cbPlane()[23 * 160 + 15], 103);
    EXPECT_EQ(decoder.cbPlane()[24 * 160 + 15], 128);
}

TEST(MdecDecoder, EncodedPictureRoundTrips) {
    const auto picture = brackenfold::movie::rgbToYCbCr(brackenfold::movie::testCardRgb(3));
    MdecDecoder decoder;
    ASSERT_EQ(decode(decoder, brackenfold::movie::encodeMdecPicture(picture, 1)).status, "");
    int worst = 0;
    for (size_t i = 0; i < picture.y.size(); ++i) {
        worst = std::max(worst, std::abs(int{picture.y[i]} - int{decoder.lumaPlane()[i]}));
    }
    // Quantiser 1 keeps the hard edges of the card within a few levels.
    EXPECT_LT(worst, 24);
}

} // namespace
