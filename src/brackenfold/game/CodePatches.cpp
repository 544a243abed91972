/*
 * Swaps instruction words in guest RAM and can put them back. The overloads that take a machine
 * wrap the journal ones in transaction, which commits on success and otherwise lets the journal's
 * destructor undo the writes. The journal overloads leave earlier writes in place when they return
 * false, so their caller must roll back or destroy the journal. Word patches share exchangeWords
 * for both directions, while cave patches fill the cave and then redirect the site.
 */
#include "brackenfold/game/CodePatches.hpp"

#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::game {

std::optional<std::uint32_t> PatchJournal::read(std::uint32_t address) {
    return readPatchSiteWord(machine_, address);
}

bool PatchJournal::write(std::uint32_t address, std::uint32_t value) {
    const auto old = read(address);
    if (!old || !machine_.write32(address, value)) return false;
    // Recorded only after the write succeeded, so rollback touches no word that was not changed
    // here.
    undo_.emplace_back(address, *old);
    return true;
}

void PatchJournal::rollback() {
    // Newest first matters when an address was written twice: the oldest value goes back last and
    // stays.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) machine_.write32(it->first, it->second);
    undo_.clear();
}

std::optional<std::uint32_t> readPatchSiteWord(psx::R3000Cpu& machine, std::uint32_t address) {
    std::uint32_t word = 0;
    if (!machine.read32(address, &word)) return std::nullopt;
    return word;
}

namespace {

bool exchangeWords(PatchJournal& journal, std::span<const WordPatchSite> sites, bool apply) {
    if (sites.empty()) return true;
    // The first pass writes nothing, so a mismatch at any site leaves RAM as it was.
    for (const WordPatchSite& site : sites) {
        const auto word = journal.read(site.address);
        if (!word || *word != (apply ? site.originalWord : site.replacementWord)) return false;
    }
    for (const WordPatchSite& site : sites) {
        // Checked again because an earlier site in the set may have just written this same
        // address.
        const auto word = journal.read(site.address);
        if (!word || *word != (apply ? site.originalWord : site.replacementWord)) return false;
        if (!journal.write(site.address, apply ? site.replacementWord : site.originalWord)) return false;
    }
    return true;
}

// Both jumps must reach: the J at the site lands in the region of site + 4,
// the cave's closing J in the region of its own delay slot (the cave's last word).
bool caveFits(const CavePatchSite& site) {
    // Bounding codeCount first keeps the 64-bit size below from wrapping. With the two closing
    // words, 1,022 code words make exactly 4,096 bytes and can fit, while 1,023 make 4,100 and
    // cannot.
    if (site.codeCount > kCaveAreaSize / 4) return false;
    const std::uint64_t bytes = (site.codeCount + 2) * 4;
    if (bytes > kCaveAreaSize) return false;
    if (site.cave < kCaveAreaBase) return false;
    if (site.cave - kCaveAreaBase > kCaveAreaSize - bytes) return false;
    if ((site.cave >> 28) != ((site.site + 4) >> 28)) return false;
    const std::uint32_t lastWord = site.cave + static_cast<std::uint32_t>(bytes) - 4;
    if ((site.returnAddress >> 28) != (lastWord >> 28)) return false;
    return true;
}

std::uint32_t caveWord(const CavePatchSite& site, std::uint64_t i) {
    if (i < site.codeCount) return site.code[i];
    if (i == site.codeCount) return encodeJump(site.returnAddress);
    return 0; // the closing jump's delay slot
}

} // namespace

bool applyWordPatches(PatchJournal& journal, std::span<const WordPatchSite> sites) {
    return exchangeWords(journal, sites, true);
}

bool revertWordPatches(PatchJournal& journal, std::span<const WordPatchSite> sites) {
    return exchangeWords(journal, sites, false);
}

bool applyCavePatch(PatchJournal& journal, const CavePatchSite& site) {
    const auto atSite = journal.read(site.site);
    if (!atSite || *atSite != site.originalWord) return false;
    if (!caveFits(site)) return false;
    const std::uint64_t total = site.codeCount + 2;
    for (std::uint64_t i = 0; i < total; ++i) {
        const auto word = journal.read(site.cave + static_cast<std::uint32_t>(4 * i));
        // Zero counts as free, and a word that already equals the planned one is accepted too; any
        // other content refuses the patch before a write.
        if (!word || (*word != 0 && *word != caveWord(site, i))) return false;
    }
    for (std::uint64_t i = 0; i < total; ++i) {
        if (!journal.write(site.cave + static_cast<std::uint32_t>(4 * i), caveWord(site, i))) return false;
    }
    // The jump goes in last, so the site never leads into a half-written cave. A cave at
    // 0x80003940 gives the word 0x08000E50.
    return journal.write(site.site, encodeJump(site.cave));
}

bool revertCavePatch(PatchJournal& journal, const CavePatchSite& site) {
    const auto atSite = journal.read(site.site);
    if (!atSite || *atSite != encodeJump(site.cave)) return false;
    if (site.codeCount > kCaveAreaSize / 4) return false;
    // The site gets its own word back before the cave is cleared, so no jump leads into zeroed
    // code. The zeros let a later apply find the cave free.
    if (!journal.write(site.site, site.originalWord)) return false;
    const std::uint64_t total = site.codeCount + 2;
    for (std::uint64_t i = 0; i < total; ++i) {
        if (!journal.write(site.cave + static_cast<std::uint32_t>(4 * i), 0)) return false;
    }
    return true;
}

namespace {
template <typename F>
bool transaction(psx::R3000Cpu& machine, F&& body) {
    PatchJournal journal(machine);
    if (!body(journal)) return false; // the journal rolls back
    journal.commit();
    return true;
}
} // namespace

bool applyWordPatches(psx::R3000Cpu& machine, std::span<const WordPatchSite> sites) {
    return transaction(machine, [&](PatchJournal& j) { return applyWordPatches(j, sites); });
}

bool revertWordPatches(psx::R3000Cpu& machine, std::span<const WordPatchSite> sites) {
    return transaction(machine, [&](PatchJournal& j) { return revertWordPatches(j, sites); });
}

bool applyCavePatch(psx::R3000Cpu& machine, const CavePatchSite& site) {
    return transaction(machine, [&](PatchJournal& j) { return applyCavePatch(j, site); });
}

bool revertCavePatch(psx::R3000Cpu& machine, const CavePatchSite& site) {
    return transaction(machine, [&](PatchJournal& j) { return revertCavePatch(j, site); });
}

} // namespace brackenfold::game
