// Code rewritten while the block back-ends have it decoded, compiled or
// linked: by a compiled store at the start of a walk, by a store in the
// middle of a chain of regions, by an interpreted store, by a host bulk
// write, and in the second page of a block. Each program rewrites an
// ADDIU t1, t1, 1 into ADDIU t1, t1, 100 on one pass; every back-end must run
// the new word from the moment it is written, which the expected sums count
// independently of any back-end.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"
#include "support/MipsEncode.hpp"

namespace {

using brackenfold::psx::CpuBackend;
using brackenfold::psx::CpuRegisterBlock;
using brackenfold::psx::GuestAddressSet;
using brackenfold::psx::GuestStop;
using brackenfold::psx::R3000Cpu;
using namespace mips;

constexpr CpuBackend kBackends[] = {CpuBackend::Interpreter, CpuBackend::CachedRecompiler,
                                    CpuBackend::NativeRecompiler};
constexpr std::uint32_t kCode = 0x80010000;  // page 16
constexpr std::uint32_t kOther = 0x80011000; // page 17
constexpr std::uint32_t kThird = 0x80012000; // page 18
constexpr std::uint32_t kData = 0x80040000;  // no code
constexpr std::uint32_t kRewriteAt = 200;
constexpr std::uint32_t kPasses = 300;

// s2 = (t0 == t7) ? t9 ^ s3 : s3 (the rewrite target on pass t7, data
// otherwise), without a branch: six instructions.
std::vector<std::uint32_t> selectTarget() {
    return {xor_(t8, t0, t7), sltiu(t8, t8, 1), subu(t8, zero, t8), and_(t8, t8, t9), xor_(s2, s3, t8)};
}

void aimAt(R3000Cpu& cpu, std::uint32_t target) {
    auto& r = cpu.registers();
    r.gpr[t7] = kRewriteAt;
    r.gpr[s3] = kData;
    r.gpr[t9] = kData ^ target;
    r.gpr[t5] = addiu(t1, t1, 100);
}

void place(R3000Cpu& cpu, std::uint32_t at, const std::vector<std::uint32_t>& words) {
    ASSERT_TRUE(brackenfold::test::placeWords(cpu, at, words));
}

struct Ending {
    CpuRegisterBlock registers;
    std::uint64_t nativeInstructions;
};

// Runs the program on every back-end (optionally under a write watch that
// does nothing) and checks that all end alike; returns the endings.
std::vector<Ending> onEveryBackend(const std::function<void(R3000Cpu&)>& load,
                                   const std::function<void(R3000Cpu&)>& drive, bool watched = false) {
    std::vector<Ending> ends;
    for (CpuBackend backend : kBackends) {
        SCOPED_TRACE(static_cast<int>(backend));
        R3000Cpu cpu;
        cpu.setBackend(backend);
        load(cpu);
        if (watched) cpu.setWriteWatch([](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {});
        drive(cpu);
        ends.push_back({cpu.registers(), cpu.statistics().guest_native_instructions});
    }
    for (std::size_t k = 1; k < ends.size(); ++k)
        EXPECT_EQ(std::memcmp(&ends[k].registers, &ends[0].registers, sizeof(CpuRegisterBlock)), 0) << "back-end " << k;
    return ends;
}

void runExactly(R3000Cpu& cpu, std::uint64_t budget, const GuestAddressSet& stops = GuestAddressSet{}) {
    const GuestStop stop = cpu.run(budget, stops);
    EXPECT_EQ(stop.executed, budget);
    EXPECT_EQ(stop.reason, 0u);
}

// The store that rewrites another block's code is the first compiled region
// of a walk (an interpreted MULT comes before it): B runs its new word in the
// same pass.
TEST(StaleCode, AWalksFirstCompiledStoreMakesTheBlockItWroteRunItsNewWords) {
    auto load = [](R3000Cpu& cpu) {
        std::vector<std::uint32_t> a = {mult(zero, zero), addiu(t0, t0, 1)};
        for (std::uint32_t w : selectTarget()) a.push_back(w);
        for (std::uint32_t w : {sw(t5, 0, s2), j(kOther), nop()}) a.push_back(w);
        place(cpu, kCode, a);
        place(cpu, kOther, {addiu(t1, t1, 1), addiu(t2, t2, 1), j(kCode), nop()});
        brackenfold::test::setPc(cpu, kCode);
        aimAt(cpu, kOther);
    };
    const auto ends = onEveryBackend(load, [](R3000Cpu& cpu) { runExactly(cpu, 14u * kPasses); });
    for (const Ending& e : ends) {
        EXPECT_EQ(e.registers.gpr[t0], kPasses);
        EXPECT_EQ(e.registers.gpr[t1], (kRewriteAt - 1) + 100 * (kPasses - kRewriteAt + 1));
        EXPECT_EQ(e.registers.pc, kCode);
    }
    EXPECT_GT(ends[2].nativeInstructions, 10u * kRewriteAt);
}

// A store into the running block's own next word, on the cached back-end by
// the interpreter's general path, on the compiler by the first region of a
// walk (after an interpreted MULT) or, under a write watch, by the general
// path too: the walk must end there and run the new word in this pass.
TEST(StaleCode, AStoreIntoTheRunningBlocksNextWordRunsTheNewWord) {
    for (bool watched : {false, true}) {
        SCOPED_TRACE(watched);
        auto load = [](R3000Cpu& cpu) {
            std::vector<std::uint32_t> a = {mult(zero, zero), addiu(t0, t0, 1)};
            for (std::uint32_t w : selectTarget()) a.push_back(w);
            // sw at +28; the rewritten ADDIU at +32
            for (std::uint32_t w : {sw(t5, 0, s2), addiu(t1, t1, 1), addiu(t2, t2, 1), j(kCode), nop()}) a.push_back(w);
            place(cpu, kCode, a);
            brackenfold::test::setPc(cpu, kCode);
            aimAt(cpu, kCode + 32);
        };
        const auto ends = onEveryBackend(
            load, [](R3000Cpu& cpu) { runExactly(cpu, 12u * kPasses); }, watched);
        for (const Ending& e : ends) {
            EXPECT_EQ(e.registers.gpr[t0], kPasses);
            EXPECT_EQ(e.registers.gpr[t1], (kRewriteAt - 1) + 100 * (kPasses - kRewriteAt + 1));
            EXPECT_EQ(e.registers.gpr[t2], kPasses);
        }
        EXPECT_GT(ends[2].nativeInstructions, 5u * kRewriteAt);
    }
}

// The same with no interpreted instruction in the loop: the store region
// runs inside a chain of regions (reached through a link), and its block must
// be found stale there.
TEST(StaleCode, AChainedStoreIntoItsOwnBlockEndsTheChainBeforeTheOldWord) {
    auto load = [](R3000Cpu& cpu) {
        std::vector<std::uint32_t> a = {addiu(t0, t0, 1)};
        for (std::uint32_t w : selectTarget()) a.push_back(w);
        // sw at +24; the rewritten ADDIU at +28
        for (std::uint32_t w : {sw(t5, 0, s2), addiu(t1, t1, 1), addiu(t2, t2, 1), j(kCode), nop()}) a.push_back(w);
        place(cpu, kCode, a);
        brackenfold::test::setPc(cpu, kCode);
        aimAt(cpu, kCode + 28);
    };
    const auto ends = onEveryBackend(load, [](R3000Cpu& cpu) { runExactly(cpu, 11u * kPasses); });
    for (const Ending& e : ends) {
        EXPECT_EQ(e.registers.gpr[t0], kPasses);
        EXPECT_EQ(e.registers.gpr[t1], (kRewriteAt - 1) + 100 * (kPasses - kRewriteAt + 1));
    }
    EXPECT_GT(ends[2].nativeInstructions, 10u * kRewriteAt);
}

// A block that starts 8 bytes before a page boundary: a store (from another
// block) into its second page must make it stale like one into its first.
TEST(StaleCode, AWriteToABlocksSecondPageMakesItStale) {
    constexpr std::uint32_t kSpan = kOther - 8; // two words in page 16, the rest in page 17
    auto load = [](R3000Cpu& cpu) {
        place(cpu, kSpan, {addiu(t0, t0, 1), addiu(t3, t3, 1), addiu(t1, t1, 1), addiu(t2, t2, 1), j(kThird), nop()});
        std::vector<std::uint32_t> w = selectTarget();
        for (std::uint32_t word : {sw(t5, 0, s2), j(kSpan), nop()}) w.push_back(word);
        place(cpu, kThird, w);
        brackenfold::test::setPc(cpu, kSpan);
        aimAt(cpu, kOther); // the block's third word
    };
    const auto ends = onEveryBackend(load, [](R3000Cpu& cpu) { runExactly(cpu, 14u * kPasses); });
    for (const Ending& e : ends) {
        EXPECT_EQ(e.registers.gpr[t0], kPasses);
        // Rewritten after the block ran on pass kRewriteAt: new from the next.
        EXPECT_EQ(e.registers.gpr[t1], kRewriteAt + 100 * (kPasses - kRewriteAt));
    }
    EXPECT_GT(ends[2].nativeInstructions, 10u * kRewriteAt);
}

// C -> A -> B -> C, all compiled and linked to each other. Between two run
// calls the host rewrites B's first word by a bulk write (as a DMA does):
// the link from A into B's old code must not be followed.
TEST(StaleCode, CodeRewrittenByABulkWriteIsNotReachedThroughAnOldLink) {
    auto load = [](R3000Cpu& cpu) {
        place(cpu, kCode, {addiu(t3, t3, 1), j(kThird), nop()});
        place(cpu, kThird, {addiu(t0, t0, 1), j(kOther), nop()});
        place(cpu, kOther, {addiu(t1, t1, 1), addiu(t2, t2, 1), j(kCode), nop()});
        brackenfold::test::setPc(cpu, kCode);
    };
    auto drive = [](R3000Cpu& cpu) {
        // One stop-point set for both calls, as the session keeps it: links
        // made in the first call stay good for the second unless code changed.
        GuestAddressSet stops;
        stops.insert(0x80090000);
        runExactly(cpu, 10u * kPasses, stops);
        ASSERT_EQ(cpu.registers().pc, kCode);
        const std::uint32_t word = addiu(t1, t1, 100);
        std::uint8_t bytes[4];
        std::memcpy(bytes, &word, 4);
        ASSERT_TRUE(cpu.writeBlock(kOther, bytes));
        runExactly(cpu, 10u * kPasses, stops);
    };
    const auto ends = onEveryBackend(load, drive);
    for (const Ending& e : ends) {
        EXPECT_EQ(e.registers.gpr[t0], 2 * kPasses);
        EXPECT_EQ(e.registers.gpr[t1], kPasses + 100 * kPasses);
    }
    EXPECT_GT(ends[2].nativeInstructions, 10u * kPasses);
}

// C -> A -> B -> C, compiled and linked under the first epoch after the
// count came round. B's first word is rewritten and B is reached on its own,
// so that it is dropped and built again (not compiled yet), while A keeps
// its link into B's old code. The epoch is then set to its last value (a
// guest that stores into a page with code gets there in minutes), so the
// next change brings it round to the epoch A's link was made under: that
// link must not be followed (B's old code and block are gone), B's new word
// runs.
TEST(StaleCode, ALinkIntoADroppedBlockIsNotFollowedWhenTheEpochComesRound) {
    auto load = [](R3000Cpu& cpu) {
        place(cpu, kCode, {addiu(t3, t3, 1), j(kThird), nop()});
        place(cpu, kThird, {addiu(t0, t0, 1), j(kOther), nop()});
        place(cpu, kOther, {addiu(t1, t1, 1), addiu(t2, t2, 1), j(kCode), nop()});
        brackenfold::test::setPc(cpu, kCode);
        cpu.setLinkEpoch(0xFFFFFFFF);
    };
    auto drive = [](R3000Cpu& cpu) {
        GuestAddressSet stops;
        stops.insert(0x80090000);
        runExactly(cpu, 10u * kPasses, stops);
        ASSERT_EQ(cpu.registers().pc, kCode);
        if (cpu.backend() == CpuBackend::NativeRecompiler) {
            ASSERT_EQ(cpu.linkEpoch(), 1u);
        }
        const std::uint32_t word = addiu(t1, t1, 100);
        std::uint8_t bytes[4];
        std::memcpy(bytes, &word, 4);
        ASSERT_TRUE(cpu.writeBlock(kOther, bytes));
        brackenfold::test::setPc(cpu, kOther);
        runExactly(cpu, 4, stops);
        ASSERT_EQ(cpu.registers().pc, kCode);
        cpu.setLinkEpoch(0xFFFFFFFF);
        runExactly(cpu, 10u * kPasses, stops);
    };
    const auto ends = onEveryBackend(load, drive);
    for (const Ending& e : ends) {
        EXPECT_EQ(e.registers.gpr[t0], 2 * kPasses);
        EXPECT_EQ(e.registers.gpr[t1], kPasses + 100 + 100 * kPasses);
        EXPECT_EQ(e.registers.gpr[t2], 2 * kPasses + 1);
        EXPECT_EQ(e.registers.pc, kCode);
    }
    // Linked again after the count came round: the last passes ran compiled.
    EXPECT_GT(ends[2].nativeInstructions, 10u * kPasses + 5u * kPasses);
}

} // namespace
