// Movie playback in a 1280 x 720 window (run it on a display:
// tests/support/run-with-xvfb build/bench/bench_movie_present). The player
// runs the 4-second sample movie on a clock that moves only when it waits, so
// it never sleeps: each frame costs what decoding ahead, uploading the frame
// and presenting it fitted 4:3 cost. "frame_time_fraction" is that per frame
// over the 1/15 s a frame is shown at 15 fps (below 1 keeps up; the rest is
// the margin).

#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <vector>

#include "brackenfold/host/MoviePlayback.hpp"
#include "brackenfold/host/VantoriaHost.hpp"
#include "movie_writer/MovieWriter.hpp"

namespace {

using namespace brackenfold;

const std::vector<std::uint8_t>& sampleMovie() {
    static const std::vector<std::uint8_t> movie = movie::makeSampleMovie(4);
    return movie;
}

constexpr double kFrameSeconds = 1.0 / 15.0;

void playAt(benchmark::State& state, std::int32_t width, std::int32_t height) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display (tests/support/run-with-xvfb)");
        return;
    }
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    host::VantoriaHost window("", width, height, width, height, false, false, false);
    std::int64_t clock = 0;
    std::uint64_t frames = 0;
    host::MoviePlaybackHooks hooks;
    hooks.showFrame = [&](const media::StrVideoFrame& frame) {
        window.showMovieFrame(frame.width, frame.height, frame.rgba);
        ++frames;
    };
    hooks.redrawLastFrame = [] {};
    hooks.readPad = [] { return std::uint16_t{0xFFFF}; };
    hooks.now = [&] { return clock; };
    hooks.sleepFor = [&](std::int64_t ns) { clock += ns; };
    std::ostringstream sink;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::uint8_t> copy = sampleMovie();
        state.ResumeTiming();
        host::playMovieStream("SAMPLE.STR", std::move(copy), false, {}, hooks, sink);
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["frame_time_fraction"] = benchmark::Counter(
        static_cast<double>(frames) * kFrameSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MoviePlayback1280x720(benchmark::State& state) { playAt(state, 1280, 720); }
void BM_MoviePlayback640x480(benchmark::State& state) { playAt(state, 640, 480); }

BENCHMARK(BM_MoviePlayback1280x720)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_MoviePlayback640x480)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
