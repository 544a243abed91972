#pragma once

// The guest machine without its devices: register state, 2 MiB RAM, the
// scratchpad, the I/O window's backing store, the bus that routes every guest
// address, and the bookkeeping the execution back-ends rely on. Emulation
// faults are never exceptions: accessors return false and change nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/disc/PsxExecutable.hpp"
#include "brackenfold/hooks/HookTable.hpp"
#include "brackenfold/psx/CpuRegisterBlock.hpp"
#include "brackenfold/psx/DecodedInstruction.hpp"
#include "brackenfold/psx/GuestAddressSet.hpp"
#include "brackenfold/psx/GuestStop.hpp"
#include "brackenfold/psx/MmioBus.hpp"
#include "brackenfold/psx/NativeBlock.hpp"

namespace brackenfold::psx {

enum class CpuBackend : std::uint8_t {
    Interpreter = 0,
    CachedRecompiler = 1,
    NativeRecompiler = 2,
};

struct DecodedBlock; // the decoded-block cache's entry (defined with the cache)
class CodeArena;     // where compiled code lives (defined with the compiler)

// The nine execution counters, in report order, then the fallback histograms.
struct CpuStatistics {
    std::uint64_t guest_recompiler_blocks = 0;
    std::uint64_t guest_recompiler_instructions = 0;
    std::uint64_t guest_recompiler_invalidations = 0;
    std::uint64_t guest_native_blocks = 0;
    std::uint64_t guest_native_regions = 0;
    std::uint64_t guest_native_instructions = 0;
    std::uint64_t guest_native_stores = 0;
    std::uint64_t guest_native_control_flows = 0;
    std::uint64_t guest_native_side_exits = 0;
    // Times the code space, or the memory the blocks hold, filled up under
    // the compiler and every block was dropped to go on compiling.
    std::uint64_t guest_native_code_resets = 0;
    // Times the cached back-end's blocks outgrew the block memory and every
    // block was dropped.
    std::uint64_t guest_recompiler_cache_resets = 0;
    std::array<std::uint64_t, 64> fallbackOpcodes{};
    std::array<std::uint64_t, 64> fallbackFunctions{};
};

inline constexpr std::uint32_t kRamSize = 2 * 1024 * 1024;
inline constexpr std::uint32_t kScratchpadSize = 1024;
inline constexpr std::uint32_t kIoBackingSize = 4096;
inline constexpr std::uint32_t kCodePageCount = 512;
inline constexpr std::uint32_t kIoWindowBase = 0x1F801000;
inline constexpr std::uint32_t kGuestCallReturnSentinel = 0xFFFFFFF0;
// What the decoded blocks, their compiled code and its bookkeeping may hold
// together before run drops them all and starts again.
inline constexpr std::uint64_t kDefaultBlockMemoryLimit = std::uint64_t{512} << 20;

using WriteWatch = std::function<void(std::uint32_t address, std::uint32_t size,
                                      std::uint32_t value, std::uint32_t pc)>;

class R3000Cpu {
public:
    R3000Cpu();
    ~R3000Cpu();
    R3000Cpu(const R3000Cpu&) = delete;
    R3000Cpu& operator=(const R3000Cpu&) = delete;

    void attachDevice(R3000MmioBus* device) { firstDevice_ = device; }
    R3000MmioBus* firstDevice() const { return firstDevice_; }
    void setWriteWatch(WriteWatch watch) { writeWatch_ = std::move(watch); }
    const WriteWatch& writeWatch() const { return writeWatch_; }
    void setHookTable(game::HookTable* table) {
        hookTable_ = table;
        pendingHook_ = nullptr;
        pendingHookPc_ = 0;
    }
    game::HookTable* hookTable() const { return hookTable_; }
    void setBackend(CpuBackend backend) { backend_ = backend; }
    CpuBackend backend() const { return backend_; }

    CpuRegisterBlock& registers() { return registers_; }
    const CpuRegisterBlock& registers() const { return registers_; }
    const CpuStatistics& statistics() const { return stats_; }
    CpuStatistics& mutableStatistics() { return stats_; }

    // Host byte behind a guest address in RAM, scratchpad or ioBacking; null
    // otherwise (devices are not consulted).
    std::uint8_t* hostPointer(std::uint32_t address);

    bool read8(std::uint32_t address, std::uint8_t* out);
    bool read16(std::uint32_t address, std::uint16_t* out);
    bool read32(std::uint32_t address, std::uint32_t* out);
    bool write8(std::uint32_t address, std::uint32_t value);
    bool write16(std::uint32_t address, std::uint32_t value);
    bool write32(std::uint32_t address, std::uint32_t value);

