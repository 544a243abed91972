#pragma once

// Patches of the game's code in guest RAM: single words replaced in place, and
// code caves (one instruction replaced by a jump to host-written MIPS code that
// does the displaced work and jumps back). Every patch checks the words in
// place before writing, and a set is applied or reverted all or nothing: when
// a later write fails, the words already written get their old values back.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace brackenfold::psx {
class R3000Cpu;
}

namespace brackenfold::game {

struct WordPatchSite {
    std::string_view name;
    std::uint32_t address = 0;
    std::uint32_t originalWord = 0;
    std::uint32_t replacementWord = 0;
};

struct CavePatchSite {
    std::string_view name;
    std::uint32_t site = 0;
    std::uint32_t originalWord = 0; // the game's word at the site
    std::uint32_t cave = 0;
    std::uint32_t returnAddress = 0;
    const std::uint32_t* code = nullptr;
    std::uint64_t codeCount = 0;
};

// The guest RAM reserved for caves.
inline constexpr std::uint32_t kCaveAreaBase = 0x80003000;
inline constexpr std::uint32_t kCaveAreaSize = 4096;

// MIPS J to target (reachable only inside the 256 MiB region of its delay slot).
constexpr std::uint32_t encodeJump(std::uint32_t target) { return 0x08000000u | ((target >> 2) & 0x03FFFFFFu); }

// Records every word it writes with the value it replaced, so a failed
// multi-word change can be undone. Reads and writes go through the machine's
// bus accessors.
class PatchJournal {
public:
    explicit PatchJournal(psx::R3000Cpu& machine) : machine_(machine) {}
    PatchJournal(const PatchJournal&) = delete;
    PatchJournal& operator=(const PatchJournal&) = delete;
    // Rolls back anything not committed.
    ~PatchJournal() { rollback(); }

    psx::R3000Cpu& machine() { return machine_; }
    std::optional<std::uint32_t> read(std::uint32_t address);
    // False (and nothing recorded) when the word cannot be read or written.
    bool write(std::uint32_t address, std::uint32_t value);
    // Writes the recorded old values back, newest first.
    void rollback();
    // Keeps what was written.
    void commit() { undo_.clear(); }

private:
    psx::R3000Cpu& machine_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> undo_; // address, old word
};

std::optional<std::uint32_t> readPatchSiteWord(psx::R3000Cpu& machine, std::uint32_t address);
inline std::optional<std::uint32_t> readPatchSiteWord(psx::R3000Cpu& machine, const WordPatchSite& site) {
    return readPatchSiteWord(machine, site.address);
}

bool applyWordPatches(psx::R3000Cpu& machine, std::span<const WordPatchSite> sites);
bool revertWordPatches(psx::R3000Cpu& machine, std::span<const WordPatchSite> sites);
bool applyCavePatch(psx::R3000Cpu& machine, const CavePatchSite& site);
bool revertCavePatch(psx::R3000Cpu& machine, const CavePatchSite& site);

// The same, recording into a journal that the caller commits or rolls back
// together with other changes.
bool applyWordPatches(PatchJournal& journal, std::span<const WordPatchSite> sites);
bool revertWordPatches(PatchJournal& journal, std::span<const WordPatchSite> sites);
bool applyCavePatch(PatchJournal& journal, const CavePatchSite& site);
bool revertCavePatch(PatchJournal& journal, const CavePatchSite& site);

} // namespace brackenfold::game
