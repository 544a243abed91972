/*
 * Assembles the list of hooks that go live. Base hooks are taken unconditionally, while a
 * fingerprinted one is taken only if guest RAM holds its expected words at the moment of the call.
 * The ordering by pc comes last, over the records stored.
 */
#include "brackenfold/game/GuestHook.hpp"

#include <algorithm>

#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::game {

void appendHooks(std::vector<GuestHook>& hooks, std::span<const GuestHook> more) {
    hooks.insert(hooks.end(), more.begin(), more.end());
}

void sortGuestHookRecords(std::span<GuestHook> hooks) {
    // std::sort gives no order among equal keys, so two hooks with the same pc may come out either
    // way round.
    std::sort(hooks.begin(), hooks.end(),
              [](const GuestHook& a, const GuestHook& b) { return a.pc < b.pc; });
}

namespace {
bool fingerprintMatches(psx::R3000Cpu& machine, const FingerprintedHook& hook) {
    for (std::uint64_t i = 0; i < hook.wordCount; ++i) {
        std::uint32_t word = 0;
        const auto address = static_cast<std::uint32_t>(hook.fingerprintAddress + 4 * i);
        if (!machine.read32(address, &word) || word != hook.expectedWords[i]) return false;
    }
    return true;
}
} // namespace

std::uint64_t selectLiveHooks(psx::R3000Cpu& machine, std::span<const GuestHook> base,
                              std::span<const FingerprintedHook> fingerprinted,
                              std::span<GuestHook> out) {
    std::uint64_t count = 0;
    auto add = [&](const GuestHook& hook) {
        // A full out still lets the count grow, which tells the caller how much room is needed.
        if (count < out.size()) out[static_cast<std::size_t>(count)] = hook;
        ++count;
    };
    for (const GuestHook& hook : base) add(hook);
    for (const FingerprintedHook& hook : fingerprinted) {
        if (fingerprintMatches(machine, hook)) add(hook.hook);
    }
    if (count <= out.size()) sortGuestHookRecords(out.first(static_cast<std::size_t>(count)));
    return count;
}

} // namespace brackenfold::game
