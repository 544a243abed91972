/*
 * Drives the swap gate against a rig's guest memory and checks everything a switch touches.
 * Opening swaps one instruction word, and with it go the hook table's rate flag and multiplier,
 * the context's counters, the live hook list, the session flag and the pacing callback. A switch
 * goes through only when the site holds exactly the word that direction expects. The refused cases
 * show the asymmetry: a refused opening changes nothing, while a refused closing still resets the
 * hook context.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

#include "RetimeTestRig.hpp"
#include "brackenfold/disc/RetailIdentity.hpp"
#include "brackenfold/game/LiveHookRefresher.hpp"
#include "brackenfold/game/RetimeHooks.hpp"
#include "brackenfold/game/SwapGate.hpp"

namespace {

using namespace brackenfold::game;
using retime_test::Rig;

// The game's own word at the gate, as a stand-in: sltiu v0, v0, 2.
constexpr std::uint32_t kOriginal = 0x2C420002;

// The refresher is handed the switches, base, live, table and report, and the gate is handed the
// refresher and highRate. Members are built in declaration order, so each has to stay declared
// ahead of the one that takes it.
struct GateRig : Rig {
    RetimeSwitches switches{false, true};
    std::vector<GuestHook> base = buildBaseHookList(false, true);
    std::vector<GuestHook> live;
    std::ostringstream report;
    LiveHookRefresher refresher{switches, *cpu, base, live, table, std::span<const FingerprintedHook>{}, report};
    bool highRate = false;
    std::vector<bool> paced;
    SwapGateController gate;

    explicit GateRig(std::uint32_t multiplier = 2)
        : gate(*cpu, table, multiplier, refresher, highRate, [this](bool on) { paced.push_back(on); },
               WordPatchSite{"vscallback_swap_gate", kSwapGateAddress, kOriginal, kSwapGateOpenWord}) {
        cpu->setHookTable(&table);
        // The site must hold the game's word before the first switch, because a gate that finds
        // zero there refuses to open.
        poke(kSwapGateAddress, kOriginal);
    }
};

TEST(SwapGate, TheRetailSite) {
    const WordPatchSite site = swapGatePatchSite();
    EXPECT_EQ(site.name, "vscallback_swap_gate");
    EXPECT_EQ(site.address, 0x800A015Cu);
    EXPECT_EQ(site.originalWord, brackenfold::disc::retail_identity::words::vscallback_swap_gate.words[0]);
    // Next to kOriginal only the immediate drops, from 2 to 1: sltiu then yields 1 for v0 = 0
    // alone, no longer for 0 and 1.
    EXPECT_EQ(site.replacementWord, 0x2C420001u);
}

TEST(SwapGate, OpensAndClosesWithTheExactWords) {
    GateRig rig(4);
    // Start values the reset has to move: 7 and 3 must fall to 0, and tick must go from 0 to 1.
    rig.table.context.frameCounter = 7;
    rig.table.context.fadeCounter = 3;
    rig.table.context.tick = 0;
    ASSERT_TRUE(rig.gate(true));
    EXPECT_EQ(rig.peek(kSwapGateAddress), 0x2C420001u);
    EXPECT_EQ(rig.table.highRate, 1);
    EXPECT_TRUE(rig.table.active());
    EXPECT_EQ(rig.table.context.retimeMultiplier, 4u);
    EXPECT_EQ(rig.table.context.frameCounter, 0u);
    EXPECT_EQ(rig.table.context.fadeCounter, 0u);
    EXPECT_EQ(rig.table.context.tick, 1);
    EXPECT_TRUE(rig.highRate);
    EXPECT_EQ(rig.paced, (std::vector<bool>{true}));
    // Opening refreshed the live hooks.
    EXPECT_EQ(rig.table.count(), 38u);
    EXPECT_EQ(rig.report.str(), "retime_hooks_live=33 of 33\n");

    // Open again: the site no longer holds the game's word.
    rig.table.context.frameCounter = 5;
    EXPECT_FALSE(rig.gate(true));
    EXPECT_EQ(rig.table.context.frameCounter, 5u);
    EXPECT_EQ(rig.paced.size(), 1u);

    rig.table.context.frameCounter = 9;
    // Closing leaves the multiplier at 1, not at the 0 a fresh rig starts with.
    ASSERT_TRUE(rig.gate(false));
    EXPECT_EQ(rig.peek(kSwapGateAddress), kOriginal);
    EXPECT_EQ(rig.table.highRate, 0);
    EXPECT_FALSE(rig.table.active());
    EXPECT_EQ(rig.table.context.retimeMultiplier, 1u);
    EXPECT_EQ(rig.table.context.frameCounter, 0u);
    EXPECT_FALSE(rig.highRate);
    EXPECT_EQ(rig.paced, (std::vector<bool>{true, false}));
}

TEST(SwapGate, ARefusedOpeningChangesNothing) {
    // The word of an open gate, an empty word, and one that differs from the game's in its lowest
    // bit alone: the match has to be exact.
    for (std::uint32_t word : {0x2C420001u, 0x00000000u, 0x2C420003u}) {
        GateRig rig;
        rig.poke(kSwapGateAddress, word);
        rig.table.context.frameCounter = 5;
        const std::vector<std::uint8_t> ram = rig.cpu->ram();
        EXPECT_FALSE(rig.gate(true));
        EXPECT_TRUE(rig.cpu->ram() == ram);
        EXPECT_EQ(rig.table.highRate, 0);
        EXPECT_EQ(rig.table.context.retimeMultiplier, 0u);
        EXPECT_EQ(rig.table.context.frameCounter, 5u);
        EXPECT_FALSE(rig.highRate);
        EXPECT_TRUE(rig.paced.empty());
        EXPECT_EQ(rig.table.count(), 0u);
    }
}

// Closing a gate that is not open leaves the game's code alone and answers
// false, but the hooks go back to one frame per tick.
TEST(SwapGate, ARefusedClosingStillResetsTheContext) {
    GateRig rig;
    // The flags are set by hand as if the gate were open while memory still holds the game's word,
    // so closing finds no open word to replace.
    rig.table.highRate = 1;
    rig.highRate = true;
    rig.table.context.retimeMultiplier = 2;
    rig.table.context.frameCounter = 3;
    rig.table.context.tick = 0;
    EXPECT_FALSE(rig.gate(false));
    EXPECT_EQ(rig.peek(kSwapGateAddress), kOriginal);
    EXPECT_EQ(rig.table.highRate, 0);
    EXPECT_EQ(rig.table.context.retimeMultiplier, 1u);
    EXPECT_EQ(rig.table.context.frameCounter, 0u);
    EXPECT_EQ(rig.table.context.tick, 1);
    EXPECT_TRUE(rig.highRate); // the session's flag follows only a switch that happened
    EXPECT_TRUE(rig.paced.empty());
}

TEST(SwapGate, AZeroMultiplierOpensAtOne) {
    GateRig rig(0);
    ASSERT_TRUE(rig.gate(true));
    EXPECT_EQ(rig.table.context.retimeMultiplier, 1u);
}

} // namespace
