/*
 * Checks MdecDecoder::convertToRgba on a 320 x 240 luma plane with 160 x 120 chroma planes. Each
 * test starts from mid-grey planes, changes only the samples it is about, converts the whole
 * picture and compares chosen pixels with exact values. Together the tests cover luma passing
 * through unchanged, the colour formula with its clamping, and the blending of neighbouring chroma
 * samples up to the picture's edges.
 */
#include "brackenfold/media/MdecDecoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using brackenfold::media::MdecDecoder;

// 128 is neutral in all three planes, so whatever a test leaves alone adds no colour.
struct Planes {
    std::vector<uint8_t> y = std::vector<uint8_t>(320 * 240, 128);
    std::vector<uint8_t> cb = std::vector<uint8_t>(160 * 120, 128);
    std::vector<uint8_t> cr = std::vector<uint8_t>(160 * 120, 128);

    std::vector<uint8_t> convert() const {
        std::vector<uint8_t> rgba(MdecDecoder::kOutputSize, 0);
        MdecDecoder::convertToRgba(rgba, y, cb, cr);
        return rgba;
    }
};

std::array<int, 4> pixel(const std::vector<uint8_t>& rgba, uint32_t x, uint32_t y) {
    const size_t i = 4 * (size_t{y} * 320 + x);
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

TEST(ColourConversion, NeutralChromaKeepsLuma) {
    Planes p;
    for (size_t i = 0; i < p.y.size(); ++i) {
        // 7 shares no factor with 256, so each run of 256 pixels goes through all levels.
        p.y[i] = static_cast<uint8_t>(i * 7 % 256);
    }
    const auto rgba = p.convert();
    for (size_t i = 0; i < p.y.size(); ++i) {
        ASSERT_EQ(rgba[4 * i], p.y[i]) << i;
        ASSERT_EQ(rgba[4 * i + 1], p.y[i]) << i;
        ASSERT_EQ(rgba[4 * i + 2], p.y[i]) << i;
        ASSERT_EQ(rgba[4 * i + 3], 255) << i;
    }
}

TEST(ColourConversion, FlatChroma) {
    struct Case {
        uint8_t y, cb, cr;
        std::array<int, 3> rgb;
    };
    // Worked from the integer definition; they sit within half a level of the
    // usual full-range conversion (R = Y + 1.402 Cr', G = Y - 0.344 Cb' - 0.714 Cr',
    // B = Y + 1.772 Cb').
    const Case cases[] = {
        {100, 150, 90, {47, 120, 139}},
        {255, 128, 255, {255, 164, 255}},
        {0, 128, 0, {0, 91, 0}},
        {0, 0, 128, {0, 44, 0}},
        {200, 255, 128, {200, 156, 255}},
    };
    for (const Case& c : cases) {
        Planes p;
        std::fill(p.y.begin(), p.y.end(), c.y);
        std::fill(p.cb.begin(), p.cb.end(), c.cb);
        std::fill(p.cr.begin(), p.cr.end(), c.cr);
        const auto rgba = p.convert();
        // Two opposite corners and an inner pixel: with flat chroma the upsampling weights must
        // cancel out wherever the pixel lies.
        for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{319u, 239u}, std::pair{161u, 77u}}) {
            const auto got = pixel(rgba, x, y);
            EXPECT_EQ((std::array<int, 3>{got[0], got[1], got[2]}), c.rgb)
                << "Y " << int{c.y} << " Cb " << int{c.cb} << " Cr " << int{c.cr} << " at " << x << "," << y;
        }
    }
}

TEST(ColourConversion, ChromaUpsamplingAtThePictureEdges) {
    // One chroma column or row set apart from neutral grey; the pixels next
    // to it weigh it 16, 12 or 4 sixteenths, and no sample beyond the plane
    // is ever read.
    struct Case {
        const char* name;
        bool crColumn;       // Cr column `index` = 160, else Cb row `index` = 96
        uint32_t index;
        uint32_t x, y;
        std::array<int, 3> rgb;
    };
    // Column 159 covers x 318 and 319. Cr 160 is 32 above neutral, so at full weight R = 128 +
    // 1.402 * 32 = 173; at 12 sixteenths the offset is 24 and R is 162, at 4 it is 8 and R is 139.
    // Past the edge the last column stands in for its missing neighbour, which gives x 319 the
    // full weight.
    const Case cases[] = {
        {"x 319 uses column 159 only", true, 159, 319, 100, {173, 105, 128}},
        {"x 318 weighs 159 by 12", true, 159, 318, 100, {162, 111, 128}},
        {"x 317 weighs 159 by 4", true, 159, 317, 100, {139, 122, 128}},
        {"x 0 uses column 0 only", true, 0, 0, 100, {173, 105, 128}},
        {"x 1 weighs 0 by 12", true, 0, 1, 100, {162, 111, 128}},
        {"x 2 weighs 0 by 4", true, 0, 2, 100, {139, 122, 128}},
        {"x 316 untouched by 159", true, 159, 316, 100, {128, 128, 128}},
        {"y 239 uses row 119 only", false, 119, 100, 239, {128, 139, 71}},
        {"y 238 weighs 119 by 12", false, 119, 100, 238, {128, 136, 85}},
        {"y 0 uses row 0 only", false, 0, 100, 0, {128, 139, 71}},
        {"y 1 weighs 0 by 12", false, 0, 100, 1, {128, 136, 85}},
    };
    for (const Case& c : cases) {
        Planes p;
        for (uint32_t i = 0; i < 120; ++i) {
            for (uint32_t j = 0; j < 160; ++j) {
                // The whole column or row is set, so blending along the other axis mixes equal
                // values and only the weight under test shows.
                if (c.crColumn && j == c.index) {
                    p.cr[i * 160 + j] = 160;
                }
                if (!c.crColumn && i == c.index) {
                    p.cb[i * 160 + j] = 96;
                }
            }
        }
        const auto got = pixel(p.convert(), c.x, c.y);
        EXPECT_EQ((std::array<int, 3>{got[0], got[1], got[2]}), c.rgb) << c.name;
    }
}

} // namespace
