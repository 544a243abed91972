// The scheduler section that ends every state payload, checked against its
// layout as the format defines it (written out here field by field, not taken
// from the writer): u64 period, budget, target, count, DrawSync completions
// seen and owed; u32 DrawSync callback; u64 image pixels and VRAM generation
// last published; u32 unchanged publications, blanks since the display
// start, last display start, live hook count; u8 swap gate open, CD clamp,
// display start pending, blank since publication. Then what a restore does
// with the schedule: the loop's fields, the period the main thread reads, and
// the next deadline kept on the old vertical-blank grid.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/GuestLoop.hpp"
#include "brackenfold/session/MachineSnapshot.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/session/RequestAtomics.hpp"

namespace {

using namespace brackenfold;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSchedulerBytes = 6 * 8 + 4 + 2 * 8 + 4 * 4 + 4;

// One machine with every component, as a session holds them.
struct Rig {
    psx::R3000Cpu machine;
    psx::Gp0Assembler assembler;
    psx::GpuCommandBridge bridge{[](bool, std::uint32_t) {}, &machine};
    psx::Spu spu;
    game::RetailHooks retailHooks;
    psx::BiosKernel kernel{[](std::string_view) {}, {}, nullptr};
    game::HookTable hookTable;
    std::vector<game::GuestHook> liveHooks = std::vector<game::GuestHook>(8);
    app::GuestLoopState loop;
    app::PacingState pacing;
    app::Gp0PacketRecorder recorder;
    app::GpuFrame frame;
    app::RequestAtomics requests;

    Rig() {
        app::applyPacingProfile(app::defaultPacingProfile(), 1, pacing);
        loop.vblankPeriodNs = pacing.period();
        loop.vblankBudget = pacing.vblankBudget;
        loop.vblankTarget = loop.vblankBudget;
    }
    app::MachineParts parts() {
        return app::MachineParts{machine,   assembler, bridge, spu,      retailHooks, kernel,    hookTable,
                                 liveHooks, loop,      pacing, recorder, frame,       &requests, {}};
    }
    app::SnapshotLimits limits() const {
        app::SnapshotLimits l;
        l.vblankRates = {60, 120};
        l.liveHookCapacity = liveHooks.size();
        return l;
    }
};

// The seventeen fields, as the format lays them out.
struct Schedule {
    std::uint64_t period, budget, target, count, seen, owed;
    std::uint32_t callback;
    std::uint64_t imagePixels, vramGeneration;
    std::uint32_t unchanged, sinceDisplayStart, lastDisplayStart, liveHooks;
    std::uint8_t gateOpen, cdClamp, displayStartPending, blankSincePublication;

