// The geometry coprocessor's sixteen commands on hand-computed cases, their
// FLAG bits and summary bit, and the function codes it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "brackenfold/psx/CpuRegisterBlock.hpp"
#include "brackenfold/psx/Gte.hpp"

namespace {

using brackenfold::psx::CpuRegisterBlock;
using brackenfold::psx::Gte;

// Data registers.
constexpr unsigned OTZ = 7, IR0 = 8, IR1 = 9, IR2 = 10, IR3 = 11, SXY0 = 12, SXY1 = 13, SXY2 = 14,
                   SZ0 = 16, SZ1 = 17, SZ2 = 18, SZ3 = 19, RGBC = 6, RGB0 = 20, RGB1 = 21, RGB2 = 22,
                   MAC0 = 24, MAC1 = 25, MAC2 = 26, MAC3 = 27;
// Control registers.
constexpr unsigned RT = 0, TR = 5, LLM = 8, BK = 13, LCM = 16, FC = 21, OFX = 24, OFY = 25, H = 26,
                   DQA = 27, DQB = 28, ZSF3 = 29, ZSF4 = 30, FLAG = 31;

// Shifts results right by 12 bits before they reach MAC1 to MAC3, so a product of two 4.12 values
// comes out as 4.12 again.
constexpr std::uint32_t kSf = 1u << 19;
// Raises the lower clamp of IR1 to IR3 from -0x8000 to 0.
constexpr std::uint32_t kLm = 1u << 10;

// Keeps the low 32 bits, so a negative expectation such as -100 becomes the raw register word
// 0xFFFFFF9C.
std::uint32_t u32(std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)); }

// Puts two signed halves into one register. The mask on the low half matters: without it the sign
// bits of a negative low value would overwrite the high half. pack(100, -50) is 0xFFCE0064.
std::uint32_t pack(std::int32_t low, std::int32_t high) {
    return (u32(high) << 16) | (u32(low) & 0xFFFFu);
}

// Builds an MVMVA word. Matrix 0 to 3 selects rotation, light, light colour or the reserved one;
// vector 0 to 2 selects V0 to V2 and 3 the IR registers; translation 0 to 3 selects TR, BK, FC or
// none. Arguments are not masked, so a value above 3 would spill into the neighbouring field. The
// shift and clamp bits go in extra.
std::uint32_t mvmva(unsigned matrix, unsigned vector, unsigned translation, std::uint32_t extra) {
    return 0x4A000012u | (matrix << 17) | (vector << 15) | (translation << 13) | extra;
}

// Binds one Gte to one register block. Tests set inputs either in the block directly or through
// writeData, run a command and read the results back from the block. Assigning a fresh
// CpuRegisterBlock to regs resets the state without rebuilding gte, since the object it is bound
// to stays the same. regs must be declared before gte.
class GteCommandTest : public ::testing::Test {
protected:
    CpuRegisterBlock regs{};
    Gte gte{regs};

    // Takes the nine elements row by row and packs them in pairs, the earlier one in the low half.
    // The ninth has a register to itself and is stored sign-extended.
    void setMatrix(unsigned base, const std::array<std::int32_t, 9>& m) {
        for (unsigned i = 0; i < 4; ++i) regs.gteControl[base + i] = pack(m[2 * i], m[2 * i + 1]);
        regs.gteControl[base + 4] = u32(static_cast<std::int16_t>(m[8]));
    }
    // 0x1000 is 1.0 in 4.12; passing 0x2000 gives a matrix that doubles its input.
    void setIdentity(unsigned base, std::int32_t one = 0x1000) {
        setMatrix(base, {one, 0, 0, 0, one, 0, 0, 0, one});
    }
    void setTriple(unsigned base, std::int32_t a, std::int32_t b, std::int32_t c) {
        regs.gteControl[base] = u32(a);
        regs.gteControl[base + 1] = u32(b);
        regs.gteControl[base + 2] = u32(c);
    }
    // Vertex n occupies data registers 2n (x low, y high) and 2n + 1 (z), so n must be 0, 1 or 2.
    void setVertex(unsigned n, std::int32_t x, std::int32_t y, std::int32_t z) {
        gte.writeData(2 * n, pack(x, y));
        gte.writeData(2 * n + 1, u32(z));
    }
    void setIr(std::int32_t a, std::int32_t b, std::int32_t c) {
        gte.writeData(IR1, u32(a));
        gte.writeData(IR2, u32(b));
        gte.writeData(IR3, u32(c));
    }
    std::int32_t data(unsigned reg) const { return static_cast<std::int32_t>(regs.gteData[reg]); }
    std::uint32_t flag() const { return regs.gteControl[FLAG]; }
    // The ASSERT leaves this helper and not the calling test, so after a refused command the
    // checks that follow still run, against unchanged registers.
    void run(std::uint32_t word) { ASSERT_TRUE(gte.execute(word)); }

    void expectMacIr(std::int32_t m1, std::int32_t m2, std::int32_t m3, std::int32_t i1, std::int32_t i2,
                     std::int32_t i3) {
        EXPECT_EQ(data(MAC1), m1);
        EXPECT_EQ(data(MAC2), m2);
        EXPECT_EQ(data(MAC3), m3);
        EXPECT_EQ(data(IR1), i1);
        EXPECT_EQ(data(IR2), i2);
        EXPECT_EQ(data(IR3), i3);
    }
};

// Walks all 64 values of the six-bit function field. A known code must be accepted; an unknown one
// must be refused with the whole register block, FLAG included, left byte for byte as it was.
TEST_F(GteCommandTest, OnlyTheSixteenCommandsAreImplementedAndOthersChangeNothing) {
    const std::array<unsigned, 16> implemented = {0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x16,
                                                  0x1B, 0x28, 0x29, 0x2A, 0x2D, 0x2E, 0x30, 0x3D};
    for (unsigned code = 0; code < 64; ++code) {
        SCOPED_TRACE(::testing::Message() << "function 0x" << std::hex << code);
        // A register file full of non-zero values, with H small enough that
        // nothing divides by zero in a way that matters here.
        for (unsigned i = 0; i < 32; ++i) {
            // Refilled for each code, so what an earlier command wrote cannot leak into the next
            // comparison. The values differ per register, which also exposes a stray move between
            // registers.
            regs.gteData[i] = 0x01010101u * (i + 1);
            regs.gteControl[i] = 0x00030003u * (i + 1);
        }
        const CpuRegisterBlock before = regs;
        const bool known = std::find(implemented.begin(), implemented.end(), code) != implemented.end();
        // The other fields of the command word do not decide what is implemented.
        EXPECT_EQ(gte.execute(0x4A000000u | kSf | kLm | code), known);
        if (!known) {
            EXPECT_EQ(std::memcmp(&before, &regs, sizeof regs), 0);
        }
    }
}

