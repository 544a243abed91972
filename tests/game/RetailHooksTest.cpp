// The retail hook dispatcher driven directly on a machine: simple returns,
// callback slots, VSync, CD control, movies, the vertical blank and the idle
// loop skip.

#include "RetailHooksTest.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>

namespace hookstest {
namespace {

using brackenfold::game::retailHookAddresses;
using brackenfold::game::RetailMoviePlayRequest;
using brackenfold::game::skipRetailIdleLoop;

// Checks a call that the host answered in place of the routine. It suits calls made with kCaller
// as return address; the movie player test uses another one and checks its registers itself. npc
// has to follow pc, because the interpreter takes its next instruction from there: a stale value
// would lead back into the routine after one step.
void expectReturned(R3000Cpu& cpu, const HookResult& result, std::uint32_t address, std::uint32_t v0Value) {
    EXPECT_EQ(result.action, HookAction::Handled);
    EXPECT_EQ(result.address, address);
    EXPECT_EQ(cpu.registers().gpr[v0], v0Value);
    EXPECT_EQ(cpu.registers().pc, kCaller);
    EXPECT_EQ(cpu.registers().npc, kCaller + 4);
    EXPECT_EQ(cpu.registers().inDelaySlot, 0);
}

TEST(RetailHooksDispatch, TheNineteenAddressesAreDistinctAndOthersPassThrough) {
    const std::set<std::uint32_t> unique(retailHookAddresses.begin(), retailHookAddresses.end());
    EXPECT_EQ(unique.size(), 19u);
    EXPECT_EQ(retailHookAddresses.front(), 0x80002FF0u);
    EXPECT_EQ(retailHookAddresses.back(), 0x80014534u);

    R3000Cpu cpu;
    RetailHooks hooks;
    // 0x800366EC is one instruction past the VSync entry, so matching has to be exact and not by
    // range. An address that is not hooked gives PassThrough with address 0 and leaves pc where it
    // was.
    for (std::uint32_t pc : {0x80010000u, 0x800366ECu, 0x800B8720u, 0x00000000u, 0xBFC00000u}) {
        EXPECT_EQ(callHook(cpu, hooks, pc), (HookResult{HookAction::PassThrough, 0})) << std::hex << pc;
        EXPECT_EQ(cpu.registers().pc, pc);
    }
}

TEST(RetailHooksDispatch, RoutinesThatOnlyAnswerReturnToTheCaller) {
    struct Case {
        std::uint32_t pc;
        // The expected answer. The 0x800B89C4 row answers with the status itself, hence 5 twice,
        // while 0x800C6908 answers a fixed 2 and leaves the status at 5.
        std::uint32_t v0;
        std::uint32_t statusAfter;
    };
    // cdStatus starts at 5 (set through the state section) so each row shows
    // whether it changes it.
    const Case cases[] = {
        {0x80026C04, 0, 5},
        {0x800C746C, 0, 2},
        {0x800C6908, 2, 5},
        {0x800B89C4, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.pc);
        R3000Cpu cpu;
        RetailHooks hooks;
        brackenfold::core::StateBytes state;
        hooks.writeState(state);
        state[8] = 5; // cdStatus
        brackenfold::core::StateReader reader(state);
        ASSERT_TRUE(hooks.readState(reader));
        // A load in flight to v0 must not overwrite the answer; one to
        // another register lands before the return.
        auto& r = cpu.registers();
        // The registers are filled in here because the two load slots must be set together with
        // them. On the R3000 a loaded value reaches its register one instruction late, so a call
        // can arrive with loads still pending.
        const HookResult result = [&] {
            for (auto& g : r.gpr) g = 0;
            r.pc = c.pc;
            r.gpr[ra] = kCaller;
            r.currentLoad = {static_cast<std::uint8_t>(v0), {}, 0xDEAD, 1, {}};
            r.nextLoad = {9, {}, 0x1234, 1, {}};
            return hooks.dispatch(cpu);
        }();
        expectReturned(cpu, result, c.pc, c.v0);
        EXPECT_EQ(r.gpr[9], 0x1234u);
        // Both slots must be empty afterwards, or an old value would land in a register once the
        // caller is running again.
        EXPECT_EQ(r.currentLoad.valid, 0);
        EXPECT_EQ(r.nextLoad.valid, 0);
        EXPECT_EQ(hooks.cdStatus(), c.statusAfter);
    }
}

TEST(RetailHooksDispatch, CallbackSlotExchanges) {
    R3000Cpu cpu;
    RetailHooks hooks;
    // Slot 4 through its own routine.
    expectReturned(cpu, callHook(cpu, hooks, 0x8002CEB4, {{a0, 0x80031000}}), 0x8002CEB4, 0);
    // An exchange returns the previous entry: the first call found 0, this one finds the
    // 0x80031000 stored by the first.
    expectReturned(cpu, callHook(cpu, hooks, 0x8002CEB4, {{a0, 0x80032000}}), 0x8002CEB4, 0x80031000);
    EXPECT_EQ(hooks.callbackSlots()[4], 0x80032000u);
    // Any slot 0..7 through the general one; 8 and above change nothing.
    expectReturned(cpu, callHook(cpu, hooks, 0x8002CEE8, {{a0, 7}, {a1, 0x80033000}}), 0x8002CEE8, 0);
    // The general routine sees what the slot 4 routine stored, since both work on one array. A
    // null callback is an ordinary value here and empties the slot.
    expectReturned(cpu, callHook(cpu, hooks, 0x8002CEE8, {{a0, 4}, {a1, 0}}), 0x8002CEE8, 0x80032000);
    expectReturned(cpu, callHook(cpu, hooks, 0x8002CEE8, {{a0, 8}, {a1, 0x80034000}}), 0x8002CEE8, 0);
    // As a signed number this index is -1, which a signed comparison with 8 would let through.
    expectReturned(cpu, callHook(cpu, hooks, 0x8002CEE8, {{a0, 0xFFFFFFFF}, {a1, 0x80034000}}), 0x8002CEE8, 0);
    const std::array<std::uint32_t, 8> expected = {0, 0, 0, 0, 0, 0, 0, 0x80033000};
    EXPECT_EQ(hooks.callbackSlots(), expected);
}

// --- VSync ----------------------------------------------------------------

HookResult vsyncCall(R3000Cpu& cpu, RetailHooks& hooks, std::uint32_t mode) {
    // The mode travels as a raw register word, so a negative mode is passed as its two's
    // complement, 0xFFFFFFFF for -1.
    return callHook(cpu, hooks, 0x800366E8, {{a0, mode}});
}

TEST(RetailHooksVsync, NegativeModeReturnsTheRawCounterAndStartsNothing) {
    R3000Cpu cpu;
    RetailHooks hooks;
    cpu.write32(kVblankCounter, 0x12345);
    expectReturned(cpu, vsyncCall(cpu, hooks, 0xFFFFFFFF), 0x800366E8, 0x12345);
    // A pure query must not set the reference, or a later first call would count from the wrong
    // blank.
    EXPECT_FALSE(hooks.vsyncStarted());
    EXPECT_EQ(word(cpu, kVblankCounter), 0x12345u);
}

TEST(RetailHooksVsync, ModeOneCountsWithoutWaiting) {
    R3000Cpu cpu;
    RetailHooks hooks;
    cpu.write32(kVblankCounter, 40);
    expectReturned(cpu, vsyncCall(cpu, hooks, 1), 0x800366E8, 0); // first call starts the reference
    EXPECT_TRUE(hooks.vsyncStarted());
    EXPECT_EQ(hooks.vsyncLast(), 40u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(hooks.onVblank(cpu));
    // Three blanks have taken the counter from 40 to 43, and the answer is the distance from the
    // reference, 43 - 40 = 3.
    expectReturned(cpu, vsyncCall(cpu, hooks, 1), 0x800366E8, 3);
    EXPECT_EQ(hooks.vsyncLast(), 40u); // mode 1 changes nothing
    EXPECT_EQ(word(cpu, kVblankCounter), 43u);
}

TEST(RetailHooksVsync, WaitingCallsMoveTheCounterInsteadOfBlocking) {
    R3000Cpu cpu;
    RetailHooks hooks;
    // Nothing calls onVblank while a hook answers, so a real wait would not end. The hook writes
    // the awaited counter value itself and returns the blanks that had passed before the call.
    cpu.write32(kVblankCounter, 100);
    // VSync(0) twice in a row: the second advances the counter by exactly 1.
    expectReturned(cpu, vsyncCall(cpu, hooks, 0), 0x800366E8, 0);
    EXPECT_EQ(word(cpu, kVblankCounter), 101u);
    expectReturned(cpu, vsyncCall(cpu, hooks, 0), 0x800366E8, 0);
    EXPECT_EQ(word(cpu, kVblankCounter), 102u);
    // The reference follows the counter after a waiting call, and the steps below count from this
    // 102.
    EXPECT_EQ(hooks.vsyncLast(), 102u);

    // VSync(3) after 5 blanks: returns 5 and leaves the counter alone.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(hooks.onVblank(cpu));
    // The counter went from 102 to 107, already beyond the target of 105. There is nothing to wait
    // for, but the reference still moves up to 107.
    expectReturned(cpu, vsyncCall(cpu, hooks, 3), 0x800366E8, 5);
    EXPECT_EQ(word(cpu, kVblankCounter), 107u);
    EXPECT_EQ(hooks.vsyncLast(), 107u);

    // VSync(3) after 1 blank: the counter jumps to the target, 1 is returned.
    ASSERT_TRUE(hooks.onVblank(cpu));
    // The counter stands at 108 and the target is 107 + 3 = 110. The answer is the 1 blank that
    // really passed, not the 3 after the jump.
    expectReturned(cpu, vsyncCall(cpu, hooks, 3), 0x800366E8, 1);
    EXPECT_EQ(word(cpu, kVblankCounter), 110u);
    EXPECT_EQ(hooks.vsyncLast(), 110u);
}

TEST(RetailHooksVsync, TheCounterWrapsAsAnUnsignedWord) {
    R3000Cpu cpu;
    RetailHooks hooks;
    cpu.write32(kVblankCounter, 0xFFFFFFFE);
    expectReturned(cpu, vsyncCall(cpu, hooks, 4), 0x800366E8, 0);
    // 0xFFFFFFFE + 4 is 2 modulo 2^32. Comparing counter and target directly would take the small
    // target for one long passed, so the distance has to be computed as an unsigned difference.
    EXPECT_EQ(word(cpu, kVblankCounter), 2u);
    ASSERT_TRUE(hooks.onVblank(cpu));
    // The reference is now 2 and the blank made the counter 3, so counting goes on normally after
    // the wrap.
    expectReturned(cpu, vsyncCall(cpu, hooks, 1), 0x800366E8, 1);
}

// --- CD control ---------------------------------------------------------------

TEST(RetailHooksCdControl, SetlocAndSeekLPositionsByTable) {
    struct Case {
        std::uint8_t minute, second, frame;
        bool valid;
        // The expected sector is (minute * 60 + second) * 75 + frame - 150. For 01:00:00 that is
        // 4500 - 150 = 4350; subtracting 150 makes 00:02:00 sector 0. Rows that are not valid do
        // not use this field.
        std::uint32_t lba;
    };
    // The bytes are binary-coded decimal, so both digits of each must be 0 to 9, and second and
    // frame must also stay below 60 and 75. The highest position, 99:59:74, is sector 449849.
    const Case cases[] = {
        {0x00, 0x02, 0x00, true, 0},
        {0x00, 0x02, 0x01, true, 1},
        {0x01, 0x00, 0x00, true, 4350},
        {0x99, 0x59, 0x74, true, (99u * 60 + 59) * 75 + 74 - 150},
        {0x00, 0x01, 0x74, false, 0}, // below 00:02:00
        {0x00, 0x00, 0x00, false, 0},
        {0x1A, 0x02, 0x00, false, 0}, // not a decimal digit
        {0x00, 0x2A, 0x00, false, 0},
        {0xA0, 0x02, 0x00, false, 0},
        {0x00, 0x60, 0x00, false, 0}, // second 60
        {0x00, 0x02, 0x75, false, 0}, // frame 75
    };
    for (std::uint32_t command : {2u, 21u, 0x102u}) { // the command is a0's low byte
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "command " << command << " " << std::hex << int(c.minute) << ":"
                                              << int(c.second) << ":" << int(c.frame));
            R3000Cpu cpu;
            RetailHooks hooks;
            setloc(cpu, hooks, 777); // a known starting position; cdStatus becomes 2
            // An accepted command sets the status to 2, which is also what the setup call left.
            // Putting it back to 0 first makes the two outcomes distinguishable.
            ASSERT_TRUE(callHook(cpu, hooks, 0x800B88C0).action == HookAction::Handled); // cdStatus = 0
            cpu.write8(0x80100000, c.minute);
            cpu.write8(0x80100001, c.second);
            cpu.write8(0x80100002, c.frame);
            const HookResult result = callHook(cpu, hooks, 0x800C6E50, {{a0, command}, {a1, 0x80100000}});
            expectReturned(cpu, result, 0x800C6E50, c.valid ? 0 : 0xFFFFFFFF);
            // A refused position answers -1 to the guest but still counts as Handled. The earlier
            // sector 777 has to survive it.
            EXPECT_EQ(hooks.cdLba(), c.valid ? c.lba : 777u);
            EXPECT_EQ(hooks.cdStatus(), c.valid ? 2u : 0u);
        }
    }
}

TEST(RetailHooksCdControl, ResultBytesAndFailures) {
    R3000Cpu cpu;
    RetailHooks hooks;
    // The buffer is filled with a marker first, so the seven zeros after the status byte prove
    // that all eight bytes are written.
    for (std::uint32_t i = 0; i < 8; ++i) cpu.write8(0x80100010 + i, 0xEE);
    expectReturned(cpu, callHook(cpu, hooks, 0x800C6E50, {{a0, 9}, {a2, 0x80100010}}), 0x800C6E50, 0);
    EXPECT_EQ(word(cpu, 0x80100010), 2u);
    EXPECT_EQ(word(cpu, 0x80100014), 0u);
    EXPECT_EQ(hooks.cdStatus(), 2u);

    // Failed names the routine that could not be answered. It is for guest pointers the host
    // cannot use, unlike a malformed position, which is an ordinary answer to the game.
    const HookResult failedAt{HookAction::Failed, 0x800C6E50};
    // Setloc without parameters, or with parameters that cannot be read.
    EXPECT_EQ(callHook(cpu, hooks, 0x800C6E50, {{a0, 2}, {a1, 0}}), failedAt);
    // Of the three bytes at 0x7FFFFFFE only the last, at 0x80000000, lies in RAM, so checking just
    // the end of the range would miss this.
    EXPECT_EQ(callHook(cpu, hooks, 0x800C6E50, {{a0, 21}, {a1, 0x7FFFFFFE}}), failedAt);
    // A result buffer that cannot be written: the first byte or a later one.
    EXPECT_EQ(callHook(cpu, hooks, 0x800C6E50, {{a0, 9}, {a2, 0x60000000}}), failedAt);
    // The scratchpad ends at 0x1F8003FF: the first four result bytes fit and the fifth does not.
    EXPECT_EQ(callHook(cpu, hooks, 0x800C6E50, {{a0, 9}, {a2, 0x1F8003FC}}), failedAt);
    EXPECT_EQ(cpu.registers().pc, 0x800C6E50u); // a failed call does not return

    // The status query with a status byte pointer.
    cpu.write8(0x80100020, 0x77);
    expectReturned(cpu, callHook(cpu, hooks, 0x800C6B88, {{a1, 0x80100020}}), 0x800C6B88, 2);
    EXPECT_EQ(byte(cpu, 0x80100020), 2u);
    // A null pointer means the caller does not want the status byte. It is not an error, and the
    // answer in v0 is the same.
    expectReturned(cpu, callHook(cpu, hooks, 0x800C6B88, {{a1, 0}}), 0x800C6B88, 2);
    EXPECT_EQ(callHook(cpu, hooks, 0x800C6B88, {{a1, 0x60000000}}), (HookResult{HookAction::Failed, 0x800C6B88}));
}

// --- Movies -----------------------------------------------------------------

struct MovieLog {
    std::vector<RetailMoviePlayRequest> prepared, played;
    int fades = 0;
    // The callbacks capture this, so the log must stay at its address as long as the hooks may
    // call them.
    void attach(RetailHooks& hooks) {
        hooks.setMoviePrepare([this](const RetailMoviePlayRequest& r) { prepared.push_back(r); });
        hooks.setMoviePlay([this](const RetailMoviePlayRequest& r) { played.push_back(r); });
        hooks.setFadeToBlack([this] { ++fades; });
    }
};

// Without the terminator the text runs on into whatever follows it in guest memory, which the
// limit and unmapped memory tests need. A failed ASSERT leaves this helper, not the calling test.
void writeGuestText(R3000Cpu& cpu, std::uint32_t address, const std::string& text, bool terminate) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (terminate) bytes.push_back(0);
    ASSERT_TRUE(cpu.writeBlock(address, bytes));
}

