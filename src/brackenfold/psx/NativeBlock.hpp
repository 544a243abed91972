#pragma once

// The x86-64 block compiler's products: one executable mapping per decoded
// block holding the code of its regions, and an entry per region start.

#include <array>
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

// Pages mapped read-write for the copy, then read-execute; never both.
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

private:
    ExecutableMemory() = default;
};

struct NativeEntry {
    const std::uint8_t* code = nullptr; // null: no region starts here
    std::uint8_t count = 0;             // instructions in the region
    std::uint8_t storeWidth = 0;        // 1, 2 or 4 when it ends with SB, SH or SW
    std::uint8_t branchPos = 0;         // position after its branch, when it ends with one and its delay slot
    std::uint8_t padding[5] = {};
};
static_assert(sizeof(NativeEntry) == 16);

struct NativeBlock {
    std::unique_ptr<ExecutableMemory> memory;
    std::array<NativeEntry, 64> entries{};
    std::uint64_t regionStarts = 0; // bit i: entries[i] has code
};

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
};
NativeCode emitNativeCode(const DecodedBlock& block);
void resetNativeBlock(std::unique_ptr<NativeBlock>& slot, std::unique_ptr<NativeBlock> replacement);
void clearNativeEntries(NativeBlock& block);

// The one place that knows how emitted code is called: the register block in
// rcx and RAM in rdx (the Windows x64 order), the result in rax.
#if defined(__x86_64__)
using NativeEntryFunction = std::uint64_t(__attribute__((ms_abi)) *)(CpuRegisterBlock*, std::uint8_t*);
inline std::uint64_t callNativeEntry(const std::uint8_t* code, CpuRegisterBlock* registers, std::uint8_t* ram) {
    return reinterpret_cast<NativeEntryFunction>(const_cast<std::uint8_t*>(code))(registers, ram);
}
#else
inline std::uint64_t callNativeEntry(const std::uint8_t*, CpuRegisterBlock*, std::uint8_t*) { return 0; }
#endif

} // namespace brackenfold::psx
