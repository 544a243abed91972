#pragma once

// The x86-64 block compiler's products: the code of a decoded block's regions,
// placed in the CPU's code arena, and an entry per region start.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "brackenfold/psx/CpuRegisterBlock.hpp"

namespace brackenfold::psx {

class R3000Cpu;
struct DecodedBlock;

#if defined(__x86_64__)
inline constexpr bool kNativeCodeAvailable = true;
#else
inline constexpr bool kNativeCodeAvailable = false;
#endif

class CodeChunk;

// A block's executable code: either a slice of an arena chunk (which stays
// mapped while any slice of it lives, and gives back the pages no live slice
// uses) or, when the arena could not make a chunk for it, a mapping of its
// own, read-write for the copy, then read-execute; never both.
class ExecutableMemory {
public:
    // Null when the mapping or the protection change failed (nothing is left
    // mapped then).
    static std::unique_ptr<ExecutableMemory> create(std::span<const std::uint8_t> code);
    ~ExecutableMemory();
    ExecutableMemory(const ExecutableMemory&) = delete;
    ExecutableMemory& operator=(const ExecutableMemory&) = delete;

    std::uint8_t* base = nullptr;
    std::uint64_t size = 0;
    // A mapping of its own (size is then whole pages), not an arena slice.
    bool ownMapping() const { return base != nullptr && !chunk_; }

private:
    friend class CodeArena;
    ExecutableMemory() = default;
    std::shared_ptr<CodeChunk> chunk_; // set: base lies in this chunk, nothing to unmap here
};

// Compiled code is appended to large chunks mapped once, instead of a
// mapping per block. Each chunk is one memory file whose only view is
// read-execute; code is copied in by writing the file, so no view of
// compiled code in the arena is ever writable. Pages no live block uses any
// more are given back to the system (a few at a time); a chunk is unmapped
// when the arena has moved past it and the last block using it is gone (a
// cache reset drops them all). When the host refuses a chunk (no descriptors
// left, memory files or their mapping refused), place says so and the caller
// maps that block's code by itself; the next place asks for a chunk again.
class CodeArena {
public:
    static constexpr std::uint64_t kChunkBytes = std::uint64_t{4} << 20;
    // The code space: beyond this much mapped code, place refuses and says
    // the arena is full, so that the caller drops its compiled code and
    // starts again.
    static constexpr std::uint64_t kMaxMappedBytes = std::uint64_t{512} << 20;

    CodeArena() = default;
    CodeArena(const CodeArena&) = delete;
    CodeArena& operator=(const CodeArena&) = delete;

    // Copies the code into the arena; null when the code is empty or no room
    // could be mapped (the caller may fall back to ExecutableMemory::create
    // when !available()).
    std::unique_ptr<ExecutableMemory> place(std::span<const std::uint8_t> code);
    // Stops appending to the current chunk, so that it is unmapped once the
    // blocks using it are gone; clears full().
    void release();
    // False when the host refused the last chunk place asked for; the next
    // place that needs a chunk asks again.
    bool available() const { return available_; }
    // Chunks the host refused.
    std::uint64_t chunksRefused() const { return chunksRefused_; }
    // For tests: the next count chunks fail as if the memory file could not
    // be created.
    void refuseNextChunks(std::uint32_t count) { refuseNext_ = count; }
    // True after place refused for want of code space (until release).
    bool full() const { return full_; }
    std::uint64_t mappedBytes() const;
    // Bytes of the pages that hold live code.
    std::uint64_t residentBytes() const;
    std::uint64_t chunksMade() const { return chunksMade_; }
    // The code space's size, kMaxMappedBytes unless set (at least a chunk).
    void setLimit(std::uint64_t bytes) { limit_ = bytes < kChunkBytes ? kChunkBytes : bytes; }
    std::uint64_t limit() const { return limit_; }

