/*
 * Pins the numbers that turn a guest update rate into timing. A rate becomes a PacingProfile, and
 * applying that to a PacingState sets the vblank budget, the period and the sample pacer together.
 * The pacer then deals out audio frames blank by blank, and advanceDeadline steps the host's
 * deadline on by one period or more. Rate limits, the choice of presentation rate and the toast
 * texts are checked on their own.
 */
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/session/ToastCode.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using namespace brackenfold::app;

// The last figure times the second is 33'868'800 in each profile, the console's CPU clock: 564'480
// * 60 and 141'120 * 240 agree. The fourth is the rate divided by 30 in whole numbers, so 45 gives
// 1. Rates below 30 fall back to the default, and 45 keeps its own rate over 60 vblanks.
TEST(Pacing, ProfilesForRates) {
    const PacingProfile defaults{30, 60, 2, 1, 564'480};
    EXPECT_EQ(defaultPacingProfile(), defaults);
    struct Case {
        std::uint32_t rate;
        PacingProfile expected;
    };
    const Case cases[] = {
        {0, defaults},
        {29, defaults},
        {30, defaults},
        {60, {60, 60, 1, 2, 564'480}},
        {90, {90, 90, 1, 3, 376'320}},
        {120, {120, 120, 1, 4, 282'240}},
        {240, {240, 240, 1, 8, 141'120}},
        {45, {45, 60, 1, 1, 564'480}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makePacingProfile(c.rate), c.expected) << c.rate;
    }
}

TEST(Pacing, SupportedAndSustainableRates) {
    for (std::uint32_t rate = 0; rate <= 300; ++rate) {
        const bool expected = rate >= 30 && rate <= 240 && rate % 30 == 0;
        EXPECT_EQ(isSupportedGuestUpdateRate(rate), expected) << rate;
    }
    // Zero counts as one, and from 3 upwards the result stays at the highest supported rate.
    EXPECT_EQ(sustainableUpdateRate(0), 90u);
    EXPECT_EQ(sustainableUpdateRate(1), 90u);
    EXPECT_EQ(sustainableUpdateRate(2), 210u);
    EXPECT_EQ(sustainableUpdateRate(3), 240u);
    EXPECT_EQ(sustainableUpdateRate(4), 240u);
    EXPECT_EQ(sustainableUpdateRate(1'000'000), 240u);
}

// An explicitly set option wins, then the host's rate, and 60 stands in when the host reports 0.
TEST(Pacing, PresentationRateChoice) {
    Options o;
    EXPECT_EQ(choosePresentationRate(o, 0), 60u);
    EXPECT_EQ(choosePresentationRate(o, 144), 144u);
    o.presentation_rate = 75;
    EXPECT_EQ(choosePresentationRate(o, 144), 144u);  // only counts when given
    o.presentation_rate_set = true;
    EXPECT_EQ(choosePresentationRate(o, 144), 75u);
}

// 44'100 / 240 is 183 with 180 left over, so a second must hold 180 blanks of 184 frames and 60 of
// 183. Carrying the remainder keeps audio from drifting; rounding each blank down would lose 180
// frames a second.
TEST(Pacing, SamplePacerAddsUpToOneSecond) {
    for (const std::uint32_t rate : {60u, 90u, 120u, 150u, 210u, 240u}) {
        PacingState state;
        applyPacingProfile(makePacingProfile(rate), 1, state);
        std::uint64_t total = 0;
        for (std::uint32_t i = 0; i < rate; ++i) {
            const std::uint64_t frames = state.samplePacer.next();
            EXPECT_TRUE(frames == 44'100 / rate || frames == 44'100 / rate + 1) << rate;
            total += frames;
        }
        EXPECT_EQ(total, 44'100u) << rate;
        EXPECT_EQ(state.samplePacer.remainder, 0u) << rate;
    }
    SamplePacer at60{44'100, 60, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(at60.next(), 735u);
    SamplePacer at90{44'100, 90, 0};
    EXPECT_EQ(at90.next(), 490u);
    SamplePacer unset;  // {0, 1, 0}
    EXPECT_EQ(unset.next(), 0u);
    SamplePacer broken{44'100, 0, 0};
    EXPECT_EQ(broken.next(), 0u);  // never divides by zero
}

TEST(Pacing, ApplyingAProfile) {
    PacingState state;
    applyPacingProfile(defaultPacingProfile(), 2, state);
    // The second argument multiplies the profile's cycles: 564'480 * 2. The period is unaffected,
    // 1'000'000'000 / 60 ns rounded down.
    EXPECT_EQ(state.vblankBudget, 1'128'960u);
    EXPECT_EQ(state.period(), 16'666'666u);
    EXPECT_EQ(state.samplePacer.numerator, 44'100u);
    EXPECT_EQ(state.samplePacer.denominator, 60u);
    EXPECT_EQ(state.retailVblankRate, 60u);
    applyPacingProfile(makePacingProfile(240), 1, state);
    EXPECT_EQ(state.vblankBudget, 141'120u);
    EXPECT_EQ(state.period(), 4'166'666u);
    EXPECT_EQ(state.retailVblankRate, 240u);
    // A zero rate keeps every figure usable.
    applyPacingProfile(PacingProfile{0, 0, 0, 0, 0}, 1, state);
    // A period of 0 would make advanceDeadline return the current time at each step, which ends
    // pacing.
    EXPECT_GT(state.period(), 0u);
    EXPECT_EQ(state.samplePacer.denominator, 1u);
    EXPECT_EQ(state.retailVblankRate, 60u);
}

// The result pairs the next deadline with the number already passed. Deadlines stay on the grid of
// previous plus whole periods, so lateness does not shift later ones. At 1250 those at 1100 and
// 1200 are gone, giving {1300, 2}; one falling exactly on now counts as passed.
TEST(Pacing, AdvanceDeadline) {
    struct Case {
        const char* name;
        std::int64_t previous, period, now;
        bool vsync;
        DeadlineStep expected;
    };
    const Case cases[] = {
        {"vsync: now", 1000, 100, 1234, true, {1234, 0}},
        {"zero period: now", 1000, 0, 1234, false, {1234, 0}},
        {"negative period: now", 1000, -5, 1234, false, {1234, 0}},
        {"on time", 1000, 100, 1050, false, {1100, 0}},
        {"exactly at the next deadline", 1000, 100, 1100, false, {1200, 1}},
        {"2.5 periods late", 1000, 100, 1250, false, {1300, 2}},
        {"early", 1000, 100, 900, false, {1100, 0}},
        {"a day late, in one step", 0, 16'666'666, 86'400'000'000'000, false, {86'400'013'210'666, 5'184'000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(advanceDeadline(c.previous, c.period, c.now, c.vsync), c.expected) << c.name;
    }
}

TEST(ToastCode, Texts) {
    // The position is the toast code, so a text inserted in the middle would shift the codes after
    // it.
    const char* expected[] = {"",
                              "QUICK SAVE CREATED",
                              "TIMESTAMPED SAVE CREATED",
                              "QUICK SAVE LOADED",
                              "QUICK SAVE FAILED",
                              "QUICK LOAD FAILED",
                              "30 HZ MODE",
                              "60 HZ RETIMING ON",
                              "60 HZ NEEDS RETIME FLAGS",
                              "WIDESCREEN CULL ON",
                              "WIDESCREEN CULL OFF",
                              "F8 NEEDS WIDESCREEN VANTORIA",
                              "PHOTO MODE: SIMULATION FROZEN",
                              "PHOTO MODE OFF",
                              "PHOTO MODE UNAVAILABLE",
                              "PHOTO SIMULATION FROZEN",
                              "PHOTO SIMULATION RUNNING",
                              "MEMORY CARD WRITE FAILED"};
    for (std::uint8_t code = 0; code <= 17; ++code) {
        EXPECT_EQ(toastText(code), expected[code]) << int(code);
    }
    // Codes past the last text give an empty string instead of reading beyond the table.
    EXPECT_EQ(toastText(18), "");
    EXPECT_EQ(toastText(255), "");
    EXPECT_EQ(toastText(ToastCode::PhotoSimulationRunning), "PHOTO SIMULATION RUNNING");
}

} // namespace