TEST(RetailHooksMovies, PathLimitsAndCallSiteFlag) {
    struct Case {
        std::string path;
        bool terminated;
        // The return address of the request decides the flag: 0x8002B968, 0x800C9A18 and
        // 0x800C9A34 give 1, kCaller gives 0.
        std::uint32_t caller;
        bool accepted;
        std::uint8_t flag;
    };
    // The terminating zero must be among the first 255 bytes. 254 characters put it exactly at the
    // 255th and pass, 255 characters put it one too far. An empty path is accepted and reported
    // like the others.
    const Case cases[] = {
        {"\\FE\\MOVIES\\INTRO.STR;1", true, kCaller, true, 0},
        {"\\FE\\MOVIES\\END.STR;1", true, 0x8002B968, true, 1},
        {"X", true, 0x800C9A18, true, 1},
        {"", true, 0x800C9A34, true, 1},
        {std::string(254, 'M'), true, kCaller, true, 0},
        {std::string(255, 'M'), false, kCaller, false, 0},
        {std::string(255, 'M'), true, 0x8002B968, false, 0}, // the zero is the 256th byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.path.size() << " bytes, caller " << std::hex << c.caller);
        R3000Cpu cpu;
        RetailHooks hooks;
        MovieLog log;
        log.attach(hooks);
        // The filler makes sure an unterminated path finds no zero within the limit; a zero left
        // in memory would end it early and the row would pass for the wrong reason.
        std::vector<std::uint8_t> fill(300, 'Z');
        ASSERT_TRUE(cpu.writeBlock(0x80100000, fill));
        writeGuestText(cpu, 0x80100000, c.path, c.terminated);
        const HookResult result = callHook(cpu, hooks, 0x8002BBF0, {{a1, 0x80100000}}, c.caller);
        if (c.accepted) {
            EXPECT_EQ(result.action, HookAction::PassThrough);
            EXPECT_EQ(cpu.registers().pc, 0x8002BBF0u); // the game's routine runs on
            ASSERT_EQ(log.prepared.size(), 1u);
            // The callback gets the same path and flag that the hooks keep for the later play
            // call.
            EXPECT_EQ(log.prepared[0], (RetailMoviePlayRequest{c.path, c.flag}));
            EXPECT_EQ(hooks.moviePath(), c.path);
            EXPECT_EQ(hooks.movieFlag(), c.flag != 0);
        } else {
            EXPECT_EQ(result, (HookResult{HookAction::Failed, 0x8002BBF0}));
            EXPECT_TRUE(log.prepared.empty());
            // The request must be complete before it is stored, so neither a shortened path nor
            // the flag of the 0x8002B968 row may remain.
            EXPECT_EQ(hooks.moviePath(), "");
            EXPECT_FALSE(hooks.movieFlag());
        }
    }
}

