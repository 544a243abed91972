// Sound-processor registers, key on/off, sound-RAM transfers, the interrupt
// address and the state section.

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/psx/Spu.hpp"

using namespace brackenfold::psx;
using brackenfold::core::StateReader;

namespace {

constexpr std::uint32_t reg(std::uint32_t offset) { return kSpuBase + offset; }
constexpr std::uint32_t voiceReg(std::uint32_t voice, std::uint32_t offset) { return kSpuBase + 16 * voice + offset; }

std::uint32_t read16(Spu& spu, std::uint32_t address) {
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(spu.read(address, 2, &v));
    return v;
}

} // namespace

TEST(SpuRegisters, OnlyTheSpuWindowIsAnswered) {
    Spu spu;
    std::uint32_t v = 0;
    EXPECT_FALSE(spu.read(kSpuBase - 2, 2, &v));
    EXPECT_FALSE(spu.read(kSpuBase + 0x280, 2, &v));
    EXPECT_FALSE(spu.write(kSpuBase + 0x280, 2, 1));
    EXPECT_FALSE(spu.write(0x1F801814, 4, 1));
    EXPECT_EQ(spu.registerWrites(), 0u);
    EXPECT_TRUE(spu.read(kSpuBase + 0x27E, 2, &v));
    EXPECT_FALSE(spu.read(kSpuBase, 3, &v));
}

TEST(SpuRegisters, ReadsAndWritesByWidth) {
    Spu spu;
    // 32-bit write: low half to the offset, high half to offset + 2.
    ASSERT_TRUE(spu.write(reg(0x180), 4, 0x22221111));
    EXPECT_EQ(spu.mainVolumeLeft(), 0x1111);
    EXPECT_EQ(spu.mainVolumeRight(), 0x2222);
    std::uint32_t v = 0;
    ASSERT_TRUE(spu.read(reg(0x180), 4, &v));
    EXPECT_EQ(v, 0x22221111u);
    // Byte write merges into the current value.
    ASSERT_TRUE(spu.write(reg(0x1AA), 2, 0x0034));
    ASSERT_TRUE(spu.write(reg(0x1AB), 1, 0x12));
    EXPECT_EQ(spu.control(), 0x1234);
    ASSERT_TRUE(spu.read(reg(0x1AB), 1, &v));
    EXPECT_EQ(v, 0x12u);
    ASSERT_TRUE(spu.read(reg(0x1AA), 1, &v));
    EXPECT_EQ(v, 0x34u);
    // SPUSTAT mirrors the low control bits and ignores writes.
    EXPECT_EQ(read16(spu, reg(0x1AE)), 0x34u);
    spu.write(reg(0x1AE), 2, 0xFFFF);
    EXPECT_EQ(spu.control(), 0x1234);
    EXPECT_EQ(spu.registerWrites(), 4u); // every write in range counts, whatever its width
    // Only the control's low six bits show there: bit 6 (the interrupt
    // enable) and above do not.
    for (const auto& [control, status] :
         {std::pair{0x00FFu, 0x3Fu}, std::pair{0xFFC0u, 0x00u}, std::pair{0x0040u, 0x00u}, std::pair{0x807Fu, 0x3Fu},
          std::pair{0x0021u, 0x21u}}) {
        ASSERT_TRUE(spu.write(reg(0x1AA), 2, control));
        EXPECT_EQ(read16(spu, reg(0x1AE)), status) << std::hex << control;
    }
}

