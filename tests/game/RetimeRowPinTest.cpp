// Rows and handler cases pinned by what they do rather than by the builder's
// own tables: which game words keep each fingerprinted row live (checked on
// the sample's executable by spoiling one word at a time), every state of the
// obstacle walk, and the fall step's acceleration term for odd pulls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RetimeTestRig.hpp"
#include "brackenfold/disc/BootExecutable.hpp"
#include "brackenfold/game/LiveHookRefresher.hpp"
#include "brackenfold/game/RetimeHandlers.hpp"
#include "brackenfold/game/RetimeHooks.hpp"
#include "support/TestFiles.hpp"

namespace {

using namespace brackenfold::game;
using namespace mips;
using retime_test::Rig;

constexpr std::uint32_t kResume = 0x80050008;

// The fingerprinted rows as the game's layout gives them: the hooked pc and
// the words whose change must take the row out.
struct PinnedRow {
    const char* name;
    std::uint32_t pc, fingerprint, words;
};

constexpr std::uint32_t kPlatformThink = 0x80021918;

const PinnedRow kPinnedRows[] = {
    {"title_frame_decision", 0x80011938, 0x8001192C, 12},
    {"morvo_stomp_counter", 0x8001ADD4, 0x8001ADCC, 12},
    {"boss_collapse_timer", 0x8001A9B8, 0x8001A9B0, 12},
    {"selka_missile_counter", 0x8001C294, 0x8001C288, 12},
    {"selka_retarget_counter", 0x8001C3D8, 0x8001C3CC, 12},
    {"morvo_dms_timer", 0x8001CD3C, 0x8001CD34, 12},
    {"morvo_dms_charge_timer", 0x8001D20C, 0x8001D204, 12},
    {"ivro_dms_recovery_timer", 0x8001D948, 0x8001D93C, 12},
    {"ivro_dms_attack_timer", 0x8001DAD0, 0x8001DAC8, 12},
    {"henchman_engage_delay", 0x8001EA94, 0x8001EA74, 12},
    {"counter_attack_hit_frames", 0x8001EE38, 0x8001EE30, 12},
    {"pushable_collision_hold", 0x80018EFC, 0x80018EE8, 12},
    {"arrow_bob", 0x8001BDAC, 0x8001BDA4, 8},
    {"stack_timeline", 0x8001EE44, 0x8001EE28, 12},
    {"stack_sound", 0x8001EEBC, 0x8001EEA4, 12},
    {"platform_move_speed", 0x800227D0, 0x800227C8, 12},
    {"conveyor_collision_hold", 0x8001C2DC, 0x8001C260, 12},
    {"destructible_think", 0x80010718, 0x80010710, 12},
    {"generator_think", 0x80011308, 0x80011300, 12},
    {"enemy_generator_think", 0x800117E0, 0x800117D8, 12},
    {"throwing_generator_think", 0x8001210C, 0x80012104, 12},
    {"collectible_think", 0x80012C8C, 0x80012C84, 12},
    {"explosive_think", 0x80013A50, 0x80013A48, 12},
    {"dynamic_obstacle_think", 0x80014160, 0x80014158, 12},
    {"blast_think", 0x80016530, 0x80016528, 12},
    {"trapdoor_think", 0x80017368, 0x80017360, 12},
    {"pushable_think", 0x80017FB4, 0x80017FAC, 12},
    {"door_think", 0x8001AF6C, 0x8001AF5C, 12},
    {"conveyor_think", 0x8001C270, 0x8001C260, 12},
    {"kicknroll_think", 0x8001C7C0, 0x8001C7B8, 12},
    {"knockdown_think", 0x8001DA50, 0x8001DA48, 12},
    {"crusher_think", 0x8001F9F8, 0x8001F9F0, 12},
    {"launcher_think", 0x800201AC, 0x800201A4, 12},
    {"pendulum_think", 0x800252BC, 0x800252B4, 12},
    {"platform_teeter_mass_x", 0x80022DFC, kPlatformThink, 12},
    {"platform_teeter_mass_z", 0x80022E88, kPlatformThink, 12},
    {"platform_teeter_angvel_x", 0x80022F48, kPlatformThink, 12},
    {"platform_teeter_angvel_z", 0x80022FA4, kPlatformThink, 12},
    {"platform_teeter_damping", 0x80022FFC, kPlatformThink, 12},
    {"platform_fall_step", 0x80021BDC, kPlatformThink, 12},
    {"platform_fall_accel", 0x80021C08, kPlatformThink, 12},
    {"platform_counter_94_restart", 0x80021A94, kPlatformThink, 12},
    {"platform_counter_94_idle", 0x80021D38, kPlatformThink, 12},
    {"platform_counter_98", 0x80021AA8, kPlatformThink, 12},
    {"platform_bob", 0x80021DA8, kPlatformThink, 12},
    {"platform_bob_path_y", 0x80022814, kPlatformThink, 12},
    {"platform_snapshot", 0x80021D74, kPlatformThink, 12},
};

// Spoiling one word of the game's code takes out exactly the rows whose
// fingerprint covers it, and puts them back once the word is restored; every
// other row stays live at its own pc.
TEST(RetimeRowPins, EachFingerprintedRowFollowsItsOwnWords) {
    Rig rig;
    const auto exe = brackenfold::disc::parsePsxExe(
        brackenfold::test::readFile(std::filesystem::path(BRACKENFOLD_SAMPLE_DIR) / "SLUS_071.93"));
    rig.cpu->loadExecutable(exe);
    ASSERT_EQ(std::size(kPinnedRows), fingerprintedHooks().size());

    RetimeSwitches switches{true, true};
    const std::vector<GuestHook> base = buildBaseHookList(true, true);
    std::vector<GuestHook> live;
    std::ostringstream report;
    LiveHookRefresher refresher(switches, *rig.cpu, base, live, rig.table, report);

    auto liveRows = [&] {
        std::set<std::string> names;
        for (const PinnedRow& row : kPinnedRows) {
            const GuestHook* hook = rig.table.find(row.pc);
            if (hook != nullptr && hook->name == row.name) names.insert(row.name);
        }
        return names;
    };
    refresher();
    std::set<std::string> all;
    for (const PinnedRow& row : kPinnedRows) all.insert(row.name);
    ASSERT_EQ(liveRows(), all);

    std::set<std::uint32_t> spoilt;
    for (const PinnedRow& row : kPinnedRows) {
        spoilt.insert(row.fingerprint);
        spoilt.insert(row.fingerprint + 4 * (row.words - 1));
    }
    for (std::uint32_t address : spoilt) {
        SCOPED_TRACE(::testing::Message() << std::hex << "word 0x" << address);
        std::set<std::string> expected = all;
        for (const PinnedRow& row : kPinnedRows)
            if (address >= row.fingerprint && address < row.fingerprint + 4 * row.words) expected.erase(row.name);
        const std::uint32_t word = rig.peek(address);
        rig.poke(address, word ^ 0x00010000);
        refresher();
        EXPECT_EQ(liveRows(), expected);
        EXPECT_EQ(rig.table.count(), base.size() + expected.size());
        rig.poke(address, word);
        refresher();
        EXPECT_EQ(liveRows(), all);
    }
}

struct HandlerRig : Rig {
    HookContext context{};
    HandlerRig(std::uint32_t m, bool tick) {
        context.retimeMultiplier = m;
        context.tick = tick ? 1 : 0;
    }
    std::uint32_t run(HookHandler handler, const void* data = nullptr) {
        return handler(&cpu->registers(), &context, *cpu, kResume, data);
    }
};

// Between ticks the walk picks the first flagged object in a colliding state:
// 6, 8, 10, 13, 14, 19, 25, 26, 27 and 28. Each state in turn stands in a
// flagged object ahead of a flagged one in state 6: a colliding state makes
// the first the candidate, any other leaves it to the second; 30 marks it.
TEST(RetimeRowPins, ObstacleWalkTakesExactlyTheTenCollidingStates) {
    constexpr std::uint32_t routine = 0x800A96EC;
    constexpr std::uint32_t head = 0x80070000, first = 0x80071000, second = 0x80072000;
    const std::set<std::uint32_t> colliding = {6, 8, 10, 13, 14, 19, 25, 26, 27, 28};
    for (std::uint32_t state = 0; state < 40; ++state) {
        SCOPED_TRACE(state);
        HandlerRig rig(2, false);
        rig.reg(a0) = head;
        rig.poke(head, first);
        rig.poke(first, second);
        rig.poke(first + 88, 0x40);
        rig.poke(first + 356, state);
        rig.poke(second, 0);
        rig.poke(second + 88, 0x40);
        rig.poke(second + 356, 6);
        EXPECT_EQ(rig.run(hookObstacleCollisionPass, &routine), 0x8007C178u);
        EXPECT_EQ(rig.reg(a0), colliding.count(state) ? first : second);
        EXPECT_EQ(rig.reg(ra), kResume);
        EXPECT_EQ(rig.peek(first + 368), state == 30 ? 8u : 0u);
    }
}

// The fall step's acceleration term is trunc(3 Q / 2): odd pulls show the
// truncation. Steps worked by hand from h = floor(g t / m) + s and
// step = floor(k h / m) - floor(g h / m), with k the sub-frame and g = k - 1.
TEST(RetimeRowPins, FallStepTruncatesOddPulls) {
    struct Case {
        std::uint32_t m;
        std::int32_t s, pull;
        std::vector<std::int32_t> steps;
    };
    const Case cases[] = {
        {2, 11, 5, {5, 7}},    // t = 7: h = 11, 14
        {3, 10, 3, {3, 4, 4}}, // t = 4: h = 10, 11, 12
        {2, 11, -5, {5, 4}},   // t = -7: h = 11, 7
        {3, 10, 7, {3, 4, 6}}, // t = 10: h = 10, 13, 16
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "m=" << c.m << " pull=" << c.pull);
        HandlerRig rig(c.m, false);
        rig.reg(s0) = 0x80070000;
        rig.reg(a1) = 0x80072000 + 0x294C;
        rig.poke(0x800700A4, static_cast<std::uint32_t>(c.s));
        rig.poke(0x80072000, 0x80073000);
        rig.poke(0x800730C4, static_cast<std::uint32_t>(c.pull));
        std::vector<std::int32_t> steps;
        for (std::uint32_t frame = 1; frame <= c.m; ++frame) {
            rig.context.frameCounter = frame;
            rig.run(hookPlatformFallStep);
            steps.push_back(static_cast<std::int32_t>(rig.reg(v1)));
        }
        EXPECT_EQ(steps, c.steps);
    }
}

} // namespace
