#pragma once

// Guest hooks: one retail instruction replaced by host code. The records are
// plain constants (the hook sets are arrays of them); the record itself and
// the table that finds them by pc live in hooks/HookTable.hpp.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "brackenfold/hooks/HookTable.hpp"
#include "brackenfold/psx/CpuRegisterBlock.hpp"

namespace brackenfold::game {

// A hook that may only go live while the game's own words at
// fingerprintAddress match expectedWords (a wordCount of 0 always matches).
struct FingerprintedHook {
    GuestHook hook;
    std::uint32_t fingerprintAddress = 0;
    const std::uint32_t* expectedWords = nullptr;
    std::uint64_t wordCount = 0;
};

// Writes general register r from a handler: r0 stays 0, and a load still in
// flight into r is cancelled so it cannot overwrite the handler's value.
inline void setGuestRegister(psx::CpuRegisterBlock& regs, std::uint32_t r, std::uint32_t value) {
    if (r == 0 || r >= 32) return;
    regs.gpr[r] = value;
    if (regs.currentLoad.reg == r) regs.currentLoad.valid = 0;
    if (regs.nextLoad.reg == r) regs.nextLoad.valid = 0;
}

void appendHooks(std::vector<GuestHook>& hooks, std::span<const GuestHook> more);
void sortGuestHookRecords(std::span<GuestHook> hooks);

// Fills out with the base hooks and every fingerprinted hook whose words are
// in place, sorted by pc, and returns how many are live. Records beyond out's
// capacity are counted but not stored (and then nothing is sorted).
std::uint64_t selectLiveHooks(psx::R3000Cpu& machine, std::span<const GuestHook> base,
                              std::span<const FingerprintedHook> fingerprinted,
                              std::span<GuestHook> out);

} // namespace brackenfold::game
