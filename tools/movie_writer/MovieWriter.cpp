/*
 * Builds a PlayStation STR movie in memory and can damage a finished one in chosen ways. Pictures
 * go from RGB to YCbCr planes, then to quantised DCT levels and an MDEC bit stream with a frame
 * header, while stereo samples become XA ADPCM payloads. buildStrMovie cuts the pictures into
 * chunks, wraps chunks and sound in raw sectors and interleaves them. The XA encoder carries its
 * predictor history from call to call, so sectors must be encoded in playing order. damageMovie
 * recognises sectors by the header bytes the sector makers write, so the two sides have to change
 * together.
 */
#include "movie_writer/MovieWriter.hpp"

#include "brackenfold/media/MdecTables.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "brackenfold/core/Bytes.hpp"

namespace brackenfold::movie {

using media::kMdecQuantMatrix;
using media::kMdecZigzag;

namespace {

constexpr uint32_t kChromaWidth = kPictureWidth / 2;
constexpr uint32_t kChromaHeight = kPictureHeight / 2;

// Rounds before clamping, so 254.6 becomes 255, and -3 becomes 0 instead of wrapping round in the
// cast.
uint8_t clampByte(double v) {
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Turns the code table into a lookup by zero run and level magnitude, built once on the first
// call. The sign is not part of the key, because writeMdecBlock writes it as a separate bit.
const std::map<std::pair<int, int>, media::MdecAcCode>& acCodeMap() {
    static const auto map = [] {
        std::map<std::pair<int, int>, media::MdecAcCode> m;
        for (const auto& code : media::kMdecAcCodes) {
            m[{code.run, code.level}] = code;
        }
        return m;
    }();
    return map;
}




// Fills the first 24 bytes of a raw Mode 2 sector: sync pattern, BCD address, mode and subheader.
// The rest stays zero until the caller adds its payload.
RawSector sectorFrame(uint32_t lba, uint8_t channel, uint8_t submode, uint8_t coding) {
    RawSector s{};
    s[0] = 0x00;
    std::fill(s.begin() + 1, s.begin() + 11, uint8_t{0xFF});
    s[11] = 0x00;
    // Disc addresses count from the two-second lead-in of 150 sectors at 75 a second, so LBA 16
    // becomes 166 and is stored as 00:02:16.
    const uint32_t address = lba + 150;
    s[12] = core::toBcd(address / (60 * 75));
    s[13] = core::toBcd((address / 75) % 60);
    s[14] = core::toBcd(address % 75);
    s[15] = 2;
    // Mode 2 sectors hold the subheader twice, at 16 and 20, so anything that changes one copy
    // later must change the other as well.
    const uint8_t sub[4] = {1, channel, submode, coding};
    std::copy(sub, sub + 4, s.begin() + 16);
    std::copy(sub, sub + 4, s.begin() + 20);
    return s;
}

// 8 x 8 forward DCT with the scaling the decoder's inverse expects
// (the DC term is 8 x the block mean).
void forwardDct(const double in[64], double out[64]) {
    // Row u holds the cosine of frequency u at the eight sample positions, scaled to make the
    // transform orthonormal. It is computed on the first call and kept.
    static const auto basis = [] {
        std::array<double, 64> b{};
        for (int u = 0; u < 8; ++u) {
            const double cu = u == 0 ? std::sqrt(0.5) : 1.0;
            for (int x = 0; x < 8; ++x) {
                b[u * 8 + x] = 0.5 * cu * std::cos((2 * x + 1) * u * std::numbers::pi / 16.0);
            }
        }
        return b;
    }();
    double tmp[64];
    // The transform is separable: this pass handles the rows into tmp and the next one the
    // columns, which takes 1,024 multiplications where the direct form needs 4,096.
    for (int y = 0; y < 8; ++y) {
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int x = 0; x < 8; ++x) {
                sum += basis[u * 8 + x] * in[y * 8 + x];
            }
            tmp[y * 8 + u] = sum;
        }
    }
    for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
            double sum = 0;
            for (int y = 0; y < 8; ++y) {
                sum += basis[v * 8 + y] * tmp[y * 8 + u];
            }
            out[v * 8 + u] = sum;
        }
    }
}

