// The guest loop's rules, on small guest programs run by the real machine,
// devices, kernel and retail hooks.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "GuestMachineRig.hpp"

namespace {

using namespace brackenfold;
using app::GuestLoopContext;

constexpr std::uint32_t kData = 0x80100000;

// The machine side of a session, wired as the session wires it, with a
// chosen pacing profile and vertical-blank budget.
struct LoopRig : test::GuestMachineRig {
    explicit LoopRig(const std::string& program, std::uint64_t vblankBudget = 564'480,
                     const app::PacingProfile& profile = app::defaultPacingProfile()) {
        options.probe_guest = true;
        options.interpreter_cpu = true;
        options.experimental_host_menu = false;
        options.guest_budget = 10'000'000;
        wireAsSession(profile);
        state.vblankBudget = vblankBudget;
        state.vblankTarget = vblankBudget;
        load(program);
    }

    void load(const std::string& name) {
        std::ifstream in(std::string(BRACKENFOLD_GUEST_DIR) + "/" + name + ".bin", std::ios::binary);
        ASSERT_TRUE(in) << name;
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_TRUE(machine.writeBlock(0x80010000, bytes));
        auto& r = machine.registers();
        r.pc = 0x80010000;
        r.npc = 0x80010004;
        r.gpr[29] = 0x801FFF00;
    }

    void run(std::uint64_t budget) {
        options.guest_budget = budget;
        GuestLoopContext c = loopContext();
        state.startCount = state.stopRecord.executed;
        app::runGuestLoop(c);
    }

    // One publication as a display start makes it due; false when publication
    // ended the run.
    bool publishFlip() {
        state.displayStartPending = 1;
        GuestLoopContext c = loopContext();
        return app::publishFrameIfDue(c);
    }
    void gp1(std::uint32_t word) { ASSERT_TRUE(machine.write32(0x1F801814, word)); }

