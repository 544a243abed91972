#pragma once

// The guest machine without its devices: register state, 2 MiB RAM, the
// scratchpad, the I/O window's backing store, the bus that routes every guest
// address, and the bookkeeping the execution back-ends rely on. Emulation
// faults are never exceptions: accessors return false and change nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "brackenfold/psx/CpuRegisterBlock.hpp"
#include "brackenfold/psx/GuestStop.hpp"
#include "brackenfold/psx/MmioBus.hpp"

namespace brackenfold::game {
class HookTable;
struct GuestHook;
} // namespace brackenfold::game

namespace brackenfold::psx {

enum class CpuBackend : std::uint8_t {
    Interpreter = 0,
    CachedRecompiler = 1,
    NativeRecompiler = 2,
};

struct DecodedBlock; // the decoded-block cache's entry (defined with the cache)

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
    std::array<std::uint64_t, 64> fallbackOpcodes{};
    std::array<std::uint64_t, 64> fallbackFunctions{};
};

inline constexpr std::uint32_t kRamSize = 2 * 1024 * 1024;
inline constexpr std::uint32_t kScratchpadSize = 1024;
inline constexpr std::uint32_t kIoBackingSize = 4096;
inline constexpr std::uint32_t kCodePageCount = 512;
inline constexpr std::uint32_t kIoWindowBase = 0x1F801000;
inline constexpr std::uint32_t kGuestCallReturnSentinel = 0xFFFFFFF0;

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

    void resetCodeCaches();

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

    game::GuestHook* pendingHook() const { return pendingHook_; }
    std::uint32_t pendingHookPc() const { return pendingHookPc_; }
    std::uint32_t pendingHookDelayPc() const { return pendingHookDelayPc_; }
    void setPendingHook(game::GuestHook* hook, std::uint32_t pc, std::uint32_t delayPc) {
        pendingHook_ = hook;
        pendingHookPc_ = pc;
        pendingHookDelayPc_ = delayPc;
    }

    std::array<std::uint32_t, kCodePageCount>& pageGeneration() { return pageGeneration_; }
    std::array<std::uint8_t, kCodePageCount>& pageHasCode() { return pageHasCode_; }
    std::unordered_map<std::uint32_t, std::unique_ptr<DecodedBlock>>& blocks() { return blocks_; }

private:
    template <typename T>
    bool readValue(std::uint32_t address, T* out);
    bool writeValue(std::uint32_t address, std::uint32_t size, std::uint32_t value);

    std::vector<std::uint8_t> ram_;
    std::vector<std::uint8_t> scratchpad_;
    std::vector<std::uint8_t> ioBacking_;
    CpuRegisterBlock registers_{};
    R3000MmioBus* firstDevice_ = nullptr;
    std::uint8_t mmioTouched_ = 0;
    WriteWatch writeWatch_;
    game::HookTable* hookTable_ = nullptr;
    game::GuestHook* pendingHook_ = nullptr;
    std::uint32_t pendingHookPc_ = 0;
    std::uint32_t pendingHookDelayPc_ = 0;
    CpuBackend backend_ = CpuBackend::NativeRecompiler;
    std::unordered_map<std::uint32_t, std::unique_ptr<DecodedBlock>> blocks_;
    std::array<std::uint32_t, kCodePageCount> pageGeneration_{};
    std::array<std::uint8_t, kCodePageCount> pageHasCode_{};
    CpuStatistics stats_{};
};

} // namespace brackenfold::psx
