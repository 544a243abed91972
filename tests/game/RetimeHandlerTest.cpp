/*
 * Checks the two rounding helpers, then runs small hooked guest routines in the interpreter and
 * compares them with the same code unhooked. A Family supplies a routine, its hook rows and the
 * object words to watch; runFrames sets up a fresh Rig, calls the driver once per frame and
 * records those words. The frame decision has to come before the routine's own hooks in a frame,
 * because it sets the tick flag they depend on. The run at multiplier 0 is the reference: at 1
 * every frame must match it, and at 2 to 4 it takes m frames to match one of its frames.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RetimeTestRig.hpp"
#include "brackenfold/game/RetimeHandlers.hpp"

namespace {

using namespace brackenfold::game;
using namespace mips;
using retime_test::Rig;

// The two helpers differ on halves and on negative values: -64 / 3 is -21 rounded but -22 floored,
// and -1 / 2 is 0 rounded, as the even neighbour, but -1 floored.
TEST(RetimeRounding, HalfToEvenAndFloor) {
    struct Case {
        std::int32_t x;
        std::uint32_t m;
        std::int32_t rhe;
        std::int64_t floor;
    };
    // The rows include halves that go up (3 / 2 to 2) and down (5 / 2 to 2), and both ends of the
    // 32-bit range. The lowest value is written as a subtraction because 2147483648 does not fit
    // in an int.
    const Case cases[] = {
        {3, 2, 2, 1},     {5, 2, 2, 2},       {-3, 2, -2, -2},  {-64, 3, -21, -22}, {7, 2, 4, 3},
        {-64, 2, -32, -32}, {-64, 4, -16, -16}, {4587, 3, 1529, 1529}, {4587, 4, 1147, 1146},
        {1, 4, 0, 0},     {2, 4, 0, 0},       {3, 4, 1, 0},     {6, 4, 2, 1},       {-1, 2, 0, -1},
        {0x7FFFFFFF, 1, 0x7FFFFFFF, 0x7FFFFFFF}, {-2147483647 - 1, 3, -715827883, -715827883},
        {9, 0, 9, 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(roundHalfEvenDivide(c.x, c.m), c.rhe) << c.x << " / " << c.m;
        // Multiplier 0 counts as 1 in the rounding helper, so 9 / 0 gives 9. The floor helper is
        // not called with 0 here.
        if (c.m != 0) {
            EXPECT_EQ(floorDivide(c.x, c.m), c.floor) << c.x << " / " << c.m;
        }
    }
}

// --- Hooked routines run by the interpreter ---------------------------------
//
// A frame driver calls the routine under test once per guest frame with a0 =
// the object; its first instruction after the prologue is a frame decision
// hook (s0 = a0), which counts frames and sets the tick flag.

constexpr std::uint32_t kDriver = 0x80030000;
// The fourth instruction of the driver, the copy of a0 to s0. It must move along if instructions
// are added to the driver before it.
constexpr std::uint32_t kDecision = kDriver + 12;
constexpr std::uint32_t kRoutine = 0x80031000;
constexpr std::uint32_t kCallee = 0x80032000;
constexpr std::uint32_t kObject = 0x80040000;

// One routine shape with what is needed to run and judge it. The place function is called on a new
// Rig for every run, so no state carries over from one multiplier to the next.
struct Family {
    std::string name;
    std::uint32_t entry;
    std::function<void(Rig&)> place;        // the routine's code and the object's start state
    std::vector<GuestHook> hooks;           // besides the frame decision
    // Such a routine must run without the driver's decision hook, or every frame would be counted
    // twice.
    bool ownFrameDecision = false;          // the routine counts frames itself
    // The first offset must be a word that stays unchanged until the first tick, since
    // NothingAdvancesBeforeTheFirstTick looks at that one alone. Offset 8 is taken by the driver.
    std::vector<std::uint32_t> state;       // object words that hold its state
    bool exactEveryFrame = true;            // else only at tick frames (a divided step)
};

// The driver keeps its own s0 (the object + 0x100) across the call and
// stores it at object + 8, so a routine that leaves s0 changed shows there.
void placeDriver(Rig& rig, std::uint32_t routine) {
    // The call passes a0 as s0 - 0x100, set in the delay slot of jal, so the routine sees the
    // object itself. For the object at 0x80040000 the word at + 8 must end as 0x80040100. The
    // stack pointer is put back in the delay slot of jr, after both restore loads have used it.
    rig.place(kDriver, {
                           addiu(sp, sp, -24),
                           sw(ra, 20, sp),
                           sw(s0, 16, sp),
                           addu(s0, a0, zero), // frame decision hook
                           nop(),
                           addiu(s0, s0, 0x100),
                           jal(routine),
                           addiu(a0, s0, -0x100),
                           addiu(t9, s0, -0x100),
                           sw(s0, 8, t9),
                           lw(ra, 20, sp),
                           lw(s0, 16, sp),
                           jr(ra),
                           addiu(sp, sp, 24),
                       });
}

// The think routine shape: addu copy at the hook, ra saved in its delay slot,
// a body that counts, and the epilogue with the restore load.
constexpr EpilogueSpec kThinkAddu{addu(s0, a0, zero), 24, {lw(s0, 16, sp), 0}};
// The instruction, the frame size and the restore load must agree with the routine that uses this
// spec: here a load at the hook, 40 bytes of stack, and s0 saved at sp + 32.
constexpr EpilogueSpec kThinkLoad{lw(v0, 0, s0), 40, {lw(s0, 32, sp), 0}};
// This routine has changed both s0 and s1 by the time its frame can be cut short, so two restore
// loads are listed.
constexpr EpilogueSpec kThinkTwo{addu(s1, a0, zero), 32, {lw(s0, 16, sp), lw(s1, 20, sp)}};
// Hook rows keep a bare pointer to their data, so these constants live at namespace scope. A local
// in families() would be gone before the hooks run.
constexpr std::uint32_t kCalleeAddress = kCallee;
// The ninth instruction of the "branch on tick" routine, its second jr. It lies past both stores,
// so going there changes neither the counter nor the expired mark.
constexpr std::uint32_t kSkip = kRoutine + 32;
constexpr std::uint32_t kOffset148 = 148;
// The -1 cancels the routine's own + 1, and the address is that of the store which writes the
// counter.
constexpr UndoIncrementSpec kUndo{-1, kRoutine + 16};

// A resume of 0 means the default, two instructions past the hook, so that the hooked instruction
// and the one in its delay slot are not run a second time.
GuestHook hookRow(const char* name, std::uint32_t pc, HookHandler handler, const void* data = nullptr,
                  std::uint32_t resume = 0) {
    return GuestHook{name, pc, resume ? resume : pc + 8, handler, data};
}

// The order matters: DividedStepsAddUpOverATick picks its family by index 5, so new entries belong
// after that one.
std::vector<Family> families() {
    std::vector<Family> list;
    list.push_back({"think, addu copy", kRoutine,
                    [](Rig& rig) {
                        // By the time the hook is reached the stack has moved by 24 and s0 is
                        // saved. A frame that skips the body must therefore still restore s0 and
                        // the stack pointer, or the register checks in runFrames fail.
                        rig.place(kRoutine, {
                                                addiu(sp, sp, -24),
                                                sw(s0, 16, sp),
                                                addu(s0, a0, zero), // hook
                                                sw(ra, 20, sp),
                                                lw(v0, 0, s0),
                                                lw(ra, 20, sp),
                                                addiu(v0, v0, 1),
                                                sw(v0, 0, s0),
                                                lw(s0, 16, sp),
                                                jr(ra),
                                                addiu(sp, sp, 24),
                                            });
                    },
                    {hookRow("think", kRoutine + 8, hookThinkOnTick, &kThinkAddu)},
                    false,
                    {0}});
    list.push_back({"think, displaced load", kRoutine,
                    [](Rig& rig) {
                        // The hook sits on the load that the body depends on. On a tick the loaded
                        // value must still reach v0, or the + 3 would be added to a stale
                        // register.
                        rig.place(kRoutine, {
                                                addiu(sp, sp, -40),
                                                sw(s0, 32, sp),
                                                sw(ra, 36, sp),
                                                addu(s0, a0, zero),
                                                lw(v0, 0, s0), // hook
                                                nop(),
                                                addiu(v0, v0, 3),
                                                sw(v0, 0, s0),
                                                lw(ra, 36, sp),
                                                lw(s0, 32, sp),
                                                jr(ra),
                                                addiu(sp, sp, 40),
                                            });
                    },
                    {hookRow("door", kRoutine + 16, hookThinkOnTick, &kThinkLoad)},
                    false,
                    {0}});
    list.push_back({"think, two restores", kRoutine,
                    [](Rig& rig) {
                        // The counter is read through s1 and written through s0, so both copies of
                        // the object address must be right on a tick. Between ticks both registers
                        // must get the caller's values back.
                        rig.place(kRoutine, {
                                                addiu(sp, sp, -32),
                                                sw(s0, 16, sp),
                                                sw(s1, 20, sp),
                                                addu(s0, a0, zero),
                                                addu(s1, a0, zero), // hook
                                                sw(ra, 24, sp),
                                                lw(v0, 4, s1),
                                                lw(ra, 24, sp),
                                                addiu(v0, v0, 1),
                                                sw(v0, 4, s0),
                                                lw(s0, 16, sp),
                                                lw(s1, 20, sp),
                                                jr(ra),
                                                addiu(sp, sp, 32),
                                            });
                    },
                    {hookRow("conveyor", kRoutine + 16, hookThinkOnTick, &kThinkTwo)},
                    false,
                    {4}});
    list.push_back({"call on tick", kRoutine,
                    [](Rig& rig) {
                        // The hook replaces the call itself. The copy to a1 in the delay slot is
                        // the callee's argument, and on a tick ra must lead back to the load after
                        // that slot.
                        rig.place(kRoutine, {
                                                addiu(sp, sp, -24),
                                                sw(ra, 20, sp),
                                                jal(kCallee), // hook
                                                addu(a1, a0, zero),
                                                lw(ra, 20, sp),
                                                nop(),
                                                jr(ra),
                                                addiu(sp, sp, 24),
                                            });
                        // The callee does the counting, so the word at offset 0 shows how many
                        // times it was called. The nop gives the load time to reach v0.
                        rig.place(kCallee, {lw(v0, 0, a1), nop(), addiu(v0, v0, 1), sw(v0, 0, a1), jr(ra), nop()});
                    },
                    {hookRow("call", kRoutine + 8, hookCallOnTick, &kCalleeAddress)},
                    false,
                    {0}});
    list.push_back({"game clock", kRoutine,
                    [](Rig& rig) {
                        // The routine's add still runs on every frame. Between ticks the hook must
                        // hand it a value one lower, so that the store puts back the same clock.
                        rig.place(kRoutine, {
                                                lw(v0, 28, a0), // hook
                                                addu(v1, zero, zero),
                                                nop(),
                                                addiu(v0, v0, 1),
                                                sw(v0, 28, a0),
                                                sw(v1, 32, a0),
                                                jr(ra),
                                                nop(),
                                            });
                    },
                    {hookRow("game_clock", kRoutine, hookGameClock)},
                    true,
                    {28}});
    list.push_back({"platform move speed (divided)", kRoutine,
                    [](Rig& rig) {
                        rig.place(kRoutine, {
                                                addiu(sp, sp, -8),
                                                sw(s1, 0, sp),
                                                addu(s1, a0, zero),
                                                lw(a1, 184, s1), // hook
                                                addu(v1, zero, zero),
                                                lw(t0, 4, s1),
                                                nop(),
                                                addu(t0, t0, a1),
                                                sw(t0, 4, s1),
                                                lw(s1, 0, sp),
                                                jr(ra),
                                                addiu(sp, sp, 8),
                                            });
                        // 7 is not a multiple of 2, 3 or 4, so each of these multipliers leaves a
                        // remainder that has to turn up on some frame.
                        rig.poke(kObject + 184, 7);
                    },
                    {hookRow("platform_move_speed", kRoutine + 12, hookPlatformMoveSpeed)},
                    false,
                    {4},
                    false});
    list.push_back({"decrement on tick", kRoutine,
                    [](Rig& rig) {
                        // The hook is on the store, after the new value has been worked out.
                        // Between ticks that store must not take effect, though v0 already holds
                        // the lower number.
                        rig.place(kRoutine, {
                                                addiu(sp, sp, -8),
                                                sw(s0, 0, sp),
                                                addu(s0, a0, zero),
                                                lw(v0, 148, s0),
                                                nop(),
                                                addiu(v0, v0, -1),
                                                sw(v0, 148, s0), // hook
                                                nop(),
                                                lw(s0, 0, sp),
                                                jr(ra),
                                                addiu(sp, sp, 8),
                                            });
                        rig.poke(kObject + 148, 40);
                    },
                    {hookRow("counter_94", kRoutine + 24, hookDecrementOnTick, &kOffset148)},
                    false,
                    {148}});
    // Timers: add, branch on the new value, store in the branch's delay slot.
    list.push_back({"timer: add, branch, store", kRoutine,
                    [](Rig& rig) {
                        // The branch tests the new value while the store sits in its delay slot,
                        // so the hook has to get both right. Between ticks the word stays as it is
                        // and the expired mark must not appear early.
                        rig.place(kRoutine, {
                                                lw(v0, 0, a0),
                                                nop(),
                                                addiu(v0, v0, -1), // hook
                                                bgtz(v0, 2),
                                                sw(v0, 0, a0),
                                                sw(a0, 4, a0), // expired
                                                jr(ra),
                                                nop(),
                                            });
                        // Starting from 2, the timer reaches 0 on the second tick. There the
                        // branch falls through and the object address is written at offset 4,
                        // within the frames that both tests run.
                        rig.poke(kObject, 2);
                    },
                    {hookRow("timer", kRoutine + 8, hookRetimedStore)},
                    false,
                    {0, 4}});
    list.push_back({"timer: add, store in the delay slot", kRoutine,
                    [](Rig& rig) {
                        // The plainest timer: the store follows directly after the hooked add.
                        // Between ticks it must write back the old count.
                        rig.place(kRoutine, {lw(v0, 0, a0), nop(), addiu(v0, v0, 1) /* hook */, sw(v0, 0, a0), jr(ra),
                                             nop()});
                    },
                    {hookRow("timer", kRoutine + 8, hookRetimedStore)},
                    false,
                    {0}});
    list.push_back({"timer: add, set-less-than", kRoutine,
                    [](Rig& rig) {
                        // The comparison must use the count that is kept. With 2 stored, comparing
                        // the next value 3 with the limit 3 between ticks would clear the flag at
                        // offset 4 a tick too soon.
                        rig.place(kRoutine, {
                                                lw(v0, 0, a0),
                                                addiu(t1, zero, 3),
                                                addiu(v0, v0, 1), // hook
                                                slt(t0, v0, t1),
                                                sw(v0, 0, a0),
                                                sw(t0, 4, a0),
                                                jr(ra),
                                                nop(),
                                            });
                    },
                    {hookRow("timer", kRoutine + 8, hookRetimedStore)},
                    false,
                    {0, 4}});
    list.push_back({"timer: store, then jump", kRoutine,
                    [](Rig& rig) {
                        // The hooked store is followed directly by a jump, which must still be
                        // taken. If it were lost, the store of zero behind it would wipe the
                        // counter, and the multiples of 5 would read as 0.
                        rig.place(kRoutine, {
                                                lw(v0, 0, a0),
                                                nop(),
                                                addiu(v0, v0, 5),
                                                sw(v0, 0, a0), // hook
                                                j(kRoutine + 28),
                                                nop(),
                                                sw(zero, 0, a0), // jumped over
                                                jr(ra),
                                                nop(),
                                            });
                    },
                    {hookRow("timer", kRoutine + 12, hookRetimedStore)},
                    false,
                    {0}});
    list.push_back({"timer: store, then branch", kRoutine,
                    [](Rig& rig) {
                        rig.place(kRoutine, {
                                                lw(v0, 0, a0),
                                                nop(),
                                                addiu(v0, v0, -1),
                                                sw(v0, 0, a0), // hook
                                                bgtz(v0, 2),
                                                nop(),
                                                sw(a0, 4, a0), // expired
                                                jr(ra),
                                                nop(),
                                            });
                        // 30 is more than the tests count down, so the branch is taken on every
                        // frame. The word at offset 4 must stay clear, and a lost branch would
                        // show there.
                        rig.poke(kObject, 30);
                    },
                    {hookRow("timer", kRoutine + 12, hookRetimedStore)},
                    false,
                    {0, 4}});
    list.push_back({"branch on tick", kRoutine,
                    [](Rig& rig) {
                        // The branch tests the old value, and its delay slot lowers v0 whichever
                        // way it goes. From 2, the first two ticks store 1 and 0, and the third
                        // finds 0, falls through and writes the expired mark.
                        rig.place(kRoutine, {
                                                lw(v0, 0, a0),
                                                nop(),
                                                bgtz(v0, 4), // hook
                                                addiu(v0, v0, -1),
                                                sw(a0, 4, a0), // expired
                                                jr(ra),
                                                nop(),
                                                sw(v0, 0, a0),
                                                jr(ra), // the skip address
                                                nop(),
                                            });
                        rig.poke(kObject, 2);
                    },
                    {hookRow("countdown", kRoutine + 8, hookBranchOnTick, &kSkip)},
                    false,
                    {0, 4}});
    list.push_back({"undo increment off tick", kRoutine,
                    [](Rig& rig) {
                        // The increment comes before the hooked jump, and the store is in that
                        // jump's delay slot. A frame between ticks therefore has to take the
                        // increment back in memory and not just skip it.
                        rig.place(kRoutine, {
                                                lw(v0, 0, a0),
                                                nop(),
                                                addiu(v0, v0, 1),
                                                j(kRoutine + 20), // hook
                                                sw(v0, 0, a0),
                                                jr(ra),
                                                nop(),
                                            });
                    },
                    {hookRow("retarget", kRoutine + 12, hookUndoIncrementOffTick, &kUndo, kRoutine + 20)},
                    false,
                    {0}});
    return list;
}

