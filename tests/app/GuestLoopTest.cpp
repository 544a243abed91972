// The guest loop's rules, on small guest programs run by the real machine,
// devices, kernel and retail hooks.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "brackenfold/app/FrameMailbox.hpp"
#include "brackenfold/app/FramePublication.hpp"
#include "brackenfold/app/GpuFrame.hpp"
#include "brackenfold/app/GuestAudioRing.hpp"
#include "brackenfold/app/GuestLoop.hpp"
#include "brackenfold/app/Options.hpp"
#include "brackenfold/app/Pacing.hpp"
#include "brackenfold/app/RequestAtomics.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/game/RetailHooks.hpp"
#include "brackenfold/psx/BiosKernel.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "brackenfold/psx/Spu.hpp"

namespace {

using namespace brackenfold;
using app::GuestLoopContext;

// Guest address that the test programs and the tests share. Depending on the program it holds a
// log end pointer, a counter or an input word; the word at +4 is a second counter, an input or a
// result, and log entries start at +0x10.
constexpr std::uint32_t kData = 0x80100000;

// The machine side of a session, wired as the session wires it, with a
// chosen pacing profile and vertical-blank budget.
struct LoopRig {
    app::Options options;
    psx::R3000Cpu machine;
    app::Gp0PacketRecorder recorder;
    app::GpuFrame frame;
    app::GuestLoopState state;
    app::PublicationState publication;
    std::vector<std::int16_t> capture;
    app::GuestAudioRing ring;
    // The callbacks here and in the bridge capture this, so a rig must stay where it was built; a
    // copied or moved one would still feed the old object's recorder and assembler.
    psx::Gp0Assembler assembler{[this](std::span<const std::uint32_t> p) { recorder.record(p); }};
    // Passes GP0 words on to the assembler, which hands finished packets to the recorder. GP1
    // words go no further in this rig.
    psx::GpuCommandBridge bridge{[this](bool isGp1, std::uint32_t word) {
                                     if (!isGp1) assembler.writeGp0(word);
                                 },
                                 &machine};
    psx::Spu spu;
    game::RetailHooks hooks;
    app::PacingState pacing;
    game::HookTable table;
    // Declared ahead of the kernel, which takes its address, so the card is built first and
    // destroyed last.
    psx::MemoryCardImage card{""};
    psx::BiosKernel kernel{{}, {}, &card};
    psx::GuestAddressSet stops;
    app::FrameMailbox mailbox;
    app::RequestAtomics requests;
    app::GuestLoopCounters counters;
    std::ostringstream out, err;

    explicit LoopRig(const std::string& program, std::uint64_t vblankBudget = 564'480,
                     const app::PacingProfile& profile = app::defaultPacingProfile()) {
        options.probe_guest = true;
        options.interpreter_cpu = true;
        options.experimental_host_menu = false;
        // run() overwrites this with its own argument; it stays in force just for a test that
        // builds its context itself.
        options.guest_budget = 10'000'000;
        bridge.setSpuDmaSink([this](std::span<const std::uint16_t> h) { spu.dmaWrite(h); });
        // The machine gets a single attached device, the bridge, and the SPU is reached as the
        // next one behind it.
        bridge.setNextDevice(&spu);
        machine.attachDevice(&bridge);
        machine.setHookTable(&table);
        machine.setBackend(psx::CpuBackend::Interpreter);
        recorder.setAssembler(&assembler);
        stops.insertAll(game::retailHookAddresses);
        stops.insertAll(psx::biosHleTrapAddresses());
        // Must come before setVblankRate, which reads the rate that this call puts into pacing.
        app::applyPacingProfile(profile, 1, pacing);
        hooks.setVblankRate(pacing.retailVblankRate);
        // Budget and first target are equal, so the first blank falls due after vblankBudget
        // instructions, counted from zero.
        state.vblankBudget = vblankBudget;
        state.vblankTarget = vblankBudget;
        load(program);
    }

    // Kept apart from the constructor because ASSERT macros return from their function and cannot
    // be used in one. A failure leaves only load(), so the test goes on with a machine that has no
    // program.
    void load(const std::string& name) {
        std::ifstream in(std::string(BRACKENFOLD_GUEST_DIR) + "/" + name + ".bin", std::ios::binary);
        ASSERT_TRUE(in) << name;
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_TRUE(machine.writeBlock(0x80010000, bytes));
        auto& r = machine.registers();
        r.pc = 0x80010000;
        // The CPU has branch delay slots and keeps the next address as well as the current one; an
        // entry point needs both, four bytes apart.
        r.npc = 0x80010004;
        // Register 29 is the MIPS stack pointer. The stack grows down from here, well above the
        // program and the data at kData.
        r.gpr[29] = 0x801FFF00;
    }

