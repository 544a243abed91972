// What the block back-ends hold, decoded blocks, compiled code and their
// bookkeeping together, on a guest that enters short routines at every word
// of RAM through all twelve of its views (bench/guest/every_word.s), so that
// every entry is a block of its own and none ever goes stale: the count is
// honest against the heap, a full limit resets and the run goes on exactly
// as the interpreter's, and a reset hands the memory back to the system.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include <malloc.h>

#include "brackenfold/psx/NativeBlock.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"

namespace {

using brackenfold::psx::CodeArena;
using brackenfold::psx::CpuBackend;
using brackenfold::psx::CpuRegisterBlock;
using brackenfold::psx::GuestAddressSet;
using brackenfold::psx::R3000Cpu;

constexpr CpuBackend kBlockBackends[] = {CpuBackend::CachedRecompiler, CpuBackend::NativeRecompiler};
constexpr std::uint64_t kSlice = 65'536; // the session's slice
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

const char* nameOf(CpuBackend backend) {
    return backend == CpuBackend::NativeRecompiler ? "compiler" : "cached back-end";
}

// Bytes the allocator has handed out and not got back (heap and its own
// mappings).
std::uint64_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The process's resident size, from /proc/self/status.
std::uint64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

std::uint64_t resetsOf(const R3000Cpu& cpu) {
    return cpu.statistics().guest_native_code_resets + cpu.statistics().guest_recompiler_cache_resets;
}

// With a limit of a few MiB both back-ends fill up again and again; each time
// every block goes, what they hold never passes the limit by more than the
// block (and code chunk) that crossed it, each counts its resets in its own
// row, and the guest ends exactly where the interpreter ends.
TEST(BlockMemory, EveryWordGuestStaysWithinASmallLimitAndRunsAsTheInterpreter) {
    constexpr std::uint64_t kLimit = std::uint64_t{8} << 20;
    constexpr std::uint64_t kInstructions = 24'000'000;
    R3000Cpu interpreted;
    interpreted.setBackend(CpuBackend::Interpreter);
    ASSERT_TRUE(brackenfold::test::loadGuestProgram(interpreted, "every_word"));
    GuestAddressSet none;
    for (std::uint64_t done = 0; done < kInstructions; done += kSlice)
        ASSERT_EQ(interpreted.run(kSlice, none).executed, kSlice);
    // The sweep went through many words, each in all twelve views.
    ASSERT_GT(interpreted.registers().gpr[16], 4u * 5000); // s0: the offset reached

    for (const CpuBackend backend : kBlockBackends) {
        SCOPED_TRACE(nameOf(backend));
        R3000Cpu cpu;
        cpu.setBackend(backend);
        cpu.setBlockMemoryLimit(kLimit);
        ASSERT_TRUE(brackenfold::test::loadGuestProgram(cpu, "every_word"));
        std::uint64_t peak = 0;
        const std::uint64_t residentAtStart = residentBytes();
        std::uint64_t residentPeak = residentAtStart;
        for (std::uint64_t done = 0; done < kInstructions; done += kSlice) {
            ASSERT_EQ(cpu.run(kSlice, none).executed, kSlice);
            peak = std::max(peak, cpu.blockMemoryBytes());
            residentPeak = std::max(residentPeak, residentBytes());
        }
        // A run call may end right after the block that crossed the limit:
        // the next one drops them all first.
        EXPECT_LE(peak, kLimit + CodeArena::kChunkBytes + 64 * 1024);
        EXPECT_GT(peak, kLimit / 2);
        // The process grows by about the limit, as each reset hands back
        // what the blocks held (the sanitizer's allocator keeps freed memory
        // in quarantine instead).
        if (!kSanitizedAllocator) {
            EXPECT_LE(residentPeak - residentAtStart, kLimit + CodeArena::kChunkBytes + (std::uint64_t{4} << 20));
        }
        const auto& s = cpu.statistics();
        if (backend == CpuBackend::NativeRecompiler) {
            EXPECT_GE(s.guest_native_code_resets, 10u);
            EXPECT_EQ(s.guest_recompiler_cache_resets, 0u);
            EXPECT_GT(s.guest_native_blocks, 50'000u);
            EXPECT_GT(s.guest_native_instructions, kInstructions / 10);
        } else {
            EXPECT_GE(s.guest_recompiler_cache_resets, 2u);
            EXPECT_EQ(s.guest_native_code_resets, 0u);
            EXPECT_EQ(s.guest_native_blocks, 0u);
        }
        EXPECT_GT(s.guest_recompiler_blocks, 12u * 5000);
        EXPECT_EQ(std::memcmp(&cpu.registers(), &interpreted.registers(), sizeof(CpuRegisterBlock)), 0);
        EXPECT_TRUE(cpu.ram() == interpreted.ram());
    }
}

// What the back-ends count as held is what the heap really gave them (within
// a fifth), and a reset gives it back: to the allocator and, through it, to
// the system, so that the process's resident size falls.
TEST(BlockMemory, HeldBytesMatchTheHeapAndAResetGivesThemBack) {
    // The sanitizer's allocator keeps freed memory in quarantine and keeps
    // no figures of the system allocator's.
    if (kSanitizedAllocator) GTEST_SKIP() << "needs the system allocator";
    for (const CpuBackend backend : kBlockBackends) {
        SCOPED_TRACE(nameOf(backend));
        R3000Cpu cpu;
        cpu.setBackend(backend);
        ASSERT_TRUE(brackenfold::test::loadGuestProgram(cpu, "every_word"));
        GuestAddressSet none;
        // A few instructions first, so that the program's own blocks and
        // the code arena's first chunk are there before the count starts.
        ASSERT_EQ(cpu.run(200'000, none).executed, 200'000u);
        const std::uint64_t heapBefore = heapInUse();
        const std::uint64_t heldBefore = cpu.blockMemoryBytes() - cpu.codeArena().mappedBytes();
        // About 30 MiB of blocks: well below the default limit.
        const std::uint64_t instructions = backend == CpuBackend::NativeRecompiler ? 7'000'000 : 20'000'000;
        for (std::uint64_t done = 0; done < instructions; done += kSlice) cpu.run(kSlice, none);
        ASSERT_EQ(resetsOf(cpu), 0u);
        const std::uint64_t held = cpu.blockMemoryBytes() - cpu.codeArena().mappedBytes() - heldBefore;
        const std::uint64_t heap = heapInUse() - heapBefore;
        ASSERT_GT(held, std::uint64_t{20} << 20);
        EXPECT_GE(static_cast<double>(held), 0.8 * static_cast<double>(heap)) << held << " counted, " << heap;
        EXPECT_LE(static_cast<double>(held), 1.2 * static_cast<double>(heap)) << held << " counted, " << heap;

        // Something allocated after the blocks, as the session's own data
        // would be, keeps the heap's top in use: the freed blocks below it
        // go back only if the reset hands them back itself.
        auto pinned = std::make_unique<std::uint8_t[]>(3000);
        std::memset(pinned.get(), 1, 3000);
        const std::uint64_t residentBefore = residentBytes();
        cpu.resetCodeCaches();
        EXPECT_LT(cpu.blockMemoryBytes(), 1024u);
        EXPECT_LT(heapInUse(), heapBefore + (std::uint64_t{1} << 20));
        const std::uint64_t residentAfter = residentBytes();
        EXPECT_LT(residentAfter + heap / 2, residentBefore) << residentBefore << " -> " << residentAfter;
    }
}

} // namespace