// The list holds all sixteen commands, and its last word is NCLIP, so that command too has to
// clear stale bits here.
TEST_F(GteCommandTest, EveryCommandButNclipClearsFlagAndRecomputesTheSummary) {
    // A quiet case for each command leaves FLAG at exactly 0.
    const std::uint32_t words[] = {0x00180001, 0x0008000C, 0x00080010, 0x00080011, 0x00080012, 0x00080013,
                                   0x00080016, 0x0008001B, 0x00080028, 0x00080029, 0x0008002A, 0x0008002D,
                                   0x0008002E, 0x00280030, 0x0008003D, 0x00000006};
    for (const std::uint32_t word : words) {
        SCOPED_TRACE(::testing::Message() << "command 0x" << std::hex << word);
        regs = CpuRegisterBlock{};
        // With the identity rotation and z = 100 the depth equals H, a quotient of 1.0. Left at
        // depth 0, the projections would report a division overflow and FLAG could not be 0.
        regs.gteControl[H] = 100;
        setVertex(0, 0, 0, 100);
        setVertex(1, 0, 0, 100);
        setVertex(2, 0, 0, 100);
        setIdentity(RT);
        // Sets bits 12 to 31, the summary bit among them, so an exact 0 afterwards proves that
        // nothing stale was merged into the new word.
        regs.gteControl[FLAG] = 0xFFFFF000;
        run(word);
        EXPECT_EQ(flag(), 0u);
    }
}

TEST_F(GteCommandTest, ArbitraryRegistersKeepResultsInTheirRanges) {
    // Extreme and random register files: results stay within their clamps and
    // the FLAG word stays well formed.
    const std::array<unsigned, 16> codes = {0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x16,
                                            0x1B, 0x28, 0x29, 0x2A, 0x2D, 0x2E, 0x30, 0x3D};
    const std::uint32_t extremes[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x7FFF7FFF, 0x80008000,
                                      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    // A fixed seed makes each round repeatable, so the round number in the trace is enough to
    // reproduce a failure.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 4000; ++round) {
        for (unsigned i = 0; i < 32; ++i) {
            // About one register index in four gets boundary values, in both its data and its
            // control register. Purely random words would seldom hit the edges of the clamps.
            const bool extreme = (rng() & 3) == 0;
            regs.gteData[i] = extreme ? extremes[rng() % std::size(extremes)] : static_cast<std::uint32_t>(rng());
            regs.gteControl[i] = extreme ? extremes[rng() % std::size(extremes)] : static_cast<std::uint32_t>(rng());
        }
        const unsigned code = codes[rng() % codes.size()];
        // The mask leaves the low six bits free for the function code and randomises bits 6 to 24,
        // so shift, clamp and the MVMVA selectors all vary.
        const std::uint32_t word = (static_cast<std::uint32_t>(rng()) & 0x01FFFFC0u) | code;
        SCOPED_TRACE(::testing::Message() << "round " << round << " word 0x" << std::hex << word);
        ASSERT_TRUE(gte.execute(word));
        const std::uint32_t f = flag();
        ASSERT_EQ(f & 0xFFFu, 0u);
        // Bit 31 has to be the OR of bits 30 to 23 and 18 to 13. IR3 saturation (bit 22), the
        // colour bits (21 to 19) and IR0 saturation (bit 12) are reported without raising it.
        ASSERT_EQ((f >> 31) != 0, (f & 0x7F87E000u) != 0);
        // NCLIP leaves the IR registers alone, so they still hold raw random input to which the
        // ranges below do not apply.
        if (code == 0x06) continue;
        // The depth averages have OTZ as their clamped result and produce no IR values; the checks
        // below would again read random input.
        if (code == 0x2D || code == 0x2E) {
            ASSERT_LE(regs.gteData[OTZ], 0xFFFFu);
            continue;
        }
        const std::int32_t lower = (word & kLm) != 0 ? 0 : -0x8000;
        for (const unsigned ir : {IR1, IR2, IR3}) {
            ASSERT_GE(data(ir), lower);
            ASSERT_LE(data(ir), 0x7FFF);
        }
        // RTPS and RTPT also clamp depth to 16 unsigned bits, the depth cue to 0..0x1000 and each
        // screen coordinate to -0x400..0x3FF.
        if (code == 0x01 || code == 0x30) {
            ASSERT_LE(regs.gteData[SZ3], 0xFFFFu);
            ASSERT_GE(data(IR0), 0);
            ASSERT_LE(data(IR0), 0x1000);
            const std::int32_t sx = static_cast<std::int16_t>(regs.gteData[SXY2] & 0xFFFF);
            const std::int32_t sy = static_cast<std::int16_t>(regs.gteData[SXY2] >> 16);
            ASSERT_GE(sx, -0x400);
            ASSERT_LE(sx, 0x3FF);
            ASSERT_GE(sy, -0x400);
            ASSERT_LE(sy, 0x3FF);
        }
    }
}

// ---------------------------------------------------------------- RTPS / RTPT

struct PerspectiveCase {
    const char* name;
    std::int32_t vx, vy, vz;
    std::int32_t trx, try_, trz;
    std::int32_t ofx, ofy;
    // Holds the full register word, because one case puts ones in the high half to show that they
    // are ignored.
    std::uint32_t h;
    std::int32_t dqa, dqb;
    std::uint32_t word;
    // expectations
    std::int32_t mac1, mac2, mac3;
    std::int32_t ir1, ir2, ir3;
    std::uint32_t sz3;
    std::uint32_t sxy2;
    // The raw word left by the last calculation, the depth cue DQB + q * DQA; the screen sums have
    // been overwritten by then.
    std::uint32_t mac0;
    std::int32_t ir0;
    std::uint32_t flag;
};