TEST(RetailHooksMovies, NullOrUnreadablePath) {
    R3000Cpu cpu;
    RetailHooks hooks;
    MovieLog log;
    log.attach(hooks);
    writeGuestText(cpu, 0x80100000, "A.STR", true);
    ASSERT_EQ(callHook(cpu, hooks, 0x8002BBF0, {{a1, 0x80100000}}, 0x8002B968).action, HookAction::PassThrough);
    // a1 = 0 clears the stored request and passes through without a callback.
    EXPECT_EQ(callHook(cpu, hooks, 0x8002BBF0, {{a1, 0}}, 0x8002B968).action, HookAction::PassThrough);
    // The flag goes too, although this caller would set it: without a path there is no request for
    // it to belong to.
    EXPECT_EQ(hooks.moviePath(), "");
    EXPECT_FALSE(hooks.movieFlag());
    EXPECT_EQ(log.prepared.size(), 1u);
    // A path running into unmapped memory fails.
    writeGuestText(cpu, 0x807FFFFC, "ABCD", false);
    // The four letters fill the mapped memory up to its end, so the search for the terminator has
    // to read 0x80800000 and fails there.
    EXPECT_EQ(callHook(cpu, hooks, 0x8002BBF0, {{a1, 0x807FFFFC}}), (HookResult{HookAction::Failed, 0x8002BBF0}));
    // The letters read before the failure must not be left behind as a path.
    EXPECT_EQ(hooks.moviePath(), "");
}