// Reads the 8 x 8 block at x0, y0 of a plane and returns its levels in zigzag order with the DC
// first. The block must lie inside the plane, and quant must be at least 1 because the step
// divides.
MdecBlockLevels quantiseBlock(const uint8_t* plane, uint32_t stride, uint32_t x0, uint32_t y0, uint16_t quant) {
    double samples[64];
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            samples[y * 8 + x] = plane[(y0 + y) * stride + x0 + x];
        }
    }
    // A flat block of 128 gives f[0] = 1024 and so a DC level of 0; flat 255 gives 2040 and 508,
    // and flat 0 gives -512.
    double f[64];
    forwardDct(samples, f);
    MdecBlockLevels levels{};
    // Coefficient 0 = DC x 2 + 1024; 0x1FF is the end-of-frame code, never a DC.
    levels[0] = static_cast<int16_t>(std::clamp(std::lround((f[0] - 1024.0) / 2.0), -512L, 510L));
    for (int pos = 1; pos < 64; ++pos) {
        // Levels are indexed by scan position, but the coefficients and the quantiser matrix by
        // their place in the block, so k translates between the two.
        const int k = kMdecZigzag[static_cast<size_t>(pos)];
        const int step = quant * kMdecQuantMatrix[static_cast<size_t>(k)];
        // The inverse of the decoder's level x step / 8, rounded to the nearest level.
        long level = std::lround(f[k] * 8.0 / step);
        // Two bounds apply: the level has to fit a signed 10-bit field, and the value rebuilt from
        // it may not exceed 1023. With step 32 the limit is 8191 / 32 = 255, which rebuilds to
        // 1020.
        const long limit = std::min(511L, (1023L * 8 + 7) / step);
        level = std::clamp(level, -limit, limit);
        while (level != 0 && std::abs(level) * step / 8 > 1023) {
            level += level > 0 ? -1 : 1;
        }
        levels[static_cast<size_t>(pos)] = static_cast<int16_t>(level);
    }
    return levels;
}

} // namespace

// Converts one picture to full-range YCbCr with chroma at half size in both directions. Input
// beyond 320 x 240 pixels is ignored, and shorter input throws.
YCbCrPicture rgbToYCbCr(std::span<const uint8_t> rgb) {
    YCbCrPicture p;
    if (rgb.size() < size_t{kPictureWidth} * kPictureHeight * 3) {
        throw std::runtime_error("test picture is smaller than 320 x 240 RGB");
    }
    std::vector<double> cbFull(size_t{kPictureWidth} * kPictureHeight);
    std::vector<double> crFull(cbFull.size());
    for (size_t i = 0; i < size_t{kPictureWidth} * kPictureHeight; ++i) {
        const double r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        const double y = 0.299 * r + 0.587 * g + 0.114 * b;
        p.y[i] = clampByte(y);
        // The divisors scale both differences to about 127.5 either side of 128. Pure red gives Y
        // 76 and Cr 255.5, which clampByte holds at 255.
        cbFull[i] = 128.0 + (b - y) / 1.772;
        crFull[i] = 128.0 + (r - y) / 1.402;
    }
    // Averages each 2 x 2 group of the unrounded chroma values, so rounding happens just once.
    for (uint32_t cy = 0; cy < kChromaHeight; ++cy) {
        for (uint32_t cx = 0; cx < kChromaWidth; ++cx) {
            double cb = 0, cr = 0;
            for (uint32_t dy = 0; dy < 2; ++dy) {
                for (uint32_t dx = 0; dx < 2; ++dx) {
                    const size_t i = size_t{2 * cy + dy} * kPictureWidth + 2 * cx + dx;
                    cb += cbFull[i];
                    cr += crFull[i];
                }
            }
            p.cb[cy * kChromaWidth + cx] = clampByte(cb / 4);
            p.cr[cy * kChromaWidth + cx] = clampByte(cr / 4);
        }
    }
    return p;
}

// Appends the low count bits of value, highest first, filling each 16-bit word from its top bit. A
// new word opens only when a bit needs it: putBits(2, 2) on an empty writer leaves one word,
// 0x8000.
void MdecBitWriter::putBits(uint32_t value, uint32_t count) {
    for (uint32_t i = count; i-- > 0;) {
        const uint32_t bit = (value >> i) & 1u;
        if (bits_ % 16 == 0) {
            words_.push_back(0);
        }
        if (bit) {
            words_.back() = static_cast<uint16_t>(words_.back() | (1u << (15 - bits_ % 16)));
        }
        ++bits_;
    }
}

