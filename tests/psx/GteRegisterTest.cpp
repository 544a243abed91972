// Register transfer rules of the geometry coprocessor: what MTC2/LWC2 store,
// what MFC2/SWC2 see, and what CTC2 stores.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "brackenfold/psx/CpuRegisterBlock.hpp"
#include "brackenfold/psx/Gte.hpp"

namespace {

using brackenfold::psx::CpuRegisterBlock;
using brackenfold::psx::Gte;

// Each test moves words through Gte and checks the outcome in the raw gteData or gteControl array
// of the register block, and for data registers usually through readData as well, since some of
// them read back something other than their stored word. The fixture's Gte works directly on regs,
// so assigning a fresh CpuRegisterBlock to regs resets the unit without building a new Gte. The
// table tests rely on that to start rows from a zeroed block, except the leading-bit count, which
// lets values follow one another.
class GteRegisterTest : public ::testing::Test {
protected:
    // Must stay declared before gte: members are initialised in declaration order, and gte is
    // constructed from regs.
    CpuRegisterBlock regs{};
    Gte gte{regs};
};

// One stored value serves both the array check and the readData check, so only registers that read
// back exactly what they hold belong in this table. Registers such as 15, 28 and 30 have tests of
// their own.
struct DataWriteCase {
    std::uint32_t reg;
    std::uint32_t written;
    std::uint32_t stored;
};

// For the 16-bit registers the upper half of the written word is ignored and rebuilt. Writing
// 0x00018000 to register 1 keeps 0x8000, whose top bit is set, giving 0xFFFF8000, while register
// 17 fills the same word with zeros and gives 0x00008000.
TEST_F(GteRegisterTest, DataWritesStoreExtendedValuesAndReadBackAsStored) {
    const DataWriteCase cases[] = {
        {0, 0x8001FFFF, 0x8001FFFF},  // VXY0 raw
        {1, 0x00018000, 0xFFFF8000},  // VZ0 sign-extended
        {1, 0xFFFF7FFF, 0x00007FFF},
        {2, 0x12345678, 0x12345678},  // VXY1 raw
        {3, 0x12348001, 0xFFFF8001},  // VZ1
        {5, 0xABCD0001, 0x00000001},  // VZ2
        {6, 0xFF8040C0, 0xFF8040C0},  // RGBC raw
        {7, 0xFFFF8000, 0x00008000},  // OTZ zero-extended
        {8, 0x0000FFFF, 0xFFFFFFFF},  // IR0 sign-extended
        {9, 0x12340123, 0x00000123},  // IR1
        {10, 0x0000F000, 0xFFFFF000}, // IR2
        {11, 0x7FFF8000, 0xFFFF8000}, // IR3
        {12, 0xFC0003FF, 0xFC0003FF}, // SXY0 raw
        {14, 0x00010002, 0x00010002}, // SXY2 raw
        {16, 0xDEADBEEF, 0x0000BEEF}, // SZ0 zero-extended
        {17, 0x00018000, 0x00008000},
        {18, 0xFFFFFFFF, 0x0000FFFF},
        {19, 0x00010000, 0x00000000}, // SZ3
        {20, 0x11223344, 0x11223344}, // RGB0 raw
        {22, 0x55667788, 0x55667788},
        {23, 0xCAFEF00D, 0xCAFEF00D}, // RES1 raw
        {24, 0x80000000, 0x80000000}, // MAC0 raw
        {25, 0xFFFF0000, 0xFFFF0000},
        {27, 0x00012345, 0x00012345},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "reg " << c.reg << " value 0x" << std::hex << c.written);
        regs = CpuRegisterBlock{};
        gte.writeData(c.reg, c.written);
        EXPECT_EQ(regs.gteData[c.reg], c.stored);
        EXPECT_EQ(gte.readData(c.reg), c.stored);
        // Nothing else moved.
        for (std::uint32_t other = 0; other < 32; ++other) {
            if (other != c.reg) {
                // The zero comparison depends on the block having been cleared for this row. For
                // register 14 it also shows that a direct write does not push the queue, as 12 and
                // 13 stay zero.
                EXPECT_EQ(regs.gteData[other], 0u) << "register " << other;
            }
        }
    }
}

TEST_F(GteRegisterTest, OrgbAndLzcrIgnoreWrites) {
    // Distinct nonzero values make a stray store or a clear visible; register 29, for instance,
    // starts as 0x11D.
    for (std::uint32_t i = 0; i < 32; ++i) regs.gteData[i] = 0x100 + i;
    const CpuRegisterBlock before = regs;
    gte.writeData(29, 0xFFFFFFFF);
    gte.writeData(31, 0x12345678);
    EXPECT_EQ(std::memcmp(&before, &regs, sizeof regs), 0);
}

