/*
 * Exercises a GpuCommandBridge through R3000Cpu loads and stores on the I/O window, and in a few
 * places by calling its read and write directly. The fixture attaches the bridge to the CPU and
 * collects what its callbacks deliver: GP words, linked-list starts and register traces. A typical
 * transfer test fills RAM, stores MADR and BCR, then stores CHCR; the transfer runs inside that
 * last store, so results can be checked on the next line. Later tests cover a chained device,
 * copying, and saving and loading state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

using namespace brackenfold::psx;
using brackenfold::core::StateBytes;
using brackenfold::core::StateReader;

namespace {

constexpr std::uint32_t kIo = 0xBF800000; // uncached view of the I/O window
// The CHCR store is what starts a channel, so MADR and BCR have to be in place before it. The
// bridge itself is handed physical addresses: a store to 0xBF8010A8 reaches it as 0x1F8010A8, the
// form used where tests call it directly.
constexpr std::uint32_t kDma2Madr = kIo | 0x10A0, kDma2Bcr = kIo | 0x10A4, kDma2Chcr = kIo | 0x10A8;
constexpr std::uint32_t kDma4Madr = kIo | 0x10C0, kDma4Bcr = kIo | 0x10C4, kDma4Chcr = kIo | 0x10C8;
constexpr std::uint32_t kDma6Madr = kIo | 0x10E0, kDma6Bcr = kIo | 0x10E4, kDma6Chcr = kIo | 0x10E8;
constexpr std::uint32_t kGp0 = kIo | 0x1810, kGp1 = kIo | 0x1814;

// Bit 24 starts the transfer, bit 0 means from RAM, and bits 9..10 hold the sync mode. Here (0x401
// >> 9) & 3 is 2, a linked list; 0x201 gives mode 1, sized blocks; 0x001 gives mode 0, a burst.
constexpr std::uint32_t kListFromRam = 0x01000401;
constexpr std::uint32_t kBlockFromRam = 0x01000201;
constexpr std::uint32_t kBurstFromRam = 0x01000001;

// The defaulted comparison covers both fields, so an equal value sent to the wrong port still
// fails an EXPECT_EQ.
struct Word {
    bool gp1;
    std::uint32_t value;
    bool operator==(const Word&) const = default;
};

// A machine with the bridge as its first device, recording every GP word.
class GpuBridge : public ::testing::Test {
protected:
    // The callbacks capture this, so they append to the fixture's own members. The bridge also
    // takes the CPU's address, since DMA reads RAM through it.
    GpuBridge()
        : bridge([this](bool gp1, std::uint32_t w) { words.push_back({gp1, w}); }, &cpu,
                 [this] { ++listStarts; },
                 [this](std::uint32_t m, std::uint32_t b, std::uint32_t c) { traces.push_back({m, b, c}); }) {
        cpu.attachDevice(&bridge);
    }

    // Takes a RAM offset and adds 0x80000000 to reach it through the CPU. The ASSERT leaves only
    // this helper when it fails; the calling test carries on.
    void poke(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(cpu.write32(address | 0x80000000, value)); }
    // Returns a value, so it has to use EXPECT: the ASSERT macros compile only in functions
    // returning void. A failed read yields 0.
    std::uint32_t peek(std::uint32_t address) {
        std::uint32_t v = 0;
        EXPECT_TRUE(cpu.read32(address | 0x80000000, &v));
        return v;
    }
    // Unlike poke, this takes the complete CPU address, as the register constants already include
    // their segment.
    void store(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(cpu.write32(address, value)); }
    std::uint32_t load(std::uint32_t address) {
        std::uint32_t v = 0;
        EXPECT_TRUE(cpu.read32(address, &v));
        return v;
    }
    // Also checks that no GP1 word was recorded, so a test using this proves that the DMA data
    // went to GP0 only.
    std::vector<std::uint32_t> gp0Values() const {
        std::vector<std::uint32_t> out;
        for (const auto& w : words) {
            EXPECT_FALSE(w.gp1);
            out.push_back(w.value);
        }
        return out;
    }
    // Sets MADR first because the CHCR store walks the list before it returns. BCR is left as it
    // was.
    void startList(std::uint32_t madr) {
        store(kDma2Madr, madr);
        store(kDma2Chcr, kListFromRam);
    }

    // The bridge is declared last so that it is built after the CPU and the containers its
    // callbacks use, and destroyed before them.
    R3000Cpu cpu;
    std::vector<Word> words;
    int listStarts = 0;
    std::vector<std::array<std::uint32_t, 3>> traces;
    GpuCommandBridge bridge;
};

TEST_F(GpuBridge, Gp1CommandsSetStatusDisplayAndAllReachTheSink) {
    EXPECT_EQ(load(kGp1), 0x1C000000u);
    // The rows run in order on one bridge, so each expects what earlier rows left behind. The
    // display position, for example, survives both the info request and the reset.
    struct Case {
        std::uint32_t word;
        std::uint32_t status, displayX, displayY, displayMode;
    };
    // The low two bits of a 0x04 command land in status bits 29..30: 2 << 29 is 0x40000000, which
    // turns 0x1C000000 into 0x5C000000. A 0x05 command holds X in bits 0..9 and Y in bits 10..18,
    // hence the limits 0x3FF and 0x1FF.
    const Case cases[] = {
        {0x04000002, 0x5C000000, 0, 0, 0},
        {0x04000001, 0x3C000000, 0, 0, 0},
        {0x040000FF, 0x7C000000, 0, 0, 0}, // only bits 0..1 count
        {0x05000000 | (200 << 10) | 320, 0x7C000000, 320, 200, 0},
        {0x05FFFFFF, 0x7C000000, 0x3FF, 0x1FF, 0},
        {0x08000177, 0x7C000000, 0x3FF, 0x1FF, 0x77},
        {0x10000007, 0x7C000000, 0x3FF, 0x1FF, 0x77}, // info request: no effect here
        {0x00000000, 0x1C000000, 0x3FF, 0x1FF, 0x77}, // reset: status only
    };
    std::uint64_t count = 0;
    for (const auto& c : cases) {
        store(kGp1, c.word);
        ++count;
        EXPECT_EQ(load(kGp1), c.status) << std::hex << c.word;
        EXPECT_EQ(bridge.displayX(), c.displayX) << std::hex << c.word;
        EXPECT_EQ(bridge.displayY(), c.displayY) << std::hex << c.word;
        EXPECT_EQ(bridge.displayMode(), c.displayMode) << std::hex << c.word;
        // Must stop the test on failure, because back() on an empty vector is undefined.
        ASSERT_EQ(words.size(), count);
        EXPECT_EQ(words.back(), (Word{true, c.word}));
        EXPECT_EQ(bridge.lastWord(), c.word);
        EXPECT_TRUE(bridge.lastWasGp1());
    }
    store(kGp0, 0xE1000123);
    EXPECT_EQ(words.back(), (Word{false, 0xE1000123}));
    EXPECT_FALSE(bridge.lastWasGp1());
    // The counter covers both ports: eight GP1 words from the table plus this one GP0 word make
    // nine.
    EXPECT_EQ(bridge.commandCount(), count + 1);
    EXPECT_EQ(load(kGp0), 0u); // GPUREAD never returns data
}

TEST_F(GpuBridge, SinkSeesGp1StatusBeforeItChanges) {
    // The sink runs between the display update and the status update.
    std::vector<std::uint32_t> seen;
    // The sink reads the bridge that is calling it, which works because it runs only on a write,
    // after construction has finished. The second write is what shows the first one's status
    // change, 0x5C000000.
    GpuCommandBridge b([&](bool, std::uint32_t) {
        std::uint32_t s = 0;
        b.read(0x1F801814, 4, &s);
        seen.push_back(s);
    }, &cpu);
    b.write(0x1F801814, 4, 0x04000002);
    b.write(0x1F801814, 4, 0x00000000);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x1C000000, 0x5C000000}));
}

TEST_F(GpuBridge, NarrowAndUnknownAccessesAreLeftToTheBus) {
    std::uint32_t v = 0;
    // A false return means the access was not taken, leaving the bus to handle it. Only 4-byte
    // accesses to the GPU ports are accepted.
    EXPECT_FALSE(bridge.read(0x1F801814, 2, &v));
    EXPECT_FALSE(bridge.read(0x1F801810, 1, &v));
    EXPECT_FALSE(bridge.write(0x1F801810, 2, 0x1234));
    EXPECT_FALSE(bridge.read(0x1F8010F0, 4, &v)); // DPCR is plain storage
    EXPECT_FALSE(bridge.write(0x1F8010F4, 4, 1)); // DICR too
    EXPECT_FALSE(bridge.read(0x1F801080, 4, &v)); // DMA0 is not ours
    // Through the bus a 16-bit GP0 store lands in the backing store instead.
    ASSERT_TRUE(cpu.write16(kGp0, 0xBEEF));
    EXPECT_TRUE(words.empty());
    // The backing store is indexed from 0x1F801000, so GP0 at 0x1810 is offset 0x810. Bytes are
    // little-endian, which puts the low byte 0xEF of 0xBEEF first.
    EXPECT_EQ(cpu.ioBacking()[0x810], 0xEF);
    ASSERT_TRUE(cpu.write32(kIo | 0x10F0, 0x07654321));
    EXPECT_EQ(load(kIo | 0x10F0), 0x07654321u);
}

TEST_F(GpuBridge, DmaRegistersStoreMaskedValues) {
    struct Case { std::uint32_t address, written, readBack; };
    // MADR keeps 24 bits, BCR keeps all 32, and CHCR reads back without bit 24. No row sets both
    // the start bit and the from-RAM bit, so the table can run without moving data.
    const Case cases[] = {
        {kDma2Madr, 0xFF123456, 0x00123456}, {kDma2Bcr, 0xFFFFFFFF, 0xFFFFFFFF},
        {kDma2Chcr, 0x01000400, 0x00000400}, // start bit without direction: stored, no transfer
        {kDma4Madr, 0x80ABCDEF, 0x00ABCDEF}, {kDma4Bcr, 0x12345678, 0x12345678},
        {kDma6Madr, 0xA0000010, 0x00000010}, {kDma6Bcr, 0x00010002, 0x00010002},
        {kDma6Chcr, 0x00000002, 0x00000002},
    };
    for (const auto& c : cases) {
        store(c.address, c.written);
        EXPECT_EQ(load(c.address), c.readBack) << std::hex << c.address;
    }
    EXPECT_EQ(bridge.dma2Transfers(), 0u);
    EXPECT_TRUE(words.empty());
}

// A three-node list in RAM, in an order different from its addresses.
TEST_F(GpuBridge, LinkedListSendsPayloadsInListOrder) {
    // A node's header has its payload word count in bits 24..31 and the next node's address in
    // bits 0..23; the payload follows directly.
    poke(0x2000, 0x02003000); // 2 words, next 0x3000
    poke(0x2004, 0xA1);
    poke(0x2008, 0xA2);
    poke(0x3000, 0x01001000);
    poke(0x3004, 0xB1);
    poke(0x1000, 0x03FFFFFF); // 3 words, end
    poke(0x1004, 0xC1);
    poke(0x1008, 0xC2);
    poke(0x100C, 0xC3);
    store(kDma2Bcr, 0);
    startList(0x80002000); // MADR keeps only its low 24 bits
    EXPECT_EQ(gp0Values(), (std::vector<std::uint32_t>{0xA1, 0xA2, 0xB1, 0xC1, 0xC2, 0xC3}));
    EXPECT_EQ(load(kDma2Chcr), 0x00000401u); // start bit reads back clear
    EXPECT_EQ(bridge.dma2Transfers(), 1u);
    EXPECT_EQ(bridge.dma2LinkedListTransfers(), 1u);
    // Only payload words count as commands, 2 + 1 + 3 = 6; the three headers are never sent.
    EXPECT_EQ(bridge.dma2LinkedCommands(), 6u);
    EXPECT_EQ(bridge.dma2BlockTransfers(), 0u);
    EXPECT_EQ(bridge.commandCount(), 6u);
    EXPECT_EQ(bridge.lastWord(), 0xC3u);
    EXPECT_TRUE(bridge.dma2Started());
    EXPECT_EQ(listStarts, 1);
    ASSERT_EQ(traces.size(), 1u);
    // The trace reports MADR already masked, then BCR, then CHCR with its start bit already
    // cleared: 0x01000401 arrives as 0x00000401.
    EXPECT_EQ(traces[0], (std::array<std::uint32_t, 3>{0x002000, 0, 0x00000401}));
}

TEST_F(GpuBridge, LinkedListEndAndLoopRules) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ram;
        std::uint32_t madr;
        std::vector<std::uint32_t> sent;
    };
    // A node's payload goes out before its link is judged, so an end marker or a repeated node
    // never suppresses the current payload. Links are reduced with 0x1FFFFC: 0x800200 becomes
    // 0x200, 0xFFFFFE becomes 0x1FFFFC, and 0x200100 becomes 0x100. The visited check has to use
    // the reduced address, or a link to a mirror would send the same node twice.
    const std::vector<Case> cases = {
        {"end marker alone", {{0x100, 0x00FFFFFF}}, 0x100, {}},
        {"end marker with payload", {{0x100, 0x01FFFFFF}, {0x104, 7}}, 0x100, {7}},
        {"count 0 only links", {{0x100, 0x00000200}, {0x200, 0x01FFFFFF}, {0x204, 9}}, 0x100, {9}},
        {"node pointing at itself is sent once", {{0x100, 0x01000100}, {0x104, 5}}, 0x100, {5}},
        {"loop back to the first node stops there",
         {{0x100, 0x01000200}, {0x104, 1}, {0x200, 0x01000300}, {0x204, 2}, {0x300, 0x01000100}, {0x304, 3}},
         0x100,
         {1, 2, 3}},
        {"loop into the middle stops at the revisited node",
         {{0x100, 0x01000200}, {0x104, 1}, {0x200, 0x01000300}, {0x204, 2}, {0x300, 0x01000200}, {0x304, 3}},
         0x100,
         {1, 2, 3}},
        // Only 0x00FFFFFF ends a list: other pointers are masked and followed.
        {"bit 23 pointer is followed masked",
         {{0x100, 0x01800200}, {0x104, 1}, {0x200, 0x01FFFFFF}, {0x204, 2}},
         0x100,
         {1, 2}},
        {"0xFFFFFE is not an end",
         {{0x100, 0x01FFFFFE}, {0x104, 1}, {0x1FFFFC, 0x01FFFFFF}, {0x000000, 2}},
         0x100,
         {1, 2}},
        {"payload wraps at the end of RAM",
         {{0x1FFFF8, 0x03FFFFFF}, {0x1FFFFC, 1}, {0x0, 2}, {0x4, 3}},
         0x1FFFF8,
         {1, 2, 3}},
        {"madr low bits ignored", {{0x100, 0x01FFFFFF}, {0x104, 4}}, 0x103, {4}},
        // Addresses are RAM offsets: the 2 MiB repeat through the 8 MiB
        // window, so a link into a mirror is the node it mirrors.
        {"madr in a RAM mirror starts at the node it mirrors", {{0x100, 0x01FFFFFF}, {0x104, 6}}, 0x600100, {6}},
        {"a link to the mirror of a visited node ends the walk",
         {{0x100, 0x01000200}, {0x104, 1}, {0x200, 0x01200100}, {0x204, 2}},
         0x100,
         {1, 2}},
        {"a node linking to its own mirror is sent once", {{0x100, 0x01400100}, {0x104, 5}}, 0x100, {5}},
    };
    for (const auto& c : cases) {
        // Clears headers and payloads from the previous row, so a stray link cannot run into old
        // nodes.
        std::fill(cpu.ram().begin(), cpu.ram().end(), 0);
        words.clear();
        for (const auto& [a, v] : c.ram) poke(a, v);
        startList(c.madr);
        EXPECT_EQ(gp0Values(), c.sent) << c.name;
    }
    // The same bridge serves every row, so its counter ends at the number of rows, including the
    // one that sends nothing.
    EXPECT_EQ(bridge.dma2LinkedListTransfers(), cases.size());
}

TEST_F(GpuBridge, LinkedListIsCappedInWordsAndNodes) {
    std::uint64_t sent = 0;
    GpuCommandBridge counting([&](bool, std::uint32_t) { ++sent; }, &cpu);
    // From here on CPU stores reach this bridge, which only counts; the fixture's recorder does
    // not have to hold a million words.
    cpu.attachDevice(&counting);

    // Each node at word i carries 255 words and links to word i + 1, so the
    // nodes overlap and the word cap is met long before any node repeats.
    for (std::uint32_t i = 0; i < 8000; ++i) poke(i * 4, 0xFF000000 | ((i + 1) * 4));
    startList(0);
    EXPECT_EQ(sent, 0x100000u);
    EXPECT_EQ(counting.dma2LinkedCommands(), 0x100000u);

    // 70,000 one-word nodes in a row: the walk stops after 65,536 of them.
    sent = 0;
    // One word per node makes the words sent equal to the nodes visited. The table takes 280,000
    // bytes, so it fits in RAM without wrapping and no node repeats before the cap.
    for (std::uint32_t i = 0; i < 70000; ++i) poke(i * 4, 0x01000000 | ((i + 1) * 4));
    startList(0);
    EXPECT_EQ(sent, 65536u);
}

TEST_F(GpuBridge, BlockTransferCounts) {
    struct Case {
        const char* name;
        std::uint32_t bcr, chcr;
        std::uint64_t words;
    };
    // In mode 1 the low half of BCR is the block size and the high half the block count, with 0
    // read as 0x10000. So 0x00000004 gives 4 x 0x10000 = 0x40000 words, and 0x10000100 gives 0x100
    // x 0x1000 = 0x100000, cut to 0x80000. Modes 0 and 3 use the low half alone.
    const Case cases[] = {
        {"burst, bcr 0 means 0x10000", 0x00000000, kBurstFromRam, 0x10000},
        {"burst ignores the block count", 0x00050010, kBurstFromRam, 0x10},
        {"sync mode 1: size times count", 0x00020010, kBlockFromRam, 0x20},
        {"sync mode 1: zero count means 0x10000", 0x00000004, kBlockFromRam, 0x40000},
        {"sync mode 1: capped at 0x80000", 0x10000100, kBlockFromRam, 0x80000},
        {"sync mode 1: both zero, capped", 0x00000000, kBlockFromRam, 0x80000},
        {"sync mode 3 is a plain block", 0x00030008, 0x01000601, 8},
        {"device to RAM sends nothing", 0x00000010, 0x01000200, 0},
        {"no start bit sends nothing", 0x00000010, 0x00000201, 0},
    };
    // Each word holds its own index, so the last value sent tells where the read stopped.
    for (std::uint32_t i = 0; i < kRamSize / 4; ++i) poke(i * 4, i);
    for (const auto& c : cases) {
        std::uint64_t sent = 0;
        std::uint32_t last = 0;
        // A new bridge for each row starts its counters at zero, so they can be compared with that
        // row alone.
        GpuCommandBridge b([&](bool gp1, std::uint32_t w) { EXPECT_FALSE(gp1); ++sent; last = w; }, &cpu);
        cpu.attachDevice(&b);
        store(kDma2Madr, 0x100);
        store(kDma2Bcr, c.bcr);
        store(kDma2Chcr, c.chcr);
        EXPECT_EQ(sent, c.words) << c.name;
        EXPECT_EQ(b.dma2BlockCommands(), c.words) << c.name;
        EXPECT_EQ(b.commandCount(), c.words) << c.name;
        // A transfer needs both the start bit and the from-RAM bit; the last two rows each lack
        // one of them.
        const bool started = (c.chcr & 0x01000001) == 0x01000001;
        EXPECT_EQ(b.dma2BlockTransfers(), started ? 1u : 0u) << c.name;
        EXPECT_EQ(b.dma2Started(), started) << c.name;
        if (c.words) {
            // MADR 0x100 is word 0x40, and RAM has 0x80000 words. A 0x20-word transfer ends at
            // 0x5F; a 0x80000-word one wraps past the end and finishes at 0x3F.
            EXPECT_EQ(last, static_cast<std::uint32_t>((0x40 + c.words - 1) & 0x7FFFF)) << c.name;
        }
        EXPECT_EQ(load(kDma2Chcr), c.chcr & 0xFEFFFFFF) << c.name;
    }
}

TEST_F(GpuBridge, BlockTransferWrapsAtTheEndOfRam) {
    poke(0x1FFFF8, 1);
    poke(0x1FFFFC, 2);
    poke(0x0, 3);
    poke(0x4, 4);
    store(kDma2Madr, 0x1FFFF8);
    store(kDma2Bcr, 4);
    store(kDma2Chcr, kBurstFromRam);
    EXPECT_EQ(gp0Values(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    // The list callback is for linked lists only, while the trace callback reports block transfers
    // too.
    EXPECT_EQ(listStarts, 0);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0], (std::array<std::uint32_t, 3>{0x1FFFF8, 4, 0x00000001}));
}

TEST_F(GpuBridge, NoTransferWithoutAMachine) {
    // With no CPU there is no RAM to reach. The register writes are still accepted, and DMA4 still
    // raises its pending flag, but nothing is sent or counted as a DMA2 transfer.
    GpuCommandBridge b([&](bool, std::uint32_t) { FAIL(); }, nullptr);
    EXPECT_TRUE(b.write(0x1F8010A8, 4, kListFromRam));
    EXPECT_TRUE(b.write(0x1F8010E8, 4, 0x11000002));
    EXPECT_TRUE(b.write(0x1F8010C8, 4, 0x01000201));
    EXPECT_EQ(b.dma2Transfers(), 0u);
    EXPECT_TRUE(b.dma4Pending());
}

TEST_F(GpuBridge, OrderingTableClear) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> watched;
    cpu.setWriteWatch([&](std::uint32_t a, std::uint32_t, std::uint32_t v, std::uint32_t) { watched.push_back({a, v}); });
    // The clear starts at MADR and works downwards. Each entry links to the word below it, and the
    // last of the four, at 0xFF4, gets the end marker.
    store(kDma6Madr, 0x1000);
    store(kDma6Bcr, 4);
    store(kDma6Chcr, 0x11000002);
    EXPECT_EQ(peek(0x1000), 0x00000FFCu);
    EXPECT_EQ(peek(0xFFC), 0x00000FF8u);
    EXPECT_EQ(peek(0xFF8), 0x00000FF4u);
    EXPECT_EQ(peek(0xFF4), 0x00FFFFFFu);
    EXPECT_EQ(peek(0xFF0), 0u);
    EXPECT_EQ(peek(0x1004), 0u);
    EXPECT_EQ(load(kDma6Chcr), 0x10000002u);
    // The clear goes through the ordinary bus path, so the watch sees it.
    ASSERT_EQ(watched.size(), 4u);
    EXPECT_EQ(watched.front(), (std::pair<std::uint32_t, std::uint32_t>{0x80001000, 0xFFC}));
    EXPECT_EQ(watched.back(), (std::pair<std::uint32_t, std::uint32_t>{0x80000FF4, 0x00FFFFFF}));

    // BCR 0 means 0x10000 entries; the walk wraps below address 0.
    watched.clear();
    store(kDma6Madr, 0x8);
    store(kDma6Bcr, 0);
    store(kDma6Chcr, 0x11000002);
    EXPECT_EQ(watched.size(), 0x10000u);
    EXPECT_EQ(peek(0x8), 0x4u);
    // The link is cut to 24 bits, not to the size of RAM, so the entry at 0 holds 0x00FFFFFC. The
    // write address does wrap within RAM, which is why the next entry lands at 0x1FFFFC and links
    // to 0x1FFFF8.
    EXPECT_EQ(peek(0x0), 0x00FFFFFCu & 0x00FFFFFF);
    EXPECT_EQ(peek(0x1FFFFC), 0x1FFFF8u);
    // The last entry lies 0xFFFF words below 0x8; masked to RAM, that is 0x1C000C.
    EXPECT_EQ(watched.back().first, 0x80000000u | ((0x8 - 4 * 0xFFFF) & 0x1FFFFC));
    EXPECT_EQ(watched.back().second, 0x00FFFFFFu);

    // Without the start bit nothing is cleared.
    watched.clear();
    store(kDma6Chcr, 0x10000002);
    EXPECT_TRUE(watched.empty());
}

TEST_F(GpuBridge, OrderingTableThenListSendsNothing) {
    // A freshly cleared table walked from its top is a chain of empty links.
    store(kDma6Madr, 0x4000 + 4 * 15);
    store(kDma6Bcr, 16);
    store(kDma6Chcr, 0x11000002);
    startList(0x4000 + 4 * 15);
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(bridge.dma2LinkedListTransfers(), 1u);
}

TEST_F(GpuBridge, Dma4GathersHalfwordsForTheSoundProcessor) {
    std::vector<std::vector<std::uint16_t>> got;
    bridge.setSpuDmaSink([&](std::span<const std::uint16_t> s) { got.emplace_back(s.begin(), s.end()); });
    poke(0x1FFFFC, 0x22221111);
    poke(0x0, 0x44443333);
    store(kDma4Madr, 0x1FFFFC);
    // One block of two words yields four halfwords, the low half of each word first. The second
    // word comes from address 0 because the read wraps at the end of RAM.
    store(kDma4Bcr, 0x00010002);
    store(kDma4Chcr, 0x01000201);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<std::uint16_t>{0x1111, 0x2222, 0x3333, 0x4444}));
    EXPECT_EQ(bridge.spuDmaBuffer(), got[0]);
    EXPECT_EQ(load(kDma4Chcr), 0x00000201u);
    // Taking the flag also clears it, so the second call returns false.
    EXPECT_TRUE(bridge.takeDma4Pending());
    EXPECT_FALSE(bridge.takeDma4Pending());
    EXPECT_TRUE(words.empty()); // nothing for the GPU

    // Device to RAM: the flag is set, the sink is not called.
    store(kDma4Chcr, 0x01000200);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(bridge.dma4Pending());
    // A write without the start bit clears the flag.
    store(kDma4Chcr, 0x00000201);
    EXPECT_FALSE(bridge.dma4Pending());
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(GpuBridge, Dma4WithoutSinkOnlySetsTheFlag) {
    store(kDma4Bcr, 1);
    store(kDma4Chcr, 0x01000201);
    EXPECT_TRUE(bridge.dma4Pending());
    // Without a sink nothing is gathered, so a test that needs a filled buffer has to install one
    // first.
    EXPECT_TRUE(bridge.spuDmaBuffer().empty());
}

// A stand-in for the sound processor: owns one register and records what it is asked.
class FakeNextDevice : public R3000MmioBus {
public:
    // Records the address before deciding, so declined accesses show up as well. The claimed
    // register answers reads of 2 or 4 bytes only.
    bool read(std::uint32_t a, std::uint8_t w, std::uint32_t* out) override {
        asked.push_back(a);
        if (a == claimed) { *out = 0xABCD; return w == 2 || w == 4; }
        return false;
    }
    bool write(std::uint32_t a, std::uint8_t, std::uint32_t v) override {
        asked.push_back(a);
        if (a == claimed) { value = v; return true; }
        return false;
    }
    std::uint32_t claimed = 0x1F801C00;
    std::uint32_t value = 0;
    std::vector<std::uint32_t> asked;
};

TEST_F(GpuBridge, NextDeviceIsAskedFirst) {
    FakeNextDevice next;
    bridge.setNextDevice(&next);
    std::uint16_t h = 0;
    // The CPU knows only the bridge, which passes the access on. That includes 16-bit accesses,
    // which the bridge refuses for its own ports.
    ASSERT_TRUE(cpu.read16(kIo | 0x1C00, &h));
    EXPECT_EQ(h, 0xABCD);
    ASSERT_TRUE(cpu.write16(kIo | 0x1C00, 0x55));
    EXPECT_EQ(next.value, 0x55u);
    store(kGp0, 0x02000000);
    EXPECT_EQ(next.asked.back(), 0x1F801810u); // asked, declined, then the bridge took it
    EXPECT_EQ(words.size(), 1u);
    // A next device that claims a GPU address wins over the bridge.
    next.claimed = 0x1F801810;
    store(kGp0, 0x02000001);
    EXPECT_EQ(words.size(), 1u);
    EXPECT_EQ(next.value, 0x02000001u);
}

// The CPU and sink a copy uses are the original's; counters are its own.
TEST_F(GpuBridge, CopiesAreMemberWise) {
    store(kGp1, 0x05000000 | (16 << 10) | 32);
    GpuCommandBridge copy(bridge);
    EXPECT_EQ(copy.displayX(), 32u);
    EXPECT_EQ(copy.cpu(), &cpu);
    // The copy is not attached to the CPU, so it is written directly with a physical address. It
    // inherited a count of 1 and moves to 2 while the original stays at 1.
    copy.write(0x1F801810, 4, 0x01000000);
    EXPECT_EQ(words.size(), 2u); // same sink
    EXPECT_EQ(copy.commandCount(), 2u);
    EXPECT_EQ(bridge.commandCount(), 1u);
    bridge = copy;
    EXPECT_EQ(bridge.commandCount(), 2u);
}

// Serializes a bridge so that two of them can be compared byte for byte, including fields without
// an accessor.
StateBytes stateOf(const GpuCommandBridge& b) {
    StateBytes out;
    b.writeState(out);
    return out;
}

TEST_F(GpuBridge, StateRoundTripsAndRefusesShortInput) {
    // The sink does nothing, but it has to be set for DMA4 to fill the buffer that the saved state
    // should contain.
    bridge.setSpuDmaSink([](std::span<const std::uint16_t>) {});
    poke(0x100, 0x12345678);
    store(kDma4Madr, 0x100);
    store(kDma4Bcr, 0x00010001);
    store(kDma4Chcr, 0x01000201);
    store(kGp1, 0x04000001);
    store(kGp1, 0x05000000 | (100 << 10) | 64);
    store(kGp1, 0x08000003);
    poke(0x200, 0x01FFFFFF);
    poke(0x204, 0xE1000000);
    startList(0x200);
    store(kDma6Madr, 0x3000);
    store(kDma6Bcr, 2);
    const StateBytes saved = stateOf(bridge);
    // The state opens with an 8-byte halfword count and the two halfwords; the remaining 107 bytes
    // are fixed in size, for 119 in all.
    EXPECT_EQ(saved.size(), 8u + 2 * 2 + 14 * 4 + 6 * 8 + 3);

    int sinkCalls = 0;
    GpuCommandBridge fresh([&](bool, std::uint32_t) { ++sinkCalls; }, &cpu);
    StateReader r(saved);
    ASSERT_TRUE(fresh.readState(r));
    EXPECT_TRUE(r.consumedAll());
    EXPECT_EQ(stateOf(fresh), saved);
    EXPECT_EQ(fresh.gpuStatus(), 0x3C000000u);
    EXPECT_EQ(fresh.displayX(), 64u);
    EXPECT_EQ(fresh.displayY(), 100u);
    EXPECT_EQ(fresh.displayMode(), 3u);
    EXPECT_EQ(fresh.spuDmaBuffer(), (std::vector<std::uint16_t>{0x5678, 0x1234}));
    EXPECT_EQ(fresh.commandCount(), bridge.commandCount());
    EXPECT_EQ(fresh.dma2LinkedCommands(), 1u);
    EXPECT_TRUE(fresh.dma4Pending());
    EXPECT_TRUE(fresh.dma2Started());
    EXPECT_EQ(fresh.cpu(), &cpu); // pointers and callbacks are not state
    // Loading restores the results of past commands without sending them to the sink again.
    EXPECT_EQ(sinkCalls, 0);

    // Every shorter prefix is refused and leaves the target as it was.
    const StateBytes before = stateOf(fresh);
    for (std::size_t n = 0; n < saved.size(); ++n) {
        GpuCommandBridge target(fresh);
        // Makes the target differ from the saved state, so a load that applied some fields before
        // failing would change the bytes compared below.
        target.write(0x1F801814, 4, 0x04000002);
        const StateBytes untouched = stateOf(target);
        StateReader cut(saved.data(), n);
        EXPECT_FALSE(target.readState(cut)) << n;
        EXPECT_FALSE(cut.ok()) << n;
        EXPECT_EQ(stateOf(target), untouched) << n;
    }
    EXPECT_EQ(stateOf(fresh), before);
}

// A full-size DMA4 gathers 0x100000 halfwords; its quick save must load again.
TEST_F(GpuBridge, StateAcceptsTheLargestSoundTransferAndNoMore) {
    std::size_t delivered = 0;
    bridge.setSpuDmaSink([&](std::span<const std::uint16_t> s) { delivered = s.size(); });
    // The full product is 2^32 words, which would be 0 in 32 bits. The cap of 0x80000 words gives
    // the 0x100000 halfwords expected here.
    store(kDma4Bcr, 0x00000000); // sync mode 1: 0x10000 x 0x10000, capped
    store(kDma4Chcr, 0x01000201);
    ASSERT_EQ(delivered, 0x100000u);
    StateBytes saved = stateOf(bridge);
    {
        GpuCommandBridge fresh({}, &cpu);
        StateReader r(saved);
        ASSERT_TRUE(fresh.readState(r));
        EXPECT_EQ(fresh.spuDmaBuffer().size(), 0x100000u);
    }
    // One halfword more than any transfer can gather is refused.
    StateBytes bigger;
    brackenfold::core::writeU64(bigger, 0x100001);
    bigger.insert(bigger.end(), 0x100001 * 2, 0);
    // Reuses the fixed part of a valid state, skipping its count and buffer. The data is long
    // enough for the count it declares, so only the size limit can refuse it.
    bigger.insert(bigger.end(), saved.begin() + 8 + 0x100000 * 2, saved.end());
    GpuCommandBridge fresh({}, &cpu);
    StateReader r(bigger);
    EXPECT_FALSE(fresh.readState(r));
    EXPECT_FALSE(r.ok());
    // A count far beyond the data is refused before anything is allocated.
    StateBytes absurd;
    brackenfold::core::writeU64(absurd, ~0ull);
    StateReader r2(absurd);
    EXPECT_FALSE(fresh.readState(r2));
}

} // namespace
