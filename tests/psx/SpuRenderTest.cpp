// Sound-processor signal path: envelopes, pitch stepping, loop and end
// flags, the mix and the reverb unit.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "brackenfold/core/StateIo.hpp"

#include "brackenfold/psx/Spu.hpp"

using namespace brackenfold::psx;

namespace {

constexpr std::uint32_t reg(std::uint32_t offset) { return kSpuBase + offset; }
// Each voice owns 16 bytes of registers from the base up, so voice 5's envelope register at 0xC
// sits at kSpuBase + 0x5C.
constexpr std::uint32_t voiceReg(std::uint32_t voice, std::uint32_t offset) { return kSpuBase + 16 * voice + offset; }

// A block whose 28 nibbles all hold `nibble` (shift 0, filter 0 unless given).
void putBlock(Spu& spu, std::uint32_t address, std::uint8_t flags, std::uint8_t nibble, std::uint8_t header = 0x00) {
    auto& ram = spu.soundRam();
    ram[address] = header;
    // The flag bits, as the loop test below exercises them: 1 ends the sample, 2 makes that end
    // jump to the repeat address, 4 marks this block as the new repeat address. So 3 loops and 1
    // stops.
    ram[address + 1] = flags;
    // Two samples share a byte, so the nibble is doubled: 4 becomes 0x44, and 14 bytes give 28
    // samples. The mask lets callers pass a running counter; block 17 then holds nibble 1.
    for (int i = 2; i < 16; ++i) ram[address + i] = static_cast<std::uint8_t>((nibble & 0xF) * 0x11);
}

// Register values for one voice, with defaults that make results easy to predict: one sample per
// frame, the fastest attack, sustain level 0xF so that decay ends at once, and a rising sustain
// that holds the level at the top.
struct VoiceSetup {
    std::uint16_t pitch = 0x1000;
    std::uint32_t start = 0x1000; // bytes
    std::uint16_t adsrLow = 0x000F;
    std::uint16_t adsrHigh = 0x0000;
    std::uint16_t volumeLeft = 0x8000; // sweep mode: full volume
    std::uint16_t volumeRight = 0x8000;
};

// Call this before key on, because key on copies the start register into the voice's current and
// repeat addresses. A start address written later would not move a voice that is already playing.
void setVoice(Spu& spu, std::uint32_t v, const VoiceSetup& s) {
    spu.write(voiceReg(v, 0), 2, s.volumeLeft);
    spu.write(voiceReg(v, 2), 2, s.volumeRight);
    spu.write(voiceReg(v, 4), 2, s.pitch);
    // The start register counts 8-byte units, so byte address 0x1000 is written as 0x200. A start
    // that is not a multiple of 8 would lose its low bits here.
    spu.write(voiceReg(v, 6), 2, s.start / 8);
    spu.write(voiceReg(v, 8), 2, s.adsrLow);
    spu.write(voiceReg(v, 0xA), 2, s.adsrHigh);
}

// Keys a voice on and pins its envelope at full level (attack and decay end
// at once with sustain level 0xF and a rising sustain).
void keyOnAtFullLevel(Spu& spu, std::uint32_t v) {
    // The 32-bit write covers both halves of the key-on register, so voices 16 to 23 work too:
    // voice 20 lands in bit 4 of the upper half.
    spu.write(reg(0x188), 4, 1u << v);
    // This has to follow the key on, which clears the whole voice record, level included. Written
    // first, the level would be back at 0 and the attack would colour the opening frames.
    spu.write(voiceReg(v, 0xC), 2, 0x7FFF);
}

// The result is interleaved: frame f has its left sample at 2 * f and its right one at 2 * f + 1.
// Rendering moves the SPU on, so successive calls continue the same sound.
std::vector<std::int16_t> renderFrames(Spu& spu, std::size_t frames) {
    std::vector<std::int16_t> out(2 * frames);
    spu.render(out);
    return out;
}

// Samples a voice has advanced since key on (blocks run on with flags 0).
std::uint64_t samplesPlayed(const Spu& spu, std::uint32_t v, std::uint32_t start) {
    const SpuVoice& s = spu.voiceState(v);
    // A block is 16 bytes and 28 samples, so address start + 0x10 with index 5 means 33 samples.
    // The count holds only while the voice runs straight on; a jump to a repeat address would make
    // it meaningless.
    return std::uint64_t{s.currentAddress - start} / 16 * 28 + s.sampleIndex;
}

} // namespace

TEST(SpuRender, SpanSizes) {
    Spu spu;
    spu.write(reg(0x180), 4, 0x80008000);
    putBlock(spu, 0x1000, 0, 4);
    setVoice(spu, 0, {});
    keyOnAtFullLevel(spu, 0);
    std::vector<std::uint8_t> before, after;
    // Comparing the serialized state before and after covers the reverb phase, the counters and
    // sound RAM in one go, not just the voice that plays.
    spu.writeState(before);
    std::int16_t one[1] = {0x55};
    spu.render(std::span<std::int16_t>(one, 1));
    spu.writeState(after);
    EXPECT_EQ(before, after) << "a one-sample span must change nothing";
    EXPECT_EQ(one[0], 0x55);

    std::int16_t five[5] = {0, 0, 0, 0, 0x77};
    // Only whole stereo frames are rendered: five values hold two frames, so the voice moves two
    // samples at pitch 0x1000 and the odd last value keeps its 0x77.
    spu.render(five);
    EXPECT_EQ(five[4], 0x77);
    EXPECT_EQ(spu.voiceState(0).sampleIndex, 2u);
    EXPECT_NE(five[0], 0);
}

TEST(SpuRender, MixGainsAndClamping) {
    // Sample 16384 (nibble 4, shift 0) at level 0x7FFF is 16383 before the volumes.
    struct Case {
        const char* what;
        std::uint16_t volumeLeft, volumeRight, mainLeft, mainRight;
        int voices;
        std::uint8_t nibble;
        std::int16_t left, right;
    };
    // Each gain truncates in turn. For the first row 16384 * 0x7FFF / 32768 gives 16383 after the
    // envelope, 16382 after the voice volume and 16381 after the main volume. The inverted side
    // goes from -16383 to -16382, since truncation is toward zero.
    const Case cases[] = {
        {"sweep volumes play at full gain", 0x8000, 0x8000, 0x8000, 0x8000, 1, 4, 16381, 16381},
        {"0x4000 is gain -0x8000: the voice is inverted", 0x8000, 0x4000, 0x8000, 0x8000, 1, 4, 16381, -16382},
        {"main volume 0x3FFF is gain 0x7FFE", 0x8000, 0x8000, 0x3FFF, 0x0000, 1, 4, 16381, 0},
        {"voice volume 0 silences that side", 0x0000, 0x8000, 0x8000, 0x8000, 1, 4, 0, 16381},
        {"four loud voices clamp high", 0x8000, 0x8000, 0x8000, 0x8000, 4, 7, 0x7FFF, 0x7FFF},
        {"four loud negative voices clamp low", 0x8000, 0x8000, 0x8000, 0x8000, 4, 8, -0x8000, -0x8000},
    };
    for (const Case& c : cases) {
        Spu spu;
        spu.write(reg(0x180), 2, c.mainLeft);
        spu.write(reg(0x182), 2, c.mainRight);
        putBlock(spu, 0x1000, 0, c.nibble);
        for (int v = 0; v < c.voices; ++v) {
            VoiceSetup s;
            s.volumeLeft = c.volumeLeft;
            s.volumeRight = c.volumeRight;
            setVoice(spu, static_cast<std::uint32_t>(v), s);
            keyOnAtFullLevel(spu, static_cast<std::uint32_t>(v));
        }
        const auto out = renderFrames(spu, 3);
        EXPECT_EQ(out[0], c.left) << c.what;
        EXPECT_EQ(out[1], c.right) << c.what;
        // With filter 0 and equal nibbles the sample value is constant, so the left output of the
        // third frame must equal that of the first.
        EXPECT_EQ(out[4], c.left) << c.what;
    }
}