// Writing register 15 moves 13 into 12 and 14 into 13, then puts the new word in 14. The oldest
// entry, 0x00010001, drops out.
TEST_F(GteRegisterTest, SxypWritePushesTheScreenQueueAndReadsAsSxy2) {
    gte.writeData(12, 0x00010001);
    gte.writeData(13, 0x00020002);
    gte.writeData(14, 0x00030003);
    gte.writeData(15, 0x00040004);
    EXPECT_EQ(regs.gteData[12], 0x00020002u);
    EXPECT_EQ(regs.gteData[13], 0x00030003u);
    EXPECT_EQ(regs.gteData[14], 0x00040004u);
    EXPECT_EQ(gte.readData(15), 0x00040004u);

    // The read follows SXY2 even when SXY2 is written directly afterwards.
    gte.writeData(14, 0xFFFF0123);
    EXPECT_EQ(gte.readData(15), 0xFFFF0123u);
}

struct IrgbWriteCase {
    std::uint32_t written;
    std::uint32_t stored;
    std::uint32_t ir1, ir2, ir3;
};

// Bits 0 to 4 go to IR1, 5 to 9 to IR2 and 10 to 14 to IR3, each multiplied by 128. 0x0C41 holds
// the fields 1, 2 and 3, hence 0x080, 0x100 and 0x180; a full field of 31 gives 0xF80.
TEST_F(GteRegisterTest, IrgbWriteExpandsFiveBitFieldsIntoIr) {
    const IrgbWriteCase cases[] = {
        {0x00007FFF, 0x7FFF, 0xF80, 0xF80, 0xF80},
        {0xFFFF8421, 0x0421, 0x080, 0x080, 0x080},
        {0x0000001F, 0x001F, 0xF80, 0x000, 0x000},
        {0x000003E0, 0x03E0, 0x000, 0xF80, 0x000},
        {0x00007C00, 0x7C00, 0x000, 0x000, 0xF80},
        {0x00000C41, 0x0C41, 0x080, 0x100, 0x180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "IRGB 0x" << std::hex << c.written);
        regs = CpuRegisterBlock{};
        // Starting from all ones proves that a zero field overwrites its IR register with 0
        // instead of leaving it alone.
        regs.gteData[9] = regs.gteData[10] = regs.gteData[11] = 0xFFFFFFFF;
        gte.writeData(28, c.written);
        EXPECT_EQ(regs.gteData[28], c.stored);
        EXPECT_EQ(regs.gteData[9], c.ir1);
        EXPECT_EQ(regs.gteData[10], c.ir2);
        EXPECT_EQ(regs.gteData[11], c.ir3);
        // Reading back packs the IR values again.
        EXPECT_EQ(gte.readData(28), c.stored & 0x7FFF);
        EXPECT_EQ(gte.readData(29), c.stored & 0x7FFF);
    }
}

struct ColourReadCase {
    std::int32_t ir1, ir2, ir3;
    std::uint32_t packed;
};

// Each IR value is divided by 128, limited to 0..31 and packed with IR1 lowest. For 127, 128 and
// 255 the quotients are 0, 1 and 1, so the result is 0x20 + 0x400 = 0x0420.
TEST_F(GteRegisterTest, IrgbAndOrgbReadsPackIrDividedBy128AndClamped) {
    const ColourReadCase cases[] = {
        {-5, 0x1000, 0x0FFF, 0x7FE0},     // negative -> 0, 32 -> 31, 31.99 -> 31
        {0x80, 0x100, 0x180, 0x0C41},
        {-0x8000, 0x7FFF, 0, 0x03E0},
        {127, 128, 255, 0x0420},          // truncating division
        {-128, -1, 0xF80, 0x7C00},
        {0, 0, 0, 0x0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "IR " << c.ir1 << "," << c.ir2 << "," << c.ir3);
        regs = CpuRegisterBlock{};
        // The cast keeps the two's complement pattern, so -5 is written as 0xFFFFFFFB and sign
        // extension of its low half leaves it unchanged.
        gte.writeData(9, static_cast<std::uint32_t>(c.ir1));
        gte.writeData(10, static_cast<std::uint32_t>(c.ir2));
        gte.writeData(11, static_cast<std::uint32_t>(c.ir3));
        regs.gteData[28] = 0x1234; // a stale IRGB store does not show
        EXPECT_EQ(gte.readData(29), c.packed);
        EXPECT_EQ(gte.readData(28), c.packed);
    }
}