// Pads to a whole number of 32-bit units and stores each 16-bit word little-endian: 35 bits take
// three words, become four, and give 8 bytes. It pads a copy, so the writer itself is unchanged.
std::vector<uint8_t> MdecBitWriter::finish() const {
    std::vector<uint16_t> words = words_;
    while (words.size() % 2 != 0) {
        words.push_back(0);
    }
    std::vector<uint8_t> bytes(words.size() * 2);
    for (size_t i = 0; i < words.size(); ++i) {
        core::storeLe16(&bytes[2 * i], words[i]);
    }
    return bytes;
}

// Writes one block and returns its number of codes: the DC, one for each non-zero level and the
// end of block. A block with only a DC returns 2. finishMdecFrame needs the sum over the frame.
uint32_t writeMdecBlock(MdecBitWriter& writer, const MdecBlockLevels& levels, bool forceEscape) {
    // The mask keeps the 10-bit two's complement form, so -1 is written as 0x3FF and -512 as
    // 0x200.
    writer.putBits(static_cast<uint32_t>(levels[0]) & 0x3FF, 10);
    uint32_t codes = 1;
    int run = 0;
    for (int pos = 1; pos < 64; ++pos) {
        const int level = levels[static_cast<size_t>(pos)];
        if (level == 0) {
            ++run;
            continue;
        }
        const auto& map = acCodeMap();
        const auto it = map.find({run, std::abs(level)});
        // Pairs missing from the table, or all of them when forceEscape is set, take the escape
        // form with a 6-bit run and a signed 10-bit level. The longest run before a level is 62,
        // so it fits.
        if (!forceEscape && it != map.end()) {
            writer.putBits(it->second.bits, it->second.length);
            writer.putBits(level < 0 ? 1 : 0, 1);
        } else {
            writer.putBits(media::kMdecEscapeBits, media::kMdecEscapeLength);
            writer.putBits(static_cast<uint32_t>(run), 6);
            writer.putBits(static_cast<uint32_t>(level) & 0x3FF, 10);
        }
        ++codes;
        run = 0;
    }
    // Zeros after the last non-zero level are never written; this code stands for them.
    writer.putBits(media::kMdecEndOfBlockBits, media::kMdecEndOfBlockLength);
    return codes + 1;
}

// Ends the stream and puts the 8-byte header in front. It appends to the writer it is given, so
// call it once per frame, after the last block.
std::vector<uint8_t> finishMdecFrame(MdecBitWriter& writer, uint32_t codeCount, uint16_t quant, int32_t countAdjust) {
    writer.putBits(media::kMdecEndOfFrame, 10);
    const std::vector<uint8_t> stream = writer.finish();
    std::vector<uint8_t> frame(8 + stream.size());
    // Each code expands to 16 bits, so 64 codes fill 32 words of 32 bits, and the count is rounded
    // up to such units. 3,600 codes make 57 units, stored as 1824. countAdjust moves the field by
    // whole units, letting a caller store a count that differs from the stream.
    const int64_t field = int64_t{(codeCount + 63) / 64} * 32 + int64_t{countAdjust} * 32;
    core::storeLe16(&frame[0], static_cast<uint16_t>(field));
    core::storeLe16(&frame[2], 0x3800);
    core::storeLe16(&frame[4], quant);
    core::storeLe16(&frame[6], 2);
    std::copy(stream.begin(), stream.end(), frame.begin() + 8);
    return frame;
}

std::vector<uint8_t> encodeMdecLevels(std::span<const MdecBlockLevels> blocks, uint16_t quant) {
    MdecBitWriter writer;
    uint32_t codes = 0;
    for (const auto& block : blocks) {
        codes += writeMdecBlock(writer, block);
    }
    return finishMdecFrame(writer, codes, quant);
}

