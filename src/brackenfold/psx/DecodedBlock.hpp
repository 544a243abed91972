#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "brackenfold/psx/DecodedInstruction.hpp"
#include "brackenfold/psx/NativeBlock.hpp"

namespace brackenfold::psx {

inline constexpr std::uint32_t kMaxBlockInstructions = 64;

// A straight line of RAM code, decoded once, with the generations of the (at
// most two) pages it was built over: a write to either page makes it stale.
struct DecodedBlock {
    struct PageRecord {
        std::uint16_t page = 0;
        std::uint32_t generation = 0;
    };
    std::vector<DecodedInstruction> instructions;
    std::array<PageRecord, 2> pages{};
    std::uint8_t pageCount = 0;
    std::uint16_t runCount = 0;
    // The stop-point set version under which none of the block's words is a
    // stop point (0: none yet), so that the cached back-end's walk tests
    // them once per block and set rather than once per instruction.
    std::uint32_t stopFreeFor = 0;
    // Likewise the hook table's version + 1 under which none of its words
    // may be hooked (0: none yet).
    std::uint64_t hookFreeFor = 0;
    // Blocks control went to from this one, as run found them: valid while
    // no block has been dropped since (blocksDropped), so never dangling.
    struct Successor {
        std::uint32_t pc = 0;
        DecodedBlock* block = nullptr;
        std::uint64_t blocksDropped = 0;
    };
    std::array<Successor, 2> successors{};
    // Declared last so that it is destroyed first: the executable mapping goes
    // before the instructions it was compiled from.
    std::unique_ptr<NativeBlock> native;
};

// What the block takes from the heap with its cache entry and compiled
// code's bookkeeping, as the allocator rounds each piece (code in the arena
// is counted with the arena's mappings).
std::uint64_t blockFootprint(const DecodedBlock& block);

// True while every page the block covers still has its recorded generation.
inline bool blockCurrent(const DecodedBlock& block, const std::array<std::uint32_t, 512>& generations) {
    if (generations[block.pages[0].page] != block.pages[0].generation) return false;
    return block.pageCount < 2 || generations[block.pages[1].page] == block.pages[1].generation;
}

} // namespace brackenfold::psx
