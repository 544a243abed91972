// Guest instructions per host second of the three back-ends on a CPU-bound
// guest program compiled from C (bench/guest/cpu_bound.c: ALU, loads, stores,
// branches), as multiples of the console's 33,868,800 instructions per
// second, with the hook table empty and with the game's 60 Hz hook set live;
// what compiling a block costs next to running it; a program that keeps
// rewriting code (bench/guest/code_churn.s), for the memory compiled code
// keeps and the code-space resets; and one that enters code at every word
// (bench/guest/every_word.s), for the bound on what the back-ends hold.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/game/RetimeHooks.hpp"

#include "brackenfold/psx/DecodedBlock.hpp"
#include "brackenfold/psx/NativeBlock.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"

namespace {

using brackenfold::psx::CpuBackend;
using brackenfold::psx::GuestAddressSet;
using brackenfold::psx::R3000Cpu;

constexpr double kConsoleInstructionsPerSecond = 33'868'800.0;

void report(benchmark::State& state, std::uint64_t executed) {
    state.counters["guest_instructions_per_second"] =
        benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
    state.counters["console_ratio"] =
        benchmark::Counter(static_cast<double>(executed) / kConsoleInstructionsPerSecond, benchmark::Counter::kIsRate);
}

// The crt0 loop's `j loop` (its delay slot reloads a0) and where it goes.
constexpr std::uint32_t kLoopJump = 0x80010014;
constexpr std::uint32_t kLoopStart = 0x8001000C;

// A hook on the program's own `j loop`: the delay slot runs as usual and the
// handler makes the jump, as the retail hooks that replace a jump do.
std::uint32_t jumpToLoop(brackenfold::psx::CpuRegisterBlock*, brackenfold::game::HookContext*, R3000Cpu&,
                         std::uint32_t resumePc, const void*) {
    return resumePc;
}

// The hooks the game runs with at 60 Hz (photo mode, motion and clock
// retiming, and every fingerprinted hook, as if all matched: 91), none of
// them on the program's code, plus the one on its loop.
struct LiveHooks {
    std::vector<brackenfold::game::GuestHook> hooks;
    brackenfold::game::HookTable table;
};

bool installSampleHooks(R3000Cpu& cpu, LiveHooks& live, std::uint32_t programBytes) {
    live.hooks = brackenfold::game::buildBaseHookList(true, true);
    for (const auto& f : brackenfold::game::fingerprintedHooks()) live.hooks.push_back(f.hook);
    for (const auto& h : live.hooks) {
        const std::uint32_t physical = h.pc & 0x1FFFFF;
        if (physical >= 0x10000 && physical < 0x10000 + programBytes) return false; // it would be reached
    }
    live.hooks.push_back({"bench_loop", kLoopJump, kLoopStart, jumpToLoop, nullptr});
    brackenfold::game::sortGuestHookRecords(live.hooks);
    live.table.rebuild(live.hooks);
    live.table.highRate = 1;
    cpu.setHookTable(&live.table);
    return true;
}

// The session's slices: 65,536 instructions per run call, with stop points
// elsewhere in RAM as the session has them.
void runProgram(benchmark::State& state, CpuBackend backend, bool hooks = false) {
    R3000Cpu cpu;
    cpu.setBackend(backend);
    if (!brackenfold::test::loadGuestProgram(cpu, "cpu_bound")) {
        state.SkipWithError("cpu_bound.bin was not built");
        return;
    }
    auto live = std::make_unique<LiveHooks>();
    std::uint32_t jump = 0;
    if (hooks) {
        const auto size = static_cast<std::uint32_t>(brackenfold::test::readGuestBinary("cpu_bound").size());
        if (!cpu.read32(kLoopJump, &jump) || jump != ((0x02u << 26) | ((kLoopStart >> 2) & 0x03FFFFFF)) ||
            !installSampleHooks(cpu, *live, size)) {
            state.SkipWithError("the program's loop is not where the hook expects it, or a game hook lies on it");
            return;
        }
    }
    GuestAddressSet stops;
    stops.insert(0x8009FDF0);
    stops.insert(0x800A0000);
    std::uint64_t executed = 0;
    for (auto _ : state) {
        const auto stop = cpu.run(65'536, stops);
        if (stop.reason != 0) {
            state.SkipWithError("the guest program stopped");
            return;
        }
        executed += stop.executed;
    }
    report(state, executed);
    const auto& s = cpu.statistics();
    if (s.guest_recompiler_instructions > 0) {
        state.counters["native_share"] =
            static_cast<double>(s.guest_native_instructions) / static_cast<double>(s.guest_recompiler_instructions);
    }
}

void BM_CpuBoundInterpreter(benchmark::State& state) { runProgram(state, CpuBackend::Interpreter); }
void BM_CpuBoundCachedRecompiler(benchmark::State& state) { runProgram(state, CpuBackend::CachedRecompiler); }
void BM_CpuBoundNativeRecompiler(benchmark::State& state) { runProgram(state, CpuBackend::NativeRecompiler); }
BENCHMARK(BM_CpuBoundInterpreter);
BENCHMARK(BM_CpuBoundCachedRecompiler);
BENCHMARK(BM_CpuBoundNativeRecompiler);
void BM_CpuBoundHooksLiveInterpreter(benchmark::State& state) { runProgram(state, CpuBackend::Interpreter, true); }
void BM_CpuBoundHooksLiveCachedRecompiler(benchmark::State& state) {
    runProgram(state, CpuBackend::CachedRecompiler, true);
}
void BM_CpuBoundHooksLiveNativeRecompiler(benchmark::State& state) {
    runProgram(state, CpuBackend::NativeRecompiler, true);
}
BENCHMARK(BM_CpuBoundHooksLiveInterpreter);
BENCHMARK(BM_CpuBoundHooksLiveCachedRecompiler);
BENCHMARK(BM_CpuBoundHooksLiveNativeRecompiler);

// The process's resident memory, from /proc/self/status.
double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Memory held by the compiled-code files, as the kernel counts their blocks.
double codeFileMiB() {
    std::uint64_t bytes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (linkError || target.find("memfd:brackenfold-code") == std::string::npos) continue;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    return static_cast<double>(bytes) / (1 << 20);
}

// The code-churn program under the compiler with its code
// space limited to state.range(0) MiB: compiling never stops, a full code
// space is reset, and the process's resident size and the memory the code
// files hold stay bounded.
void BM_CodeChurn(benchmark::State& state) {
    R3000Cpu cpu;
    cpu.setBackend(CpuBackend::NativeRecompiler);
    cpu.codeArena().setLimit(static_cast<std::uint64_t>(state.range(0)) << 20);
    if (!brackenfold::test::loadGuestProgram(cpu, "code_churn")) {
        state.SkipWithError("code_churn.bin was not built");
        return;
    }
    GuestAddressSet none;
    std::uint64_t executed = 0;
    double peak = 0;
    double peakFiles = 0;
    for (auto _ : state) {
        executed += cpu.run(1'000'000, none).executed;
        peak = std::max(peak, residentMiB());
        peakFiles = std::max(peakFiles, codeFileMiB());
    }
    report(state, executed);
    const auto& s = cpu.statistics();
    state.counters["native_blocks"] = static_cast<double>(s.guest_native_blocks);
    state.counters["code_resets"] = static_cast<double>(s.guest_native_code_resets);
    state.counters["peak_rss_mib"] = peak;
    state.counters["peak_code_file_mib"] = peakFiles;
    state.counters["code_resident_mib"] = static_cast<double>(cpu.codeArena().residentBytes()) / (1 << 20);
    state.counters["code_mapped_mib"] = static_cast<double>(cpu.codeArena().mappedBytes()) / (1 << 20);
}
BENCHMARK(BM_CodeChurn)->Arg(512)->Arg(16)->Iterations(2000)->Unit(benchmark::kMillisecond);

// The every-word program (bench/guest/every_word.s: short routines entered
// at every word through all twelve views of RAM, never rewritten) under a
// block back-end (state.range(0): 1 cached, 2 compiler) with the default
// limit on what the blocks hold: the process's peak resident size, the largest resident size seen after a
// slice that reset the blocks, and the resets.
void BM_EveryWord(benchmark::State& state) {
    R3000Cpu cpu;
    const auto backend = static_cast<CpuBackend>(state.range(0));
    cpu.setBackend(backend);
    if (!brackenfold::test::loadGuestProgram(cpu, "every_word")) {
        state.SkipWithError("every_word.bin was not built");
        return;
    }
    auto resets = [&cpu] {
        return cpu.statistics().guest_native_code_resets + cpu.statistics().guest_recompiler_cache_resets;
    };
    GuestAddressSet none;
    const double start = residentMiB();
    std::uint64_t executed = 0;
    double peak = start;
    double afterReset = 0;
    double peakHeld = 0;
    for (auto _ : state) {
        const std::uint64_t before = resets();
        for (int slice = 0; slice < 16; ++slice) executed += cpu.run(65'536, none).executed;
        const double now = residentMiB();
        peak = std::max(peak, now);
        if (resets() != before) afterReset = std::max(afterReset, now);
        peakHeld = std::max(peakHeld, static_cast<double>(cpu.blockMemoryBytes()) / (1 << 20));
    }
    report(state, executed);
    const auto& s = cpu.statistics();
    state.counters["blocks"] = static_cast<double>(s.guest_recompiler_blocks);
    state.counters["native_blocks"] = static_cast<double>(s.guest_native_blocks);
    state.counters["resets"] = static_cast<double>(resets());
    state.counters["start_rss_mib"] = start;
    state.counters["peak_rss_mib"] = peak;
    state.counters["rss_after_reset_mib"] = afterReset;
    state.counters["peak_held_mib"] = peakHeld;
    state.counters["limit_mib"] = static_cast<double>(cpu.blockMemoryLimit()) / (1 << 20);
}
// 16 slices of 65,536 instructions per iteration, about 1 M: 2 G for the
// cached back-end, 1 G for the compiler, some resets each.
BENCHMARK(BM_EveryWord)
    ->Arg(static_cast<int>(CpuBackend::CachedRecompiler))
    ->Iterations(2000)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_EveryWord)
    ->Arg(static_cast<int>(CpuBackend::NativeRecompiler))
    ->Iterations(1000)
    ->Unit(benchmark::kSecond);

// Compiling every block of the program, against running those blocks: the
// counters give the mean compile time per block and how many native
// executions of an average block that time buys.
void BM_CompileBlocks(benchmark::State& state) {
    R3000Cpu cpu;
    if (!brackenfold::test::loadGuestProgram(cpu, "cpu_bound")) {
        state.SkipWithError("cpu_bound.bin was not built");
        return;
    }
    // Run natively first, so the blocks that exist are the ones the program
    // really enters, and time a stretch of native running.
    GuestAddressSet none;
    cpu.run(10'000'000, none);
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t before = cpu.statistics().guest_recompiler_instructions;
    cpu.run(20'000'000, none);
    const double runNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const double nsPerInstruction = runNs / static_cast<double>(cpu.statistics().guest_recompiler_instructions - before);
    std::vector<const brackenfold::psx::DecodedBlock*> blocks;
    std::uint64_t instructions = 0;
    for (const auto& [pc, block] : cpu.blocks()) {
        blocks.push_back(block.get());
        instructions += block->instructions.size();
    }
    std::uint64_t compiled = 0;
    for (auto _ : state) {
        for (const auto* block : blocks) {
            auto native = brackenfold::psx::compileNativeBlock(cpu, *block);
            benchmark::DoNotOptimize(native);
            ++compiled;
        }
    }
    state.counters["blocks_per_second"] = benchmark::Counter(static_cast<double>(compiled), benchmark::Counter::kIsRate);
    const double meanLength = static_cast<double>(instructions) / static_cast<double>(blocks.size());
    state.counters["mean_block_instructions"] = meanLength;
    state.counters["native_ns_per_block_execution"] = nsPerInstruction * meanLength;
}
BENCHMARK(BM_CompileBlocks)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