TEST(SpuRegisters, RegisterTable) {
    struct Case {
        std::uint32_t offset;
        std::uint16_t written;
        std::uint16_t readBack;
    };
    const Case cases[] = {
        {0x000, 0x3FFF, 0x3FFF},  // voice 0 volume left
        {0x174, 0x1234, 0x1234},  // voice 23 pitch
        {0x184, 0x7000, 0x7000},  // reverb volume left
        {0x190, 0xABCD, 0xABCD},  // pitch modulation, low half
        {0x196, 0x00FF, 0x00FF},  // noise, high half
        {0x198, 0x5555, 0x5555},  // reverb voices, low half
        {0x19C, 0xFFFF, 0x0000},  // keyed voices: read-only
        {0x1A0, 0x1111, 0x0000},  // unknown: ignored, reads 0
        {0x1A2, 0x8000, 0x8000},  // reverb base
        {0x1A4, 0x0123, 0x0123},  // interrupt address
        {0x1A8, 0x7777, 0x0000},  // transfer data reads 0
        {0x1AC, 0x0004, 0x0004},  // transfer control
        {0x1B6, 0x4321, 0x4321},  // external volume right
        {0x1BA, 0x4321, 0x0000},  // ignored
        {0x1C4, 0x8001, 0x8001},  // vIIR
        {0x1FE, 0x6000, 0x6000},  // vRIN
        {0x200, 0x9999, 0x0000},  // voice volume mirrors: ignored
        {0x27E, 0x9999, 0x0000},
    };
    Spu spu;
    for (const Case& c : cases) {
        ASSERT_TRUE(spu.write(reg(c.offset), 2, c.written));
        EXPECT_EQ(read16(spu, reg(c.offset)), c.readBack) << std::hex << c.offset;
    }
    EXPECT_EQ(spu.reverbWorkAddress(), 0x8000u * 8);
    EXPECT_EQ(spu.reverbAddress(), 0x8000u * 4);
    EXPECT_EQ(spu.irqAddress(), 0x123u * 8);
    EXPECT_EQ(spu.reverbRegisters()[2], 0x8001);
    EXPECT_EQ(spu.reverbVoiceMask(), 0x5555u);
}

TEST(SpuRegisters, EnvelopeAndRepeatRegistersReachTheVoice) {
    Spu spu;
    spu.write(voiceReg(5, 0xC), 2, 0xFFFF);
    EXPECT_EQ(spu.voiceState(5).envelopeLevel, 0x7FFF);
    EXPECT_EQ(read16(spu, voiceReg(5, 0xC)), 0x7FFFu); // the live level, not the stored word
    EXPECT_EQ(spu.voice(5)[6], 0xFFFF);
    spu.write(voiceReg(5, 0xE), 2, 0x0200);
    EXPECT_EQ(spu.voiceState(5).repeatAddress, 0x1000u);
}

TEST(SpuKeys, KeyOnAndOffMasks) {
    Spu spu;
    for (std::uint32_t v = 0; v < 24; ++v) spu.write(voiceReg(v, 6), 2, 0x100 + v);
    ASSERT_TRUE(spu.write(reg(0x188), 4, 0x00FF00FF));
    EXPECT_EQ(spu.keyOnCount(), 16u);
    EXPECT_EQ(spu.activeVoiceMask(), 0x00FF00FFu);
    EXPECT_EQ(spu.keyedVoiceMask(), 0x00FF00FFu);
    for (std::uint32_t v : {0u, 7u, 16u, 23u}) {
        const SpuVoice& s = spu.voiceState(v);
        EXPECT_EQ(s.envelopePhase, kEnvelopeAttack);
        EXPECT_EQ(s.currentAddress, (0x100u + v) * 8);
        EXPECT_EQ(s.repeatAddress, (0x100u + v) * 8);
    }
    EXPECT_EQ(read16(spu, reg(0x19C)), 0x00FFu);
    EXPECT_EQ(read16(spu, reg(0x19E)), 0x00FFu);

    // Key off: active voices release; an inactive voice only loses its keyed bit.
    ASSERT_TRUE(spu.write(reg(0x18C), 2, 0x0301)); // voices 0, 8 (inactive) and 9 (inactive)
    EXPECT_EQ(spu.voiceState(0).envelopePhase, kEnvelopeRelease);
    EXPECT_EQ(spu.voiceState(8).envelopePhase, kEnvelopeOff);
    EXPECT_FALSE(spu.voiceState(8).active);
    EXPECT_EQ(spu.keyedVoiceMask(), 0x00FF00FEu);
    EXPECT_EQ(spu.keyOffCount(), 3u);
    // The masks read back everything ever written.
    spu.write(reg(0x18C), 2, 0x0004);
    EXPECT_EQ(read16(spu, reg(0x18C)), 0x0305u);
    EXPECT_EQ(spu.keyOffMask(), 0x0305u);
}

TEST(SpuKeys, KeyOnClearsTheWholeVoiceRecord) {
    Spu spu;
    spu.write(voiceReg(2, 6), 2, 0x40);
    spu.write(voiceReg(2, 0xC), 2, 0x1234); // a level left over from before
    spu.write(reg(0x188), 2, 0x0004);
    const SpuVoice& v = spu.voiceState(2);
    EXPECT_EQ(v.envelopeLevel, 0);
    EXPECT_EQ(v.envelopeCounter, 0u);
    EXPECT_EQ(v.sampleIndex, 0u);
    EXPECT_EQ(v.pitchCounter, 0u);
    EXPECT_EQ(v.previous1, 0);
    EXPECT_EQ(v.blockDecoded, 0);
    EXPECT_EQ(v.active, 1);
}