    // Drops every block and its compiled code, and gives the freed memory
    // back to the system.
    void resetCodeCaches();
    // Bytes the blocks hold: their bookkeeping (decoded instructions, cache
    // entries, compiled blocks' tables and links, as the allocator rounds
    // them) and the compiled code's mappings.
    std::uint64_t blockMemoryBytes() const;
    // Beyond this, run drops every block before its next lookup (counted in
    // guest_native_code_resets or guest_recompiler_cache_resets).
    void setBlockMemoryLimit(std::uint64_t bytes) { blockMemoryLimit_ = bytes; }
    std::uint64_t blockMemoryLimit() const { return blockMemoryLimit_; }

    // --- Decoded-block cache ---
    // The valid block at pc, built on demand; null for a pc that is not a
    // word-aligned RAM address.
    DecodedBlock* lookupBlock(std::uint32_t pc);

    // --- Interpreter ---
    // preStep, then fetch, decode and execute one instruction.
    GuestStop step();
    // True when an instruction should run now; false when an interrupt entry
    // or a hook entry consumed the step (out then holds its result).
    bool preStep(GuestStop& out);
    // Runs one decoded instruction; pc must already name it.
    GuestStop execute(const DecodedInstruction& instruction);
    // Commits currentLoad, moves nextLoad into it, clears nextLoad, r0 = 0.
    void retireLoadDelay();
    // Commits both pending loads and clears the pipeline.
    void flushLoadDelay();

    // --- Run control ---
    // Executes up to budget instructions; returns early at a stop point (never
    // before the first instruction), at the guest-call return sentinel, on a
    // fault, or right after an instruction that touched a device.
    GuestStop run(std::uint64_t budget, const GuestAddressSet& stopPoints);
    // Enters a guest function with ra = the return sentinel. Arguments five
    // and beyond go to sp + 16, sp + 20, ...; false (nothing changed) when
    // they cannot all be placed.
    bool callGuest(std::uint32_t entry, std::span<const std::uint32_t> arguments);
    // Returns from a host-replaced guest routine to ra.
    void returnFromHook();
    // Places the executable's text in freshly zeroed memory and starts at its
    // entry. Throws core::Error when the text does not fit.
    void loadExecutable(const disc::PsxExecutable& exe);
    // Copies bytes to RAM, scratchpad or the I/O backing (no devices); all or
    // nothing.
    bool writeBlock(std::uint32_t address, std::span<const std::uint8_t> bytes);
    // The CPU's state section: RAM, scratchpad, I/O backing, register block,
    // pending-hook pc and delay pc.
    void writeState(core::StateBytes& out) const;
    bool readState(core::StateReader& reader);

    // Physical address for a guest address, or false where the segment faults
    // (0x20000000..0x7FFFFFFF, 0xC0000000.., the scratchpad through KSEG1).
    static bool translate(std::uint32_t address, std::uint32_t& physical);
    // Bumps the generation of every code page a RAM write of size bytes at
    // ram offset covers.
    void noteRamWrite(std::uint32_t ramOffset, std::uint32_t size);

    // Raw storage, for loaders, snapshots and tests.
    std::vector<std::uint8_t>& ram() { return ram_; }
    const std::vector<std::uint8_t>& ram() const { return ram_; }
    std::vector<std::uint8_t>& scratchpad() { return scratchpad_; }
    std::vector<std::uint8_t>& ioBacking() { return ioBacking_; }

    bool mmioTouched() const { return mmioTouched_ != 0; }
    void clearMmioTouched() { mmioTouched_ = 0; }
    void setMmioTouched(std::uint8_t v) { mmioTouched_ = v; }

    // The hook whose delay slot runs next, or null. The CPU keeps its own
    // copy of the record: the live hook list may be rewritten and sorted in
    // place (or moved) while the hook is pending, and the hook must still
    // complete as the one it entered.
    const game::GuestHook* pendingHook() const { return pendingHook_; }
    std::uint32_t pendingHookPc() const { return pendingHookPc_; }
    std::uint32_t pendingHookDelayPc() const { return pendingHookDelayPc_; }
    void setPendingHook(const game::GuestHook* hook, std::uint32_t pc, std::uint32_t delayPc) {
        holdPendingHook(hook);
        pendingHookPc_ = pc;
        pendingHookDelayPc_ = delayPc;
    }

