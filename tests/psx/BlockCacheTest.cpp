// The decoded-block cache: where blocks begin and end, the pages they record,
// invalidation by every write path, promotion to native code, and code that
// rewrites itself (by stores, by writeBlock and by DMA) running its new words
// under every back-end.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "brackenfold/psx/DecodedBlock.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"
#include "support/MipsEncode.hpp"

namespace {

using brackenfold::psx::CpuBackend;
using brackenfold::psx::DecodedBlock;
using brackenfold::psx::GuestAddressSet;
using brackenfold::psx::GuestStop;
using brackenfold::psx::GuestStopReason;
using brackenfold::psx::R3000Cpu;
using namespace mips;

constexpr CpuBackend kBackends[] = {CpuBackend::Interpreter, CpuBackend::CachedRecompiler,
                                    CpuBackend::NativeRecompiler};

std::uint32_t reasonOf(GuestStopReason r) { return static_cast<std::uint32_t>(r); }

TEST(BlockCache, BlocksEndWhereTheRulesSay) {
    struct Case {
        const char* name;
        std::uint32_t start;
        std::vector<std::uint32_t> words;
        std::size_t expectedLength;
        std::vector<std::uint16_t> pages;
    };
    std::vector<std::uint32_t> sixtyFour(63, addiu(t0, t0, 1));
    sixtyFour.push_back(bne(t0, zero, -4)); // 64th: kept without its delay slot
    sixtyFour.push_back(addiu(t1, t1, 1));
    std::vector<std::uint32_t> long70(70, addiu(t0, t0, 1));
    const std::vector<Case> cases = {
        {"a branch takes its delay slot", 0x80010000, {addiu(t0, t0, 1), bne(t0, zero, -2), nop(), addiu(t1, t1, 1)}, 3, {16}},
        {"syscall ends the block after it", 0x80010000, {addiu(t0, t0, 1), syscall(), addiu(t1, t1, 1)}, 2, {16}},
        {"break ends the block after it", 0x80010000, {brk(), addiu(t1, t1, 1)}, 1, {16}},
        {"loads, stores and coprocessors do not end it", 0x80010000,
         {lw(t0, 0, s0), sw(t0, 4, s0), mult(t0, t0), 0x48020000u /* mfc2 */, 0x40026000u /* mfc0 */, jr(ra), nop()}, 7, {16}},
        {"across a page boundary: two pages", 0x80010FF8,
         {addiu(t0, t0, 1), addiu(t0, t0, 1), addiu(t0, t0, 1), syscall()}, 4, {16, 17}},
        {"at most 64 instructions", 0x80010000, long70, 64, {16}},
        {"a branch in 64th place ends it without its delay slot", 0x80010000, sixtyFour, 64, {16}},
        {"a RAM mirror is keyed apart but shares the pages", 0x00210000, {jr(ra), nop()}, 2, {16}},
        {"jumps end the block after their delay slot", 0xA0010000, {j(0x80010000), addiu(t0, t0, 1), nop()}, 2, {16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R3000Cpu cpu;
        ASSERT_TRUE(brackenfold::test::placeWords(cpu, c.start, c.words));
        const DecodedBlock* block = cpu.lookupBlock(c.start);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->instructions.size(), c.expectedLength);
        ASSERT_EQ(block->pageCount, c.pages.size());
        for (std::size_t i = 0; i < c.pages.size(); ++i) {
            EXPECT_EQ(block->pages[i].page, c.pages[i]);
            EXPECT_EQ(block->pages[i].generation, cpu.pageGeneration()[c.pages[i]]);
            EXPECT_EQ(cpu.pageHasCode()[c.pages[i]], 1);
        }
        for (std::size_t i = 0; i < block->instructions.size(); ++i) {
            EXPECT_EQ(block->instructions[i].pc, c.start + 4 * static_cast<std::uint32_t>(i));
            EXPECT_EQ(block->instructions[i].word, c.words[i]);
        }
        EXPECT_EQ(cpu.statistics().guest_recompiler_blocks, 1u);
        EXPECT_EQ(cpu.lookupBlock(c.start), block); // found again, not rebuilt
        EXPECT_EQ(cpu.statistics().guest_recompiler_blocks, 1u);
    }
}

TEST(BlockCache, NoBlockOutsideAlignedRam) {
    R3000Cpu cpu;
    for (const std::uint32_t pc : {0x80010002u, 0x80010001u, 0xBFC00000u, 0x1F800000u, 0x9F800000u, 0x1F801000u,
                                   0x00800000u, 0x30000000u, 0xC0000000u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(pc);
        EXPECT_EQ(cpu.lookupBlock(pc), nullptr);
    }
    EXPECT_EQ(cpu.statistics().guest_recompiler_blocks, 0u);
    // 0x807FFFFC is the last word of the RAM window: a block of one.
    ASSERT_TRUE(cpu.write32(0x807FFFFC, addiu(t0, t0, 1)));
    const DecodedBlock* last = cpu.lookupBlock(0x807FFFFC);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->instructions.size(), 1u);
}

// Every write path that covers a page with code makes its blocks stale; the
// next lookup rebuilds them from the new words.
TEST(BlockCache, EveryWritePathInvalidates) {
    enum class Path { Store, WriteBlock, Write8, NativeStore, Reset };
    for (const Path path : {Path::Store, Path::WriteBlock, Path::Write8, Path::NativeStore, Path::Reset}) {
        SCOPED_TRACE(static_cast<int>(path));
        R3000Cpu cpu;
        cpu.setBackend(path == Path::NativeStore ? CpuBackend::NativeRecompiler : CpuBackend::CachedRecompiler);
        // The block under test at 0x80010800; a store routine on another page,
        // at 0x80012000, writes v0 to the word at s0.
        ASSERT_TRUE(brackenfold::test::placeWords(cpu, 0x80010800, std::vector<std::uint32_t>{addiu(t0, t0, 1), jr(ra), nop()}));
        ASSERT_TRUE(brackenfold::test::placeWords(
            cpu, 0x80012000,
            std::vector<std::uint32_t>{addiu(t1, t1, 1), sw(v0, 0, s0), jr(ra), nop()}));
        DecodedBlock* before = cpu.lookupBlock(0x80010800);
        ASSERT_NE(before, nullptr);
        const std::uint32_t generation = cpu.pageGeneration()[16];
        const std::uint32_t newWord = addiu(t0, t0, 7);
        GuestAddressSet none;
        switch (path) {
        case Path::Store:
        case Path::NativeStore: {
            auto& r = cpu.registers();
            r.gpr[s0] = 0x80010800;
            r.gpr[v0] = newWord;
            // The native store only runs once the routine is compiled (17th
            // lookup): call it that often, restoring the word in between.
            const int calls = path == Path::NativeStore ? 18 : 1;
            for (int k = 0; k < calls; ++k) {
                if (k + 1 < calls) r.gpr[v0] = addiu(t0, t0, 1);
                else r.gpr[v0] = newWord;
                r.gpr[ra] = brackenfold::psx::kGuestCallReturnSentinel;
                brackenfold::test::setPc(cpu, 0x80012000);
                const GuestStop stop = cpu.run(100, none);
                ASSERT_EQ(stop.pc, brackenfold::psx::kGuestCallReturnSentinel);
            }
            if (path == Path::NativeStore) {
                EXPECT_EQ(cpu.statistics().guest_native_stores, 2u); // calls 17 and 18
            }
            break;
        }
        case Path::WriteBlock:
            ASSERT_TRUE(brackenfold::test::placeWords(cpu, 0x80010800, std::vector<std::uint32_t>{newWord}));
            break;
        case Path::Write8:
            ASSERT_TRUE(cpu.write8(0x80010800, newWord & 0xFF));
            break;
        case Path::Reset:
            ASSERT_TRUE(cpu.writeBlock(0x80010800, std::vector<std::uint8_t>{
                                                      static_cast<std::uint8_t>(newWord), static_cast<std::uint8_t>(newWord >> 8),
                                                      static_cast<std::uint8_t>(newWord >> 16), static_cast<std::uint8_t>(newWord >> 24)}));
            cpu.resetCodeCaches();
            EXPECT_TRUE(cpu.blocks().empty());
            break;
        }
        if (path != Path::Reset) {
            EXPECT_GT(cpu.pageGeneration()[16], generation);
        }
        const DecodedBlock* after = cpu.lookupBlock(0x80010800);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->instructions[0].word & 0xFF, newWord & 0xFF);
    }
}

// Promotion: the 17th lookup compiles, not the 16th; the cached back-end
// never compiles.
TEST(BlockCache, NativeCodeOnTheSeventeenthLookup) {
    for (const CpuBackend backend : {CpuBackend::CachedRecompiler, CpuBackend::NativeRecompiler}) {
        R3000Cpu cpu;
        cpu.setBackend(backend);
        // A loop of one block, left through a stop point after each pass.
        ASSERT_TRUE(brackenfold::test::placeCode(
            cpu, 0x80010000, {addiu(t0, t0, 1), addiu(t1, t1, 2), j(0x80010000), addiu(t2, t2, 3)}));
        GuestAddressSet stops;
        stops.insert(0x80010000);
        for (int pass = 1; pass <= 20; ++pass) {
            cpu.run(100, stops);
            const DecodedBlock* block = cpu.blocks().at(0x80010000).get();
            const bool compiled = block->native != nullptr;
            if (backend == CpuBackend::CachedRecompiler) {
                EXPECT_FALSE(compiled);
                EXPECT_EQ(block->runCount, 0u);
            } else {
                EXPECT_EQ(compiled, pass >= 17) << pass;
                EXPECT_EQ(block->runCount, pass >= 17 ? 17u : static_cast<unsigned>(pass));
            }
        }
        EXPECT_EQ(cpu.registers().gpr[t0], 20u);
        EXPECT_EQ(cpu.registers().gpr[t2], 60u);
        const auto& s = cpu.statistics();
        EXPECT_EQ(s.guest_recompiler_blocks, 1u);
        EXPECT_EQ(s.guest_recompiler_instructions, 80u);
        if (backend == CpuBackend::NativeRecompiler) {
            EXPECT_EQ(s.guest_native_blocks, 1u);
            EXPECT_EQ(s.guest_native_regions, 1u);
            EXPECT_EQ(s.guest_native_instructions, 16u); // passes 17 to 20
            EXPECT_EQ(s.guest_native_control_flows, 4u);
            EXPECT_EQ(s.fallbackOpcodes[0x09], 16u * 3);
            EXPECT_EQ(s.fallbackOpcodes[0x02], 16u);
        } else {
            EXPECT_EQ(s.guest_native_instructions, 0u);
            EXPECT_EQ(s.fallbackOpcodes[0x09], 0u);
        }
    }
}

// A budget that ends between a branch in 64th place and its delay slot: the
// next run looks the delay slot up as a block of its own and goes on.
TEST(BlockCache, BranchInSixtyFourthPlaceRunsItsDelaySlotNext) {
    for (const CpuBackend backend : kBackends) {
        R3000Cpu cpu;
        cpu.setBackend(backend);
        std::vector<std::uint32_t> words(63, addiu(t0, t0, 1));
        words.push_back(j(0x80010400));
        words.push_back(addiu(t1, t1, 5)); // the delay slot, at 0x80010100
        ASSERT_TRUE(brackenfold::test::placeWords(cpu, 0x80010000, words));
        ASSERT_TRUE(brackenfold::test::placeWords(cpu, 0x80010400, std::vector<std::uint32_t>{brk()}));
        brackenfold::test::setPc(cpu, 0x80010000);
        GuestAddressSet none;
        const GuestStop stop = cpu.run(1000, none);
        EXPECT_EQ(stop.reason, reasonOf(GuestStopReason::Breakpoint));
        EXPECT_EQ(stop.executed, 66u);
        EXPECT_EQ(cpu.registers().gpr[t0], 63u);
        EXPECT_EQ(cpu.registers().gpr[t1], 5u);
        if (backend != CpuBackend::Interpreter) {
            EXPECT_EQ(cpu.blocks().at(0x80010000)->instructions.size(), 64u);
            EXPECT_EQ(cpu.blocks().count(0x80010100), 1u);
        }
    }
}

// Self-modifying code under every back-end: a loop whose body the program
// itself rewrites with a store; code loaded over old code by writeBlock
// between runs; and code overwritten by the ordering-table DMA, which the
// program starts from inside the loop. The new words must run each time.
TEST(BlockCache, RewrittenCodeRunsItsNewWords) {
    constexpr std::uint32_t kCode = 0x80010000;
    constexpr std::uint32_t kBody = kCode + 0x10;
    for (const CpuBackend backend : kBackends) {
        SCOPED_TRACE(static_cast<int>(backend));
        // The guest rewrites its loop body after 40 passes: "addiu t0, t0, 1"
        // becomes "addiu t0, t0, 100".
        {
            R3000Cpu cpu;
            cpu.setBackend(backend);
            ASSERT_TRUE(brackenfold::test::placeCode(cpu, kCode, {
                lui(s0, 0x8001),              // 0x00
                ori(s0, s0, kBody & 0xFFFF),  // 0x04
                lui(s1, 0x2508),              // 0x08: s1 = addiu t0, t0, 100
                ori(s1, s1, 100),             // 0x0C
                addiu(t0, t0, 1),             // 0x10 body (rewritten)
                addiu(t1, t1, 1),             // 0x14
                addiu(t2, zero, 40),          // 0x18
                bne(t1, t2, 2),               // 0x1C: after 40 passes, fall into the store
                nop(),                        // 0x20
                sw(s1, 0, s0),                // 0x24
                slti(t3, t1, 60),             // 0x28
                bne(t3, zero, -8),            // 0x2C: back to the body while t1 < 60
                nop(),                        // 0x30
                brk(),                        // 0x34
            }));
            GuestAddressSet none;
            const GuestStop stop = cpu.run(100'000, none);
            ASSERT_EQ(stop.reason, reasonOf(GuestStopReason::Breakpoint));
            EXPECT_EQ(cpu.registers().gpr[t0], 40u + 20u * 100u);
        }
        // writeBlock loads a new routine over a hot one between runs.
        {
            R3000Cpu cpu;
            cpu.setBackend(backend);
            ASSERT_TRUE(brackenfold::test::placeCode(cpu, kCode, {addiu(v0, v0, 1), jr(ra), nop()}));
            GuestAddressSet none;
            auto call = [&] {
                cpu.registers().gpr[ra] = brackenfold::psx::kGuestCallReturnSentinel;
                brackenfold::test::setPc(cpu, kCode);
                return cpu.run(100, none);
            };
            for (int k = 0; k < 30; ++k) ASSERT_EQ(call().executed, 3u);
            EXPECT_EQ(cpu.registers().gpr[v0], 30u);
            ASSERT_TRUE(brackenfold::test::placeWords(cpu, kCode, std::vector<std::uint32_t>{addiu(v0, v0, 1000), addiu(v1, v1, 1), jr(ra), nop()}));
            for (int k = 0; k < 30; ++k) ASSERT_EQ(call().executed, 4u);
            EXPECT_EQ(cpu.registers().gpr[v0], 30u + 30u * 1000u);
            EXPECT_EQ(cpu.registers().gpr[v1], 30u);
        }
        // The ordering-table DMA clears the words of a hot loop with its
        // list links (which are not instructions this CPU runs): the next
        // pass must stop on them.
        {
            R3000Cpu cpu;
            cpu.setBackend(backend);
            brackenfold::psx::GpuCommandBridge bridge([](bool, std::uint32_t) {}, &cpu);
            cpu.attachDevice(&bridge);
            ASSERT_TRUE(brackenfold::test::placeCode(cpu, kCode, {
                lui(s0, 0x1F80),              // 0x00: the DMA registers
                addiu(t0, t0, 1),             // 0x04: loop body (cleared by the DMA)
                addiu(t1, t1, 1),             // 0x08
                slti(t3, t1, 50),             // 0x0C
                bne(t3, zero, -4),            // 0x10
                nop(),                        // 0x14
                lui(t4, 0x8001),              // 0x18: madr = 0x80010008 (the list runs down from here)
                ori(t4, t4, 0x0008),
                sw(t4, 0x10E0, s0),
                addiu(t5, zero, 2),           // bcr = 2 words: 0x80010008, 0x80010004
                sw(t5, 0x10E4, s0),
                lui(t6, 0x1100),              // chcr = 0x11000002: start
                ori(t6, t6, 0x0002),
                sw(t6, 0x10E8, s0),
                j(kCode + 4),                 // back into the (now cleared) body
                nop(),
            }));
            GuestAddressSet none;
            GuestStop stop{};
            for (int k = 0; k < 10 && stop.reason == 0; ++k) stop = cpu.run(100'000, none);
            EXPECT_EQ(stop.reason, reasonOf(GuestStopReason::UnsupportedInstruction));
            EXPECT_EQ(stop.pc, kCode + 4);
            EXPECT_EQ(stop.instruction, 0x00FFFFFFu); // the list's end marker
            EXPECT_EQ(cpu.registers().gpr[t0], 50u);
        }
    }
}

} // namespace
