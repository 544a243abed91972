// Cost of mixing one vertical blank of sound (735 frames at 60 Hz) with all
// 24 voices playing and the reverb writing its work area. The counter
// "blank_percent" is the share of the 16.7 ms blank that it takes, in
// CPU time of the rendering thread.

#include <benchmark/benchmark.h>

#include <time.h>
#include <vector>

#include "brackenfold/psx/Spu.hpp"

using namespace brackenfold::psx;

namespace {

constexpr std::size_t kFramesPerBlank = 735;
constexpr double kBlankSeconds = 1.0 / 60.0;

// CPU time of this thread: the cost the guest thread pays, whatever else the
// machine is running.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void setUp(Spu& spu) {
    // A looping noisy sample per voice, with varied filters and shifts.
    auto& ram = spu.soundRam();
    std::uint32_t seed = 12345;
    for (std::uint32_t v = 0; v < kSpuVoiceCount; ++v) {
        const std::uint32_t start = 0x1000 + v * 0x800;
        for (std::uint32_t b = 0; b < 0x80; ++b) {
            const std::uint32_t a = start + 16 * b;
            ram[a] = static_cast<std::uint8_t>(((b % 5) << 4) | (4 + b % 8));
            ram[a + 1] = b == 0 ? 0x04 : (b == 0x7F ? 0x03 : 0x00);
            for (int i = 2; i < 16; ++i) {
                seed = seed * 1103515245u + 12345u;
                ram[a + i] = static_cast<std::uint8_t>(seed >> 16);
            }
        }
        const std::uint32_t base = kSpuBase + 16 * v;
        spu.write(base + 0x0, 2, 0x1000);
        spu.write(base + 0x2, 2, 0x1000);
        spu.write(base + 0x4, 2, 0x0800 + 0x180 * v); // pitches 0x800..0x2A80
        spu.write(base + 0x6, 2, start / 8);
        spu.write(base + 0x8, 2, 0x000F);
        spu.write(base + 0xA, 2, 0x0000);
    }
    const std::uint16_t reverb[32] = {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0,
                                      0x5280, 0x4EC0, 0x0904, 0x076B, 0x0824, 0x065F, 0x07A2, 0x0616,
                                      0x076C, 0x05ED, 0x05EC, 0x042E, 0x050F, 0x0305, 0x0462, 0x02B7,
                                      0x042F, 0x0265, 0x03A1, 0x0218, 0x02B7, 0x01E3, 0x8000, 0x8000};
    for (std::uint32_t r = 0; r < 32; ++r) spu.write(kSpuBase + 0x1C0 + 2 * r, 2, reverb[r]);
    spu.write(kSpuBase + 0x1A2, 2, 0xE128);
    spu.write(kSpuBase + 0x180, 4, 0x3FFF3FFF);
    spu.write(kSpuBase + 0x184, 4, 0x20002000);
    spu.write(kSpuBase + 0x198, 4, 0x00FFFFFF);
    spu.write(kSpuBase + 0x1AA, 2, 0xC080);
    spu.write(kSpuBase + 0x188, 4, 0x00FFFFFF);
}

void BM_SpuRenderOneBlank(benchmark::State& state) {
    Spu spu;
    setUp(spu);
    std::vector<std::int16_t> out(2 * kFramesPerBlank);
    spu.render(out); // past the attack
    double seconds = 0.0;
    for (auto _ : state) {
        const double t0 = threadCpuSeconds();
        spu.render(out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        seconds += threadCpuSeconds() - t0;
    }
    if (spu.activeVoiceMask() != 0xFFFFFF) state.SkipWithError("not every voice stayed active");
    if (state.iterations() > 0)
        state.counters["blank_percent"] = 100.0 * seconds / static_cast<double>(state.iterations()) / kBlankSeconds;
}
BENCHMARK(BM_SpuRenderOneBlank)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
