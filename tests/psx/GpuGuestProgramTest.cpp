// Guest programs assembled with the mipsel toolchain drive the GPU ports and
// DMA through the interpreter, as the game does; the bridge feeds the
// assembler as the session wires them.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "brackenfold/psx/Gp0Assembler.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"

using namespace brackenfold::psx;

namespace {

using Packet = std::vector<std::uint32_t>;

// Lets a test see what a guest program sent. The bridge hands over one word at a time: GP1 words
// are recorded as they come, GP0 words go to the assembler, whose packets are copied into the
// vector because a span owns nothing. The callbacks hold this and cpu is given the bridge's
// address, so an instance must stay where it was built.
struct GuestGpu {
    GuestGpu()
        : assembler([this](std::span<const std::uint32_t> p) { packets.emplace_back(p.begin(), p.end()); }),
          bridge([this](bool gp1, std::uint32_t w) {
              if (gp1) {
                  gp1Words.push_back(w);
              } else {
                  assembler.writeGp0(w);
              }
          }, &cpu) {
        cpu.setBackend(CpuBackend::Interpreter);
        cpu.attachDevice(&bridge);
        assembler.setCopyEnabled(true);
    }

    // The load check is an EXPECT because ASSERT cannot be used in a function that returns a
    // value. A failed load therefore still runs, and callers must assert on the stop reason before
    // trusting anything else.
    GuestStop run(const char* program) {
        EXPECT_TRUE(brackenfold::test::loadGuestProgram(cpu, program)) << program;
        return brackenfold::test::runUntilStop(cpu, 1'000'000);
    }

    std::uint32_t ramWord(std::uint32_t address) {
        std::uint32_t v = 0;
        EXPECT_TRUE(cpu.read32(address, &v));
        return v;
    }