// A byte write to a key register carries only its own byte: it must not key
// again the voices that were keyed through the other byte.
TEST(SpuKeys, ByteWritesToKeyRegistersCarryOnlyTheirOwnByte) {
    struct Case {
        std::uint32_t offset;
        std::uint32_t firstWrite; // 16-bit write to the same register
        std::uint32_t byteAddress;
        std::uint8_t byte;
        std::uint32_t expectKeyOnDelta;
        std::uint32_t expectKeyOffDelta;
    };
    const Case cases[] = {
        {0x188, 0x0001, 0x189, 0x01, 1, 0}, // key on, high byte of low half
        {0x188, 0x0100, 0x188, 0x02, 1, 0}, // key on, low byte
        {0x18A, 0x0001, 0x18B, 0x00, 0, 0}, // key on, zero byte keys nothing
        {0x18C, 0x0001, 0x18D, 0x01, 0, 1}, // key off
        {0x18E, 0x0080, 0x18E, 0x01, 0, 1},
    };
    for (const Case& c : cases) {
        Spu spu;
        spu.write(reg(c.offset), 2, c.firstWrite);
        const auto on = spu.keyOnCount(), off = spu.keyOffCount();
        // Advance voice 0's record so a second key on would show.
        spu.write(voiceReg(0, 0xC), 2, 0x2222);
        spu.write(reg(c.byteAddress), 1, c.byte);
        EXPECT_EQ(spu.keyOnCount() - on, c.expectKeyOnDelta) << std::hex << c.byteAddress;
        EXPECT_EQ(spu.keyOffCount() - off, c.expectKeyOffDelta) << std::hex << c.byteAddress;
        if (c.offset == 0x188 && c.firstWrite == 0x0001) {
            EXPECT_EQ(spu.voiceState(0).envelopeLevel, 0x2222) << "voice 0 was keyed again";
        }
    }
    // The accumulated mask still reads back as the OR of both writes.
    Spu spu;
    spu.write(reg(0x188), 2, 0x0001);
    spu.write(reg(0x189), 1, 0x01);
    EXPECT_EQ(read16(spu, reg(0x188)), 0x0101u);
    EXPECT_EQ(spu.activeVoiceMask(), 0x0101u);
}

TEST(SpuTransfers, DataPortStopsAtTheEndOfSoundRam) {
    Spu spu;
    spu.write(reg(0x1A6), 2, 0xFFFF);
    EXPECT_EQ(spu.transferPointer(), 0x7FFF8u);
    for (std::uint16_t i = 0; i < 6; ++i) spu.write(reg(0x1A8), 2, 0x1100 + i * 0x0101);
    const auto& ram = spu.soundRam();
    EXPECT_EQ(ram[0x7FFF8], 0x00);
    EXPECT_EQ(ram[0x7FFF9], 0x11);
    EXPECT_EQ(ram[0x7FFFE], 0x03);
    EXPECT_EQ(ram[0x7FFFF], 0x14);
    EXPECT_EQ(ram[0], 0x00); // nothing wrapped
    EXPECT_EQ(spu.transferPointer(), 0x80000u);
    EXPECT_EQ(spu.soundRamBytes(), 8u);
}

TEST(SpuTransfers, DmaWrapsAtTheEndOfSoundRam) {
    Spu spu;
    spu.write(reg(0x1A6), 2, 0xFFFF);
    const std::uint16_t data[] = {0x0201, 0x0403, 0x0605, 0x0807, 0x0A09};
    spu.dmaWrite(data);
    const auto& ram = spu.soundRam();
    EXPECT_EQ(ram[0x7FFF8], 0x01);
    EXPECT_EQ(ram[0x7FFFE], 0x07);
    EXPECT_EQ(ram[0x7FFFF], 0x08);
    EXPECT_EQ(ram[0], 0x09);
    EXPECT_EQ(ram[1], 0x0A);
    EXPECT_EQ(spu.transferPointer(), 2u);
    EXPECT_EQ(spu.soundRamBytes(), 10u);
    spu.dmaWrite({});
    EXPECT_EQ(spu.transferPointer(), 2u);
}

