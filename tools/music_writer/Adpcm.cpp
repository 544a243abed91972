/*
 * Turns 16-bit samples into 4-bit ADPCM blocks, decodes them again, and wraps blocks in a VAG
 * header. The encoder tries filter and shift pairs for each block and keeps the one with the
 * smallest squared error. Its history holds decoded samples, not the input, so it predicts from
 * the same values as the decoder. Both directions share the prediction and clamping helpers;
 * changing the arithmetic on one side only would make them drift apart.
 */
#include "music_writer/Adpcm.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace brackenfold::music {

namespace {

// Weights in 64ths for the last and second-last sample. Filter 2 after 640 and 320 predicts (115 *
// 640 - 52 * 320) / 64 = 890.
constexpr std::array<int, 5> kFilter0 = {0, 60, 115, 98, 122};
constexpr std::array<int, 5> kFilter1 = {0, 0, -52, -55, -60};
// Only the end flag affects decodeAdpcm; the other two are written but not read here.
constexpr std::uint8_t kFlagEnd = 0x01;
constexpr std::uint8_t kFlagRepeat = 0x02;
constexpr std::uint8_t kFlagLoopStart = 0x04;

int clamp16(int v) { return std::clamp(v, -0x8000, 0x7FFF); }

// The console's prediction: rounded toward zero.
int predict(int filter, int previous1, int previous2) {
    // Division, not a right shift: -100 / 64 gives -1, where an arithmetic shift would give -2.
    return (kFilter0[filter] * previous1 + kFilter1[filter] * previous2) / 64;
}

struct Trial {
    std::array<std::uint8_t, kAdpcmBlockSamples> nibbles{};
    std::array<int, kAdpcmBlockSamples> decoded{};
    std::int64_t error = 0;
};

// Stops once the error reaches giveUpAt. The trial is then incomplete, but the caller's strict
// comparison discards it.
Trial tryBlock(std::span<const std::int16_t> target, int filter, int shift, int previous1, int previous2,
               std::int64_t giveUpAt) {
    Trial t;
    // Shift 0 gives steps of 4096 for loud blocks, shift 12 steps of 1 for quiet ones.
    const int step = 1 << (12 - shift);
    for (std::size_t k = 0; k < kAdpcmBlockSamples; ++k) {
        const int prediction = predict(filter, previous1, previous2);
        const int wanted = target[k] - prediction;
        // Nearest nibble, rounding halves away from zero.
        int nibble = wanted >= 0 ? (wanted + step / 2) / step : -((-wanted + step / 2) / step);
        // With step 16, a wanted 200 rounds to 13 and is cut to 7, decoding as 112; the error
        // makes a coarser step win.
        nibble = std::clamp(nibble, -8, 7);
        const int sample = clamp16(nibble * step + prediction);
        t.nibbles[k] = static_cast<std::uint8_t>(nibble & 0xF);
        t.decoded[k] = sample;
        const std::int64_t d = sample - target[k];
        t.error += d * d;
        if (t.error >= giveUpAt) return t;
        previous2 = previous1;
        previous1 = sample;
    }
    return t;
}

} // namespace

