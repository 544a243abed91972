#pragma once

#include <cstdint>
#include <string_view>

namespace brackenfold::psx {

enum class GuestStopReason : std::uint32_t {
    Running = 0,
    Returned = 1,
    InstructionBudget = 2,
    UnsupportedInstruction = 3,
    MemoryFault = 4,
    AlignmentFault = 5,
    ArithmeticOverflow = 6,
    Syscall = 7,
    Breakpoint = 8,
};

// The result of every execution call.
struct GuestStop {
    std::uint32_t reason = 0;      // a GuestStopReason
    std::uint64_t executed = 0;    // instructions completed by the call
    std::uint32_t pc = 0;          // the guest pc the stop refers to
    std::uint32_t instruction = 0; // last executed or faulting word, 0 when none

    GuestStopReason stopReason() const { return static_cast<GuestStopReason>(reason); }
};
static_assert(sizeof(GuestStop) == 24);

std::string_view guestStopReasonName(std::uint32_t reason);

} // namespace brackenfold::psx
