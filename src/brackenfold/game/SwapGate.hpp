#pragma once

// The swap gate: one instruction of the game's VSync callback that, patched,
// lets the game present every guest frame instead of every second one. The
// controller opens and closes it together with the hook context and the
// guest pacing.

#include <cstdint>
#include <functional>
#include <optional>

#include "brackenfold/game/CodePatches.hpp"

namespace brackenfold::psx {
class R3000Cpu;
}

namespace brackenfold::game {

class HookTable;
class LiveHookRefresher;

inline constexpr std::uint32_t kSwapGateAddress = 0x800A015C;
inline constexpr std::uint32_t kSwapGateOpenWord = 0x2C420001; // sltiu v0, v0, 1

// "vscallback_swap_gate": the game's word at the gate and the open word.
WordPatchSite swapGatePatchSite();

class SwapGateController {
public:
    // applyPacing(highRate) applies the high profile (true) or the base
    // profile (false) to the guest pacing: the per-vertical-blank budget, the
    // period, the sample pacer and the retail hooks' vertical-blank rate.
    SwapGateController(psx::R3000Cpu& machine, HookTable& table, std::uint32_t highRetimeMultiplier,
                       LiveHookRefresher& refresher, bool& highRate, std::function<void(bool)> applyPacing,
                       WordPatchSite gate = swapGatePatchSite());

    // setHighRateSwapGate: true when the gate was switched to the wanted state.
    bool operator()(bool on);

private:
    psx::R3000Cpu& machine_;
    HookTable& table_;
    std::uint32_t highRetimeMultiplier_;
    LiveHookRefresher& refresher_;
    bool& highRate_;
    std::function<void(bool)> applyPacing_;
    WordPatchSite gate_;
};

} // namespace brackenfold::game
