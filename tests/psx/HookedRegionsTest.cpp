// Guest hooks and compiled code: a hooked instruction is never part of a
// compiled region, so regions need no hook test when they run; a change of
// the hook set (a table rebuilt with other hooks, hooks turned on and off)
// reaches blocks compiled before it. Every back-end must leave the same
// state, and the hook's handler must run exactly on the passes where the
// hook is installed and live.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "brackenfold/hooks/HookTable.hpp"
#include "brackenfold/psx/DecodedBlock.hpp"
#include "brackenfold/psx/NativeBlock.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"
#include "support/MipsEncode.hpp"

namespace {

using brackenfold::game::GuestHook;
using brackenfold::game::HookContext;
using brackenfold::game::HookTable;
using brackenfold::psx::CpuBackend;
using brackenfold::psx::CpuRegisterBlock;
using brackenfold::psx::GuestAddressSet;
using brackenfold::psx::GuestStop;
using brackenfold::psx::R3000Cpu;
using namespace mips;

constexpr CpuBackend kBackends[] = {CpuBackend::Interpreter, CpuBackend::CachedRecompiler,
                                    CpuBackend::NativeRecompiler};
constexpr std::uint32_t kCode = 0x80010000;
constexpr std::uint32_t kHooked = kCode + 4;

// Counts its calls in s5 (dropping a load in flight into s5, as handlers
// must) and lets the game go on.
std::uint32_t countCall(CpuRegisterBlock* r, HookContext*, R3000Cpu&, std::uint32_t resumePc, const void*) {
    r->gpr[s5] += 1;
    if (r->currentLoad.reg == s5) r->currentLoad.valid = 0;
    if (r->nextLoad.reg == s5) r->nextLoad.valid = 0;
    return resumePc;
}

// Counts its calls in s6, for a hook that must not run.
std::uint32_t countOther(CpuRegisterBlock* r, HookContext*, R3000Cpu&, std::uint32_t resumePc, const void*) {
    r->gpr[s6] += 1;
    return resumePc;
}

// Hooks the loop never reaches, and optionally the one it does.
std::vector<GuestHook> hookSet(bool withLoopHook) {
    std::vector<GuestHook> hooks;
    if (withLoopHook) hooks.push_back({"loop", kHooked, kHooked + 8, countCall, nullptr});
    for (std::uint32_t k = 0; k < 40; ++k)
        hooks.push_back({"far", 0x80090000 + 0x100 * k, 0x80090008 + 0x100 * k, countCall, nullptr});
    return hooks;
}

// t0 counts passes up to t7; the hooked ADDIU t1 adds 2 unless its hook
// runs instead; each pass is six instructions either way (the hook's step
// stands for the hooked one).
void placeLoop(R3000Cpu& cpu, std::uint32_t passes) {
    ASSERT_TRUE(brackenfold::test::placeCode(
        cpu, kCode,
        {addiu(t0, t0, 1), addiu(t1, t1, 2), addiu(t2, t2, 3), addiu(t3, t3, 4), bne(t0, t7, -5), nop(), syscall()}));
    cpu.registers().gpr[t7] = passes;
}

void runPasses(R3000Cpu& cpu, std::uint32_t passes) {
    GuestAddressSet none;
    const GuestStop stop = cpu.run(6u * passes, none);
    ASSERT_EQ(stop.executed, 6u * passes);
    ASSERT_EQ(stop.reason, 0u);
    ASSERT_EQ(cpu.registers().pc, kCode);
}

TEST(HookedRegions, AHookedInstructionEndsARegionAndIsLeftOut) {
    R3000Cpu cpu;
    ASSERT_TRUE(brackenfold::test::placeWords(
        cpu, kCode,
        std::vector<std::uint32_t>{addiu(t0, t0, 1), addiu(t1, t1, 1), addiu(t2, t2, 1), addiu(t3, t3, 1),
                                   addiu(t4, t4, 1), addiu(t5, t5, 1), bne(t0, t1, 4), addiu(t6, t6, 1), syscall()}));
    const brackenfold::psx::DecodedBlock* block = cpu.lookupBlock(kCode);
    ASSERT_NE(block, nullptr);
    auto regions = [&](std::uint64_t hooked) {
        const auto code = brackenfold::psx::emitNativeCode(*block, hooked);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (std::uint32_t i = 0; i < 64; ++i)
            if (code.entries[i].count != 0) out.emplace_back(i, code.entries[i].count);
        return out;
    };
    using Regions = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(regions(0), (Regions{{0, 8}}));
    // Hooked third ADDIU: two before it, the rest after it.
    EXPECT_EQ(regions(1u << 2), (Regions{{0, 2}, {3, 5}}));
    // A hooked delay slot keeps its branch out too.
    EXPECT_EQ(regions(1u << 7), (Regions{{0, 6}}));
    // A hooked first instruction: the region starts after it.
    EXPECT_EQ(regions(1u << 0), (Regions{{1, 7}}));

    // The table's positions for the block, through every mirror of a word.
    auto table = std::make_unique<HookTable>();
    const std::vector<GuestHook> hooks = {{"a", 0xA0010008, 0xA0010010, countCall, nullptr},
                                          {"b", 0x8001001C, 0x80010024, countCall, nullptr}};
    table->rebuild(hooks);
    cpu.setHookTable(table.get());
    EXPECT_EQ(brackenfold::psx::hookedPositionsOf(cpu, *block), (1u << 2) | (1u << 7));
}

// The table's version names its set of hooked RAM words: rebuilding with the
// same words keeps it, any other set (of this or another table) gets a new one.
TEST(HookedRegions, TheTablesVersionChangesExactlyWithItsHookedWords) {
    auto a = std::make_unique<HookTable>();
    auto b = std::make_unique<HookTable>();
    EXPECT_EQ(a->version(), 0u);
    const std::vector<GuestHook> one = hookSet(false);
    const std::vector<GuestHook> two = hookSet(true);
    a->rebuild(one);
    const std::uint64_t first = a->version();
    EXPECT_NE(first, 0u);
    a->rebuild(std::vector<GuestHook>(one)); // same words from another vector
    EXPECT_EQ(a->version(), first);
    a->rebuild(two);
    EXPECT_NE(a->version(), first);
    const std::uint64_t second = a->version();
    b->rebuild(one);
    EXPECT_NE(b->version(), first);
    EXPECT_NE(b->version(), second);
    // One word fewer, and the same number of words but one moved.
    std::vector<GuestHook> fewer(two.begin(), two.end() - 1);
    a->rebuild(fewer);
    EXPECT_NE(a->version(), second);
    const std::uint64_t third = a->version();
    std::vector<GuestHook> moved = fewer;
    moved.back().pc += 4;
    a->rebuild(moved);
    EXPECT_NE(a->version(), third);
    // Hooks outside RAM are no compiled code's concern.
    const std::uint64_t fourth = a->version();
    moved.push_back({"bios", 0xBFC00100, 0xBFC00108, countCall, nullptr});
    a->rebuild(moved);
    EXPECT_EQ(a->version(), fourth);
}

// A loop run hot on every back-end through changes of the hook set: hooks
// far away only, then the loop's own hook installed, then all hooks off
// (the hooked ADDIU runs again), on again, and the loop's hook removed.
TEST(HookedRegions, HookSetChangesReachCompiledAndLinkedCode) {
    std::vector<CpuRegisterBlock> ends;
    for (CpuBackend backend : kBackends) {
        SCOPED_TRACE(static_cast<int>(backend));
        R3000Cpu cpu;
        cpu.setBackend(backend);
        auto table = std::make_unique<HookTable>();
        const std::vector<GuestHook> far = hookSet(false);
        const std::vector<GuestHook> all = hookSet(true);
        table->rebuild(far);
        table->highRate = 1;
        cpu.setHookTable(table.get());
        placeLoop(cpu, 600);
        runPasses(cpu, 150);
        table->rebuild(all);
        runPasses(cpu, 150);
        EXPECT_EQ(cpu.registers().gpr[s5], 150u);
        table->highRate = 0;
        runPasses(cpu, 100);
        table->highRate = 1;
        runPasses(cpu, 100);
        table->rebuild(far);
        GuestAddressSet none;
        const GuestStop stop = cpu.run(1'000'000, none);
        EXPECT_EQ(stop.reason, static_cast<std::uint32_t>(brackenfold::psx::GuestStopReason::Syscall));
        const CpuRegisterBlock& r = cpu.registers();
        EXPECT_EQ(r.gpr[t0], 600u);
        EXPECT_EQ(r.gpr[s5], 250u);
        EXPECT_EQ(r.gpr[t1], 2u * 350);
        EXPECT_EQ(r.gpr[t2], 3u * 600);
        if (backend == CpuBackend::NativeRecompiler) {
            // The loop ran compiled under every set: at least the three
            // instructions after the hook's delay slot (where the hook
            // resumes) in each of its 500 hot passes.
            EXPECT_GT(cpu.statistics().guest_native_instructions, 3u * 500);
        }
        ends.push_back(r);
    }
    for (std::size_t k = 1; k < ends.size(); ++k)
        EXPECT_EQ(std::memcmp(&ends[k], &ends[0], sizeof(CpuRegisterBlock)), 0) << "back-end " << k;
}

// A run ends right after a hook's entry; before the next run the live hook
// list is refreshed as the session does when hooks arrive: the records
// rewritten and sorted in place (the new hook sorts first and takes the
// entered one's place), or the list grown into new storage; the table is
// rebuilt. The pending hook still completes as the hook it entered: its
// handler runs and the game goes on at its resume pc.
TEST(HookedRegions, APendingHookCompletesAsTheHookItEnteredAfterTheLiveListIsRefreshed) {
    constexpr std::uint32_t kResume = kCode + 0x40;
    constexpr std::uint32_t kOtherResume = kCode + 0x80;
    const GuestHook entered{"entered", kHooked, kResume, countCall, nullptr};
    const GuestHook arrived{"arrived", 0x8000F000, kOtherResume, countOther, nullptr};
    for (bool grown : {false, true}) {
        SCOPED_TRACE(grown);
        for (CpuBackend backend : kBackends) {
            SCOPED_TRACE(static_cast<int>(backend));
            R3000Cpu cpu;
            cpu.setBackend(backend);
            // The hooked ADDIU t1 never runs; ADDIU t2 is the hook's delay slot.
            ASSERT_TRUE(brackenfold::test::placeWords(
                cpu, kResume, std::vector<std::uint32_t>{addiu(t4, t4, 1), addiu(t4, t4, 1), syscall()}));
            ASSERT_TRUE(brackenfold::test::placeWords(
                cpu, kOtherResume, std::vector<std::uint32_t>{addiu(t5, t5, 1), addiu(t5, t5, 1), syscall()}));
            ASSERT_TRUE(brackenfold::test::placeCode(
                cpu, kCode, {addiu(t0, t0, 1), addiu(t1, t1, 2), addiu(t2, t2, 3), addiu(t3, t3, 4), syscall()}));
            // Room for two records, one live, as the session sizes the list.
            auto live = std::make_unique<std::vector<GuestHook>>(2);
            (*live)[0] = entered;
            auto table = std::make_unique<HookTable>();
            table->rebuild(*live, 1);
            table->highRate = 1;
            cpu.setHookTable(table.get());
            GuestAddressSet none;
            ASSERT_EQ(cpu.run(2, none).executed, 2u);
            ASSERT_NE(cpu.pendingHook(), nullptr);
            ASSERT_EQ(cpu.registers().pc, kHooked + 4);

            if (grown) {
                auto next = std::make_unique<std::vector<GuestHook>>(std::vector<GuestHook>{arrived, entered});
                table->rebuild(*next);
                live = std::move(next); // the old records are freed
            } else {
                (*live)[0] = arrived;
                (*live)[1] = entered;
                table->rebuild(*live, 2);
            }
            const GuestStop stop = cpu.run(3, none);
            EXPECT_EQ(stop.executed, 3u);
            const CpuRegisterBlock& r = cpu.registers();
            EXPECT_EQ(r.gpr[s5], 1u); // the entered hook's handler
            EXPECT_EQ(r.gpr[s6], 0u);
            EXPECT_EQ(r.gpr[t0], 1u);
            EXPECT_EQ(r.gpr[t1], 0u);
            EXPECT_EQ(r.gpr[t2], 3u);
            EXPECT_EQ(r.gpr[t4], 2u); // went on at its resume pc
            EXPECT_EQ(r.gpr[t5], 0u);
            EXPECT_EQ(r.pc, kResume + 8);
            EXPECT_EQ(cpu.pendingHook(), nullptr);
        }
    }
}

// C -> A -> B -> C, compiled and linked to each other with hooks live but
// none on them; between two run calls (one stop-point set, as the session
// keeps it) B's first word gets a hook: the link from A into B's old code
// must not be followed, B's hook runs on every pass from then on.
TEST(HookedRegions, AHookAddedBehindALinkIsNotRunOverByTheLink) {
    constexpr std::uint32_t kA = 0x80012000;
    constexpr std::uint32_t kB = 0x80011000;
    constexpr std::uint32_t kPasses = 300;
    std::vector<CpuRegisterBlock> ends;
    for (CpuBackend backend : kBackends) {
        SCOPED_TRACE(static_cast<int>(backend));
        R3000Cpu cpu;
        cpu.setBackend(backend);
        ASSERT_TRUE(brackenfold::test::placeCode(cpu, kCode, {addiu(t3, t3, 1), j(kA), nop()}));
        ASSERT_TRUE(brackenfold::test::placeWords(cpu, kA, std::vector<std::uint32_t>{addiu(t0, t0, 1), j(kB), nop()}));
        ASSERT_TRUE(brackenfold::test::placeWords(
            cpu, kB, std::vector<std::uint32_t>{addiu(t1, t1, 2), addiu(t2, t2, 3), j(kCode), nop()}));
        auto table = std::make_unique<HookTable>();
        std::vector<GuestHook> hooks = hookSet(false);
        table->rebuild(hooks);
        table->highRate = 1;
        cpu.setHookTable(table.get());
        GuestAddressSet stops;
        stops.insert(0x80090000);
        ASSERT_EQ(cpu.run(10u * kPasses, stops).executed, 10u * kPasses);
        ASSERT_EQ(cpu.registers().pc, kCode);
        std::vector<GuestHook> withB = hooks;
        withB.insert(withB.begin(), GuestHook{"b", kB, kB + 8, countCall, nullptr});
        table->rebuild(withB);
        ASSERT_EQ(cpu.run(10u * kPasses, stops).executed, 10u * kPasses);
        const CpuRegisterBlock& r = cpu.registers();
        EXPECT_EQ(r.gpr[t0], 2 * kPasses);
        EXPECT_EQ(r.gpr[t1], 2 * kPasses);
        EXPECT_EQ(r.gpr[s5], kPasses);
        EXPECT_EQ(r.gpr[t2], 3 * 2 * kPasses);
        if (backend == CpuBackend::NativeRecompiler) {
            EXPECT_GT(cpu.statistics().guest_native_instructions, 8u * kPasses);
        }
        ends.push_back(r);
    }
    for (std::size_t k = 1; k < ends.size(); ++k)
        EXPECT_EQ(std::memcmp(&ends[k], &ends[0], sizeof(CpuRegisterBlock)), 0) << "back-end " << k;
}

// The benchmark's compiled C program with live hooks that it never reaches:
// in uneven slices every back-end stands at the same place with the same
// state, and the compiler runs most of it natively.
TEST(HookedRegions, ACompiledProgramUnderLiveHooksEndsAlikeOnEveryBackend) {
    R3000Cpu cpus[3];
    auto table = std::make_unique<HookTable>();
    const std::vector<GuestHook> far = hookSet(false);
    table->rebuild(far);
    table->highRate = 1;
    for (int k = 0; k < 3; ++k) {
        cpus[k].setBackend(kBackends[k]);
        cpus[k].setHookTable(table.get());
        ASSERT_TRUE(brackenfold::test::loadGuestProgram(cpus[k], "cpu_bound"));
    }
    GuestAddressSet none;
    const std::uint64_t slices[] = {7, 13, 1, 997, 2, 64, 50'000};
    for (int i = 0; i < 3'000; ++i) {
        const std::uint64_t slice = slices[i % 7];
        GuestStop stops[3];
        for (int k = 0; k < 3; ++k) stops[k] = cpus[k].run(slice, none);
        for (int k = 1; k < 3; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(stops[k].executed, slice) << "slice " << i;
            ASSERT_EQ(stops[k].pc, stops[0].pc) << "slice " << i;
            ASSERT_EQ(std::memcmp(&cpus[k].registers(), &cpus[0].registers(), sizeof(CpuRegisterBlock)), 0)
                << "slice " << i;
        }
    }
    const auto& s = cpus[2].statistics();
    EXPECT_GT(s.guest_native_instructions * 2, s.guest_recompiler_instructions);
    EXPECT_TRUE(cpus[2].ram() == cpus[0].ram());
}

} // namespace
