#pragma once

// The scheduler of the emulated console. It runs the game's code in slices
// and, between slices, does what the console would have done behind the
// game's back: guest callbacks, vertical blanks, the sound mix, pacing, the
// idle-loop skip, the retail hooks and the kernel, and frame publication.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <optional>
#include <vector>

#include "brackenfold/session/MachineDeclarations.hpp"
#include "brackenfold/psx/BiosKernel.hpp"
#include "brackenfold/psx/CpuRegisterBlock.hpp"
#include "brackenfold/psx/GuestStop.hpp"

namespace brackenfold::app {

struct Options;
struct GpuFrame;
struct PacingState;
struct PublicationState;
class Gp0PacketRecorder;
class FrameMailbox;
class GuestAudioRing;
class RequestAtomics;

inline constexpr std::uint64_t kMaxSliceInstructions = 65'536;
inline constexpr std::uint32_t kGuestCallStack = 0x8000FFF0;
// Audio frames of one vertical blank at 60 Hz, the most any rate mixes.
inline constexpr std::size_t kMaxMixFrames = 735;
// Guest instructions one skipped pass of the game's idle loop stands for.
inline constexpr std::uint64_t kIdlePassInstructions = 42;

// The game's variables and routines the loop looks at.
namespace guest_address {
inline constexpr std::uint32_t kDrawSyncCallback = 0x800D51A0;
inline constexpr std::uint32_t kDrawSyncWait = 0x80026C04;
inline constexpr std::uint32_t kRenderQueue = 0x800DD7A0;
inline constexpr std::uint32_t kRenderView = 0x800DD780;
inline constexpr std::uint32_t kSpuTransferCallback = 0x800DBF18;
inline constexpr std::uint32_t kSpuIrqCallback = 0x800DBF1C;
inline constexpr std::uint32_t kIdleLoop = 0x8009FDF0;
inline constexpr std::uint32_t kQueueLayer = 0x8009FEE4;
inline constexpr std::uint32_t kQueueSwap = 0x8009FF7C;
inline constexpr std::uint32_t kWaitForLayer = 0x8009FDEC;
inline constexpr std::uint32_t kRumbleDuration = 0x800DC9D8;
inline constexpr std::uint32_t kRumbleStrengthA = 0x800DD6AC;
inline constexpr std::uint32_t kRumbleStrengthB = 0x800DD6AD;
} // namespace guest_address

struct GuestLoopState {
    // Scheduler state kept by machine snapshots, in their order.
    std::uint64_t vblankPeriodNs = 16'666'666;
    std::uint64_t vblankBudget = 564'480;
    std::uint64_t vblankTarget = 564'480;
    std::uint64_t vblankCount = 0;
    std::uint64_t drawSyncCompletionsSeen = 0;
    std::uint64_t drawSyncOutstanding = 0;
    std::uint32_t drawSyncCallback = 0;
    std::uint64_t lastImagePixels = 0;
    std::uint64_t lastPublishedVramGeneration = 0;
    std::uint32_t unchangedPublications = 0;
    std::uint32_t vblanksSinceDisplayStart = 0;
    std::uint32_t lastDisplayStart = 0xFFFFFFFF;
    std::uint32_t liveHookCount = 0;
    std::uint8_t highRateOn = 0;
    std::uint8_t cdClampActive = 0;
    std::uint8_t displayStartPending = 0;
    std::uint8_t vblankSincePublication = 0;

    psx::GuestStop stopRecord{};
    std::uint64_t startCount = 0;
    std::optional<psx::CpuRegisterBlock> suspendedRegisters;
    std::deque<std::uint32_t> vsyncQueue;
    std::chrono::steady_clock::time_point deadline{};
    bool kernelBoundary = false;
    // The kernel call the run ended at (with kernelBoundary).
    psx::BiosCallResult kernelResult{};
    std::uint32_t lastRumbleWord = 0;
    bool highRateRequested = false;
};

struct GuestLoopCounters {
    std::uint64_t batchCalls = 0;
    std::uint64_t batchedInstructions = 0;
    std::uint64_t idleInstructions = 0;
    std::uint64_t scheduledVsyncCallbacks = 0;
    std::uint64_t scheduledGpuCallbacks = 0;
    std::uint64_t scheduledSpuCallbacks = 0;
    std::uint64_t spuIrqDelivered = 0;
    std::uint64_t callbacksDuringImageTransfer = 0;
    std::uint64_t drawSyncBoundaries = 0;
    std::uint64_t completionsWaitingAtBoundary = 0;
    std::uint64_t completionsDiscarded = 0;
    std::uint64_t queueLayerCalls = 0;
    std::uint64_t queueSwapCalls = 0;
    std::uint64_t waitForLayerCalls = 0;
};

// The references the loop works on; the session builds it.
struct GuestLoopContext {
    const Options& options;
    bool runMode;
    psx::R3000Cpu& machine;
    const psx::GuestAddressSet& stopPoints;
    psx::GpuCommandBridge& bridge;
    psx::Gp0Assembler& assembler;
    psx::Spu& spu;
    psx::BiosKernel& kernel;
    game::RetailHooks& retailHooks;
    Gp0PacketRecorder& recorder;
    GpuFrame& frame; // the frame under construction
    FrameMailbox& mailbox;
    GuestAudioRing& audioRing;
    std::vector<std::int16_t>& audioCapture;
    PacingState& pacing;
    RequestAtomics& requests;
    PublicationState& publication;
    GuestLoopState& state;
    GuestLoopCounters& counters;
    std::ostream& out;
    std::ostream& err;
    // Run mode: carries out the main thread's requests at a vertical blank;
    // true when a quick load replaced the machine state. Empty: nothing to do.
    std::function<bool()> applyHostRequests;
    // Set by whoever must end the run (the session at teardown): the loop
    // returns at the start of its next pass.
    const std::atomic<bool>* stopRequest = nullptr;
};

// Runs until the guest stops, the probe budget is spent or a stop is
// requested; the outcome is in the stop record and kernelBoundary.
void runGuestLoop(GuestLoopContext& context);

// The sleep of the guest thread's pacing towards a deadline `left` away:
// the whole milliseconds plus one, so that it wakes at or after the deadline
// instead of spinning through sleeps of 0 in its last millisecond.
std::chrono::milliseconds sleepTowardsDeadline(std::chrono::steady_clock::duration left);

// The answer to the kernel's critical-section calls (a syscall with a0 = 1
// or 2): v0 = 1, and a delayed load into v0 still in flight is cancelled so
// that it cannot land over the answer.
void answerCriticalSection(psx::CpuRegisterBlock& registers);

// The pad word a scripted probe presents at a vertical blank: each event
// holds its buttons for 8 vertical blanks from its frame.
std::uint16_t scriptedPadWord(const Options& options, std::uint64_t vblank);

} // namespace brackenfold::app