TEST(RetailHooksMovies, PlayOnlyFromItsCallerAndAlwaysClears) {
    R3000Cpu cpu;
    RetailHooks hooks;
    MovieLog log;
    log.attach(hooks);
    writeGuestText(cpu, 0x80100000, "\\FE\\MOVIES\\A.STR;1", true);
    ASSERT_EQ(callHook(cpu, hooks, 0x8002BBF0, {{a1, 0x80100000}}, 0x800C9A18).action, HookAction::PassThrough);

    // Another return address: the game's own routine runs, the path stays.
    EXPECT_EQ(callHook(cpu, hooks, 0x80014534, {}, kCaller), (HookResult{HookAction::PassThrough, 0}));
    // The return address tells the calls apart. A pass through must leave the registers for the
    // game's routine and keep the request for the right caller.
    EXPECT_EQ(cpu.registers().pc, 0x80014534u);
    EXPECT_EQ(hooks.moviePath(), "\\FE\\MOVIES\\A.STR;1");
    EXPECT_TRUE(log.played.empty());

    // From 0x8002BD0C the host plays it and returns 0.
    auto& r = cpu.registers();
    // 0x8002BD0C is where a jal at 0x8002BD04 returns, past its delay slot. v0 starts at 77 so
    // that the 0 checked below has to come from the hook.
    HookResult result = callHook(cpu, hooks, 0x80014534, {{v0, 77}}, 0x8002BD0C);
    EXPECT_EQ(result, (HookResult{HookAction::Handled, 0x80014534}));
    EXPECT_EQ(r.gpr[v0], 0u);
    EXPECT_EQ(r.pc, 0x8002BD0Cu);
    ASSERT_EQ(log.played.size(), 1u);
    EXPECT_EQ(log.played[0], (RetailMoviePlayRequest{"\\FE\\MOVIES\\A.STR;1", 1}));
    // Playing uses up the request, so a second call cannot play the same movie again.
    EXPECT_EQ(hooks.moviePath(), "");
    EXPECT_FALSE(hooks.movieFlag());

    // Nothing stored: no callback, still handled.
    result = callHook(cpu, hooks, 0x80014534, {}, 0x8002BD0C);
    // The call is taken over even without a request; passing it through would start the game's own
    // player.
    EXPECT_EQ(result.action, HookAction::Handled);
    EXPECT_EQ(log.played.size(), 1u);

    // Fade to black: the callback, then the game's code.
    EXPECT_EQ(callHook(cpu, hooks, 0x8002C178), (HookResult{HookAction::PassThrough, 0}));
    EXPECT_EQ(log.fades, 1);
    // Callbacks are optional, so an unset one must be skipped and not called.
    RetailHooks bare; // without callbacks nothing happens
    EXPECT_EQ(callHook(cpu, bare, 0x8002C178).action, HookAction::PassThrough);
}

