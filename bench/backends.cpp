// Guest instructions per host second of the three back-ends on a CPU-bound
// guest program compiled from C (bench/guest/cpu_bound.c: ALU, loads, stores,
// branches), as multiples of the console's 33,868,800 instructions per
// second; and what compiling a block costs next to running it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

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

// The session's slices: 65,536 instructions per run call, with stop points
// elsewhere in RAM as the session has them.
void runProgram(benchmark::State& state, CpuBackend backend) {
    R3000Cpu cpu;
    cpu.setBackend(backend);
    if (!brackenfold::test::loadGuestProgram(cpu, "cpu_bound")) {
        state.SkipWithError("cpu_bound.bin was not built");
        return;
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
