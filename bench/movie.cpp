// Movie decoding speed. The figure that matters is "frame_time_fraction":
// decoding time per frame divided by the frame's display time at 15 fps
// (target: under 0.05).

#include "brackenfold/media/MdecDecoder.hpp"
#include "brackenfold/media/StrMovieDecoder.hpp"
#include "movie_writer/MovieWriter.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace brackenfold;

const std::vector<uint8_t>& sampleMovie() {
    static const std::vector<uint8_t> movie = movie::makeSampleMovie(4);
    return movie;
}

constexpr double kFrameSeconds = 1.0 / 15.0;

// The whole movie through the movie decoder: pictures, colour conversion and
// sound, as the player asks for them.
void BM_MovieDecodeWhole(benchmark::State& state) {
    const std::vector<uint8_t>& movie = sampleMovie();
    uint64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<uint8_t> copy = movie;
        state.ResumeTiming();
        auto decoder = media::StrMovieDecoder::create(std::move(copy));
        while (auto packet = decoder->nextPacket()) {
            frames += packet->index() == 0 ? 1 : 0;
            benchmark::DoNotOptimize(packet);
        }
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["frame_time_fraction"] = benchmark::Counter(
        static_cast<double>(frames) * kFrameSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MovieDecodeWhole)->Unit(benchmark::kMillisecond);

// One MDEC frame on its own (bitstream, IDCT, colour conversion).
void BM_MdecFrame(benchmark::State& state) {
    const auto picture = movie::rgbToYCbCr(movie::testCardRgb(7));
    const std::vector<uint8_t> frame = movie::encodeMdecPicture(picture, static_cast<uint16_t>(state.range(0)));
    media::MdecDecoder decoder;
    std::vector<uint8_t> rgba(media::MdecDecoder::kOutputSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(decoder.decodeFrame(rgba, frame));
    }
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    state.counters["frame_time_fraction"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MdecFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
