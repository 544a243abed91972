// The sound processor's signal path: ADPCM decoding, envelopes, pitch
// stepping, the half-rate reverb and the final mix.

#include <algorithm>
#include <array>

#include "brackenfold/psx/Spu.hpp"

namespace brackenfold::psx {

namespace {

constexpr std::uint32_t kRamMask = kSoundRamSize - 1;
// Halfword indexes run from 0 to 0x3FFFF, so bit 0x40000 of an unmasked sum shows that it ran past
// the end.
constexpr std::uint32_t kWorkMask = 0x3FFFF; // halfword index mask

inline std::int32_t clamp16(std::int64_t x) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(x, -0x8000, 0x7FFF));
}

constexpr std::int32_t kFilterPos[5] = {0, 60, 115, 98, 122};
constexpr std::int32_t kFilterNeg[5] = {0, 0, -52, -55, -60};

// Reverb resampling filters: 39 taps down to half rate, 20 taps back up.
constexpr std::int32_t kDownTaps[39] = {
    -1, 0, 2, 0, -10, 0, 35, 0, -103, 0, 266, 0, -616, 0, 1332, 0, -2960, 0, 10246, 16384,
    10246, 0, -2960, 0, 1332, 0, -616, 0, 266, 0, -103, 0, 35, 0, -10, 0, 2, 0, -1};
// These are the even-indexed taps of the longer filter. They add up to 16382, so the sum is
// shifted by 14 rather than 15 to keep the level.
constexpr std::int32_t kUpTaps[20] = {-1, 2, -10, 35, -103, 266, -616, 1332, -2960, 10246,
                                      10246, -2960, 1332, -616, 266, -103, 35, -10, 2, -1};

// Indexes of the reverb registers, in register order.
enum ReverbReg : int {
    // The order is the index into reverbRegisters_, so a name inserted or moved shifts those after
    // it. The v registers are read as signed volumes, the m and d registers in units of four
    // halfwords.
    dAPF1, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
    mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME,
    mLDIFF, mRDIFF, mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF,
    mLAPF1, mRAPF1, mLAPF2, mRAPF2, vLIN, vRIN,
};

// The product of two 15-bit fractions keeps one extra bit here; a later avg or shift by one takes
// it off. For 0x4000 times 0x4000 this gives 0x4000, and halving gives 0x2000, a quarter.
inline std::int64_t mul14(std::int64_t a, std::int64_t b) { return (a * b) >> 14; }
inline std::int64_t avg(std::int64_t a, std::int64_t b) { return (a + b) >> 1; }
inline std::int32_t negate(std::int32_t v) { return v == -0x8000 ? 0x7FFF : -v; }

} // namespace

