// The debug overlay's figures: the measured speed over 4-second windows on a
// controlled clock, and the pacing and retime figures as the overlay prints
// them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brackenfold/session/OverlayStatusUpdater.hpp"
#include "brackenfold/host/TextRender.hpp"

namespace {

using namespace brackenfold::app;
using brackenfold::host::OverlayStatus;

// Clock values are in nanoseconds.
constexpr std::int64_t kSecond = 1'000'000'000;

// The tests change these members after the updater is built and expect the next update to see
// them. The updater is declared last because members are built in declaration order and it takes
// the others. Its lambdas hold this, so a Fixture must stay where it was made.
struct Fixture {
    RequestAtomics atomics{false, 30};
    PacingProfile base = defaultPacingProfile();
    Options options;
    bool lastHighRate = false;
    SpeedMeasurement measurement;
    std::uint32_t speed = 0;
    std::uint32_t presentationRate = 60;
    std::int64_t now = 5 * kSecond;
    std::vector<OverlayStatus> published;
    OverlayStatusUpdater updater{atomics, base,
                                 options, lastHighRate,
                                 measurement, speed,
                                 presentationRate, [this](const OverlayStatus& s) { published.push_back(s); },
                                 [this] { return now; }};

    // Each update publishes a status, which is why back() has an element to read. Lines are picked
    // by position: 0 guest rate, 3 patch, 4 schedule, 5 speed, 6 retime.
    std::vector<std::string> present(std::uint64_t vblank, bool highRate = false) {
        GpuFrame frame;
        frame.guestVblank = vblank;
        updater.updateOverlayStatus(&frame, highRate);
        return brackenfold::host::formatOverlayLines(published.back());
    }
};

// At 60 vblanks a second a full window expects 240, so 234 is 97.5 percent and reads 98, while 300
// reads 125. 242 comes to 100.8, which rounds to 101 but still reads 100: the snap to 100 covers
// one percent either side and leaves 98 alone.
TEST(OverlayStatusUpdater, SpeedIsMeasuredOverFourSecondsAndNearHundredReadsHundred) {
    struct Case {
        std::uint64_t vblanks;
        std::int64_t after;
        const char* line;
    };
    const Case cases[] = {
        {240, 4 * kSecond, "SPEED 100%"},      {234, 4 * kSecond, "SPEED 98%"},
        {242, 4 * kSecond, "SPEED 100%"},      {300, 4 * kSecond, "SPEED 125%"},
        {120, 4 * kSecond, "SPEED 50%"},       {238, 4 * kSecond, "SPEED 100%" /* 99.2 rounds to 99 */},
        {200, 3 * kSecond, "SPEED MEASURING"}, {0, 5 * kSecond, "SPEED MEASURING" /* no vblank passed */},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vblanks);
        Fixture f;
        // The first frame only opens the window. Its count of 1000 is the baseline, so the later
        // figure comes from the difference and not from the absolute count.
        EXPECT_EQ(f.present(1000)[5], "SPEED MEASURING");
        f.now += c.after;
        const std::string line = f.present(1000 + c.vblanks)[5];
        EXPECT_EQ(line, c.line);
    }
}

// Windows follow one another without a gap: the first runs from 5 s to 9 s on the test clock, the
// second from 9 s to 13 s.
TEST(OverlayStatusUpdater, SpeedHoldsBetweenWindowsAndRestartsWhenTheRateChanges) {
    Fixture f;
    f.present(0);
    f.now += 4 * kSecond;
    EXPECT_EQ(f.present(234)[5], "SPEED 98%");
    // The next window starts at the last measurement: the figure holds for 4 s.
    f.now += 2 * kSecond;
    EXPECT_EQ(f.present(354)[5], "SPEED 98%");
    f.now += 2 * kSecond;
    // 474 - 234 = 240 vblanks since the last measurement, not since the call at 354 that only held
    // the figure.
    EXPECT_EQ(f.present(474)[5], "SPEED 100%");
    // Without a frame the figure is left as it was.
    f.updater.updateOverlayStatus(nullptr, false);
    EXPECT_EQ(f.published.back().speedPercent, 100u);
    EXPECT_EQ(f.published.back().guestVblank, 0u);
    // Switching to high rate measures again from zero.
    f.atomics.setCurrentGuestRate(60);
    f.now += 1 * kSecond;
    // The window reopens here with 500 as its baseline, and the old 100 percent is dropped at once
    // instead of being held.
    EXPECT_EQ(f.present(500, true)[5], "SPEED MEASURING");
    EXPECT_EQ(f.speed, 0u);
    f.now += 3 * kSecond;
    // 180 vblanks in 3 s is full speed, but the window is still a second short, so no figure
    // appears yet.
    EXPECT_EQ(f.present(680, true)[5], "SPEED MEASURING");
    f.now += 1 * kSecond;
    EXPECT_EQ(f.present(740, true)[5], "SPEED 100%"); // 240 vblanks in 4 s at 60 Hz
    // A quick load resets the measurement; a vblank count that went back starts it again.
    resetSpeedMeasurement(f.measurement);
    EXPECT_EQ(f.measurement.started, 0);
    f.now += 5 * kSecond;
    EXPECT_EQ(f.present(10, true)[5], "SPEED MEASURING");
}

