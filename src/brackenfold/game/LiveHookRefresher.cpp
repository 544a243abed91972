/*
 * Picks the hooks that fit the game's present code and rebuilds the hook table from them. Each
 * call sizes the live vector, lets selectLiveHooks() fill its front, and hands the table that many
 * entries. A line is written to the report stream when the count differs from the last one.
 */
#include "brackenfold/game/LiveHookRefresher.hpp"

#include "brackenfold/game/RetimeHooks.hpp"

namespace brackenfold::game {

LiveHookRefresher::LiveHookRefresher(const RetimeSwitches& switches, psx::R3000Cpu& machine,
                                     const std::vector<GuestHook>& baseHooks, std::vector<GuestHook>& liveHooks,
                                     HookTable& table, std::ostream& report)
    : LiveHookRefresher(switches, machine, baseHooks, liveHooks, table, fingerprintedHooks(), report) {}

// Everything but the count is held by reference or span, so the caller's objects must outlive this
// one; a switch changed later takes effect at the next call.
LiveHookRefresher::LiveHookRefresher(const RetimeSwitches& switches, psx::R3000Cpu& machine,
                                     const std::vector<GuestHook>& baseHooks, std::vector<GuestHook>& liveHooks,
                                     HookTable& table, std::span<const FingerprintedHook> fingerprinted,
                                     std::ostream& report)
    : switches_(switches), machine_(machine), baseHooks_(baseHooks), liveHooks_(liveHooks), table_(table),
      fingerprinted_(fingerprinted), report_(report) {}

void LiveHookRefresher::operator()() {
    const std::span<const FingerprintedHook> fingerprinted =
        switches_.retimeClock ? fingerprinted_ : std::span<const FingerprintedHook>{};
    // Growing the vector moves the records the table points at; the table is
    // rebuilt right below.
    if (liveHooks_.size() < baseHooks_.size() + fingerprinted.size())
        liveHooks_.resize(baseHooks_.size() + fingerprinted.size());
    const std::uint64_t count = selectLiveHooks(machine_, baseHooks_, fingerprinted, liveHooks_);
    table_.rebuild(liveHooks_, count);
    const auto live = static_cast<std::uint32_t>(count);
    // The table has been rebuilt by now, so an equal count skips just the report, even if
    // different hooks are live.
    if (live == lastCount_) return;
    lastCount_ = live;
    if (!switches_.retimeMotion && !switches_.retimeClock) return;
    // Signed arithmetic lets a base list shorter than kPhotoModeHookCount give a negative number
    // instead of wrapping.
    const std::int64_t possible =
        static_cast<std::int64_t>(baseHooks_.size()) - static_cast<std::int64_t>(kPhotoModeHookCount) +
        static_cast<std::int64_t>(fingerprinted.size());
    report_ << "retime_hooks_live=" << (static_cast<std::int64_t>(live) - static_cast<std::int64_t>(kPhotoModeHookCount))
            << " of " << possible << "\n";
    report_.flush();
}

} // namespace brackenfold::game
