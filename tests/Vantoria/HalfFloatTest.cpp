// Half-precision conversions against hand-computed binary16 values and the
// IEEE 754 rules.
#include "Vantoria/Vantoria.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Checks the float and half conversions from both directions: a table of chosen floats pins
// truncation, overflow and underflow, and a walk over all 65,536 half patterns compares each
// decoded value with one built in double arithmetic, then encodes the finite ones again. NaN gets
// its own test because its payload is not fixed.
struct HalfCase {
    float value;
    uint16_t half;
};

TEST(HalfFloat, FloatToHalfMatchesHandComputedValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    const HalfCase cases[] = {
        {0.0f, 0x0000},       {-0.0f, 0x8000},      {1.0f, 0x3C00},       {-1.0f, 0xBC00},
        {0.5f, 0x3800},       {2.0f, 0x4000},       {319.0f, 0x5CFC},     {-2.5f, 0xC100},
        {1023.5f, 0x63FF},    {65504.0f, 0x7BFF},   {65535.0f, 0x7BFF},   // fraction truncated
        {65536.0f, 0x7C00},   {1e9f, 0x7C00},       {-1e9f, 0xFC00},      // limited to 65,536
        {0x1p-14f, 0x0400},   {0x1p-24f, 0x0001},   {0x1p-25f, 0x0000},   // smallest normal / subnormal
        {0x1.ffcp-15f, 0x03FF}, {1.0009765625f, 0x3C01}, {1.00097f, 0x3C00},  // truncation, not rounding
        {inf, 0x7C00},        {-inf, 0xFC00},
    };
    for (const HalfCase& c : cases) EXPECT_EQ(Vantr_FloatToHalf(c.value), c.half) << c.value;
}

TEST(HalfFloat, NaNBecomesHalfNaN)
{
    for (float nan : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::signaling_NaN()}) {
        const uint16_t h = Vantr_FloatToHalf(nan);
        EXPECT_EQ(h & 0x7C00, 0x7C00);
        // With all exponent bits set, a zero fraction would mean infinity, so some fraction bit
        // has to survive.
        EXPECT_NE(h & 0x03FF, 0);
        EXPECT_TRUE(std::isnan(Vantr_HalfToFloat(&h)));
    }
}

TEST(HalfFloat, HalfToFloatIsExactForEveryPattern)
{
    // Reference by the definition: (-1)^s * 2^(e-15) * (1 + f/1024), subnormals 2^-14 * f/1024.
    for (uint32_t bits = 0; bits < 65536; ++bits) {
        const uint16_t h = static_cast<uint16_t>(bits);
        const float got = Vantr_HalfToFloat(&h);
        // For example 0xC100 splits into s = 1, e = 16, f = 256, which is -(2^1 * 1.25) = -2.5.
        const int s = bits >> 15, e = (bits >> 10) & 31, f = bits & 1023;
        if (e == 31) {
            if (f == 0)
                EXPECT_EQ(got, s ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity());
            else
                EXPECT_TRUE(std::isnan(got)) << bits;
            // Infinities and NaNs skip the formula below, which would give a finite 65536 for e =
            // 31, f = 0.
            continue;
        }
        double expected = e == 0 ? std::ldexp(f / 1024.0, -14) : std::ldexp(1.0 + f / 1024.0, e - 15);
        if (s) expected = -expected;
        ASSERT_EQ(static_cast<double>(got), expected) << bits;
        // -0.0 == 0.0 compares equal, so only the sign bit tells 0x8000 from 0x0000.
        ASSERT_EQ(std::signbit(got), s == 1) << bits;
        // Every finite half survives the round trip unchanged.
        ASSERT_EQ(Vantr_FloatToHalf(got), h) << bits;
    }
}

TEST(HalfFloat, StoreHalfWritesTheConversion)
{
    uint16_t out = 0;
    Vantr_StoreHalf(&out, 240.0f);
    // 240 = 1.875 * 2^7: exponent 22 gives 0x5800 and fraction 0.875 * 1024 = 896 adds 0x380.
    EXPECT_EQ(out, 0x5B80);
}

} // namespace