// --- Vertical blank -------------------------------------------------------------

TEST(RetailHooksVblank, CounterAndPadBytes) {
    constexpr std::uint32_t detection[] = {0x800E2945, 0x800E2942, 0x800E29DF, 0x800E29E0, 0x800E29E2,
                                           0x800E29E3, 0x800E29E4, 0x800E29E5, 0x800E29E6};
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        R3000Cpu cpu;
        RetailHooks hooks;
        // The marker 0xCC shows which bytes the blank writes and which it leaves alone.
        for (std::uint32_t a = 0x800DFA30; a < 0x800DFA70; ++a) cpu.write8(a, 0xCC);
        for (std::uint32_t a : detection) cpu.write8(a, 0xCC);
        cpu.write32(kVblankCounter, 9);
        hooks.setPadButtons(0xBEEF);
        hooks.setPadConnected(connected);
        ASSERT_TRUE(hooks.onVblank(cpu));
        EXPECT_EQ(word(cpu, kVblankCounter), 10u);
        EXPECT_EQ(hooks.vblanks(), 1u);
        // Without a pad just the first byte changes to 0xFF. The button bytes that follow are
        // written in both cases, low byte first: 0xBEEF becomes EF, BE.
        EXPECT_EQ(byte(cpu, 0x800DFA30), connected ? 0x00 : 0xFF);
        EXPECT_EQ(byte(cpu, 0x800DFA31), 0x41);
        EXPECT_EQ(byte(cpu, 0x800DFA32), 0xEF);
        EXPECT_EQ(byte(cpu, 0x800DFA33), 0xBE);
        EXPECT_EQ(byte(cpu, 0x800DFA34), 0xCC); // nothing else in the pad buffer
        EXPECT_EQ(byte(cpu, 0x800DFA64), 0xFF);
        // The values stand in the order of the detection addresses, which is not ascending. With
        // no pad these nine bytes keep the marker, so a blank must not write them at all.
        const std::vector<std::uint8_t> expected =
            connected ? std::vector<std::uint8_t>{6, 0xFE, 1, 2, 0x73, 0x00, 0x41, 1, 2}
                      : std::vector<std::uint8_t>(9, 0xCC);
        std::vector<std::uint8_t> actual;
        for (std::uint32_t a : detection) actual.push_back(byte(cpu, a));
        EXPECT_EQ(actual, expected);
    }
}