// Each row sets one vertex and lists every result. In the offset row q is 1.0 (0x10000), so x is
// 160 + 100 = 260 (0x104) and y is 120 - 50 = 70 (0x46). The cue is 0x01000000 - 100 * 0x10000 =
// 10223616, and IR0 is that >> 12 = 2496. In the division overflow row q sticks at 0x1FFFF, which
// turns IR2 = 2 into screen y 3 and gives IR0 = 31.
TEST_F(GteCommandTest, RtpsProjectsOneVertex) {
    // Identity rotation (1.0 in 4.12) throughout; the table varies the rest.
    const PerspectiveCase cases[] = {
        {"centred, H equals depth: q = 1.0", 100, -50, 1000, 0, 0, 0, 0, 0, 1000, 0, 0, kSf | 0x01,
         100, -50, 1000, 100, -50, 1000, 1000, 0xFFCE0064, 0, 0, 0},
        {"screen offset and depth cue", 100, -50, 1000, 0, 0, 0, 160 << 16, 120 << 16, 1000, -100, 0x01000000,
         kSf | 0x01, 100, -50, 1000, 100, -50, 1000, 1000, 0x00460104, 10223616, 2496, 0},
        {"translation only, depth 0: division overflow", 0, 0, 0, 1, 2, 0, 0, 0, 0, 1, 0, kSf | 0x01,
         1, 2, 0, 1, 2, 0, 0, 0x00030001, 0x1FFFF, 31, 0x80020000},
        {"behind the viewer", 0, 0, -100, 0, 0, 0, 0, 0, 1000, 0, 0, kSf | 0x01,
         0, 0, -100, 0, 0, -100, 0, 0, 0, 0, 0x80060000},
        {"behind the viewer, lm: IR3 clamps to 0 without bit 22", 0, 0, -100, 0, 0, 0, 0, 0, 1000, 0, 0,
         kSf | kLm | 0x01, 0, 0, -100, 0, 0, 0, 0, 0, 0, 0, 0x80060000},
        {"screen coordinates saturate", 2000, -2000, 100, 0, 0, 0, 0, 0, 100, 0, 0, kSf | 0x01,
         2000, -2000, 100, 2000, -2000, 100, 100, 0xFC0003FF, 0, 0, 0x80006000},
        {"screen sum above 2^31 - 1", 1, 0, 100, 0, 0, 0, 0x7FFFFFFF, 0, 100, 0, 0, kSf | 0x01,
         1, 0, 100, 1, 0, 100, 100, 0x000003FF, 0, 0, 0x80014000},
        {"screen sum below -2^31", -1, 0, 100, 0, 0, 0, -0x7FFFFFFF - 1, 0, 100, 0, 0, kSf | 0x01,
         -1, 0, 100, -1, 0, 100, 100, 0x0000FC00, 0, 0, 0x8000C000},
        {"depth cue above 2^31 - 1, IR0 clamps high", 0, 0, 100, 0, 0, 0, 0, 0, 100, 0x7FFF, 0x7FFFFFFF,
         kSf | 0x01, 0, 0, 100, 0, 0, 100, 100, 0, u32(0x7FFFFFFFll + 0x7FFFll * 0x10000), 0x1000, 0x80011000},
        {"depth cue negative, IR0 clamps to 0", 0, 0, 100, 0, 0, 0, 0, 0, 100, -1, 0, kSf | 0x01,
         0, 0, 100, 0, 0, 100, 100, 0, 0xFFFF0000, 0, 0x00001000},
        {"no shift: IR3 saturates but depth is in range, so no bit 22", 0, 0, 0x100, 0, 0, 0, 0, 0, 0x100, 0, 0,
         0x01, 0, 0, 0x100000, 0, 0, 0x7FFF, 0x100, 0, 0, 0, 0},
        {"H register high half is ignored", 100, -50, 1000, 0, 0, 0, 0, 0, 0xFFFF03E8, 0, 0, kSf | 0x01,
         100, -50, 1000, 100, -50, 1000, 1000, 0xFFCE0064, 0, 0, 0},
        {"large translation, depth saturates", 0, 0, 0, 0, 0, 0x10000, 0, 0, 1000, 0, 0, kSf | 0x01,
         0, 0, 0x10000, 0, 0, 0x7FFF, 0xFFFF, 0, 0, 0, 0x80440000},
    };
    // The flag words combine independent bits: 18 for a clamped depth, 17 for division overflow,
    // 16 and 15 for MAC0 above or below its range, 14 and 13 for screen x and y, and 12 for IR0. A
    // vertex behind the viewer sets both 18 and 17, because its depth clamps to 0 and the division
    // then overflows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regs = CpuRegisterBlock{};
        setIdentity(RT);
        setTriple(TR, c.trx, c.try_, c.trz);
        regs.gteControl[OFX] = u32(c.ofx);
        regs.gteControl[OFY] = u32(c.ofy);
        regs.gteControl[H] = c.h;
        regs.gteControl[DQA] = u32(c.dqa);
        regs.gteControl[DQB] = u32(c.dqb);
        setVertex(0, c.vx, c.vy, c.vz);
        // Queues that the step shifts.
        regs.gteData[SZ1] = 11;
        // Distinct markers tell a shift by one place from no shift, a double shift or a wrong
        // order: 11, 22, 33 must end up in SZ0, SZ1, SZ2 with the new depth behind them.
        regs.gteData[SZ2] = 22;
        regs.gteData[SZ3] = 33;
        regs.gteData[SXY1] = 0x1111;
        regs.gteData[SXY2] = 0x2222;
        run(c.word);
        expectMacIr(c.mac1, c.mac2, c.mac3, c.ir1, c.ir2, c.ir3);
        EXPECT_EQ(regs.gteData[SZ3], c.sz3);
        EXPECT_EQ(regs.gteData[SZ2], 33u);
        EXPECT_EQ(regs.gteData[SZ1], 22u);
        EXPECT_EQ(regs.gteData[SZ0], 11u);
        EXPECT_EQ(regs.gteData[SXY2], c.sxy2);
        EXPECT_EQ(regs.gteData[SXY1], 0x2222u);
        EXPECT_EQ(regs.gteData[SXY0], 0x1111u);
        EXPECT_EQ(regs.gteData[MAC0], c.mac0);
        EXPECT_EQ(data(IR0), c.ir0);
        EXPECT_EQ(flag(), c.flag) << std::hex << flag();
    }
}

// First part: 0x3FFF0001 >> 12 = 0x3FFF0, so IR3 clamps to 0x7FFF and SZ3 to 0xFFFF, and FLAG
// shows bits 22 and 18 plus the summary. H stays far below twice the depth, which keeps the
// division bit out of the exact comparison.
TEST_F(GteCommandTest, RtpsReportsIr3AgainstTheUnshiftedDepthAndMacOverflow) {
    // s3 = 0x7FFF * 0x7FFF: depth 0x3FFF0 is beyond IR3 and SZ3.
    setMatrix(RT, {0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x7FFF});
    regs.gteControl[H] = 1000;
    setVertex(0, 0, 0, 0x7FFF);
    run(kSf | 0x01);
    EXPECT_EQ(data(MAC3), 0x3FFF0);
    EXPECT_EQ(data(IR3), 0x7FFF);
    EXPECT_EQ(regs.gteData[SZ3], 0xFFFFu);
    EXPECT_EQ(flag(), 0x80440000u);

    // A translation of 2^31 - 1 in 4.12 overflows the 44-bit accumulator.
    regs = CpuRegisterBlock{};
    setMatrix(RT, {0x7FFF, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000});
    setTriple(TR, 0x7FFFFFFF, 0, 0);
    regs.gteControl[H] = 1000;
    setVertex(0, 0x7FFF, 0, 1000);
    run(kSf | 0x01);
    // 2^43 + 0x3FFEF001 wraps to -2^43 + 0x3FFEF001.
    EXPECT_EQ(regs.gteData[MAC1], 0x8003FFEFu);
    // The clamp sees the wrapped value, so a sum that was too large ends at the negative limit.
    EXPECT_EQ(data(IR1), -0x8000);
    // Bit 30 is the positive MAC1 overflow and bit 24 the IR1 clamp. Only these are compared
    // because the clamped IR1 also drives screen x out of range, which adds a bit of its own.
    EXPECT_EQ(flag() & 0x41000000u, 0x41000000u);
    EXPECT_NE(flag() & 0x80000000u, 0u);
}

