// Guest instructions per host second of a headless probe on the sample disc,
// next to the console's own rate (33,868,800 a second).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>

#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/session/Session.hpp"

namespace {

using namespace brackenfold;

void probeSample(benchmark::State& state, bool interpreter) {
    std::ostringstream sink;
    app::LoadedGame game = app::loadGame(BRACKENFOLD_SAMPLE_CUE, sink);
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "brackenfold-bench-probe";
    std::filesystem::create_directories(root / "saves");
    app::Options options;
    options.probe_guest = true;
    options.interpreter_cpu = interpreter;
    options.data_root = root;
    options.guest_budget = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t instructions = 0;
    for (auto _ : state) {
        std::ostringstream out, err;
        app::GuestSession session(options, &game.disc, game.executable, out, err);
        session.runGuest();
        instructions += session.loopState().stopRecord.executed;
    }
    state.counters["guest_instructions_per_second"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
    state.counters["console_instructions_per_second"] = app::kGuestInstructionsPerSecond;
    std::filesystem::remove_all(root);
}

void BM_ProbeSampleInterpreter(benchmark::State& state) { probeSample(state, true); }
void BM_ProbeSampleDefaultBackend(benchmark::State& state) { probeSample(state, false); }

// The budget stays inside the part of the sample that runs to completion.
// The long probe (1,000,000,000 instructions, about 30 guest seconds and 878
// published frames) is where the cost of the frames themselves shows.
BENCHMARK(BM_ProbeSampleInterpreter)->Arg(2'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbeSampleDefaultBackend)->Arg(2'000'000)->Arg(1'000'000'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
