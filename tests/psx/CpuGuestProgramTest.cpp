// Programs built by the real mipsel assembler and compiler run on the
// interpreter: the toolchain, not this project, decides the instruction
// words, and the differential program's expected results come from running
// the same C source natively.

#include <gtest/gtest.h>

#include <stdint.h>

#include <cstdint>
#include <vector>

#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"
#include "support/MipsEncode.hpp"

namespace native {
#include "psx/guest_c/differential.c"
}

namespace {

using brackenfold::psx::GuestAddressSet;
using brackenfold::psx::GuestStop;
using brackenfold::psx::GuestStopReason;
using brackenfold::psx::R3000Cpu;
using namespace mips;

// GuestStop holds its reason as a plain integer, so the enumerator is converted once here for the
// comparisons with stop.reason.
constexpr std::uint32_t kBreakpoint = static_cast<std::uint32_t>(GuestStopReason::Breakpoint);

// A failed read is recorded as a non-fatal failure with the address in hex, and the test goes on
// with v, which is zero unless read32 wrote to it.
std::uint32_t word(R3000Cpu& cpu, std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(cpu.read32(address, &v)) << std::hex << address;
    return v;
}

TEST(CpuGuestProgram, EncoderMatchesTheAssembler) {
    // The image is the assembled table as raw words, paired with expected[] by position alone, so
    // an entry added, dropped or moved in one must change in the other too.
    const std::vector<std::uint8_t> image = brackenfold::test::readGuestBinary("cpu_encoder_table");
    const std::uint32_t expected[] = {
        sll(v0, a1, 31), srl(v0, a1, 4), sra(t9, s0, 17), sllv(v0, a1, a0), srlv(v0, a1, a0), srav(v0, a1, a0),
        jr(ra), jalr(t0, t1), syscall(), brk(5), mfhi(v0), mthi(a0), mflo(v1), mtlo(a1), mult(a0, a1),
        multu(a0, a1), div(a0, a1), divu(a0, a1), add(v0, a0, a1), addu(v0, a0, a1), sub(v0, a0, a1),
        subu(v0, a0, a1), and_(v0, a0, a1), or_(v0, a0, a1), xor_(v0, a0, a1), nor(v0, a0, a1),
        slt(v0, a0, a1), sltu(v0, a0, a1), bltz(a0, 3), bgez(a0, -2), bltzal(a0, 100), bgezal(a0, 1),
        beq(a0, a1, -1), bne(s7, t8, 7), blez(a0, 3), bgtz(a0, 3), j(0x80012340), jal(0x80012344),
        addi(v0, a0, -5), addiu(sp, sp, -32), slti(v0, a0, 100), sltiu(v0, a0, -1), andi(v0, a0, 0xFFFF),
        ori(v0, a0, 0x8001), xori(v0, a0, 0x1234), lui(v0, 0x8001), lb(v0, -1, a0), lh(v0, 2, a0),
        lwl(v0, 3, a0), lw(ra, 28, sp), lbu(v0, 0x7FFF, a0), lhu(v0, -0x8000, a0), lwr(v0, 0, a0),
        sb(v0, 1, a0), sh(v0, 2, a0), swl(v0, 3, a0), sw(v0, 4, gp), swr(v0, 5, a0), lwc2(8, 4, a1),
        swc2(14, 8, a1), mfc0(v0, 12), mtc0(a0, 13), rfe(), mfc2(v0, 31), cfc2(v0, 31), mtc2(a0, 30),
        ctc2(a0, 4), cop2(0x0080001), nop(),
    };
    ASSERT_GE(image.size(), sizeof(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        // Words are little-endian: addiu sp, sp, -32 is stored as E0 FF BD 27 and reads back as
        // 0x27BDFFE0. The top byte is widened to unsigned before its shift, since a promoted int
        // cannot hold a byte of 0x80 or more moved up by 24.
        const std::uint32_t assembled = image[4 * i] | (image[4 * i + 1] << 8) | (image[4 * i + 2] << 16) |
                                        (static_cast<std::uint32_t>(image[4 * i + 3]) << 24);
        EXPECT_EQ(expected[i], assembled) << "entry " << i;
    }
}

TEST(CpuGuestProgram, HazardsAndDelaySlots) {
    R3000Cpu cpu;
    ASSERT_TRUE(brackenfold::test::loadGuestProgram(cpu, "cpu_hazards"));
    const GuestStop stop = brackenfold::test::runUntilStop(cpu, 10000);
    ASSERT_EQ(stop.reason, kBreakpoint) << "pc " << std::hex << stop.pc;
    const std::uint32_t base = 0x80020100;
    struct Expect {
        std::uint32_t offset;
        std::uint32_t value;
        const char* what;
    };
    // Offsets count from base, where the guest stores its results. Signed division truncates
    // towards zero, so -7 / 2 gives -3 (0xFFFFFFFD) with remainder -1. Dividing by zero does not
    // trap: a negative dividend leaves quotient 1 and itself as remainder, here -7 (0xFFFFFFF9).
    const Expect expected[] = {
        {0x00, 1, "delay slot sees the old value"},
        {0x04, 0x1234, "the next instruction sees the load"},
        {0x08, 5, "a write in the delay slot wins"},
        {0x0C, 0x55443322, "lwl/lwr after lw"},
        {0x18, 55, "loop sum"},
        {0x1C, 10, "loop delay slot ran every pass"},
        {0x20, 14, "jal and jr delay slots"},
        {0x24, 0, "load in a branch delay slot, first use"},
        {0x28, 0x1234, "load in a branch delay slot, second use"},
        {0x2C, 0x77, "not-taken branch delay slot"},
        {0x30, 42, "jalr"},
        {0x34, 0xFFFFFFFD, "-7 / 2"},
        {0x38, 0xFFFFFFFF, "-7 % 2"},
        {0x3C, 1, "negative / 0"},
        {0x40, 0xFFFFFFF9, "remainder of / 0"},
        {0x44, 0x80000000, "most negative / -1"},
        {0x48, 0, "remainder of most negative / -1"},
        {0x4C, 0x80000000, "mult low"},
        {0x50, 0, "mult high"},
        {0x58, 0xFFFFFFFE, "lb"},
        {0x5C, 0xFF, "lbu"},
        {0x60, 0xFFFFFFFE, "lh"},
        {0x64, 0xFFFE, "lhu"},
    };
    for (const Expect& e : expected) EXPECT_EQ(word(cpu, base + e.offset), e.value) << e.what;
    // The unaligned store pair wrote bytes 0x111..0x114 only.
    EXPECT_EQ(word(cpu, base + 0x10), 0x44332200u);
    // In little-endian order the two words hold 00 22 33 44 and 55 00 00 00, so the neighbours at
    // 0x110 and from 0x115 on still read zero.
    EXPECT_EQ(word(cpu, base + 0x14), 0x00000055u);
    EXPECT_NE(cpu.registers().gpr[s5], 0u);
}

TEST(CpuGuestProgram, GtePerspectiveTransform) {
    R3000Cpu cpu;
    ASSERT_TRUE(brackenfold::test::loadGuestProgram(cpu, "cpu_gte_perspective"));
    const GuestStop stop = brackenfold::test::runUntilStop(cpu, 1000);
    ASSERT_EQ(stop.reason, kBreakpoint) << "pc " << std::hex << stop.pc;
    // Screen positions are packed with y in the high half and x in the low half. The first point
    // gives x 260 and y 170, so the screen offset is (160, 120). The second is halved to (-100,
    // 150) and lands at 160 - 100 = 60 and 120 + 150 = 270.
    const std::uint32_t base = 0x80020000;
    // (100, 50, 1000) at distance 1000 lands at offset + (100, 50).
    EXPECT_EQ(word(cpu, base + 0), (170u << 16) | 260u);
    EXPECT_EQ(word(cpu, base + 4), 1000u);
    EXPECT_EQ(word(cpu, base + 8), 0u); // no flags
    // (-200, 300, 2000) is scaled by one half.
    EXPECT_EQ(word(cpu, base + 12), (270u << 16) | 60u);
    EXPECT_EQ(word(cpu, base + 16), (170u << 16) | 260u);
}

TEST(CpuGuestProgram, CompiledCodeMatchesNativeExecution) {
    // BF_RESULTS comes from the included C source, and bf_compute fills a raw pointer without
    // knowing the vector's size, so the two must agree.
    std::vector<std::uint32_t> expected(BF_RESULTS);
    native::bf_compute(expected.data());
    ASSERT_EQ(expected[7], 2584u); // fib(18): the native side really ran

    // Every back-end, the block compiler included, computes the same words.
    for (const auto backend : {brackenfold::psx::CpuBackend::Interpreter, brackenfold::psx::CpuBackend::CachedRecompiler,
                               brackenfold::psx::CpuBackend::NativeRecompiler}) {
        SCOPED_TRACE(static_cast<int>(backend));
        R3000Cpu cpu;
        cpu.setBackend(backend);
        ASSERT_TRUE(brackenfold::test::loadGuestProgram(cpu, "cpu_differential"));
        GuestAddressSet none;
        GuestStop stop = cpu.run(50'000'000, none);
        // The program has to reach its own breakpoint; running out of the 50,000,000 instruction
        // budget first fails here, before half-written results are compared.
        ASSERT_EQ(stop.reason, kBreakpoint) << "pc " << std::hex << stop.pc << " word " << stop.instruction;
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(word(cpu, 0x80100000 + 4 * static_cast<std::uint32_t>(i)), expected[i]) << "result " << i;
        // Equal results alone would not show that compiled code ran, so more than a quarter of the
        // executed instructions must be counted as native.
        if (backend == brackenfold::psx::CpuBackend::NativeRecompiler) {
            EXPECT_GT(cpu.statistics().guest_native_instructions, stop.executed / 4);
        }
    }
}

// The benchmark's workload (sieve, insertion sort, checksum over halfwords):
// at a fixed budget every back-end leaves the same machine.
TEST(CpuGuestProgram, BenchmarkWorkloadIsTheSameOnEveryBackend) {
    // The interpreter comes first in the list and fills these two; the later passes compare
    // against them.
    std::vector<std::uint8_t> firstRam;
    std::vector<std::uint8_t> firstRegisters;
    for (const auto backend : {brackenfold::psx::CpuBackend::Interpreter, brackenfold::psx::CpuBackend::CachedRecompiler,
                               brackenfold::psx::CpuBackend::NativeRecompiler}) {
        SCOPED_TRACE(static_cast<int>(backend));
        R3000Cpu cpu;
        cpu.setBackend(backend);
        ASSERT_TRUE(brackenfold::test::loadGuestProgram(cpu, "cpu_bound"));
        GuestAddressSet none;
        // Uneven slices, as the session's are.
        std::uint64_t executed = 0;
        // The slices add up to 3,077,892, so the total below holds only if the runs stop on their
        // exact budgets, even at 1, 3 or 7 instructions, and not at the end of a block.
        for (std::uint64_t slice : {1u, 7u, 65'536u, 3u, 1'000'000u, 12'345u, 2'000'000u}) executed += cpu.run(slice, none).executed;
        EXPECT_EQ(executed, 3'077'892u);
        EXPECT_GT(word(cpu, 0x80100004), 3u); // rounds of the work function
        // The register block is compared as raw bytes, which covers its fields without naming
        // them.
        const auto* regs = reinterpret_cast<const std::uint8_t*>(&cpu.registers());
        std::vector<std::uint8_t> registers(regs, regs + sizeof(brackenfold::psx::CpuRegisterBlock));
        if (firstRam.empty()) {
            firstRam = cpu.ram();
            firstRegisters = registers;
        } else {
            EXPECT_TRUE(cpu.ram() == firstRam);
            EXPECT_EQ(registers, firstRegisters);
        }
    }
}

} // namespace
