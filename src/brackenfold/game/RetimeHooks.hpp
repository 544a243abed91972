#pragma once

// The hook sets that retime the game from 30 Hz to the high rate, and the
// photo-mode hooks that share the table. The game's own instruction words
// they depend on (fingerprints, displaced instructions, epilogue loads) come
// from the retail identity, by role.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/game/RetimeHandlers.hpp"

namespace brackenfold::game {

// One think routine that returns at once on the frames between ticks.
struct ThinkHookSpec {
    std::string_view name;
    std::uint32_t pc = 0;
    std::uint32_t resumePc = 0;
    EpilogueSpec epilogue;
};
static_assert(sizeof(ThinkHookSpec) == 40);

// The first instructions of a retail routine.
struct CodeFingerprint {
    std::string_view name;
    std::uint32_t address = 0;
    const std::uint32_t* expectedWords = nullptr;
    std::uint64_t wordCount = 0;
};

// The 23 think rows, in table order.
std::span<const ThinkHookSpec> thinkHookSpecs();
// The 22 code fingerprints (built once).
std::span<const CodeFingerprint> buildCodeFingerprints();
// The named code fingerprint, or an empty one (which always matches).
CodeFingerprint findCodeFingerprint(std::string_view name);

std::span<const GuestHook> photoModeHooks();
std::span<const GuestHook> motionRetimeHooks();
std::span<const GuestHook> clockRetimeHooks();
std::span<const GuestHook> ladderLedgeHooks();
std::span<const GuestHook> thinkTickHooks();
std::span<const GuestHook> timerRetimeHooks();
// The 47 hooks that go live only while the game's words match, sorted by pc.
std::span<const FingerprintedHook> fingerprintedHooks();

// The base list: photo mode always, then the motion set, then the clock sets,
// sorted by pc.
std::vector<GuestHook> buildBaseHookList(bool retimeMotion, bool retimeClock);

inline constexpr std::size_t kPhotoModeHookCount = 5;
inline constexpr std::size_t kFingerprintedHookCount = 47;

} // namespace brackenfold::game