TEST(SpuRender, SilentVoicesAndNoReverbGiveZerosWhateverTheMainVolume) {
    Spu spu;
    spu.write(reg(0x180), 4, 0x80008000);
    // The work area starts at 0xC000 * 8 = 0x60000 and is filled with non-zero bytes, and the
    // reverb runs with writes on. Its output volumes at 0x184 are left unwritten, so none of this
    // may reach the mix.
    for (std::size_t i = 0x60000; i < 0x80000; ++i) spu.soundRam()[i] = static_cast<std::uint8_t>(i * 7);
    spu.write(reg(0x1A2), 2, 0xC000);
    for (std::uint32_t r = 0; r < 32; ++r) spu.write(reg(0x1C0 + 2 * r), 2, 0x1234 + r);
    spu.write(reg(0x1AA), 2, 0xC080);
    putBlock(spu, 0x1000, 0, 0);
    setVoice(spu, 0, {});
    keyOnAtFullLevel(spu, 0);
    const auto out = renderFrames(spu, 500);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; }));
}

TEST(SpuRender, PitchStepsOneSamplePer4096Units) {
    struct Case {
        std::uint16_t pitch;
        std::size_t frames;
        std::uint64_t samples;
    };
    // The expected count is the pitch, limited to 0x3FFF, times the frames, divided by 4096 and
    // rounded down: 0x0800 over 100 frames gives 50, and 0x4000 over 4096 frames gives 0x3FFF
    // rather than 0x4000.
    const Case cases[] = {
        {0x1000, 100, 100}, {0x0800, 100, 50}, {0x2000, 10, 20}, {0x0001, 4096, 1},
        {0x0000, 300, 0},   {0x3FFF, 4096, 0x3FFF}, {0x4000, 4096, 0x3FFF}, {0xFFFF, 4096, 0x3FFF},
    };
    for (const Case& c : cases) {
        Spu spu;
        VoiceSetup s;
        s.pitch = c.pitch;
        setVoice(spu, 0, s);
        keyOnAtFullLevel(spu, 0);
        renderFrames(spu, c.frames);
        EXPECT_EQ(samplesPlayed(spu, 0, 0x1000), c.samples) << std::hex << c.pitch;
        EXPECT_TRUE(spu.voiceState(0).active);
    }
    // 0x4000 and above play exactly like 0x3FFF: same state, same sound.
    std::vector<std::vector<std::int16_t>> outs;
    std::vector<SpuVoice> states;
    for (std::uint16_t pitch : {0x3FFF, 0x4000, 0x7FFF}) {
        Spu spu;
        // Neighbouring blocks hold different nibbles, so a voice that ran at a slightly different
        // speed would sound different. 400 frames at just under four samples each use 1599
        // samples, a little over 57 blocks, so 64 are enough.
        for (std::uint32_t b = 0; b < 64; ++b) putBlock(spu, 0x1000 + 16 * b, 0, static_cast<std::uint8_t>(b), 0x04);
        VoiceSetup s;
        s.pitch = pitch;
        setVoice(spu, 0, s);
        keyOnAtFullLevel(spu, 0);
        spu.write(reg(0x180), 4, 0x80008000);
        outs.push_back(renderFrames(spu, 400));
        states.push_back(spu.voiceState(0));
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(outs[0], outs[2]);
    for (const SpuVoice& v : states) {
        EXPECT_EQ(v.currentAddress, states[0].currentAddress);
        EXPECT_EQ(v.sampleIndex, states[0].sampleIndex);
        EXPECT_EQ(v.pitchCounter, states[0].pitchCounter);
    }
}

// A frame that runs past the end of a block goes on in the next block with
// the steps it has left; a voice that stops there keeps the rest of its counter.
TEST(SpuRender, StepsCarryAcrossTheBlockEnd) {
    struct Case {
        std::uint8_t flags;
        bool active;
        std::uint32_t sampleIndex, pitchCounter, currentAddress;
    };
    // Pitch 0x3400 moves 3.25 samples a frame: after 8 frames sample 26 with
    // nothing left over; the 9th frame takes two steps to the end of the
    // block, leaving one step and 0x400.
    const Case cases[] = {
        {0x00, true, 1, 0x400, 0x1010},  // on into the next block
        {0x03, true, 1, 0x400, 0x1000},  // on at the repeat address
        {0x01, false, 0, 0x1400, 0x1000}, // stopped: 0x3400 - 2 x 0x1000 left
    };
    // Each case shares its first eight frames, 8 * 0x3400 = 0x1A000, which is exactly 26 samples.
    // Only the flags then decide where the ninth frame's third step goes, or whether it is taken
    // at all.
    for (const Case& c : cases) {
        Spu spu;
        putBlock(spu, 0x1000, c.flags, 1);
        VoiceSetup s;
        s.pitch = 0x3400;
        setVoice(spu, 0, s);
        keyOnAtFullLevel(spu, 0);
        renderFrames(spu, 8);
        EXPECT_EQ(spu.voiceState(0).sampleIndex, 26u);
        EXPECT_EQ(spu.voiceState(0).pitchCounter, 0u);
        renderFrames(spu, 1);
        const SpuVoice& v = spu.voiceState(0);
        EXPECT_EQ(v.active != 0, c.active) << int(c.flags);
        EXPECT_EQ(v.sampleIndex, c.sampleIndex) << int(c.flags);
        EXPECT_EQ(v.pitchCounter, c.pitchCounter) << int(c.flags);
        EXPECT_EQ(v.currentAddress, c.currentAddress) << int(c.flags);
    }
}

TEST(SpuRender, PitchZeroHoldsTheFirstSample) {
    Spu spu;
    spu.write(reg(0x180), 4, 0x80008000);
    auto& ram = spu.soundRam();
    putBlock(spu, 0x1000, 0, 0);
    // The low nibble of a byte is the earlier sample, so 0x03 makes sample 0 equal 12288 and
    // sample 1 equal 0. Any movement off the first sample would show as a drop to silence.
    ram[0x1002] = 0x03; // sample 0 = 3 << 12, the rest 0
    VoiceSetup s;
    s.pitch = 0;
    setVoice(spu, 0, s);
    keyOnAtFullLevel(spu, 0);
    const auto out = renderFrames(spu, 1000);
    for (std::size_t f = 0; f < 1000; ++f) ASSERT_EQ(out[2 * f], out[0]) << f;
    EXPECT_GT(out[0], 12000);
}

// Loop and end flags: which block plays after which, and when the voice stops.
TEST(SpuRender, LoopAndEndFlags) {
    struct Block {
        std::uint32_t address;
        std::uint8_t flags;
        std::uint8_t id; // the nibble every sample of the block holds
    };
    struct Case {
        const char* what;
        std::vector<Block> blocks;
        std::uint16_t repeatRegister; // written after key on when not 0 (8-byte units)
        std::vector<std::uint8_t> expectedIds; // block ids heard, 28 frames each
        bool activeAfter;
    };
    // The rows combine the flag bits. In the loop-start row, block 2 carries flag 4 and so becomes
    // the repeat address; block 3 ends with flags 3 and jumps back to block 2, not to the first
    // block.
    const Case cases[] = {
        {"end without repeat stops the voice", {{0x1000, 0, 1}, {0x1010, 1, 2}}, 0, {1, 2, 0, 0}, false},
        {"end with repeat jumps to the start", {{0x1000, 0, 1}, {0x1010, 3, 2}}, 0, {1, 2, 1, 2, 1}, true},
        {"loop-start flag sets the repeat address",
         {{0x1000, 0, 1}, {0x1010, 4, 2}, {0x1020, 3, 3}}, 0, {1, 2, 3, 2, 3, 2}, true},
        {"a loop-start block may end itself", {{0x1000, 0, 1}, {0x1010, 7, 2}}, 0, {1, 2, 2, 2}, true},
        {"repeat-address register redirects the loop",
         {{0x1000, 0, 1}, {0x1010, 3, 2}, {0x2000, 3, 5}}, 0x2000 / 8, {1, 2, 5, 5}, true},
        {"end flag 1 with a repeat address still stops", {{0x1000, 1, 4}, {0x2000, 0, 5}}, 0x2000 / 8,
         {4, 0}, false},
    };
    for (const Case& c : cases) {
        Spu spu;
        spu.write(reg(0x180), 4, 0x80008000);
        for (const Block& b : c.blocks) putBlock(spu, b.address, b.flags, b.id);
        setVoice(spu, 0, {});
        keyOnAtFullLevel(spu, 0);
        // Key on sets the repeat address to the start address, so the register has to be written
        // afterwards or the redirect would be lost.
        if (c.repeatRegister) spu.write(voiceReg(0, 0xE), 2, c.repeatRegister);
        const auto out = renderFrames(spu, 28 * c.expectedIds.size());
        for (std::size_t i = 0; i < c.expectedIds.size(); ++i) {
            for (std::size_t k = 0; k < 28; ++k) {
                // Turns an output level back into a block id by rounding to the nearest 4096. Id 2
                // plays as 8192, leaves the gains as 8189, and (8189 + 2048) / 4096 is 2. Ids must
                // stay below 8, where a nibble turns negative.
                const int heard = (out[2 * (28 * i + k)] + 2048) / 4096;
                ASSERT_EQ(heard, c.expectedIds[i]) << c.what << ": block " << i << " sample " << k;
            }
        }
        EXPECT_EQ(spu.voiceState(0).active != 0, c.activeAfter) << c.what;
        // A voice that ends on its own keeps its keyed bit.
        EXPECT_EQ(spu.keyedVoiceMask(), 1u) << c.what;
    }
}

TEST(SpuRender, FilterHistoryCarriesAcrossBlocks) {
    // Block 0 holds 7s (shift 12); block 1, filter 1 with zero nibbles,
    // decays from that history.
    Spu spu;
    putBlock(spu, 0x1000, 0, 7, 0x0C);
    putBlock(spu, 0x1010, 0, 0, 0x1C);
    setVoice(spu, 0, {});
    keyOnAtFullLevel(spu, 0);
    // The first 28 frames use up block 0; the 29th makes sure block 1 has been decoded before its
    // samples are inspected.
    renderFrames(spu, 29);
    const SpuVoice& v = spu.voiceState(0);
    EXPECT_EQ(v.currentAddress, 0x1010u);
    // 7 + 60*7/64 -> 6.56 -> 6 (nibble 0), then 60*6/64 -> 5, ...
    EXPECT_EQ(v.decoded[0], 6);
    EXPECT_EQ(v.decoded[1], 5);
    EXPECT_EQ(v.decoded[2], 4);
}

namespace {

struct EnvelopeTrace {
    std::vector<std::int32_t> levels;
    std::vector<std::uint32_t> phases;
};

// Renders one frame at a time and notes voice 0 after each, so entry 0 is the result of the first
// envelope step and not the level before it. Phases are 1 attack, 2 decay, 3 sustain and 4
// release.
EnvelopeTrace traceEnvelope(Spu& spu, std::size_t frames) {
    EnvelopeTrace t;
    for (std::size_t f = 0; f < frames; ++f) {
        renderFrames(spu, 1);
        t.levels.push_back(spu.voiceState(0).envelopeLevel);
        t.phases.push_back(spu.voiceState(0).envelopePhase);
    }
    return t;
}

} // namespace

TEST(SpuEnvelope, AttackDecaySustainFromKeyOn) {
    struct Case {
        const char* what;
        std::uint16_t adsrLow, adsrHigh;
        std::vector<std::int32_t> levels;
        std::vector<std::uint32_t> phases;
    };
    // In the exponential decay row the level halves from 32767 through 16383, 8191 and 4095 to
    // 2047, where the phase turns to sustain; the rising sustain then adds 14336 and gives 16383.
    // In the shift 4 row the step is -1024 scaled by the level: 32767 drops to 31743, then by only
    // 992 to 30751.
    const Case cases[] = {
        {"linear attack shift 0 rises 7 << 11 a frame", 0x000F, 0x0000,
         {14336, 28672, 32767, 32767}, {1, 1, 2, 3}},
        {"attack step bits 3 give step 4 << 11", 0x030F, 0x0000,
         {8192, 16384, 24576, 32767, 32767}, {1, 1, 1, 2, 3}},
        {"attack shift 12 waits 2 frames per step of 7", 0x300F, 0x0000,
         {0, 7, 7, 14, 14, 21}, {1, 1, 1, 1, 1, 1}},
        {"attack shift 11 step bits 3: 4 per frame", 0x2F0F, 0x0000,
         {4, 8, 12, 16}, {1, 1, 1, 1}},
        {"exponential attack waits 4 times as long above 0x6000", 0x800F, 0x0000,
         {14336, 28672, 28672, 28672, 28672, 32767}, {1, 1, 1, 1, 1, 2}},
        {"exponential decay halves down to the sustain target", 0x0000, 0x0000,
         {14336, 28672, 32767, 16383, 8191, 4095, 2047, 16383}, {1, 1, 2, 2, 2, 2, 3, 3}},
        {"decay shift 4 steps by -8 << 7 scaled by level", 0x0040, 0x0000,
         {14336, 28672, 32767, 31743, 30751}, {1, 1, 2, 2, 2}},
        {"linear sustain down by 8 at shift 11", 0x000F, 0x4B00,
         {14336, 28672, 32767, 32759, 32751}, {1, 1, 2, 3, 3}},
        {"exponential sustain down, step bits 3", 0x000F, 0xC0C0,
         {14336, 28672, 32767, 22527, 15487}, {1, 1, 2, 3, 3}},
        {"sustain up holds at the top", 0x000F, 0x0000,
         {14336, 28672, 32767, 32767, 32767}, {1, 1, 2, 3, 3}},
    };
    for (const Case& c : cases) {
        // No block is put into sound RAM: the envelope is traced from the voice state, and the
        // untouched bytes carry no end flag that could stop the voice during the trace.
        Spu spu;
        VoiceSetup s;
        s.adsrLow = c.adsrLow;
        s.adsrHigh = c.adsrHigh;
        setVoice(spu, 0, s);
        // Plain key on without pinning the level, since the attack from 0 is part of what is
        // checked.
        spu.write(reg(0x188), 2, 1);
        const auto t = traceEnvelope(spu, c.levels.size());
        EXPECT_EQ(t.levels, c.levels) << c.what;
        EXPECT_EQ(t.phases, c.phases) << c.what;
    }
}

TEST(SpuEnvelope, ReleaseAfterKeyOff) {
    struct Case {
        const char* what;
        std::uint16_t adsrHigh;
        std::int32_t startLevel;
        // Counted from key off and including the frames in firstLevels. Linear shift 13 from 0x100
        // needs 32 steps of 8 at 4 frames each, so 128 frames.
        std::size_t framesToSilence; // 0: check the first levels only
        std::vector<std::int32_t> firstLevels;
    };
    const Case cases[] = {
        {"linear shift 0 drops 8 << 11 a frame", 0x0000, 0x6000, 2, {0x2000, 0}},
        {"linear shift 11 drops 8 a frame", 0x000B, 0x4000, 2048, {0x3FF8, 0x3FF0}},
        {"linear shift 13 drops 8 every 4 frames", 0x000D, 0x0100, 128, {0x100, 0x100, 0x100, 0xF8}},
        {"exponential shift 0 halves", 0x0020, 0x4000, 0, {0x2000, 0x1000, 0x800}},
        {"exponential shift 11 scales -8 by the level", 0x002B, 0x7FFF, 0, {0x7FF7, 0x7FEF}},
        // Below 0x1000 the scaled step would round to 0; it stays -1, so the
        // release ends instead of holding the voice at a low level.
        {"slow exponential release still reaches silence", 0x002B, 0x1000, 4096, {0x0FFF, 0x0FFE}},
        {"slowest exponential release from full level ends", 0x002D, 0x7FFF, 0, {0x7FFF, 0x7FFF, 0x7FFF, 0x7FF7}},
    };
    for (const Case& c : cases) {
        Spu spu;
        putBlock(spu, 0x1000, 0, 4);
        VoiceSetup s;
        s.adsrHigh = c.adsrHigh;
        setVoice(spu, 0, s);
        spu.write(reg(0x188), 2, 1);
        // The level goes in between key on, which would clear it, and key off, which starts the
        // release from whatever level it finds.
        spu.write(voiceReg(0, 0xC), 2, static_cast<std::uint16_t>(c.startLevel));
        spu.write(reg(0x18C), 2, 1);
        EXPECT_EQ(spu.voiceState(0).envelopePhase, kEnvelopeRelease) << c.what;
        const auto t = traceEnvelope(spu, c.firstLevels.size());
        EXPECT_EQ(t.levels, c.firstLevels) << c.what;
        if (c.framesToSilence) {
            const std::size_t remaining = c.framesToSilence - c.firstLevels.size();
            if (remaining > 0) {
                // Stops one frame short and then renders the last one alone, so the voice must end
                // on exactly the expected frame. For the 128-frame case 4 frames are already
                // traced, leaving 123 and then 1.
                renderFrames(spu, remaining - 1);
                EXPECT_TRUE(spu.voiceState(0).active) << c.what << ": ended early";
                renderFrames(spu, 1);
            }
            EXPECT_FALSE(spu.voiceState(0).active) << c.what;
            EXPECT_EQ(spu.voiceState(0).envelopePhase, kEnvelopeOff) << c.what;
            EXPECT_EQ(spu.activeVoiceMask(), 0u) << c.what;
            // The keyed bit was dropped by the key off itself. A voice that reaches the end of its
            // sample without a key off keeps that bit, as the loop test checks.
            EXPECT_EQ(spu.keyedVoiceMask(), 0u) << c.what;
        }
    }
}

// Sustain shifts take all five bits (8..12) of ADSR high: a shift s above 11
// waits 1 << (s - 11) frames per step of -8 (a falling linear sustain).
TEST(SpuEnvelope, SustainShiftsUpTo31WaitTwoToTheShiftLess11Frames) {
    // Shifts 16, 20 and 24 need bit 12 of the register. A field cut to four bits would read them
    // as 0, 4 and 8, and the level would start falling far too early.
    for (std::uint32_t shift : {12u, 15u, 16u, 20u, 24u}) {
        Spu spu;
        VoiceSetup s;
        s.adsrHigh = static_cast<std::uint16_t>(0x4000 | (shift << 8)); // sustain down, linear
        setVoice(spu, 0, s);
        spu.write(reg(0x188), 2, 1);
        // Attack reaches the top in 3 frames, decay ends at once (sustain
        // level 0xF); the sustain's first step comes wait frames later.
        const std::size_t wait = std::size_t{1} << (shift - 11);
        // Renders up to the frame just before the first step. With shift 12 the wait is 2, so
        // after 4 frames the level is still 0x7FFF, the fifth makes it 0x7FF7, and two more make
        // it 0x7FEF.
        renderFrames(spu, 3 + wait - 1);
        EXPECT_EQ(spu.voiceState(0).envelopePhase, kEnvelopeSustain) << shift;
        EXPECT_EQ(spu.voiceState(0).envelopeLevel, 0x7FFF) << shift;
        renderFrames(spu, 1);
        EXPECT_EQ(spu.voiceState(0).envelopeLevel, 0x7FFF - 8) << shift;
        renderFrames(spu, wait);
        EXPECT_EQ(spu.voiceState(0).envelopeLevel, 0x7FFF - 16) << shift;
    }
}

// The boundaries of the envelope: an exponential rise waits four times as
// long only above 0x6000 (not at it), and the attack turns to decay only
// on reaching 0x7FFF.
TEST(SpuEnvelope, BoundaryLevels) {
    struct Case {
        const char* what;
        std::uint16_t adsrLow;
        std::int32_t startLevel;
        std::vector<std::int32_t> levels;
        std::vector<std::uint32_t> phases;
    };
    // 0xAC0F is an exponential attack with shift 11 and step 7, so it steps on every frame up to
    // 0x6000. From 0x6000 it moves at once to 0x6007, is then above the limit, and holds for three
    // frames before 0x600E. 0x2C0F is the same attack made linear; its last step from 0x7FFE is
    // clamped to 0x7FFF.
    const Case cases[] = {
        {"exponential rise from exactly 0x6000 takes its first step at once",
         0xAC0F,
         0x6000,
         {0x6007, 0x6007, 0x6007, 0x6007, 0x600E},
         {1, 1, 1, 1, 1}},
        {"exponential rise from 0x6001 waits four frames",
         0xAC0F,
         0x6001,
         {0x6001, 0x6001, 0x6001, 0x6008},
         {1, 1, 1, 1}},
        {"linear attack below 0x7FFF stays in attack",
         0x2C0F,
         0x7FE9,
         {0x7FF0, 0x7FF7, 0x7FFE, 0x7FFF, 0x7FFF},
         {1, 1, 1, 2, 3}},
        {"linear attack from 0x7FF0", 0x2C0F, 0x7FF0, {0x7FF7, 0x7FFE, 0x7FFF}, {1, 1, 2}},
    };
    for (const Case& c : cases) {
        Spu spu;
        VoiceSetup s;
        s.adsrLow = c.adsrLow;
        setVoice(spu, 0, s);
        spu.write(reg(0x188), 2, 1);
        spu.write(voiceReg(0, 0xC), 2, static_cast<std::uint16_t>(c.startLevel));
        // Writing the level register must leave the phase alone: the voice is still in attack and
        // rises from the new level.
        ASSERT_EQ(spu.voiceState(0).envelopePhase, 1u) << c.what;
        const auto t = traceEnvelope(spu, c.levels.size());
        EXPECT_EQ(t.levels, c.levels) << c.what;
        EXPECT_EQ(t.phases, c.phases) << c.what;
    }
}

TEST(SpuEnvelope, SlowestReleaseWaitsTwoToTheTwentyFramesPerStep) {
    Spu spu;
    VoiceSetup s;
    s.adsrHigh = 0x001F; // release shift 31, linear
    setVoice(spu, 0, s);
    spu.write(reg(0x188), 2, 1);
    spu.write(voiceReg(0, 0xC), 2, 0x10);
    spu.write(reg(0x18C), 2, 1);
    // Shift 31 waits 1 << (31 - 11) = 1,048,576 frames per step. Nothing is rendered between key
    // on, which clears the envelope counter, and key off, so the full wait is still ahead and one
    // frame less must show no change.
    renderFrames(spu, (1u << 20) - 1);
    EXPECT_EQ(spu.voiceState(0).envelopeLevel, 0x10);
    renderFrames(spu, 1);
    EXPECT_EQ(spu.voiceState(0).envelopeLevel, 0x08);
}

TEST(SpuEnvelope, SlowExponentialReleaseFromFullLevelEnds) {
    Spu spu;
    VoiceSetup s;
    s.adsrHigh = 0x002D; // release shift 13, exponential
    setVoice(spu, 0, s);
    spu.write(reg(0x188), 2, 1);
    spu.write(voiceReg(0, 0xC), 2, 0x7FFF);
    spu.write(reg(0x18C), 2, 1);
    // Steps of -8 .. -2 every 4 frames take it to 0x1000 in about 28,000
    // frames; then one unit every 4 frames: 44,528 frames in all.
    renderFrames(spu, 40000);
    EXPECT_TRUE(spu.voiceState(0).active);
    // 4,528 frames remain at this point. At one unit every 4 frames that is a level of 1,132, well
    // below 0x1000.
    EXPECT_LT(spu.voiceState(0).envelopeLevel, 0x1000);
    renderFrames(spu, 4527);
    EXPECT_TRUE(spu.voiceState(0).active);
    renderFrames(spu, 1);
    EXPECT_FALSE(spu.voiceState(0).active);
    EXPECT_EQ(spu.voiceState(0).envelopeLevel, 0);
}

TEST(SpuEnvelope, KeyOffOfASilentVoiceDoesNotRestartIt) {
    Spu spu;
    putBlock(spu, 0x1000, 1, 4);
    setVoice(spu, 0, {});
    keyOnAtFullLevel(spu, 0);
    // The block has the end flag without repeat, so the voice stops after 28 of these 40 frames.
    // The key off then finds it inactive and must not move it into release.
    renderFrames(spu, 40);
    ASSERT_FALSE(spu.voiceState(0).active);
    spu.write(reg(0x18C), 2, 1);
    EXPECT_EQ(spu.voiceState(0).envelopePhase, kEnvelopeOff);
    EXPECT_EQ(spu.activeVoiceMask(), 0u);
}

namespace {

// A reverb whose output is one sound-RAM sample (the second all-pass read):
// every reverb volume is 0.
void setReadOnlyReverb(Spu& spu, std::uint16_t base, std::int16_t fill) {
    spu.write(reg(0x1A2), 2, base);
    // The base counts 8-byte units, so 0xC000 fills from byte 0x60000 to the end of sound RAM.
    // Each step writes one 16-bit sample, low byte first.
    for (std::uint32_t i = std::uint32_t{base} * 8; i < kSoundRamSize; i += 2) {
        spu.soundRam()[i] = static_cast<std::uint8_t>(fill);
        spu.soundRam()[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(fill) >> 8);
    }
    spu.write(reg(0x1C0 + 2 * 28), 2, 0x0100); // mLAPF2
    spu.write(reg(0x1C0 + 2 * 29), 2, 0x0100); // mRAPF2
    // The all-pass reads at mAPF2 - dAPF2 = 0x100 - 0x10 = 0xF0 units from the current address,
    // inside the filled area. With the gains left unset, that sample passes on unchanged as the
    // reverb output.
    spu.write(reg(0x1C0 + 2 * 1), 2, 0x0010);  // dAPF2
}

} // namespace

TEST(SpuReverb, SteadyWorkAreaPlaysThroughTheResamplers) {
    Spu spu;
    setReadOnlyReverb(spu, 0xC000, 16384);
    spu.write(reg(0x184), 4, 0x7FFF7FFF); // reverb output volumes
    spu.write(reg(0x180), 4, 0x80008000);
    spu.write(reg(0x1AA), 2, 0x8000);     // reverb writes off: the area is only read
    // Plain auto drops the reference, so this is a copy of all sound RAM. With a reference the
    // comparison after rendering would compare the memory with itself.
    const auto before = spu.soundRam();
    const auto out = renderFrames(spu, 256);
    EXPECT_EQ(spu.soundRam(), before);
    // Odd frames run the 20-tap up-sampler (gain 16382/16384), even frames
    // repeat the middle of the history.
    for (std::size_t f = 128; f < 256; ++f) {
        const std::int16_t expected = (f & 1) ? 16380 : 16382;
        ASSERT_EQ(out[2 * f], expected) << f;
        ASSERT_EQ(out[2 * f + 1], expected) << f;
    }
    // Frame 0 is even and only repeats a value from the history, which is still empty.
    EXPECT_EQ(out[0], 0);
}

TEST(SpuReverb, AddressAdvancesEveryOtherFrameAndWrapsToTheBase) {
    Spu spu;
    // Base 0xFFFF is sample address 0x3FFFC, four samples before the end of sound RAM, so the wrap
    // comes after eight frames.
    spu.write(reg(0x1A2), 2, 0xFFFF);
    EXPECT_EQ(spu.reverbAddress(), 0x3FFFCu);
    const std::uint32_t expected[] = {0x3FFFC, 0x3FFFC, 0x3FFFD, 0x3FFFD, 0x3FFFE, 0x3FFFE, 0x3FFFF, 0x3FFFF, 0x3FFFC};
    for (std::size_t f = 0; f < std::size(expected); ++f) {
        EXPECT_EQ(spu.reverbAddress(), expected[f]) << f;
        EXPECT_EQ(spu.reverbPhase(), f & 0x3F);
        renderFrames(spu, 1);
    }
    // Completes 64 frames in total, after which the phase counter is back at 0.
    renderFrames(spu, 64 - 9);
    EXPECT_EQ(spu.reverbPhase(), 0);
}

TEST(SpuReverb, WritesOnlyWhenEnabledAndOnlyInsideTheWorkArea) {
    for (std::uint16_t control : {std::uint16_t{0xC000}, std::uint16_t{0xC080}}) {
        Spu spu;
        spu.write(reg(0x1A2), 2, 0xE000); // work area 0x70000..0x7FFFF
        // The largest address offset, 0x0E00 units, is 0x7000 bytes. The current address moves on
        // by 2,000 samples, or 4,000 bytes, in 4,000 frames, so the writes fall well within the 64
        // KiB work area.
        const std::uint16_t regs[32] = {0x0100, 0x00F0, 0x5000, 0x4000, 0x3000, 0x2000, 0x1000, 0x3000,
                                        0x5000, 0xB000, 0x0800, 0x0700, 0x0600, 0x0500, 0x0400, 0x0300,
                                        0x0801, 0x0701, 0x0900, 0x0A00, 0x0200, 0x0210, 0x0220, 0x0230,
                                        0x0903, 0x0A03, 0x0B00, 0x0C00, 0x0D00, 0x0E00, 0x6000, 0x6000};
        for (std::uint32_t r = 0; r < 32; ++r) spu.write(reg(0x1C0 + 2 * r), 2, regs[r]);
        spu.write(reg(0x184), 4, 0x40004000);
        spu.write(reg(0x180), 4, 0x80008000);
        spu.write(reg(0x198), 2, 0x0001);
        spu.write(reg(0x1AA), 2, control);
        putBlock(spu, 0x1000, 3, 5);
        setVoice(spu, 0, {});
        keyOnAtFullLevel(spu, 0);
        const auto before = spu.soundRam();
        const auto out = renderFrames(spu, 4000);
        // A reference is enough here, since nothing renders on this SPU after it is taken.
        const auto& after = spu.soundRam();
        const bool below = std::equal(before.begin(), before.begin() + 0x70000, after.begin());
        const bool inside = std::equal(before.begin() + 0x70000, before.end(), after.begin() + 0x70000);
        EXPECT_TRUE(below) << "reverb wrote outside its work area";
        if (control & 0x80) {
            EXPECT_FALSE(inside) << "reverb with writes on left the work area untouched";
            // The echo makes the output differ from the dry voice alone.
            Spu dry;
            dry.write(reg(0x180), 4, 0x80008000);
            putBlock(dry, 0x1000, 3, 5);
            setVoice(dry, 0, {});
            keyOnAtFullLevel(dry, 0);
            EXPECT_NE(renderFrames(dry, 4000), out);
        } else {
            EXPECT_TRUE(inside) << "reverb wrote with writes off";
        }
    }
}

// Whatever the guest writes, rendering keeps every voice within the ranges
// the state reader checks, so a saved state always loads again.
TEST(SpuRender, RandomRegisterTrafficKeepsTheStateLoadable) {
    // The seed is fixed, so a failing round can be repeated exactly. The SPU is kept across
    // rounds, and later rounds start from whatever state the earlier traffic left.
    std::mt19937 rng(20240611u);
    Spu spu;
    for (std::size_t i = 0; i < spu.soundRam().size(); ++i) spu.soundRam()[i] = static_cast<std::uint8_t>(rng());
    std::vector<std::int16_t> out(2 * 300);
    for (int round = 0; round < 60; ++round) {
        for (int w = 0; w < 40; ++w) {
            const std::uint32_t offset = rng() % 0x280;
            const std::uint8_t width = static_cast<std::uint8_t>(1u << (rng() % 3));
            // The offset is rounded down to the access width: 0x27F with width 4 becomes 0x27C.
            // The window is a multiple of 4 long, so an aligned access cannot run past its end.
            spu.write(kSpuBase + (offset & ~(width - 1u)), width, rng());
        }
        spu.render(out);
        for (std::uint32_t n = 0; n < kSpuVoiceCount; ++n) {
            const SpuVoice& v = spu.voiceState(n);
            ASSERT_LE(v.envelopePhase, 4u);
            ASSERT_GE(v.envelopeLevel, 0);
            ASSERT_LE(v.envelopeLevel, 0x7FFF);
            ASSERT_LE(v.sampleIndex, 27u);
            // A voice stopped at its end flag keeps what was left of its counter, for example
            // 0x1400 at pitch 0x3400, so the limit applies to active voices only.
            if (v.active) {
                ASSERT_LT(v.pitchCounter, 4096u);
            }
        }
        std::vector<std::uint8_t> bytes;
        spu.writeState(bytes);
        Spu copy;
        brackenfold::core::StateReader r(bytes);
        ASSERT_TRUE(copy.readState(r)) << "round " << round;
        // The reader must also end exactly at the last byte; a reader and writer that disagreed on
        // the length could otherwise still return true.
        ASSERT_TRUE(r.consumedAll());
    }
}

namespace {

// A plain model of the reverb unit: single (not doubled) circular histories,
// every filter tap multiplied, division by an explicit floor. It shares no
// code with the SPU, so the two agree only when both follow the same rules.
struct ReverbModel {
    std::vector<std::uint8_t> ram;
    std::array<std::uint16_t, 32> regs{};
    std::uint16_t base = 0;
    // Counts 16-bit samples, not bytes, and runs from 0 to 0x3FFFF; load and store double it to
    // reach the bytes.
    std::uint32_t address = 0;
    std::uint16_t control = 0;
    std::int32_t volumeLeft = 0, volumeRight = 0;
    // Input is stored on every frame and output on every second one, so 64 input slots and 32
    // output slots cover the same stretch of time, and one phase counter indexes both.
    std::int32_t input[2][64]{};
    std::int32_t output[2][32]{};
    std::uint32_t phase = 0;

    static std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
        const std::int64_t q = a / b;
        // C++ division truncates toward zero, so a negative quotient with a remainder is lowered
        // by one: -3 / 2 gives -1 and becomes -2. The divisor must be positive.
        return (a % b != 0 && a < 0) ? q - 1 : q;
    }
    static std::int32_t clamp16(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -32768, 32767)); }
    // Dividing by 16384 instead of 32768 leaves the product at twice its scale, and the halving in
    // avg() later takes that back. 0x4000 times 0x4000 gives 0x4000 here and 0x2000 once averaged
    // with 0.
    static std::int64_t mul14(std::int64_t a, std::int64_t b) { return floorDiv(a * b, 16384); }
    static std::int64_t avg(std::int64_t a, std::int64_t b) { return floorDiv(a + b, 2); }
    // 32768 does not fit in 16 bits, so negating the lowest value gives 32767.
    static std::int64_t neg(std::int64_t v) { return v == -32768 ? 32767 : -v; }
    std::int64_t sreg(int r) const { return static_cast<std::int16_t>(regs[r]); }

    std::uint32_t index(std::uint32_t x) const {
        std::uint32_t a = address + x;
        // An address past the end of sound RAM continues at the base. With base 0xFFFF, sample
        // address 0x3FFFE plus 4 is 0x40002; adding 0x3FFFC and masking gives 0x3FFFE, two samples
        // past the base.
        if (a & 0x40000) a += std::uint32_t{base} * 4;
        return a & 0x3FFFF;
    }
    std::int64_t load(std::uint32_t x) const {
        const std::uint32_t i = index(x);
        return static_cast<std::int16_t>(ram[2 * i] | (ram[2 * i + 1] << 8));
    }
    void store(std::uint32_t x, std::int64_t v) {
        const std::uint32_t i = index(x);
        ram[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        ram[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    }
    std::int64_t at(std::uint32_t r) const { return load(r * 4); }
    // Registers count groups of four samples, and this reads the sample just before the group. The
    // mask keeps register value 0 in range, where 0 - 1 becomes 0x3FFFF.
    std::int64_t before(std::uint32_t r) const { return load((r * 4 - 1) & 0x3FFFF); }

    // Takes one frame of input and returns one frame of output, but runs the reverb itself only on
    // odd phases. Even phases just record the input and repeat an earlier result, so it must be
    // called exactly once per frame.
    std::pair<std::int32_t, std::int32_t> step(std::int32_t wetL, std::int32_t wetR) {
        static const std::int64_t down[39] = {-1, 0, 2, 0, -10, 0, 35, 0, -103, 0, 266, 0, -616, 0, 1332, 0, -2960, 0,
                                              10246, 16384, 10246, 0, -2960, 0, 1332, 0, -616, 0, 266, 0, -103, 0,
                                              35, 0, -10, 0, 2, 0, -1};
        static const std::int64_t up[20] = {-1, 2, -10, 35, -103, 266, -616, 1332, -2960, 10246,
                                            10246, -2960, 1332, -616, 266, -103, 35, -10, 2, -1};
        input[0][phase] = wetL;
        input[1][phase] = wetR;
        // The window covers 20 slots and ends at phase / 2: 13 + 19 is 32, which wraps to the slot
        // written in this same step. The newest output is therefore the last tap.
        const std::uint32_t w = ((phase / 2) + 13) & 0x1F;
        std::int64_t y[2];
        if (phase & 1) {
            std::int64_t x[2];
            for (int s = 0; s < 2; ++s) {
                std::int64_t sum = 0;
                // The same idea over 64 slots: 26 + 38 is 64, so the last of the 39 taps is the
                // input stored at the top of this call.
                for (std::uint32_t k = 0; k < 39; ++k) sum += down[k] * input[s][(((phase + 26) & 0x3F) + k) & 63];
                // The 39 taps add up to 32766, so dividing by 32768 gives nearly unit gain. The 20
                // up-sampling taps add up to 16382, which is why that sum is divided by 16384.
                x[s] = clamp16(floorDiv(sum, 32768));
            }
            // Register numbers: dAPF1 0, dAPF2 1, vIIR 2, vCOMB1..4 3..6, vWALL 7, vAPF1 8, vAPF2 9,
            // then left/right pairs from mSAME 10 up, vLIN 30, vRIN 31.
            for (int s = 0; s < 2; ++s) {
                const int o = 1 - s;
                if (control & 0x80) {
                    const std::int64_t in = mul14(sreg(30 + s), x[s]);
                    const std::int64_t same = clamp16(avg(mul14(at(regs[16 + s]), sreg(7)), in));
                    const std::int64_t diff = clamp16(avg(mul14(at(regs[24 + o]), sreg(7)), in));
                    auto rest = [&](std::int64_t sample) {
                        // With vIIR at -0x8000 the usual factor 0x8000 - vIIR would be 0x10000.
                        // This case uses the negated product instead, so a sample of 100 gives
                        // -400 rather than 400, and a sample of -32768 gives 0.
                        if (sreg(2) == -32768) return sample == -32768 ? std::int64_t{0} : floorDiv(-(sample * 0x10000), 16384);
                        return mul14(sample, 0x8000 - sreg(2));
                    };
                    // The address moves on by one sample per step, so the sample just before mSAME
                    // is the one stored there a step earlier. The result blends that old value and
                    // the new one with weights that add up to 0x8000.
                    const std::int64_t newSame = clamp16(avg(rest(before(regs[10 + s])), mul14(same, sreg(2))));
                    const std::int64_t newDiff = clamp16(avg(rest(before(regs[18 + s])), mul14(diff, sreg(2))));
                    // Both new values are computed before either is stored, so the second filter
                    // does not read the first one's result when their addresses overlap.
                    store(std::uint32_t{regs[10 + s]} * 4, newSame);
                    store(std::uint32_t{regs[18 + s]} * 4, newDiff);
                }
                const std::int64_t c1 = mul14(at(regs[12 + s]), sreg(3));
                const std::int64_t c2 = mul14(at(regs[14 + s]), sreg(4));
                const std::int64_t c3 = mul14(at(regs[20 + s]), sreg(5));
                const std::int64_t c4 = mul14(at(regs[22 + s]), sreg(6));
                // The subtraction wraps at 16 bits as the register does: 0x0010 - 0x0020 reads at
                // 0xFFF0. Without the cast the negative int would become a different address.
                const std::int64_t a1 = at(static_cast<std::uint16_t>(regs[26 + s] - regs[0]));
                const std::int64_t a2 = at(static_cast<std::uint16_t>(regs[28 + s] - regs[1]));
                // The terms are summed at 64 bits and clamped once at the end; clamping between
                // the additions would change loud results.
                const std::int64_t apf1 = clamp16(avg(c1, c2 + c3 + c4 + mul14(neg(sreg(8)), a1)));
                const std::int64_t t = mul14(sreg(8), apf1) + mul14(neg(sreg(9)), a2);
                const std::int64_t apf2 = clamp16(a1 + floorDiv(t, 2));
                output[s][phase / 2] = clamp16(a2 + floorDiv(sreg(9) * apf2, 32768));
                if (control & 0x80) {
                    // Written only now because both delayed samples had to be read first, and an
                    // all-pass may point at the very place it writes.
                    store(std::uint32_t{regs[26 + s]} * 4, apf1);
                    store(std::uint32_t{regs[28 + s]} * 4, apf2);
                }
            }
            address = (address + 1) & 0x3FFFF;
            // The address restarts at the base and not at 0, so sound RAM below the work area
            // stays out of reach.
            if (address == 0) address = std::uint32_t{base} * 4;
            for (int s = 0; s < 2; ++s) {
                std::int64_t sum = 0;
                for (std::uint32_t k = 0; k < 20; ++k) sum += up[k] * output[s][(w + k) & 31];
                y[s] = clamp16(floorDiv(sum, 16384));
            }
        } else {
            // Slot w + 9 is the first of the filter's two centre taps, so the repeated value lines
            // up in time with the filtered ones.
            y[0] = output[0][(w + 9) & 31];
            y[1] = output[1][(w + 9) & 31];
        }
        phase = (phase + 1) & 0x3F;
        return {clamp16(floorDiv(volumeLeft * y[0], 32768)), clamp16(floorDiv(volumeRight * y[1], 32768))};
    }
};

// The voice path rounds toward zero, unlike floorDiv in the reverb: -16383 * 0x7FFF / 32768 gives
// -16382, not -16383. Factors within 16 bits keep the product inside 32 bits.
std::int32_t truncMul(std::int32_t a, std::int32_t b) { return (a * b) / 32768; }

} // namespace