std::vector<std::uint8_t> encodeAdpcm(std::span<const std::int16_t> samples, const AdpcmLoop& loop) {
    // Rounds up, and gives empty input one silent block to carry the end flag.
    const std::size_t blocks = std::max<std::size_t>(1, (samples.size() + kAdpcmBlockSamples - 1) / kAdpcmBlockSamples);
    std::vector<std::uint8_t> out(blocks * kAdpcmBlockBytes, 0);
    int previous1 = 0, previous2 = 0;
    std::array<std::int16_t, kAdpcmBlockSamples> target{};
    for (std::size_t b = 0; b < blocks; ++b) {
        // Clears the previous block's samples, so a short last block is padded with silence.
        target.fill(0);
        for (std::size_t k = 0; k < kAdpcmBlockSamples; ++k) {
            const std::size_t i = b * kAdpcmBlockSamples + k;
            if (i < samples.size()) target[k] = samples[i];
        }
        // A loop's first block may use only filter 0, which ignores history, so it decodes alike
        // when entered from the start or from the loop's end.
        const bool loopStart = loop.startBlock && *loop.startBlock == b;
        Trial best;
        best.error = std::numeric_limits<std::int64_t>::max();
        int bestFilter = 0, bestShift = 0;
        for (int filter = 0; filter < (loopStart ? 1 : 5); ++filter) {
            for (int shift = 0; shift <= 12; ++shift) {
                Trial t = tryBlock(target, filter, shift, previous1, previous2, best.error);
                // On a tie the earlier pair stays: lower filter, then lower shift.
                if (t.error < best.error) {
                    best = t;
                    bestFilter = filter;
                    bestShift = shift;
                }
            }
        }
        std::uint8_t* block = out.data() + b * kAdpcmBlockBytes;
        block[0] = static_cast<std::uint8_t>(bestFilter << 4 | bestShift);
        std::uint8_t flags = loopStart ? kFlagLoopStart : 0;
        if (b + 1 == blocks) flags |= loop.startBlock ? (kFlagEnd | kFlagRepeat) : kFlagEnd;
        block[1] = flags;
        for (std::size_t k = 0; k < kAdpcmBlockSamples; k += 2)
            block[2 + k / 2] = static_cast<std::uint8_t>(best.nibbles[k] | best.nibbles[k + 1] << 4);
        // The next block continues from the winning trial's output.
        previous1 = best.decoded[kAdpcmBlockSamples - 1];
        previous2 = best.decoded[kAdpcmBlockSamples - 2];
    }
    return out;
}

// Decodes through the first block flagged as the end, without following loops; an incomplete
// trailing block is ignored.
std::vector<std::int16_t> decodeAdpcm(std::span<const std::uint8_t> blocks) {
    std::vector<std::int16_t> out;
    int previous1 = 0, previous2 = 0;
    for (std::size_t at = 0; at + kAdpcmBlockBytes <= blocks.size(); at += kAdpcmBlockBytes) {
        int shift = blocks[at] & 0xF;
        // Shifts 13 to 15 would make 12 - shift negative; they decode as 9, a step of 8.
        if (shift > 12) shift = 9;
        const int filter = std::min(blocks[at] >> 4 & 0x7, 4);
        for (std::size_t k = 0; k < kAdpcmBlockSamples; ++k) {
            const std::uint8_t byte = blocks[at + 2 + k / 2];
            int nibble = (k % 2 == 0 ? byte : byte >> 4) & 0xF;
            if (nibble > 7) nibble -= 16;
            const int sample = clamp16(nibble * (1 << (12 - shift)) + predict(filter, previous1, previous2));
            previous2 = previous1;
            previous1 = sample;
            out.push_back(static_cast<std::int16_t>(sample));
        }
        if ((blocks[at + 1] & kFlagEnd) != 0) break;
    }
    return out;
}

std::vector<std::uint8_t> vagFile(std::span<const std::uint8_t> blocks, std::uint32_t sampleRate,
                                  const std::string& name) {
    // Sized once: a header vector grown by insert trips a false bounds warning in GCC 12.
    std::vector<std::uint8_t> out(48 + blocks.size(), 0);
    std::copy(blocks.begin(), blocks.end(), out.begin() + 48);
    // Big-endian: 44100 is stored as 00 00 AC 44.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    out[0] = 'V', out[1] = 'A', out[2] = 'G', out[3] = 'p';
    put32(4, 0x20);
    put32(12, static_cast<std::uint32_t>(blocks.size()));
    put32(16, sampleRate);
    // Longer names are cut to 16 bytes; shorter ones keep the zero fill.
    for (std::size_t i = 0; i < name.size() && i < 16; ++i) out[32 + i] = static_cast<std::uint8_t>(name[i]);
    return out;
}

} // namespace brackenfold::music
