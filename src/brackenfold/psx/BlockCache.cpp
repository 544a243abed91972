// The decoded-block cache: straight lines of RAM code decoded once, keyed by
// the pc that reached them, dropped when a page they cover is written.

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "brackenfold/psx/DecodedBlock.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::psx {

namespace {

bool inRamWindow(std::uint32_t address) {
    const std::uint32_t stripped =
        (address >= 0x80000000u && address < 0xC0000000u) ? (address & 0x1FFFFFFFu) : address;
    return stripped < 0x800000u;
}

// A cache entry: the map's node (its link and the key with the owning
// pointer; the hash of a u32 is not kept).
constexpr std::uint64_t kMapNodeBytes =
    sizeof(void*) + sizeof(std::pair<const std::uint32_t, std::unique_ptr<DecodedBlock>>);

} // namespace

std::uint64_t blockFootprint(const DecodedBlock& block) {
    std::uint64_t bytes = heapChunkBytes(kMapNodeBytes) + heapChunkBytes(sizeof(DecodedBlock));
    if (block.instructions.capacity() != 0)
        bytes += heapChunkBytes(block.instructions.capacity() * sizeof(DecodedInstruction));
    if (block.native) bytes += nativeFootprint(*block.native);
    return bytes;
}

void R3000Cpu::noteBlockBytes(std::int64_t delta) {
    if (delta < 0) {
        const auto less = static_cast<std::uint64_t>(-delta);
        blockBytes_ = less < blockBytes_ ? blockBytes_ - less : 0;
        return;
    }
    blockBytes_ += static_cast<std::uint64_t>(delta);
    if (blockMemoryBytes() > blockMemoryLimit_) blockMemoryFull_ = true;
}

std::uint64_t R3000Cpu::blockMemoryBytes() const {
    return blockBytes_ + blocks_.bucket_count() * sizeof(void*) + codeArena_->mappedBytes();
}

DecodedBlock* R3000Cpu::lookupBlock(std::uint32_t pc) {
    RecentBlock& recent = recentBlocks_[(pc >> 2) & (kRecentBlocks - 1)];
    if (recent.block != nullptr && recent.pc == pc && blockCurrent(*recent.block, pageGeneration_))
        return recent.block;
    auto it = blocks_.find(pc);
    if (it != blocks_.end()) {
        if (blockCurrent(*it->second, pageGeneration_)) {
            recent = RecentBlock{pc, it->second.get()};
            return it->second.get();
        }
        // Stale: its native code goes with it, and it is rebuilt below.
        if (recent.block == it->second.get()) recent = RecentBlock{};
        noteBlockBytes(-static_cast<std::int64_t>(blockFootprint(*it->second)));
        blocks_.erase(it);
        ++blocksDropped_;
    }
    if ((pc & 3) != 0 || !inRamWindow(pc)) return nullptr;

    auto block = std::make_unique<DecodedBlock>();
    block->instructions.reserve(16);
    std::uint32_t a = pc;
    std::uint32_t lastPage = 0xFFFFFFFFu;
    bool previousWasBranch = false;
    for (;;) {
        const std::uint32_t page = (a >> 12) & (kCodePageCount - 1);
        if (page != lastPage) {
            if (block->pageCount == 2) break;
            block->pages[block->pageCount++] = {static_cast<std::uint16_t>(page), pageGeneration_[page]};
            lastPage = page;
        }
        const std::uint32_t offset = a & (kRamSize - 1);
        const std::uint32_t word = static_cast<std::uint32_t>(ram_[offset]) | static_cast<std::uint32_t>(ram_[offset + 1]) << 8 |
                                   static_cast<std::uint32_t>(ram_[offset + 2]) << 16 |
                                   static_cast<std::uint32_t>(ram_[offset + 3]) << 24;
        const DecodedInstruction& in = block->instructions.emplace_back(decodeInstruction(a, word));
        if (previousWasBranch) break; // that was the delay slot
        if (in.op == 0 && (in.funct == 0x0C || in.funct == 0x0D)) break; // SYSCALL, BREAK
        if (block->instructions.size() == kMaxBlockInstructions) break;
        previousWasBranch = isBranchOrJump(in);
        a += 4;
        if (!inRamWindow(a)) break;
    }
    block->instructions.shrink_to_fit();
    for (std::uint8_t i = 0; i < block->pageCount; ++i) pageHasCode_[block->pages[i].page] = 1;
    ++stats_.guest_recompiler_blocks;
    DecodedBlock* raw = block.get();
    const std::uint64_t footprint = blockFootprint(*raw);
    blocks_[pc] = std::move(block);
    noteBlockBytes(static_cast<std::int64_t>(footprint));
    recent = RecentBlock{pc, raw};
    return raw;
}

void R3000Cpu::resetCodeCaches() {
    const bool held = !blocks_.empty();
    if (held) ++stats_.guest_recompiler_invalidations;
    for (RecentBlock& recent : recentBlocks_) recent = RecentBlock{};
    // The map's buckets go too: a cache grown to millions of blocks would
    // otherwise keep their table.
    decltype(blocks_)().swap(blocks_);
    blockBytes_ = 0;
    blockMemoryFull_ = false;
    codeArena_->release();
    ++blocksDropped_;
    ++cacheEpoch_;
    pageHasCode_.fill(0);
    pageGeneration_.fill(0);
#if defined(__GLIBC__)
    // The allocator keeps freed blocks for reuse, mostly out of the system's
    // reach; hand the whole free pages back.
    if (held) malloc_trim(0);
#endif
}

} // namespace brackenfold::psx