    std::uint32_t word(std::uint32_t address) {
        std::uint32_t value = 0;
        EXPECT_TRUE(machine.read32(address, &value));
        return value;
    }
    void poke(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(machine.write32(address, value)); }
    // Log entries from kData + 0x10 up to the pointer kept at kData.
    std::vector<std::uint32_t> log() {
        std::vector<std::uint32_t> entries;
        const std::uint32_t end = word(kData);
        for (std::uint32_t a = kData + 0x10; end != 0 && a < end; a += 4) entries.push_back(word(a));
        return entries;
    }
};

TEST(GuestLoopTest, BudgetZeroReturnsBeforeRunningAnything) {
    LoopRig rig("loop_spin");
    rig.run(0);
    EXPECT_EQ(rig.state.stopRecord.executed, 0u);
    EXPECT_EQ(rig.state.stopRecord.reason, 0u);
    EXPECT_EQ(rig.counters.batchCalls, 0u);
    EXPECT_EQ(rig.machine.registers().pc, 0x80010000u);
}

// Slices are at most 65,536 instructions and end at each vertical blank, so
// the counts follow from the budget alone.
TEST(GuestLoopTest, SlicesStopAtTheBudgetAndAtEveryVerticalBlank) {
    struct Case {
        std::uint64_t budget;
        std::uint64_t batches;
        std::uint64_t vblanks;
    };
    const Case cases[] = {
        {1, 1, 0},
        {65'536, 1, 0},
        {65'537, 2, 0},
        {200'000, 4, 0},
        {564'480, 9, 0},     // the budget ends the run before the blank is delivered
        {564'481, 10, 1},
        {1'200'000, 20, 2},  // 9 + 9 slices to the two blanks, then 71,040 more
    };
    for (const psx::CpuBackend backend : {psx::CpuBackend::Interpreter, psx::CpuBackend::NativeRecompiler}) {
        for (const Case& c : cases) {
            LoopRig rig("loop_spin");
            rig.machine.setBackend(backend);
            rig.run(c.budget);
            SCOPED_TRACE("budget " + std::to_string(c.budget) + " backend " +
                         std::to_string(static_cast<int>(backend)));
            EXPECT_EQ(rig.state.stopRecord.executed, c.budget);
            EXPECT_EQ(rig.counters.batchedInstructions, c.budget);
            EXPECT_EQ(rig.counters.batchCalls, c.batches);
            EXPECT_EQ(rig.state.vblankCount, c.vblanks);
            EXPECT_EQ(rig.hooks.vblanks(), c.vblanks);
        }
    }
}

TEST(GuestLoopTest, TwoVsyncSlotsAreCalledInSlotOrderAtEveryBlank) {
    // A blank's callbacks are queued and started at the next passes, after the
    // slice that the blank ended: the sixth blank's pair is still queued.
    LoopRig rig("loop_vsync_log", 2'000);
    rig.run(6 * 2'000 + 500);
    const std::vector<std::uint32_t> entries = rig.log();
    ASSERT_EQ(entries.size(), 10u);
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i] >> 16, i % 2 == 0 ? 0xAu : 0xBu) << i;
    EXPECT_EQ(rig.counters.scheduledVsyncCallbacks, 10u);
    EXPECT_EQ(rig.state.vblankCount, 6u);
    EXPECT_EQ(rig.state.vsyncQueue.size(), 2u);
    EXPECT_EQ(rig.counters.callbacksDuringImageTransfer, 0u);

    // Callbacks started while an image upload is still arriving are counted.
    LoopRig uploading("loop_vsync_log", 2'000);
    for (std::uint32_t w : {0xA0000000u, 0u, 0x00100010u, 0x11111111u}) uploading.assembler.writeGp0(w);
    ASSERT_NE(uploading.assembler.uploadRemaining(), 0u);
    uploading.run(3 * 2'000 + 500);
    EXPECT_EQ(uploading.counters.scheduledVsyncCallbacks, 4u);
    EXPECT_EQ(uploading.counters.callbacksDuringImageTransfer, 4u);
}

TEST(GuestLoopTest, ABlankDueDuringACallbackWaitsUntilItReturns) {
    LoopRig rig("loop_long_callback", 1'000);
    rig.poke(kData + 4, 2'500); // about 7,500 instructions per call
    rig.run(60'000);
    std::vector<std::uint32_t> entries = rig.log();
    ASSERT_GE(entries.size(), 6u);
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
        EXPECT_EQ(entries[i], entries[i + 1]) << "a blank was delivered inside call " << i / 2;
        if (i >= 2) {
            EXPECT_EQ(entries[i], entries[i - 1] + 1) << "one blank between two calls";
        }
    }
    // The slices of a call in flight are not cut at the blank.
    EXPECT_LT(rig.counters.batchCalls, rig.state.stopRecord.executed / 1'000);
}

TEST(GuestLoopTest, OnlyTheFirstEnabledKernelVblankHandlerRuns) {
    struct Case {
        bool firstEnabled;
        std::uint32_t firstCalls;
        std::uint32_t secondCalls;
    };
    for (const Case c : {Case{true, 3, 0}, Case{false, 0, 3}}) {
        LoopRig rig("loop_counters", 1'000);
        auto vblankEvent = [](std::uint32_t handler, bool enabled) {
            psx::BiosEvent e;
            e.eventClass = 0xF2000003;
            e.spec = 0x0002;
            e.mode = psx::kBiosEventModeCallHandler;
            e.handler = handler;
            e.inUse = 1;
            e.enabled = enabled ? 1 : 0;
            return e;
        };
        rig.kernel.events[3] = vblankEvent(0x80010008, c.firstEnabled);
        rig.kernel.events[7] = vblankEvent(0x80010020, true);
        rig.run(3 * 1'000 + 500);
        EXPECT_EQ(rig.word(kData), c.firstCalls);
        EXPECT_EQ(rig.word(kData + 4), c.secondCalls);
    }
}

TEST(GuestLoopTest, DrawSyncCompletionsAreOwedOnlyWhileTheCallbackIsSet) {
    struct Case {
        const char* name;
        std::uint32_t transfers;
        std::uint32_t callbackAtTransfer;
        std::uint32_t callbackAtWait;
        bool uploading;
        std::uint64_t called;
        std::uint64_t discarded;
    };
    const Case cases[] = {
        {"set throughout", 1, 0x80010008, 0x80010008, false, 1, 0},
        {"two transfers, two calls", 2, 0x80010008, 0x80010008, false, 2, 0},
        {"during an image upload", 2, 0x80010008, 0x80010008, true, 2, 0},
        {"zero at the transfer: dropped", 1, 0, 0x80010008, false, 0, 0},
        {"cleared before the wait: discarded", 1, 0x80010008, 0, false, 0, 1},
        {"cleared before the wait: both discarded", 2, 0x80010008, 0, false, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig("loop_drawsync");
        rig.poke(0x800D51A0, c.callbackAtTransfer);
        rig.poke(kData, c.callbackAtWait);
        rig.poke(kData + 8, c.transfers);
        rig.poke(0x800DD7A0, kData + 0x200); // the render queue; its entry at +28 is filled in
        rig.poke(kData + 0x200 + 28, 1);
        if (c.uploading) {
            for (std::uint32_t w : {0xA0000000u, 0u, 0x00100010u}) rig.assembler.writeGp0(w);
        }
        rig.run(100'000);
        EXPECT_EQ(rig.state.stopRecord.reason, static_cast<std::uint32_t>(psx::GuestStopReason::Breakpoint));
        EXPECT_EQ(rig.bridge.dma2LinkedListTransfers(), c.transfers);
        EXPECT_EQ(rig.word(kData + 4), c.called);
        EXPECT_EQ(rig.counters.scheduledGpuCallbacks, c.called);
        EXPECT_EQ(rig.counters.callbacksDuringImageTransfer, c.uploading ? c.called : 0u);
        EXPECT_EQ(rig.counters.completionsDiscarded, c.discarded);
        EXPECT_EQ(rig.counters.drawSyncBoundaries, 1u + c.called);
        // Each pass at the wait with completions owed (once more for those discarded).
        EXPECT_EQ(rig.counters.completionsWaitingAtBoundary, c.called + (c.discarded > 0 ? 1u : 0u));
        EXPECT_EQ(rig.state.drawSyncOutstanding, 0u);
    }
}

// Before the callback runs, an empty entry of the render queue is filled in
// from the view's layer table; a chain that cannot be read ends the run at
// the variable it started from, an entry that cannot be found only delays the
// callback.
TEST(GuestLoopTest, DrawSyncFillsTheLayerEntryOrEndsTheRunAtTheBrokenChain) {
    constexpr std::uint32_t kQueue = kData + 0x200, kView = kData + 0x300, kLayers = kData + 0x400;
    constexpr std::uint32_t kUnreadable = 0x1F000000;
    constexpr std::uint32_t kFault = static_cast<std::uint32_t>(psx::GuestStopReason::MemoryFault);
    constexpr std::uint32_t kBreak = static_cast<std::uint32_t>(psx::GuestStopReason::Breakpoint);
    struct Case {
        const char* name;
        std::uint32_t queue, count, entry, view, layers, handler;
        std::uint32_t reason, pc;
        std::uint64_t called;
        std::uint32_t entryAfter;
    };
    const Case cases[] = {
        {"an empty entry is filled in", kQueue, 2, 0, kView, kLayers, 0x1234, kBreak, 0, 1, 0x1234},
        {"an entry of all ones counts as empty", kQueue, 2, 0xFFFFFFFF, kView, kLayers, 0x1234, kBreak, 0, 1, 0x1234},
        {"a filled entry is kept", kQueue, 2, 0x5678, kView, kLayers, 0x1234, kBreak, 0, 1, 0x5678},
        {"layer index not below the count", kQueue, 0, 0, kView, kLayers, 0x1234, kBreak, 0, 0, 0},
        {"no handler for the layer", kQueue, 2, 0, kView, kLayers, 0, kBreak, 0, 0, 0},
        {"an unreadable queue", kUnreadable, 2, 0, kView, kLayers, 0x1234, kFault, 0x800DD7A0, 0, 0},
        // The entry (at +28) reads from RAM, the count below it does not.
        {"an unreadable layer count", 0x7FFFFFF0, 2, 0, kView, kLayers, 0x1234, kFault, 0x800DD780, 0, 0},
        {"an unreadable view", kQueue, 2, 0, kUnreadable, kLayers, 0x1234, kFault, 0x800DD780, 0, 0},
        {"an unreadable layer table", kQueue, 2, 0, kView, kUnreadable, 0x1234, kFault, 0x800DD780, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig("loop_drawsync");
        rig.poke(0x800D51A0, 0x80010008);
        rig.poke(kData, 0x80010008);
        rig.poke(0x800DD7A0, c.queue);
        rig.poke(kQueue, c.count);
        rig.poke(kQueue + 28, c.entry);
        rig.poke(0x800DD780, c.view);
        rig.poke(kView + 16, c.layers);
        rig.poke(kLayers, c.handler); // layer index s2 = 0
        rig.run(100'000);
        EXPECT_EQ(rig.state.stopRecord.reason, c.reason);
        if (c.reason == kFault) {
            EXPECT_EQ(rig.state.stopRecord.pc, c.pc);
            continue;
        }
        EXPECT_EQ(rig.word(kData + 4), c.called);
        EXPECT_EQ(rig.counters.scheduledGpuCallbacks, c.called);
        EXPECT_EQ(rig.state.drawSyncOutstanding, 1u - c.called);
        EXPECT_EQ(rig.counters.completionsWaitingAtBoundary, 1u);
        EXPECT_EQ(rig.word(kQueue + 28), c.called ? c.entryAfter : c.entry);
    }
}

// A finished sound DMA calls the game's sound-transfer callback, or, when the
// game has none, the handler of the first enabled kernel event for the sound
// DMA (class 0xF0000009, spec 0x0020); the sound interrupt calls the game's
// sound interrupt callback.
TEST(GuestLoopTest, SoundDmaAndInterruptCallTheGamesCallbacks) {
    constexpr std::uint32_t kOne = 0x80010008, kTwo = 0x80010020; // loop_counters' handlers
    auto soundEvent = [](std::uint32_t handler, std::uint32_t eventClass, std::uint32_t spec, bool enabled) {
        psx::BiosEvent e;
        e.eventClass = eventClass;
        e.spec = spec;
        e.mode = psx::kBiosEventModeCallHandler;
        e.handler = handler;
        e.inUse = 1;
        e.enabled = enabled ? 1 : 0;
        return e;
    };
    struct Case {
        const char* name;
        std::uint32_t callback;
        std::vector<std::pair<std::size_t, psx::BiosEvent>> events;
        std::uint32_t oneCalls, twoCalls;
    };
    const Case cases[] = {
        {"the game's callback first", kOne, {{2, soundEvent(kTwo, 0xF0000009, 0x0020, true)}}, 1, 0},
        {"else the kernel event", 0, {{2, soundEvent(kTwo, 0xF0000009, 0x0020, true)}}, 0, 1},
        {"the first enabled event in slot order", 0,
         {{1, soundEvent(kOne, 0xF0000009, 0x0020, false)}, {4, soundEvent(kTwo, 0xF0000009, 0x0020, true)},
          {6, soundEvent(kOne, 0xF0000009, 0x0020, true)}},
         0, 1},
        {"another spec", 0, {{2, soundEvent(kTwo, 0xF0000009, 0x0010, true)}}, 0, 0},
        {"another class", 0, {{2, soundEvent(kTwo, 0xF2000003, 0x0020, true)}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig("loop_counters", 1'000);
        rig.poke(0x800DBF18, c.callback);
        for (const auto& [slot, event] : c.events) rig.kernel.events[slot] = event;
        rig.poke(0x1F8010C4, 0);          // DMA4 BCR: nothing to move
        rig.poke(0x1F8010C8, 0x01000201); // DMA4 CHCR: start, from RAM
        rig.run(500);
        EXPECT_EQ(rig.word(kData), c.oneCalls);
        EXPECT_EQ(rig.word(kData + 4), c.twoCalls);
        EXPECT_EQ(rig.counters.scheduledSpuCallbacks, c.oneCalls + c.twoCalls);
        EXPECT_EQ(rig.counters.spuIrqDelivered, 0u);
    }

    // Voice 0 starts at the interrupt address: the first mix raises the interrupt.
    for (const std::uint32_t callback : {kTwo, 0u}) {
        SCOPED_TRACE(callback);
        LoopRig rig("loop_counters", 1'000);
        rig.options.audio_capture_set = true; // a probe mixes only for a capture
        rig.poke(0x800DBF1C, callback);
        for (const auto& [address, value] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                 {0x1F801C04, 0x1000}, {0x1F801C06, 0x0200}, {0x1F801DA4, 0x0200}, {0x1F801DAA, 0x0040},
                 {0x1F801D88, 0x0001}})
            ASSERT_TRUE(rig.machine.write16(address, value));
        rig.run(3 * 1'000 + 500);
        EXPECT_GE(rig.spu.irqRaisedCount(), 1u);
        EXPECT_EQ(rig.word(kData + 4), callback != 0 ? 1u : 0u) << "one interrupt, one call";
        EXPECT_EQ(rig.counters.spuIrqDelivered, callback != 0 ? 1u : 0u);
        EXPECT_EQ(rig.counters.scheduledSpuCallbacks, 0u);
    }
}

// The game waiting in its idle loop (0x8009FDF0, for layer 3 of a view whose
// wait handler is the first one) is skipped in passes of 42 instructions, each
// also a wait-for-layer call and a draw-completion boundary, never reaching
// the vertical blank or the end of the budget: a slice runs the rest.
TEST(GuestLoopTest, TheIdleLoopIsSkippedInPassesOf42BeforeTheBlankOrBudget) {
    struct Case {
        const char* name;
        std::uint64_t vblank, budget;
        bool waiting;
        std::uint64_t idle;
    };
    const Case cases[] = {
        {"up to the vertical blank", 420, 420, true, 378},
        {"up to the budget", 100'000, 421, true, 420},
        {"not waiting (a0 = 2)", 420, 420, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig("loop_spin", c.vblank);
        constexpr std::uint32_t kTable = 0x80110000, kBase = 0x80110100, kS1 = 0x80110200, kS0 = 0x80110300,
                                kG = 0x80110400, kRecord = 0x80110500, kOffset = 0x40;
        psx::CpuRegisterBlock& r = rig.machine.registers();
        r.pc = 0x8009FDF0;
        r.npc = r.pc + 4;
        r.gpr[31] = 0x8009FDF0;
        r.gpr[2] = 0;              // v0
        r.gpr[4] = c.waiting ? 1 : 2; // a0
        r.gpr[18] = 3;             // s2: the layer
        r.gpr[5] = kBase + 3 * 4;  // a1
        r.gpr[17] = kS1;
        r.gpr[16] = kS0;
        r.gpr[3] = 100;            // v1: the counter
        rig.poke(0x800DD780, kTable);
        rig.poke(kTable + 16, kBase);
        rig.poke(kS1 + 36, kOffset);
        rig.poke(kS0 + kOffset, 100);
        rig.poke(kBase + 12, kG);
        rig.poke(kG + 44, kRecord);
        rig.poke(kRecord + 24, 0x800A03AC);
        rig.poke(kG + 12, 1);
        rig.run(c.budget);
        EXPECT_EQ(rig.state.stopRecord.executed, c.budget);
        EXPECT_EQ(rig.counters.idleInstructions, c.idle);
        EXPECT_EQ(rig.counters.batchedInstructions, c.budget - c.idle);
        EXPECT_EQ(rig.counters.drawSyncBoundaries, c.idle / 42);
        EXPECT_GE(rig.counters.waitForLayerCalls, c.idle / 42);
        EXPECT_EQ(rig.word(kS0 + kOffset), 100 + c.idle / 42) << "the game's counter advanced once a pass";
    }
}

TEST(GuestLoopTest, CriticalSectionSyscallsAnswerOneOthersEndTheRun) {
    // The answer beats a delayed load into v0 that is still in flight when
    // the loop answers (the interpreter retires it before it stops, but a
    // restored or hand-made register block may hold one); a load into any
    // other register still lands.
    for (const std::uint8_t reg : {std::uint8_t{2}, std::uint8_t{3}}) {
        SCOPED_TRACE(static_cast<int>(reg));
        LoopRig rig("loop_spin");
        psx::CpuRegisterBlock& r = rig.machine.registers();
        r.gpr[2] = 0x44;
        r.currentLoad.reg = reg;
        r.currentLoad.value = 0x55;
        r.currentLoad.valid = 1;
        app::answerCriticalSection(r);
        rig.machine.flushLoadDelay();
        EXPECT_EQ(r.gpr[2], 1u);
        EXPECT_EQ(r.gpr[3], reg == 3 ? 0x55u : 0u);
    }
    for (const std::uint32_t a0 : {1u, 2u}) {
        LoopRig rig("loop_syscall");
        rig.poke(kData, a0);
        rig.run(1'000);
        EXPECT_EQ(rig.state.stopRecord.reason, static_cast<std::uint32_t>(psx::GuestStopReason::Breakpoint));
        EXPECT_EQ(rig.word(kData + 4), 1u) << "the syscall in the load's delay slot answers 1";
    }
    {
        LoopRig rig("loop_syscall");
        rig.poke(kData, 3);
        rig.run(1'000);
        EXPECT_EQ(rig.state.stopRecord.reason, static_cast<std::uint32_t>(psx::GuestStopReason::Syscall));
        EXPECT_EQ(rig.state.stopRecord.pc, 0x80010014u);
        EXPECT_EQ(rig.word(kData + 4), 0u);
    }
}

TEST(GuestLoopTest, ScriptedPadEventsHoldForEightBlanks) {
    app::Options options;
    // Cross is bit 14 and start bit 3 of the active-low pad word.
    options.script_input = {{100, 0xBFFF}, {104, 0xFFF7}};
    const std::uint16_t cross = options.script_input[0].mask;
    const std::uint16_t start = options.script_input[1].mask;
    EXPECT_EQ(app::scriptedPadWord(options, 99), 0xFFFF);
    EXPECT_EQ(app::scriptedPadWord(options, 100), cross);
    EXPECT_EQ(app::scriptedPadWord(options, 104), cross & start);
    EXPECT_EQ(app::scriptedPadWord(options, 107), cross & start);
    EXPECT_EQ(app::scriptedPadWord(options, 108), start);
    EXPECT_EQ(app::scriptedPadWord(options, 112), 0xFFFF);

    // The game sees the word in its pad buffer at those blanks.
    LoopRig rig("loop_vsync_log", 200);
    rig.options.script_input = {{3, cross}};
    rig.run(15 * 200 + 100);
    std::vector<std::uint16_t> seen;
    for (std::uint32_t entry : rig.log()) {
        if ((entry >> 16) == 0xA) seen.push_back(static_cast<std::uint16_t>(entry));
    }
    ASSERT_EQ(seen.size(), 14u);
    for (std::size_t blank = 0; blank < seen.size(); ++blank)
        EXPECT_EQ(seen[blank], blank >= 3 && blank < 11 ? cross : 0xFFFF) << "blank " << blank;
}

TEST(GuestLoopTest, TheSoundMixAddsOneSecondOfFramesPerSecondOfBlanks) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t firstBlankFrames;
    };
    for (const Case c : {Case{30, 735}, Case{90, 490}, Case{240, 183}}) {
        SCOPED_TRACE(c.rate);
        const app::PacingProfile profile = app::makePacingProfile(c.rate);
        {
            LoopRig rig("loop_spin", 100, profile);
            rig.options.audio_capture_set = true;
            rig.run(100 + 1);
            EXPECT_EQ(rig.capture.size(), 2 * c.firstBlankFrames);
        }
        LoopRig rig("loop_spin", 100, profile);
        rig.options.audio_capture_set = true;
        rig.run(std::uint64_t{profile.vblankRate} * 100 + 1);
        EXPECT_EQ(rig.state.vblankCount, profile.vblankRate);
        EXPECT_EQ(rig.capture.size(), 2u * 44'100);
    }
    // Without the capture a probe mixes nothing.
    LoopRig rig("loop_spin", 100);
    rig.run(10 * 100 + 1);
    EXPECT_TRUE(rig.capture.empty());
}

// The game's own words in a published frame, read through the game's pointers
// as the game lays them out; each case breaks one link of a chain. Values that
// cannot be read stay as the frame held them (probe mode keeps the frame).
TEST(GuestLoopTest, PublicationReadsTheGameWordsThroughTheGamesPointers) {
    constexpr std::uint32_t kClock = 0x80120000, kState = 0x80120100, kWorld = 0x80120200, kTable = 0x80120300,
                            kProgress = 0x80120400, kPlayer = 0x80120600;
    struct Expected {
        std::uint32_t ticks, handler, levelId, petal, petalCount, dragons, gold, lives;
    };
    // Level index 1, slot 2: progress entry k = 5 is the current level's, left out of the gold count.
    std::uint32_t gold = 5; // the byte at +378
    for (std::uint32_t k = 0; k < 15; ++k) {
        if (k != 5) gold += (k + 1) + (k % 2 == 1 ? 1 : 0); // b2 = k + 1; b1 = 10 for odd k, 9 for even k
    }
    const Expected full{777, 0x80029C6C, 0x2002, 3, 4, 7, gold, 3};
    const Expected kept{0xAAAA, 0, 0, 0, 0, 0xBBBB, 0xCCCC, 0xDDDD}; // what the frame held before
    struct Case {
        const char* name;
        std::function<void(LoopRig&)> change;
        Expected expected;
    };
    const Case cases[] = {
        {"every chain reads", [](LoopRig&) {}, full},
        {"no clock record", [](LoopRig& r) { r.poke(0x800DD714, 0); },
         {kept.ticks, full.handler, full.levelId, full.petal, full.petalCount, full.dragons, full.gold, full.lives}},
        {"no state record", [](LoopRig& r) { r.poke(0x800DD668, 0); },
         {full.ticks, 0, full.levelId, full.petal, full.petalCount, full.dragons, full.gold, full.lives}},
        {"level index equals the count", [](LoopRig& r) { r.poke(kWorld + 56, 1); },
         {full.ticks, full.handler, 0, 0, 0, full.dragons, kept.gold, full.lives}},
        {"no level table", [](LoopRig& r) { r.poke(kWorld + 36, 0); },
         {full.ticks, full.handler, 0, 0, 0, full.dragons, kept.gold, full.lives}},
        {"a level id of 0", [](LoopRig& r) { r.poke(kTable + 8, 0); },
         {full.ticks, full.handler, 0, 0, 0, full.dragons, kept.gold, full.lives}},
        {"no progress record", [](LoopRig& r) { r.poke(0x800DCEE8, 0); },
         {full.ticks, full.handler, full.levelId, full.petal, full.petalCount, kept.dragons, kept.gold, full.lives}},
        {"no player", [](LoopRig& r) { r.poke(0x800DD6B4, 0); },
         {full.ticks, full.handler, full.levelId, full.petal, full.petalCount, full.dragons, full.gold, kept.lives}},
        {"a lives word of 0", [](LoopRig& r) { r.poke(kPlayer + 692, 0); },
         {full.ticks, full.handler, full.levelId, full.petal, full.petalCount, full.dragons, full.gold, 0}},
        {"an unreadable player record", [](LoopRig& r) { r.poke(0x800DD6B4, 0x1F000000); },
         {full.ticks, full.handler, full.levelId, full.petal, full.petalCount, full.dragons, full.gold, kept.lives}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig("loop_spin");
        rig.poke(0x800DD808, 25);
        ASSERT_TRUE(rig.machine.write16(0x800DD65C, 48));
        rig.poke(0x800DD714, kClock);
        rig.poke(kClock + 28, 777);
        rig.poke(0x800DD668, kState);
        rig.poke(kState + 28, 0x80029C6C);
        rig.poke(0x800DD718, kWorld);
        rig.poke(kWorld + 60, 1);  // level index
        rig.poke(kWorld + 56, 2);  // level count
        rig.poke(kWorld + 36, kTable);
        rig.poke(kWorld + 68, 2);  // level slot
        rig.poke(kWorld + 72, 3);  // petal
        rig.poke(kTable + 0, 0x1001);
        rig.poke(kTable + 4, 9);
        rig.poke(kTable + 8, 0x2002);
        rig.poke(kTable + 12, 4);
        rig.poke(0x800DCEE8, kProgress);
        for (std::uint32_t k = 0; k < 15; ++k) {
            ASSERT_TRUE(rig.machine.write8(kProgress + 41 + 16 * k, k % 2 == 1 ? 10 : 9));
            ASSERT_TRUE(rig.machine.write8(kProgress + 42 + 16 * k, static_cast<std::uint8_t>(k + 1)));
        }
        ASSERT_TRUE(rig.machine.write8(kProgress + 377, 7));
        ASSERT_TRUE(rig.machine.write8(kProgress + 378, 5));
        rig.poke(0x800DD6B4, kPlayer);
        rig.poke(kPlayer + 692, 4);
        c.change(rig);
        std::uint32_t unreadable = 0;
        ASSERT_FALSE(rig.machine.read32(0x1F000000 + 692, &unreadable));

        rig.frame.retailGameTicks = kept.ticks;
        rig.frame.dragons = kept.dragons;
        rig.frame.goldDragons = kept.gold;
        rig.frame.lives = kept.lives;
        rig.frame.stateHandler = 0x1234;
        rig.frame.levelId = rig.frame.petal = rig.frame.petalCount = 0x5678;
        rig.state.vblankCount = 17;
        rig.state.stopRecord.executed = 12'345;
        ASSERT_TRUE(rig.publishFlip());
        const app::GpuFrame& f = rig.frame;
        EXPECT_EQ(f.sequence, 1u);
        EXPECT_EQ(f.guestVblank, 17u);
        EXPECT_EQ(f.guestInstructions, 12'345u);
        EXPECT_EQ(f.retailFrameRate, 25u);
        EXPECT_EQ(f.retailMeasuredFrameRate, 48u);
        EXPECT_EQ(f.retailGameTicks, c.expected.ticks);
        EXPECT_EQ(f.stateHandler, c.expected.handler);
        EXPECT_EQ(f.levelId, c.expected.levelId);
        EXPECT_EQ(f.petal, c.expected.petal);
        EXPECT_EQ(f.petalCount, c.expected.petalCount);
        EXPECT_EQ(f.dragons, c.expected.dragons);
        EXPECT_EQ(f.goldDragons, c.expected.gold);
        EXPECT_EQ(f.lives, c.expected.lives);
        // The level line on standard error follows the record; an invalid
        // record equals the invalid one the run starts with, so it prints nothing.
        const std::string level = c.expected.levelId != 0 ? "retail_level_id=8194 petal=3/4\n" : "";
        EXPECT_EQ(rig.err.str(), level);
    }
}

// The display area by the GP1 display mode and start, and the due rule: a
// display start publishes at once; a VRAM change alone only after a vertical
// blank since the last publication and more than two since the last display
// start.
TEST(GuestLoopTest, PublicationTakesTheDisplayAreaAndFollowsTheDueRule) {
    struct Mode {
        std::uint32_t mode, width, height;
    };
    for (const Mode m : {Mode{0x00, 256, 240}, Mode{0x01, 320, 240}, Mode{0x02, 512, 240}, Mode{0x03, 640, 240},
                         Mode{0x44, 368, 480}, Mode{0x43, 368, 240}, Mode{0x05, 320, 480}}) {
        SCOPED_TRACE(m.mode);
        LoopRig rig("loop_spin");
        rig.gp1(0x08000000 | m.mode);
        rig.gp1(0x05000000 | (240u << 10) | 16u); // display start 16, 240
        ASSERT_TRUE(rig.publishFlip());
        EXPECT_EQ(rig.frame.displayWidth, m.width);
        EXPECT_EQ(rig.frame.displayHeight, m.height);
        EXPECT_EQ(rig.frame.displayX, 16u);
        EXPECT_EQ(rig.frame.displayY, 240u);
        EXPECT_EQ(app::displayWidthForMode(m.mode), m.width);
        EXPECT_EQ(app::displayHeightForMode(m.mode), m.height);
    }

    LoopRig rig("loop_spin");
    GuestLoopContext c = rig.loopContext();
    auto upload = [&rig] {
        for (std::uint32_t w : {0xA0000000u, 0u, 0x00010002u, 0x7FFF7FFFu}) rig.assembler.writeGp0(w);
    };
    auto attempt = [&](std::uint8_t sincePublication, std::uint32_t sinceStart) {
        rig.state.vblankSincePublication = sincePublication;
        rig.state.vblanksSinceDisplayStart = sinceStart;
        const std::uint64_t before = rig.publication.sequence;
        EXPECT_TRUE(app::publishFrameIfDue(c));
        return rig.publication.sequence != before;
    };
    EXPECT_FALSE(attempt(1, 3)) << "VRAM unchanged";
    upload();
    EXPECT_FALSE(attempt(0, 3)) << "no vertical blank since the last publication";
    EXPECT_FALSE(attempt(1, 2)) << "only two blanks since the display start";
    // An environment packet, then a drawing packet.
    for (std::uint32_t w : {0xE1000123u, 0x20FF0000u, 0u, 0x10u, 0x00100000u}) rig.assembler.writeGp0(w);
    EXPECT_TRUE(attempt(1, 3));
    EXPECT_EQ(rig.state.vblankSincePublication, 0u);
    EXPECT_EQ(rig.state.lastPublishedVramGeneration, rig.assembler.vramGeneration());
    EXPECT_EQ(rig.frame.packets.size(), 3u);
    EXPECT_EQ(rig.recorder.framePackets().size(), 3u) << "a VRAM change alone keeps the frame growing";
    EXPECT_FALSE(attempt(1, 3)) << "published once per change";
    ASSERT_TRUE(rig.publishFlip());
    EXPECT_EQ(rig.publication.sequence, 2u);
    EXPECT_EQ(rig.state.displayStartPending, 0u);
    EXPECT_EQ(rig.recorder.framePackets().size(), 1u) << "a flip restarts the frame from its environment";
    EXPECT_EQ(rig.recorder.previousFramePackets().size(), 3u);
}

// The count of vertical blanks since the last display start stops at its
// largest value: a game that changes VRAM long after its last flip is still
// published at the next blank, where a count that wrapped to 0 would hold the
// frame back.
TEST(GuestLoopTest, TheBlanksSinceTheDisplayStartStopAtTheirLargestValue) {
    LoopRig rig("loop_spin", 1'000);
    rig.state.vblanksSinceDisplayStart = 0xFFFFFFFF;
    for (std::uint32_t w : {0xA0000000u, 0u, 0x00010001u, 0x7FFFu}) rig.assembler.writeGp0(w);
    rig.run(2'500); // the blanks at 1,000 and 2,000; the publication between them
    EXPECT_EQ(rig.state.vblankCount, 2u);
    EXPECT_EQ(rig.state.vblanksSinceDisplayStart, 0xFFFFFFFFu);
    EXPECT_EQ(rig.publication.sequence, 1u) << "the VRAM change was published after the blank";
}

// Hook counts leave out the five photo-mode hooks; the fingerprinted hooks
// count only with the retimed clock.
TEST(GuestLoopTest, PublicationCountsRetimeHooksWithoutThePhotoModeHooks) {
    for (const bool clock : {false, true}) {
        LoopRig rig("loop_spin");
        rig.options.retime_clock = clock;
        rig.publication.baseHookCount = 44;
        rig.publication.fingerprintedHookCount = 47;
        rig.state.liveHookCount = 20;
        int refreshed = 0;
        rig.publication.refreshLiveHooks = [&] {
            ++refreshed;
            rig.state.liveHookCount = 30;
        };
        ASSERT_TRUE(rig.publishFlip());
        EXPECT_EQ(rig.frame.retimeHooksTotal, clock ? 86u : 39u);
        EXPECT_EQ(rig.frame.retimeHooksLive, 25u) << "counted after the refresh";
        EXPECT_EQ(refreshed, 1);
    }
}

// The tail of a loading screen: with the 60 Hz mode asked for, publications
// 30 to 89 without new image pixels outside the in-level states hold the CD
// at speed 2; the configured speed returns at the 90th and after new pixels.
// The in-level states open the swap gate instead, and a refused switch is
// tried again at the next publication.
TEST(GuestLoopTest, PublicationHoldsTheCdDownInTheLoadTailAndFollowsTheGameState) {
    struct Case {
        const char* name;
        std::uint32_t pacing;
        bool requested;
        bool eager;
        std::uint32_t handler;
        bool clamps;
    };
    const Case cases[] = {
        {"loading at speed 4", 4, true, false, 0x80011111, true},
        {"speed 2 never clamps", 2, true, false, 0x80011111, false},
        {"the 60 Hz mode not asked for", 4, false, false, 0x80011111, false},
        {"eager 60 Hz", 4, true, true, 0x80011111, false},
        {"in a level", 4, true, false, 0x8002C22C, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig("loop_spin");
        rig.options.cd_read_pacing = c.pacing;
        rig.options.eager_high_rate = c.eager;
        rig.state.highRateRequested = c.requested;
        rig.hooks.setCdReadSpeed(c.pacing);
        rig.poke(0x800DD668, 0x80120100);
        rig.poke(0x80120100 + 28, c.handler);
        std::vector<bool> gateCalls;
        rig.publication.setHighRateSwapGate = [&](bool open) {
            gateCalls.push_back(open);
            return gateCalls.size() > 1; // the first switch is refused
        };
        std::vector<std::uint32_t> speeds;
        for (int n = 1; n <= 100; ++n) {
            ASSERT_TRUE(rig.publishFlip());
            speeds.push_back(rig.hooks.cdReadSpeed());
        }
        for (int n = 1; n <= 100; ++n) {
            const bool held = c.clamps && n >= 30 && n <= 89;
            ASSERT_EQ(speeds[n - 1], held ? 2u : c.pacing) << "publication " << n;
        }
        EXPECT_EQ(rig.publication.cdLoadTailEntries, c.clamps ? 1u : 0u);
        EXPECT_EQ(rig.publication.cdLoadTailPublications, c.clamps ? 60u : 0u);
        EXPECT_EQ(rig.state.unchangedPublications, c.requested && !c.eager ? 90u : 0u);
        const bool high = c.requested && !c.eager && c.handler == 0x8002C22C;
        const std::vector<bool> expectedCalls = high ? std::vector<bool>{true, true} : std::vector<bool>{};
        EXPECT_EQ(gateCalls, expectedCalls);
        EXPECT_EQ(rig.publication.swapGateUnlocks, high ? 1u : 0u);
        EXPECT_EQ(rig.state.highRateOn, high ? 1u : 0u);
        EXPECT_EQ(rig.frame.highRate, high ? 1u : 0u);
        if (!c.clamps) continue;

        // New image pixels start the count again; the next tail is a second entry.
        for (std::uint32_t w : {0xA0000000u, 0u, 0x00010002u, 0x7FFF7FFFu}) rig.assembler.writeGp0(w);
        ASSERT_TRUE(rig.publishFlip());
        EXPECT_EQ(rig.state.unchangedPublications, 0u);
        EXPECT_EQ(rig.hooks.cdReadSpeed(), 4u);
        for (int n = 1; n <= 30; ++n) ASSERT_TRUE(rig.publishFlip());
        EXPECT_EQ(rig.hooks.cdReadSpeed(), 2u);
        EXPECT_EQ(rig.publication.cdLoadTailEntries, 2u);
        EXPECT_EQ(rig.publication.cdLoadTailPublications, 61u);

        // Entering a level releases the clamp at once and opens the gate.
        rig.poke(0x80120100 + 28, 0x80029C6C);
        ASSERT_TRUE(rig.publishFlip());
        EXPECT_EQ(rig.hooks.cdReadSpeed(), 4u);
        EXPECT_EQ(rig.publication.swapGateUnlocks, 0u) << "refused once";
        ASSERT_TRUE(rig.publishFlip());
        EXPECT_EQ(rig.publication.swapGateUnlocks, 1u);
        rig.poke(0x80120100 + 28, 0x80011111);
        ASSERT_TRUE(rig.publishFlip());
        EXPECT_EQ(rig.publication.swapGateRelocks, 1u);
        EXPECT_EQ(rig.state.highRateOn, 0u);
    }
}

// Run mode at each vertical blank: the host's requests first, the main
// thread's pad word to the game, the rumble word from the game's duration (in
// vertical blanks, as milliseconds) and its two motor strengths, the mix into
// the guest audio ring.
TEST(GuestLoopTest, RunModeBlanksCarryThePadRumbleAndSound) {
    LoopRig rig("loop_spin", 1'000);
    rig.state.vblankPeriodNs = 1; // no pacing to speak of
    rig.poke(0x800DC9D8, 20);     // rumble for 20 blanks
    ASSERT_TRUE(rig.machine.write8(0x800DD6AC, 0x01));
    ASSERT_TRUE(rig.machine.write8(0x800DD6AD, 0xC0));
    rig.requests.setPadWord(0xBFF7);
    std::atomic<bool> stop{false};
    int blanks = 0;
    std::vector<std::uint64_t> seen;
    GuestLoopContext context = rig.loopContext();
    context.runMode = true;
    context.stopRequest = &stop;
    context.applyHostRequests = [&] {
        seen.push_back(rig.state.vblankCount);
        if (++blanks == 3) stop = true;
        return false;
    };
    app::runGuestLoop(context);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2})) << "requests come before the blank is counted";
    EXPECT_EQ(rig.state.vblankCount, 3u);
    EXPECT_EQ(rig.hooks.padButtons(), 0xBFF7);
    const std::uint32_t ms = 20 * 1000 / rig.hooks.vblankRate();
    EXPECT_EQ(rig.requests.rumbleWord(), (ms << 16) | 0xC001u);
    EXPECT_EQ(rig.state.lastRumbleWord, (ms << 16) | 0xC001u);
    EXPECT_EQ(rig.ring.queued(), 3u * 2 * 735) << "735 stereo frames a blank at 60 Hz";
    EXPECT_TRUE(rig.capture.empty());

    // A duration of 0 stops the motors.
    rig.poke(0x800DC9D8, 0);
    stop = false;
    blanks = 0;
    app::runGuestLoop(context);
    EXPECT_EQ(rig.requests.rumbleWord(), 0u);
}

TEST(GuestLoopTest, AStopRequestEndsTheLoopAtItsNextPass) {
    LoopRig rig("loop_spin");
    std::atomic<bool> stop{true};
    GuestLoopContext context = rig.loopContext();
    context.runMode = true;
    context.stopRequest = &stop;
    app::runGuestLoop(context); // run mode: no budget, so only the request ends it
    EXPECT_EQ(rig.state.stopRecord.executed, 0u);
}

} // namespace