// The interrupt fires when a voice decodes the block the address register
// names (either 8-byte half of it), and only while control bit 6 is set.
TEST(SpuInterrupt, DecodingTheNamedBlockRaisesIt) {
    struct Case {
        std::uint16_t irqAddress; // 8-byte units
        std::uint16_t control;
        std::uint64_t expectedRaised;
    };
    // Voice 0 starts at 0x1000 (units 0x200) and plays blocks at 0x1000,
    // 0x1010 and 0x1020 at pitch 0x4000 over 60 frames.
    const Case cases[] = {
        {0x200, 0xC000 | 0x40, 1},
        {0x201, 0xC000 | 0x40, 1}, // second half of the same block
        {0x202, 0xC000 | 0x40, 1}, // the next block
        {0x204, 0xC000 | 0x40, 1},
        {0x206, 0xC000 | 0x40, 0}, // never reached
        {0x200, 0xC000, 0},        // disabled
    };
    for (const Case& c : cases) {
        Spu spu;
        spu.write(reg(0x1A4), 2, c.irqAddress);
        spu.write(reg(0x1AA), 2, c.control);
        // Transfers never raise it.
        spu.write(reg(0x1A6), 2, c.irqAddress);
        spu.write(reg(0x1A8), 2, 0);
        spu.dmaWrite(std::vector<std::uint16_t>(8, 0));
        EXPECT_EQ(spu.irqRaisedCount(), 0u);
        spu.soundRam()[0x1021] = 0x01; // third block ends the sample
        spu.write(voiceReg(0, 6), 2, 0x200);
        spu.write(voiceReg(0, 4), 2, 0x4000);
        spu.write(reg(0x188), 2, 1);
        std::vector<std::int16_t> out(120);
        spu.render(out);
        EXPECT_EQ(spu.irqRaisedCount(), c.expectedRaised) << std::hex << c.irqAddress;
        EXPECT_EQ(spu.irqPending(), c.expectedRaised != 0);
        EXPECT_EQ(spu.takeIrqPending(), c.expectedRaised != 0);
        EXPECT_FALSE(spu.irqPending());
        EXPECT_FALSE(spu.voiceState(0).active);
    }
}

