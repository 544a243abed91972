#pragma once

// The sound processor's 4-bit ADPCM: 16-byte blocks of 28 samples, each with
// a shift, one of five prediction filters and a flags byte (end, repeat,
// loop start). The encoder tries every filter and shift for each block and
// keeps the one whose decoded samples come closest to the input, decoding
// exactly as the console does so that the history it predicts from is the
// one the console will have.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brackenfold::music {

inline constexpr std::size_t kAdpcmBlockBytes = 16;
inline constexpr std::size_t kAdpcmBlockSamples = 28;

struct AdpcmLoop {
    // Block index where the loop starts (its flags carry the loop-start bit);
    // nothing: the sound plays once and the voice stops after its last block.
    std::optional<std::size_t> startBlock;
};

// Encodes `samples` (padded with silence to whole blocks). The last block
// carries the end flag, with the repeat flag when the sound loops. A loop's
// first block is encoded without prediction, so it decodes the same on the
// first pass and after every jump back.
std::vector<std::uint8_t> encodeAdpcm(std::span<const std::int16_t> samples, const AdpcmLoop& loop = {});

// Decodes blocks as the console does (no interpolation, history carried
// from block to block); stops after the first block with the end flag.
std::vector<std::int16_t> decodeAdpcm(std::span<const std::uint8_t> blocks);

// A VAG file (the console's single-sound file: a 48-byte big-endian header,
// then the blocks) for other decoders to read.
std::vector<std::uint8_t> vagFile(std::span<const std::uint8_t> blocks, std::uint32_t sampleRate,
                                  const std::string& name);

} // namespace brackenfold::music