    struct Totals {
        std::uint64_t mapped = 0;
        std::uint64_t resident = 0;
    };

private:
    std::shared_ptr<CodeChunk> current_;
    std::uint64_t used_ = 0;
    std::uint64_t chunksMade_ = 0;
    std::uint64_t chunksRefused_ = 0;
    std::uint32_t refuseNext_ = 0;
    std::uint64_t limit_ = kMaxMappedBytes;
    bool available_ = true;
    bool full_ = false;
    std::shared_ptr<Totals> totals_ = std::make_shared<Totals>();
};

inline constexpr std::uint8_t kNoLinks = 0xFF;

struct NativeEntry {
    const std::uint8_t* code = nullptr; // null: no region starts here
    std::uint8_t count = 0;             // instructions in the region
    std::uint8_t storeWidth = 0;        // 1, 2 or 4 when it ends with SB, SH or SW
    std::uint8_t branchPos = 0;         // position after its branch, when it ends with one and its delay slot
    // Its pair in NativeBlock::links (kNoLinks: the region never goes on to
    // another by itself, as it can end with a load in flight).
    std::uint8_t linkPair = kNoLinks;
    // Version of the stop-point set under which run last found none of the
    // region's later instructions to be a stop point (0: not yet checked).
    std::uint32_t stopFreeFor = 0;
};
static_assert(sizeof(NativeEntry) == 16);

// Where a region that finished in full goes on without returning: the region
// that starts at pc, entered at code. run fills a link when it has made every
// check for that step itself; the region's code follows it while the chain's
// epoch is the one the link was made under (nothing has changed code pages,
// dropped blocks or the stop points since) and the budget covers the next
// region. Regions that end in a branch have two (taken and not), others one.
// The emitted code reads pc, epoch, count and code at these offsets.
struct NativeLink {
    std::uint32_t pc = 0;
    std::uint32_t epoch = 0;                 // 0: empty
    std::uint64_t count = ~std::uint64_t{0}; // the next region's instructions (empty: never affordable)
    const std::uint8_t* code = nullptr;
    DecodedBlock* block = nullptr; // the next region's block and position, for run
    std::uint32_t index = 0;
    // The last instruction before the next region (the linking region's
    // last), for run's report when the next region gives its first
    // instruction back.
    std::uint32_t fromPc = 0;
    std::uint32_t fromWord = 0;
};
static_assert(sizeof(NativeLink) == 48);
// Emitted code addresses these fields by their offsets.
static_assert(offsetof(NativeLink, epoch) == 4 && offsetof(NativeLink, count) == 8 && offsetof(NativeLink, code) == 16);

// What a chain of regions shares, passed to the first one in r8 and kept in
// its caller's home slot [rsp + 8] while regions jump to each other: the
// budget left after the running region (0: no chaining), the epoch links must
// carry, the code-page table a store is checked against, the last link
// followed, and the control flows and stores of the regions chained past.
struct NativeChain {
    std::uint64_t left = 0;
    std::uint32_t epoch = 0;
    std::uint32_t unused = 0;
    const std::uint8_t* pageHasCode = nullptr;
    const NativeLink* last = nullptr;
    std::uint64_t controlFlows = 0;
    std::uint64_t stores = 0;
};
static_assert(sizeof(NativeChain) == 48);
static_assert(offsetof(NativeChain, epoch) == 8 && offsetof(NativeChain, pageHasCode) == 16 &&
              offsetof(NativeChain, last) == 24 && offsetof(NativeChain, controlFlows) == 32 &&
              offsetof(NativeChain, stores) == 40);

struct NativeBlock {
    std::unique_ptr<ExecutableMemory> memory;
    std::array<NativeEntry, 64> entries{};
    std::uint64_t regionStarts = 0;      // bit i: entries[i] has code
    std::unique_ptr<NativeLink[]> links; // two per region that can go on by itself
    // Hooked instructions are left out of regions (a region never holds
    // one): the positions that were hooked, and the hook table's version
    // they were read under. A region may run while hooks are live only
    // when the table's version is this one, or its hooked positions in this
    // block are still exactly these.
    std::uint64_t hookedPositions = 0;
    std::uint64_t hookVersion = 0;
    // The hooked positions changed: run compiles the block again.
    bool hooksChanged = false;
};

// Bytes from a region's entry to where a link enters it: the entry keeps
// the chain pointer (endbr64; mov [rsp + 8], r8), a linked region has it.
inline constexpr std::uint32_t kChainEntryOffset = 9;

// The two guest registers a region keeps in r8d and r9d (0: slot unused).
struct NativeRegisterCache {
    std::uint8_t guest[2] = {0, 0};
};

// Compiles the block's regions, or null when it has none or the executable
// memory could not be made ready.
std::unique_ptr<NativeBlock> compileNativeBlock(R3000Cpu& cpu, const DecodedBlock& block);
// The code of the regions alone, laid out as compileNativeBlock places it:
// a region starts at a position whose entry has a count, at offsets[position]
// in bytes (entries' code pointers stay null here).
struct NativeCode {
    std::vector<std::uint8_t> bytes;
    std::array<NativeEntry, 64> entries{};
    std::array<std::uint32_t, 64> offsets{};
    // Where the address of each region's link pair goes (a 64-bit immediate,
    // 0 here), by pair number.
    std::vector<std::uint32_t> linkAddressAt;
};
// Positions whose bit is set in hooked are never part of a region.
NativeCode emitNativeCode(const DecodedBlock& block, std::uint64_t hooked = 0);
// The positions of the block's instructions that the CPU's hook table may
// hook (0 without a table).
std::uint64_t hookedPositionsOf(const R3000Cpu& cpu, const DecodedBlock& block);
void resetNativeBlock(std::unique_ptr<NativeBlock>& slot, std::unique_ptr<NativeBlock> replacement);
// What a heap allocation of request bytes takes (the allocator's 8-byte
// header, 16-byte rounding, 32 bytes at least).
inline std::uint64_t heapChunkBytes(std::uint64_t request) {
    const std::uint64_t rounded = (request + 8 + 15) & ~std::uint64_t{15};
    return rounded < 32 ? 32 : rounded;
}
// The heap a compiled block takes (its table, links and code record), and its
// code when that has a mapping of its own (arena code is counted with the
// arena's mappings).
std::uint64_t nativeFootprint(const NativeBlock& native);
void clearNativeEntries(NativeBlock& block);

// The one place that knows how emitted code is called: the register block in
// rcx, RAM in rdx and the chain in r8 (the Windows x64 order, whose caller
// leaves the home slots above the return address), the result in rax.
#if defined(__x86_64__)
using NativeEntryFunction = std::uint64_t(__attribute__((ms_abi)) *)(CpuRegisterBlock*, std::uint8_t*, NativeChain*);
inline std::uint64_t callNativeEntry(const std::uint8_t* code, CpuRegisterBlock* registers, std::uint8_t* ram,
                                     NativeChain* chain) {
    return reinterpret_cast<NativeEntryFunction>(const_cast<std::uint8_t*>(code))(registers, ram, chain);
}
#else
inline std::uint64_t callNativeEntry(const std::uint8_t*, CpuRegisterBlock*, std::uint8_t*, NativeChain*) { return 0; }
#endif

} // namespace brackenfold::psx