// Fills out with 28 samples from a 16-byte block. previous1 is the newest earlier sample and
// previous2 the one before; both are updated, so the blocks of a stream must be decoded in playing
// order.
void decodeSpuAdpcmBlock(const std::uint8_t* block, std::int32_t& previous1, std::int32_t& previous2,
                         std::int16_t* out) {
    std::uint32_t shift = block[0] & 0x0F;
    // Without this, 12 - shift below would wrap for 13 to 15 and give an invalid shift count.
    if (shift > 12) shift = 9;
    std::uint32_t filter = (block[0] >> 4) & 0x07;
    if (filter > 4) filter = 4;
    // The shifted nibbles do not depend on the history: work them out first
    // so the filter loop carries only the recursion.
    std::int32_t base[28];
    // The low nibble of each byte is the earlier sample.
    for (int i = 0; i < 14; ++i) {
        const std::uint8_t byte = block[2 + i];
        // Moving the nibble to the top and shifting back extends its sign: byte 0x9F gives lo = -1
        // and hi = -7.
        const std::int32_t lo = static_cast<std::int32_t>(static_cast<std::uint32_t>(byte) << 28) >> 28;
        const std::int32_t hi = static_cast<std::int32_t>(static_cast<std::uint32_t>(byte) << 24) >> 28;
        // Shift 0 multiplies by 4096 and shift 12 by 1, so the result stays between -32768 and
        // 28672.
        base[2 * i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(lo) << (12 - shift));
        base[2 * i + 1] = static_cast<std::int32_t>(static_cast<std::uint32_t>(hi) << (12 - shift));
    }
    if (filter == 0) {
        // No prediction: a shifted nibble always fits 16 bits.
        for (int k = 0; k < 28; ++k) out[k] = static_cast<std::int16_t>(base[k]);
        previous1 = base[27];
        previous2 = base[26];
        return;
    }
    const std::int32_t f0 = kFilterPos[filter];
    const std::int32_t f1 = kFilterNeg[filter];
    std::int32_t p1 = previous1;
    std::int32_t p2 = previous2;
    // The division truncates toward zero, which a right shift would not: with filter 1, p1 = -1,
    // p2 = 0 and a base of 0, -60 / 64 gives 0, not -1.
    for (int k = 0; k < 28; ++k) {
        // Clipping is rare: a predicted branch keeps the clamp off the
        // sample-to-sample dependency chain.
        std::int32_t sample = base[k] + (f0 * p1 + f1 * p2) / 64;
        if (sample != static_cast<std::int16_t>(sample)) [[unlikely]]
            sample = std::clamp(sample, -0x8000, 0x7FFF);
        p2 = p1;
        p1 = sample;
        out[k] = static_cast<std::int16_t>(sample);
    }
    previous1 = p1;
    previous2 = p2;
}

void Spu::decodeBlock(SpuVoice& v) {
    const std::uint32_t p = v.currentAddress & kRamMask;
    // The interrupt register counts units of 8 bytes, and dropping the lowest bit of the
    // difference matches either half of a 16-byte block. With the register at 0x201, a block at
    // byte 0x1000 matches (0x200) and one at 0x1010 does not (0x202).
    if ((control_ & 0x40) && ((irqAddressRegister_ ^ (p >> 3)) >> 1) == 0) {
        ++irqRaisedCount_;
        irqPending_ = 1;
    }
    std::uint8_t block[16];
    // Masking byte by byte lets a block at the end of sound RAM continue at address 0.
    for (std::uint32_t i = 0; i < 16; ++i) block[i] = soundRam_[(p + i) & kRamMask];
    v.blockFlags = block[1];
    if (block[1] & 0x04) v.repeatAddress = v.currentAddress;
    decodeSpuAdpcmBlock(block, v.previous1, v.previous2, v.decoded.data());
    v.blockDecoded = 1;
}