TEST(RetailHooksVblank, DefaultPadIsConnectedWithNothingPressed) {
    R3000Cpu cpu;
    RetailHooks hooks;
    ASSERT_TRUE(hooks.onVblank(cpu));
    EXPECT_EQ(byte(cpu, 0x800DFA30), 0x00);
    // A set bit stands for a released button, so an idle pad is 0xFFFF; zeros would mean that
    // everything is held down.
    EXPECT_EQ(byte(cpu, 0x800DFA32), 0xFF);
    EXPECT_EQ(byte(cpu, 0x800DFA33), 0xFF);
}

// --- Idle loop ----------------------------------------------------------------

// A machine waiting in the game's counting loop, every precondition met.
struct IdleScene {
    // Each structure gets its own area, so breaking one link does not disturb another.
    static constexpr std::uint32_t kTable = 0x80100000, kBase = 0x80101000, kS1 = 0x80102000,
                                   kS0 = 0x80103000, kOffset = 0x40, kG = 0x80104000, kRecord = 0x80105000;
    R3000Cpu cpu;
    std::uint32_t f = 100;

    IdleScene() {
        auto& r = cpu.registers();
        r.pc = r.npc = 0x8009FDF0;
        r.npc += 4;
        r.gpr[ra] = 0x8009FDF0;
        r.gpr[v0] = 0;
        r.gpr[a0] = 1;
        r.gpr[s2] = 3;
        // a1 has to be the address of the slot that s2 selects: slot 3 of 4-byte entries lies at
        // kBase + 12, where the pointer to kG is stored below.
        r.gpr[a1] = kBase + 3 * 4;
        r.gpr[s1] = kS1;
        r.gpr[s0] = kS0;
        r.gpr[v1] = f;
        // Two chains start here. The word at 0x800DD780 leads to the table, its entry at 16 to
        // kBase, slot 3 to kG, kG + 44 to the record, and record + 24 holds the handler. The
        // counter is found separately: kS1 + 36 gives the offset 0x40, so it lies at kS0 + 0x40.
        cpu.write32(0x800DD780, kTable);
        cpu.write32(kTable + 16, kBase);
        cpu.write32(kS1 + 36, kOffset);
        cpu.write32(kS0 + kOffset, f);
        cpu.write32(kBase + 12, kG);
        cpu.write32(kG + 44, kRecord);
        cpu.write32(kRecord + 24, 0x800A03AC);
        // The state belongs to the handler: 1 goes with 0x800A03AC, 2 with 0x800A05FC. The other
        // pairings are broken preconditions.
        cpu.write32(kG + 12, 1);
    }
    // The loop keeps its count in v1 and in memory, and a difference between them stops the skip,
    // so both must be set together.
    void setCounter(std::uint32_t value) {
        f = value;
        cpu.registers().gpr[v1] = value;
        cpu.write32(kS0 + kOffset, value);
    }
};

