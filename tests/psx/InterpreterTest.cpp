/*
 * Checks the R3000 interpreter one step at a time: encoded instruction words go into guest RAM,
 * registers are set directly in the register block, step runs, and the stop record, registers and
 * memory are compared with values worked out by hand. The base fixture holds one machine whose
 * pipeline and delay-slot state carry over from step to step, so most table-driven tests build a
 * new machine for each row instead. The derived hook fixture adds a table with one hook, whose
 * handler writes what it saw into a probe that the tests read afterwards. Code has to be placed
 * before stepping, and a loaded value can only be checked after the instruction that follows the
 * load.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "brackenfold/hooks/HookTable.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"
#include "support/MipsEncode.hpp"

namespace {

using brackenfold::psx::CpuRegisterBlock;
using brackenfold::psx::GuestStop;
using brackenfold::psx::GuestStopReason;
using brackenfold::psx::R3000Cpu;
using namespace mips;

constexpr std::uint32_t kCode = 0x80001000;
// Lies 0x7000 bytes above kCode, so the small offsets stored to here cannot overwrite the program
// under test.
constexpr std::uint32_t kData = 0x80008000;

// GuestStop carries its reason as a plain integer, where 0 means an ordinary step, so the enum has
// to be cast before the two can be compared.
std::uint32_t reasonOf(GuestStopReason r) { return static_cast<std::uint32_t>(r); }

// GoogleTest builds a new fixture object for each test, so cpu starts fresh there, but nothing
// resets it between two programs placed within one test.
class Interpreter : public ::testing::Test {
protected:
    // Leaves the machine ready to run from kCode, which is why tests step right after it. ASSERT
    // macros need a function returning void, and a failed one leaves only this helper, not the
    // calling test.
    void code(std::initializer_list<std::uint32_t> words) {
        ASSERT_TRUE(brackenfold::test::placeCode(cpu, kCode, words));
    }
    // Hands out a reference into the register block. Writing through it bypasses the load pipeline
    // and leaves currentLoad and nextLoad as they were.
    std::uint32_t& gpr(std::uint32_t r) { return cpu.registers().gpr[r]; }
    CpuRegisterBlock& regs() { return cpu.registers(); }
    // Stops early at the first step with a nonzero reason and returns that step's record. Entering
    // a hook or an interrupt also uses up one step, so n is not simply a number of instructions.
    GuestStop steps(int n) {
        GuestStop last;
        for (int i = 0; i < n; ++i) {
            last = cpu.step();
            if (last.reason != 0) break;
        }
        return last;
    }
    void poke(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(cpu.write32(address, value)); }

    R3000Cpu cpu;
};

// --- ALU -------------------------------------------------------------------

struct AluCase {
    const char* name;
    std::uint32_t word;
    std::uint32_t a0;
    // Rows with a fixed shift amount take their value from a1, and immediate rows read only a0;
    // the operand not in use is 0.
    std::uint32_t a1;
    std::uint32_t expectedV0;
};

// The add and sub rows sit at the edge of the trap rule: 0xFFFFFFFF + 0xFFFFFFFF carries out of 32
// bits but is -1 + -1 = -2, so it must not trap. Variable shifts use the low five bits of the
// amount: 36 & 31 = 4, hence 0x80000000 >> 4 = 0x08000000.
TEST_F(Interpreter, AluResults) {
    const AluCase cases[] = {
        {"addu wraps", addu(v0, a0, a1), 0xFFFFFFFF, 2, 1},
        {"subu wraps", subu(v0, a0, a1), 1, 2, 0xFFFFFFFF},
        {"and", and_(v0, a0, a1), 0xF0F0, 0xFF00, 0xF000},
        {"or", or_(v0, a0, a1), 0xF0F0, 0xFF00, 0xFFF0},
        {"xor", xor_(v0, a0, a1), 0xF0F0, 0xFF00, 0x0FF0},
        {"nor", nor(v0, a0, a1), 0xF0F0, 0xFF00, 0xFFFF000F},
        {"slt signed", slt(v0, a0, a1), 0xFFFFFFFF, 1, 1},
        {"sltu unsigned", sltu(v0, a0, a1), 0xFFFFFFFF, 1, 0},
        {"sll", sll(v0, a1, 31), 0, 3, 0x80000000},
        {"srl", srl(v0, a1, 4), 0, 0x80000000, 0x08000000},
        {"sra", sra(v0, a1, 4), 0, 0x80000000, 0xF8000000},
        {"sllv uses rs & 31", sllv(v0, a1, a0), 33, 1, 2},
        {"srlv", srlv(v0, a1, a0), 36, 0x80000000, 0x08000000},
        {"srav", srav(v0, a1, a0), 31, 0x80000000, 0xFFFFFFFF},
        {"addiu negative", addiu(v0, a0, -1), 0, 0, 0xFFFFFFFF},
        {"addiu no overflow trap", addiu(v0, a0, 1), 0x7FFFFFFF, 0, 0x80000000},
        {"slti signed", slti(v0, a0, -1), 0xFFFFFFFE, 0, 1},
        {"sltiu sign-extends then compares unsigned", sltiu(v0, a0, -1), 0xFFFFFFFE, 0, 1},
        {"sltiu large", sltiu(v0, a0, 1), 0xFFFFFFFE, 0, 0},
        {"andi zero-extends", andi(v0, a0, 0xFFFF), 0xFFFFFFFF, 0, 0xFFFF},
        {"ori zero-extends", ori(v0, a0, 0x8000), 0x10000, 0, 0x18000},
        {"xori", xori(v0, a0, 0xFFFF), 0xFFFF00FF, 0, 0xFFFFFF00},
        {"lui", lui(v0, 0x8001), 0, 0, 0x80010000},
        {"add in range", add(v0, a0, a1), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE},
        {"sub in range", sub(v0, a0, a1), 0x80000001, 1, 0x80000000},
        {"addi in range", addi(v0, a0, -5), 3, 0, 0xFFFFFFFE},
    };
    for (const AluCase& c : cases) {
        // A machine per row keeps one row's registers and pipeline out of the next.
        R3000Cpu fresh;
        ASSERT_TRUE(brackenfold::test::placeCode(fresh, kCode, {c.word}));
        fresh.registers().gpr[a0] = c.a0;
        fresh.registers().gpr[a1] = c.a1;
        // None of the expected results equals this pattern, so an instruction that fails to write
        // v0 shows up.
        fresh.registers().gpr[v0] = 0x5A5A5A5A;
        const GuestStop stop = fresh.step();
        EXPECT_EQ(stop.reason, 0u) << c.name;
        EXPECT_EQ(stop.executed, 1u) << c.name;
        // The stop names the instruction that ran, while the register block's pc has already moved
        // on.
        EXPECT_EQ(stop.pc, kCode) << c.name;
        EXPECT_EQ(stop.instruction, c.word) << c.name;
        EXPECT_EQ(fresh.registers().gpr[v0], c.expectedV0) << c.name;
    }
}

TEST_F(Interpreter, RegisterZeroIsNeverWritten) {
    code({addiu(zero, zero, 5), lui(zero, 0x1234), lw(zero, 0, zero), nop(), nop(), jal(kCode + 0x40), nop()});
    // Address 0 must hold something other than zero, or the load into register zero would pass
    // even if it were written.
    poke(0, 0xFFFFFFFF);
    // Five steps cover both direct writes, the load and two nops, enough for the loaded value to
    // leave the pipeline.
    steps(5);
    EXPECT_EQ(gpr(0), 0u);
}

struct MulDivCase {
    const char* name;
    std::uint32_t word;
    std::uint32_t a0;
    std::uint32_t a1;
    // For a multiply, hi and lo are the two halves of the 64-bit product; for a divide, hi is the
    // remainder and lo the quotient.
    std::uint32_t hi;
    std::uint32_t lo;
};

// Dividing by zero does not stop the machine: hi keeps the dividend and lo becomes all ones, or 1
// for a negative dividend in signed div. Signed division truncates toward zero, so -7 / 2 gives -3
// with remainder -1. The most negative value over -1 has no 32-bit quotient and is undefined in
// C++, yet here it must give 0x80000000 with remainder 0.
TEST_F(Interpreter, MultiplyAndDivideEdgeCases) {
    const MulDivCase cases[] = {
        {"mult signed", mult(a0, a1), 0xFFFFFFFE, 3, 0xFFFFFFFF, 0xFFFFFFFA},
        {"mult extremes", mult(a0, a1), 0x80000000, 0x80000000, 0x40000000, 0},
        {"multu", multu(a0, a1), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 1},
        {"div truncates", div(a0, a1), static_cast<std::uint32_t>(-7), 2, static_cast<std::uint32_t>(-1),
         static_cast<std::uint32_t>(-3)},
        {"div by zero, positive", div(a0, a1), 5, 0, 5, 0xFFFFFFFF},
        {"div by zero, zero", div(a0, a1), 0, 0, 0, 0xFFFFFFFF},
        {"div by zero, negative", div(a0, a1), 0xFFFFFFF0, 0, 0xFFFFFFF0, 1},
        {"div most negative by -1", div(a0, a1), 0x80000000, 0xFFFFFFFF, 0, 0x80000000},
        {"divu", divu(a0, a1), 0xFFFFFFFF, 0x10, 0xF, 0x0FFFFFFF},
        {"divu by zero", divu(a0, a1), 0x80000000, 0, 0x80000000, 0xFFFFFFFF},
    };
    for (const MulDivCase& c : cases) {
        R3000Cpu fresh;
        // Reading hi and lo back through mfhi and mflo checks the moves along with the arithmetic.
        // Neither is delayed like a load: v1 must be right directly after the third step.
        ASSERT_TRUE(brackenfold::test::placeCode(fresh, kCode, {c.word, mfhi(v0), mflo(v1)}));
        fresh.registers().gpr[a0] = c.a0;
        fresh.registers().gpr[a1] = c.a1;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(fresh.step().reason, 0u) << c.name;
        EXPECT_EQ(fresh.registers().hi, c.hi) << c.name;
        EXPECT_EQ(fresh.registers().lo, c.lo) << c.name;
        EXPECT_EQ(fresh.registers().gpr[v0], c.hi) << c.name;
        EXPECT_EQ(fresh.registers().gpr[v1], c.lo) << c.name;
    }
    // mthi/mtlo
    code({mthi(a0), mtlo(a1)});
    gpr(a0) = 11;
    gpr(a1) = 22;
    steps(2);
    EXPECT_EQ(regs().hi, 11u);
    EXPECT_EQ(regs().lo, 22u);
}

// The trapping forms must test the result before writing it. In the most negative sub row, 0 -
// 0x80000000 would be 2147483648, one more than a signed word can hold.
TEST_F(Interpreter, SignedOverflowStopsWithoutWriting) {
    struct Case {
        const char* name;
        std::uint32_t word;
        std::uint32_t a0;
        std::uint32_t a1;
    };
    const Case cases[] = {
        {"add", add(v0, a0, a1), 0x7FFFFFFF, 1},
        {"add negative", add(v0, a0, a1), 0x80000000, 0xFFFFFFFF},
        {"sub", sub(v0, a0, a1), 0x80000000, 1},
        {"sub of most negative", sub(v0, a0, a1), 0, 0x80000000},
        {"addi", addi(v0, a0, 1), 0x7FFFFFFF, 0},
        {"addi negative", addi(v0, a0, -1), 0x80000000, 0},
    };
    for (const Case& c : cases) {
        R3000Cpu fresh;
        ASSERT_TRUE(brackenfold::test::placeCode(fresh, kCode, {c.word}));
        fresh.registers().gpr[a0] = c.a0;
        fresh.registers().gpr[a1] = c.a1;
        fresh.registers().gpr[v0] = 77;
        const GuestStop stop = fresh.step();
        EXPECT_EQ(stop.reason, reasonOf(GuestStopReason::ArithmeticOverflow)) << c.name;
        // A faulting instruction does not count as executed.
        EXPECT_EQ(stop.executed, 0u) << c.name;
        EXPECT_EQ(stop.pc, kCode) << c.name;
        EXPECT_EQ(stop.instruction, c.word) << c.name;
        EXPECT_EQ(fresh.registers().gpr[v0], 77u) << c.name;
        // The register block has already moved past the fault, so the faulting address has to be
        // taken from stop.pc.
        EXPECT_EQ(fresh.registers().pc, kCode + 4) << c.name;
    }
}

// --- Load delay ------------------------------------------------------------

TEST_F(Interpreter, LoadedValueLandsAfterTheNextInstruction) {
    poke(kData, 0x12345678);
    code({lw(v0, 0, a0), addu(v1, v0, zero), addu(a1, v0, zero)});
    gpr(a0) = kData;
    gpr(v0) = 1;
    // The load goes into nextLoad, and the end of the same step moves it on to currentLoad. The
    // next instruction therefore still reads the old v0, and only its own retire commits the
    // value.
    steps(1);
    EXPECT_EQ(gpr(v0), 1u);
    EXPECT_TRUE(regs().currentLoad.valid);
    steps(2);
    EXPECT_EQ(gpr(v1), 1u);          // the delay slot saw the old value
    EXPECT_EQ(gpr(a1), 0x12345678u); // the one after it sees the load
    EXPECT_EQ(gpr(v0), 0x12345678u);
}

// After the first step 0xAAAA is still on its way to v0. A second write to v0 has to drop it, or
// the retire would put 0xAAAA over the newer value; a load into v1 must leave it alone.
TEST_F(Interpreter, DirectWriteCancelsAPendingLoad) {
    struct Case {
        const char* name;
        std::uint32_t second;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"alu", addiu(v0, zero, 5), 5},
        {"mflo", mflo(v0), 99},
        {"second load wins", lw(v0, 4, a0), 0xBBBB},
        {"load into another register", lw(v1, 4, a0), 0xAAAA},
    };
    for (const Case& c : cases) {
        R3000Cpu fresh;
        ASSERT_TRUE(fresh.write32(kData, 0xAAAA));
        ASSERT_TRUE(fresh.write32(kData + 4, 0xBBBB));
        // The nops give the second load time to land as well before v0 is read.
        ASSERT_TRUE(brackenfold::test::placeCode(fresh, kCode, {lw(v0, 0, a0), c.second, nop(), nop()}));
        fresh.registers().gpr[a0] = kData;
        // Gives the mflo row a value that neither memory word holds.
        fresh.registers().lo = 99;
        for (int i = 0; i < 4; ++i) ASSERT_EQ(fresh.step().reason, 0u) << c.name;
        EXPECT_EQ(fresh.registers().gpr[v0], c.expected) << c.name;
    }
}

TEST_F(Interpreter, NarrowLoadsExtend) {
    // In little-endian order the bytes are 81, FF, F7, 80 and the halfwords FF81 and 80F7. Each
    // value loaded below has its top bit set, so sign and zero extension give different results.
    poke(kData, 0x80F7FF81);
    struct Case {
        std::uint32_t word;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {lb(v0, 0, a0), 0xFFFFFF81}, {lbu(v0, 0, a0), 0x81},       {lb(v0, 2, a0), 0xFFFFFFF7},
        {lh(v0, 0, a0), 0xFFFFFF81}, {lh(v0, 2, a0), 0xFFFF80F7},  {lhu(v0, 2, a0), 0x80F7},
        {lb(v0, 3, a0), 0xFFFFFF80}, {lbu(v0, 3, a0), 0x80},
    };
    for (const Case& c : cases) {
        // The nop is the step in which the load lands, so no row leaves a load in flight for the
        // next.
        code({c.word, nop()});
        gpr(a0) = kData;
        steps(2);
        EXPECT_EQ(gpr(v0), c.expected) << std::hex << c.word;
    }
}

TEST_F(Interpreter, UnalignedLoadsAndStoresMerge) {
    // memory word 0x44332211, register 0xAABBCCDD, one case per byte offset
    struct Case {
        // Byte offset inside the aligned word, which decides how many bytes move and which are
        // kept.
        std::uint32_t k;
        // For k = 1, lwl puts memory bytes 0 and 1 (0x2211) in the register's top half and keeps
        // 0xCCDD, while lwr puts bytes 1 to 3 (0x443322) in the low part and keeps 0xAA. The
        // stores mirror this: swl writes 0xAABB to bytes 0 and 1, swr writes 0xBBCCDD to bytes 1
        // to 3.
        std::uint32_t lwlResult, lwrResult, swlMemory, swrMemory;
    };
    const Case cases[] = {
        {0, 0x11BBCCDD, 0x44332211, 0x443322AA, 0xAABBCCDD},
        {1, 0x2211CCDD, 0xAA443322, 0x4433AABB, 0xBBCCDD11},
        {2, 0x332211DD, 0xAABB4433, 0x44AABBCC, 0xCCDD2211},
        {3, 0x44332211, 0xAABBCC44, 0xAABBCCDD, 0xDD332211},
    };
    for (const Case& c : cases) {
        const auto k = static_cast<std::int32_t>(c.k);
        // The second number of each pair selects the column to check in the switch below: the
        // register for the loads, memory for the stores.
        const std::uint32_t words[][2] = {{lwl(v0, k, a0), 0}, {lwr(v0, k, a0), 1}, {swl(v0, k, a0), 2},
                                          {swr(v0, k, a0), 3}};
        for (const auto& w : words) {
            R3000Cpu fresh;
            ASSERT_TRUE(fresh.write32(kData, 0x44332211));
            ASSERT_TRUE(brackenfold::test::placeCode(fresh, kCode, {w[0], nop()}));
            fresh.registers().gpr[a0] = kData;
            fresh.registers().gpr[v0] = 0xAABBCCDD;
            ASSERT_EQ(fresh.step().reason, 0u);
            ASSERT_EQ(fresh.step().reason, 0u);
            std::uint32_t memory = 0;
            ASSERT_TRUE(fresh.read32(kData, &memory));
            switch (w[1]) {
            case 0: EXPECT_EQ(fresh.registers().gpr[v0], c.lwlResult) << "lwl k=" << k; break;
            case 1: EXPECT_EQ(fresh.registers().gpr[v0], c.lwrResult) << "lwr k=" << k; break;
            case 2: EXPECT_EQ(memory, c.swlMemory) << "swl k=" << k; break;
            case 3: EXPECT_EQ(memory, c.swrMemory) << "swr k=" << k; break;
            }
        }
    }
}

TEST_F(Interpreter, LwlLwrMergeIntoTheLoadInFlight) {
    poke(kData, 0xAABBCCDD);
    poke(kData + 4, 0x44332211);
    poke(kData + 8, 0x88776655);
    // lwr right after lw of the same register merges with the pending value,
    // not with the register's old contents.
    code({lw(v0, 0, a0), lwr(v0, 5, a0), nop(), nop()});
    gpr(a0) = kData;
    gpr(v0) = 0;
    steps(4);
    // Offset 5 is byte 1 of the second word, so lwr supplies 0x443322 and the top byte 0xAA comes
    // from the lw in flight. Merging with the register itself would have given 0x00443322.
    EXPECT_EQ(gpr(v0), 0xAA443322u);

    // The usual unaligned-load pair after an lw composes the unaligned word.
    code({lw(v1, 0, a0), lwl(v1, 8, a0), lwr(v1, 5, a0), addu(t0, v1, zero), addu(t1, v1, zero)});
    // Each load into v1 replaces the one still in flight, so this 0 stays until the lwr lands. On
    // the way lwl makes 0x55BBCCDD out of the pending 0xAABBCCDD, and lwr then fills in the low
    // three bytes.
    gpr(v1) = 0;
    steps(5);
    EXPECT_EQ(gpr(v1), 0x55443322u);
    EXPECT_EQ(gpr(t0), 0u);           // still the old register in the delay slot
    EXPECT_EQ(gpr(t1), 0x55443322u);
}

// A load that faults is never queued, but the step still retires the pipeline, so a load issued
// before it completes. Skipping that retire would leave v0 without its value at the stop.
TEST_F(Interpreter, FaultKeepsTheOlderLoadButNotTheFaultingOne) {
    poke(kData, 0x1111);
    code({lw(v0, 0, a0), lw(v1, 1, a0)});
    gpr(a0) = kData;
    gpr(v1) = 5;
    steps(1);
    const GuestStop stop = cpu.step();
    EXPECT_EQ(stop.reason, reasonOf(GuestStopReason::AlignmentFault));
    EXPECT_EQ(gpr(v0), 0x1111u); // committed by the fault's retire
    EXPECT_EQ(gpr(v1), 5u);
    EXPECT_FALSE(regs().nextLoad.valid);
}

TEST_F(Interpreter, MemoryFaultsAndAlignment) {
    struct Case {
        const char* name;
        std::uint32_t word;
        std::uint32_t base;
        GuestStopReason reason;
    };
    // Word and halfword accesses check alignment, whereas lwl and swl accept any offset and can
    // only fail on the address. The BIOS range refuses stores although it can be read, and the
    // scratchpad is not reachable through its kseg1 alias.
    const Case cases[] = {
        {"lh odd", lh(v0, 1, a0), kData, GuestStopReason::AlignmentFault},
        {"lhu odd", lhu(v0, 3, a0), kData, GuestStopReason::AlignmentFault},
        {"lw unaligned", lw(v0, 2, a0), kData, GuestStopReason::AlignmentFault},
        {"sh odd", sh(v0, 1, a0), kData, GuestStopReason::AlignmentFault},
        {"sw unaligned", sw(v0, 1, a0), kData, GuestStopReason::AlignmentFault},
        {"lwc2 unaligned", lwc2(0, 2, a0), kData, GuestStopReason::AlignmentFault},
        {"swc2 unaligned", swc2(0, 2, a0), kData, GuestStopReason::AlignmentFault},
        {"lw unmapped", lw(v0, 0, a0), 0x20000000, GuestStopReason::MemoryFault},
        {"lb unmapped", lb(v0, 0, a0), 0xC0000000, GuestStopReason::MemoryFault},
        {"sw to bios", sw(v0, 0, a0), 0xBFC00000, GuestStopReason::MemoryFault},
        {"sb to scratch via kseg1", sb(v0, 0, a0), 0xBF800000, GuestStopReason::MemoryFault},
        {"swl unmapped", swl(v0, 1, a0), 0x30000000, GuestStopReason::MemoryFault},
        {"lwl unmapped", lwl(v0, 1, a0), 0x30000000, GuestStopReason::MemoryFault},
    };
    for (const Case& c : cases) {
        R3000Cpu fresh;
        ASSERT_TRUE(brackenfold::test::placeCode(fresh, kCode, {c.word}));
        fresh.registers().gpr[a0] = c.base;
        fresh.registers().gpr[v0] = 0x77;
        const GuestStop stop = fresh.step();
        EXPECT_EQ(stop.reason, reasonOf(c.reason)) << c.name;
        EXPECT_EQ(stop.pc, kCode) << c.name;
        EXPECT_EQ(stop.instruction, c.word) << c.name;
        EXPECT_EQ(fresh.registers().pc, kCode + 4) << c.name;
        EXPECT_EQ(fresh.registers().gpr[v0], 0x77u) << c.name;
        // Neither pipeline stage may hold the failed load, or a later step would write a bogus
        // value into v0.
        EXPECT_FALSE(fresh.registers().nextLoad.valid) << c.name;
        EXPECT_FALSE(fresh.registers().currentLoad.valid) << c.name;
    }
}

TEST_F(Interpreter, StoresReachMemoryAndWatch) {
    code({sw(a1, 0, a0), sh(a1, 4, a0), sb(a1, 7, a0), beq(zero, zero, 2), sw(a1, 8, a0), nop(), nop()});
    std::vector<std::uint32_t> seenPcs;
    cpu.setWriteWatch([&](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t pc) { seenPcs.push_back(pc); });
    gpr(a0) = kData;
    gpr(a1) = 0x11223344;
    // The fifth step is the sw in the branch's delay slot; the nops after it are not reached.
    steps(5);
    std::uint32_t w = 0;
    ASSERT_TRUE(cpu.read32(kData, &w));
    EXPECT_EQ(w, 0x11223344u);
    ASSERT_TRUE(cpu.read32(kData + 4, &w));
    // sh fills the low half with 0x3344 and sb puts 0x44 in byte 3, while byte 2 keeps its initial
    // zero.
    EXPECT_EQ(w, 0x44003344u);
    ASSERT_TRUE(cpu.read32(kData + 8, &w));
    EXPECT_EQ(w, 0x11223344u);
    // The watch sees pc already past the store; in a delay slot, the target.
    ASSERT_EQ(seenPcs.size(), 4u);
    EXPECT_EQ(seenPcs[0], kCode + 4);
    // The branch is word 3 and its offset counts from the delay slot, so the target is word 3 + 1
    // + 2 = 6.
    EXPECT_EQ(seenPcs[3], kCode + 4 * 6);
}

// --- Branches --------------------------------------------------------------

TEST_F(Interpreter, BranchesRunTheirDelaySlot) {
    struct Case {
        const char* name;
        std::uint32_t word;
        std::uint32_t a0;
        bool taken;
        // Linking does not depend on the branch being taken: bltzal writes ra even when it falls
        // through.
        bool links;
    };
    const std::uint32_t m1 = 0xFFFFFFFF;
    const Case cases[] = {
        {"beq taken", beq(a0, a1, 3), 7, true, false},
        {"beq not taken", beq(a0, a1, 3), 8, false, false},
        {"bne taken", bne(a0, a1, 3), 8, true, false},
        {"blez zero", blez(a0, 3), 0, true, false},
        {"blez positive", blez(a0, 3), 1, false, false},
        {"bgtz negative", bgtz(a0, 3), m1, false, false},
        {"bgtz positive", bgtz(a0, 3), 1, true, false},
        {"bltz negative", bltz(a0, 3), m1, true, false},
        {"bgez zero", bgez(a0, 3), 0, true, false},
        {"bltzal not taken links", bltzal(a0, 3), 0, false, true},
        {"bgezal taken links", bgezal(a0, 3), 0, true, true},
    };
    for (const Case& c : cases) {
        R3000Cpu fresh;
        // branch; delay slot; fall-through; ...; target at +16
        ASSERT_TRUE(brackenfold::test::placeCode(
            fresh, kCode, {c.word, addiu(t0, zero, 1), addiu(t1, zero, 1), nop(), addiu(t2, zero, 1)}));
        auto& r = fresh.registers();
        r.gpr[a0] = c.a0;
        r.gpr[a1] = 7;
        // A marker that shows whether a branch without link left ra alone.
        r.gpr[ra] = 0x1234;
        ASSERT_EQ(fresh.step().reason, 0u);
        // The slot is flagged for untaken branches too. branchPc has to be recorded because an
        // interrupt taken in the slot must return to the branch.
        EXPECT_EQ(r.inDelaySlot, 1) << c.name;
        EXPECT_EQ(r.branchPc, kCode) << c.name;
        EXPECT_EQ(r.pc, kCode + 4) << c.name;
        // A branch changes only npc, so the delay slot at pc runs first. An offset of 3 words from
        // kCode + 4 gives kCode + 16.
        EXPECT_EQ(r.npc, c.taken ? kCode + 16 : kCode + 8) << c.name;
        EXPECT_EQ(r.gpr[ra], c.links ? kCode + 8 : 0x1234u) << c.name;
        ASSERT_EQ(fresh.step().reason, 0u);
        EXPECT_EQ(r.inDelaySlot, 0) << c.name;
        EXPECT_EQ(r.gpr[t0], 1u) << c.name; // the delay slot always runs
        EXPECT_EQ(r.pc, c.taken ? kCode + 16 : kCode + 8) << c.name;
    }
}

TEST_F(Interpreter, JumpsAndLinks) {
    // j keeps the top four bits of the delay slot's address.
    code({jal(0x00002000), nop()});
    steps(2);
    // The jump field supplies the low 28 bits and the delay slot's address 0x80001004 the top
    // four, which turns 0x00002000 into 0x80002000.
    EXPECT_EQ(regs().pc, 0x80002000u);
    EXPECT_EQ(gpr(ra), kCode + 8);

    // jalr with rd == rs jumps to the old value.
    code({jalr(a0, a0), nop()});
    // The target has to be read before the link is written, otherwise the jump would go to kCode +
    // 8.
    gpr(a0) = 0x80003000;
    steps(2);
    EXPECT_EQ(regs().pc, 0x80003000u);
    EXPECT_EQ(gpr(a0), kCode + 8);

    // jr to a misaligned address faults at the fetch, changing nothing.
    code({jr(a0), nop()});
    gpr(a0) = 0x80003002;
    // The jr and its delay slot both complete; the bad address matters only when the next step
    // tries to fetch from it.
    steps(2);
    // A copy is needed here, since regs() refers to the live block.
    const CpuRegisterBlock before = regs();
    const GuestStop stop = cpu.step();
    EXPECT_EQ(stop.reason, reasonOf(GuestStopReason::AlignmentFault));
    EXPECT_EQ(stop.pc, 0x80003002u);
    // No word was fetched, so there is none to report. Unlike a fault during execution, a fetch
    // fault leaves pc and npc where they were.
    EXPECT_EQ(stop.instruction, 0u);
    EXPECT_EQ(stop.executed, 0u);
    EXPECT_EQ(regs().pc, before.pc);
    EXPECT_EQ(regs().npc, before.npc);
}

TEST_F(Interpreter, FetchRules) {
    // The BIOS range reads as zero words: nops.
    brackenfold::test::setPc(cpu, 0xBFC00000);
    GuestStop stop = cpu.step();
    EXPECT_EQ(stop.reason, 0u);
    EXPECT_EQ(regs().pc, 0xBFC00004u);
    // Unmapped space is a memory fault with no instruction word.
    brackenfold::test::setPc(cpu, 0x20000000);
    stop = cpu.step();
    EXPECT_EQ(stop.reason, reasonOf(GuestStopReason::MemoryFault));
    EXPECT_EQ(stop.pc, 0x20000000u);
    EXPECT_EQ(stop.instruction, 0u);
    // Code runs from any RAM mirror.
    ASSERT_TRUE(brackenfold::test::placeCode(cpu, 0x00001000, {addiu(v0, zero, 9)}));
    // This is physical 0x00201000 seen through kseg1, 2 MiB above 0x1000 and so the same RAM word.
    brackenfold::test::setPc(cpu, 0xA0201000);
    EXPECT_EQ(cpu.step().reason, 0u);
    EXPECT_EQ(gpr(v0), 9u);
}

// Syscall and break do not enter the guest's exception vector. The step reports them, leaves sr,
// cause and the general registers alone and moves pc on, so whoever called step must act on the
// stop.
TEST_F(Interpreter, SyscallBreakAndUnsupported) {
    struct Case {
        const char* name;
        std::uint32_t word;
        GuestStopReason reason;
    };
    const Case cases[] = {
        {"syscall", syscall(), GuestStopReason::Syscall},
        {"break", brk(5), GuestStopReason::Breakpoint},
        {"opcode 0x13", 0x13u << 26, GuestStopReason::UnsupportedInstruction},
        {"opcode 0x27", (0x27u << 26) | (2u << 16), GuestStopReason::UnsupportedInstruction},
        {"lwc0", 0x30u << 26, GuestStopReason::UnsupportedInstruction},
        {"special 0x01", 0x01, GuestStopReason::UnsupportedInstruction},
        {"special 0x2C", 0x2C, GuestStopReason::UnsupportedInstruction},
        {"regimm rt 2", itype(0x01, a0, 2, 1), GuestStopReason::UnsupportedInstruction},
        {"mfc0 r3", mfc0(v0, 3), GuestStopReason::UnsupportedInstruction},
        {"mtc0 r3", mtc0(v0, 3), GuestStopReason::UnsupportedInstruction},
        {"cop0 rs 2", (0x10u << 26) | (2u << 21), GuestStopReason::UnsupportedInstruction},
        {"cop0 low bits", 0x42000001, GuestStopReason::UnsupportedInstruction},
        {"cop2 rs 1", (0x12u << 26) | (1u << 21), GuestStopReason::UnsupportedInstruction},
        {"gte command 0x1C", cop2(0x1C), GuestStopReason::UnsupportedInstruction},
    };
    for (const Case& c : cases) {
        R3000Cpu fresh;
        ASSERT_TRUE(brackenfold::test::placeCode(fresh, kCode, {c.word}));
        fresh.registers().gpr[v0] = 3;
        // Taken by value so that the registers can be compared after the step.
        const CpuRegisterBlock before = fresh.registers();
        const GuestStop stop = fresh.step();
        EXPECT_EQ(stop.reason, reasonOf(c.reason)) << c.name;
        EXPECT_EQ(stop.executed, 0u) << c.name;
        EXPECT_EQ(stop.pc, kCode) << c.name;
        EXPECT_EQ(stop.instruction, c.word) << c.name;
        EXPECT_EQ(fresh.registers().pc, kCode + 4) << c.name;
        EXPECT_EQ(fresh.registers().npc, kCode + 8) << c.name;
        for (int i = 0; i < 32; ++i) EXPECT_EQ(fresh.registers().gpr[i], before.gpr[i]) << c.name;
        EXPECT_EQ(fresh.registers().sr, before.sr) << c.name;
        EXPECT_EQ(fresh.registers().cause, before.cause) << c.name;
    }
}

// --- COP0 and interrupts -----------------------------------------------------

TEST_F(Interpreter, Cop0Registers) {
    code({mtc0(a0, 13), mtc0(a1, 12), mtc0(a2, 14), mfc0(v0, 12), mfc0(v1, 14), mfc0(t0, 13), mfc0(t1, 8),
          nop(), rfe()});
    // The exception code bits are set beforehand to show that the guest cannot clear or change
    // them: writing all ones adds only 0x300, giving 0x37C.
    regs().cause = 0x0000007C;
    regs().badVaddr = 0xBADBAD;
    gpr(a0) = 0xFFFFFFFF;
    gpr(a1) = 0x0000003C; // interrupts disabled, a stack of mode bits
    gpr(a2) = 0x80001234;
    // The fourth step is the first mfc0, whose value is still in the pipeline when v0 is checked.
    steps(4);
    EXPECT_EQ(regs().cause, 0x0000037Cu); // only bits 8 and 9 are guest-writable
    EXPECT_EQ(gpr(v0), 0u);                 // mfc0 is delayed
    steps(4);
    EXPECT_EQ(gpr(v0), 0x3Cu);
    EXPECT_EQ(gpr(v1), 0x80001234u);
    EXPECT_EQ(gpr(t0), 0x37Cu);
    EXPECT_EQ(gpr(t1), 0xBADBADu);
    steps(1); // rfe pops the mode stack by two bits
    // Bits 5 to 2 move down into bits 3 to 0 while the top pair stays: 0x30 | 0x0F = 0x3F.
    EXPECT_EQ(regs().sr, 0x3Fu & ((0x3Cu & ~0xFu) | (0x3Cu >> 2)));
}

TEST_F(Interpreter, SoftwareInterruptEntry) {
    // Interrupts enabled with software interrupt 0 unmasked; the request
    // arrives while a load is in flight.
    code({lw(v0, 0, a2), addiu(t0, zero, 1)});
    poke(kData, 0x4242);
    gpr(a2) = kData;
    regs().sr = 0x00000101 | (0x3u << 2); // IEc, IM0 and an older mode pair
    steps(1);
    EXPECT_TRUE(regs().currentLoad.valid);
    // Raised only after the lw has run, so that the interrupt meets a load in flight. The 0x7C is
    // an old exception code that the entry has to clear.
    regs().cause = 0x100 | 0x7C;
    // Entering the interrupt takes a step of its own in which no instruction is fetched or
    // counted.
    const GuestStop stop = cpu.step();
    EXPECT_EQ(stop.reason, 0u);
    EXPECT_EQ(stop.executed, 0u);
    EXPECT_EQ(stop.pc, kCode + 4);
    EXPECT_EQ(stop.instruction, 0u);
    EXPECT_EQ(regs().epc, kCode + 4);
    EXPECT_EQ(regs().pc, 0x80000080u);
    EXPECT_EQ(regs().npc, 0x80000084u);
    EXPECT_EQ(regs().cause, 0x100u); // exception code 0, BD clear
    // The mode stack is pushed by two bits, 0x0D becoming 0x34. The new current pair is 0, so the
    // handler starts with interrupts disabled.
    EXPECT_EQ(regs().sr & 0x3F, (0x0Du << 2) & 0x3F);
    EXPECT_EQ(gpr(v0), 0x4242u); // the pipeline was flushed
    EXPECT_FALSE(regs().currentLoad.valid);
    // The interrupted addiu has not run; epc points at it so that it runs after the return.
    EXPECT_EQ(gpr(t0), 0u);

    // With the boot vectors selected the handler is in the BIOS range.
    R3000Cpu bev;
    ASSERT_TRUE(brackenfold::test::placeCode(bev, kCode, {nop()}));
    // Bit 22 selects the boot vectors, and 0x201 enables interrupts with only the second software
    // request unmasked.
    bev.registers().sr = (1u << 22) | 0x201;
    bev.registers().cause = 0x200;
    EXPECT_EQ(bev.step().executed, 0u);
    EXPECT_EQ(bev.registers().pc, 0xBFC00180u);

    // Masked or disabled requests are not taken.
    R3000Cpu masked;
    ASSERT_TRUE(brackenfold::test::placeCode(masked, kCode, {nop(), nop()}));
    // Unmasks the second software request while the first is pending, so nothing is taken.
    masked.registers().sr = 0x0201;
    masked.registers().cause = 0x100;
    EXPECT_EQ(masked.step().executed, 1u);
    // Now the mask matches the request but the global enable bit is clear, which also holds it
    // back.
    masked.registers().sr = 0x0100;
    EXPECT_EQ(masked.step().executed, 1u);
    EXPECT_EQ(masked.registers().pc, kCode + 8);
}

// Returning straight to a delay slot would lose the branch, so epc takes the branch's address and
// bit 31 of cause records the difference. The delay-slot state is cleared as well, or the
// handler's first instruction would be treated as a slot.
TEST_F(Interpreter, InterruptInADelaySlotReturnsToTheBranch) {
    code({beq(zero, zero, 4), nop()});
    steps(1);
    regs().sr = 0x101;
    regs().cause = 0x100 | 0x7C;
    cpu.step();
    EXPECT_EQ(regs().epc, kCode);
    EXPECT_EQ(regs().cause & 0x80000000u, 0x80000000u);
    EXPECT_EQ(regs().cause & 0x7Cu, 0u);
    EXPECT_EQ(regs().inDelaySlot, 0);
    EXPECT_EQ(regs().branchPc, 0u);
}

// --- GTE glue ------------------------------------------------------------------

TEST_F(Interpreter, Cop2TransfersFollowTheirTiming) {
    // Bit 15 is set, so the sign extension of the 16-bit GTE register shows when lwc2 loads this
    // word.
    poke(kData, 0x00008000);
    code({
        mtc2(a0, 30),      // LZCS, at once
        mfc2(v0, 31),      // LZCR, delayed
        addu(v1, v0, zero),
        addu(t0, v0, zero),
        ctc2(a1, 31),      // FLAG keeps bits 12..30, summary recomputed
        cfc2(t1, 31),
        ctc2(a2, 4),       // RT33 sign-extended
        cfc2(t2, 4),
        lwc2(8, 0, a3),    // IR0 sign-extended from memory, at once
        mfc2(t3, 8),
        swc2(8, 4, a3),
        nop(),
    });
    gpr(a0) = 1;
    // Bits 0 to 11 are dropped, leaving 0x2000. Bit 13 is one of the flags that feed the summary
    // in bit 31, so the register reads back as 0x80002000.
    gpr(a1) = 0x00002FFF;
    gpr(a2) = 0x0000FFFF;
    gpr(a3) = kData;
    // The old value that the instruction right after mfc2 must still see.
    gpr(v0) = 0xEE;
    steps(12);
    EXPECT_EQ(gpr(v1), 0xEEu);
    EXPECT_EQ(gpr(t0), 31u);
    EXPECT_EQ(gpr(t1), 0x80002000u);
    EXPECT_EQ(gpr(t2), 0xFFFFFFFFu);
    EXPECT_EQ(gpr(t3), 0xFFFF8000u);
    std::uint32_t stored = 0;
    ASSERT_TRUE(cpu.read32(kData + 4, &stored));
    // The store writes the extended register, not the 0x8000 that was loaded.
    EXPECT_EQ(stored, 0xFFFF8000u);
}

// --- Hooks -----------------------------------------------------------------------

struct HookProbe {
    int calls = 0;
    brackenfold::game::HookContext* context = nullptr;
    CpuRegisterBlock* registers = nullptr;
    std::uint32_t resumePc = 0;
    // Copied during the call, because it shows whether the delay slot had already run by then.
    std::uint32_t t1AtCall = 0;
    // The pc the handler returns, which is where the machine continues.
    std::uint32_t result = 0;
};

std::uint32_t probeHandler(CpuRegisterBlock* registers, brackenfold::game::HookContext* context,
                           R3000Cpu&, std::uint32_t resumePc, const void* data) {
    // The hook record carries its data as a const pointer; casting that away is valid because the
    // probe itself is not const.
    auto* probe = static_cast<HookProbe*>(const_cast<void*>(data));
    ++probe->calls;
    probe->context = context;
    probe->registers = registers;
    probe->resumePc = resumePc;
    probe->t1AtCall = registers->gpr[t1];
    return probe->result;
}

class Hooks : public Interpreter {
protected:
    void SetUp() override {
        probe.result = kCode + 0x40;
        // The resume address lies past both the hooked instruction and its delay slot.
        // probe.result differs from it, so the tests can tell which of the two the machine
        // follows.
        hooks[0] = {"test_hook", kCode + 8, kCode + 16, &probeHandler, &probe};
        table.rebuild(hooks);
        // Without this or one of the context flags the table counts as inactive and the hook does
        // not fire.
        table.highRate = 1;
        cpu.setHookTable(&table);
        // kCode: addiu t0; lw t5 (pipeline); hooked: addiu t2 (skipped);
        // delay slot: addu t1, t5; ...; handler target at +0x40
        code({addiu(t0, zero, 1), lw(t5, 0, a0), addiu(t2, zero, 1), addu(t1, t5, zero), addiu(t3, zero, 1)});
        // Adds words without moving pc, so the program still starts at kCode.
        ASSERT_TRUE(brackenfold::test::placeWords(cpu, kCode + 0x40, std::vector<std::uint32_t>{addiu(t4, zero, 1)}));
        poke(kData, 0x5151);
        gpr(a0) = kData;
    }
    HookProbe probe;
    brackenfold::game::GuestHook hooks[1];
    brackenfold::game::HookTable table;
};

TEST_F(Hooks, HookedPcRunsTheNextInstructionThenTheHandler) {
    steps(2);
    // The entry behaves like a taken branch at kCode + 8: it counts as one executed instruction
    // but reports no word, and the handler waits until the next step has run the delay slot.
    GuestStop entry = cpu.step();
    EXPECT_EQ(entry.reason, 0u);
    EXPECT_EQ(entry.executed, 1u);
    EXPECT_EQ(entry.pc, kCode + 8);
    EXPECT_EQ(entry.instruction, 0u);
    EXPECT_EQ(regs().pc, kCode + 12);
    EXPECT_EQ(regs().inDelaySlot, 1);
    // The CPU's own copy of the record.
    ASSERT_NE(cpu.pendingHook(), nullptr);
    EXPECT_EQ(cpu.pendingHook()->pc, hooks[0].pc);
    EXPECT_EQ(cpu.pendingHook()->resumePc, hooks[0].resumePc);
    EXPECT_EQ(cpu.pendingHook()->handler, hooks[0].handler);
    EXPECT_EQ(cpu.pendingHook()->data, hooks[0].data);
    EXPECT_EQ(cpu.pendingHookPc(), kCode + 8);
    EXPECT_EQ(cpu.pendingHookDelayPc(), kCode + 12);
    EXPECT_EQ(probe.calls, 0);

    // Two things happen in this step: the instruction at kCode + 12 runs, then the handler is
    // called and its result becomes pc.
    const GuestStop slot = cpu.step();
    EXPECT_EQ(slot.pc, kCode + 12);
    EXPECT_EQ(slot.executed, 1u);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.context, &table.context);
    EXPECT_EQ(probe.registers, &regs());
    EXPECT_EQ(probe.resumePc, kCode + 16);
    // The skipped instruction still advanced the pipeline: the delay slot
    // saw the loaded value.
    EXPECT_EQ(probe.t1AtCall, 0x5151u);
    EXPECT_EQ(gpr(t2), 0u); // the hooked instruction never ran
    EXPECT_EQ(regs().pc, kCode + 0x40);
    EXPECT_EQ(regs().npc, kCode + 0x44);
    EXPECT_EQ(regs().inDelaySlot, 0);
    EXPECT_EQ(cpu.pendingHook(), nullptr);
    steps(1);
    EXPECT_EQ(gpr(t4), 1u);
    // This instruction sits at the resume address, which the handler's own return value overrode.
    EXPECT_EQ(gpr(t3), 0u);
}

TEST_F(Hooks, InactiveTableIsNotConsulted) {
    // Changed after the table was attached, and the machine must notice, so it has to look at the
    // live table.
    table.highRate = 0;
    steps(5);
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(gpr(t2), 1u);
    EXPECT_EQ(gpr(t3), 1u);
    // Photo mode's flags activate it as well.
    for (int flag = 0; flag < 2; ++flag) {
        R3000Cpu fresh;
        brackenfold::game::HookTable t;
        t.rebuild(hooks);
        (flag == 0 ? t.context.simulationFrozen : t.context.hudHidden) = 1;
        fresh.setHookTable(&t);
        ASSERT_TRUE(brackenfold::test::placeCode(fresh, kCode + 8, {nop(), nop()}));
        EXPECT_EQ(fresh.step().pc, kCode + 8);
        // The hooked word is a nop, so the stop looks the same either way; only the pending hook
        // proves that the flag activated the table.
        EXPECT_NE(fresh.pendingHook(), nullptr);
    }
}

TEST_F(Hooks, FaultOrInterruptInTheDelaySlotAbandonsTheHook) {
    ASSERT_TRUE(brackenfold::test::placeWords(cpu, kCode + 12, std::vector<std::uint32_t>{brk()}));
    // The third step is the hook entry, leaving the break in the delay slot as the next
    // instruction.
    steps(3);
    EXPECT_EQ(cpu.step().reason, reasonOf(GuestStopReason::Breakpoint));
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(cpu.pendingHook(), nullptr);

    R3000Cpu other;
    other.setHookTable(&table);
    ASSERT_TRUE(brackenfold::test::placeCode(other, kCode + 8, {nop(), nop()}));
    EXPECT_EQ(other.step().executed, 1u); // entry
    // Set between the entry and the delay slot, so that the interrupt arrives while the hook is
    // pending.
    other.registers().sr = 0x101;
    other.registers().cause = 0x100;
    other.step(); // interrupt instead of the delay slot
    EXPECT_EQ(other.registers().epc, kCode + 8); // the hook counts as the branch
    // Disables interrupts, as the request in cause is still set.
    other.registers().sr = 0;
    ASSERT_TRUE(brackenfold::test::placeWords(other, 0x80000080, std::vector<std::uint32_t>{nop()}));
    // This step runs at the vector and not at the hook's delay pc, so the hook is dropped without
    // calling the handler.
    other.step();
    EXPECT_EQ(other.pendingHook(), nullptr);
    EXPECT_EQ(probe.calls, 0);
}

TEST_F(Hooks, SetHookTableDropsThePendingHook) {
    steps(3);
    ASSERT_NE(cpu.pendingHook(), nullptr);
    // Attaching a table discards the pending hook even when it is the same table as before.
    cpu.setHookTable(&table);
    EXPECT_EQ(cpu.pendingHook(), nullptr);
    EXPECT_EQ(cpu.pendingHookPc(), 0u);
}

// --- The load pipeline primitives ----------------------------------------------------

TEST_F(Interpreter, RetireAndFlush) {
    // Each record gives a register, a value and a valid flag. Here 0x33 is about to land in
    // register 3, with 0x44 for register 4 one stage behind.
    regs().currentLoad = {3, {}, 0x33, 1, {}};
    regs().nextLoad = {4, {}, 0x44, 1, {}};
    // Retiring moves the pipeline by one stage: the current load is committed and the next one
    // takes its place, so register 4 is still unwritten.
    cpu.retireLoadDelay();
    EXPECT_EQ(gpr(3), 0x33u);
    EXPECT_EQ(gpr(4), 0u);
    EXPECT_EQ(regs().currentLoad.reg, 4);
    EXPECT_FALSE(regs().nextLoad.valid);
    regs().nextLoad = {5, {}, 0x55, 1, {}};
    // Flushing commits both stages at once, which an interrupt entry needs so that the handler
    // sees finished registers.
    cpu.flushLoadDelay();
    EXPECT_EQ(gpr(4), 0x44u);
    EXPECT_EQ(gpr(5), 0x55u);
    EXPECT_FALSE(regs().currentLoad.valid);
    EXPECT_FALSE(regs().nextLoad.valid);
}

} // namespace
