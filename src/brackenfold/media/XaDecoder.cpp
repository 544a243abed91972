/*
 * Expands one sector's payload of compressed stereo audio into 16-bit samples. decodeSector checks
 * sizes, coding and group headers, returning an error text on failure and an empty string on
 * success. It then passes each nibble to decodeSample, which predicts from that channel's two
 * previous samples, so sectors must arrive in stream order.
 */
#include "brackenfold/media/XaDecoder.hpp"

#include <algorithm>

namespace brackenfold::media {

namespace {

constexpr size_t kGroups = 18;
constexpr size_t kGroupSize = 128;
constexpr int32_t kFilterK0[4] = {0, 60, 115, 98};
constexpr int32_t kFilterK1[4] = {0, 0, -52, -55};

// Rounds toward negative infinity where plain division truncates toward zero: -1 gives -(64 / 64)
// = -1, not 0.
int32_t floorDiv64(int32_t a) {
    return a >= 0 ? a / 64 : -((-a + 63) / 64);
}

} // namespace

int16_t XaDecoder::decodeSample(uint8_t nibble, uint8_t shift, uint8_t filter, int channel) {
    History& h = history_[static_cast<size_t>(channel & 1)];
    const int32_t t = (nibble & 0xF) < 8 ? (nibble & 0xF) : (nibble & 0xF) - 16;
    const int32_t k0 = kFilterK0[filter & 3];
    const int32_t k1 = kFilterK1[filter & 3];
    // Nibble 7 gives 28672 at shift 0 but 7 at shift 12; the cap keeps the shift count from going
    // negative.
    const int32_t scaled = t * (1 << (12 - std::min<int>(shift, 12)));
    const int32_t sample = std::clamp(scaled + floorDiv64(h.s1 * k0 + h.s2 * k1 + 32), -32768, 32767);
    // The clamped sample, not the raw sum, feeds later predictions.
    h.s2 = h.s1;
    h.s1 = static_cast<int16_t>(sample);
    return h.s1;
}

std::string XaDecoder::decodeSector(std::span<uint8_t> output, std::span<const uint8_t> input, uint8_t coding) {
    if (input.size() < kInputSize) {
        return "#brackenfold_psx: short XA input";
    }
    if (output.size() < kOutputSize) {
        return "#brackenfold_psx: short XA output";
    }
    if (coding != 1 && coding != 5) {
        return "#brackenfold_psx: bad XA coding info";
    }
    // Every group is validated before anything is written or the history moves.
    for (size_t g = 0; g < kGroups; ++g) {
        const uint8_t* header = &input[g * kGroupSize];
        if (!std::equal(header, header + 4, header + 4) || !std::equal(header + 8, header + 12, header + 12)) {
            return "#brackenfold_psx: inconsistent XA parameter copies";
        }
        // Bytes 4 to 11 suffice, since the other eight were just found equal to them.
        for (size_t u = 4; u < 12; ++u) {
            if ((header[u] & 0xF) > 12 || (header[u] >> 4) > 3) {
                return "#brackenfold_psx: bad XA parameter";
            }
        }
    }
    // reset() only clears the flag, so the old history stays readable until a valid sector gets
    // here.
    if (!initialised_) {
        history_ = {};
        initialised_ = true;
    }
    size_t out = 0;
    for (size_t g = 0; g < kGroups; ++g) {
        const uint8_t* group = &input[g * kGroupSize];
        for (size_t d = 0; d < 4; ++d) {
            const uint8_t left = group[4 + 2 * d];
            const uint8_t right = group[5 + 2 * d];
            for (size_t j = 0; j < 28; ++j) {
                // Units are interleaved by byte: d = 1, j = 2 reads byte 16 + 8 + 1 = 25, low
                // nibble left, high nibble right.
                const uint8_t data = group[16 + 4 * j + d];
                const int16_t l = decodeSample(data & 0xF, left & 0xF, left >> 4, 0);
                const int16_t r = decodeSample(data >> 4, right & 0xF, right >> 4, 1);
                output[out++] = static_cast<uint8_t>(l & 0xFF);
                output[out++] = static_cast<uint8_t>((l >> 8) & 0xFF);
                output[out++] = static_cast<uint8_t>(r & 0xFF);
                output[out++] = static_cast<uint8_t>((r >> 8) & 0xFF);
            }
        }
    }
    return {};
}

} // namespace brackenfold::media
