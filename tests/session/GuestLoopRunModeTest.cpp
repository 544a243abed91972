// The guest loop's wall-clock pacing in run mode: each vertical blank moves
// the deadline one period on; a clock that fell more than a second behind
// (a debugger pause, a long movie) starts the grid again from now instead of
// running a burst of blanks without sleeping; a smaller lag is caught up.
// And the trace rows publication and the report print: the motion line's
// held flag, the motion report at every 256th publication, and at most 24
// watched writers, the most written first.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "GuestMachineRig.hpp"
#include "brackenfold/session/DiagnosticTraces.hpp"
#include "brackenfold/session/EndOfRunReport.hpp"
#include "brackenfold/session/GameTraces.hpp"

namespace {

using namespace brackenfold;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPeriodNs = 1'000'000;

// A spinning guest with every device wired as the session wires them.
struct SpinRig : test::GuestMachineRig {
    SpinRig() {
        options.interpreter_cpu = true;
        wireAsSession();
        state.vblankBudget = 1'000;
        state.vblankTarget = 1'000;
        state.vblankPeriodNs = kPeriodNs;
        std::ifstream in(std::string(BRACKENFOLD_GUEST_DIR) + "/loop_spin.bin", std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_FALSE(bytes.empty());
        EXPECT_TRUE(machine.writeBlock(0x80010000, bytes));
        machine.registers().pc = 0x80010000;
        machine.registers().npc = 0x80010004;
        machine.registers().gpr[29] = 0x801FFF00;
    }

    // One publication, made due by a display start.
    bool publishFlip() {
        state.displayStartPending = 1;
        app::GuestLoopContext c = loopContext();
        return app::publishFrameIfDue(c);
    }

    // One vertical blank in run mode: the stop asked for at its host
    // requests is seen at the next pass, after the blank's pacing.
    void oneBlank() {
        std::atomic<bool> stop{false};
        app::GuestLoopContext c = loopContext();
        c.runMode = true;
        c.applyHostRequests = [&stop] {
            stop = true;
            return false;
        };
        c.stopRequest = &stop;
        app::runGuestLoop(c);
    }
};

TEST(GuestLoopPacing, AClockFarBehindStartsTheGridAgainFromNow) {
    SpinRig rig;
    const Clock::time_point before = Clock::now();
    rig.state.deadline = before - std::chrono::seconds(5);
    rig.oneBlank();
    const Clock::time_point after = Clock::now();
    ASSERT_EQ(rig.state.vblankCount, 1u);
    EXPECT_GE(rig.state.deadline, before) << "five seconds of blanks would follow without sleeping";
    EXPECT_LE(rig.state.deadline, after);
}

TEST(GuestLoopPacing, ALagOfUnderASecondIsCaughtUpOnTheSameGrid) {
    SpinRig rig;
    const Clock::time_point old = Clock::now() - std::chrono::milliseconds(500);
    rig.state.deadline = old;
    rig.oneBlank();
    ASSERT_EQ(rig.state.vblankCount, 1u);
    EXPECT_EQ(rig.state.deadline, old + std::chrono::nanoseconds(kPeriodNs));
}

// The pacing sleeps towards each deadline: at or after it, never more than a
// millisecond past it, and never for 0 (which would spin the thread, at full
// load, through the last part of a millisecond before every vertical blank).
TEST(GuestLoopPacing, TheSleepTowardsADeadlineEndsAtOrJustAfterIt) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    for (const nanoseconds left :
         {nanoseconds(1), nanoseconds(microseconds(300)), nanoseconds(999'999), nanoseconds(milliseconds(1)),
          nanoseconds(1'000'001), nanoseconds(16'666'666), nanoseconds(milliseconds(33))}) {
        SCOPED_TRACE(std::to_string(left.count()) + " ns left");
        const milliseconds sleep = app::sleepTowardsDeadline(left);
        EXPECT_GT(sleep, milliseconds(0));
        EXPECT_GE(sleep, left);
        EXPECT_LE(sleep, left + milliseconds(1));
    }
}

std::vector<std::string> linesOf(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

TEST(GuestLoopTraces, TheMotionLineSaysWhetherTheLogicHeldAndTheReportComesEvery256thPublication) {
    SpinRig rig;
    app::MotionTrace motion;
    std::uint8_t tick = 1;
    rig.publication.motionTrace = &motion;
    rig.publication.logicTick = &tick;
    ASSERT_TRUE(rig.machine.write32(0x800DD6B4, 0x80120000)); // the player object

    std::vector<bool> held;
    for (std::uint64_t sequence = 1; sequence <= 512; ++sequence) {
        tick = sequence % 3 == 0 ? 0 : 1; // the retail logic skipped every third frame
        ASSERT_TRUE(rig.publishFlip());
        held.push_back(tick == 0);
        const std::vector<std::string> reports = linesOf(rig.err.str(), "motion_object=0x");
        ASSERT_EQ(reports.size(), sequence / 256) << "after publication " << sequence;
    }
    const std::vector<std::string> frames = linesOf(rig.err.str(), "motion_frame vblank=");
    ASSERT_EQ(frames.size(), held.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_NE(frames[i].find(held[i] ? " held=1 " : " held=0 "), std::string::npos) << frames[i];
    }
    // Each report follows the 256th frame line since the last, in lower case
    // on this stream.
    const std::vector<std::string> reports = linesOf(rig.err.str(), "motion_object=0x");
    EXPECT_EQ(reports.front(), "motion_object=0x80120000 motion_anim_object=0x00000000");
    std::size_t framesSeen = 0;
    std::vector<std::size_t> framesBeforeReport;
    std::istringstream in(rig.err.str());
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("motion_frame ", 0) == 0) ++framesSeen;
        if (line.rfind("motion_object=0x", 0) == 0) framesBeforeReport.push_back(framesSeen);
    }
    EXPECT_EQ(framesBeforeReport, (std::vector<std::size_t>{256, 512}));
}

TEST(GuestLoopTraces, TheReportListsTheTwentyFourMostWrittenWatchedWriters) {
    SpinRig rig;
    rig.options.watch_writes = true;
    rig.options.probe_guest = true;
    std::ostringstream traceErr;
    app::WriteWatch watch(rig.assembler, 0x801F5800, 0x801F5B00, traceErr);
    // Thirty writers; the one at 0x80020000 + 8k writes k + 1 times.
    std::uint64_t total = 0;
    for (std::uint32_t k = 0; k < 30; ++k) {
        for (std::uint32_t n = 0; n <= k; ++n, ++total) watch.onWrite(0x801F5800 + 4 * n, 4, 0, 0x80020004 + 8 * k);
    }
    std::ostringstream report;
    app::ReportSources sources{rig.options, rig.machine,   rig.state,   rig.counters, rig.publication,
                               rig.bridge,  rig.assembler, rig.spu,     rig.hooks,    rig.recorder,
                               rig.frame,   rig.mailbox,   rig.capture, &watch};
    app::printEndOfRunReport(report, sources, [] {});
    const std::string text = report.str();
    EXPECT_NE(text.find("watched_writes=" + std::to_string(total) + " watched_writers=30\n"), std::string::npos)
        << text;
    const std::vector<std::string> writers = linesOf(text, "watched_writer pc=");
    ASSERT_EQ(writers.size(), 24u) << text;
    for (std::uint32_t i = 0; i < 24; ++i) {
        const std::uint32_t k = 29 - i;
        char expected[64];
        std::snprintf(expected, sizeof expected, "watched_writer pc=0x%08X writes=%u", 0x80020000 + 8 * k, k + 1);
        EXPECT_EQ(writers[i], expected);
    }
}

} // namespace
