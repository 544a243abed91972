#pragma once

// Hook handlers that keep the game's 30 Hz logic at retail speed while the
// guest runs m frames per retail step (m = the context's retime multiplier):
// they divide per-frame steps by m, run once-per-step work only on tick
// frames, or leave a routine early on the other frames. Each has the
// HookHandler form; the hook sets (RetimeHooks.hpp) say which row uses which.

#include <cstdint>

#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/game/HookTable.hpp"

namespace brackenfold::game {

// What a think routine's hook needs to stand in for its body: the game's
// instruction at the hook (performed on tick frames) and, for the other
// frames, the stack frame to release and up to two loads of saved registers.
struct EpilogueSpec {
    std::uint32_t displacedInstruction = 0;
    std::uint32_t frameSize = 0;
    std::uint32_t restoreLoads[2] = {0, 0}; // 0 = none
};

// Data of hookUndoIncrementOffTick.
struct UndoIncrementSpec {
    std::int32_t delta = 0;
    std::uint32_t storeAddress = 0; // the store in the hooked jump's delay slot
};

// x / m rounded to nearest, ties to even (m >= 1).
std::int32_t roundHalfEvenDivide(std::int32_t x, std::uint32_t m);
// floor(x / m) for m >= 1.
std::int64_t floorDivide(std::int64_t x, std::int64_t m);

#define BRACKENFOLD_HOOK_HANDLER(name)                                                                         \
    std::uint32_t name(psx::CpuRegisterBlock* registers, HookContext* context, psx::R3000Cpu& machine,          \
                       std::uint32_t resumePc, const void* data)

// Calls or skips a routine.
BRACKENFOLD_HOOK_HANDLER(hookCallUnlessFrozen);
BRACKENFOLD_HOOK_HANDLER(hookCallUnlessHudHidden);
BRACKENFOLD_HOOK_HANDLER(hookCallOnTick);

// Frame decisions: count guest frames and set the tick flag.
BRACKENFOLD_HOOK_HANDLER(hookMenuFrameDecision);
BRACKENFOLD_HOOK_HANDLER(hookTitleFrameDecision);
BRACKENFOLD_HOOK_HANDLER(hookGameClock);

// Dividing handlers.
BRACKENFOLD_HOOK_HANDLER(hookGravityAtUse);
BRACKENFOLD_HOOK_HANDLER(hookDynamicThingPositionStep);
BRACKENFOLD_HOOK_HANDLER(hookDivideByMultiplier);
BRACKENFOLD_HOOK_HANDLER(hookTeeterDamping);
BRACKENFOLD_HOOK_HANDLER(hookLadderSlideDown);
BRACKENFOLD_HOOK_HANDLER(hookHumanoidTurnRate);
BRACKENFOLD_HOOK_HANDLER(hookObstacleOverlapGate);
BRACKENFOLD_HOOK_HANDLER(hookPlatformMoveSpeed);
BRACKENFOLD_HOOK_HANDLER(hookScaleByMultiplier);
BRACKENFOLD_HOOK_HANDLER(hookPlatformSnapshot);
BRACKENFOLD_HOOK_HANDLER(hookPlatformFallAccel);
BRACKENFOLD_HOOK_HANDLER(hookPlatformFallStep);

// Work done only on tick frames.
BRACKENFOLD_HOOK_HANDLER(hookPoleSwingTimeline);
BRACKENFOLD_HOOK_HANDLER(hookLadderClimbUp);
BRACKENFOLD_HOOK_HANDLER(hookLedgeLatchVelocityReset);
BRACKENFOLD_HOOK_HANDLER(hookStackTimeline);
BRACKENFOLD_HOOK_HANDLER(hookStackSound);
BRACKENFOLD_HOOK_HANDLER(hookDecrementOnTick);
BRACKENFOLD_HOOK_HANDLER(hookPlatformCounter98);
BRACKENFOLD_HOOK_HANDLER(hookPlatformBobPathY);
BRACKENFOLD_HOOK_HANDLER(hookArrowBob);
BRACKENFOLD_HOOK_HANDLER(hookPushableCollisionHold);
BRACKENFOLD_HOOK_HANDLER(hookFullscreenFade);
BRACKENFOLD_HOOK_HANDLER(hookRunningPlayerVelocityStore);
BRACKENFOLD_HOOK_HANDLER(hookPassengerHold);
BRACKENFOLD_HOOK_HANDLER(hookObstacleCollisionPass);

// Think routines (data: EpilogueSpec).
BRACKENFOLD_HOOK_HANDLER(hookThinkOnTick);

// Timers and counters.
BRACKENFOLD_HOOK_HANDLER(hookRetimedStore);
BRACKENFOLD_HOOK_HANDLER(hookBranchOnTick);
BRACKENFOLD_HOOK_HANDLER(hookUndoIncrementOffTick);

#undef BRACKENFOLD_HOOK_HANDLER

} // namespace brackenfold::game
