// Compiled regions that go on into the next region by themselves, without
// returning to run: they must still stop exactly where the interpreter stops
// (budget, code rewritten behind their links, a store into a code page in
// the middle of a chain) and leave the counters run would have counted.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"
#include "support/MipsEncode.hpp"

namespace {

using brackenfold::psx::CpuBackend;
using brackenfold::psx::CpuRegisterBlock;
using brackenfold::psx::CpuStatistics;
using brackenfold::psx::GuestAddressSet;
using brackenfold::psx::GuestStop;
using brackenfold::psx::R3000Cpu;
using namespace mips;

constexpr CpuBackend kBackends[] = {CpuBackend::Interpreter, CpuBackend::CachedRecompiler,
                                    CpuBackend::NativeRecompiler};
constexpr std::uint32_t kCode = 0x80010000;  // page 16
constexpr std::uint32_t kOther = 0x80011000; // page 17
constexpr std::uint32_t kData = 0x80040000;  // no code

void expectSameRegisters(const CpuRegisterBlock& a, const CpuRegisterBlock& b) {
    for (int g = 0; g < 32; ++g) EXPECT_EQ(a.gpr[g], b.gpr[g]) << "r" << g;
    EXPECT_EQ(a.pc, b.pc);
    EXPECT_EQ(a.npc, b.npc);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

// A loop of two regions in one block, each leading straight into the other:
// [addiu sw] (a store region) and [addiu bne addiu] (a branch region).
// Warmed up so that both are compiled and linked, then run with budgets that
// end at every place in the loop: the chain stops exactly there and counts
// what run counts region by region.
TEST(RegionChain, ChainsStopExactlyAtTheBudgetAndCountLikeRun) {
    const auto load = [](R3000Cpu& cpu) {
        ASSERT_TRUE(brackenfold::test::placeCode(
            cpu, kCode, {addiu(t0, t0, 1), sw(t0, 0, s0), addiu(t1, t1, 2), bne(t1, t2, -4), addiu(t3, t3, 1)}));
        cpu.registers().gpr[s0] = kData;
        cpu.registers().gpr[t2] = 1; // never reached by an even t1
    };
    for (std::uint64_t budget = 50; budget < 60; ++budget) {
        SCOPED_TRACE(budget);
        std::vector<CpuRegisterBlock> ends;
        for (CpuBackend backend : kBackends) {
            SCOPED_TRACE(static_cast<int>(backend));
            R3000Cpu cpu;
            cpu.setBackend(backend);
            load(cpu);
            GuestAddressSet none;
            ASSERT_EQ(cpu.run(10'000, none).executed, 10'000u); // 2,000 passes
            const CpuStatistics before = cpu.statistics();
            const GuestStop stop = cpu.run(budget, none);
            EXPECT_EQ(stop.reason, 0u);
            EXPECT_EQ(stop.executed, budget);
            ends.push_back(cpu.registers());
            EXPECT_EQ(cpu.registers().gpr[t0], 2000u + (budget + 4) / 5);
            std::uint32_t word = 0;
            ASSERT_TRUE(cpu.read32(kData, &word));
            EXPECT_EQ(word, 2000u + (budget + 3) / 5);
            if (backend == CpuBackend::NativeRecompiler) {
                // Whole passes natively; of the rest, the store region when
                // its two instructions fit, the others interpreted.
                const CpuStatistics& after = cpu.statistics();
                const std::uint64_t passes = budget / 5;
                const std::uint64_t rest = budget % 5;
                const std::uint64_t storeRegion = rest >= 2 ? 1 : 0;
                EXPECT_EQ(after.guest_native_instructions - before.guest_native_instructions,
                          5 * passes + 2 * storeRegion);
                EXPECT_EQ(after.guest_native_stores - before.guest_native_stores, passes + storeRegion);
                EXPECT_EQ(after.guest_native_control_flows - before.guest_native_control_flows, passes);
                EXPECT_EQ(after.guest_native_side_exits, before.guest_native_side_exits);
                EXPECT_EQ(after.guest_recompiler_instructions - before.guest_recompiler_instructions, budget);
            }
        }
        for (std::size_t k = 1; k < ends.size(); ++k) expectSameRegisters(ends[k], ends[0]);
    }
}

// A loop that is one region, with a store in its branch's delay slot: it
// runs itself again without leaving its code, and must still stop exactly at
// the budget and count each pass.
TEST(RegionChain, ALoopOfOneRegionStopsExactlyAtTheBudget) {
    for (std::uint64_t budget = 50; budget < 54; ++budget) {
        SCOPED_TRACE(budget);
        std::vector<CpuRegisterBlock> ends;
        for (CpuBackend backend : kBackends) {
            SCOPED_TRACE(static_cast<int>(backend));
            R3000Cpu cpu;
            cpu.setBackend(backend);
            ASSERT_TRUE(brackenfold::test::placeCode(
                cpu, kCode, {addiu(t0, t0, 1), addiu(t1, t1, 2), bne(t1, t2, -3), sb(t0, 0, s0), syscall()}));
            cpu.registers().gpr[s0] = kData;
            cpu.registers().gpr[t2] = 1;
            GuestAddressSet none;
            ASSERT_EQ(cpu.run(10'000, none).executed, 10'000u); // 2,500 passes
            const CpuStatistics before = cpu.statistics();
            const GuestStop stop = cpu.run(budget, none);
            EXPECT_EQ(stop.executed, budget);
            EXPECT_EQ(cpu.registers().gpr[t0], 2500u + (budget + 3) / 4);
            std::uint8_t byte = 0;
            ASSERT_TRUE(cpu.read8(kData, &byte));
            EXPECT_EQ(byte, static_cast<std::uint8_t>(2500u + budget / 4));
            if (backend == CpuBackend::NativeRecompiler) {
                const CpuStatistics& after = cpu.statistics();
                EXPECT_EQ(after.guest_native_instructions - before.guest_native_instructions, 4 * (budget / 4));
                EXPECT_EQ(after.guest_native_stores - before.guest_native_stores, budget / 4);
                EXPECT_EQ(after.guest_native_control_flows - before.guest_native_control_flows, budget / 4);
            }
            ends.push_back(cpu.registers());
        }
        for (std::size_t k = 1; k < ends.size(); ++k) expectSameRegisters(ends[k], ends[0]);
    }
}

// A one-region loop whose delay-slot store rewrites one of its own words on
// one pass: it must not run itself again over the old words.
TEST(RegionChain, ALoopOfOneRegionThatRewritesItselfRunsTheNewWords) {
    constexpr std::uint32_t kAt = 200;
    constexpr std::uint32_t kPassCount = 300;
    std::vector<CpuRegisterBlock> ends;
    for (CpuBackend backend : kBackends) {
        SCOPED_TRACE(static_cast<int>(backend));
        R3000Cpu cpu;
        cpu.setBackend(backend);
        // s2 = (t0 == t7) ? the ADDIU at +24 : data; the store in the delay
        // slot writes t5 there.
        ASSERT_TRUE(brackenfold::test::placeCode(cpu, kCode,
                                                 {addiu(t0, t0, 1), xor_(t8, t0, t7), sltiu(t8, t8, 1),
                                                  subu(t8, zero, t8), and_(t8, t8, t9), xor_(s2, s3, t8),
                                                  addiu(t1, t1, 1), bne(t0, t6, -8), sw(t5, 0, s2), syscall()}));
        auto& r = cpu.registers();
        r.gpr[t6] = 0xFFFFFFFF; // never: the loop goes on
        r.gpr[t7] = kAt;
        r.gpr[s3] = kData;
        r.gpr[t9] = kData ^ (kCode + 24);
        r.gpr[t5] = addiu(t1, t1, 100);
        GuestAddressSet none;
        const GuestStop stop = cpu.run(9u * kPassCount, none);
        EXPECT_EQ(stop.executed, 9u * kPassCount);
        EXPECT_EQ(r.pc, kCode);
        EXPECT_EQ(r.gpr[t0], kPassCount);
        EXPECT_EQ(r.gpr[t1], kAt + 100 * (kPassCount - kAt));
        ends.push_back(r);
    }
    for (std::size_t k = 1; k < ends.size(); ++k) expectSameRegisters(ends[k], ends[0]);
}

// The programs below replace B's ADDIU t1, t1, 1 by an ADDIU t1, t1, 100
// once, when t0 reaches kRewriteAt.
constexpr std::uint32_t kRewriteAt = 200;
constexpr std::uint32_t kPasses = 300;

// B, on its own page, adds to t1 and t2 and jumps back to kCode.
void placeB(R3000Cpu& cpu) {
    ASSERT_TRUE(brackenfold::test::placeWords(
        cpu, kOther, std::vector<std::uint32_t>{addiu(t1, t1, 1), addiu(t2, t2, 1), j(kCode), nop()}));
}

// The interpreter rewrites B's first word (an uncompiled store) and control
// comes back to compiled code that is linked to B's old code: the link must
// not be followed, as B's page changed since it was made.
TEST(RegionChain, CodeRewrittenBehindALinkRunsTheNewWords) {
    std::vector<CpuRegisterBlock> ends;
    for (CpuBackend backend : kBackends) {
        SCOPED_TRACE(static_cast<int>(backend));
        R3000Cpu cpu;
        cpu.setBackend(backend);
        // A: count passes; on pass kRewriteAt fall through to the store,
        // which rewrites B and goes back to A (whose branch then goes to B).
        ASSERT_TRUE(brackenfold::test::placeCode(
            cpu, kCode, {addiu(t0, t0, 1), bne(t0, t7, 4), nop(), sw(t5, 0, s1), j(kCode), nop(), j(kOther), nop()}));
        placeB(cpu);
        auto& r = cpu.registers();
        r.gpr[t7] = kRewriteAt;
        r.gpr[s1] = kOther;
        r.gpr[t5] = addiu(t1, t1, 100);
        GuestAddressSet none;
        // kPasses visits of A: all but the rewriting one go on to B (9
        // instructions), that one to the store and back (6).
        const std::uint64_t budget = 9u * (kPasses - 1) + 6;
        const GuestStop stop = cpu.run(budget, none);
        EXPECT_EQ(stop.executed, budget);
        EXPECT_EQ(r.pc, kCode);
        EXPECT_EQ(r.gpr[t0], kPasses);
        EXPECT_EQ(r.gpr[t1], (kRewriteAt - 1) + 100 * (kPasses - kRewriteAt));
        EXPECT_EQ(r.gpr[t2], kPasses - 1);
        if (backend == CpuBackend::NativeRecompiler) {
            EXPECT_GT(cpu.statistics().guest_native_instructions, 9u * kRewriteAt);
        }
        ends.push_back(r);
    }
    for (std::size_t k = 1; k < ends.size(); ++k) expectSameRegisters(ends[k], ends[0]);
}

// A compiled store region in the middle of a chain writes into B's code on
// one pass (and to data on every other): the chain must end after that store,
// so that B's new words run at once instead of the code it is linked to.
TEST(RegionChain, AStoreIntoACodePageEndsTheChain) {
    std::vector<CpuRegisterBlock> ends;
    std::vector<std::uint64_t> invalidations;
    for (CpuBackend backend : kBackends) {
        SCOPED_TRACE(static_cast<int>(backend));
        R3000Cpu cpu;
        cpu.setBackend(backend);
        // s2 = (t0 == t7) ? B : data, without a branch, then the store and
        // a jump to B: regions [addiu .. sw], [j nop], B's [addiu addiu j nop].
        ASSERT_TRUE(
            brackenfold::test::placeCode(cpu, kCode,
                                         {addiu(t0, t0, 1), xor_(t8, t0, t7), sltiu(t8, t8, 1), subu(t8, zero, t8),
                                          and_(t8, t8, t9), xor_(s2, s3, t8), sw(t5, 0, s2), j(kOther), nop()}));
        placeB(cpu);
        auto& r = cpu.registers();
        r.gpr[t7] = kRewriteAt;
        r.gpr[s3] = kData;
        r.gpr[t9] = kData ^ kOther;
        r.gpr[t5] = addiu(t1, t1, 100);
        GuestAddressSet none;
        const GuestStop stop = cpu.run(13u * kPasses, none);
        EXPECT_EQ(stop.executed, 13u * kPasses);
        EXPECT_EQ(r.pc, kCode);
        EXPECT_EQ(r.gpr[t0], kPasses);
        EXPECT_EQ(r.gpr[t1], (kRewriteAt - 1) + 100 * (kPasses - kRewriteAt + 1));
        if (backend == CpuBackend::NativeRecompiler) {
            EXPECT_GT(cpu.statistics().guest_native_stores, kRewriteAt - 20);
        }
        ends.push_back(r);
        invalidations.push_back(cpu.statistics().guest_recompiler_invalidations);
    }
    for (std::size_t k = 1; k < ends.size(); ++k) expectSameRegisters(ends[k], ends[0]);
    // The block back-ends both saw the one write into B's page.
    EXPECT_EQ(invalidations[1], invalidations[2]);
}

// The benchmark's workload (compiled C: short regions chained through loops,
// calls and returns) in small uneven slices, so that slices end at every
// kind of place inside chains: after each one all back-ends stand at the
// same place with the same registers.
TEST(RegionChain, SmallSlicesOfACompiledProgramEndAlikeOnEveryBackend) {
    R3000Cpu cpus[3];
    for (int k = 0; k < 3; ++k) {
        cpus[k].setBackend(kBackends[k]);
        ASSERT_TRUE(brackenfold::test::loadGuestProgram(cpus[k], "cpu_bound"));
    }
    GuestAddressSet none;
    const std::uint64_t slices[] = {7, 13, 1, 997, 2, 64};
    for (int i = 0; i < 20'000; ++i) {
        const std::uint64_t slice = slices[i % 6];
        GuestStop stops[3];
        for (int k = 0; k < 3; ++k) stops[k] = cpus[k].run(slice, none);
        for (int k = 1; k < 3; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(stops[k].executed, slice) << "slice " << i;
            ASSERT_EQ(stops[k].pc, stops[0].pc) << "slice " << i;
            ASSERT_EQ(stops[k].instruction, stops[0].instruction) << "slice " << i;
            ASSERT_EQ(std::memcmp(&cpus[k].registers(), &cpus[0].registers(), sizeof(CpuRegisterBlock)), 0)
                << "slice " << i;
        }
    }
    EXPECT_GT(cpus[2].statistics().guest_native_instructions, 1'000'000u);
    EXPECT_TRUE(cpus[1].ram() == cpus[0].ram());
    EXPECT_TRUE(cpus[2].ram() == cpus[0].ram());
}

} // namespace