namespace {

// One envelope phase's rate, from the ADSR registers.
struct EnvelopeRate {
    std::int32_t step = 0;
    std::uint32_t wait = 1;
    bool down = false;
    bool exponential = false;
};

// Rates by phase (index 1 attack .. 4 release) and the sustain target. The
// registers are only read while rendering, so this is worked out once per
// render call.
struct EnvelopeRates {
    std::array<EnvelopeRate, 5> phase{};
    std::int32_t sustainTarget = 0;
};

// Shifts below 11 enlarge the step and shifts above it lengthen the wait. Step 7 with shift 5
// becomes 448 on each call; with shift 13 it stays 7 but comes on one call in four.
EnvelopeRate makeRate(std::int32_t shift, std::int32_t step, bool down, bool exponential) {
    EnvelopeRate r;
    r.step = static_cast<std::int32_t>(static_cast<std::uint32_t>(step) << std::max(0, 11 - shift));
    r.wait = 1u << std::max(0, shift - 11);
    r.down = down;
    r.exponential = exponential;
    return r;
}

EnvelopeRates envelopeRates(std::uint16_t lo, std::uint16_t hi) {
    EnvelopeRates r;
    // A nibble of 15 gives 0x8000, above the highest level 0x7FFF, so decay then hands over to
    // sustain before its first step.
    r.sustainTarget = ((lo & 0xF) + 1) * 0x800;
    r.phase[kEnvelopeAttack] = makeRate((lo >> 10) & 0x1F, 7 - ((lo >> 8) & 3), false, (lo & 0x8000) != 0);
    r.phase[kEnvelopeDecay] = makeRate((lo >> 4) & 0xF, -8, true, true);
    const bool sustainDown = (hi & 0x4000) != 0;
    r.phase[kEnvelopeSustain] =
        makeRate((hi >> 8) & 0x1F, sustainDown ? ((hi >> 6) & 3) - 8 : 7 - ((hi >> 6) & 3), sustainDown,
                 (hi & 0x8000) != 0);
    r.phase[kEnvelopeRelease] = makeRate(hi & 0x1F, -8, true, (hi & 0x20) != 0);
    r.phase[kEnvelopeOff] = r.phase[kEnvelopeRelease];
    return r;
}

// Called once per output frame for an active voice, after render has used the level.
inline void stepEnvelope(SpuVoice& v, const EnvelopeRates& rates) {
    if (v.envelopePhase == kEnvelopeDecay && v.envelopeLevel <= rates.sustainTarget) v.envelopePhase = kEnvelopeSustain;
    // Any other nonzero phase steps as release.
    const EnvelopeRate& rate = rates.phase[v.envelopePhase <= kEnvelopeRelease ? v.envelopePhase : kEnvelopeRelease];
    std::int32_t step = rate.step;
    std::uint32_t wait = rate.wait;
    // Exponential falls scale the step by the level: at 0x4000 a step of -8 becomes -4, and at
    // level 1 it is still -1. Exponential rises keep the step but wait four times as long above
    // 0x6000.
    if (rate.exponential) {
        // Rounded toward minus infinity: a falling step is never 0, so a
        // release always reaches silence (rounding toward zero would hold
        // a slow release at level 4095 for ever).
        if (rate.down) step = static_cast<std::int32_t>((std::int64_t{v.envelopeLevel} * step) >> 15);
        else if (v.envelopeLevel > 0x6000) wait *= 4;
    }
    if (++v.envelopeCounter < wait) return;
    v.envelopeCounter = 0;
    v.envelopeLevel = std::clamp(v.envelopeLevel + step, 0, 0x7FFF);

    switch (v.envelopePhase) {
    case kEnvelopeAttack:
        if (v.envelopeLevel >= 0x7FFF) v.envelopePhase = kEnvelopeDecay;
        break;
    case kEnvelopeDecay:
        if (v.envelopeLevel <= rates.sustainTarget) v.envelopePhase = kEnvelopeSustain;
        break;
    // Nothing here leaves sustain, so a voice whose level falls to 0 in it stays active.
    case kEnvelopeSustain:
        break;
    default:
        if (v.envelopeLevel == 0) {
            v.envelopePhase = kEnvelopeOff;
            v.active = 0;
        }
        break;
    }
}

} // namespace