// The words in states follow the order of Family::state. RAM and registers are taken once, after
// the last frame.
struct FrameRun {
    std::vector<std::vector<std::uint32_t>> states; // after each frame
    std::vector<std::uint8_t> ram;
    std::vector<std::uint32_t> gpr;
};

// Runs frames of a family at multiplier m (0 = unhooked) and checks that the
// registers a caller keeps are the same after every frame.
FrameRun runFrames(const Family& family, std::uint32_t m, int frames) {
    Rig rig;
    placeDriver(rig, family.entry);
    family.place(rig);
    std::vector<GuestHook> hooks = family.hooks;
    // Without this row the tick flag would never be recomputed, and the other hooks would see the
    // same value on every frame.
    if (!family.ownFrameDecision) hooks.push_back(hookRow("decision", kDecision, hookMenuFrameDecision));
    rig.install(hooks, m);
    FrameRun run;
    for (int frame = 0; frame < frames; ++frame) {
        // Gives each register a value of its own, such as 0x5A000010 for s0, so a swap between two
        // of them shows as well as a lost value.
        for (std::uint32_t r = s0; r <= fp; ++r) rig.reg(r) = 0x5A000000u + r;
        // The loop above runs over sp too, so the stack pointer has to be set after it.
        rig.reg(sp) = retime_test::kStackTop;
        const std::vector<std::uint32_t> before(rig.cpu->registers().gpr, rig.cpu->registers().gpr + 32);
        // Cleared before each call, so a correct value left by the previous frame cannot hide a
        // failure in this one.
        rig.poke(kObject + 8, 0);
        EXPECT_TRUE(rig.call(kDriver, {kObject}));
        EXPECT_EQ(rig.peek(kObject + 8), kObject + 0x100) << family.name << " m=" << m << " frame " << frame;
        // The temporaries t8 and t9 are left out: a caller cannot rely on them, and the driver
        // itself changes t9.
        for (std::uint32_t r : {s0, s1, s2, s3, s4, s5, s6, s7, gp, sp, fp})
            EXPECT_EQ(rig.reg(r), before[r]) << family.name << " m=" << m << " frame " << frame << " reg " << r;
        std::vector<std::uint32_t> state;
        for (std::uint32_t offset : family.state) state.push_back(rig.peek(kObject + offset));
        run.states.push_back(state);
    }
    run.ram = rig.cpu->ram();
    run.gpr.assign(rig.cpu->registers().gpr, rig.cpu->registers().gpr + 32);
    return run;
}