    // Declared first because the bridge's constructor takes its address; the vectors likewise
    // precede the two objects whose callbacks fill them.
    R3000Cpu cpu;
    std::vector<Packet> packets;
    std::vector<std::uint32_t> gp1Words;
    Gp0Assembler assembler;
    GpuCommandBridge bridge;
};

TEST(GpuGuestProgram, OrderingTableLinkedListReachesTheSinkInOrder) {
    GuestGpu g;
    const GuestStop stop = g.run("gpu_ordering_table");
    ASSERT_EQ(stop.stopReason(), GuestStopReason::Breakpoint) << std::hex << stop.pc;

    // Slot 7 first, the later of two packets in slot 5 before the earlier,
    // the polyline without its terminator.
    const std::vector<Packet> expected = {
        {0xE1000600},
        {0x02123456, 0x00000000, 0x00F00140},
        {0x20FF0000, 0x00100010, 0x00100040, 0x00400010},
        {0x58FF0000, 0x00050005, 0x0000FF00, 0x00500005, 0x000000FF, 0x00500050},
        {0x2800FF00, 0x00200020, 0x00200060, 0x00600020, 0x00600060},
    };
    EXPECT_EQ(g.packets, expected);
    EXPECT_EQ(g.gp1Words, (std::vector<std::uint32_t>{0x00000000, 0x0503C000}));

    EXPECT_EQ(g.bridge.dma2Transfers(), 1u);
    EXPECT_EQ(g.bridge.dma2LinkedListTransfers(), 1u);
    // The polyline counts 7 here but 6 in its packet: its terminator travels through DMA and is
    // then dropped.
    EXPECT_EQ(g.bridge.dma2LinkedCommands(), 1u + 3 + 4 + 7 + 5);
    EXPECT_EQ(g.bridge.dma2BlockTransfers(), 0u);
    EXPECT_EQ(g.bridge.commandCount(), 2u + 20);
    EXPECT_EQ(g.bridge.lastWord(), 0x00600060u);
    EXPECT_EQ(g.bridge.displayX(), 0u);
    // 0x0503C000 carries Y from bit 10 up: 0x3C000 >> 10 = 240.
    EXPECT_EQ(g.bridge.displayY(), 240u);
    EXPECT_EQ(g.cpu.registers().gpr[2], 0x00000401u); // CHCR as the guest read it back

    EXPECT_EQ(g.assembler.decodedPackets(), 5u);
    // The three polygon and line packets; the fill (0x02) counts as neither primitive nor
    // environment.
    EXPECT_EQ(g.assembler.decodedPrimitives(), 3u);
    EXPECT_EQ(g.assembler.decodedEnvironment(), 1u);

    // Untouched slots still hold the links DMA6 wrote; slot 0 ends the list
    // through its packet.
    EXPECT_EQ(g.ramWord(0x800F0018), 0x000F0014u);
    // Slots are 4 bytes apart and each untouched one links to the slot below, with a zero word
    // count in the top byte.
    EXPECT_EQ(g.ramWord(0x800F0010), 0x000F000Cu);
    EXPECT_EQ(g.ramWord(0x800F0004), 0x000F0000u);
    const std::uint32_t slot0 = g.ramWord(0x800F0000);
    EXPECT_EQ(slot0 >> 24, 0u);
    // Or-ing in 0x80000000 turns the 24-bit link into a KSEG0 address. The header there says five
    // words and end of list, which fits the quad that arrives last.
    EXPECT_EQ(g.ramWord(0x80000000 | slot0), 0x05FFFFFFu);
}

TEST(GpuGuestProgram, UploadAndCopyPutTheImageInBothPlaces) {
    GuestGpu g;
    const GuestStop stop = g.run("gpu_upload_copy");
    ASSERT_EQ(stop.stopReason(), GuestStopReason::Breakpoint) << std::hex << stop.pc;

    // Gives each position its own value, for example (3, 5) becomes 0x1400 | 0x60 | 6 = 0x1466, so
    // swapped axes or a shifted row would show.
    auto pixel = [](std::uint32_t x, std::uint32_t y) { return static_cast<std::uint16_t>((y << 10) | (x << 5) | (x ^ y)); };
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
            ASSERT_EQ(g.assembler.pixel(64 + x, 32 + y), pixel(x, y)) << x << "," << y;
            ASSERT_EQ(g.assembler.pixel(300 + x, 200 + y), pixel(x, y)) << x << "," << y;
        }
    }
    // Nothing outside the two rectangles.
    std::size_t nonZero = 0;
    for (std::uint16_t v : g.assembler.vramSpan()) nonZero += v != 0;
    EXPECT_EQ(nonZero, 2u * 256 - 2); // pixel (0, 0) is 0 in both

    // The upload's packet is its three header words; the pixel data goes to VRAM and not to the
    // sink.
    EXPECT_EQ(g.packets, (std::vector<Packet>{{0xE6000000},
                                              {0xA0000000, 0x00200040, 0x00100010},
                                              {0x80000000, 0x00200040, 0x00C8012C, 0x00100010}}));
    EXPECT_EQ(g.bridge.dma2Transfers(), 1u);
    EXPECT_EQ(g.bridge.dma2BlockTransfers(), 1u);
    // 256 pixels at two per word, sent as 8 blocks of 16 words, which is what the BCR value below
    // holds.
    EXPECT_EQ(g.bridge.dma2BlockCommands(), 128u);
    EXPECT_EQ(g.bridge.dma2LinkedListTransfers(), 0u);
    // Mask setting and upload header (1 + 3), pixel data, the copy's four words, and one word that
    // yields no packet.
    EXPECT_EQ(g.bridge.commandCount(), 4u + 128 + 4 + 1);
    EXPECT_EQ(g.bridge.dma2Bcr(), 0x00080010u);
    EXPECT_EQ(g.bridge.dma2Chcr(), 0x00000201u);
    EXPECT_EQ(g.assembler.imageUploads(), 1u);
    EXPECT_EQ(g.assembler.imagePixels(), 256u);
    EXPECT_EQ(g.assembler.vramCopies(), 1u);
    EXPECT_EQ(g.assembler.vramCopiesApplied(), 1u);
    EXPECT_EQ(g.assembler.vramGeneration(), 2u);
    EXPECT_EQ(g.assembler.decodedPackets(), 3u);
    EXPECT_EQ(g.assembler.decodedEnvironment(), 1u);
    EXPECT_EQ(g.assembler.largestUpload(), (VramRect{64, 32, 16, 16}));
}

} // namespace
