/*
 * Drives the guest in passes: a series of steps is asked in a fixed order, and each answers
 * whether the pass starts over, goes on or ends the run. When none of them claims the pass, the
 * CPU executes a slice, sized by the distance to the next vertical blank and, in a probe, by the
 * budget left. The steps share the stop record, whose executed count serves as the guest's clock.
 * One guest callback at a time is in flight, with the interrupted registers kept in
 * suspendedRegisters; until it returns, other callbacks, the vertical blank and the idle skip
 * wait.
 */
#include "brackenfold/session/GuestLoop.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/FramePublication.hpp"
#include "brackenfold/session/GuestAudioRing.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/game/RetailHooks.hpp"
#include "brackenfold/host/WavWriter.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "brackenfold/psx/Spu.hpp"

namespace brackenfold::app {

namespace {

constexpr std::uint32_t kV0 = 2, kA0 = 4, kS2 = 18, kSp = 29, kRa = 31;
constexpr std::uint32_t kMemoryFault = static_cast<std::uint32_t>(psx::GuestStopReason::MemoryFault);
constexpr std::uint32_t kSyscall = static_cast<std::uint32_t>(psx::GuestStopReason::Syscall);

// The kernel event slot whose handler the loop calls for a class and spec.
std::uint32_t firstEventHandler(const psx::BiosKernel& kernel, std::uint32_t eventClass, std::uint32_t spec) {
    for (const psx::BiosEvent& e : kernel.events) {
        // The first match in slot order wins; a result of 0 tells the caller that no handler is to
        // be called.
        if (e.inUse && e.enabled && e.eventClass == eventClass && e.spec == spec &&
            e.mode == psx::kBiosEventModeCallHandler && e.handler != 0)
            return e.handler;
    }
    return 0;
}

// Holds references into the context for the length of one run; what must outlast the run lives in
// GuestLoopState. probe_ is the opposite of runMode and turns on the budget limits.
class Pass {
public:
    explicit Pass(GuestLoopContext& c)
        : c_(c), s_(c.state), n_(c.counters), m_(c.machine), probe_(!c.runMode) {}

    void run();

private:
    // Restart begins the pass again at the stop check, Continue lets the next step look, and
    // Return ends the run.
    enum class Next { Restart, Continue, Return };

    // Leaves executed alone, so the record still tells how far the guest came.
    void fault(std::uint32_t pc) {
        s_.stopRecord.reason = kMemoryFault;
        s_.stopRecord.pc = pc;
        s_.stopRecord.instruction = 0;
    }
    // faultPc is what the record shows as pc after a failed read; the callers pass the address of
    // the game variable they were following, not the guest's program counter.
    bool read32(std::uint32_t address, std::uint32_t& out, std::uint32_t faultPc) {
        if (m_.read32(address, &out)) return true;
        fault(faultPc);
        return false;
    }
    bool startGuestCall(std::uint32_t entry);
    void finishGuestCall();
    bool inFlight() const { return s_.suspendedRegisters.has_value(); }
    bool uploadInProgress() const { return c_.assembler.uploadRemaining() != 0; }
    // Zero once the target is reached or passed. The test is needed because a callback may run
    // beyond the target, and the unsigned difference would then wrap to a huge distance.
    std::uint64_t toVblank() const {
        return s_.vblankTarget > s_.stopRecord.executed ? s_.vblankTarget - s_.stopRecord.executed : 0;
    }
    std::uint64_t budgetLeft() const {
        const std::uint64_t end = s_.startCount + c_.options.guest_budget;
        return end > s_.stopRecord.executed ? end - s_.stopRecord.executed : 0;
    }

    Next guestCalls();
    Next drawSync();
    Next soundCallbacks();
    Next verticalBlank();
    Next idleLoop();
    Next slice();
    void soundMix();
    void rumble();
    void pace();

