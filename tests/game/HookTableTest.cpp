/*
 * Checks how a guest program counter is matched to a hook. HookTable::rebuild indexes a list of
 * hooks and find answers with a pointer into that same list, so the list must outlive the table's
 * use of it. Lists of up to 128 hooks are hashed behind a bitmap of RAM words, while longer ones
 * are searched by halving. selectLiveHooks prepares such a list by keeping the hooks whose
 * fingerprint words are in guest RAM, and its count can be handed on to rebuild. The last test
 * covers register writes made by hook handlers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace {

using brackenfold::game::FingerprintedHook;
using brackenfold::game::GuestHook;
using brackenfold::game::HookContext;
using brackenfold::game::HookTable;

// The tests only look hooks up and never run them, so the last two pointers can be null.
GuestHook hookAt(std::uint32_t pc) { return GuestHook{"test", pc, pc + 8, nullptr, nullptr}; }

// Sorting by pc gives the order a binary search needs. The list is taken by value, so the caller's
// order is not changed.
std::vector<GuestHook> hooksAt(std::vector<std::uint32_t> pcs) {
    std::sort(pcs.begin(), pcs.end());
    std::vector<GuestHook> hooks;
    for (std::uint32_t pc : pcs) hooks.push_back(hookAt(pc));
    return hooks;
}

// The KSEG0 pc of RAM word w above 0x80010000 whose hash slot is `slot`.
std::uint32_t pcWithSlot(std::uint32_t slot, std::uint32_t round = 0) {
    // 177 is odd, so multiplying by it maps 256 consecutive words onto 256 different slots, and
    // each round has exactly one pc for a slot.
    for (std::uint32_t w = 0; w < 256; ++w) {
        // A round moves on by 256 words, or 1024 bytes, which leaves the slot unchanged. For slot
        // 255 the word is 175, since 175 * 177 = 30975 = 120 * 256 + 255, giving 0x800102BC in
        // round 0 and 0x800106BC in round 1.
        const std::uint32_t pc = 0x80010000 + 4 * (w + 256 * round);
        if (HookTable::hashSlot(pc) == slot) return pc;
    }
    return 0;
}

TEST(HookTable, NewTableIsEmptyAndInactive) {
    HookTable table;
    EXPECT_EQ(table.find(0x80010000), nullptr);
    EXPECT_EQ(table.count(), 0u);
    EXPECT_FALSE(table.active());
    EXPECT_EQ(table.context.tick, 1);
    EXPECT_EQ(table.context.retimeMultiplier, 0u);
    EXPECT_EQ(table.context.padding, 0);
    // A change to the fields that alters the size of the context stops the build here.
    static_assert(sizeof(HookContext) == 16);
    // The table counts as active through a context flag alone, with no hook installed.
    table.context.hudHidden = 1;
    EXPECT_TRUE(table.active());
}

TEST(HookTable, HashIsTheLowByteOfTheProduct) {
    // The product may overflow 32 bits without changing the slot, because 2^32 is a multiple of
    // 256. For 0xFFFFFFFC the word's low byte is 255, and 255 * 177 = 45135 leaves slot 79.
    for (std::uint32_t pc : {0x80010000u, 0x800A1234u & ~3u, 0x80000004u, 0xFFFFFFFCu})
        EXPECT_EQ(HookTable::hashSlot(pc), ((pc >> 2) * 177u) % 256u) << std::hex << pc;
}

TEST(HookTable, FindsInstalledPcsOnly) {
    const auto hooks = hooksAt({0x80010000, 0x80012340, 0x800A0000, 0x8009FDF0});
    HookTable table;
    table.rebuild(hooks);
    EXPECT_TRUE(table.hashed());
    // Comparing addresses shows that find returns the caller's own element and not a copy.
    for (const GuestHook& hook : hooks) EXPECT_EQ(table.find(hook.pc), &hook) << std::hex << hook.pc;
    // Mirrors share the bitmap bit but are not the installed pc.
    for (std::uint32_t pc : {0xA0012340u, 0x00012340u, 0x80212340u, 0x80012344u, 0x80012342u, 0x1F800000u})
        EXPECT_EQ(table.find(pc), nullptr) << std::hex << pc;
}

TEST(HookTable, CollisionsProbeUpwardAndWrapToSlotZero) {
    const std::uint32_t first = pcWithSlot(255);
    const std::uint32_t second = pcWithSlot(255, 1);
    const std::uint32_t third = pcWithSlot(255, 2);
    const std::uint32_t zeroSlot = pcWithSlot(0, 3);
    ASSERT_NE(first, 0u);
    ASSERT_EQ(HookTable::hashSlot(second), 255u);
    ASSERT_EQ(HookTable::hashSlot(zeroSlot), 0u);
    // Three pcs want slot 255 and a fourth wants slot 0. Placed in list order they take 255, 0, 1
    // and 2, so even the pc whose own slot is 0 has to be found by probing.
    const auto hooks = hooksAt({first, second, third, zeroSlot});
    HookTable table;
    table.rebuild(hooks);
    for (const GuestHook& hook : hooks) EXPECT_EQ(table.find(hook.pc), &hook) << std::hex << hook.pc;
    // Same slot but not installed: the bitmap answers.
    EXPECT_EQ(table.find(pcWithSlot(255, 4)), nullptr);
    // A mirror of a chained pc passes the bitmap and walks the chain to a miss.
    EXPECT_EQ(table.find(third - 0x80000000u), nullptr);
    EXPECT_EQ(table.find(second + 0x20000000u), nullptr);
}

TEST(HookTable, ManyHooksUseBinarySearch) {
    std::vector<std::uint32_t> pcs;
    // 200 hooks are more than the 128 the hash takes. They stand 12 bytes apart, so 0x80010004
    // below falls between two installed pcs.
    for (std::uint32_t i = 0; i < 200; ++i) pcs.push_back(0x80010000 + 12 * i);
    const auto hooks = hooksAt(pcs);
    HookTable table;
    table.rebuild(hooks);
    EXPECT_FALSE(table.hashed());
    for (const GuestHook& hook : hooks) EXPECT_EQ(table.find(hook.pc), &hook);
    EXPECT_EQ(table.find(0x80010004), nullptr);
    EXPECT_EQ(table.find(0xA0010000), nullptr);
    // Exactly at the limit the hash still holds every hook.
    table.rebuild(std::span<const GuestHook>(hooks).first(128));
    EXPECT_TRUE(table.hashed());
    EXPECT_EQ(table.find(hooks[127].pc), &hooks[127]);
    // This hook was found before the second rebuild, so a miss shows that nothing of the longer
    // list is left in the table.
    EXPECT_EQ(table.find(hooks[128].pc), nullptr);
}

TEST(HookTable, PcsOutsideRamUseTheRangeCheck) {
    for (bool many : {false, true}) {
        // The lowest and highest pcs lie outside RAM, where the RAM bitmap has no bit for them.
        // With 3 hooks the list is short enough for the hash; with 133 it is not.
        std::vector<std::uint32_t> pcs = {0x1F800010, 0x80010000, 0xBFC00180};
        if (many)
            for (std::uint32_t i = 0; i < 130; ++i) pcs.push_back(0x80020000 + 4 * i);
        const auto hooks = hooksAt(pcs);
        HookTable table;
        table.rebuild(hooks);
        EXPECT_NE(table.find(0x1F800010), nullptr) << many;
        EXPECT_NE(table.find(0xBFC00180), nullptr) << many;
        EXPECT_EQ(table.find(0x1F800014), nullptr) << many;
        EXPECT_EQ(table.find(0xBFC00184), nullptr) << many; // above the last pc
        EXPECT_EQ(table.find(0x1F800012), nullptr) << many;
    }
}

TEST(HookTable, RebuildWithACountAboveTheCapacityUsesTheCapacity) {
    const auto hooks = hooksAt({0x80010000, 0x80010010});
    HookTable table;
    // The count is cut to the size of the list, so 5 becomes 2. A smaller count takes hooks from
    // the front: 1 leaves out 0x80010010.
    table.rebuild(hooks, 5);
    EXPECT_EQ(table.count(), 2u);
    EXPECT_NE(table.find(0x80010010), nullptr);
    table.rebuild(hooks, 1);
    EXPECT_EQ(table.count(), 1u);
    EXPECT_EQ(table.find(0x80010010), nullptr);
    table.rebuild(hooks, 0);
    EXPECT_EQ(table.find(0x80010000), nullptr);
}

TEST(GuestHooks, SelectLiveHooksChecksFingerprints) {
    brackenfold::psx::R3000Cpu machine;
    const std::uint32_t words[] = {0x27BDFFE8, 0xAFBF0010};
    ASSERT_TRUE(machine.write32(0x80030000, words[0]));
    ASSERT_TRUE(machine.write32(0x80030004, words[1]));
    // Deliberately out of order, so the sorted result below cannot come from copying alone.
    const GuestHook base[] = {hookAt(0x80050000), hookAt(0x80010000)};
    const FingerprintedHook fingerprinted[] = {
        {hookAt(0x80030000), 0x80030000, words, 2},      // matches
        {hookAt(0x80040000), 0x80030004, words, 2},      // differs at the first word
        {hookAt(0x80020000), 0x20000000, words, 1},      // unreadable
        {hookAt(0x80000100), 0, nullptr, 0},             // always
    };
    std::vector<GuestHook> out(8);
    // The four are both base hooks, the matching one and the one with no fingerprint words. A word
    // that differs or cannot be read drops its hook without an error.
    std::uint64_t n = brackenfold::game::selectLiveHooks(machine, base, fingerprinted, out);
    ASSERT_EQ(n, 4u);
    const std::uint32_t expected[] = {0x80000100, 0x80010000, 0x80030000, 0x80050000}; // sorted
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i].pc, expected[i]);

    // The game loads the matching code: the next selection takes the hook.
    ASSERT_TRUE(machine.write32(0x80030008, words[1]));
    // RAM now holds words[0], words[0], words[1] from 0x80030000 on. The first hook fails at its
    // second word, and the second hook, checked from 0x80030004, matches both.
    ASSERT_TRUE(machine.write32(0x80030004, words[0]));
    n = brackenfold::game::selectLiveHooks(machine, base, fingerprinted, out);
    EXPECT_EQ(n, 4u); // the first one no longer matches, the second does
    EXPECT_EQ(out[2].pc, 0x80040000u);

    // Too small an output: everything is counted, nothing beyond is written.
    std::vector<GuestHook> small(2, hookAt(0x1234));
    // A result larger than the output tells the caller that the list was cut short.
    n = brackenfold::game::selectLiveHooks(machine, base, fingerprinted, small);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(small[0].pc, 0x80050000u); // copied in order, not sorted
    EXPECT_EQ(small[1].pc, 0x80010000u);
    HookTable table;
    // The count of 4 goes on unchanged, and rebuild limits it to the 2 hooks that were stored.
    table.rebuild(small, n);
    EXPECT_EQ(table.count(), 2u);
}

TEST(GuestHooks, AppendAndSort) {
    std::vector<GuestHook> hooks;
    const GuestHook more[] = {hookAt(0x80030000), hookAt(0x80010000), hookAt(0xA0000000), hookAt(0x00000010)};
    brackenfold::game::appendHooks(hooks, more);
    brackenfold::game::sortGuestHookRecords(hooks);
    ASSERT_EQ(hooks.size(), 4u);
    EXPECT_EQ(hooks[0].pc, 0x00000010u);
    // Compared as signed numbers, 0xA0000000 would be negative and come before 0x00000010.
    EXPECT_EQ(hooks[3].pc, 0xA0000000u); // unsigned order
}

TEST(GuestHooks, HandlerRegisterWritesCancelLoadsInFlight) {
    brackenfold::psx::CpuRegisterBlock regs{};
    // On the R3000 a loaded value reaches its register after a delay. Either of these two loads
    // into register 2 would land after the handler's write and replace the 7, so the write has to
    // cancel both.
    regs.currentLoad = {2, {}, 0x22, 1, {}};
    regs.nextLoad = {2, {}, 0x23, 1, {}};
    brackenfold::game::setGuestRegister(regs, 2, 7);
    // Register 0 always reads as zero on this processor, so the 9 is dropped.
    brackenfold::game::setGuestRegister(regs, 0, 9);
    EXPECT_EQ(regs.gpr[2], 7u);
    EXPECT_EQ(regs.gpr[0], 0u);
    EXPECT_EQ(regs.currentLoad.valid, 0);
    EXPECT_EQ(regs.nextLoad.valid, 0);
}

} // namespace