// Projects three vertices one by one in one register block and all at once in another, then
// compares the queues and the leftovers of the last vertex. The oblique matrix, offsets and
// translation make each vertex's result distinct, so a mixed-up order would show.
TEST_F(GteCommandTest, RtptEqualsThreeRtpsWithTheDepthCueOnlyForTheLastVertex) {
    const std::array<std::array<std::int32_t, 3>, 3> vertices = {{{120, -40, 900}, {-300, 260, 1500}, {5, 7, 450}}};
    // Resets and fills whichever block it is given, so both runs start from identical registers.
    // The local Gte is there just for its writeData on that block.
    auto setup = [&](CpuRegisterBlock& r) {
        r = CpuRegisterBlock{};
        Gte view{r};
        const std::array<std::int32_t, 9> m = {0xF00, 0x100, -0x80, -0x100, 0xF80, 0x40, 0x80, -0x40, 0xFC0};
        for (unsigned i = 0; i < 4; ++i) r.gteControl[RT + i] = pack(m[2 * i], m[2 * i + 1]);
        r.gteControl[RT + 4] = u32(m[8]);
        r.gteControl[TR] = 10;
        r.gteControl[TR + 1] = u32(-20);
        r.gteControl[TR + 2] = 300;
        r.gteControl[OFX] = 160u << 16;
        r.gteControl[OFY] = 120u << 16;
        r.gteControl[H] = 600;
        r.gteControl[DQA] = u32(-0x20);
        r.gteControl[DQB] = 0x00800000;
        for (unsigned n = 0; n < 3; ++n) {
            view.writeData(2 * n, pack(vertices[n][0], vertices[n][1]));
            view.writeData(2 * n + 1, u32(vertices[n][2]));
        }
    };

    CpuRegisterBlock single{};
    setup(single);
    Gte singleGte{single};
    std::uint32_t orFlags = 0;
    for (unsigned n = 0; n < 3; ++n) {
        // Move vertex n into V0 and project it alone.
        single.gteData[0] = pack(vertices[n][0], vertices[n][1]);
        single.gteData[1] = u32(vertices[n][2]);
        ASSERT_TRUE(singleGte.execute(kSf | 0x01));
        // Each command starts FLAG afresh, so the bits of the three single runs have to be
        // gathered here to match one triple run.
        orFlags |= single.gteControl[FLAG];
    }
    setup(regs);
    run(kSf | 0x30);
    // MAC0 and IR0 can be compared although RTPS computes a depth cue for each vertex: each run
    // overwrites the previous cue, which leaves that of the last vertex.
    for (const unsigned reg : {SXY0, SXY1, SXY2, SZ1, SZ2, SZ3, MAC0, MAC1, MAC2, MAC3, IR0, IR1, IR2, IR3}) {
        EXPECT_EQ(regs.gteData[reg], single.gteData[reg]) << "data register " << reg;
    }
    EXPECT_EQ(flag(), orFlags);
    EXPECT_EQ(flag(), 0u); // a quiet case: the comparison above is not about flags
}

// Separates RTPT from three full RTPS steps by making just the first two vertices' cues go
// negative. If RTPT computed those cues as well, bit 12 would appear in FLAG; the RTPS at the end
// confirms that the same registers do raise it.
TEST_F(GteCommandTest, RtptSetsIr0FromTheLastVertexOnly) {
    setIdentity(RT);
    regs.gteControl[H] = 100;
    regs.gteControl[DQA] = u32(-0x100);
    regs.gteControl[DQB] = 0x00100000;
    setVertex(0, 0, 0, 100);  // q = 1.0: its depth cue would be negative
    setVertex(1, 0, 0, 100);
    setVertex(2, 0, 0, 1600); // q = 1/16: cue 0x100000 - 0x100000 = 0
    run(kSf | 0x30);
    EXPECT_EQ(flag(), 0u);
    EXPECT_EQ(data(MAC0), 0);
    EXPECT_EQ(data(IR0), 0);

    run(kSf | 0x01); // the first vertex alone does raise the IR0 bit
    EXPECT_EQ(flag(), 0x00001000u);
    EXPECT_EQ(data(MAC0), -0xF00000); // 0x10000 * -0x100 + 0x100000
}

// Division: q approximates H / SZ3 in 1.16 fixed point.
TEST_F(GteCommandTest, DivisionMatchesTheExactQuotientClosely) {
    // TRZ places SZ3 exactly (s3 = TRZ << 12); DQA = 1 copies q into MAC0.
    setIdentity(RT);
    // DQB is still 0 from the fresh register block, so MAC0 is q itself.
    regs.gteControl[DQA] = 1;
    const std::uint32_t hs[] = {1, 2, 3, 100, 1000, 0x7FFF, 0x8000, 0xFFFF};
    std::int64_t worst = 0;
    // Covers each non-zero 16-bit depth. V0 stays at the origin, so the depth comes from TRZ
    // alone.
    for (std::uint32_t sz = 1; sz <= 0xFFFF; ++sz) {
        for (const std::uint32_t h : hs) {
            regs.gteControl[H] = h;
            regs.gteControl[TR + 2] = sz;
            ASSERT_TRUE(gte.execute(kSf | 0x01));
            const std::uint32_t q = regs.gteData[MAC0];
            // The quotient must stay below 2.0 to fit. With h = 2 and sz = 1 it saturates to
            // 0x1FFFF and sets bit 17 and the summary; with h = 3 and sz = 2 it is 1.5 and divides
            // normally.
            if (h >= 2 * sz) {
                ASSERT_EQ(q, 0x1FFFFu) << "h " << h << " sz " << sz;
                ASSERT_EQ(flag(), 0x80020000u) << "h " << h << " sz " << sz;
                continue;
            }
            ASSERT_EQ(flag() & 0x00020000u, 0u) << "h " << h << " sz " << sz;
            // Computes one extra bit and rounds it away: for 1 / 3, 0x20000 / 3 = 43690, and
            // (43690 + 1) / 2 = 21845. The 64-bit type is needed because 0xFFFF * 0x20000 does not
            // fit in 32 bits.
            const std::int64_t exact = (std::int64_t{h} * 0x20000 / sz + 1) / 2; // rounded H/SZ3
            const std::int64_t expected = std::min<std::int64_t>(exact, 0x1FFFF);
            worst = std::max<std::int64_t>(worst, std::llabs(std::int64_t{q} - expected));
        }
    }
    // The seeded Newton step lands within two units of the rounded quotient;
    // a wrong constant anywhere in it misses by far more.
    EXPECT_LE(worst, 2);
}