// At multiplier 1 every frame is a tick, so the hooks must make no difference at all. That allows
// a stricter comparison than at higher multipliers: also registers, and the RAM, where bytes left
// on the stack count too.
TEST(RetimeHandlerFamilies, AtMultiplierOneTheHookedCodeBehavesAsTheGame) {
    for (const Family& family : families()) {
        SCOPED_TRACE(family.name);
        const FrameRun game = runFrames(family, 0, 6);
        const FrameRun hooked = runFrames(family, 1, 6);
        EXPECT_EQ(hooked.states, game.states);
        EXPECT_TRUE(hooked.ram == game.ram);
        EXPECT_EQ(hooked.gpr, game.gpr);
        // The routine did something.
        EXPECT_NE(game.states.front(), game.states.back());
    }
}

TEST(RetimeHandlerFamilies, AtHigherMultipliersTheStateAdvancesOncePerTick) {
    for (const Family& family : families()) {
        for (std::uint32_t m = 2; m <= 4; ++m) {
            SCOPED_TRACE(family.name + " m=" + std::to_string(m));
            const int ticks = 4;
            const FrameRun game = runFrames(family, 0, ticks);
            const FrameRun hooked = runFrames(family, m, ticks * static_cast<int>(m));
            for (int frame = 1; frame <= ticks * static_cast<int>(m); ++frame) {
                // Whole division gives the reference frame to compare with. At m = 3, frames 3, 4
                // and 5 all give 1 and must show the state after the game's first frame.
                const int done = frame / static_cast<int>(m); // ticks completed by this frame
                if (done == 0) continue;                        // see NothingAdvancesBeforeTheFirstTick
                // A divided step has gone part of the way between ticks, and the reference has no
                // such state. On the tick frame the parts must have added up.
                if (!family.exactEveryFrame && frame % static_cast<int>(m) != 0) continue;
                EXPECT_EQ(hooked.states[frame - 1], game.states[done - 1]) << "frame " << frame;
            }
        }
    }
}