    void run(std::uint64_t budget) {
        options.guest_budget = budget;
        // Filled by position, so the order of these members has to follow the fields of
        // GuestLoopContext.
        GuestLoopContext context{options, false,  machine,     stops,    bridge,  assembler, spu,
                                 kernel,  hooks,  recorder, frame,   mailbox,   ring,
                                 capture, pacing, requests,    publication, state, counters, out,
                                 err,     {},     nullptr};
        // Marks where this run starts in the running total of executed instructions, which is 0 on
        // a new rig.
        state.startCount = state.stopRecord.executed;
        app::runGuestLoop(context);
    }

    // A failed read records a test failure and gives 0, which log() in turn takes as an empty log.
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
        // A zero pointer means that the program has logged nothing yet. With the pointer at
        // 0x80100018 the loop reads 0x80100010 and 0x80100014, two entries.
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
    // For example, 200,000 is three full slices (196,608) and one of 3,392. Up to a blank, 564,480
    // is eight full slices and one of 40,192. The last 71,040 of 1,200,000 take two slices, one
    // full and one of 5,504.
    const Case cases[] = {
        {1, 1, 0},
        {65'536, 1, 0},
        {65'537, 2, 0},
        {200'000, 4, 0},
        {564'480, 9, 0},     // the budget ends the run before the blank is delivered
        {564'481, 10, 1},
        {1'200'000, 20, 2},  // 9 + 9 slices to the two blanks, then 71,040 more
    };
    // The counts must not depend on the backend: both have to stop exactly on the budget, without
    // running past it to the end of a block.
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
    // Blanks fall due at 2,000, 4,000 and so on to 12,000. Five of them have their pair logged,
    // which makes ten entries, and the sixth leaves its two in the queue.
    rig.run(6 * 2'000 + 500);
    const std::vector<std::uint32_t> entries = rig.log();
    ASSERT_EQ(entries.size(), 10u);
    // The upper half of an entry names the slot that wrote it: 0xA for the first, 0xB for the
    // second.
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i] >> 16, i % 2 == 0 ? 0xAu : 0xBu) << i;
    EXPECT_EQ(rig.counters.scheduledVsyncCallbacks, 10u);
    EXPECT_EQ(rig.state.vblankCount, 6u);
    EXPECT_EQ(rig.state.vsyncQueue.size(), 2u);
}

TEST(GuestLoopTest, ABlankDueDuringACallbackWaitsUntilItReturns) {
    LoopRig rig("loop_long_callback", 1'000);
    // One call thus spans about seven blank periods of 1,000, so blanks fall due while it is still
    // running.
    rig.poke(kData + 4, 2'500); // about 7,500 instructions per call
    rig.run(60'000);
    std::vector<std::uint32_t> entries = rig.log();
    ASSERT_GE(entries.size(), 6u);
    // A call logs the blank count on entry and again on return, so equal pairs mean that no blank
    // came in between. The bound skips a last entry whose call was cut off by the budget.
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
        EXPECT_EQ(entries[i], entries[i + 1]) << "a blank was delivered inside call " << i / 2;
        // Blanks missed during a call are not made up: although several periods passed, the count
        // rises by exactly one before the next call.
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
        // Both handlers lie inside the loaded program and count their calls at kData and kData +
        // 4. The lower table index wins, and a disabled event is passed over rather than blocking
        // the one behind it.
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
        std::uint32_t callbackAtTransfer;
        std::uint32_t callbackAtWait;
        std::uint64_t called;
        std::uint64_t discarded;
    };
    const Case cases[] = {
        {"set throughout", 0x80010008, 0x80010008, 1, 0},
        {"zero at the transfer: dropped", 0, 0x80010008, 0, 0},
        {"cleared before the wait: discarded", 0x80010008, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig("loop_drawsync");
        // The callback word as it stands when the transfer starts decides whether a completion is
        // owed at all.
        rig.poke(0x800D51A0, c.callbackAtTransfer);
        // The program takes its callback for the wait from here, so the word can change between
        // the transfer and the wait.
        rig.poke(kData, c.callbackAtWait);
        rig.poke(0x800DD7A0, kData + 0x200); // the render queue; its entry at +28 is filled in
        rig.poke(kData + 0x200 + 28, 1);
        rig.run(100'000);
        EXPECT_EQ(rig.state.stopRecord.reason, static_cast<std::uint32_t>(psx::GuestStopReason::Breakpoint));
        EXPECT_EQ(rig.bridge.dma2LinkedListTransfers(), 1u);
        EXPECT_EQ(rig.word(kData + 4), c.called);
        EXPECT_EQ(rig.counters.scheduledGpuCallbacks, c.called);
        EXPECT_EQ(rig.counters.completionsDiscarded, c.discarded);
        // One boundary comes from the program's own wait and one more from each callback that was
        // run: 2 in the first case, 1 in the others.
        EXPECT_EQ(rig.counters.drawSyncBoundaries, 1u + c.called);
        // Calling a completion and discarding it both settle it, so nothing may stay owed.
        EXPECT_EQ(rig.state.drawSyncOutstanding, 0u);
    }
}

TEST(GuestLoopTest, CriticalSectionSyscallsAnswerOneOthersEndTheRun) {
    {
        LoopRig rig("loop_syscall");
        rig.poke(kData, 1);
        rig.run(1'000);
        EXPECT_EQ(rig.state.stopRecord.reason, static_cast<std::uint32_t>(psx::GuestStopReason::Breakpoint));
        // On the R3000 a loaded value reaches its register one instruction late, so a load just
        // ahead of the syscall could otherwise overwrite the answer.
        EXPECT_EQ(rig.word(kData + 4), 1u) << "the pending load into v0 must not win over the answer";
    }
    {
        LoopRig rig("loop_syscall");
        rig.poke(kData, 3);
        rig.run(1'000);
        EXPECT_EQ(rig.state.stopRecord.reason, static_cast<std::uint32_t>(psx::GuestStopReason::Syscall));
        EXPECT_EQ(rig.state.stopRecord.pc, 0x80010014u);
        // Still zero because the run ended at the syscall, before the program could store a
        // result.
        EXPECT_EQ(rig.word(kData + 4), 0u);
    }
}

TEST(GuestLoopTest, ScriptedPadEventsHoldForEightBlanks) {
    app::Options options;
    ASSERT_TRUE(app::parseScriptInput("100:cross,104:start", options.script_input));
    const std::uint16_t cross = options.script_input[0].mask;
    const std::uint16_t start = options.script_input[1].mask;
    EXPECT_EQ(app::scriptedPadWord(options, 99), 0xFFFF);
    EXPECT_EQ(app::scriptedPadWord(options, 100), cross);
    // A pressed button is a zero bit, so overlapping events combine with AND and 0xFFFF means
    // nothing is held. Cross covers blanks 100 to 107 and start 104 to 111.
    EXPECT_EQ(app::scriptedPadWord(options, 104), cross & start);
    EXPECT_EQ(app::scriptedPadWord(options, 107), cross & start);
    EXPECT_EQ(app::scriptedPadWord(options, 108), start);
    EXPECT_EQ(app::scriptedPadWord(options, 112), 0xFFFF);

    // The game sees the word in its pad buffer at those blanks.
    LoopRig rig("loop_vsync_log", 200);
    rig.options.script_input = {{3, cross}};
    // Fifteen blanks are delivered, but the last one's callbacks are still queued at the end,
    // which leaves 14 logged words.
    rig.run(15 * 200 + 100);
    std::vector<std::uint16_t> seen;
    for (std::uint32_t entry : rig.log()) {
        // Only the first slot's entries are taken, or each blank would count twice; the lower half
        // is the pad word.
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
    // The first blank gets 44,100 divided by the blank rate, rounded down: 735 at 60 blanks a
    // second, which the 30 profile uses, 490 at 90, and 183 of 183.75 at 240.
    for (const Case c : {Case{30, 735}, Case{90, 490}, Case{240, 183}}) {
        SCOPED_TRACE(c.rate);
        const app::PacingProfile profile = app::makePacingProfile(c.rate);
        {
            LoopRig rig("loop_spin", 100, profile);
            rig.options.audio_capture_set = true;
            // The extra instruction is needed because a budget that ends exactly on a blank stops
            // before delivering it.
            rig.run(100 + 1);
            EXPECT_EQ(rig.capture.size(), 2 * c.firstBlankFrames);
        }
        LoopRig rig("loop_spin", 100, profile);
        rig.options.audio_capture_set = true;
        rig.run(std::uint64_t{profile.vblankRate} * 100 + 1);
        EXPECT_EQ(rig.state.vblankCount, profile.vblankRate);
        // Two samples make a frame. The fraction has to be carried from blank to blank: 240 blanks
        // of 183 frames would give 43,920, 180 short of a second.
        EXPECT_EQ(rig.capture.size(), 2u * 44'100);
    }
    // Without the capture a probe mixes nothing.
    LoopRig rig("loop_spin", 100);
    rig.run(10 * 100 + 1);
    EXPECT_TRUE(rig.capture.empty());
}

TEST(GuestLoopTest, AStopRequestEndsTheLoopAtItsNextPass) {
    LoopRig rig("loop_spin");
    // Set before the loop starts, so the request must be seen ahead of the first slice. The
    // context is built by hand because run() passes no stop flag.
    std::atomic<bool> stop{true};
    GuestLoopContext context{rig.options, true,  rig.machine,  rig.stops,       rig.bridge,  rig.assembler,
                             rig.spu,     rig.kernel, rig.hooks, rig.recorder, rig.frame,
                             rig.mailbox, rig.ring, rig.capture, rig.pacing,    rig.requests, rig.publication,
                             rig.state,   rig.counters, rig.out, rig.err,       {},           &stop};
    app::runGuestLoop(context); // run mode: no budget, so only the request ends it
    EXPECT_EQ(rig.state.stopRecord.executed, 0u);
}

} // namespace
