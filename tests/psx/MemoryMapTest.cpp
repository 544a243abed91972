/*
 * Exercises the guest memory map by calling R3000Cpu's read and write methods directly; no guest
 * instruction is run. An address is first reduced to its physical location, so segments and RAM
 * mirrors share storage. Inside the I/O window an attached device is asked first, and a refusal
 * falls through to the backing store. A store that lands in memory is reported to the write watch,
 * and one to a RAM page marked as holding code also raises that page's generation. Each test
 * builds its own CPU, but within a test the checks build on earlier writes and counters, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "brackenfold/psx/DecodedBlock.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace {

using brackenfold::psx::R3000Cpu;
using brackenfold::psx::R3000MmioBus;

// A device that owns one register at 0x1F801810 and records every access.
class RecordingDevice : public R3000MmioBus {
public:
    struct Access {
        bool write;
        std::uint32_t address;
        std::uint8_t width;
        std::uint32_t value;
    };
    // The access is logged before the address is checked, so a refused read leaves a record too.
    // On refusal *out is left unwritten. Reads carry no value, so 0 is recorded for them.
    bool read(std::uint32_t address, std::uint8_t width, std::uint32_t* out) override {
        accesses.push_back({false, address, width, 0});
        if (address != 0x1F801810) return false;
        *out = 0x1234ABCD;
        return true;
    }
    // The value is logged exactly as the CPU passed it, with no masking here, so a test can tell
    // that the CPU did the narrowing.
    bool write(std::uint32_t address, std::uint8_t width, std::uint32_t value) override {
        accesses.push_back({true, address, width, value});
        return address == 0x1F801810;
    }
    std::vector<Access> accesses;
};

// The callbacks fill this by position, so the field order must match the a, s, v, pc they push.
struct WatchCall {
    std::uint32_t address, size, value, pc;
};

TEST(MemoryMap, RamMirrorsAndSegmentsReachTheSameByte) {
    R3000Cpu cpu;
    ASSERT_TRUE(cpu.write32(0x80000100, 0xCAFEF00D));
    // Dropping the top three bits removes the segment, and the remainder wraps every 2 MiB. For
    // 0x80600100 that gives 0x00600100, then 0x00600100 modulo 0x200000 = 0x100.
    for (std::uint32_t address : {0x00000100u, 0x80000100u, 0xA0000100u, 0x00200100u, 0x00400100u,
                                  0x00600100u, 0x80600100u, 0xA0200100u}) {
        std::uint32_t v = 0;
        ASSERT_TRUE(cpu.read32(address, &v)) << std::hex << address;
        EXPECT_EQ(v, 0xCAFEF00Du) << std::hex << address;
        EXPECT_EQ(cpu.hostPointer(address), cpu.ram().data() + 0x100) << std::hex << address;
    }
    // Narrow accesses are little-endian.
    std::uint16_t h = 0;
    std::uint8_t b = 0;
    // The word lies in RAM as 0D F0 FE CA from 0x100 up, so the halfword at 0x102 is 0xCAFE and
    // the byte at 0x101 is 0xF0.
    ASSERT_TRUE(cpu.read16(0x00000102, &h));
    ASSERT_TRUE(cpu.read8(0xA0000101, &b));
    EXPECT_EQ(h, 0xCAFE);
    EXPECT_EQ(b, 0xF0);
}

TEST(MemoryMap, RegionsAndHoles) {
    R3000Cpu cpu;
    struct Case {
        std::uint32_t address;
        bool readable;
        bool writable;
    };
    const Case cases[] = {
        {0x1F800000, true, true},   // scratchpad
        {0x9F8003FC, true, true},   // scratchpad through KSEG0
        {0xBF800000, false, false}, // not through KSEG1
        {0x1F800400, false, false}, // past the scratchpad
        {0xBFC00000, true, false},  // BIOS reads 0, writes fault
        {0x1FC7FFFC, true, false},
        {0x1FC80000, false, false},
        {0x1F000000, false, false},
        {0x00800000, false, false}, // past the RAM window
        {0x20000000, false, false},
        {0x7FFFFFFC, false, false},
        {0xC0000000, false, false},
        {0xFFFFFFF0, false, false},
        {0x1F801FFC, true, true}, // I/O window without devices: backing store
    };
    // Each row reads before it writes, and no two rows share a word of storage. A new row that
    // aliased an earlier writable one would read 0x11223344 instead of 0.
    for (const Case& c : cases) {
        // A non-zero start shows that a successful read really stored its 0.
        std::uint32_t v = 0xDEAD;
        EXPECT_EQ(cpu.read32(c.address, &v), c.readable) << std::hex << c.address;
        if (c.readable) {
            EXPECT_EQ(v, 0u) << std::hex << c.address;
        }
        EXPECT_EQ(cpu.write32(c.address, 0x11223344), c.writable) << std::hex << c.address;
    }
    // The bytes went where they belong.
    EXPECT_EQ(cpu.scratchpad()[0], 0x44);
    // The write to 0x9F8003FC covers scratchpad bytes 0x3FC to 0x3FF, so the highest byte, 0x11,
    // comes last.
    EXPECT_EQ(cpu.scratchpad()[0x3FF], 0x11);
    // The index is the offset from 0x1F801000: 0x1F801FFC gives 0xFFC.
    EXPECT_EQ(cpu.ioBacking()[0xFFC], 0x44);
    std::uint8_t last = 0;
    ASSERT_TRUE(cpu.read8(0x1F801FFF, &last));
    EXPECT_EQ(last, 0x11);
}

TEST(MemoryMap, MisalignedAccessesFailWithoutSideEffects) {
    R3000Cpu cpu;
    std::vector<WatchCall> calls;
    cpu.setWriteWatch([&](std::uint32_t a, std::uint32_t s, std::uint32_t v, std::uint32_t pc) {
        calls.push_back({a, s, v, pc});
    });
    // Without this mark a write would leave the generation at 0 anyway, and the check below would
    // prove nothing.
    cpu.pageHasCode()[0] = 1;
    std::uint16_t h = 7;
    std::uint32_t w = 7;
    EXPECT_FALSE(cpu.read16(0x80000001, &h));
    EXPECT_FALSE(cpu.read32(0x80000002, &w));
    EXPECT_FALSE(cpu.write16(0x80000003, 0xFFFF));
    EXPECT_FALSE(cpu.write32(0x80000001, 0xFFFFFFFF));
    // Both outputs still hold their starting 7: a failed read does not touch its output.
    EXPECT_EQ(h, 7);
    EXPECT_EQ(w, 7u);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(cpu.pageGeneration()[0], 0u);
    // Bytes 0 to 7 cover both words the two rejected writes could have reached, as each would have
    // crossed from byte 3 to byte 4.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(cpu.ram()[i], 0);
}

TEST(MemoryMap, DeviceAnswersFirstAndSetsMmioTouched) {
    R3000Cpu cpu;
    RecordingDevice device;
    std::vector<WatchCall> calls;
    cpu.setWriteWatch([&](std::uint32_t a, std::uint32_t s, std::uint32_t v, std::uint32_t pc) {
        calls.push_back({a, s, v, pc});
    });

    // Without a device the register is plain backing store, untouched flag.
    ASSERT_TRUE(cpu.write32(0xBF801810, 0x55));
    EXPECT_FALSE(cpu.mmioTouched());
    // A store to the I/O backing memory is watched like any other; this count of 1 is the baseline
    // for the later checks.
    EXPECT_EQ(calls.size(), 1u);

    cpu.attachDevice(&device);
    std::uint32_t v = 0;
    ASSERT_TRUE(cpu.read32(0xBF801810, &v));
    EXPECT_EQ(v, 0x1234ABCDu);
    EXPECT_TRUE(cpu.mmioTouched());
    ASSERT_EQ(device.accesses.size(), 1u);
    EXPECT_EQ(device.accesses[0].address, 0x1F801810u); // physical address
    EXPECT_EQ(device.accesses[0].width, 4);

    // A write the device accepts is not stored and not watched.
    cpu.clearMmioTouched();
    ASSERT_TRUE(cpu.write16(0x1F801810, 0xABCDEF));
    EXPECT_TRUE(cpu.mmioTouched());
    EXPECT_EQ(device.accesses.back().value, 0xCDEFu); // only the low 16 bits count
    EXPECT_EQ(device.accesses.back().width, 2);
    // This is the 0x55 stored before the device was attached. Had the accepted write also been
    // stored, the byte would be 0xEF.
    EXPECT_EQ(cpu.ioBacking()[0x810], 0x55);
    EXPECT_EQ(calls.size(), 1u);

    // A register the device refuses falls through to the backing store and
    // leaves the flag as it was.
    cpu.clearMmioTouched();
    ASSERT_TRUE(cpu.write8(0x1F801820, 0x1FF));
    EXPECT_FALSE(cpu.mmioTouched());
    EXPECT_EQ(cpu.ioBacking()[0x820], 0xFF);
    std::uint8_t b = 0;
    ASSERT_TRUE(cpu.read8(0x1F801820, &b));
    EXPECT_EQ(b, 0xFF);
    EXPECT_FALSE(cpu.mmioTouched());

    // Devices are asked only inside the I/O window.
    const std::size_t before = device.accesses.size();
    ASSERT_TRUE(cpu.read32(0x80000000, &v));
    ASSERT_TRUE(cpu.write32(0x1F800000, 1));
    EXPECT_EQ(device.accesses.size(), before);
}

TEST(MemoryMap, WatchSeesAddressAsGivenSizeMaskedValueAndPc) {
    R3000Cpu cpu;
    std::vector<WatchCall> calls;
    cpu.setWriteWatch([&](std::uint32_t a, std::uint32_t s, std::uint32_t v, std::uint32_t pc) {
        calls.push_back({a, s, v, pc});
    });
    // Nothing executes here, so pc is set by hand to give the watch a recognisable value to
    // report.
    cpu.registers().pc = 0x80012340;
    ASSERT_TRUE(cpu.write16(0xA0000202, 0x12345678));
    ASSERT_TRUE(cpu.write8(0x1F800001, 0x1AB));
    ASSERT_TRUE(cpu.write32(0x00000010, 0xFFFFFFFF));
    ASSERT_EQ(calls.size(), 3u);
    // The watch gets the address with its segment bits, whereas a device gets the physical one.
    EXPECT_EQ(calls[0].address, 0xA0000202u);
    EXPECT_EQ(calls[0].size, 2u);
    EXPECT_EQ(calls[0].value, 0x5678u);
    EXPECT_EQ(calls[0].pc, 0x80012340u);
    EXPECT_EQ(calls[1].address, 0x1F800001u);
    EXPECT_EQ(calls[1].size, 1u);
    EXPECT_EQ(calls[1].value, 0xABu);
    EXPECT_EQ(calls[2].size, 4u);
    EXPECT_EQ(calls[2].value, 0xFFFFFFFFu);
    // Failed writes are not watched.
    EXPECT_FALSE(cpu.write32(0xBFC00000, 1));
    EXPECT_EQ(calls.size(), 3u);
}

TEST(MemoryMap, WritesBumpOnlyCodePageGenerations) {
    R3000Cpu cpu;
    // Pages are 4 KiB and indexed by RAM offset: 0x10000 / 0x1000 = 16.
    cpu.pageHasCode()[16] = 1; // RAM 0x10000..0x10FFF
    const auto before = cpu.statistics().guest_recompiler_invalidations;
    // The last byte of page 16; together with the write to 0x80011000 below it pins the page
    // boundary.
    ASSERT_TRUE(cpu.write8(0x80010FFF, 1));
    EXPECT_EQ(cpu.pageGeneration()[16], 1u);
    // 0xA0210000 is physical 0x00210000, which wraps to RAM offset 0x10000.
    ASSERT_TRUE(cpu.write32(0xA0210000, 1)); // a mirror of the same page
    EXPECT_EQ(cpu.pageGeneration()[16], 2u);
    ASSERT_TRUE(cpu.write32(0x80011000, 1)); // page 17 has no code
    EXPECT_EQ(cpu.pageGeneration()[17], 0u);
    ASSERT_TRUE(cpu.write32(0x1F800000, 1)); // scratchpad never counts
    EXPECT_EQ(cpu.statistics().guest_recompiler_invalidations, before + 2);
    // Page 3 gets a generation and a mark by hand so the reset has something to clear besides page
    // 16.
    cpu.pageGeneration()[3] = 9;
    cpu.pageHasCode()[3] = 1;
    cpu.resetCodeCaches();
    EXPECT_EQ(cpu.pageGeneration()[3], 0u);
    EXPECT_EQ(cpu.pageHasCode()[3], 0u);
    EXPECT_EQ(cpu.pageGeneration()[16], 0u);
    // Emptying the block cache counts as one invalidation; an empty cache none.
    EXPECT_EQ(cpu.statistics().guest_recompiler_invalidations, before + 2);
    // Two blocks are cached, yet the count rises by one, because it counts the emptying and not
    // the blocks dropped.
    cpu.blocks()[0x80010000] = std::make_unique<brackenfold::psx::DecodedBlock>();
    cpu.blocks()[0x80010040] = std::make_unique<brackenfold::psx::DecodedBlock>();
    cpu.resetCodeCaches();
    EXPECT_TRUE(cpu.blocks().empty());
    EXPECT_EQ(cpu.statistics().guest_recompiler_invalidations, before + 3);
    cpu.resetCodeCaches();
    EXPECT_EQ(cpu.statistics().guest_recompiler_invalidations, before + 3);
}

TEST(MemoryMap, FreshMachineState) {
    R3000Cpu cpu;
    EXPECT_EQ(cpu.ram().size(), 2u * 1024 * 1024);
    EXPECT_EQ(cpu.registers().sr, 0u);
    EXPECT_EQ(cpu.registers().pc, 0u);
    EXPECT_EQ(cpu.backend(), brackenfold::psx::CpuBackend::NativeRecompiler);
    EXPECT_EQ(cpu.firstDevice(), nullptr);
    EXPECT_EQ(cpu.hookTable(), nullptr);
    EXPECT_EQ(brackenfold::psx::guestStopReasonName(4), "memory fault");
    // A code without a name of its own yields "unknown".
    EXPECT_EQ(brackenfold::psx::guestStopReasonName(9), "unknown");
}

} // namespace
