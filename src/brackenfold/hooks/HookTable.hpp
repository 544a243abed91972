#pragma once

// The part of the guest hooks that the CPU reads: the hook record, the
// handler's signature, the shared hook context and the per-instruction
// lookup. It sits below the console library (which consults it before
// interpreted instructions) and the game library (which fills it), so it is
// header-only and names the console's types only by declaration. The lookup
// is inline because the CPU calls it before every interpreted instruction
// while it is active; a miss on a RAM address costs one bit test.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brackenfold::psx {
struct CpuRegisterBlock;
class R3000Cpu;
} // namespace brackenfold::psx

namespace brackenfold::game {

struct HookContext;

// Called right after the instruction behind the hooked one ran as its delay
// slot. Returns the guest pc at which execution continues.
using HookHandler = std::uint32_t (*)(psx::CpuRegisterBlock* registers, HookContext* context,
                                      psx::R3000Cpu& machine, std::uint32_t resumePc,
                                      const void* data);

// One retail instruction replaced by host code.
struct GuestHook {
    std::string_view name;      // snake case, diagnostics only
    std::uint32_t pc = 0;       // the hooked instruction
    std::uint32_t resumePc = 0; // where the game goes on, usually pc + 8
    HookHandler handler = nullptr;
    const void* data = nullptr; // row-specific constant handed to the handler
};

// Shared per-run hook state, handed to every handler and kept whole by
// machine snapshots.
struct HookContext {
    std::uint32_t retimeMultiplier = 0; // guest frames per 30 Hz tick; 0 means 1
    std::uint32_t frameCounter = 0;
    std::uint32_t fadeCounter = 0;
    std::uint8_t tick = 1;             // the 30 Hz logic advances on this frame
    std::uint8_t simulationFrozen = 0; // photo mode holds the world still
    std::uint8_t hudHidden = 0;        // photo mode hides the HUD
    std::uint8_t padding = 0;
};
static_assert(sizeof(HookContext) == 16);

class HookTable {
public:
    static constexpr std::size_t kSlotCount = 256;
    static constexpr std::size_t kHashLimit = 128;
    static constexpr std::size_t kBitmapWords = 8192; // one bit per word of 2 MiB RAM

    HookTable() {
        slots_.fill(nullptr);
        wordBitmap_.fill(0);
    }

    // Installs hooks (sorted by pc, not owned; they must outlive the table or
    // the next rebuild) and rebuilds the hash and the bitmap.
    void rebuild(std::span<const GuestHook> hooks) {
        // The set of hooked RAM words changes when a new word is not in the
        // old bitmap or the number of distinct words differs.
        bool changed = false;
        for (const GuestHook& hook : hooks) {
            std::uint32_t word = 0;
            if (ramWordIndex(hook.pc, word) && !hasWord(word)) changed = true;
        }
        const std::size_t oldWords = ramWords_;
        hooks_ = hooks.data();
        count_ = hooks.size();
        slots_.fill(nullptr);
        wordBitmap_.fill(0);
        ramWords_ = 0;
        hashed_ = count_ <= kHashLimit;
        for (const GuestHook& hook : hooks) {
            std::uint32_t word = 0;
            if (ramWordIndex(hook.pc, word) && !hasWord(word)) {
                wordBitmap_[word >> 6] |= std::uint64_t{1} << (word & 63);
                ++ramWords_;
            }
            if (hashed_) {
                std::uint32_t slot = hashSlot(hook.pc);
                while (slots_[slot] != nullptr) slot = (slot + 1) & (kSlotCount - 1);
                slots_[slot] = &hook;
            }
        }
        if (changed || ramWords_ != oldWords) version_ = nextVersion();
    }

    // The first count records of a live vector; a count above its capacity
    // (records that were counted but could not be stored) uses the capacity.
    void rebuild(std::span<const GuestHook> live, std::uint64_t count) {
        rebuild(live.first(static_cast<std::size_t>(std::min<std::uint64_t>(count, live.size()))));
    }

    // The installed hook whose pc equals pc, or null.
    const GuestHook* find(std::uint32_t pc) const {
        if (count_ == 0) return nullptr;
        std::uint32_t word = 0;
        if (ramWordIndex(pc, word)) {
            if ((wordBitmap_[word >> 6] & (std::uint64_t{1} << (word & 63))) == 0) return nullptr;
        } else if (pc < hooks_[0].pc || pc > hooks_[count_ - 1].pc) {
            return nullptr;
        }
        if (hashed_) {
            std::uint32_t slot = hashSlot(pc);
            for (std::size_t probes = 0; probes < kSlotCount; ++probes) {
                const GuestHook* hook = slots_[slot];
                if (hook == nullptr) return nullptr;
                if (hook->pc == pc) return hook;
                slot = (slot + 1) & (kSlotCount - 1);
            }
            return nullptr;
        }
        const GuestHook* end = hooks_ + count_;
        const GuestHook* it = std::lower_bound(
            hooks_, end, pc, [](const GuestHook& h, std::uint32_t value) { return h.pc < value; });
        return (it != end && it->pc == pc) ? it : nullptr;
    }

    // Hooks are looked up only at the high rate or while photo mode holds or
    // hides something.
    bool active() const { return highRate != 0 || context.simulationFrozen != 0 || context.hudHidden != 0; }

    // True when a hook sits on the RAM word at pc or on one of its mirrors
    // (a superset of find's hits; false outside RAM).
    bool mayHook(std::uint32_t pc) const {
        std::uint32_t word = 0;
        return ramWordIndex(pc, word) && hasWord(word);
    }
    // Names the set of hooked RAM words: it changes whenever a rebuild
    // changes that set, and is never the same for two different sets of any
    // two tables of the process (0: no RAM word hooked since construction).
    std::uint64_t version() const { return version_; }

    std::span<const GuestHook> hooks() const { return {hooks_, count_}; }
    std::size_t count() const { return count_; }
    bool hashed() const { return hashed_; }

    // Word index of a RAM address (all four mirrors share one), or false for
    // a misaligned address or one outside the RAM window.
    static bool ramWordIndex(std::uint32_t pc, std::uint32_t& word) {
        if ((pc & 3) != 0) return false;
        std::uint32_t physical = 0;
        if (pc >= 0x80000000u && pc < 0xC0000000u) {
            physical = pc & 0x1FFFFFFFu;
        } else if (pc < 0x20000000u) {
            physical = pc;
        } else {
            return false;
        }
        if (physical >= 0x800000u) return false;
        word = (physical >> 2) & 0x7FFFFu;
        return true;
    }
    static std::uint32_t hashSlot(std::uint32_t pc) { return ((pc >> 2) * 0xFFFFFFB1u) & 0xFFu; }

private:
    bool hasWord(std::uint32_t word) const { return (wordBitmap_[word >> 6] >> (word & 63)) & 1; }
    static std::uint64_t nextVersion() {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    const GuestHook* hooks_ = nullptr;
    std::size_t count_ = 0;
    std::array<const GuestHook*, kSlotCount> slots_;
    std::array<std::uint64_t, kBitmapWords> wordBitmap_;

public:
    HookContext context{};

private:
    bool hashed_ = false;
    std::size_t ramWords_ = 0; // distinct words set in wordBitmap_
    std::uint64_t version_ = 0;

public:
    std::uint8_t highRate = 0; // the swap gate is open: the game runs at the high rate
};

} // namespace brackenfold::game
