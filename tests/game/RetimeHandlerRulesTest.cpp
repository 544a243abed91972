// The handlers' arithmetic and register rules, called directly with a
// register block, a context and guest memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "RetimeTestRig.hpp"
#include "brackenfold/game/RetimeHandlers.hpp"

namespace {

using namespace brackenfold::game;
using namespace mips;
using retime_test::Rig;

// Stands for the address where the guest code goes on after the hook. A handler that lets the code
// continue returns it, and one that starts a guest call puts it in ra, so the tests can tell the
// two apart.
constexpr std::uint32_t kResume = 0x80050008;

// Calls handlers directly, so no guest instruction runs and each test must set by hand the
// registers and words a handler reads. The tick flag given here is what handlers see until a frame
// decision handler recomputes it.
struct HandlerRig : Rig {
    HookContext context{};
    HandlerRig(std::uint32_t m = 2, bool tick = false) {
        context.retimeMultiplier = m;
        context.tick = tick ? 1 : 0;
    }
    // Returns the guest address to go to next, which is how a handler shows whether it resumed,
    // called or skipped. The data pointer must point to the kind of constant that the handler
    // expects, and stays null for handlers that take none.
    std::uint32_t run(HookHandler handler, const void* data = nullptr) {
        return handler(&cpu->registers(), &context, *cpu, kResume, data);
    }
};

TEST(RetimeHandlerRules, CallsAndTheirConditions) {
    constexpr std::uint32_t routine = 0x80060000;
    struct Case {
        HookHandler handler;
        bool frozen, hudHidden, tick, calls;
    };
    // Flags that should not matter are set against the expected result. The HUD handler still
    // calls while the simulation is frozen, and the tick handler calls with both other flags set.
    const Case cases[] = {
        {hookCallUnlessFrozen, false, false, false, true},  {hookCallUnlessFrozen, true, false, true, false},
        {hookCallUnlessHudHidden, false, false, false, true}, {hookCallUnlessHudHidden, false, true, true, false},
        {hookCallUnlessHudHidden, true, false, true, true},   {hookCallOnTick, false, false, true, true},
        {hookCallOnTick, false, false, false, false},       {hookCallOnTick, true, true, true, true},
    };
    for (const Case& c : cases) {
        HandlerRig rig(2, c.tick);
        rig.context.simulationFrozen = c.frozen;
        rig.context.hudHidden = c.hudHidden;
        // The odd return address shows whether ra was written: a call must replace it with
        // kResume, and a skipped call must leave it alone.
        rig.reg(ra) = 0x1234;
        const std::uint32_t next = rig.run(c.handler, &routine);
        EXPECT_EQ(next, c.calls ? routine : kResume);
        EXPECT_EQ(rig.reg(ra), c.calls ? kResume : 0x1234u);
    }
}

TEST(RetimeHandlerRules, FrameDecisionsCountFramesAndSetTheTick) {
    // The tick flag starts set, so the 0 expected for the first frame proves that the handler
    // clears it. The counter goes up before the test against the multiplier: at 3, counts 3 and 6
    // tick and counts 1, 2, 4 and 5 do not.
    HandlerRig rig(3, true);
    std::vector<int> ticks;
    for (int i = 0; i < 6; ++i) {
        rig.reg(a0) = 0x100 + i;
        rig.run(hookMenuFrameDecision);
        ticks.push_back(rig.context.tick);
        EXPECT_EQ(rig.reg(s0), 0x100u + i);
    }
    EXPECT_EQ(ticks, (std::vector<int>{0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(rig.context.frameCounter, 6u);

    // The title handler shares the frame counter, which moves on from 6 to 7, but has another
    // register rule: a0 becomes s0 + 0x34.
    rig.reg(s0) = 0x80070000;
    rig.run(hookTitleFrameDecision);
    EXPECT_EQ(rig.reg(a0), 0x80070034u);
    EXPECT_EQ(rig.context.frameCounter, 7u);

    // Multiplier 0 counts as 1: every frame ticks.
    HandlerRig one(0, false);
    one.poke(0x8007001C, 100);
    one.reg(a0) = 0x80070000;
    one.run(hookGameClock);
    EXPECT_EQ(one.context.tick, 1);
    EXPECT_EQ(one.reg(v0), 100u);
    EXPECT_EQ(one.reg(v1), 0u);
    // With multiplier 2 the first frame counts as 1, so the flag passed in as true is cleared. The
    // clock word 100 is then handed over as 99, with v1 set to 1, so that code which adds one to
    // it ends at 100 again.
    HandlerRig two(2, true);
    two.poke(0x8007001C, 100);
    two.reg(a0) = 0x80070000;
    two.run(hookGameClock);
    EXPECT_EQ(two.reg(v0), 99u);
    EXPECT_EQ(two.reg(v1), 1u);
}

TEST(RetimeHandlerRules, DividingHandlers) {
    {
        // -64 / 3 is -21.33, which rounds to -21, where a floor would give -22. The handler also
        // loads v0 from sp + 0x14.
        HandlerRig rig(3);
        rig.reg(a0) = static_cast<std::uint32_t>(-64);
        rig.reg(sp) = 0x80070000;
        rig.poke(0x80070014, 77);
        EXPECT_EQ(rig.run(hookGravityAtUse), kResume);
        EXPECT_EQ(rig.reg(a0), static_cast<std::uint32_t>(-21));
        EXPECT_EQ(rig.reg(v0), 77u);
    }
    // The step is divided on both kinds of frame, with halves going to the even neighbour: 5 / 2
    // gives 2, 7 / 2 gives 4 and -3 / 2 gives -2. The tick decides just a1, which is kept on a
    // tick and replaced by 0x10000 between ticks.
    for (bool tick : {false, true}) {
        HandlerRig rig(2, tick);
        rig.reg(a0) = 5;
        rig.reg(a1) = 0x77;
        rig.reg(sp) = 0x80070000;
        rig.reg(s1) = 0x80071000;
        rig.poke(0x80070024, 7);
        rig.poke(0x80070028, static_cast<std::uint32_t>(-3));
        rig.poke(0x8007107C, 0xCAFE);
        rig.run(hookDynamicThingPositionStep);
        EXPECT_EQ(rig.reg(a0), 2u);
        EXPECT_EQ(rig.peek(0x80070024), 4u);
        EXPECT_EQ(rig.peek(0x80070028), static_cast<std::uint32_t>(-2));
        EXPECT_EQ(rig.reg(a1), tick ? 0x77u : 0x10000u);
        EXPECT_EQ(rig.reg(v1), 2u);
        EXPECT_EQ(rig.reg(v0), 0xCAFEu);
    }
    {
        HandlerRig rig(2);
        // The data is a byte offset from the address in v0. The handler reads the word there and
        // overwrites v0 with the quotient, so the base address is gone afterwards: 7 / 2 is 3.5
        // and gives 4.
        constexpr std::uint32_t offset = 12;
        rig.reg(v0) = 0x80070000;
        rig.poke(0x8007000C, 7);
        rig.run(hookDivideByMultiplier, &offset);
        EXPECT_EQ(rig.reg(v0), 4u);
    }
    // 4587 / 2 is 2293.5 and goes to the even 2294, 4587 / 3 is exactly 1529, and 4587 / 4 is
    // 1146.75 and gives 1147.
    for (std::uint32_t m = 1; m <= 4; ++m) {
        HandlerRig rig(m);
        rig.run(hookTeeterDamping);
        EXPECT_EQ(rig.reg(v1), (std::vector<std::uint32_t>{4587, 2294, 1529, 1147})[m - 1]);
    }
    {
        // At multiplier 3 one frame takes 21 off the 1000 in v0. The result must be both in v0 and
        // in the word at s2 + 4.
        HandlerRig rig(3);
        rig.reg(v0) = 1000;
        rig.reg(s2) = 0x80070000;
        rig.run(hookLadderSlideDown);
        EXPECT_EQ(rig.reg(v0), 979u);
        EXPECT_EQ(rig.peek(0x80070004), 979u);
    }
}

TEST(RetimeHandlerRules, TurnRateAndOverlapGate) {
    struct Turn {
        std::int16_t rate;
        std::uint32_t m;
        std::int32_t a2;
    };
    // A rate that is not zero must not vanish in the division: 1 / 2 and -1 / 4 both round to 0,
    // and a2 becomes 1 for either sign. A rate of 0 stays 0, and multiplier 0 divides by 1.
    const Turn turns[] = {{100, 2, 50}, {-100, 3, -33}, {1, 2, 1}, {-1, 4, 1}, {0, 2, 0}, {7, 0, 7}};
    for (const Turn& t : turns) {
        HandlerRig rig(t.m);
        rig.reg(a0) = 0x80070000;
        // The rate is a signed halfword, so t3 must hold it sign-extended: -100 arrives as
        // 0xFFFFFF9C and not as 0xFF9C.
        ASSERT_TRUE(rig.cpu->write16(0x80070156, static_cast<std::uint16_t>(t.rate)));
        rig.run(hookHumanoidTurnRate);
        EXPECT_EQ(rig.reg(t3), static_cast<std::uint32_t>(std::int32_t{t.rate}));
        EXPECT_EQ(rig.reg(t2), t.m == 0 ? 1u : t.m);
        EXPECT_EQ(static_cast<std::int32_t>(rig.reg(a2)), t.a2) << t.rate << " / " << t.m;
    }
    struct Gate {
        std::int32_t value;
        std::uint32_t m;
        std::int32_t v1;
    };
    // Multipliers 0 and 1 pass the value through, even a negative one. At higher multipliers it
    // shrinks, 9 to 3 at 2 and 12 to 2 at 4, and -9 becomes 0 instead of staying negative.
    const Gate gates[] = {{9, 1, 9}, {9, 0, 9}, {9, 2, 3}, {1, 2, 0}, {-9, 2, 0}, {-9, 1, -9}, {12, 4, 2}};
    for (const Gate& g : gates) {
        HandlerRig rig(g.m);
        rig.reg(gp) = 0x80070000;
        rig.poke(0x80070000 + 2124, static_cast<std::uint32_t>(g.value));
        rig.run(hookObstacleOverlapGate);
        EXPECT_EQ(static_cast<std::int32_t>(rig.reg(v1)), g.v1) << g.value << " / " << g.m;
    }
}

TEST(RetimeHandlerRules, PlatformHandlers) {
    // Fall acceleration: m sub-frames of one tick add up to e.
    for (std::uint32_t m = 1; m <= 4; ++m) {
        // The values cover both signs, zero, and sizes that leave a remainder for some
        // multipliers. Since the parts must add up to e exactly, rounding every part on its own
        // would not do: 5 at multiplier 2 would give 2 + 2.
        for (std::int32_t e : {5, -5, 7, 0, 1000001}) {
            HandlerRig rig(m);
            std::int64_t sum = 0;
            // The handler takes its place within the tick from frameCounter, so the loop sets 1 to
            // m by hand. v0 is loaded again each time because the handler replaces it with that
            // frame's share.
            for (std::uint32_t frame = 1; frame <= m; ++frame) {
                rig.context.frameCounter = frame;
                rig.reg(v0) = static_cast<std::uint32_t>(e);
                rig.reg(s0) = 0x80070000;
                rig.run(hookPlatformFallAccel);
                sum += static_cast<std::int32_t>(rig.reg(v0));
            }
            EXPECT_EQ(sum, e) << "m=" << m;
        }
    }
    {
        // The order of the shares matters as well as their sum: 5 at multiplier 2 is split into 2
        // on the first frame and 3 on the tick frame. v1 receives the word at s0 + 0xA4.
        HandlerRig rig(2);
        rig.reg(s0) = 0x80070000;
        rig.poke(0x800700A4, 0x55);
        rig.context.frameCounter = 1; // the frame after a tick
        rig.reg(v0) = 5;
        rig.run(hookPlatformFallAccel);
        EXPECT_EQ(rig.reg(v0), 2u);
        EXPECT_EQ(rig.reg(v1), 0x55u);
        rig.context.frameCounter = 2;
        rig.reg(v0) = 5;
        rig.run(hookPlatformFallAccel);
        EXPECT_EQ(rig.reg(v0), 3u);
    }
    {
        // Fall step: at m = 1 the step is s; over a tick the sub-frame
        // shares follow the acceleration term h.
        for (std::uint32_t m = 1; m <= 3; ++m) {
            HandlerRig rig(m);
            rig.reg(s0) = 0x80070000;
            // The handler gets to Q through a pointer: the word 0x294C below a1 holds 0x80073000,
            // and Q lies 0xC4 bytes past that.
            rig.reg(a1) = 0x80072000 + 0x294C;
            rig.poke(0x800700A4, 10); // s
            rig.poke(0x80072000, 0x80073000);
            rig.poke(0x800730C4, 4); // Q: trunc(3 * 4 / 2) = 6
            std::vector<std::int32_t> steps;
            for (std::uint32_t frame = 1; frame <= m; ++frame) {
                rig.context.frameCounter = frame;
                rig.run(hookPlatformFallStep);
                steps.push_back(static_cast<std::int32_t>(rig.reg(v1)));
            }
            // The steps match the rounded running sum of h over m. For m = 3 the sums 10, 22 and
            // 36 give 3, 7 and 12, so the steps are 3, 4 and 5. For m = 2 the sums 10 and 23 give
            // 5 and 12, so 5 and 7.
            const std::vector<std::vector<std::int32_t>> expected = {{10}, {5, 7}, {3, 4, 5}}; // h = 10, 13; 10, 12, 14
            EXPECT_EQ(steps, expected[m - 1]);
        }
    }
    {
        HandlerRig rig(3);
        // The data is the number of the register that receives the product, here 11 * 3 = 33.
        // Register zero is a possible target too, and must still read as 0 afterwards.
        constexpr std::uint32_t registerA0 = 4, registerZero = 0;
        rig.reg(s3) = 0x80070000;
        rig.poke(0x80070034, 11);
        rig.run(hookScaleByMultiplier, &registerA0);
        EXPECT_EQ(rig.reg(a0), 33u);
        rig.run(hookScaleByMultiplier, &registerZero);
        EXPECT_EQ(rig.reg(zero), 0u);
    }
    {
        // The three words from s0 + 0xA0 are copied to s0 + 0xAC multiplied by m, so 10, 11 and 12
        // arrive as 20, 22 and 24.
        HandlerRig rig(2);
        rig.reg(s0) = 0x80070000;
        for (std::uint32_t i = 0; i < 3; ++i) rig.poke(0x800700A0 + 4 * i, 10 + i);
        EXPECT_EQ(rig.run(hookPlatformSnapshot), kResume);
        for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(rig.peek(0x800700AC + 4 * i), 2 * (10 + i));
    }
    for (bool tick : {false, true}) {
        HandlerRig rig(2, tick);
        constexpr std::uint32_t offset = 148;
        rig.reg(s0) = 0x80070000;
        rig.poke(0x80070094, 5);
        rig.poke(0x8007007C, 0x7C);
        rig.poke(0x80070098, 0x98);
        // v0 holds 1, yet on a tick the word goes from 5 to 4: the handler decrements memory
        // itself and does not store v0. The second handler keeps this 1 on a tick, and between
        // ticks replaces it with the word at s0 + 0x98.
        rig.reg(v0) = 1;
        rig.run(hookDecrementOnTick, &offset);
        EXPECT_EQ(rig.peek(0x80070094), tick ? 4u : 5u);
        rig.run(hookPlatformCounter98);
        EXPECT_EQ(rig.reg(v1), 0x7Cu);
        EXPECT_EQ(rig.reg(v0), tick ? 1u : 0x98u);
    }
    for (bool tick : {false, true}) {
        HandlerRig rig(2, tick);
        rig.reg(sp) = 0x80070000;
        rig.reg(s1) = 0x80071000;
        rig.reg(t0) = 1;
        rig.poke(0x80070020, 0x20);
        rig.poke(0x80070014, 0x14);
        // Between ticks the value at sp + 0x14 replaces t0 and is also written to sp + 0x24. On a
        // tick both stay as they were, while a3 is loaded on either kind of frame.
        rig.poke(0x80071130, 1); // moving
        rig.run(hookPlatformBobPathY);
        EXPECT_EQ(rig.reg(a3), 0x20u);
        EXPECT_EQ(rig.reg(t0), tick ? 1u : 0x14u);
        EXPECT_EQ(rig.peek(0x80070024), tick ? 0u : 0x14u);
    }
}

TEST(RetimeHandlerRules, TickOnlyHandlers) {
    for (bool tick : {false, true}) {
        SCOPED_TRACE(tick ? "tick" : "between ticks");
        HandlerRig rig(2, tick);
        rig.reg(s1) = 0x80070000;
        rig.reg(s2) = 0x80071000;
        rig.poke(0x800701A8, 0x1A8);
        EXPECT_EQ(rig.run(hookPoleSwingTimeline), tick ? kResume : 0x80033114u);
        EXPECT_EQ(rig.reg(v1), tick ? 0x1A8u : 0u);
        // Neither outcome is kResume: this handler picks one of two other addresses, depending on
        // the tick.
        EXPECT_EQ(rig.run(hookLadderClimbUp), tick ? 0x80071300u : 0x80069FD4u);

        // Both words start at 9 to show which get cleared. The one at s2 + 0x64 is zeroed on every
        // frame, the one at s2 + 0x68 just on a tick.
        rig.poke(0x80071064, 9);
        rig.poke(0x80071068, 9);
        EXPECT_EQ(rig.run(hookLedgeLatchVelocityReset), kResume);
        EXPECT_EQ(rig.reg(v0), 31u);
        EXPECT_EQ(rig.peek(0x80071064), 0u);
        EXPECT_EQ(rig.peek(0x80071068), tick ? 0u : 9u);

        // Value 3 gets through on any frame, while 2 is held back as 0 between ticks.
        for (std::uint32_t c : {2u, 3u}) {
            rig.poke(0x80070088, c);
            rig.run(hookStackTimeline);
            EXPECT_EQ(rig.reg(a0), (tick || c == 3) ? c : 0u);
        }
        rig.poke(0x8007009C, 0x9C);
        rig.run(hookStackSound);
        EXPECT_EQ(rig.reg(a0), tick ? 0x9Cu : 0u);

        rig.reg(v0) = 10;
        rig.run(hookArrowBob);
        EXPECT_EQ(rig.reg(v0), tick ? 11u : 10u);
        EXPECT_EQ(rig.reg(v1), tick ? 1u : 0u);
    }
}

TEST(RetimeHandlerRules, PushableHoldAndFade) {
    for (bool tick : {false, true}) {
        // On a tick v1 picks the path and memory stays as it was. Between ticks the handler takes
        // the 0x80019178 path for both values of v1, lowers the word at s1 + 0xA4 from 5 to 4 and
        // changes the one at s2 + 0x170 from 0x10 to 0x14.
        for (std::uint32_t v1value : {0u, 1u}) {
            HandlerRig rig(2, tick);
            rig.reg(v1) = v1value;
            rig.reg(s1) = 0x80070000;
            rig.reg(s2) = 0x80071000;
            rig.poke(0x800700A4, 5);
            rig.poke(0x80071170, 0x10);
            const std::uint32_t next = rig.run(hookPushableCollisionHold);
            if (tick) {
                EXPECT_EQ(next, v1value ? 0x80019178u : kResume);
                EXPECT_EQ(rig.peek(0x800700A4), 5u);
            } else {
                EXPECT_EQ(next, 0x80019178u);
                EXPECT_EQ(rig.peek(0x800700A4), 4u);
                EXPECT_EQ(rig.peek(0x80071170), 0x14u);
            }
        }
    }
    // The fade steps once every m frames, and at once when a fade begins.
    for (std::uint32_t m = 1; m <= 4; ++m) {
        HandlerRig rig(m);
        rig.reg(gp) = 0x80070000;
        ASSERT_TRUE(rig.cpu->write8(0x80070000 + 3388, 6));
        std::vector<std::uint32_t> steps;
        for (int frame = 0; frame < 2 * static_cast<int>(m) + 1; ++frame) {
            // A byte of 0 marks the start of a fade and 40 one under way. At m = 3 the step 6 is
            // therefore due on frames 0, 3 and 6, and v1 is 0 in between.
            ASSERT_TRUE(rig.cpu->write8(0x80070000 + 3392, frame == 0 ? 0 : 40));
            rig.run(hookFullscreenFade);
            steps.push_back(rig.reg(v1));
            EXPECT_EQ(rig.reg(v0), frame == 0 ? 0u : 40u);
            EXPECT_EQ(rig.reg(a0), rig.context.fadeCounter);
        }
        std::vector<std::uint32_t> expected(2 * m + 1, 0);
        expected[0] = 6;
        expected[m] = 6;
        expected[2 * m] = 6;
        EXPECT_EQ(steps, expected) << "m=" << m;
    }
}

TEST(RetimeHandlerRules, PlayerAndPassenger) {
    struct Velocity {
        std::uint32_t m, state;
        bool isPlayer;
        std::uint32_t stored;
    };
    // The stored velocity becomes 0 when three things hold together: multiplier above 1, state 10,
    // and s1 being the object that 0x800DD6B4 points to. Each later row breaks one of them and
    // expects v0 to be stored.
    const Velocity velocities[] = {{2, 10, true, 0}, {1, 10, true, 0x77}, {2, 9, true, 0x77}, {2, 10, false, 0x77}};
    for (const Velocity& v : velocities) {
        HandlerRig rig(v.m);
        rig.reg(s1) = 0x80070000;
        rig.reg(v0) = 0x77;
        rig.poke(0x800DD6B4, v.isPlayer ? 0x80070000 : 0x80071000);
        rig.poke(0x80070164, v.state);
        rig.poke(0x80070068, 0x1234);
        rig.run(hookRunningPlayerVelocityStore);
        EXPECT_EQ(rig.peek(0x80070068), v.stored);
    }

    constexpr std::uint32_t carry = 0x800624C4;
    auto passenger = [&](std::uint32_t m, bool tick, std::uint32_t state, std::uint32_t think,
                         std::int32_t velocity) {
        // The handler follows two pointers, from fp + 0xBC and then from + 0x18, before it can
        // compare the think address and the velocity.
        HandlerRig rig(m, tick);
        rig.reg(fp) = 0x80070000; // s8
        rig.poke(0x80070164, state);
        rig.poke(0x800700BC, 0x80071000); // d
        rig.poke(0x80071018, 0x80072000); // e
        rig.poke(0x80072008, think);
        rig.poke(0x800720A4, static_cast<std::uint32_t>(velocity));
        rig.poke(0x80072130, 0);
        return rig.run(hookPassengerHold, &carry);
    };
    // In state 1 the hold lasts even on a tick, while in state 10 it gives way to the carry call
    // then. The last three cases each change one thing a hold needs: a multiplier above 1, this
    // think address, and a negative velocity.
    EXPECT_EQ(passenger(2, true, 1, 0x80025F08, -5), kResume);
    EXPECT_EQ(passenger(2, false, 10, 0x80025F08, -5), kResume);
    EXPECT_EQ(passenger(2, true, 10, 0x80025F08, -5), carry);
    EXPECT_EQ(passenger(1, false, 1, 0x80025F08, -5), carry);
    EXPECT_EQ(passenger(2, false, 1, 0x80025F0C, -5), carry);
    EXPECT_EQ(passenger(2, false, 1, 0x80025F08, 5), carry);
}

TEST(RetimeHandlerRules, ObstacleCollisionWalk) {
    constexpr std::uint32_t routine = 0x800A96EC;
    constexpr std::uint32_t head = 0x80070000;
    constexpr std::uint32_t objects[] = {0x80071000, 0x80072000, 0x80073000};
    // Builds a list of three linked through their first word, with 0 as the end. Object 0 has the
    // flag but state 30, so it is passed over.
    auto setUp = [&](HandlerRig& rig) {
        rig.reg(a0) = head;
        rig.poke(head, objects[0]);
        const std::uint32_t flags[] = {0x40, 0x00, 0x40};
        const std::uint32_t states[] = {30, 6, 8};
        for (int i = 0; i < 3; ++i) {
            rig.poke(objects[i], i < 2 ? objects[i + 1] : 0);
            rig.poke(objects[i] + 88, flags[i]);
            rig.poke(objects[i] + 356, states[i]);
        }
    };
    {
        // On a tick the normal routine is called and the list is left alone, as the untouched word
        // at + 368 shows.
        HandlerRig rig(2, true);
        setUp(rig);
        EXPECT_EQ(rig.run(hookObstacleCollisionPass, &routine), routine);
        EXPECT_EQ(rig.reg(ra), kResume);
        EXPECT_EQ(rig.peek(objects[0] + 368), 0u);
    }
    {
        // Object 1 has state 6 but no flag; object 2 (state 8) is the candidate.
        HandlerRig rig(2, false);
        setUp(rig);
        EXPECT_EQ(rig.run(hookObstacleCollisionPass, &routine), 0x8007C178u);
        EXPECT_EQ(rig.reg(a0), objects[2]);
        EXPECT_EQ(rig.reg(ra), kResume);
        EXPECT_EQ(rig.peek(objects[0] + 368), 8u);
    }
    {
        // A list that links to itself ends the walk without a call.
        HandlerRig rig(2, false);
        setUp(rig);
        // Object 2 can no longer be reached, so there is no candidate, and ra must keep its 0.
        rig.poke(objects[1], objects[1]);
        rig.reg(ra) = 0;
        EXPECT_EQ(rig.run(hookObstacleCollisionPass, &routine), kResume);
        EXPECT_EQ(rig.reg(ra), 0u);
    }
    {
        // An endless ring stops after 64 objects.
        HandlerRig rig(2, false);
        setUp(rig);
        rig.poke(objects[2], objects[0]);
        EXPECT_EQ(rig.run(hookObstacleCollisionPass, &routine), 0x8007C178u);
    }
    {
        HandlerRig rig(2, false);
        rig.reg(a0) = head; // empty list
        EXPECT_EQ(rig.run(hookObstacleCollisionPass, &routine), kResume);
        // A failed read of the head has the same result as an empty list: the code resumes without
        // a call.
        rig.reg(a0) = 0x70000000; // unreadable head
        EXPECT_EQ(rig.run(hookObstacleCollisionPass, &routine), kResume);
    }
}

// A handler's register write cancels a load still in flight to that register.
TEST(RetimeHandlerRules, WritesCancelPendingLoads) {
    HandlerRig rig(2, true);
    auto& regs = rig.cpu->registers();
    // One load is pending in each slot. The handler writes s0, so the load of 0x1111 must be
    // dropped or it would later overwrite 0x42. The load into a1 has nothing to do with that write
    // and must survive.
    regs.currentLoad = {static_cast<std::uint8_t>(s0), {}, 0x1111, 1, {}};
    regs.nextLoad = {static_cast<std::uint8_t>(a1), {}, 0x2222, 1, {}};
    rig.reg(a0) = 0x42;
    rig.run(hookMenuFrameDecision);
    EXPECT_EQ(rig.reg(s0), 0x42u);
    EXPECT_EQ(regs.currentLoad.valid, 0);
    EXPECT_EQ(regs.nextLoad.valid, 1);
    // Completing what is still pending proves both halves: a1 receives 0x2222 and s0 keeps 0x42.
    rig.cpu->flushLoadDelay();
    EXPECT_EQ(rig.reg(s0), 0x42u);
    EXPECT_EQ(rig.reg(a1), 0x2222u);
}

} // namespace