    // The epoch that links between compiled regions are made under: it moves
    // on whenever code pages, blocks, stop points or the hook set changed,
    // and comes round from its last value to 1. Tests set it near the end.
    std::uint32_t linkEpoch() const { return chain_.epoch; }
    void setLinkEpoch(std::uint32_t epoch) { chain_.epoch = epoch != 0 ? epoch : 1; }

    std::array<std::uint32_t, kCodePageCount>& pageGeneration() { return pageGeneration_; }
    std::array<std::uint8_t, kCodePageCount>& pageHasCode() { return pageHasCode_; }
    std::unordered_map<std::uint32_t, std::unique_ptr<DecodedBlock>>& blocks() { return blocks_; }
    CodeArena& codeArena() { return *codeArena_; }

private:
    template <typename T>
    bool readValue(std::uint32_t address, T* out);
    bool writeValue(std::uint32_t address, std::uint32_t size, std::uint32_t value);
    // The interpreter's rules, inlined into step and execute (general form)
    // and into run's burst loop (burst form); see Interpreter.cpp.
    template <bool kBurst, bool kDeferred = false>
    [[gnu::always_inline]] inline std::uint32_t executeWord(std::uint32_t pc, std::uint32_t word, std::uint32_t& npc,
                                                            bool& pipelineClear, std::uint32_t key = 0);
    [[gnu::always_inline]] inline bool preStepInline(GuestStop& out);
    inline void retireInline();
    inline bool interruptPending() const;
    inline bool takeInterrupt(GuestStop& out);
    bool enterHook(const game::GuestHook* hook, GuestStop& out);
    void holdPendingHook(const game::GuestHook* hook) {
        if (hook != nullptr) pendingHookRecord_ = *hook;
        pendingHook_ = hook != nullptr ? &pendingHookRecord_ : nullptr;
    }
    void finishHook();
    inline bool loadWordFast(std::uint32_t address, std::uint32_t& out);
    template <std::uint32_t kSize>
    inline bool storeFast(std::uint32_t address, std::uint32_t value);
    template <std::uint32_t kSize>
    inline bool storeQuiet(std::uint32_t address, std::uint32_t value);
    // The rarer instructions, out of line; each returns its stop reason.
    std::uint32_t cop0(std::uint32_t word, std::uint32_t t, bool& loaded);
    std::uint32_t cop2(std::uint32_t word, std::uint32_t t, bool& loaded);
    std::uint32_t loadPartialWord(std::uint32_t word, std::uint32_t s, std::uint32_t t, bool& loaded);
    std::uint32_t storePartialWord(std::uint32_t word, std::uint32_t s, std::uint32_t t);
    std::uint32_t loadGteWord(std::uint32_t word, std::uint32_t s);
    std::uint32_t storeGteWord(std::uint32_t word, std::uint32_t s);
    // run's position between instructions, and why a burst ended.
    struct RunCursor {
        std::uint32_t pc;
        std::uint32_t npc;
        std::uint64_t executed;
        std::uint32_t lastPc;
        std::uint32_t lastWord;
        bool pipelineClear;
    };
    enum class BurstEnd : std::uint8_t { Bail, Budget, LeftRam, StopPoint, Hook };
    template <bool kHooks>
    BurstEnd runBurst(RunCursor& cursor, std::uint64_t budget, const std::uint64_t* stopBits);
    // run under the interpreter back-end, and under the two block back-ends.
    GuestStop runInterpreted(std::uint64_t budget, const GuestAddressSet& stopPoints);
    template <bool kNative>
    GuestStop runBlocks(std::uint64_t budget, const GuestAddressSet& stopPoints);
    // runBlocks' inner loop: the burst form along one decoded block.
    struct WalkCursor {
        std::uint32_t pc;
        std::uint32_t npc;
        std::uint64_t executed;
        std::uint32_t lastPc;
        std::uint32_t lastWord;
        std::uint32_t index;
        bool pipelineClear;
        bool clean;          // a native region may start: no delay slot, no load in flight, r0 zero
        DecodedBlock* block; // the walk follows control into other cached blocks
    };
    enum class WalkEnd : std::uint8_t { Bail, Budget, Left, StopPoint, Hook, Stale };
    struct ChainCursor {
        std::uint32_t pc;
        std::uint32_t npc;
        std::uint64_t left; // budget not yet spent
        DecodedBlock* block;
        std::uint32_t index; // position after the last instruction run, in block
        bool clean;
        bool afterBranch; // the region that just ran ended in a branch and its delay slot
        const NativeEntry* fromEntry; // that region, finished in full
        // The instruction before index when the chain ends at index 0 of a
        // block (its first region gave its first instruction back).
        std::uint32_t lastPc;
        std::uint32_t lastWord;
    };
    bool chainRegions(ChainCursor& chain, std::uint32_t stopVersion);
    // Empties every link of every compiled block.
    void dropRegionLinks();
    template <bool kNative, bool kHooks>
    WalkEnd walkBlock(std::uint64_t budget, const std::uint64_t* stopBits, bool watched, WalkCursor& cursor);
    DecodedBlock* successorAt(DecodedBlock& block, std::uint32_t pc);
    bool nativeHooksCurrent(NativeBlock& native, const DecodedBlock& block, std::uint64_t hookVersion);
    // The cached back-end's walk.
    template <bool kHooks>
    WalkEnd walkCached(std::uint64_t budget, const std::uint64_t* stopBits, std::uint32_t stopVersion,
                       WalkCursor& cursor);