// The whole reverb path against the plain model, over random work areas and
// registers: every output sample and the work area written back must match.
TEST(SpuReverb, MatchesAPlainModelOfTheAlgorithm) {
    struct Case {
        const char* what;
        std::uint32_t seed;
        bool voice;      // a looping voice feeds the reverb (registers kept near the base)
        bool writes;     // control bit 7
        bool iirQuirk;   // vIIR = -0x8000
        bool apfQuirk = false; // vAPF1 = vAPF2 = -0x8000: their negation saturates
        bool sends = true;     // the voice's bit in the reverb mask
    };
    const Case cases[] = {
        {"no input, any registers, writes on", 1, false, true, false},
        {"no input, any registers, writes off", 2, false, false, false},
        {"no input, vIIR -0x8000", 3, false, true, true},
        {"voice input, writes on", 4, true, true, false},
        {"voice input, writes off", 5, true, false, false},
        {"voice input, vIIR -0x8000", 6, true, true, true},
        {"no input, vAPF1 and vAPF2 -0x8000", 7, false, true, false, true},
        {"voice input, vAPF1 and vAPF2 -0x8000", 8, true, true, false, true},
        {"voice outside the reverb mask", 9, true, true, false, false, false},
    };
    constexpr std::size_t kFrames = 3000;
    for (const Case& c : cases) {
        std::mt19937 rng(c.seed);
        Spu spu;
        ReverbModel model;
        for (std::size_t i = 0; i < kSoundRamSize; ++i) spu.soundRam()[i] = static_cast<std::uint8_t>(rng());
        // A few full-scale negative samples for the vIIR special case.
        for (int i = 0; i < 2000; ++i) {
            // Clearing the low bit aligns to a whole sample, so the bytes 0x00 and 0x80 read as
            // -32768.
            const std::uint32_t at = (rng() % kSoundRamSize) & ~1u;
            spu.soundRam()[at] = 0x00;
            spu.soundRam()[at + 1] = 0x80;
        }
        for (std::uint32_t r = 0; r < 32; ++r) {
            std::uint16_t value = static_cast<std::uint16_t>(rng());
            // With a voice playing from low sound RAM, keep every work-area
            // address above it: offsets within 0x4000 units of a base in
            // 0x4000..0xBFFF never reach the first 128 KiB.
            const bool offset = (r < 2) || (r >= 10 && r < 30);
            if (c.voice && offset) value = static_cast<std::uint16_t>(1 + rng() % 0x3FFE);
            if (c.voice && (r == 26 || r == 27)) value = static_cast<std::uint16_t>(0x2000 + rng() % 0x1000); // mAPF1 > dAPF1
            if (c.voice && (r == 28 || r == 29)) value = static_cast<std::uint16_t>(0x2000 + rng() % 0x1000); // mAPF2 > dAPF2
            // Displacements lie in 1..0x1000 and the all-pass addresses in 0x2000..0x2FFF, so
            // their difference is at least 0x1000 and cannot wrap to a far offset that might reach
            // the voice's data.
            if (c.voice && (r == 0 || r == 1)) value = static_cast<std::uint16_t>(1 + rng() % 0x1000);
            if (r == 2 && c.iirQuirk) value = 0x8000;
            if ((r == 8 || r == 9) && c.apfQuirk) value = 0x8000;
            spu.write(reg(0x1C0 + 2 * r), 2, value);
            model.regs[r] = value;
        }
        const std::uint16_t base = c.voice ? static_cast<std::uint16_t>(0x4000 + rng() % 0x8000)
                                           : static_cast<std::uint16_t>(rng());
        const std::uint16_t volumes[2] = {static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng())};
        const std::uint16_t control = c.writes ? 0xC080 : 0xC000;
        spu.write(reg(0x1A2), 2, base);
        spu.write(reg(0x184), 2, volumes[0]);
        spu.write(reg(0x186), 2, volumes[1]);
        spu.write(reg(0x180), 4, 0x80008000);
        spu.write(reg(0x1AA), 2, control);
        model.base = base;
        // Writing the base register also restarts the SPU's current address at the base, so the
        // model has to begin there too.
        model.address = std::uint32_t{base} * 4;
        model.control = control;
        model.volumeLeft = static_cast<std::int16_t>(volumes[0]);
        model.volumeRight = static_cast<std::int16_t>(volumes[1]);

        // The voice: eight blocks of shift-only (filter 0) samples at 0x1000,
        // the last one looping back, at one sample per frame and full level.
        std::vector<std::int32_t> samples;
        if (c.voice) {
            for (std::uint32_t b = 0; b < 8; ++b) {
                const std::uint32_t a = 0x1000 + 16 * b;
                const std::uint32_t shift = rng() % 13;
                spu.soundRam()[a] = static_cast<std::uint8_t>(shift);
                spu.soundRam()[a + 1] = b == 7 ? 0x03 : 0x00;
                for (std::uint32_t i = 0; i < 14; ++i) {
                    const std::uint8_t byte = static_cast<std::uint8_t>(rng());
                    spu.soundRam()[a + 2 + i] = byte;
                    // The low nibble is played first, so the expected samples are collected in
                    // that order.
                    for (std::uint8_t nibble : {static_cast<std::uint8_t>(byte & 0xF), static_cast<std::uint8_t>(byte >> 4)}) {
                        const std::int32_t signedNibble = nibble > 7 ? nibble - 16 : nibble;
                        // The shift stays within 0..12, so the factor is a whole power of two and
                        // nothing is rounded. Nibble 9 is -7, and with shift 3 the sample is -7 *
                        // 512 = -3584.
                        samples.push_back(signedNibble * (1 << (12 - shift)));
                    }
                }
            }
            VoiceSetup s;
            s.volumeRight = 0x3000; // gain 0x6000
            setVoice(spu, 0, s);
            // 0xFFFE turns on the send for the other low voices and leaves out only voice 0, the
            // one that plays.
            spu.write(reg(0x198), 2, c.sends ? 0x0001 : 0xFFFE);
            spu.write(reg(0x19A), 2, 0x00FF);
            keyOnAtFullLevel(spu, 0);
        }
        // Copied after the voice blocks are in place and before the first frame, so both sides
        // start from identical memory.
        model.ram = spu.soundRam();

        const auto out = renderFrames(spu, kFrames);
        bool same = true;
        // Stops at the first differing frame. Each reverb frame depends on the ones before it, so
        // going on would only repeat one mismatch many times over.
        for (std::size_t f = 0; f < kFrames && same; ++f) {
            std::int32_t left = 0, right = 0;
            if (c.voice) {
                // The eight blocks give 224 samples and loop, hence the modulo. The envelope gain
                // comes before the volumes because each multiplication truncates, and another
                // order could differ by one.
                const std::int32_t v = truncMul(0x7FFF, samples[f % samples.size()]);
                left = truncMul(v, 0x7FFF);
                right = truncMul(v, 0x6000);
            }
            // Without the send the reverb gets silence while the voice still plays dry. The model
            // is stepped all the same, because its address, phase and memory must keep pace with
            // the SPU.
            const auto [reverbL, reverbR] = c.sends ? model.step(left, right) : model.step(0, 0);
            const std::int16_t expectL = static_cast<std::int16_t>(ReverbModel::clamp16((std::int64_t{left + reverbL} * 0x7FFF) / 32768));
            const std::int16_t expectR = static_cast<std::int16_t>(ReverbModel::clamp16((std::int64_t{right + reverbR} * 0x7FFF) / 32768));
            EXPECT_EQ(out[2 * f], expectL) << c.what << ": frame " << f;
            EXPECT_EQ(out[2 * f + 1], expectR) << c.what << ": frame " << f;
            same = out[2 * f] == expectL && out[2 * f + 1] == expectR;
        }
        // Off-by-one writes that are not yet audible show up here. If the loop stopped early, the
        // model has run fewer frames than the SPU, so failures from here on only follow from that
        // first mismatch.
        EXPECT_TRUE(spu.soundRam() == model.ram) << c.what << ": work area differs";
        EXPECT_EQ(spu.reverbAddress(), model.address) << c.what;
        EXPECT_EQ(spu.reverbPhase(), model.phase) << c.what;
    }
}
