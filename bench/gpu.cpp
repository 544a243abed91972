// GPU path throughput: packet assembly, image uploads and DMA2 walks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "brackenfold/psx/Gp0Assembler.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

using namespace brackenfold::psx;

namespace {

// A frame-like mix: environment words, textured and shaded polygons, sprites.
std::vector<std::uint32_t> primitiveStream() {
    std::vector<std::uint32_t> words;
    // Each pass adds 22 words in four packets of 1, 9, 8 and 4 words. The parameter counts must
    // fit the commands 0xE1, 0x2C, 0x38 and 0x64, or the assembler would take the next command
    // word for a parameter.
    for (int i = 0; i < 1000; ++i) {
        words.push_back(0xE1000600);
        words.push_back(0x2C808080);
        for (int k = 0; k < 8; ++k) words.push_back(0x00100010 + k);
        words.push_back(0x38FF0000);
        for (int k = 0; k < 7; ++k) words.push_back(0x00200020 + k);
        words.push_back(0x64808080);
        for (int k = 0; k < 3; ++k) words.push_back(0x00080008 + k);
    }
    return words;
}

void Gp0PrimitiveWords(benchmark::State& state) {
    const std::vector<std::uint32_t> words = primitiveStream();
    std::uint64_t seen = 0;
    Gp0Assembler gp0([&](std::span<const std::uint32_t> p) { seen += p.size(); });
    for (auto _ : state) {
        for (std::uint32_t w : words) gp0.writeGp0(w);
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words.size()));
}
BENCHMARK(Gp0PrimitiveWords);

// A 320 x 240 movie frame upload.
void Gp0Upload320x240(benchmark::State& state) {
    Gp0Assembler gp0;
    for (auto _ : state) {
        gp0.writeGp0(0xA0000000);
        gp0.writeGp0(0x00000000);
        // Height goes in the high half and width in the low half. At two 16-bit pixels per word
        // the image needs 320 * 240 / 2 = 38,400 data words.
        gp0.writeGp0((240u << 16) | 320u);
        for (std::uint32_t i = 0; i < 320 * 240 / 2; ++i) gp0.writeGp0(i * 0x00010001u);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 320 * 240));
}
BENCHMARK(Gp0Upload320x240);

// An ordering table of 4,096 entries holding 2,000 four-word packets, cleared
// by DMA6 and sent by a linked-list DMA2 into the assembler.
void Dma2OrderingTable(benchmark::State& state) {
    R3000Cpu cpu;
    Gp0Assembler gp0;
    GpuCommandBridge bridge([&](bool gp1, std::uint32_t w) { if (!gp1) gp0.writeGp0(w); }, &cpu);
    cpu.attachDevice(&bridge);
    constexpr std::uint32_t ot = 0x100000, entries = 4096, packets = 0x120000;
    for (auto _ : state) {
        // DMA6 writes downwards from the address it is given, so it starts at the last entry,
        // 0x103FFC, and links each entry to the one below it. Every iteration clears again because
        // the packets overwrite their slots.
        cpu.write32(0xBF8010E0, ot + 4 * (entries - 1));
        cpu.write32(0xBF8010E4, entries);
        cpu.write32(0xBF8010E8, 0x11000002);
        for (std::uint32_t i = 0; i < 2000; ++i) {
            // 7 and 4,096 share no factor, so the 2,000 slots are all different; i = 586 wraps
            // round to slot 6.
            const std::uint32_t slot = ot + 4 * ((i * 7) % entries);
            const std::uint32_t packet = packets + 20 * i;
            std::uint32_t link = 0;
            cpu.read32(0x80000000 | slot, &link);
            // The header takes over the slot's old link before the slot is pointed at the packet.
            // In the other order the packet would link to itself and the walk would not end.
            cpu.write32(0x80000000 | packet, (4u << 24) | (link & 0xFFFFFF));
            cpu.write32(0x80000000 | (packet + 4), 0x20FF0000);
            cpu.write32(0x80000000 | (packet + 8), 0x00100010);
            cpu.write32(0x80000000 | (packet + 12), 0x00100040);
            cpu.write32(0x80000000 | (packet + 16), 0x00400010);
            cpu.write32(0x80000000 | slot, packet);
        }
        // The walk starts at the highest entry because the links run down through the table.
        cpu.write32(0xBF8010A0, ot + 4 * (entries - 1));
        cpu.write32(0xBF8010A8, 0x01000401);
    }
    state.counters["packets"] = static_cast<double>(gp0.decodedPackets());
}
BENCHMARK(Dma2OrderingTable);

} // namespace

BENCHMARK_MAIN();
