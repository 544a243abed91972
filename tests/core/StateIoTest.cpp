/*
 * Pins how StateReader takes back what the write functions append: fields in the order written, a
 * failure that lasts, and a vector whose count is checked first.
 */
#include <gtest/gtest.h>

#include "brackenfold/core/StateIo.hpp"

using namespace brackenfold::core;

TEST(StateReader, ReadsLittleEndianFieldsAndFailsForGood) {
    StateBytes out;
    writeU8(out, 0xAB);
    writeU16(out, 0x1234);
    writeU32(out, 0xDEADBEEF);
    writeU64(out, 0x0102030405060708ull);
    StateReader r(out);
    std::uint8_t a; std::uint16_t b; std::uint32_t c; std::uint64_t d;
    ASSERT_TRUE(r.readU8(a) && r.readU16(b) && r.readU32(c) && r.readU64(d));
    EXPECT_EQ(a, 0xAB); EXPECT_EQ(b, 0x1234); EXPECT_EQ(c, 0xDEADBEEFu); EXPECT_EQ(d, 0x0102030405060708ull);
    EXPECT_TRUE(r.consumedAll());
    // One read past the end fails the reader as a whole, so consumedAll turns false although every
    // byte was read.
    EXPECT_FALSE(r.readU8(a));
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.consumedAll());
}

TEST(StateReader, VectorCountIsBoundedBeforeAllocating) {
    struct Case { std::uint64_t count; std::size_t words; std::uint64_t max; bool ok; };
    // A count of 2^62 times four bytes is 2^64, which wraps to 0 in 64 bits; a size check that
    // multiplies would let it pass.
    const Case cases[] = {
        {3, 3, 3, true},         // exactly the maximum
        {4, 4, 3, false},        // above the maximum
        {2, 1, 8, false},        // count promises more than is there
        {1ull << 62, 0, ~0ull, false}, // absurd count, no allocation
        {0, 0, 0, true},
    };
    for (const auto& c : cases) {
        StateBytes out;
        writeU64(out, c.count);
        for (std::size_t i = 0; i < c.words; ++i) writeU32(out, static_cast<std::uint32_t>(i));
        StateReader r(out);
        std::vector<std::uint32_t> v;
        EXPECT_EQ(r.readVectorU32(v, c.max), c.ok) << c.count;
        if (c.ok) { EXPECT_EQ(v.size(), c.count); }
    }
}
