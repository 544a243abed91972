#pragma once

// Writes STR movies for tests and for the sample disc: MDEC version 2 video
// frames, stereo 4-bit CD-XA sound sectors, and the raw 2,352-byte sectors
// that interleave them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brackenfold::movie {

inline constexpr uint32_t kPictureWidth = 320;
inline constexpr uint32_t kPictureHeight = 240;
inline constexpr size_t kSectorBytes = 2352;
inline constexpr size_t kXaPayloadBytes = 2304;
inline constexpr size_t kXaFramesPerSector = 2016;
inline constexpr uint32_t kChunkPayloadBytes = 2016;

// Full-resolution luma and half-resolution chroma, as the decoder's planes.
struct YCbCrPicture {
    std::vector<uint8_t> y = std::vector<uint8_t>(size_t{kPictureWidth} * kPictureHeight, 0);
    std::vector<uint8_t> cb = std::vector<uint8_t>(size_t{kPictureWidth / 2} * (kPictureHeight / 2), 128);
    std::vector<uint8_t> cr = std::vector<uint8_t>(size_t{kPictureWidth / 2} * (kPictureHeight / 2), 128);
};

// 320 x 240 RGB (3 bytes a pixel) to YCbCr with 2 x 2 averaged chroma.
YCbCrPicture rgbToYCbCr(std::span<const uint8_t> rgb);

// MSB-first writer of the MDEC bitstream (16-bit little-endian words).
class MdecBitWriter {
public:
    void putBits(uint32_t value, uint32_t count);
    uint64_t bitCount() const { return bits_; }
    // The bitstream padded with zero bits to a whole number of 32-bit words.
    std::vector<uint8_t> finish() const;

private:
    std::vector<uint16_t> words_;
    uint64_t bits_ = 0;
};

// Quantised levels of one block in scan (zigzag) order; entry 0 is the signed
// 10-bit DC value.
using MdecBlockLevels = std::array<int16_t, 64>;

// Appends one block (DC, AC codes, end of block); returns the number of codes
// it counts towards the frame header. forceEscape writes every AC coefficient
// with the escape code.
uint32_t writeMdecBlock(MdecBitWriter& writer, const MdecBlockLevels& levels, bool forceEscape = false);

// A whole frame from bitstream and code count: header, bitstream, end-of-frame
// code, zero padding. countAdjust shifts the header's count field (in 32-word
// units) to build damaged frames in tests.
std::vector<uint8_t> finishMdecFrame(MdecBitWriter& writer, uint32_t codeCount, uint16_t quant,
                                     int32_t countAdjust = 0);

// 1,800 blocks in stream order (per macroblock, column by column: Cr, Cb, Y1..Y4).
std::vector<uint8_t> encodeMdecLevels(std::span<const MdecBlockLevels> blocks, uint16_t quant);

// Forward DCT and quantisation of a picture into stream-ordered blocks.
std::vector<MdecBlockLevels> quantisePicture(const YCbCrPicture& picture, uint16_t quant);
std::vector<uint8_t> encodeMdecPicture(const YCbCrPicture& picture, uint16_t quant);

// Stereo 4-bit XA encoder; keeps the predictor history its decoder will have.
class XaEncoder {
public:
    // 2,016 interleaved stereo frames (4,032 samples) to one sector payload.
    std::array<uint8_t, kXaPayloadBytes> encodeSector(std::span<const int16_t> samples);

private:
    struct History {
        int32_t s1 = 0;
        int32_t s2 = 0;
    };
    History history_[2];
};

// Raw sector builders. lba is the sector's absolute address on the disc and
// only fills the header's minute/second/frame field.
using RawSector = std::array<uint8_t, kSectorBytes>;
RawSector makeVideoSector(uint32_t frameNumber, uint16_t chunkIndex, uint16_t chunkCount, uint32_t frameSize,
                          std::span<const uint8_t> payload, uint32_t lba);
RawSector makeAudioSector(std::span<const uint8_t> payload, uint8_t coding, uint32_t lba);
RawSector makePaddingSector(uint32_t lba);

struct StrVideoFrameInput {
    std::vector<uint8_t> mdec; // an MDEC frame as encodeMdecPicture writes it
    uint16_t chunkCount = 0;   // 0: as few as the size needs, at least 6
};

struct StrLayout {
    uint32_t startLba = 0;   // absolute address of the first sector
    uint8_t audioCoding = 1; // 1: 37,800 Hz, 5: 18,900 Hz
    uint32_t audioInterval = 8; // one audio sector every this many sectors
    bool markEndOfFile = true;  // end-of-file bit on the last sector
};

// Interleaves frames and audio sectors into raw sectors (a whole STR file).
// Throws std::runtime_error when a frame does not fit 11 chunks.
std::vector<uint8_t> buildStrMovie(std::span<const StrVideoFrameInput> frames,
                                   std::span<const std::array<uint8_t, kXaPayloadBytes>> audio,
                                   const StrLayout& layout);

// The moving test card (RGB, 320 x 240) for frame n.
std::vector<uint8_t> testCardRgb(uint32_t frame);

// The sample movie: seconds of the test card at 15 fps with a stereo tone at
// 37,800 Hz, about ten sectors a frame.
std::vector<uint8_t> makeSampleMovie(uint32_t seconds, uint32_t startLba = 0);

// Damage done to a finished movie for the tests of a player's failures.
enum class MovieDamage {
    // Every sound sector after the first seven becomes a padding sector: the
    // pictures outlast the sound so far that the frame rate the decoder
    // derives from them (frames over sound time) is above 120.
    FrameRate,
    // The first sector of the middle frame loses its picture header's code
    // count: the demultiplexer takes the sector, the picture decoder refuses
    // the frame when playback reaches it.
    Sector,
};
// Throws std::runtime_error when the movie holds nothing to damage.
void damageMovie(std::vector<uint8_t>& movie, MovieDamage damage);

} // namespace brackenfold::movie
