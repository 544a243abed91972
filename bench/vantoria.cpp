// The compatibility layer under Mesa llvmpipe: one frame of 3,000 mixed
// primitives parsed, flushed and presented at 1280 x 720, the share of the
// event pump that every primitive runs, and the interrupt thread's CPU use.
// Needs a display: tests/support/run-with-xvfb build/bench_vantoria
#include "Vantoria/Vantoria.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <GL/glcorearb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The x half-float fills the low 16 bits and y the high 16, so a corner takes one word of a
// primitive.
uint32_t xy(float x, float y)
{
    return static_cast<uint32_t>(Vantr_FloatToHalf(x)) | (static_cast<uint32_t>(Vantr_FloatToHalf(y)) << 16);
}

// Red sits in the lowest byte and the command in the highest: cw(0x2C, 1, 2, 3) gives 0x2C030201.
uint32_t cw(uint8_t cmd, uint8_t r, uint8_t g, uint8_t b)
{
    return static_cast<uint32_t>(cmd) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(g) << 8 | r;
}

// The words start at byte 12, after a header that is zero except for the word count in byte 8. One
// byte holds that count, so a record may carry at most 255 words; the longest built here has 9 and
// takes 48 bytes.
std::vector<uint8_t> record(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> r(12 + 4 * words.size(), 0);
    r[8] = static_cast<uint8_t>(words.size());
    std::memcpy(r.data() + 12, words.data(), 4 * words.size());
    return r;
}

// 3,000 primitives as a game frame mixes them: textured sprites and quads
// through 4-bit and 15-bit pages, flat and gouraud polygons, lines,
// rectangles, some semi-transparent, with a few texture-page changes.
std::vector<std::vector<uint8_t>> makeFrame()
{
    std::vector<std::vector<uint8_t>> frame;
    uint32_t seed = 12345;
    // The fixed seed makes every run draw the same frame. The result is a whole number from 0 to n
    // - 1, taken from the upper half of the seed because the low bits of such a generator repeat
    // after short periods.
    auto rnd = [&](int n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<float>((seed >> 16) % static_cast<uint32_t>(n));
    };
    for (int i = 0; i < 3000; ++i) {
        const float x = rnd(300), y = rnd(220);
        const uint8_t c = static_cast<uint8_t>(rnd(256));
        // This adds 15 records to the 3,000, at i = 0, 200, 400 and so on, alternating between
        // 0xE100050C and 0xE100050A.
        if (i % 200 == 0) frame.push_back(record({0xE1000400u | ((i / 200) % 2 ? 0x10Au : 0x10Cu)}));
        switch (i % 8) {
        case 0: frame.push_back(record({cw(0x7C, 128, 128, 128), xy(x, y), 0x78000000u})); break;
        case 1:
            // Corners go top left, top right, bottom left, bottom right, not round the edge, and
            // each is followed by its texture word.
            frame.push_back(record({cw(0x2C, c, c, c), xy(x, y), 0x78000000u, xy(x + 20, y), 0x010C0010u,
                                    xy(x, y + 20), 0x00001000u, xy(x + 20, y + 20), 0x00001010u}));
            break;
        case 2: frame.push_back(record({cw(0x20, c, 0, 0), xy(x, y), xy(x + 15, y + 3), xy(x + 4, y + 18)})); break;
        case 3:
            frame.push_back(record({cw(0x38, c, 0, 0), xy(x, y), cw(0, 0, c, 0), xy(x + 12, y), cw(0, 0, 0, c),
                                    xy(x, y + 12), cw(0, c, c, 0), xy(x + 12, y + 12)}));
            break;
        case 4: frame.push_back(record({cw(0x40, c, c, 0), xy(x, y), xy(x + 30, y + 7)})); break;
        case 5: frame.push_back(record({cw(0x62, 0, c, c), xy(x, y), xy(16, 10)})); break;
        case 6: frame.push_back(record({cw(0x74, 128, 128, 128), xy(x, y), 0x78000808u})); break;
        default: frame.push_back(record({cw(0x30, c, 0, 0), xy(x, y), cw(0, 0, c, 0), xy(x + 9, y), cw(0, 0, 0, c), xy(x, y + 9)})); break;
        }
    }
    return frame;
}