namespace {

// A busy SPU: voices playing, reverb running, counters moved.
Spu busySpu() {
    Spu spu;
    for (std::size_t i = 0; i < spu.soundRam().size(); ++i)
        spu.soundRam()[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    for (std::uint32_t v = 0; v < 24; ++v) {
        spu.write(voiceReg(v, 0), 2, 0x2000 + v);       // volume left
        spu.write(voiceReg(v, 2), 2, 0x1800 + v);       // volume right
        spu.write(voiceReg(v, 4), 2, 0x0800 + 0x100 * v); // pitch
        spu.write(voiceReg(v, 6), 2, 0x100 * v);        // start address
        spu.write(voiceReg(v, 8), 2, 0x0F0F);           // ADSR low
        spu.write(voiceReg(v, 0xA), 2, 0x1F1F);         // ADSR high
    }
    for (std::uint32_t r = 0; r < 32; ++r)
        spu.write(reg(0x1C0 + 2 * r), 2, static_cast<std::uint16_t>(0x0400 + 0x0731 * r));
    spu.write(reg(0x180), 4, 0x3FFF3FFF);
    spu.write(reg(0x184), 4, 0x30003000);
    spu.write(reg(0x198), 4, 0x00FFFFFF);
    spu.write(reg(0x1A2), 2, 0xC000);
    spu.write(reg(0x1AA), 2, 0xC0C0);
    spu.write(reg(0x188), 4, 0x00FFFFFF);
    std::vector<std::int16_t> out(2 * 777);
    spu.render(out);
    spu.write(reg(0x18C), 2, 0x00F0);
    return spu;
}

} // namespace

TEST(SpuState, RoundTripRestoresEverything) {
    Spu a = busySpu();
    std::vector<std::uint8_t> bytes;
    a.writeState(bytes);
    const std::size_t expected = 24 * 100 + 524288 + 384 + 8 + 24 + 10 + 12 + 64 + 512 + 256 + 5 + 40 + 1;
    EXPECT_EQ(bytes.size(), expected);

    Spu b;
    StateReader r(bytes);
    ASSERT_TRUE(b.readState(r));
    EXPECT_TRUE(r.consumedAll());
    std::vector<std::uint8_t> again;
    b.writeState(again);
    EXPECT_EQ(again, bytes);

    // Both go on to render the same sound.
    std::vector<std::int16_t> outA(2 * 1000), outB(2 * 1000);
    a.render(outA);
    b.render(outB);
    EXPECT_EQ(outA, outB);

    // Copies are independent snapshots.
    Spu c = a;
    c.write(reg(0x180), 2, 0);
    EXPECT_NE(c.mainVolumeLeft(), a.mainVolumeLeft());
}

TEST(SpuState, VoiceRecordLayoutIsNaturallyAligned) {
    Spu spu;
    spu.write(voiceReg(1, 6), 2, 0x0ABC);
    spu.write(reg(0x188), 2, 0x0002);
    std::vector<std::uint8_t> bytes;
    spu.writeState(bytes);
    const std::uint8_t* rec = bytes.data() + 100; // voice 1
    EXPECT_EQ(rec[0], 1);                         // active
    EXPECT_EQ(rec[1] | rec[2] | rec[3], 0);       // padding
    EXPECT_EQ(rec[4], 1);                         // envelopePhase = attack
    EXPECT_EQ(rec[16] | (rec[17] << 8), 0xABC * 8 & 0xFFFF); // currentAddress
    EXPECT_EQ(rec[18], (0xABC * 8) >> 16);
    EXPECT_EQ(rec[20] | (rec[21] << 8) | (rec[22] << 16), 0xABC * 8); // repeatAddress
}

TEST(SpuState, RefusesTruncatedAndOutOfRangeSections) {
    Spu a = busySpu();
    std::vector<std::uint8_t> good;
    a.writeState(good);

    struct Patch {
        const char* what;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
        bool makeActive = false;
    };
    const std::size_t v3 = 3 * 100;
    const std::size_t phaseOffset = good.size() - 1 - 40 - 1;
    const Patch patches[] = {
        {"envelope phase 5", v3 + 4, {5, 0, 0, 0}},
        {"envelope level 0x8000", v3 + 8, {0x00, 0x80, 0, 0}},
        {"negative envelope level", v3 + 8, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"sample index 28", v3 + 24, {28, 0, 0, 0}},
        {"pitch counter 4096 on an active voice", v3 + 28, {0x00, 0x10, 0, 0}, true},
        {"filter history beyond 16 bits", v3 + 32, {0x00, 0x00, 0x01, 0x00}},
        {"reverb phase 64", phaseOffset, {64}},
    };
    for (const Patch& p : patches) {
        auto bad = good;
        std::copy(p.bytes.begin(), p.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(p.offset));
        if (p.makeActive) bad[v3] = 1;
        Spu b;
        b.write(reg(0x180), 2, 0x1234);
        StateReader r(bad);
        EXPECT_FALSE(b.readState(r)) << p.what;
        EXPECT_FALSE(r.ok()) << p.what;
        EXPECT_EQ(b.mainVolumeLeft(), 0x1234) << p.what << ": a refused section changed the SPU";
    }
    // The boundary values themselves are accepted.
    {
        auto edge = good;
        const std::uint8_t ok[] = {4, 0, 0, 0, 0xFF, 0x7F, 0, 0};
        std::copy(std::begin(ok), std::end(ok), edge.begin() + static_cast<std::ptrdiff_t>(v3 + 4));
        edge[v3 + 24] = 27;
        edge[v3 + 28] = 0xFF;
        edge[v3 + 29] = 0x0F;
        edge[phaseOffset] = 63;
        Spu b;
        StateReader r(edge);
        EXPECT_TRUE(b.readState(r));
        EXPECT_EQ(b.reverbPhase(), 63);
    }
    // A voice that stopped at the end of its sample keeps its leftover pitch
    // counter; nothing reads it until key on, so such a section is accepted.
    {
        auto stopped = good;
        stopped[v3] = 0;
        stopped[v3 + 28] = 0x00;
        stopped[v3 + 29] = 0x30;
        Spu b;
        StateReader r(stopped);
        EXPECT_TRUE(b.readState(r));
    }
    // Every truncation fails cleanly.
    for (std::size_t cut : {std::size_t{0}, std::size_t{99}, std::size_t{2400}, good.size() / 2, good.size() - 1}) {
        Spu b;
        StateReader r(good.data(), cut);
        EXPECT_FALSE(b.readState(r)) << cut;
    }
}