// The sweep above tolerates an error of two units. These ratios, among them 1/2 (0x8000) and 1/16
// (0x1000), have to come out exactly.
TEST_F(GteCommandTest, DivisionHitsExactPowersOfTwo) {
    const struct {
        std::uint32_t h, sz;
        std::uint32_t q;
    } cases[] = {
        {1000, 1000, 0x10000}, {256, 256, 0x10000}, {100, 100, 0x10000}, {1, 1, 0x10000},
        {500, 1000, 0x8000},   {1, 2, 0x8000},      {100, 1600, 0x1000}, {0, 5, 0},
    };
    setIdentity(RT);
    regs.gteControl[DQA] = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.h << " / " << c.sz);
        regs.gteControl[H] = c.h;
        regs.gteControl[TR + 2] = c.sz;
        run(kSf | 0x01);
        EXPECT_EQ(regs.gteData[MAC0], c.q);
        EXPECT_EQ(flag() & 0x00020000u, 0u);
    }
}

// ------------------------------------------------------------------- NCLIP

TEST_F(GteCommandTest, NclipComputesTheSignedAreaAndItsOwnFlag) {
    // MAC0 is x0(y1 - y2) + x1(y2 - y0) + x2(y0 - y1). The first triangle gives 10 * 10 = 100,
    // swapping its last two points flips the sign, and collinear points give 0. The largest
    // triangle gives 0xFFFF * 0xFFFF = 0xFFFE0001, too big for a signed word, so the low 32 bits
    // stay and bit 16 is set; its mirror image wraps to 0x0001FFFF with bit 15.
    const struct {
        std::int32_t x0, y0, x1, y1, x2, y2;
        std::uint32_t mac0;
        std::uint32_t flag;
    } cases[] = {
        {0, 0, 10, 0, 0, 10, 100, 0},
        {0, 0, 0, 10, 10, 0, u32(-100), 0},
        {5, 5, 6, 6, 7, 7, 0, 0},
        {-0x8000, -0x8000, 0x7FFF, -0x8000, -0x8000, 0x7FFF, 0xFFFE0001, 0x80010000},
        {-0x8000, -0x8000, -0x8000, 0x7FFF, 0x7FFF, -0x8000, 0x0001FFFF, 0x80008000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.x0 << "," << c.y0 << ") (" << c.x1 << "," << c.y1 << ") ("
                                          << c.x2 << "," << c.y2 << ")");
        regs = CpuRegisterBlock{};
        regs.gteData[SXY0] = pack(c.x0, c.y0);
        regs.gteData[SXY1] = pack(c.x1, c.y1);
        regs.gteData[SXY2] = pack(c.x2, c.y2);
        // A marker: NCLIP must leave IR1 and the screen queue as they were.
        regs.gteData[IR1] = 77;
        regs.gteControl[FLAG] = 0xFFFFF000; // stale bits never survive
        run(0x4A000006 | kSf);
        EXPECT_EQ(regs.gteData[MAC0], c.mac0);
        EXPECT_EQ(flag(), c.flag);
        EXPECT_EQ(data(IR1), 77);
        EXPECT_EQ(regs.gteData[SXY2], pack(c.x2, c.y2));
    }
}

// ------------------------------------------------------------ OP, SQR, GPF

TEST_F(GteCommandTest, OuterProductUsesTheRotationDiagonalAndTheOldIrValues) {
    // With the diagonal (1, 2, 3) and IR (1, 2, 4) the results are 2*4 - 3*2 = 2, 3*1 - 1*4 = -1
    // and 1*2 - 2*1 = 0. Writing IR1 before computing the second term would give 3*2 - 4 = 2 there
    // instead of -1. With lm set, -4096 clamps to 0 and raises bit 23 and the summary.
    const struct {
        std::uint32_t word;
        std::int32_t m1, m2, m3, i1, i2, i3;
        std::uint32_t flag;
    } cases[] = {
        {kSf | 0x0C, 2, -1, 0, 2, -1, 0, 0},
        {0x0C, 8192, -4096, 0, 8192, -4096, 0, 0},
        {kLm | 0x0C, 8192, -4096, 0, 8192, 0, 0, 0x80800000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "word 0x" << std::hex << c.word);
        regs = CpuRegisterBlock{};
        // The sevens off the diagonal would disturb the results if the command read any of them.
        setMatrix(RT, {0x1000, 7, 7, 7, 0x2000, 7, 7, 7, 0x3000});
        setIr(1, 2, 4);
        run(c.word);
        expectMacIr(c.m1, c.m2, c.m3, c.i1, c.i2, c.i3);
        EXPECT_EQ(flag(), c.flag);
    }
}

TEST_F(GteCommandTest, SquareOfIr) {
    // MAC keeps the full square while IR clamps: 0x7FFF squared is 0x3FFF0001 and IR3 becomes
    // 0x7FFF. That alone sets bit 22 without the summary, whereas the last row clamps IR1 and IR2
    // too and so gets bit 31. With the shift, small inputs vanish: 0x10 squared is 256, and 256 >>
    // 12 = 0.
    const struct {
        std::uint32_t word;
        std::int32_t ir1, ir2, ir3;
        std::int32_t m1, m2, m3, i1, i2, i3;
        std::uint32_t flag;
    } cases[] = {
        {0x28, 3, -4, 0x7FFF, 9, 16, 0x3FFF0001, 9, 16, 0x7FFF, 0x00400000},
        {kSf | 0x28, 0x100, -0x80, 0x7FFF, 16, 4, 0x3FFF0, 16, 4, 0x7FFF, 0x00400000},
        {kSf | 0x28, 0x10, 0x20, 0x30, 0, 0, 0, 0, 0, 0, 0},
        {0x28, 0x100, 0x181, -0x8000, 0x10000, 0x24301, 0x40000000, 0x7FFF, 0x7FFF, 0x7FFF, 0x81C00000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "IR " << c.ir1 << "," << c.ir2 << "," << c.ir3);
        regs = CpuRegisterBlock{};
        setIr(c.ir1, c.ir2, c.ir3);
        run(c.word);
        expectMacIr(c.m1, c.m2, c.m3, c.i1, c.i2, c.i3);
        EXPECT_EQ(flag(), c.flag) << std::hex << flag();
    }
}