// out holds interleaved left and right samples; an odd last element is left unwritten.
void Spu::render(std::span<std::int16_t> out) {
    const std::size_t frames = out.size() / 2;
    if (frames == 0) return;
    const std::int32_t mainLeft = spuVolumeGain(mainVolumeLeft_);
    const std::int32_t mainRight = spuVolumeGain(mainVolumeRight_);
    // Registers stay as they are for the whole call: work out each voice's
    // rates and gains once.
    struct VoiceMix {
        EnvelopeRates rates;
        std::int32_t gainLeft;
        std::int32_t gainRight;
        std::uint32_t pitch;
        std::int32_t wetMask; // all ones for a voice sent to the reverb
    };
    std::array<VoiceMix, kSpuVoiceCount> mix;
    for (std::uint32_t n = 0; n < kSpuVoiceCount; ++n) {
        const std::uint16_t* regs = &voiceRegisters_[n * 8];
        mix[n].rates = envelopeRates(regs[4], regs[5]);
        mix[n].gainLeft = spuVolumeGain(regs[0]);
        mix[n].gainRight = spuVolumeGain(regs[1]);
        // The cap bounds the movement per frame: 0xFFF left over plus 0x3FFF is 0x4FFE, so at most
        // four samples.
        mix[n].pitch = std::min<std::uint32_t>(regs[2], 0x3FFF);
        mix[n].wetMask = (reverbVoiceMask_ & (1u << n)) ? -1 : 0;
    }

    for (std::size_t f = 0; f < frames; ++f) {
        std::int64_t dryL = 0, dryR = 0, wetL = 0, wetR = 0;
        for (std::uint32_t n = 0; n < kSpuVoiceCount; ++n) {
            SpuVoice& v = voices_[n];
            if (!v.active) continue;
            const VoiceMix& m = mix[n];
            if (!v.blockDecoded) decodeBlock(v);
            const std::int32_t s = v.decoded[std::min<std::uint32_t>(v.sampleIndex, 27)];
            const std::int32_t value = (v.envelopeLevel * s) / 32768;
            if (v.envelopePhase != kEnvelopeOff) stepEnvelope(v, m.rates);

            // One sample per 4,096 pitch units. A frame moves at most four
            // samples, so it crosses at most one block end.
            const std::uint32_t total = v.pitchCounter + m.pitch;
            // With 0xC00 left over and a pitch of 0x1800 the total is 0x2400: two samples on,
            // 0x400 kept.
            const std::uint32_t steps = total >> 12;
            const std::uint32_t index = v.sampleIndex + steps;
            if (index < 28) [[likely]] {
                v.sampleIndex = index;
                v.pitchCounter = total & 0xFFF;
            } else {
                // From index 26 with three steps, two finish this block and the third lands on
                // index 1 of the next.
                const std::uint32_t toEnd = 28 - v.sampleIndex;
                v.sampleIndex = 0;
                v.pitchCounter = total - 4096 * toEnd;
                bool stopped = false;
                // The end flag moves the address to the repeat point whether or not the voice goes
                // on; bit 0x02 decides that.
                if (v.blockFlags & 0x01) {
                    v.currentAddress = v.repeatAddress;
                    if (!(v.blockFlags & 0x02)) {
                        // The voice ends here; what is left of the counter stays.
                        v.envelopePhase = kEnvelopeOff;
                        v.envelopeLevel = 0;
                        v.active = 0;
                        stopped = true;
                    }
                } else {
                    // May grow past the RAM size; decodeBlock masks it on use.
                    v.currentAddress += 16;
                }
                // The next block is decoded in this same frame, so its interrupt check and repeat
                // flag take effect now, not with its first sample.
                if (!stopped) {
                    v.blockDecoded = 0;
                    decodeBlock(v);
                    v.sampleIndex = steps - toEnd;
                    v.pitchCounter = total & 0xFFF;
                }
            }

            // Adding a silent voice changes nothing, so no test for 0.
            const std::int32_t left = (value * m.gainLeft) / 32768;
            const std::int32_t right = (value * m.gainRight) / 32768;
            // value was taken before the pitch step, so a voice that stopped in this frame still
            // adds its last sample.
            dryL += left;
            dryR += right;
            wetL += left & m.wetMask;
            wetR += right & m.wetMask;
        }
        std::int32_t reverbL = 0, reverbR = 0;
        // Runs on frames with no wet input too: the echoes in sound RAM must go on fading and the
        // phase must advance.
        reverbStep(clamp16(wetL), clamp16(wetR), reverbL, reverbR);
        out[2 * f] = static_cast<std::int16_t>(clamp16(((dryL + reverbL) * mainLeft) / 32768));
        out[2 * f + 1] = static_cast<std::int16_t>(clamp16(((dryR + reverbR) * mainRight) / 32768));
    }
}

// offset counts halfwords from reverbAddress_. Past the end of RAM the index resumes at the work
// area's start: with reverbBase_ 0xE000 the area starts at 0x38000, and 0x3FFFE + 4 = 0x40002
// becomes 0x38002.
std::int32_t Spu::reverbSample(std::uint32_t offset) const {
    std::uint32_t a = reverbAddress_ + offset;
    if (a & 0x40000) a += std::uint32_t{reverbBase_} * 4;
    const std::uint32_t byte = (a & kWorkMask) * 2;
    return static_cast<std::int16_t>(soundRam_[byte] | (soundRam_[byte + 1] << 8));
}