TEST(RetailHooksIdleLoop, EachBrokenPreconditionSkipsNothing) {
    struct Case {
        const char* name;
        std::function<void(IdleScene&)> breakIt;
        std::uint64_t budget = 1000;
    };
    // One condition is broken per row, with the rest of the scene intact, so a row can fail only
    // through its own check. In the unreadable counter row the offset 0xE0000000 wraps the address
    // to 0x60103000, which is unmapped. At 0xFFFFFFFF there is no step left before the counter
    // would wrap.
    const Case cases[] = {
        {"budget 0", [](IdleScene&) {}, 0},
        {"pc", [](IdleScene& s) { s.cpu.registers().pc = 0x8009FDF4; }},
        {"ra", [](IdleScene& s) { s.cpu.registers().gpr[ra] = 0x8009FDF4; }},
        {"v0", [](IdleScene& s) { s.cpu.registers().gpr[v0] = 1; }},
        {"a0", [](IdleScene& s) { s.cpu.registers().gpr[a0] = 2; }},
        {"a1 not the slot", [](IdleScene& s) { s.cpu.registers().gpr[a1] += 4; }},
        {"table unreadable", [](IdleScene& s) { s.cpu.write32(0x800DD780, 0x60000000); }},
        {"field offset unreadable", [](IdleScene& s) { s.cpu.registers().gpr[s1] = 0x60000000; }},
        {"counter unreadable", [](IdleScene& s) { s.cpu.write32(IdleScene::kS1 + 36, 0xE0000000); }},
        {"v1 differs", [](IdleScene& s) { s.cpu.registers().gpr[v1] = 101; }},
        {"counter zero", [](IdleScene& s) { s.setCounter(0); }},
        {"counter at the top", [](IdleScene& s) { s.setCounter(0xFFFFFFFF); }},
        {"handler record unreadable", [](IdleScene& s) { s.cpu.write32(IdleScene::kG + 44, 0x60000000); }},
        {"other handler", [](IdleScene& s) { s.cpu.write32(IdleScene::kRecord + 24, 0x800A03B0); }},
        {"handler A with state 2", [](IdleScene& s) { s.cpu.write32(IdleScene::kG + 12, 2); }},
        {"handler B with state 1",
         [](IdleScene& s) { s.cpu.write32(IdleScene::kRecord + 24, 0x800A05FC); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdleScene scene;
        c.breakIt(scene);
        // RAM and the complete register block are compared, load slots included, so a refusal must
        // come before the first write.
        const auto ramBefore = scene.cpu.ram();
        const auto regsBefore = scene.cpu.registers();
        EXPECT_EQ(skipRetailIdleLoop(scene.cpu, c.budget), 0u);
        EXPECT_TRUE(scene.cpu.ram() == ramBefore);
        EXPECT_EQ(std::memcmp(&regsBefore, &scene.cpu.registers(), sizeof regsBefore), 0);
    }
}

TEST(RetailHooksIdleLoop, AllMetSkipsUpToTheBudgetOrTheTopOfTheCounter) {
    struct Case {
        std::uint32_t counter;
        std::uint64_t budget;
        bool handlerB;
        std::uint64_t skipped;
    };
    // The skip is the smaller of the budget and the distance to 0xFFFFFFFF, so the counter does
    // not wrap to 0. From 0xFFFFFFF0 that leaves 15 of 1000 steps; from 1, even the largest budget
    // gives 0xFFFFFFFE.
    const Case cases[] = {
        {100, 1000, false, 1000},
        {100, 1, true, 1},
        {0xFFFFFFF0, 1000, false, 15},
        {1, ~0ull, true, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.counter << " budget " << c.budget);
        IdleScene scene;
        scene.setCounter(c.counter);
        if (c.handlerB) {
            scene.cpu.write32(IdleScene::kRecord + 24, 0x800A05FC);
            // The second handler needs state 2; changing the handler alone would break the pairing
            // and skip nothing.
            scene.cpu.write32(IdleScene::kG + 12, 2);
        }
        // A load in flight to v1 would undo the skip: it is cancelled.
        scene.cpu.registers().nextLoad = {static_cast<std::uint8_t>(v1), {}, 5, 1, {}};
        EXPECT_EQ(skipRetailIdleLoop(scene.cpu, c.budget), c.skipped);
        const std::uint32_t advanced = c.counter + static_cast<std::uint32_t>(c.skipped);
        // Memory and v1 must advance together, or the next attempt would find them different and
        // refuse.
        EXPECT_EQ(word(scene.cpu, IdleScene::kS0 + IdleScene::kOffset), advanced);
        EXPECT_EQ(scene.cpu.registers().gpr[v1], advanced);
        EXPECT_EQ(scene.cpu.registers().nextLoad.valid, 0);
        // The program stays at the head of the loop, so the guest goes on as if it had run the
        // skipped rounds itself.
        EXPECT_EQ(scene.cpu.registers().pc, 0x8009FDF0u);
    }
}

} // namespace
} // namespace hookstest