TEST_F(GteCommandTest, GpfScalesIrByIr0AndPushesAColour) {
    // Colours are MAC >> 4 clamped to 0..255, with the code byte taken from RGBC. In the second
    // row 2 * 3000 = 6000, and 6000 >> 4 = 375 becomes 0xFF with bit 20. The third row shows that
    // the colour comes from MAC and not from the clamped IR: IR1 is already 0, yet red still
    // raises bit 21.
    const struct {
        std::uint32_t word;
        std::int32_t ir0, ir1, ir2, ir3;
        std::int32_t m1, m2, m3, i1, i2, i3;
        std::uint32_t rgb2;
        std::uint32_t flag;
    } cases[] = {
        // A negative colour saturates to 0 with its flag, like one above 255.
        {kSf | 0x3D, 0x800, 0x1000, 0x800, -0x100, 0x800, 0x400, -0x80, 0x800, 0x400, -0x80, 0x2A004080, 0x00080000},
        {0x3D, 2, 100, 3000, 1, 200, 6000, 2, 200, 6000, 2, 0x2A00FF0C, 0x00100000},
        {kSf | kLm | 0x3D, 0x800, -0x1000, 0, 0x20, -0x800, 0, 0x10, 0, 0, 0x10, 0x2A010000, 0x81200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "word 0x" << std::hex << c.word);
        regs = CpuRegisterBlock{};
        regs.gteData[RGBC] = 0x2A998877;
        // Markers for the push: each entry must move one place towards RGB0, and the oldest one
        // drops out.
        regs.gteData[RGB0] = 0x11;
        regs.gteData[RGB1] = 0x22;
        regs.gteData[RGB2] = 0x33;
        gte.writeData(IR0, u32(c.ir0));
        setIr(c.ir1, c.ir2, c.ir3);
        run(c.word);
        expectMacIr(c.m1, c.m2, c.m3, c.i1, c.i2, c.i3);
        EXPECT_EQ(regs.gteData[RGB0], 0x22u);
        EXPECT_EQ(regs.gteData[RGB1], 0x33u);
        EXPECT_EQ(regs.gteData[RGB2], c.rgb2);
        EXPECT_EQ(flag(), c.flag) << std::hex << flag();
    }
}

// ---------------------------------------------------------- AVSZ3 / AVSZ4

TEST_F(GteCommandTest, AverageZScalesTheDepthQueue) {
    // MAC0 is the factor times the sum of the depths, and OTZ is that >> 12, clamped to 0..0xFFFF.
    // In the first row 0x555 * 9000 = 12285000, and >> 12 gives 2999. The last row shows that OTZ
    // is taken before MAC0 is cut to 32 bits: the kept word 0x00020000 would give 32, but the true
    // sum is negative and gives 0.
    const struct {
        std::uint32_t word;
        std::int32_t factor;
        std::uint32_t sz0, sz1, sz2, sz3;
        std::uint32_t mac0, otz, flag;
    } cases[] = {
        {0x2D, 0x555, 0xFFFF, 3000, 3000, 3000, 12285000, 2999, 0},       // SZ0 is not part of AVSZ3
        {0x2D, -1, 0, 3000, 3000, 3000, u32(-9000), 0, 0x80040000},        // negative -> 0
        {0x2D, 0x7FFF, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0x7FFB8003, 0xFFFF, 0x80050000},
        {0x2D, 1, 0, 1, 1, 1, 3, 0, 0},
        {0x2E, 0x400, 1000, 2000, 3000, 4000, 10240000, 2500, 0},
        {0x2E, -0x8000, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x00020000, 0, 0x80048000}, // -2^33 + 0x20000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "word 0x" << std::hex << c.word << " factor " << std::dec << c.factor);
        regs = CpuRegisterBlock{};
        // Just the factor that the command should use is set. The other stays 0, so picking the
        // wrong one would leave MAC0 at 0.
        Gte::writeControl(regs, c.word == 0x2D ? ZSF3 : ZSF4, u32(c.factor));
        regs.gteData[SZ0] = c.sz0;
        regs.gteData[SZ1] = c.sz1;
        regs.gteData[SZ2] = c.sz2;
        regs.gteData[SZ3] = c.sz3;
        // A stale value that no row expects, so an OTZ left unwritten fails the check.
        regs.gteData[OTZ] = 0x1234;
        run(c.word);
        EXPECT_EQ(regs.gteData[MAC0], c.mac0);
        EXPECT_EQ(regs.gteData[OTZ], c.otz);
        EXPECT_EQ(flag(), c.flag) << std::hex << flag();
    }
}

// ------------------------------------------------- depth-cue interpolation

struct InterpolationCase {
    // There are no IR expectations because no row reaches a clamp, so IR1 to IR3 must equal the
    // MAC values.
    const char* name;
    std::uint32_t word;
    std::int32_t ir0, ir1, ir2, ir3;
    std::int32_t m1, m2, m3;
    std::uint32_t rgb2;
};