// Walks the 20 x 15 macroblocks down each column, then on to the next, and emits Cr, Cb and four
// luma blocks for each. This is the order the stream needs. Macroblock 16 is column 1, row 1: luma
// starts at 16,16 and chroma at 8,8.
std::vector<MdecBlockLevels> quantisePicture(const YCbCrPicture& picture, uint16_t quant) {
    std::vector<MdecBlockLevels> blocks;
    blocks.reserve(1800);
    for (uint32_t m = 0; m < 300; ++m) {
        const uint32_t column = m / 15;
        const uint32_t row = m % 15;
        blocks.push_back(quantiseBlock(picture.cr.data(), kChromaWidth, 8 * column, 8 * row, quant));
        blocks.push_back(quantiseBlock(picture.cb.data(), kChromaWidth, 8 * column, 8 * row, quant));
        blocks.push_back(quantiseBlock(picture.y.data(), kPictureWidth, 16 * column, 16 * row, quant));
        blocks.push_back(quantiseBlock(picture.y.data(), kPictureWidth, 16 * column + 8, 16 * row, quant));
        blocks.push_back(quantiseBlock(picture.y.data(), kPictureWidth, 16 * column, 16 * row + 8, quant));
        blocks.push_back(quantiseBlock(picture.y.data(), kPictureWidth, 16 * column + 8, 16 * row + 8, quant));
    }
    return blocks;
}

std::vector<uint8_t> encodeMdecPicture(const YCbCrPicture& picture, uint16_t quant) {
    return encodeMdecLevels(quantisePicture(picture, quant), quant);
}

// Encodes 2,016 stereo frames as 18 sound groups, each with four units of 28 samples per channel.
// For each unit it tries all 52 pairs of filter and shift and keeps the one with the least squared
// error. Samples beyond the first 2,016 frames are ignored.
std::array<uint8_t, kXaPayloadBytes> XaEncoder::encodeSector(std::span<const int16_t> samples) {
    static constexpr int32_t k0[4] = {0, 60, 115, 98};
    static constexpr int32_t k1[4] = {0, 0, -52, -55};
    if (samples.size() < kXaFramesPerSector * 2) {
        throw std::runtime_error("an XA sector needs 2,016 stereo frames");
    }
    auto predict = [](const History& h, int filter) {
        const int32_t sum = h.s1 * k0[filter] + h.s2 * k1[filter] + 32;
        // Divides by 64 rounding down, as an arithmetic shift would: -64 gives -1 and -65 gives
        // -2. Plain division would round negative sums towards zero.
        return sum >= 0 ? sum / 64 : -((-sum + 63) / 64);
    };
    // Encodes 28 samples with one filter and shift; returns the squared error.
    auto run = [&](const int32_t* target, History h, int filter, int shift, uint8_t* nibbles) {
        // Shift 0 gives steps of 4096 for loud passages, and shift 12 gives steps of 1 for quiet
        // ones, since a nibble only spans -8 to 7.
        const int32_t step = 1 << (12 - shift);
        double error = 0;
        for (int j = 0; j < 28; ++j) {
            const int32_t p = predict(h, filter);
            const double ideal = static_cast<double>(target[j] - p) / step;
            const int32_t t = static_cast<int32_t>(std::clamp(std::lround(ideal), -8L, 7L));
            const int32_t s = std::clamp(t * step + p, -32768, 32767);
            if (nibbles) {
                nibbles[j] = static_cast<uint8_t>(t & 0xF);
            }
            error += static_cast<double>(s - target[j]) * (s - target[j]);
            // The history takes the decoded sample, not the wanted one, so prediction follows what
            // a decoder will have and errors don't build up. h is a copy, so trial runs leave
            // history_ alone.
            h.s2 = h.s1;
            h.s1 = s;
        }
        return std::make_pair(error, h);
    };

    std::array<uint8_t, kXaPayloadBytes> out{};
    for (size_t g = 0; g < 18; ++g) {
        uint8_t* group = &out[g * 128];
        for (size_t d = 0; d < 4; ++d) {
            for (int ch = 0; ch < 2; ++ch) {
                int32_t target[28];
                for (size_t j = 0; j < 28; ++j) {
                    // The input interleaves left and right: group 1, unit 2, sample 3 is frame 112
                    // + 56 + 3 = 171, so the left sample is at index 342.
                    target[j] = samples[(g * 112 + d * 28 + j) * 2 + static_cast<size_t>(ch)];
                }
                double best = std::numeric_limits<double>::infinity();
                int bestFilter = 0, bestShift = 0;
                for (int filter = 0; filter < 4; ++filter) {
                    for (int shift = 0; shift <= 12; ++shift) {
                        const double e = run(target, history_[ch], filter, shift, nullptr).first;
                        // The strict comparison keeps the first of equal candidates, so silence
                        // after a silent history stays at filter 0, shift 0.
                        if (e < best) {
                            best = e;
                            bestFilter = filter;
                            bestShift = shift;
                        }
                    }
                }
                uint8_t nibbles[28];
                // Repeats the winning run, this time to collect the nibbles and commit the history
                // that the channel's next unit starts from.
                history_[ch] = run(target, history_[ch], bestFilter, bestShift, nibbles).second;
                group[4 + 2 * d + static_cast<size_t>(ch)] = static_cast<uint8_t>((bestFilter << 4) | bestShift);
                for (size_t j = 0; j < 28; ++j) {
                    uint8_t& byte = group[16 + 4 * j + d];
                    // A data byte is shared by both channels, left in the low nibble and right in
                    // the high one, so each write must preserve the other half.
                    byte = static_cast<uint8_t>(ch == 0 ? (byte & 0xF0) | nibbles[j] : (byte & 0x0F) | (nibbles[j] << 4));
                }
            }
        }
        // The eight parameter bytes sit at 4 to 11. The group format wants the first four repeated
        // before them and the last four after them.
        std::copy(group + 4, group + 8, group);
        std::copy(group + 8, group + 12, group + 12);
    }
    return out;
}