    std::vector<std::uint8_t> ram_;
    std::vector<std::uint8_t> scratchpad_;
    std::vector<std::uint8_t> ioBacking_;
    CpuRegisterBlock registers_{};
    R3000MmioBus* firstDevice_ = nullptr;
    std::uint8_t mmioTouched_ = 0;
    WriteWatch writeWatch_;
    game::HookTable* hookTable_ = nullptr;
    const game::GuestHook* pendingHook_ = nullptr; // null or &pendingHookRecord_
    std::uint32_t pendingHookPc_ = 0;
    std::uint32_t pendingHookDelayPc_ = 0;
    CpuBackend backend_ = CpuBackend::NativeRecompiler;
    std::unique_ptr<CodeArena> codeArena_;
    std::unordered_map<std::uint32_t, std::unique_ptr<DecodedBlock>> blocks_;
    std::array<std::uint32_t, kCodePageCount> pageGeneration_{};
    std::array<std::uint8_t, kCodePageCount> pageHasCode_{};
    // A direct-mapped front for blocks_, so that most lookups need no hash;
    // it only ever points at blocks the map owns.
    struct RecentBlock {
        std::uint32_t pc = 0;
        DecodedBlock* block = nullptr;
    };
    static constexpr std::uint32_t kRecentBlocks = 4096;
    std::vector<RecentBlock> recentBlocks_ = std::vector<RecentBlock>(kRecentBlocks);
    // Changes whenever every block is dropped, so that run notices when outside
    // code reset the cache under the block it is walking.
    std::uint64_t cacheEpoch_ = 0;
    // Counts blocks dropped (stale or reset): a successor link recorded at
    // an older count may point at freed memory and is not followed.
    std::uint64_t blocksDropped_ = 0;
    // Set when a block could not be compiled for want of code space: run
    // drops every block before its next lookup and compiles afresh.
    bool codeSpaceFull_ = false;
    // The blocks' bookkeeping bytes (see blockMemoryBytes), and the flag set
    // when they and the code outgrow the limit: run then drops every block
    // as for a full code space.
    std::uint64_t blockBytes_ = 0;
    std::uint64_t blockMemoryLimit_ = kDefaultBlockMemoryLimit;
    bool blockMemoryFull_ = false;
    void noteBlockBytes(std::int64_t delta);
    // The stop-point set's version for the current walk (compiler only).
    std::uint32_t walkStopVersion_ = 0;
    // Counts page-generation changes: a link between regions made before one
    // may lead into code that is no longer current.
    std::uint64_t codeWrites_ = 0;
    // What the links of the current epoch were made under.
    std::uint64_t chainCodeWrites_ = 0;
    std::uint64_t chainBlocksDropped_ = 0;
    std::uint32_t chainStopVersion_ = 0;
    std::uint64_t chainHookKey_ = 0; // 0: hooks not live; else the hook table's version + 1
    NativeChain chain_{0, 1, 0, pageHasCode_.data(), nullptr, 0, 0};
    CpuStatistics stats_{};
    // Last, so that the members the run loops use keep their places.
    game::GuestHook pendingHookRecord_{};
};

// A 448-byte register block as the state sections store it. Pending-load
// register numbers above 31 are refused (the reader is marked failed and out
// is left unchanged); valid flags are normalised to 0 or 1 and padding zeroed.
bool readCpuRegisterBlock(core::StateReader& reader, CpuRegisterBlock& out);
void writeCpuRegisterBlock(core::StateBytes& out, const CpuRegisterBlock& registers);

} // namespace brackenfold::psx