    friend bool operator==(const Schedule&, const Schedule&) = default;
};

std::vector<std::uint8_t> encode(const Schedule& s) {
    std::vector<std::uint8_t> out;
    auto put = [&out](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(s.period, 8), put(s.budget, 8), put(s.target, 8), put(s.count, 8), put(s.seen, 8), put(s.owed, 8);
    put(s.callback, 4);
    put(s.imagePixels, 8), put(s.vramGeneration, 8);
    put(s.unchanged, 4), put(s.sinceDisplayStart, 4), put(s.lastDisplayStart, 4), put(s.liveHooks, 4);
    put(s.gateOpen, 1), put(s.cdClamp, 1), put(s.displayStartPending, 1), put(s.blankSincePublication, 1);
    return out;
}

Schedule decode(const std::uint8_t* p) {
    std::size_t at = 0;
    auto get = [&](int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint64_t{p[at + i]} << (8 * i);
        at += bytes;
        return v;
    };
    Schedule s{};
    s.period = get(8), s.budget = get(8), s.target = get(8), s.count = get(8), s.seen = get(8), s.owed = get(8);
    s.callback = static_cast<std::uint32_t>(get(4));
    s.imagePixels = get(8), s.vramGeneration = get(8);
    s.unchanged = static_cast<std::uint32_t>(get(4)), s.sinceDisplayStart = static_cast<std::uint32_t>(get(4));
    s.lastDisplayStart = static_cast<std::uint32_t>(get(4)), s.liveHooks = static_cast<std::uint32_t>(get(4));
    s.gateOpen = static_cast<std::uint8_t>(get(1)), s.cdClamp = static_cast<std::uint8_t>(get(1));
    s.displayStartPending = static_cast<std::uint8_t>(get(1));
    s.blankSincePublication = static_cast<std::uint8_t>(get(1));
    return s;
}

Schedule scheduleOf(const app::GuestLoopState& l) {
    return Schedule{l.vblankPeriodNs,
                    l.vblankBudget,
                    l.vblankTarget,
                    l.vblankCount,
                    l.drawSyncCompletionsSeen,
                    l.drawSyncOutstanding,
                    l.drawSyncCallback,
                    l.lastImagePixels,
                    l.lastPublishedVramGeneration,
                    l.unchangedPublications,
                    l.vblanksSinceDisplayStart,
                    l.lastDisplayStart,
                    l.liveHookCount,
                    l.highRateOn,
                    l.cdClampActive,
                    l.displayStartPending,
                    l.vblankSincePublication};
}

void setSchedule(app::GuestLoopState& l, const Schedule& s) {
    l.vblankPeriodNs = s.period, l.vblankBudget = s.budget, l.vblankTarget = s.target, l.vblankCount = s.count;
    l.drawSyncCompletionsSeen = s.seen, l.drawSyncOutstanding = s.owed, l.drawSyncCallback = s.callback;
    l.lastImagePixels = s.imagePixels, l.lastPublishedVramGeneration = s.vramGeneration;
    l.unchangedPublications = s.unchanged, l.vblanksSinceDisplayStart = s.sinceDisplayStart;
    l.lastDisplayStart = s.lastDisplayStart, l.liveHookCount = s.liveHooks;
    l.highRateOn = s.gateOpen, l.cdClampActive = s.cdClamp, l.displayStartPending = s.displayStartPending;
    l.vblankSincePublication = s.blankSincePublication;
}

// Two schedules a 60 Hz session can hold, every field different between them
// and each pair of neighbouring flags unequal, so a field written or read in
// the place of another shows.
const Schedule kFirst{16'666'666, 564'480,    565'000, 77, 0, 0, 0x80012344, 123'456'789, 4242, 31,
                      17,         0x0003C000, 6,       1,  0, 1, 0};
const Schedule kSecond{16'666'666, 564'480, 565'400,    901, 0, 0, 0x80055550, 987'654, 99,
                       89,         250,     0x00078000, 3,   0, 1, 0,          1};

TEST(SnapshotScheduler, ThePayloadEndsWithTheScheduleInItsLayout) {
    for (const Schedule& wanted : {kFirst, kSecond}) {
        Rig rig;
        rig.loop.stopRecord.executed = 1'000;
        setSchedule(rig.loop, wanted);
        const std::vector<std::uint8_t> payload =
            app::serializeMachineSnapshot(*app::captureMachineSnapshot(rig.parts()));
        ASSERT_GE(payload.size(), kSchedulerBytes);
        EXPECT_EQ(decode(payload.data() + payload.size() - kSchedulerBytes), wanted);
        EXPECT_EQ(std::vector<std::uint8_t>(payload.end() - kSchedulerBytes, payload.end()), encode(wanted));
    }
}

TEST(SnapshotScheduler, ARestoreTakesTheScheduleFromItsLayoutAndPublishesThePeriod) {
    for (const auto& [saved, live] : {std::pair{kFirst, kSecond}, std::pair{kSecond, kFirst}}) {
        Rig rig;
        rig.loop.stopRecord.executed = 1'000;
        setSchedule(rig.loop, live);
        std::vector<std::uint8_t> payload = app::serializeMachineSnapshot(*app::captureMachineSnapshot(rig.parts()));
        const std::vector<std::uint8_t> tail = encode(saved);
        std::copy(tail.begin(), tail.end(), payload.end() - kSchedulerBytes);

        const std::unique_ptr<app::MachineSnapshot> snapshot =
            app::deserializeMachineSnapshot(payload, rig.parts(), rig.limits());
        // The main thread paces its input by the period it reads: a restore
        // must leave the saved one there, whatever was in force.
        rig.pacing.vblankPeriodNs.store(8'333'333);
        app::MachineParts parts = rig.parts();
        app::restoreMachineSnapshot(parts, *snapshot);
        EXPECT_EQ(scheduleOf(rig.loop), saved);
        EXPECT_EQ(rig.pacing.period(), saved.period);
        EXPECT_EQ(rig.pacing.vblankBudget, saved.budget);
    }
}

TEST(SnapshotScheduler, ARestoreKeepsTheNextDeadlineOnTheOldGrid) {
    Rig rig;
    const std::int64_t p = static_cast<std::int64_t>(rig.loop.vblankPeriodNs);
    const std::unique_ptr<app::MachineSnapshot> snapshot = app::captureMachineSnapshot(rig.parts());
    app::MachineParts parts = rig.parts();

    // Behind by 10.5 periods: the last point of the old grid not after now.
    const Clock::time_point before = Clock::now();
    const Clock::time_point old = before - std::chrono::nanoseconds(p * 21 / 2);
    rig.loop.deadline = old;
    app::restoreMachineSnapshot(parts, *snapshot);
    const Clock::time_point after = Clock::now();
    const std::int64_t moved = std::chrono::duration_cast<std::chrono::nanoseconds>(rig.loop.deadline - old).count();
    EXPECT_EQ(moved % p, 0) << "the deadline left its grid";
    EXPECT_GE(moved / p, 10);
    EXPECT_LE(rig.loop.deadline, after);
    EXPECT_GT(rig.loop.deadline + std::chrono::nanoseconds(p), before) << "not the last grid point";

    // Still ahead: the deadline becomes now.
    const Clock::time_point ahead = Clock::now() + std::chrono::seconds(30);
    rig.loop.deadline = ahead;
    const Clock::time_point before2 = Clock::now();
    app::restoreMachineSnapshot(parts, *snapshot);
    const Clock::time_point after2 = Clock::now();
    EXPECT_GE(rig.loop.deadline, before2);
    EXPECT_LE(rig.loop.deadline, after2);

    // Every restore tells the main thread to drop what it queued.
    EXPECT_EQ(rig.requests.restoreGeneration(), 2u);
}

} // namespace