// Frames before the first tick leave the routine's counter as it started.
TEST(RetimeHandlerFamilies, NothingAdvancesBeforeTheFirstTick) {
    for (const Family& family : families()) {
        // A divided step moves from the first frame on, so this rule does not apply to it.
        if (!family.exactEveryFrame) continue;
        // Placing the routine without running it gives the start value, which differs by family:
        // 2, 30 and 40 occur besides words that are never set.
        Rig fresh;
        family.place(fresh);
        const std::uint32_t start = fresh.peek(kObject + family.state.front());
        for (std::uint32_t m = 2; m <= 4; ++m) {
            SCOPED_TRACE(family.name + " m=" + std::to_string(m));
            // m - 1 frames are the longest run that ends before a tick.
            const FrameRun hooked = runFrames(family, m, static_cast<int>(m) - 1);
            // Just the first word is compared. Other words may be written before a tick, such as
            // the comparison flag of the set-less-than timer, which is stored on every frame.
            for (const auto& state : hooked.states) EXPECT_EQ(state.front(), start);
        }
    }
}

// The divided move speed: m frames add up to the whole step, the remainder on
// the tick frame.
TEST(RetimeHandlerFamilies, DividedStepsAddUpOverATick) {
    const Family family = families()[5];
    // Stops the test if the list has been reordered, since the steps below hold for the speed 7 of
    // this family alone.
    ASSERT_EQ(family.name, "platform move speed (divided)");
    // Indexed by multiplier, so the first two entries are unused. Each frame gets 7 / m rounded
    // down and the last one also the rest: at 4 that is 1, 1, 1 and then 7 - 3 = 4.
    const std::vector<std::vector<std::uint32_t>> steps = {{}, {}, {3, 4}, {2, 2, 3}, {1, 1, 1, 4}};
    for (std::uint32_t m = 2; m <= 4; ++m) {
        // Running two ticks shows that the pattern starts afresh after the first, with no
        // remainder carried over.
        const FrameRun hooked = runFrames(family, m, static_cast<int>(m) * 2);
        std::uint32_t previous = 0;
        for (std::size_t frame = 0; frame < hooked.states.size(); ++frame) {
            // The object word holds the running position, so the step of a frame is its difference
            // from the frame before.
            EXPECT_EQ(hooked.states[frame][0] - previous, steps[m][frame % m]) << "m=" << m << " frame " << frame;
            previous = hooked.states[frame][0];
        }
    }
}

} // namespace