// Puts the 32-byte STR header at 24 and the chunk's data at 56. A payload longer than a chunk is
// cut, and a shorter one leaves zeros behind it. frameSize is the size of the whole frame, not of
// this chunk.
RawSector makeVideoSector(uint32_t frameNumber, uint16_t chunkIndex, uint16_t chunkCount, uint32_t frameSize,
                          std::span<const uint8_t> payload, uint32_t lba) {
    RawSector s = sectorFrame(lba, 1, 0x48, 0);
    s[24] = 0x60;
    s[25] = 0x01;
    s[26] = 0x01;
    s[27] = 0x80;
    core::storeLe16(&s[28], chunkIndex);
    core::storeLe16(&s[30], chunkCount);
    core::storeLe32(&s[32], frameNumber);
    core::storeLe32(&s[36], frameSize);
    core::storeLe16(&s[40], kPictureWidth);
    core::storeLe16(&s[42], kPictureHeight);
    std::copy_n(payload.begin(), std::min<size_t>(payload.size(), kChunkPayloadBytes), s.begin() + 56);
    return s;
}

RawSector makeAudioSector(std::span<const uint8_t> payload, uint8_t coding, uint32_t lba) {
    RawSector s = sectorFrame(lba, 1, 0x64, coding);
    std::copy_n(payload.begin(), std::min(payload.size(), kXaPayloadBytes), s.begin() + 24);
    return s;
}

// With a submode of 0, the sector matches neither isSoundSector nor isVideoSector.
RawSector makePaddingSector(uint32_t lba) {
    return sectorFrame(lba, 0, 0, 0);
}

// Lists the chunks of all frames in order, then merges that list with the sound sectors, one
// sector per position. The LBA in each header counts up from layout.startLba.
std::vector<uint8_t> buildStrMovie(std::span<const StrVideoFrameInput> frames,
                                   std::span<const std::array<uint8_t, kXaPayloadBytes>> audio,
                                   const StrLayout& layout) {
    struct Chunk {
        uint32_t frame;
        uint16_t index;
        uint16_t count;
    };
    std::vector<Chunk> chunks;
    for (uint32_t f = 0; f < frames.size(); ++f) {
        const size_t size = frames[f].mdec.size();
        // Each frame takes at least six chunks, and the caller's chunkCount can raise the number
        // but not lower it. An empty frame, or one that needs or asks for more than 11, throws.
        const uint16_t needed = static_cast<uint16_t>(std::max<size_t>(6, (size + kChunkPayloadBytes - 1) / kChunkPayloadBytes));
        const uint16_t count = std::max(needed, frames[f].chunkCount);
        if (size == 0 || count > 11) {
            throw std::runtime_error("STR video frame does not fit 11 chunks: " + std::to_string(size) + " bytes");
        }
        for (uint16_t i = 0; i < count; ++i) {
            chunks.push_back({f, i, count});
        }
    }
    const size_t total = chunks.size() + audio.size();
    std::vector<uint8_t> out;
    out.reserve(total * kSectorBytes);
    size_t nextChunk = 0, nextAudio = 0;
    for (size_t i = 0; i < total; ++i) {
        const uint32_t lba = layout.startLba + static_cast<uint32_t>(i);
        // With an interval of 8, positions 0, 8, 16 and so on are for sound. An interval of 0
        // reserves none, and the sound then follows the last chunk.
        const bool audioSlot = layout.audioInterval != 0 && i % layout.audioInterval == 0;
        RawSector sector;
        // When one list runs out, the other fills the remaining positions. As total is the sum of
        // both, the else branch always finds a chunk left.
        if (nextAudio < audio.size() && (audioSlot || nextChunk == chunks.size())) {
            sector = makeAudioSector(audio[nextAudio++], layout.audioCoding, lba);
        } else {
            const Chunk& c = chunks[nextChunk++];
            const std::vector<uint8_t>& mdec = frames[c.frame].mdec;
            const size_t start = size_t{c.index} * kChunkPayloadBytes;
            // Chunks past the end of the frame's data get an empty payload, which is how a small
            // frame fills its requested count.
            const std::span<const uint8_t> payload =
                start >= mdec.size() ? std::span<const uint8_t>()
                                     : std::span<const uint8_t>(mdec).subspan(start, std::min<size_t>(mdec.size() - start, kChunkPayloadBytes));
            sector = makeVideoSector(c.frame + 1, c.index, c.count, static_cast<uint32_t>(mdec.size()), payload, lba);
        }
        // Sets the end-of-file bit in both subheader copies. The sector tests further down mask
        // this bit out.
        if (layout.markEndOfFile && i + 1 == total) {
            sector[18] |= 0x80;
            sector[22] |= 0x80;
        }
        out.insert(out.end(), sector.begin(), sector.end());
    }
    return out;
}