struct Layer {
    Layer()
    {
        Vantr_CreateHidden = 1;
        Vantr_Initialise("vantr_bench", 1280, 720, 0);
        Vantr_DisplayEnv d;
        Vantr_InitDisplayEnv(&d, 0, 0, 320, 240);
        Vantr_ApplyDisplayEnv(&d);
        Vantr_ApplyDisplayEnv(&d);
        Vantr_DrawEnv e;
        Vantr_InitDrawEnv(&e, 0, 0, 320, 240);
        Vantr_ApplyDrawEnv(&e);
        // The largest value is 13805, so bit 15 stays clear, and the "| 1" keeps every word from
        // being 0, which PlayStation hardware treats as a transparent texel.
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 1024; ++x) Vantr_VRAM[y][x] = static_cast<uint16_t>((x * 7 + y * 13) | 1);
        Vantr_VRAMDirty = 1;
    }
    ~Layer() { Vantr_Shutdown(); }
};

// The layer is set up by the first benchmark that runs, shared by the later ones, and shut down at
// program exit.
Layer& layer()
{
    static Layer instance;
    return instance;
}

using FinishFn = void (*)();

void BM_Frame3000Primitives(benchmark::State& state)
{
    layer();
    if (!Vantr_Window) {
        state.SkipWithError("no window (run under tests/support/run-with-xvfb)");
        return;
    }
    auto finish = reinterpret_cast<FinishFn>(SDL_GL_GetProcAddress("glFinish"));
    auto frame = makeFrame();
    for (auto _ : state) {
        for (auto& r : frame) Vantr_DrawPrimitive(r.data(), r.size());
        GR_FlushScene();
        Vantr_EndScene();
        GR_PresentFramebuffer();
        GR_SwapWindow();
        // glFinish waits until the rendering is complete; without it the time could cover little
        // more than queueing the commands.
        finish();
    }
    state.counters["primitives"] = 3000;
}
BENCHMARK(BM_Frame3000Primitives)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Parse3000Primitives(benchmark::State& state)
{
    layer();
    auto frame = makeFrame();
    for (auto _ : state) {
        ResetSplits();
        for (auto& r : frame) ParsePrimitivesLinkedList(r.data(), 1, r.size());
        benchmark::DoNotOptimize(Vantr_VertexCount);
    }
    // Nothing parsed here is drawn, so the state is reset once more for whichever benchmark
    // follows.
    ResetSplits();
}
BENCHMARK(BM_Parse3000Primitives)->Unit(benchmark::kMillisecond);

// The event pump as Vantr_DrawPrimitive runs it, 3,000 times (one frame's worth).
void BM_EventPump3000(benchmark::State& state)
{
    layer();
    for (auto _ : state)
        for (int i = 0; i < 3000; ++i) Vantr_Sys_PollEvents();
}
// The reported time covers 3,000 calls: 3 ms means 1 microsecond a call.
BENCHMARK(BM_EventPump3000)->Unit(benchmark::kMillisecond);

// Finds the thread by its name in /proc and returns the first number of its schedstat, the
// nanoseconds spent on a CPU. The result is 0 when the directory can't be opened or no thread
// matches.
uint64_t threadCpuNs(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    uint64_t ns = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::ifstream(base + "/comm") >> comm;
        if (comm != name) continue;
        std::ifstream(base + "/schedstat") >> ns;
    }
    closedir(dir);
    return ns;
}

// CPU time of the "vantr_intr" thread over two seconds of wall time.
void BM_InterruptThreadCpu(benchmark::State& state)
{
    layer();
    double share = 0;
    for (auto _ : state) {
        const uint64_t before = threadCpuNs("vantr_intr");
        // Unsigned subtraction keeps the difference right across a wrap: from 0xFFFFFFF0 to 0x10
        // is 32 ticks.
        const uint32_t ticks = Vantr_Sys_IntrTickCount();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // The sleep may last longer than asked, so the measured time is the divisor.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // For example, 20,000,000 ns over 2 s is 1 percent.
        share = static_cast<double>(threadCpuNs("vantr_intr") - before) / 1e9 / wall * 100.0;
        state.counters["ticks_per_s"] = (Vantr_Sys_IntrTickCount() - ticks) / wall;
    }
    state.counters["cpu_percent_of_core"] = share;
}
// One iteration is fixed because a sleeping thread uses almost no CPU time, and the library would
// otherwise keep adding two-second rounds.
BENCHMARK(BM_InterruptThreadCpu)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
