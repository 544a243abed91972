// Guest instructions per host second of the interpreter on a CPU-bound guest
// loop (ALU, loads, stores, branches), and the ratio to the console's own
// 33,868,800 instructions per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/MipsEncode.hpp"

namespace {

using brackenfold::psx::GuestAddressSet;
using brackenfold::psx::R3000Cpu;
using namespace mips;

constexpr double kConsoleInstructionsPerSecond = 33'868'800.0;
constexpr std::uint32_t kCode = 0x80010000;

void placeLoop(R3000Cpu& cpu) {
    const std::vector<std::uint32_t> words = {
        lui(s0, 0x8002),        // start: array base
        addiu(t0, zero, 256),   // count
        addu(t1, s0, zero),
        lw(t2, 0, t1),          // loop:
        addiu(t0, t0, -1),
        addu(t3, t3, t2),
        xor_(t4, t3, t0),
        sll(t5, t4, 3),
        sw(t5, 0x400, t1),
        sltu(t6, t5, t4),
        lbu(t8, 1, t1),
        addiu(t1, t1, 4),
        bne(t0, zero, -10),
        addu(t7, t7, t6),
        j(kCode),
        nop(),
    };
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    cpu.writeBlock(kCode, bytes);
    auto& r = cpu.registers();
    r.pc = kCode;
    r.npc = kCode + 4;
}

void report(benchmark::State& state, std::uint64_t executed) {
    state.counters["guest_instructions_per_second"] =
        benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
    state.counters["console_ratio"] =
        benchmark::Counter(static_cast<double>(executed) / kConsoleInstructionsPerSecond, benchmark::Counter::kIsRate);
}

// Runs the loop in slices of 65,536 instructions for as long as the benchmark asks.
void runSlices(benchmark::State& state, R3000Cpu& cpu, const GuestAddressSet& stops) {
    std::uint64_t executed = 0;
    for (auto _ : state) {
        const auto stop = cpu.run(65'536, stops);
        executed += stop.executed;
        benchmark::DoNotOptimize(stop);
    }
    report(state, executed);
}

void BM_InterpreterRun(benchmark::State& state) {
    R3000Cpu cpu;
    cpu.setBackend(brackenfold::psx::CpuBackend::Interpreter);
    placeLoop(cpu);
    GuestAddressSet stops;
    stops.insert(0x8009FDF0); // a stop point elsewhere, as the session has many
    runSlices(state, cpu, stops);
}
BENCHMARK(BM_InterpreterRun);

// The same loop through the decoded-block cache, and through the compiler.
void runBackend(benchmark::State& state, brackenfold::psx::CpuBackend backend) {
    R3000Cpu cpu;
    cpu.setBackend(backend);
    placeLoop(cpu);
    GuestAddressSet stops;
    stops.insert(0x8009FDF0);
    runSlices(state, cpu, stops);
}
void BM_CachedRecompilerRun(benchmark::State& state) { runBackend(state, brackenfold::psx::CpuBackend::CachedRecompiler); }
void BM_NativeRecompilerRun(benchmark::State& state) { runBackend(state, brackenfold::psx::CpuBackend::NativeRecompiler); }
BENCHMARK(BM_CachedRecompilerRun);
BENCHMARK(BM_NativeRecompilerRun);

// The session's interpreter loop: step one instruction at a time.
void BM_InterpreterStep(benchmark::State& state) {
    R3000Cpu cpu;
    placeLoop(cpu);
    std::uint64_t executed = 0;
    for (auto _ : state) {
        for (int i = 0; i < 65'536; ++i) {
            cpu.clearMmioTouched();
            const auto stop = cpu.step();
            benchmark::DoNotOptimize(stop);
        }
        executed += 65'536;
    }
    report(state, executed);
}
BENCHMARK(BM_InterpreterStep);

// The same loop at the high rate: every instruction asks the hook table.
void BM_InterpreterRunWithHookTable(benchmark::State& state) {
    R3000Cpu cpu;
    placeLoop(cpu);
    std::vector<brackenfold::game::GuestHook> hooks;
    for (std::uint32_t i = 0; i < 91; ++i) hooks.push_back({"bench", 0x80030000 + 0x40 * i, 0x80030008 + 0x40 * i, nullptr, nullptr});
    brackenfold::game::HookTable table;
    table.rebuild(hooks);
    table.highRate = 1;
    cpu.setHookTable(&table);
    runSlices(state, cpu, GuestAddressSet{});
}
BENCHMARK(BM_InterpreterRunWithHookTable);

} // namespace

BENCHMARK_MAIN();