std::vector<uint8_t> testCardRgb(uint32_t frame) {
    static constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                            {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
    std::vector<uint8_t> rgb(size_t{kPictureWidth} * kPictureHeight * 3);
    // The box moves 6 pixels a frame and wraps before it would cross the right edge: frame 46
    // gives 276 % 272 = 4. Its top stays between 20 and 100, so it never leaves the bars.
    const uint32_t boxX = (frame * 6) % (kPictureWidth - 48);
    const uint32_t boxY = static_cast<uint32_t>(60 + static_cast<int32_t>(40.0 * std::sin(frame * 0.2)));
    for (uint32_t y = 0; y < kPictureHeight; ++y) {
        for (uint32_t x = 0; x < kPictureWidth; ++x) {
            uint8_t* p = &rgb[(size_t{y} * kPictureWidth + x) * 3];
            if (y < 160) {
                const auto& bar = kBars[x / 40];
                std::copy(bar, bar + 3, p);
            } else if (y < 200) {
                const uint8_t grey = static_cast<uint8_t>(x * 255 / (kPictureWidth - 1));
                p[0] = p[1] = p[2] = grey;
            } else {
                // A hue sweep that scrolls with the frame number.
                const double phase = (x + frame * 4) * 2.0 * std::numbers::pi / kPictureWidth;
                p[0] = clampByte(128 + 100 * std::sin(phase));
                p[1] = clampByte(128 + 100 * std::sin(phase + 2.094));
                p[2] = clampByte(128 + 100 * std::sin(phase + 4.189));
            }
            // Drawn after the background so that it covers it, with a dark edge 4 pixels wide.
            if (x >= boxX && x < boxX + 48 && y >= boxY && y < boxY + 48) {
                const bool edge = x < boxX + 4 || x >= boxX + 44 || y < boxY + 4 || y >= boxY + 44;
                p[0] = edge ? 16 : 250;
                p[1] = edge ? 16 : 140;
                p[2] = edge ? 16 : 0;
            }
        }
    }
    return rgb;
}

std::vector<uint8_t> makeSampleMovie(uint32_t seconds, uint32_t startLba) {
    constexpr uint32_t kFps = 15;
    constexpr uint32_t kRate = 37800;
    // At 150 sectors a second: 10 sectors a frame, one in eight of them sound,
    // so 8.75 video chunks a frame and 1.25 sound sectors a frame.
    const uint32_t frameCount = std::max<uint32_t>(4, seconds * kFps / 4 * 4);
    std::vector<StrVideoFrameInput> frames(frameCount);
    for (uint32_t f = 0; f < frameCount; ++f) {
        // Spreads 35 chunks over every four frames by taking differences of a rounded-down running
        // total: 8, 9, 9, 9.
        const uint16_t chunks = static_cast<uint16_t>((35 * (f + 1)) / 4 - (35 * f) / 4);
        const YCbCrPicture picture = rgbToYCbCr(testCardRgb(f));
        std::vector<uint8_t> mdec;
        // Quant 1 is the finest, so the first that fits the chunks gives the best picture. If even
        // 7 is too big, that result stays, and buildStrMovie gives the frame more chunks or throws
        // above 11.
        for (uint16_t quant = 1; quant <= 7; ++quant) {
            mdec = encodeMdecPicture(picture, quant);
            if (mdec.size() <= size_t{chunks} * kChunkPayloadBytes) {
                break;
            }
        }
        frames[f] = StrVideoFrameInput{std::move(mdec), chunks};
    }
    // Exact, because frameCount is a multiple of four: 44 frames take 55 sound sectors.
    const uint32_t audioSectors = frameCount * 5 / 4;
    std::vector<std::array<uint8_t, kXaPayloadBytes>> audio;
    // A single encoder serves the whole track, so that the predictor history runs on across sector
    // borders.
    XaEncoder encoder;
    std::vector<int16_t> samples(kXaFramesPerSector * 2);
    for (uint32_t a = 0; a < audioSectors; ++a) {
        for (size_t i = 0; i < kXaFramesPerSector; ++i) {
            // Time comes from the frame's position in the whole track, so the tones continue
            // without a jump between sectors.
            const double t = static_cast<double>(a * kXaFramesPerSector + i) / kRate;
            // A 440 Hz tone on the left, 660 Hz on the right, with a gentle pulse.
            const double envelope = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
            samples[2 * i] = static_cast<int16_t>(std::lround(9000.0 * envelope * std::sin(2.0 * std::numbers::pi * 440.0 * t)));
            samples[2 * i + 1] = static_cast<int16_t>(std::lround(9000.0 * envelope * std::sin(2.0 * std::numbers::pi * 660.0 * t)));
        }
        audio.push_back(encoder.encodeSector(samples));
    }
    StrLayout layout;
    layout.startLba = startLba;
    return buildStrMovie(frames, audio, layout);
}

namespace {

bool isSoundSector(const uint8_t* sector) { return (sector[18] & 0x7F) == 0x64; }

bool isVideoSector(const uint8_t* sector) {
    return (sector[18] & 0x7F) == 0x48 && sector[24] == 0x60 && sector[25] == 0x01 && sector[26] == 0x01 &&
           sector[27] == 0x80;
}

uint32_t le32(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

} // namespace

// Changes the movie in place without altering its size or the position of any sector. FrameRate
// removes sound, and any other kind spoils one picture. It throws if it finds nothing to change.
void damageMovie(std::vector<uint8_t>& movie, MovieDamage damage) {
    const size_t sectors = movie.size() / kSectorBytes;
    if (damage == MovieDamage::FrameRate) {
        size_t kept = 0;
        bool replaced = false;
        for (size_t i = 0; i < sectors; ++i) {
            uint8_t* sector = &movie[i * kSectorBytes];
            if (!isSoundSector(sector)) continue;
            // The first seven sound sectors survive; each later one is overwritten with padding,
            // so the video sectors keep their spacing.
            if (kept < 7) {
                ++kept;
                continue;
            }
            const RawSector padding = makePaddingSector(static_cast<uint32_t>(i));
            std::copy(padding.begin(), padding.end(), sector);
            replaced = true;
        }
        if (!replaced) throw std::runtime_error("the movie has too little sound to cut");
        return;
    }
    uint32_t frames = 0;
    for (size_t i = 0; i < sectors; ++i) {
        const uint8_t* sector = &movie[i * kSectorBytes];
        // Chunk 0 alone is enough to find the highest frame number, since every frame has one.
        if (isVideoSector(sector) && sector[28] == 0 && sector[29] == 0) frames = std::max(frames, le32(sector + 32));
    }
    // Frame numbers start at 1: ten frames give 6, and a single frame gives 1.
    const uint32_t middle = frames / 2 + 1;
    for (size_t i = 0; i < sectors; ++i) {
        uint8_t* sector = &movie[i * kSectorBytes];
        if (isVideoSector(sector) && sector[28] == 0 && sector[29] == 0 && le32(sector + 32) == middle) {
            // In chunk 0 the payload begins with the frame header, so these two bytes are the code
            // count that finishMdecFrame stored. The bit stream itself stays as it was.
            sector[56] = 0;
            sector[57] = 0;
            return;
        }
    }
    throw std::runtime_error("the movie has no picture to damage");
}

} // namespace brackenfold::movie