    GuestLoopContext& c_;
    GuestLoopState& s_;
    GuestLoopCounters& n_;
    psx::R3000Cpu& m_;
    bool probe_;
};

// Saves the whole register block, switches to kGuestCallStack and has callGuest set up the entry;
// the callback's code itself runs in later slices. No call may be in flight here, or the save
// would overwrite the interrupted game's registers.
bool Pass::startGuestCall(std::uint32_t entry) {
    psx::CpuRegisterBlock& r = m_.registers();
    s_.suspendedRegisters = r;
    const std::uint32_t sp = r.gpr[kSp];
    r.gpr[kSp] = kGuestCallStack;
    if (!m_.callGuest(entry, {})) {
        // Undoes the switch, so that a failed start does not leave the loop believing a call is in
        // flight.
        r.gpr[kSp] = sp;
        s_.suspendedRegisters.reset();
        fault(entry);
        return false;
    }
    return true;
}

void Pass::finishGuestCall() {
    // Settles the callback's delayed load while its own registers are still in place. The saved
    // block then brings back the game's registers along with the game's own load in flight.
    m_.flushLoadDelay();
    m_.registers() = *s_.suspendedRegisters;
    m_.registers().gpr[0] = 0;
    m_.setPendingHook(nullptr, 0, 0);
    s_.suspendedRegisters.reset();
}

// Ends or starts at most one guest call per pass. Kernel handlers go before queued vertical-blank
// callbacks, and each starts only after the one before has reached the return sentinel.
Pass::Next Pass::guestCalls() {
    if (inFlight()) {
        if (m_.registers().pc == psx::kGuestCallReturnSentinel) {
            finishGuestCall();
            return Next::Restart;
        }
        // Still running: the later steps see the call in flight and hold back, and the slice
        // carries it on.
        return Next::Continue;
    }
    if (!c_.kernel.pendingHandlers.empty()) {
        const std::uint32_t entry = c_.kernel.pendingHandlers.front();
        c_.kernel.pendingHandlers.pop_front();
        return startGuestCall(entry) ? Next::Restart : Next::Return;
    }
    if (!s_.vsyncQueue.empty()) {
        const std::uint32_t entry = s_.vsyncQueue.front();
        s_.vsyncQueue.pop_front();
        if (!startGuestCall(entry)) return Next::Return;
        ++n_.scheduledVsyncCallbacks;
        if (uploadInProgress()) ++n_.callbacksDuringImageTransfer;
        return Next::Restart;
    }
    return Next::Continue;
}

// Turns finished linked-list transfers into calls of the game's draw callback. Transfers are
// counted wherever the guest is, but a call starts only at kDrawSyncWait with no other in flight.
// The restored pc is that same wait, so three owed completions lead to three calls in a row while
// the callback stays set.
Pass::Next Pass::drawSync() {
    using namespace guest_address;
    const std::uint32_t pc = m_.registers().pc;
    // Completions since the last look are owed only while a callback is set.
    const std::uint64_t transfers = c_.bridge.dma2LinkedListTransfers();
    if (transfers > s_.drawSyncCompletionsSeen) {
        std::uint32_t callback = 0;
        if (!read32(kDrawSyncCallback, callback, kDrawSyncCallback)) return Next::Return;
        const std::uint64_t added = transfers - s_.drawSyncCompletionsSeen;
        // Advanced even when no callback is set, so transfers finished before one is installed are
        // not owed later. With 7 seen, 9 counted and a callback set, 2 become owed.
        s_.drawSyncCompletionsSeen = transfers;
        if (callback != 0) {
            s_.drawSyncOutstanding += added;
            s_.drawSyncCallback = callback;
        }
    }
    // The game waits for its draw completion here.
    if (pc == kDrawSyncWait) {
        ++n_.drawSyncBoundaries;
        if (s_.drawSyncOutstanding != 0) ++n_.completionsWaitingAtBoundary;
    }
    if (inFlight() || s_.drawSyncOutstanding == 0 || pc != kDrawSyncWait) return Next::Continue;
    // A callback cleared meanwhile forgets what it was owed.
    std::uint32_t callback = 0;
    if (!read32(kDrawSyncCallback, callback, kDrawSyncCallback)) return Next::Return;
    if (callback == 0) {
        n_.completionsDiscarded += s_.drawSyncOutstanding;
        s_.drawSyncOutstanding = 0;
        return Next::Continue;
    }
    s_.drawSyncCallback = callback;
    // The callback expects the current layer entry in the render queue.
    std::uint32_t p = 0, q = 0;
    if (!read32(kRenderQueue, p, kRenderQueue) || !read32(p + 28, q, kRenderQueue)) return Next::Return;
    // For either value the word at p + 28 is filled in before the call: the table address a comes
    // from offset 16 of the view, and s2 holds the index, so i = 3 reads the word at a + 12.
    if (q == 0 || q == 0xFFFFFFFF) {
        std::uint32_t n = 0, t = 0, a = 0;
        if (!read32(p, n, kRenderView) || !read32(kRenderView, t, kRenderView) || !read32(t + 16, a, kRenderView))
            return Next::Return;
        const std::uint32_t i = m_.registers().gpr[kS2];
        // An index not below the count at p, a zero entry or a refused store leaves the completion
        // owed; the guest goes on, and a later pass at the wait tries again.
        if (i >= n) return Next::Continue;
        std::uint32_t h = 0;
        if (!read32(a + 4 * i, h, kRenderView)) return Next::Return;
        if (h == 0 || !m_.write32(p + 28, h)) return Next::Continue;
    }
    --s_.drawSyncOutstanding;
    if (!startGuestCall(s_.drawSyncCallback)) return Next::Return;
    ++n_.scheduledGpuCallbacks;
    if (uploadInProgress()) ++n_.callbacksDuringImageTransfer;
    return Next::Restart;
}

// Relies on run() to ask only when no guest call is in flight. A transfer that starts a call
// returns before the SPU is asked for its interrupt, which therefore waits for a later pass.
Pass::Next Pass::soundCallbacks() {
    using namespace guest_address;
    if (c_.bridge.takeDma4Pending()) {
        std::uint32_t callback = 0;
        if (!read32(kSpuTransferCallback, callback, kSpuTransferCallback)) return Next::Return;
        // The game's own callback word takes precedence; the kernel's event handler is the
        // fallback when that word is 0.
        if (callback == 0) callback = firstEventHandler(c_.kernel, 0xF0000009, 0x0020);
        if (callback != 0) {
            if (!startGuestCall(callback)) return Next::Return;
            ++n_.scheduledSpuCallbacks;
            return Next::Restart;
        }
    }
    if (c_.spu.takeIrqPending()) {
        std::uint32_t callback = 0;
        if (!read32(kSpuIrqCallback, callback, kSpuIrqCallback)) return Next::Return;
        if (callback != 0) {
            if (!startGuestCall(callback)) return Next::Return;
            ++n_.spuIrqDelivered;
            return Next::Restart;
        }
    }
    return Next::Continue;
}

void Pass::soundMix() {
    std::array<std::int16_t, 2 * kMaxMixFrames> buffer{};
    // The cap keeps the mix inside the stack buffer: 735 frames of two channels fill its 1,470
    // values exactly.
    const std::uint64_t frames = std::min<std::uint64_t>(c_.pacing.samplePacer.next(), kMaxMixFrames);
    const std::span<std::int16_t> values(buffer.data(), static_cast<std::size_t>(2 * frames));
    c_.spu.render(values);
    if (c_.runMode) c_.audioRing.write(values);
    if (c_.options.audio_capture_set) {
        // The WAV header's sizes are 32-bit: the capture stops where they end.
        const std::size_t room = host::audioCaptureRoom(c_.audioCapture.size(), values.size());
        c_.audioCapture.insert(c_.audioCapture.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(room));
    }
}

// Packs the duration in milliseconds into the upper 16 bits, strength B into bits 8 to 15 and
// strength A into the low byte. A duration of 30 at a rate of 60 gives 500 ms; with B = 0x80 and A
// = 1 the word is 0x01F48001. A duration that is zero or unreadable gives the word 0.
void Pass::rumble() {
    using namespace guest_address;
    std::uint32_t word = 0;
    std::uint32_t duration = 0;
    if (m_.read32(kRumbleDuration, &duration) && duration != 0) {
        // A rate of 0 would divide by zero. The limit on the next line keeps long durations inside
        // their 16 bits: 4,000 blanks at 60 would be 66,666 ms and become 65,535.
        const std::uint64_t rate = std::max<std::uint32_t>(c_.retailHooks.vblankRate(), 1);
        const std::uint64_t ms = std::min<std::uint64_t>(std::uint64_t{duration} * 1000 / rate, 0xFFFF);
        std::uint8_t high = 0, low = 0;
        m_.read8(kRumbleStrengthB, &high);
        m_.read8(kRumbleStrengthA, &low);
        word = static_cast<std::uint32_t>(ms << 16) | (std::uint32_t{high} << 8) | low;
    }
    // Posted only on a change, so an unchanged word is not sent again at each blank.
    if (word != s_.lastRumbleWord) {
        s_.lastRumbleWord = word;
        c_.requests.setRumbleWord(word);
    }
}

// Moves the deadline by the fixed period, not from the time of waking, so a blank that is 3 ms
// late shortens the next wait by 3 ms and the rate does not drift.
void Pass::pace() {
    using namespace std::chrono;
    s_.deadline += nanoseconds(s_.vblankPeriodNs);
    const auto now = steady_clock::now();
    if (now - s_.deadline > seconds(1)) s_.deadline = now; // resynchronise instead of catching up
    while (s_.deadline > steady_clock::now()) {
        // Looked at between sleeps, so a stop request need not wait for the deadline.
        if (c_.stopRequest != nullptr && c_.stopRequest->load(std::memory_order_acquire)) return;
        std::this_thread::sleep_for(sleepTowardsDeadline(s_.deadline - steady_clock::now()));
    }
}

// Due when the executed count has reached the target and no guest call is in flight; a callback
// that runs past the target puts the blank off until it returns.
Pass::Next Pass::verticalBlank() {
    if (inFlight() || s_.stopRecord.executed < s_.vblankTarget) return Next::Continue;
    // The machine state was replaced, so the pass starts over before the target or any count of
    // the loaded state is touched.
    if (c_.runMode && c_.applyHostRequests && c_.applyHostRequests()) return Next::Restart;
    // Added to the old target, not to the executed count, so lateness does not build up: a blank
    // handled at 564,500 with a budget of 564,480 is still followed by one due at 1,128,960.
    s_.vblankTarget += s_.vblankBudget;
    if (c_.runMode) {
        c_.retailHooks.setPadButtons(c_.requests.padWord());
        c_.retailHooks.setPadConnected(true);
    } else if (!c_.options.script_input.empty()) {
        c_.retailHooks.setPadButtons(scriptedPadWord(c_.options, s_.vblankCount));
        c_.retailHooks.setPadConnected(true);
    }
    if (c_.runMode) rumble();
    if (c_.runMode || c_.options.audio_capture_set) soundMix();
    s_.vblankSincePublication = 1;
    // Stops at the highest value instead of wrapping to 0, which would look like a fresh display
    // start.
    if (s_.vblanksSinceDisplayStart != 0xFFFFFFFF) ++s_.vblanksSinceDisplayStart;
    if (!c_.retailHooks.onVblank(m_)) {
        fault(m_.registers().pc);
        return Next::Return;
    }
    ++s_.vblankCount;
    if (c_.runMode) pace();
    // Only queued here, behind those left from earlier blanks; guestCalls() starts them one by
    // one.
    for (std::uint32_t slot : c_.retailHooks.callbackSlots()) {
        if (slot != 0) s_.vsyncQueue.push_back(slot);
    }
    // Started at once, ahead of the callbacks just queued, which wait until it returns.
    if (const std::uint32_t handler = firstEventHandler(c_.kernel, 0xF2000003, 0x0002); handler != 0) {
        return startGuestCall(handler) ? Next::Restart : Next::Return;
    }
    return Next::Continue;
}

// Stands in for whole passes of the game's idle loop by advancing the clock. Owed draw completions
// forbid it, because their callback has to be started first.
Pass::Next Pass::idleLoop() {
    using namespace guest_address;
    const psx::CpuRegisterBlock& r = m_.registers();
    // Traces leave the skip on, so a run is the same machine with or without
    // them; the skipped passes' stores of the game's wait counter reach the
    // store traces as one store of the final count.
    if (inFlight() || s_.drawSyncOutstanding != 0) return Next::Continue;
    // Skips only from the loop's head with exactly these register values; in any other state the
    // guest runs its instructions as usual.
    if (r.pc != kIdleLoop || r.gpr[kRa] != kIdleLoop || r.gpr[kV0] != 0 || r.gpr[kA0] != 1) return Next::Continue;
    std::uint64_t room = toVblank();
    if (probe_) room = std::min(room, budgetLeft());
    // Using room - 1 always leaves at least one instruction to execute before the limit: a room of
    // 1,000 allows 999 / 42 = 23 passes, or 966 instructions, with 34 left over.
    const std::uint64_t k = room == 0 ? 0 : game::skipRetailIdleLoop(m_, (room - 1) / kIdlePassInstructions);
    if (k == 0) return Next::Continue;
    s_.stopRecord.executed += kIdlePassInstructions * k;
    n_.idleInstructions += kIdlePassInstructions * k;
    // The skipped passes never reach the places that raise these two counters, so their share is
    // added here.
    n_.waitForLayerCalls += k;
    n_.drawSyncBoundaries += k;
    return Next::Restart;
}

Pass::Next Pass::slice() {
    psx::CpuRegisterBlock& r = m_.registers();
    std::uint64_t length = kMaxSliceInstructions;
    // A call in flight is not bounded by the blank: the target may already be passed, and a length
    // of 0 would keep the callback from ever finishing while the blank waits for it.
    if (!inFlight()) length = std::min(length, toVblank());
    if (probe_) length = std::min(length, budgetLeft());

    psx::GuestStop result{};
    std::uint64_t count = 0;
    if (m_.backend() != psx::CpuBackend::Interpreter) {
        result = m_.run(length, c_.stopPoints);
        count = result.executed;
    } else {
        result = psx::GuestStop{0, 0, r.pc, 0};
        while (count < length) {
            const std::uint32_t pc = r.pc;
            // A stop point counts only after the first instruction. run() has already offered the
            // starting pc to the hooks and the kernel, and stopping there again would make no
            // progress. The return sentinel is no guest code and ends the slice even at count 0.
            if (pc == psx::kGuestCallReturnSentinel || (count > 0 && c_.stopPoints.contains(pc))) {
                result = psx::GuestStop{0, count, pc, 0};
                break;
            }
            m_.clearMmioTouched();
            result = m_.step();
            ++count;
            // A touched device register also ends the slice, so the next pass can act on what the
            // access set off before the guest goes further.
            if (result.reason != 0 || m_.mmioTouched()) break;
        }
    }

    ++n_.batchCalls;
    n_.batchedInstructions += count;
    s_.stopRecord.executed += count;
    s_.stopRecord.reason = result.reason;
    s_.stopRecord.pc = result.pc;
    s_.stopRecord.instruction = result.instruction;
    if (result.reason == kSyscall) {
        // The kernel's critical-section calls answer 1 and the game goes on.
        const std::uint32_t a0 = r.gpr[kA0];
        // Any other syscall ends the run with its reason left in the record.
        if (a0 != 1 && a0 != 2) return Next::Return;
        answerCriticalSection(r);
        s_.stopRecord.reason = 0;
        return Next::Restart;
    }
    return result.reason != 0 ? Next::Return : Next::Restart;
}

void Pass::run() {
    using namespace guest_address;
    for (;;) {
        if (c_.stopRequest != nullptr && c_.stopRequest->load(std::memory_order_acquire)) return;
        // Budget.
        if (probe_ && s_.stopRecord.executed - s_.startCount >= c_.options.guest_budget) return;
        // Publication.
        if (!publishFrameIfDue(c_)) return;
        // Guest calls, DrawSync, sound callbacks, the vertical blank.
        Next next = guestCalls();
        if (next == Next::Continue) next = drawSync();
        // soundCallbacks() has no test of its own for a call in flight, so it is made here.
        if (next == Next::Continue && !inFlight()) next = soundCallbacks();
        if (next == Next::Continue) next = verticalBlank();
        // The idle loop.
        if (next == Next::Continue) next = idleLoop();
        if (next == Next::Return) return;
        if (next == Next::Restart) continue;
        // Retail hooks.
        const game::HookResult hook = c_.retailHooks.dispatch(m_);
        if (hook.action == game::HookAction::Handled) continue;
        if (hook.action == game::HookAction::Failed) {
            fault(hook.address);
            return;
        }
        // The disc cannot give the game its data: the run ends with the
        // disc's error, as a failed read of the host's own does.
        if (hook.action == game::HookAction::DiscFailed) throw core::Error(c_.retailHooks.failure());
        // Kernel.
        const psx::BiosCallResult call = c_.kernel.dispatch(m_);
        if (call.status == static_cast<std::uint32_t>(psx::BiosCallStatus::Handled)) continue;
        if (call.status == static_cast<std::uint32_t>(psx::BiosCallStatus::Unhandled) ||
            call.status == static_cast<std::uint32_t>(psx::BiosCallStatus::MemoryFault)) {
            s_.kernelBoundary = true;
            s_.kernelResult = call;
            s_.stopRecord.pc = call.table;
            return;
        }
        // Routine counters.
        const std::uint32_t pc = m_.registers().pc;
        // Counted just before the slice, past every restart, so that a pc looked at in several
        // passes is counted once.
        if (pc == kQueueLayer) ++n_.queueLayerCalls;
        if (pc == kQueueSwap) ++n_.queueSwapCalls;
        if (pc == kWaitForLayer) ++n_.waitForLayerCalls;
        // One slice.
        if (slice() == Next::Return) return;
    }
}

} // namespace

// Starts with all bits set and clears those that an active event's mask clears, so overlapping
// masks 0xFFFE and 0xBFFF give 0xBFFE. An event at frame 100 acts on blanks 100 to 107; testing
// the order first keeps the unsigned difference from wrapping.
std::uint16_t scriptedPadWord(const Options& options, std::uint64_t vblank) {
    std::uint16_t word = 0xFFFF;
    for (const ScriptInputEvent& event : options.script_input) {
        if (event.frame <= vblank && vblank - event.frame < 8) word &= event.mask;
    }
    return word;
}

void answerCriticalSection(psx::CpuRegisterBlock& r) {
    r.gpr[kV0] = 1;
    if (r.currentLoad.valid && r.currentLoad.reg == kV0) r.currentLoad.valid = 0;
}

std::chrono::milliseconds sleepTowardsDeadline(std::chrono::steady_clock::duration left) {
    using namespace std::chrono;
    // The cast cuts off the fraction: 3.4 ms left gives a sleep of 4 ms, and 0.4 ms gives 1 ms.
    return duration_cast<milliseconds>(left) + milliseconds(1);
}

void runGuestLoop(GuestLoopContext& context) {
    Pass pass(context);
    pass.run();
}

} // namespace brackenfold::app