// Uses the same wrap as reverbSample; the two must agree or echoes are read from the wrong place.
// Only the low 16 bits are kept, so callers clamp first.
void Spu::reverbStore(std::uint32_t offset, std::int32_t value) {
    std::uint32_t a = reverbAddress_ + offset;
    if (a & 0x40000) a += std::uint32_t{reverbBase_} * 4;
    const std::uint32_t byte = (a & kWorkMask) * 2;
    soundRam_[byte] = static_cast<std::uint8_t>(value);
    soundRam_[byte + 1] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> 8);
}

// Inputs are recorded on each call, but the echo network runs on odd phases only, at half rate;
// even phases return an earlier result.
void Spu::reverbStep(std::int32_t wetL, std::int32_t wetR, std::int32_t& outL, std::int32_t& outR) {
    const std::uint32_t phase = reverbPhase_ & 0x3F;
    std::int16_t* inHist[2] = {reverbInputHistory_.data(), reverbInputHistory_.data() + 128};
    std::int16_t* outHist[2] = {reverbOutputHistory_.data(), reverbOutputHistory_.data() + 64};
    // Writing each sample twice, 64 apart, lets the 39-tap window be read in one run without
    // wrapping.
    inHist[0][phase] = inHist[0][phase + 64] = static_cast<std::int16_t>(wetL);
    inHist[1][phase] = inHist[1][phase + 64] = static_cast<std::int16_t>(wetR);
    const std::uint32_t w = ((phase / 2) + 13) & 0x1F;
    std::int32_t y[2];

    if (phase & 1) {
        const auto reg = [this](int r) { return reverbRegisters_[r]; };
        const auto vol = [this](int r) { return std::int64_t{static_cast<std::int16_t>(reverbRegisters_[r])}; };
        const auto at = [this](std::uint32_t units) { return reverbSample(units * 4); };
        // reverbAddress_ moves one halfword per run, so the halfword before a store position holds
        // what the previous run stored there. Unit 0 needs the mask, which turns -1 into 0x3FFFF.
        const auto before = [this](std::uint32_t units) { return reverbSample((units * 4 - 1) & kWorkMask); };
        // The IIR weight 0x8000 - vIIR, with the hardware's quirk at vIIR = -0x8000.
        const std::int32_t iir = static_cast<std::int16_t>(reg(vIIR));
        // Weights the filter's previous output; the new input gets vIIR. With vIIR 0x6000 the
        // split is a quarter old and three quarters new.
        const auto iirRest = [iir](std::int64_t sample) -> std::int64_t {
            if (iir == -0x8000) return sample == -0x8000 ? 0 : (-(sample * 0x10000)) >> 14;
            return mul14(sample, 0x8000 - iir);
        };
        const bool writeEnabled = (control_ & 0x80) != 0;

        std::int32_t x[2];
        for (int side = 0; side < 2; ++side) {
            // Every odd tap but the centre one is 0.
            const std::int16_t* h = inHist[side] + ((phase + 26) & 0x3F);
            std::int32_t sum = kDownTaps[19] * h[19];
            for (int k = 0; k < 39; k += 2) sum += kDownTaps[k] * h[k];
            x[side] = clamp16(sum >> 15);
        }

        for (int side = 0; side < 2; ++side) {
            const int other = 1 - side;
            const int mSAME = side ? mRSAME : mLSAME;
            const int dSAME = side ? dRSAME : dLSAME;
            const int mDIFF = side ? mRDIFF : mLDIFF;
            // The diff reflection reads the opposite side's delay and stores on its own, which
            // carries echoes across the channels.
            const int dDIFFother = other ? dRDIFF : dLDIFF;
            if (writeEnabled) {
                const std::int64_t in = mul14(vol(side ? vRIN : vLIN), x[side]);
                const std::int32_t same = clamp16(avg(mul14(at(reg(dSAME)), vol(vWALL)), in));
                const std::int32_t diff = clamp16(avg(mul14(at(reg(dDIFFother)), vol(vWALL)), in));
                const std::int32_t newSame =
                    clamp16(avg(iirRest(before(reg(mSAME))), mul14(same, iir)));
                const std::int32_t newDiff =
                    clamp16(avg(iirRest(before(reg(mDIFF))), mul14(diff, iir)));
                reverbStore(std::uint32_t{reg(mSAME)} * 4, newSame);
                reverbStore(std::uint32_t{reg(mDIFF)} * 4, newDiff);
            }
            const int comb[4] = {side ? mRCOMB1 : mLCOMB1, side ? mRCOMB2 : mLCOMB2,
                                 side ? mRCOMB3 : mLCOMB3, side ? mRCOMB4 : mLCOMB4};
            const std::int64_t c1 = mul14(at(reg(comb[0])), vol(vCOMB1));
            const std::int64_t c2 = mul14(at(reg(comb[1])), vol(vCOMB2));
            const std::int64_t c3 = mul14(at(reg(comb[2])), vol(vCOMB3));
            const std::int64_t c4 = mul14(at(reg(comb[3])), vol(vCOMB4));
            const std::uint16_t mAPF1 = reg(side ? mRAPF1 : mLAPF1);
            const std::uint16_t mAPF2 = reg(side ? mRAPF2 : mLAPF2);
            const std::int64_t a1 = at(static_cast<std::uint16_t>(mAPF1 - reg(dAPF1)));
            const std::int64_t a2 = at(static_cast<std::uint16_t>(mAPF2 - reg(dAPF2)));
            const std::int64_t apfVol1 = vol(vAPF1);
            const std::int64_t apfVol2 = vol(vAPF2);
            const std::int32_t apf1 = clamp16(
                avg(c1, c2 + c3 + c4 + mul14(negate(static_cast<std::int32_t>(apfVol1)), a1)));
            const std::int64_t t = mul14(apfVol1, apf1) + mul14(negate(static_cast<std::int32_t>(apfVol2)), a2);
            const std::int32_t apf2 = clamp16(a1 + (t >> 1));
            const std::int32_t o = clamp16(a2 + ((apfVol2 * apf2) >> 15));
            outHist[side][phase / 2] = outHist[side][phase / 2 + 32] = static_cast<std::int16_t>(o);
            if (writeEnabled) {
                reverbStore(std::uint32_t{mAPF1} * 4, apf1);
                reverbStore(std::uint32_t{mAPF2} * 4, apf2);
            }
        }

        reverbAddress_ = (reverbAddress_ + 1) & kWorkMask;
        // The work area runs to the top of sound RAM, so after the last halfword the address
        // returns to the area's start, not to 0.
        if (reverbAddress_ == 0) reverbAddress_ = std::uint32_t{reverbBase_} * 4;

        for (int side = 0; side < 2; ++side) {
            const std::int16_t* h = outHist[side] + w;
            std::int32_t sum = 0;
            for (int k = 0; k < 20; ++k) sum += kUpTaps[k] * h[k];
            y[side] = clamp16(sum >> 14);
        }
    } else {
        // Entry w + 9 is a stored result passed through unfiltered; the following odd phase
        // interpolates between it and the one after.
        y[0] = outHist[0][w + 9];
        y[1] = outHist[1][w + 9];
    }
    // The clamp matters at one corner: -0x8000 times -0x8000 gives 0x8000 after the shift.
    outL = clamp16((std::int64_t{static_cast<std::int16_t>(reverbVolumeLeft_)} * y[0]) >> 15);
    outR = clamp16((std::int64_t{static_cast<std::int16_t>(reverbVolumeRight_)} * y[1]) >> 15);
    reverbPhase_ = static_cast<std::uint8_t>((phase + 1) & 0x3F);
}

} // namespace brackenfold::psx