// The sign bit counts itself, so results run from 1 to 32, and 32 appears only when all bits are
// equal. 0xF0F0F0F0 starts with four ones and gives 4.
TEST_F(GteRegisterTest, LzcsCountsLeadingBitsEqualToTheSignBit) {
    const struct {
        std::uint32_t value;
        std::uint32_t count;
    } cases[] = {
        {0xFFFF0000, 16}, {0x00000000, 32}, {0x00000001, 31}, {0xFFFFFFFF, 32},
        {0x80000000, 1},  {0x7FFFFFFF, 1},  {0x00010000, 15}, {0xC0000000, 2},
        {0x40000000, 1},  {0xFFFFFFFE, 31}, {0x0000FFFF, 16}, {0xF0F0F0F0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "LZCS 0x" << std::hex << c.value);
        gte.writeData(30, c.value);
        EXPECT_EQ(regs.gteData[30], c.value);
        EXPECT_EQ(gte.readData(30), c.value);
        // The block is not cleared between rows, so the count has to follow the latest write to
        // register 30.
        EXPECT_EQ(gte.readData(31), c.count);
    }
}

struct ControlWriteCase {
    std::uint32_t reg;
    std::uint32_t written;
    std::uint32_t stored;
};

// Bit 31 of FLAG is set when any of bits 30 to 23 or 18 to 13 is set. Writing 0x00002000 sets bit
// 13 and stores 0x80002000, whereas 0x00780000 covers only bits 19 to 22 and is stored unchanged.
TEST_F(GteRegisterTest, ControlWritesSignExtendSomeRegistersAndMaskFlag) {
    const ControlWriteCase cases[] = {
        {0, 0x80008000, 0x80008000},  // RT11/RT12 raw
        {3, 0x7FFF8000, 0x7FFF8000},
        {4, 0x12348000, 0xFFFF8000},  // RT33 sign-extended
        {4, 0xFFFF7FFF, 0x00007FFF},
        {5, 0xFFFFFFFE, 0xFFFFFFFE},  // TRX raw
        {7, 0x80000000, 0x80000000},
        {12, 0x0001FFFF, 0xFFFFFFFF}, // L33
        {13, 0x12345678, 0x12345678}, // RBK raw
        {20, 0x00018001, 0xFFFF8001}, // last light colour element
        {21, 0xFFFF0000, 0xFFFF0000}, // RFC raw
        {24, 0x00A00000, 0x00A00000}, // OFX raw
        {26, 0x0000FFFF, 0xFFFFFFFF}, // H sign-extended on store
        {26, 0x12340200, 0x00000200},
        {27, 0x00017FFF, 0x00007FFF}, // DQA
        {27, 0x0000FE00, 0xFFFFFE00},
        {28, 0x12345678, 0x12345678}, // DQB is a full word
        {29, 0xFFFF0555, 0x00000555}, // ZSF3
        {30, 0x00008000, 0xFFFF8000}, // ZSF4
        {31, 0x00000FFF, 0x00000000}, // FLAG: bits 0..11 dropped
        {31, 0x00001000, 0x00001000}, // bit 12 is not part of the summary
        {31, 0x00002000, 0x80002000},
        {31, 0x80000000, 0x00000000}, // the summary is recomputed, not stored
        {31, 0xFFFFFFFF, 0xFFFFF000},
        {31, 0x00780000, 0x00780000}, // IR3 and colour bits: no summary
        {31, 0x00040000, 0x80040000}, // SZ3/OTZ
        {31, 0x00800000, 0x80800000}, // IR2
        {31, 0x40000000, 0xC0000000}, // MAC1 high
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "reg " << c.reg << " value 0x" << std::hex << c.written);
        regs = CpuRegisterBlock{};
        Gte::writeControl(regs, c.reg, c.written);
        EXPECT_EQ(regs.gteControl[c.reg], c.stored);
        for (std::uint32_t other = 0; other < 32; ++other) {
            if (other != c.reg) {
                EXPECT_EQ(regs.gteControl[other], 0u) << "register " << other;
            }
        }
        // Control and data registers share the numbers 0 to 31 but live in separate arrays, so a
        // control write must leave the data side untouched.
        for (std::uint32_t data = 0; data < 32; ++data) EXPECT_EQ(regs.gteData[data], 0u);
    }
}

TEST_F(GteRegisterTest, StateLivesInTheRegisterBlock) {
    // Two views over one block see the same unit.
    Gte other{regs};
    gte.writeData(30, 0x0000FFFF);
    // The value was written through gte, so other can only answer 16 by working from the shared
    // block.
    EXPECT_EQ(other.readData(31), 16u);
    // Copying the block takes a snapshot of the unit: a Gte built on the copy sees the earlier
    // write.
    CpuRegisterBlock copy = regs;
    Gte onCopy{copy};
    EXPECT_EQ(onCopy.readData(30), 0x0000FFFFu);
}

} // namespace
