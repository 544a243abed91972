// Presentation time of a sample frame in a 1280 x 720 window (run it on a
// display: tests/support/run-with-xvfb build/bench/bench_present). The frame
// is the last one a probe of the sample disc published: its cube, clear and
// overlay with their segments and VRAM. Every iteration draws it in full (as
// a new frame does); the repeat case shows a cached picture again.
// "process_cpu_ms" is the CPU time of the whole process per presentation,
// llvmpipe's rendering threads and the calling thread together: on a loaded
// machine the wall time mostly waits for those threads to get a core.

#include <benchmark/benchmark.h>

#include <SDL.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/session/MainThreadLoop.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Session.hpp"
#include "brackenfold/host/VantoriaHost.hpp"

namespace {

using namespace brackenfold;

app::GpuFrame sampleFrame() {
    std::ostringstream sink;
    app::LoadedGame game = app::loadGame(BRACKENFOLD_SAMPLE_CUE, sink);
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "brackenfold-bench-present";
    std::filesystem::create_directories(root / "saves");
    app::Options options;
    options.probe_guest = true;
    options.interpreter_cpu = true;
    options.data_root = root;
    options.guest_budget = 60'000'000;
    std::ostringstream out, err;
    app::GuestSession session(options, &game.disc, game.executable, out, err);
    session.runGuest();
    app::GpuFrame frame = session.frameUnderConstruction();
    std::filesystem::remove_all(root);
    return frame;
}

void present(benchmark::State& state, bool repeat) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display (tests/support/run-with-xvfb)");
        return;
    }
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    const app::GpuFrame frame = sampleFrame();
    if (!frame.hasContent()) {
        state.SkipWithError("the probe published no frame");
        return;
    }
    host::VantoriaHost window("", 1280, 720, 1280, 720, false, false, false);
    const std::vector<host::PresentSegment> segments = app::presentSegments(frame);
    auto full = [&] {
        window.present(frame.vram, frame.packets, static_cast<std::int32_t>(frame.displayX),
                       static_cast<std::int32_t>(frame.displayY), static_cast<std::int32_t>(frame.displayWidth),
                       static_cast<std::int32_t>(frame.displayHeight), segments);
    };
    full();
    auto processCpu = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    };
    const double cpuBefore = processCpu();
    for (auto _ : state) {
        if (repeat) {
            window.presentRepeat();
        } else {
            full();
        }
    }
    state.counters["process_cpu_ms"] =
        state.iterations() > 0 ? (processCpu() - cpuBefore) / static_cast<double>(state.iterations()) : 0.0;
    state.counters["packets"] = static_cast<double>(frame.packets.size());
    state.counters["segments"] = static_cast<double>(frame.segments.size());
}

void BM_PresentSampleFrame1280x720(benchmark::State& state) { present(state, false); }
void BM_PresentRepeat1280x720(benchmark::State& state) { present(state, true); }

BENCHMARK(BM_PresentSampleFrame1280x720)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PresentRepeat1280x720)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