TEST_F(GteCommandTest, DpcsIntplAndDcplInterpolateTowardsTheFarColour) {
    // RGBC = (0x80, 0x40, 0x10, code 0x5A); far colour (0xFF0, 0, 0x100) in 12.4.
    const InterpolationCase cases[] = {
        {"DPCS halfway", kSf | 0x10, 0x800, 0, 0, 0, 3064, 512, 256, 0x5A1020BF},
        {"DPCS no cue", kSf | 0x10, 0, 0, 0, 0, 2048, 1024, 256, 0x5A104080},
        {"INTPL halfway", kSf | 0x11, 0x800, 0x100, 0x200, 0x300, 2168, 256, 512, 0x5A201087},
        {"DCPL no cue", kSf | 0x29, 0, 0x1000, 0x800, 0x400, 2048, 512, 64, 0x5A042080},
        {"DCPL full far colour", kSf | 0x29, 0x1000, 0x1000, 0x800, 0x400, 4080, 0, 256, 0x5A1000FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regs = CpuRegisterBlock{};
        regs.gteData[RGBC] = 0x5A104080;
        setTriple(FC, 0xFF0, 0, 0x100);
        gte.writeData(IR0, u32(c.ir0));
        setIr(c.ir1, c.ir2, c.ir3);
        run(c.word);
        expectMacIr(c.m1, c.m2, c.m3, c.m1, c.m2, c.m3);
        EXPECT_EQ(regs.gteData[RGB2], c.rgb2);
        EXPECT_EQ(flag(), 0u);
    }
}

// Had the first step honoured lm, the difference would have become 0 and MAC1 would have stayed at
// +0xFF0000. The large negative MAC1 is therefore the proof that it did not.
TEST_F(GteCommandTest, InterpolationFirstStepSaturatesWithoutLmButTheSecondHonoursIt) {
    // The far-colour difference is clamped at -0x8000 even with lm set;
    // the final IR clamps at 0.
    regs.gteData[RGBC] = 0x000000FF;
    setTriple(FC, 0, 0, 0);
    gte.writeData(IR0, 0x1000);
    run(kLm | 0x10); // no shift: (0 << 12) - (0xFF << 16) is far below -0x8000
    // Second step: 0xFF0000 + 0x1000 * -0x8000 = -0x7010000.
    EXPECT_EQ(data(MAC1), -0x7010000);
    EXPECT_EQ(data(IR1), 0);
    EXPECT_EQ(regs.gteData[RGB2] & 0xFFu, 0u);
    // IR1 saturated in both steps, and the negative colour sets the R bit.
    EXPECT_EQ(flag(), 0x81200000u);
}

// The code byte of each result comes from RGBC (0x77), replacing the entries' own codes 1, 2 and
// 3, while the colours come from the queue. The second run starts from the first one's output,
// which has the same colours.
TEST_F(GteCommandTest, DpctDepthCuesTheWholeColourQueue) {
    regs.gteData[RGBC] = 0x77000000;
    regs.gteData[RGB0] = 0x01102030;
    regs.gteData[RGB1] = 0x02405060;
    regs.gteData[RGB2] = 0x03708091;
    setTriple(FC, 0, 0, 0);

    gte.writeData(IR0, 0); // no cue: the queue keeps its colours under the new code
    run(kSf | 0x2A);
    EXPECT_EQ(regs.gteData[RGB0], 0x77102030u);
    EXPECT_EQ(regs.gteData[RGB1], 0x77405060u);
    EXPECT_EQ(regs.gteData[RGB2], 0x77708091u);

    // Blue 0x10, green 0x20 and red 0x30 of the first entry halve to 0x08, 0x10 and 0x18. An entry
    // processed twice would come out at a quarter.
    gte.writeData(IR0, 0x800); // halfway to black, each entry once
    run(kSf | 0x2A);
    EXPECT_EQ(regs.gteData[RGB0], 0x77081018u);
    EXPECT_EQ(regs.gteData[RGB1], 0x77202830u);
    EXPECT_EQ(regs.gteData[RGB2], 0x77384048u);
    // MAC keeps the last entry at 16 times the colour scale, so half of 0x91 is 0x91 * 8; >> 4
    // then drops the odd half and gives 0x48.
    EXPECT_EQ(data(MAC1), 0x91 * 8);
    EXPECT_EQ(data(MAC3), 0x70 * 8);
    EXPECT_EQ(flag(), 0u);
}

// ------------------------------------------------------------------- MVMVA

TEST_F(GteCommandTest, MvmvaSelectsMatrixVectorAndTranslation) {
    // The unshifted rotation row makes small terms visible: 0x1000*1 + 7*3 + (1 << 12) = 8213. The
    // reserved matrix has the rows (-0x100, 0x100, IR0), three times RT13 and three times RT22,
    // where 0x100 is red << 4. With V2 = (1, 2, 3) that gives 0x100 * 4 = 1024, 7 * 6 = 42 and
    // 0x1000 * 6 = 24576.
    const struct {
        const char* name;
        std::uint32_t word;
        std::int32_t m1, m2, m3, i1, i2, i3;
        std::uint32_t flag;
    } cases[] = {
        {"rotation x V0 + TR", mvmva(0, 0, 0, kSf), 11, 22, 33, 11, 22, 33, 0},
        {"light x V1 + BK, lm", mvmva(1, 1, 1, kSf | kLm), 305, 100, -305, 305, 100, 0, 0x00400000},
        {"light colour x IR, none", mvmva(2, 3, 3, kSf), 2000, -2000, 0xE000, 2000, -2000, 0x7FFF, 0x00400000},
        {"reserved matrix x V2, none", mvmva(3, 2, 3, 0), 1024, 42, 24576, 1024, 42, 24576, 0},
        {"rotation x V2 + TR, no shift", mvmva(0, 2, 0, 0), 8213, 16384, 24576, 8213, 16384, 24576, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regs = CpuRegisterBlock{};
        // RT13 = 7 and RT22 = 0x1000 also feed the reserved matrix.
        setMatrix(RT, {0x1000, 0, 7, 0, 0x1000, 0, 0, 0, 0x1000});
        setMatrix(LLM, {0x1000, 0x1000, 0, 0, 0x800, 0, 0, 0, -0x1000});
        setIdentity(LCM, 0x2000);
        setTriple(TR, 1, 2, 3);
        setTriple(BK, 5, 0, -5);
        // No row selects the far colour; it is non-zero so that a wrong translation choice changes
        // the sums.
        setTriple(FC, 0x100, 0x100, 0x100);
        setVertex(0, 10, 20, 30);
        setVertex(1, 100, 200, 300);
        setVertex(2, 1, 2, 3);
        setIr(1000, -1000, 0x7000);
        // Used by the reserved matrix as the last element of its first row, and red in RGBC
        // supplies the other two.
        gte.writeData(IR0, 0x100);
        regs.gteData[RGBC] = 0x10;
        run(c.word);
        expectMacIr(c.m1, c.m2, c.m3, c.i1, c.i2, c.i3);
        EXPECT_EQ(flag(), c.flag) << std::hex << flag();
    }
}

// With FC selected, the far colour plus the first product is checked against the IR range and then
// thrown away. MAC receives just the second and third products, which are 0 for the first row
// here, so the rows differ in FLAG alone. The last one reaches -0xF001 + 0x7000 = -0x8001, one
// below the limit.
TEST_F(GteCommandTest, MvmvaWithFarColourOnlyChecksTheFirstTerm) {
    const struct {
        std::int32_t fc1;
        std::uint32_t extra;
        std::uint32_t flag;
    } cases[] = {
        {0x10, kSf, 0},                  // 0x10 + 0x7000 is in range and then dropped
        {0x1000, kSf, 0x81000000},       // 0x8000 is out of range: IR1 flag, result unchanged
        {-0x7010, kSf | kLm, 0},         // -0x10 is within -0x8000 regardless of lm
        {-0xF001, kSf | kLm, 0x81000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "FC1 " << c.fc1);
        regs = CpuRegisterBlock{};
        setIdentity(RT);
        setTriple(FC, c.fc1, 0, 0);
        setVertex(0, 0x7000, 5, 6);
        run(mvmva(0, 0, 2, c.extra));
        expectMacIr(0, 5, 6, 0, 5, 6);
        EXPECT_EQ(flag(), c.flag) << std::hex << flag();
    }

    // With off-diagonal elements the second and third products still count.
    regs = CpuRegisterBlock{};
    // All three products of the first row are non-zero now: the 1 and the 0x100 are dropped, and 2
    // + 3 = 5 remains.
    setMatrix(RT, {0x1000, 0x1000, 0x1000, 0, 0x1000, 0, 0, 0, 0x1000});
    setTriple(FC, 0x100, 0x100, 0x100);
    setVertex(0, 1, 2, 3);
    run(mvmva(0, 0, 2, kSf));
    expectMacIr(5, 2, 3, 5, 2, 3);
    EXPECT_EQ(flag(), 0u);
}

// The second row mirrors the first: -2^43 - 0x3FFF8000 wraps to 2^43 - 0x3FFF8000, and >> 12 gives
// 0x7FFC0008. IR1 clamps from the wrapped value, so it lands at the limit opposite to the true
// sum. Bit 30 marks overflow upwards and bit 27 downwards.
TEST_F(GteCommandTest, MvmvaAccumulatorOverflowWrapsTo44Bits) {
    const struct {
        std::int32_t tr;
        std::int32_t x;
        std::uint32_t mac1;
        std::int32_t ir1;
        std::uint32_t flag;
    } cases[] = {
        {0x7FFFFFFF, 0x7FFF, 0x8003FFEF, -0x8000, 0xC1000000},
        {-0x7FFFFFFF - 1, -0x8000, 0x7FFC0008, 0x7FFF, 0x89000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "TRX " << c.tr);
        regs = CpuRegisterBlock{};
        setMatrix(RT, {0x7FFF, 0, 0, 0, 0, 0, 0, 0, 0});
        setTriple(TR, c.tr, 0, 0);
        setVertex(0, c.x, 0, 0);
        run(mvmva(0, 0, 0, kSf));
        EXPECT_EQ(regs.gteData[MAC1], c.mac1);
        EXPECT_EQ(data(IR1), c.ir1);
        EXPECT_EQ(flag(), c.flag) << std::hex << flag();
    }
}

// ------------------------------------------------------- NCDS, NCDT, NCCS

class GteLightingTest : public GteCommandTest {
protected:
    // Runs before each lighting test. With these matrices the lit vector is (V.x + 0x100, 0x200,
    // 0x300), and each component then multiplies its colour channel. Tests that need another tint
    // or colour overwrite it afterwards.
    void SetUp() override {
        // Light matrix picks V.x; light colour matrix is identity; BK adds a tint.
        setMatrix(LLM, {0x1000, 0, 0, 0, 0, 0, 0, 0, 0});
        setIdentity(LCM);
        setTriple(BK, 0x100, 0x200, 0x300);
        setTriple(FC, 0x20, 0x40, 0x60);
        regs.gteData[RGBC] = 0x5A104080;
    }
};

// For x = 0x800 the light is (0x900, 0x200, 0x300). Red is 0x80 * 0x900 * 16 >> 12 = 1152, green
// 128 and blue 48, stored >> 4 as 0x48, 0x08 and 0x03. IR0 = 0x800 then moves halfway to the far
// colour: (1152 + 32) / 2 = 592.
TEST_F(GteLightingTest, NcdsLightsAndDepthCuesOneNormal) {
    const struct {
        std::int32_t ir0;
        std::int32_t m1, m2, m3;
        std::uint32_t rgb2;
    } cases[] = {
        {0, 1152, 128, 48, 0x5A030848},
        {0x800, 592, 96, 72, 0x5A040625},
        {0x1000, 32, 64, 96, 0x5A060402}, // all the way to the far colour
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "IR0 " << c.ir0);
        gte.writeData(IR0, u32(c.ir0));
        setVertex(0, 0x800, 0x7777, -0x1234); // only x reaches the light matrix
        run(kSf | 0x13);
        expectMacIr(c.m1, c.m2, c.m3, c.m1, c.m2, c.m3);
        EXPECT_EQ(regs.gteData[RGB2], c.rgb2);
        EXPECT_EQ(flag(), 0u);
    }
}

// V0, V1 and V2 must fill RGB0, RGB1 and RGB2 in that order. They differ in red alone: light
// 0x900, 0x1100 and 0x100 give 0x48, 0x88 and 0x08. MAC and IR keep the values of the last normal.
TEST_F(GteLightingTest, NcdtLightsThreeNormalsIntoTheColourQueue) {
    gte.writeData(IR0, 0);
    setVertex(0, 0x800, 0, 0);
    setVertex(1, 0x1000, 0, 0);
    setVertex(2, 0, 0, 0);
    run(kSf | 0x16);
    EXPECT_EQ(regs.gteData[RGB0], 0x5A030848u);
    EXPECT_EQ(regs.gteData[RGB1], 0x5A030888u);
    EXPECT_EQ(regs.gteData[RGB2], 0x5A030808u);
    expectMacIr(128, 128, 48, 128, 128, 48);
    EXPECT_EQ(flag(), 0u);
}

TEST_F(GteLightingTest, NccsIgnoresDepthCueing) {
    // A full depth cue, which would turn the result into the far colour (32, 64, 96) if this
    // command applied it.
    gte.writeData(IR0, 0x1000);
    setVertex(0, 0x800, 0, 0);
    run(kSf | 0x1B);
    expectMacIr(1152, 128, 48, 1152, 128, 48);
    EXPECT_EQ(regs.gteData[RGB2], 0x5A030848u);
    EXPECT_EQ(flag(), 0u);
}

// The same negative light is clamped at different stages. Without lm it survives to the end, 0x80
// * -0x800 * 16 >> 12 = -1024, and the colour clamp reports it in bit 21.
TEST_F(GteLightingTest, NccsNegativeLightAndLm) {
    setTriple(BK, -0x1000, 0x200, 0x300); // IR1 = 0x800 - 0x1000 after the colour matrix
    setVertex(0, 0x800, 0, 0);
    run(kSf | 0x1B);
    EXPECT_EQ(data(MAC1), -1024);
    EXPECT_EQ(data(IR1), -1024);
    EXPECT_EQ(regs.gteData[RGB2], 0x5A030800u);
    EXPECT_EQ(flag(), 0x00200000u); // colour R below 0: no summary

    // With lm the colour matrix step already clamps IR1 to 0 and sets bit 24. The product is then
    // 0, so the colour clamp has nothing to report and bit 21 stays clear.
    run(kSf | kLm | 0x1B);
    EXPECT_EQ(data(MAC1), 0);
    EXPECT_EQ(data(IR1), 0);
    EXPECT_EQ(regs.gteData[RGB2], 0x5A030800u);
    EXPECT_EQ(flag(), 0x81000000u);
}

// MAC1 is 30600, which still fits IR1, so no IR bit appears. The colour would be 30600 >> 4 = 1912
// and clamps to 0xFF, which sets bit 21 without the summary; the bit is the same one as for a
// colour below 0.
TEST_F(GteLightingTest, NccsBrightLightSaturatesTheColour) {
    regs.gteData[RGBC] = 0x5A0000FF;
    setTriple(BK, 0x7000, 0, 0);
    setVertex(0, 0x800, 0, 0); // IR1 = 0x7800 after the colour matrix
    run(kSf | 0x1B);
    EXPECT_EQ(data(MAC1), (0xFF * 0x7800 * 16) >> 12);
    EXPECT_EQ(regs.gteData[RGB2], 0x5A0000FFu);
    EXPECT_EQ(flag(), 0x00200000u);
}

} // namespace
