#pragma once

// Decides which hooks are live and installs them in the hook table: the base
// list always, the fingerprinted hooks only while the game's words at their
// fingerprints are in place. Runs at start, when the swap gate opens, after a
// snapshot is restored and at every published frame.

#include <cstdint>
#include <iostream>
#include <span>
#include <vector>

#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/game/HookTable.hpp"

namespace brackenfold::psx {
class R3000Cpu;
}

namespace brackenfold::game {

// The two retime switches of the command line ("--retime-motion",
// "--retime-clock").
struct RetimeSwitches {
    bool retimeMotion = false;
    bool retimeClock = false;
};

class LiveHookRefresher {
public:
    // The fingerprinted set defaults to the retail one; it is used only with
    // the clock switch on. The live vector is grown to the base count plus the
    // fingerprinted count when it is smaller.
    LiveHookRefresher(const RetimeSwitches& switches, psx::R3000Cpu& machine, const std::vector<GuestHook>& baseHooks,
                      std::vector<GuestHook>& liveHooks, HookTable& table, std::ostream& report = std::cerr);
    LiveHookRefresher(const RetimeSwitches& switches, psx::R3000Cpu& machine, const std::vector<GuestHook>& baseHooks,
                      std::vector<GuestHook>& liveHooks, HookTable& table,
                      std::span<const FingerprintedHook> fingerprinted, std::ostream& report = std::cerr);

    // refreshLiveHooks: selects, rebuilds the table, and reports a change of
    // the live count as "retime_hooks_live=<live - 5> of <possible - 5>".
    void operator()();

    std::uint32_t lastReportedCount() const { return lastCount_; }

private:
    const RetimeSwitches& switches_;
    psx::R3000Cpu& machine_;
    const std::vector<GuestHook>& baseHooks_;
    std::vector<GuestHook>& liveHooks_;
    HookTable& table_;
    std::span<const FingerprintedHook> fingerprinted_;
    std::ostream& report_;
    std::uint32_t lastCount_ = 0;
};

} // namespace brackenfold::game