// PATCH tells a requested rate from a running one: above 30 Hz it reads WAIT until the high-rate
// flag is set, then ACTIVE. SCHED follows the same flag, so a waiting 60 Hz keeps the base divisor
// of 1 and an active one shows 2.
TEST(OverlayStatusUpdater, PacingAndRetimeLines) {
    struct Case {
        std::uint32_t rate;
        // The configured rate, kept apart from the current one because a run set up for 60 can be
        // toggled back to 30. RETIME then reads NONE even with both flags on.
        std::uint32_t optionRate;
        bool motion, clock, highRate;
        const char* patch;
        const char* sched;
        const char* retime;
    };
    const Case cases[] = {
        {30, 30, false, false, false, "PATCH OFF", "SCHED VB 60 DIV 1", "RETIME NONE"},
        {30, 30, true, false, false, "PATCH OFF", "SCHED VB 60 DIV 1", "RETIME MOTION"},
        {30, 30, true, true, false, "PATCH OFF", "SCHED VB 60 DIV 1", "RETIME MOTION CLOCK"},
        {30, 30, false, true, false, "PATCH OFF", "SCHED VB 60 DIV 1", "RETIME CLOCK"},
        {60, 60, false, false, false, "PATCH 60HZ WAIT", "SCHED VB 60 DIV 1", "RETIME NONE"},
        {60, 60, true, true, false, "PATCH 60HZ WAIT", "SCHED VB 60 DIV 1", "RETIME NONE"},
        {60, 60, true, false, true, "PATCH 60HZ ACTIVE", "SCHED VB 60 DIV 2", "RETIME MOTION"},
        {120, 120, false, true, true, "PATCH 120HZ ACTIVE", "SCHED VB 120 DIV 4", "RETIME CLOCK"},
        // Rate toggled back to 30 in a run configured for 60: not retimed.
        {30, 60, true, true, false, "PATCH OFF", "SCHED VB 60 DIV 1", "RETIME NONE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.patch) + " / " + c.retime);
        Fixture f;
        f.atomics.setCurrentGuestRate(c.rate);
        f.options.guest_update_rate = c.optionRate;
        f.options.retime_motion = c.motion;
        f.options.retime_clock = c.clock;
        // The remembered mode matches the one presented, so the single update in each case
        // involves no mode switch.
        f.lastHighRate = c.highRate;
        const auto lines = f.present(0, c.highRate);
        EXPECT_EQ(lines[0], "GUEST " + std::to_string(c.rate) + "HZ TICK 0");
        EXPECT_EQ(lines[3], c.patch);
        EXPECT_EQ(lines[4], c.sched);
        EXPECT_EQ(lines[6], c.retime);
    }
}

// Even with no frame to show, the first status is valid and already carries the overlay request.
TEST(OverlayStatusUpdater, FrameFiguresAndTheFirstStatusSetTheOverlayRequest) {
    Fixture f;
    f.options.debug_overlay = true;
    f.atomics.setWidescreenActive(true);
    f.presentationRate = 144;
    f.updater.updateOverlayStatus(nullptr, false);
    ASSERT_EQ(f.published.size(), 1u);
    EXPECT_EQ(f.published[0].valid, 1);
    EXPECT_EQ(f.published[0].debugOverlayRequested, 1);
    // Each figure has a different value, so two swapped fields would show up in the lines below.
    GpuFrame frame;
    frame.retailGameTicks = 4321;
    frame.guestVblank = 987;
    frame.sequence = 55;
    frame.retimeHooksLive = 7;
    frame.retimeHooksTotal = 12;
    f.updater.updateOverlayStatus(&frame, false);
    // The clock does not move in this test, so no speed window can fill and the speed line stays
    // at MEASURING.
    const std::vector<std::string> expected = {
        "GUEST 30HZ TICK 4321", "VBLANK 987 FRAME 55", "HOST 144HZ VANTORIA",
        "PATCH OFF",            "SCHED VB 60 DIV 1",   "SPEED MEASURING",
        "RETIME NONE",          "HOOK 7 OF 12",        "CULL WIDE",
    };
    EXPECT_EQ(brackenfold::host::formatOverlayLines(f.published.back()), expected);
}

} // namespace
