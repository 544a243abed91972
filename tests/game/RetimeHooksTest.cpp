/*
 * Checks the tables of guest code hooks and the refresher that chooses which of them are live. The
 * first tests count and order the rows, then look up single rows by name to pin their resume
 * address, handler and data. A table checker decodes the MIPS words of the think rows and returns
 * a list of problems; it runs once on the real table and then on a synthetic one that is broken in
 * one place per case. The last tests write fingerprint words into guest memory, call the
 * refresher, and compare the hook table and the report text after each call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RetimeTestRig.hpp"
#include "brackenfold/disc/RetailIdentity.hpp"
#include "brackenfold/game/LiveHookRefresher.hpp"
#include "brackenfold/game/RetimeHooks.hpp"

namespace {

using namespace brackenfold::game;
using retime_test::Rig;

// Equal neighbours still count as sorted, so this does not prove that the pcs are distinct; the
// set of pcs in the first test does that.
bool sortedByPc(std::span<const GuestHook> hooks) {
    return std::is_sorted(hooks.begin(), hooks.end(), [](const GuestHook& a, const GuestHook& b) { return a.pc < b.pc; });
}

TEST(RetimeHookSets, SizesOrderAndRows) {
    EXPECT_EQ(photoModeHooks().size(), 5u);
    EXPECT_EQ(motionRetimeHooks().size(), 6u);
    EXPECT_EQ(clockRetimeHooks().size(), 10u);
    EXPECT_EQ(ladderLedgeHooks().size(), 4u);
    EXPECT_EQ(thinkTickHooks().size(), 6u);
    EXPECT_EQ(timerRetimeHooks().size(), 13u);
    EXPECT_EQ(fingerprintedHooks().size(), kFingerprintedHookCount);
    EXPECT_EQ(thinkHookSpecs().size(), 23u);
    EXPECT_EQ(buildCodeFingerprints().size(), 22u);
    EXPECT_TRUE(sortedByPc(thinkTickHooks()));
    EXPECT_TRUE(sortedByPc(timerRetimeHooks()));
    std::vector<GuestHook> fingerprinted;
    for (const FingerprintedHook& f : fingerprintedHooks()) fingerprinted.push_back(f.hook);
    EXPECT_TRUE(sortedByPc(fingerprinted));

    struct Count {
        bool motion, clock;
        std::size_t base;
    };
    // The sums follow from the sizes above: 5 photo mode rows are present whatever the switches,
    // motion adds 6, and clock adds 10 + 4 + 6 + 13 = 33. That gives 5, 11, 38 and, with both, 44.
    // A row added to one of these sets changes these totals too.
    for (const Count& c : {Count{false, false, 5}, Count{true, false, 11}, Count{false, true, 38}, Count{true, true, 44}}) {
        const std::vector<GuestHook> base = buildBaseHookList(c.motion, c.clock);
        EXPECT_EQ(base.size(), c.base);
        EXPECT_TRUE(sortedByPc(base));
    }
    // Every pc is hooked once, also with the fingerprinted hooks.
    std::vector<GuestHook> all = buildBaseHookList(true, true);
    all.insert(all.end(), fingerprinted.begin(), fingerprinted.end());
    // 44 base rows with both switches on, plus 47 fingerprinted ones.
    EXPECT_EQ(all.size(), 91u);
    std::set<std::uint32_t> pcs;
    for (const GuestHook& hook : all) {
        // insert reports false in its second member when the pc is already in the set, so a
        // duplicate fails here under the name of the later row.
        EXPECT_TRUE(pcs.insert(hook.pc).second) << hook.name;
        EXPECT_NE(hook.handler, nullptr) << hook.name;
        // MIPS instructions are four bytes long and word aligned, so the low two bits of a hooked
        // pc must be zero.
        EXPECT_EQ(hook.pc & 3, 0u) << hook.name;
    }

    // Rows that resume elsewhere than pc + 8.
    auto find = [&](std::string_view name) {
        // Searches the base and fingerprinted rows together, so a caller need not know which group
        // a name belongs to. A row is returned by value, but its data pointer still refers to the
        // table's own storage.
        for (const GuestHook& hook : all)
            if (hook.name == name) return hook;
        ADD_FAILURE() << "no row " << name;
        return GuestHook{};
    };
    EXPECT_EQ(find("ledge_latch_velocity_reset").resumePc, 0x80033568u);
    EXPECT_EQ(find("selka_retarget_counter").resumePc, 0x8001C6E8u);
    EXPECT_EQ(find("arrow_bob").resumePc, 0x8001BDB0u);
    EXPECT_EQ(find("platform_snapshot").resumePc, 0x80021D80u);
    EXPECT_EQ(find("game_clock").resumePc, 0x80044A48u);
    EXPECT_EQ(*static_cast<const std::uint32_t*>(find("hud_ttlive_countdown").data), 0x8008EF34u);
    EXPECT_EQ(*static_cast<const std::uint32_t*>(find("obstacle_collision_pass").data), 0x800A96ECu);
    EXPECT_EQ(*static_cast<const std::uint32_t*>(find("platform_teeter_mass_z").data), 4u);
    const auto* undo = static_cast<const UndoIncrementSpec*>(find("selka_retarget_counter").data);
    EXPECT_EQ(undo->delta, -1);
    EXPECT_EQ(undo->storeAddress, 0x8001C3DCu);

    // Think rows above 0x80030000 are base hooks; the others are fingerprinted
    // by the code fingerprint of the same name.
    for (const ThinkHookSpec& spec : thinkHookSpecs()) {
        EXPECT_EQ(spec.resumePc, spec.pc + 8);
        const GuestHook hook = find(spec.name);
        EXPECT_EQ(hook.handler, &hookThinkOnTick);
        // Compares addresses, not contents: the hook must carry a pointer to the epilogue inside
        // this very spec, so the specs have to stay in storage that does not move.
        EXPECT_EQ(hook.data, &spec.epilogue);
        // A think row that is a base hook matches nothing in this loop, so the checks below apply
        // to the fingerprinted think rows.
        for (const FingerprintedHook& f : fingerprintedHooks()) {
            if (f.hook.name != spec.name) continue;
            EXPECT_LT(spec.pc, 0x80030000u);
            const CodeFingerprint fp = findCodeFingerprint(spec.name);
            EXPECT_EQ(f.fingerprintAddress, fp.address);
            EXPECT_EQ(f.wordCount, 12u);
        }
    }
    EXPECT_EQ(findCodeFingerprint("arrow_bob").wordCount, 8u);
    // An unknown name is not an error for the lookup: it yields a fingerprint of zero words.
    EXPECT_EQ(findCodeFingerprint("no_such_routine").wordCount, 0u);
}

// The identity file's words for the think rows must be shaped as the handler
// performs them: the displaced word is the routine's own word at the hook (an
// addu copy, or door_think's load), and each restore load reloads the row's
// saved register from its stack frame. Returns what is wrong, row by row.
std::vector<std::string> thinkTableProblems(std::span<const ThinkHookSpec> specs,
                                            std::span<const CodeFingerprint> fingerprints) {
    // Register numbers each row must reload, matched to the specs by position: 16 to 19 are s0 to
    // s3. Inserting or reordering a spec means changing the same position here. The row with two
    // entries, index 11, restores both s0 and s1.
    static const std::vector<std::vector<std::uint32_t>> restores = {
        {16}, {16}, {17}, {17}, {17}, {16}, {16}, {16}, {16}, {16}, {16}, {16, 17},
        {16}, {16}, {17}, {17}, {19}, {16}, {16}, {18}, {17}, {16}, {16},
    };
    // Opcode 0 with function code 0x21. For example, addu s0, a0, zero is 0x00808021: the top six
    // bits are 0 and the low six are 0x21. An all-zero word fails, as its function code is 0.
    auto isAddu = [](std::uint32_t w) { return (w >> 26) == 0 && (w & 63) == 0x21; };
    auto isLoadWord = [](std::uint32_t w) { return (w >> 26) == 0x23; };
    std::vector<std::string> problems;
    // The loop below indexes restores by row number, so a table of another length has to stop
    // here, before an index could run past the end.
    if (specs.size() != restores.size()) return {"the table has " + std::to_string(specs.size()) + " rows"};
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const ThinkHookSpec& spec = specs[i];
        const std::string row(spec.name);
        const std::uint32_t displaced = spec.epilogue.displacedInstruction;
        if (!(spec.name == "door_think" ? isLoadWord(displaced) : isAddu(displaced)))
            problems.push_back(row + ": displaced word is not the kind the handler performs");
        const auto fp = std::find_if(fingerprints.begin(), fingerprints.end(),
                                     [&](const CodeFingerprint& f) { return f.name == spec.name; });
        if (fp != fingerprints.end()) {
            // Word position of the hook inside the fingerprint: a hook 16 bytes past the start
            // gives index 4. The subtraction is unsigned, so a pc below the start wraps to a huge
            // value; the range tests in the next condition come before expectedWords is read.
            const std::uint64_t index = (std::uint64_t{spec.pc} - fp->address) / 4;
            if (spec.pc < fp->address || index >= fp->wordCount || fp->expectedWords[index] != displaced)
                problems.push_back(row + ": displaced word differs from the fingerprint's word at the hook");
        } else if (spec.pc < 0x80030000u) {
            // Rows at 0x80030000 and above may lack a fingerprint, since they are base hooks;
            // below that address one is required.
            problems.push_back(row + ": no code fingerprint");
        }
        // There are two restore slots. A row that saves one register must leave the second slot
        // zero, and a filled one is reported as extra.
        for (std::size_t k = 0; k < 2; ++k) {
            const std::uint32_t load = spec.epilogue.restoreLoads[k];
            if (k >= restores[i].size()) {
                if (load != 0) problems.push_back(row + ": an extra restore load");
                continue;
            }
            // Bits 16 to 20 name the register loaded and bits 21 to 25 the base, which must be 29,
            // sp. For example, lw s0, 16(sp) is 0x8FB00010, giving 16 and 29. The offset is
            // compared unsigned, so a negative one such as 0xFFFC counts as far outside a small
            // frame.
            if (!isLoadWord(load) || ((load >> 16) & 31) != restores[i][k] || ((load >> 21) & 31) != 29 ||
                (load & 0xFFFF) >= spec.epilogue.frameSize)
                problems.push_back(row + ": restore load " + std::to_string(k) + " does not reload its register");
        }
    }
    return problems;
}

TEST(RetimeHookSets, IdentityThinkWordsAreConsistent) {
    auto isAddu = [](std::uint32_t w) { return (w >> 26) == 0 && (w & 63) == 0x21; };
    const auto specs = thinkHookSpecs();
    // One row with a displaced word of either accepted kind is enough to run the full check. The
    // test is skipped when no row has one, because the words then do not come from think routines.
    const bool laidOut = std::any_of(specs.begin(), specs.end(), [&](const ThinkHookSpec& s) {
        return isAddu(s.epilogue.displacedInstruction) || (s.epilogue.displacedInstruction >> 26) == 0x23;
    });
    if (!laidOut) GTEST_SKIP() << "the identity's executable has no think routines at the retail addresses";
    EXPECT_EQ(thinkTableProblems(specs, buildCodeFingerprints()), std::vector<std::string>{});
    const std::uint32_t hold = brackenfold::disc::retail_identity::words::conveyor_collision_hold_displaced.words[0];
    EXPECT_EQ(hold >> 26, 0x23u) << std::hex << hold;
}

// The same check on a table built here: well formed, then broken one way at
// a time.
TEST(RetimeHookSets, ThinkTableCheckFindsEachFault) {
    // Names, pcs and frame sizes are kept from the real table; the instruction words are replaced
    // below, so this test does not depend on the identity's words.
    std::vector<ThinkHookSpec> specs(thinkHookSpecs().begin(), thinkHookSpecs().end());
    // Sized once up front. The fingerprints keep raw pointers into these inner vectors, so neither
    // the outer vector nor a filled inner one may be resized afterwards.
    std::vector<std::vector<std::uint32_t>> code(specs.size());
    std::vector<CodeFingerprint> fingerprints;
    // The first restore register of each row, in the same order as the checker's own list.
    const std::uint32_t registers[] = {16, 16, 17, 17, 17, 16, 16, 16, 16, 16, 16, 16,
                                       16, 16, 17, 17, 19, 16, 16, 18, 17, 16, 16};
    for (std::size_t i = 0; i < specs.size(); ++i) {
        ThinkHookSpec& spec = specs[i];
        const bool door = spec.name == "door_think";
        spec.epilogue.displacedInstruction = door ? mips::lw(mips::v0, 0, mips::s0) : mips::addu(mips::s0, mips::a0, mips::zero);
        spec.epilogue.restoreLoads[0] = mips::lw(static_cast<mips::Reg>(registers[i]), 16, mips::sp);
        spec.epilogue.restoreLoads[1] = spec.name == "conveyor_think" ? mips::lw(mips::s1, 20, mips::sp) : 0;
        if (spec.pc < 0x80030000u) {
            // Places the hook at word 4 of the made-up routine for door_think and conveyor_think
            // (16 / 4) and at word 2 for the others (8 / 4).
            const std::uint32_t start = spec.pc - (door || spec.name == "conveyor_think" ? 16 : 8);
            code[i].assign(12, 0);
            code[i][(spec.pc - start) / 4] = spec.epilogue.displacedInstruction;
            fingerprints.push_back({spec.name, start, code[i].data(), 12});
        }
    }
    EXPECT_EQ(thinkTableProblems(specs, fingerprints), std::vector<std::string>{});

    struct Fault {
        const char* what;
        std::function<void(std::vector<ThinkHookSpec>&, std::vector<CodeFingerprint>&)> apply;
    };
    std::vector<std::uint32_t> otherCode(12, 0);
    // The rows are picked so that one change breaks one rule. Row 0 gets another addu, which is
    // still the right kind and so fails on the fingerprint comparison alone. Row 19 gets a word of
    // the wrong kind and must be a row without a fingerprint, or the same change would be reported
    // twice.
    const Fault faults[] = {
        {"displaced word differs from the fingerprint",
         [](auto& s, auto&) { s[0].epilogue.displacedInstruction = mips::addu(mips::s1, mips::a0, mips::zero); }},
        {"displaced word of another kind",
         [](auto& s, auto&) { s[19].epilogue.displacedInstruction = mips::addiu(mips::s0, mips::a0, 0); }},
        {"restore of another register", [](auto& s, auto&) { s[2].epilogue.restoreLoads[0] = mips::lw(mips::s0, 16, mips::sp); }},
        {"restore from another base", [](auto& s, auto&) { s[5].epilogue.restoreLoads[0] = mips::lw(mips::s0, 16, mips::s0); }},
        {"restore outside the frame", [](auto& s, auto&) { s[6].epilogue.restoreLoads[0] = mips::lw(mips::s0, 24, mips::sp); }},
        {"second restore missing", [](auto& s, auto&) { s[11].epilogue.restoreLoads[1] = 0; }},
        {"an extra restore", [](auto& s, auto&) { s[12].epilogue.restoreLoads[1] = mips::lw(mips::s1, 8, mips::sp); }},
        {"fingerprint of other code", [&](auto&, auto& f) { f[3].expectedWords = otherCode.data(); }},
    };
    for (const Fault& fault : faults) {
        // Fresh copies keep one fault from leaking into the next. The copied fingerprints still
        // point at the shared code words, so a fault should swap the pointer, as the last one
        // does, and not write through it.
        std::vector<ThinkHookSpec> broken = specs;
        std::vector<CodeFingerprint> brokenFingerprints = fingerprints;
        fault.apply(broken, brokenFingerprints);
        // Exactly one problem is expected: none would mean the fault was missed, and more would
        // mean that the change also upset another rule.
        EXPECT_EQ(thinkTableProblems(broken, brokenFingerprints).size(), 1u) << fault.what;
    }
}

// --- Live hook selection -------------------------------------------------------

constexpr std::uint32_t kFingerprintWords[] = {0x11111111, 0x22222222, 0x33333333};

// Members are initialised in declaration order, and the refresher's constructor is given the ones
// above it, so it has to stay last.
struct RefreshRig : Rig {
    RetimeSwitches switches;
    std::vector<GuestHook> base;
    std::vector<GuestHook> live;
    std::vector<FingerprintedHook> fingerprinted;
    std::ostringstream report;
    LiveHookRefresher refresher;

    // Both made-up rows expect the same three words but at different addresses, so a test can put
    // one in place and see that the other stays out. Each hooked pc lies 16 bytes past its
    // fingerprint's start, beyond the 12 bytes compared.
    explicit RefreshRig(RetimeSwitches s)
        : switches(s), base(buildBaseHookList(s.retimeMotion, s.retimeClock)),
          fingerprinted{
              {{"first", 0x80050010, 0x80050018, hookArrowBob, nullptr}, 0x80050000, kFingerprintWords, 3},
              {{"second", 0x80050110, 0x80050118, hookArrowBob, nullptr}, 0x80050100, kFingerprintWords, 3},
          },
          refresher(switches, *cpu, base, live, table, fingerprinted, report) {}

    // A count below 3 leaves the remaining words of guest memory untouched, which gives a partial
    // match. The count must not exceed the three words of the array.
    void placeFingerprint(std::uint32_t address, std::size_t words = 3) {
        for (std::size_t i = 0; i < words; ++i) poke(address + 4 * static_cast<std::uint32_t>(i), kFingerprintWords[i]);
    }
};

TEST(LiveHookRefresher, FingerprintedHooksFollowTheGameCode) {
    RefreshRig rig({true, true});
    rig.refresher();
    EXPECT_EQ(rig.table.count(), 44u);
    EXPECT_EQ(rig.table.find(0x80050010), nullptr);
    // The report leaves out the 5 photo mode rows: 44 - 5 = 39 are live, and the two fingerprinted
    // rows bring the possible total to 41.
    EXPECT_EQ(rig.report.str(), "retime_hooks_live=39 of 41\n");

    // Two of three words in place: not installed, and nothing reported.
    rig.placeFingerprint(0x80050000, 2);
    rig.refresher();
    EXPECT_EQ(rig.table.find(0x80050010), nullptr);
    EXPECT_EQ(rig.report.str(), "retime_hooks_live=39 of 41\n");

    rig.placeFingerprint(0x80050000);
    rig.refresher();
    ASSERT_NE(rig.table.find(0x80050010), nullptr);
    EXPECT_EQ(rig.table.find(0x80050010)->name, "first");
    EXPECT_EQ(rig.table.find(0x80050110), nullptr);
    EXPECT_EQ(rig.table.count(), 45u);
    EXPECT_EQ(rig.report.str(), "retime_hooks_live=39 of 41\nretime_hooks_live=40 of 41\n");
    // This count covers the whole table, photo mode rows included, so it is 45 where the report
    // line says 40.
    EXPECT_EQ(rig.refresher.lastReportedCount(), 45u);
    EXPECT_TRUE(sortedByPc(rig.table.hooks()));

    // The game loads other code there: the hook goes away again.
    rig.poke(0x80050008, 0);
    // Spoiling the third of the three words is enough to drop the row, and a falling count is
    // reported just as a rising one is.
    rig.refresher();
    EXPECT_EQ(rig.table.find(0x80050010), nullptr);
    EXPECT_EQ(rig.report.str(), "retime_hooks_live=39 of 41\nretime_hooks_live=40 of 41\nretime_hooks_live=39 of 41\n");
}

TEST(LiveHookRefresher, FingerprintedHooksNeedTheClockSwitchAndReportsNeedARetimeSwitch) {
    {
        RefreshRig rig({true, false});
        rig.placeFingerprint(0x80050000);
        rig.refresher();
        EXPECT_EQ(rig.table.find(0x80050010), nullptr);
        EXPECT_EQ(rig.table.count(), 11u);
        // With the clock switch off the fingerprinted rows drop out of the total as well as the
        // live count: 11 - 5 = 6 on both sides, although the words of the first row are in memory.
        EXPECT_EQ(rig.report.str(), "retime_hooks_live=6 of 6\n");
    }
    {
        RefreshRig rig({false, false});
        rig.placeFingerprint(0x80050000);
        rig.refresher();
        EXPECT_EQ(rig.table.count(), 5u);
        // The count is still recorded when both retime switches are off; just the report line is
        // left out.
        EXPECT_EQ(rig.refresher.lastReportedCount(), 5u);
        EXPECT_EQ(rig.report.str(), "");
        ASSERT_NE(rig.table.find(0x8002B33C), nullptr);
        EXPECT_EQ(rig.table.find(0x8002B33C)->name, "photo_animation_effects_step");
    }
}

} // namespace
