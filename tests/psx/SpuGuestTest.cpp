// A guest program uploads a looping square wave by DMA4 through the GPU
// bridge, keys voice 0 on and later off; the host renders what it plays.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "brackenfold/psx/Spu.hpp"
#include "support/GuestProgram.hpp"

using namespace brackenfold::psx;
namespace test = brackenfold::test;

namespace {

constexpr std::uint32_t kBreak = static_cast<std::uint32_t>(GuestStopReason::Breakpoint);
constexpr std::size_t kLoopSamples = 112; // four 28-sample blocks: two high, two low

struct Machine {
    R3000Cpu cpu;
    Spu spu;
    GpuCommandBridge bridge{{}, &cpu};

    Machine() {
        bridge.setNextDevice(&spu);
        bridge.setSpuDmaSink([this](std::span<const std::uint16_t> data) { spu.dmaWrite(data); });
        cpu.attachDevice(&bridge);
    }

    // Runs to the next break and steps past it.
    void runToBreak() {
        const GuestStop stop = test::runUntilStop(cpu, 100000);
        ASSERT_EQ(stop.reason, kBreak) << guestStopReasonName(stop.reason) << " at " << std::hex << stop.pc;
        test::setPc(cpu, stop.pc + 4);
    }

    std::vector<std::int16_t> left(std::size_t frames) {
        std::vector<std::int16_t> out(2 * frames);
        spu.render(out);
        std::vector<std::int16_t> l(frames);
        for (std::size_t i = 0; i < frames; ++i) l[i] = out[2 * i];
        return l;
    }
};

std::vector<std::size_t> risingEdges(const std::vector<std::int16_t>& s) {
    std::vector<std::size_t> edges;
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] > 0) edges.push_back(i);
    return edges;
}

} // namespace

TEST(SpuGuest, SquareWaveToneHasThePitchesPeriodAndStopsAfterRelease) {
    struct Case {
        std::uint16_t pitch;
        std::size_t period; // output frames per loop of the sample
    };
    const Case cases[] = {{0x1000, kLoopSamples}, {0x0800, 2 * kLoopSamples}, {0x2000, kLoopSamples / 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pitch 0x" << std::hex << c.pitch);
        Machine m;
        ASSERT_TRUE(test::loadGuestProgram(m.cpu, "spu_square_tone"));
        m.cpu.registers().gpr[4] = c.pitch; // a0
        m.runToBreak();
        if (testing::Test::HasFatalFailure()) return;

        // The upload went through DMA4 into sound RAM at 0x1000.
        EXPECT_TRUE(m.bridge.dma4Pending());
        EXPECT_EQ(m.spu.soundRamBytes(), 64u);
        EXPECT_EQ(m.spu.soundRam()[0x1001], 0x04);
        EXPECT_EQ(m.spu.soundRam()[0x1002], 0x44);
        EXPECT_EQ(m.spu.soundRam()[0x1031], 0x03);
        EXPECT_EQ(m.spu.soundRam()[0x103F], 0xCC);
        EXPECT_EQ(m.spu.activeVoiceMask(), 1u);

        const std::size_t frames = 10 * c.period + 7;
        const auto tone = m.left(frames);
        const auto edges = risingEdges(tone);
        ASSERT_GE(edges.size(), 8u);
        for (std::size_t i = 1; i < edges.size(); ++i) EXPECT_EQ(edges[i] - edges[i - 1], c.period) << i;
        // Half the period high, half low, at the sample's level through the volumes.
        const std::size_t from = edges[1];
        const auto high = std::count_if(tone.begin() + from, tone.begin() + from + c.period,
                                        [](std::int16_t s) { return s > 8000; });
        const auto low = std::count_if(tone.begin() + from, tone.begin() + from + c.period,
                                       [](std::int16_t s) { return s < -8000; });
        EXPECT_EQ(static_cast<std::size_t>(high), c.period / 2);
        EXPECT_EQ(static_cast<std::size_t>(low), c.period / 2);

        // Key off: the linear release (shift 5, 512 a frame) fades out within
        // 64 frames, then the voice ends and the output is silent.
        m.runToBreak();
        if (testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(m.spu.keyOffCount(), 1u);
        const auto tail = m.left(200);
        EXPECT_NE(tail[0], 0);
        EXPECT_TRUE(std::all_of(tail.begin() + 64, tail.end(), [](std::int16_t s) { return s == 0; }));
        EXPECT_EQ(m.spu.activeVoiceMask(), 0u);
    }
}
