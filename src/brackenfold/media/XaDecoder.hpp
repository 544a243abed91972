#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace brackenfold::media {

// Stereo 4-bit CD-XA ADPCM: 2,304 payload bytes of one sector become 2,016
// interleaved stereo frames (8,064 bytes of little-endian 16-bit samples).
// The predictor history carries over from sector to sector.
class XaDecoder {
public:
    static constexpr size_t kInputSize = 2304;
    static constexpr size_t kOutputSize = 8064;
    static constexpr size_t kFramesPerSector = 2016;

    std::string decodeSector(std::span<uint8_t> output, std::span<const uint8_t> input, uint8_t coding);
    int16_t decodeSample(uint8_t nibble, uint8_t shift, uint8_t filter, int channel);

    // Back to silence; the next sector starts from a zero history.
    void reset() { initialised_ = false; }

    struct History {
        int16_t s1 = 0; // newest
        int16_t s2 = 0;
    };
    const std::array<History, 2>& history() const { return history_; }
    bool initialised() const { return initialised_; }

private:
    bool initialised_ = false;
    std::array<History, 2> history_{};
};

} // namespace brackenfold::media
