/*
 * Turns one compressed frame into RGBA in three stages: header checks, entropy decoding with
 * inverse DCT into separate luma and chroma planes, and colour conversion. The working state lives
 * on the heap and is reused from frame to frame; its bit reader records failures in a shared error
 * field that decodeFrame maps to a status text. Framing is checked after the last block, and the
 * caller's output is written only once that has passed. The planes, in contrast, are overwritten
 * block by block, even in a frame that later fails.
 */
#include "brackenfold/media/MdecDecoder.hpp"

#include "brackenfold/media/MdecTables.hpp"

#include <algorithm>
#include <array>

namespace brackenfold::media {

namespace {

// These texts share a tag at the front that throwCodecError strips before a message is shown, so
// keep it identical in new ones.
constexpr const char* kWrongOutputSize = "#brackenfold_psx: wrong MDEC output size";
constexpr const char* kTruncatedInput = "#brackenfold_psx: truncated MDEC input";
constexpr const char* kBadHeader = "#brackenfold_psx: bad MDEC header";
constexpr const char* kBadHuffman = "#brackenfold_psx: bad MDEC Huffman code";
constexpr const char* kBadRunLevel = "#brackenfold_psx: bad MDEC run level";
constexpr const char* kBadFraming = "#brackenfold_psx: bad MDEC framing";

enum Error : int32_t { kNoError = 0, kInputExhausted = 1, kBadCode = 2, kBadValue = 3 };

// 320 x 240 pixels make 20 columns of 15 macroblocks, each 16 x 16.
constexpr uint32_t kMacroblocks = 300;
constexpr uint32_t kMacroblockRows = 15;
// A block has at most 65 codes (the DC value, 63 AC codes and the end code), and 300 x 6 blocks of
// 65 make 117,000.
constexpr uint64_t kMaxCodeCount = 117000;
constexpr uint64_t kMaxBytesLoaded = 32760;

// AC code lookup indexed by the next 16 bits of the stream (sign excluded).
struct AcEntry {
    uint8_t run;
    uint8_t level;
    uint8_t length; // 0: no code (twelve leading zeros)
    uint8_t kind;   // 0 run/level, 1 end of block, 2 escape
};

// Trades memory for a single lookup per code: a code of length L fills all 2^(16 - L) entries that
// begin with its bits. A 2-bit code 10 would fill entries 32,768 to 49,151. Entries that no code
// reaches keep length 0, which readAcCode takes as a bad code.
struct AcTable {
    std::array<AcEntry, 65536> entries{};
    AcTable() {
        auto fill = [this](uint16_t bits, uint8_t length, AcEntry entry) {
            const uint32_t first = uint32_t{bits} << (16 - length);
            const uint32_t count = 1u << (16 - length);
            for (uint32_t i = 0; i < count; ++i) {
                entries[first + i] = entry;
            }
        };
        for (const MdecAcCode& code : kMdecAcCodes) {
            fill(code.bits, code.length, AcEntry{code.run, code.level, code.length, 0});
        }
        fill(kMdecEndOfBlockBits, kMdecEndOfBlockLength, AcEntry{0, 0, kMdecEndOfBlockLength, 1});
        fill(kMdecEscapeBits, kMdecEscapeLength, AcEntry{0, 0, kMdecEscapeLength, 2});
    }
};

// Built on first use and shared by all decoders; it is read-only afterwards.
const AcTable& acTable() {
    static const AcTable table;
    return table;
}

// Each cN is close to cos(N x pi / 16) x sqrt(2) x 16384. c4 is 16383, one below the rounded
// value, and correcting it would alter decoded pixels.
constexpr int64_t c1 = 22725, c2 = 21407, c3 = 19266, c4 = 16383, c5 = 12873, c6 = 8867, c7 = 4520;

// C++ division truncates towards zero, which would round negative sums the other way. floorDiv(-1,
// 2048) is -1, where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// One 8-point inverse DCT. Even inputs form e0 to e3 and odd inputs o0 to o3; each sum and
// difference then yields two mirrored outputs. Results stay unscaled, so the caller must divide.
// Inputs are widened to 64 bits because the column pass feeds in 64-bit row results.
template <typename In>
void butterfly(const In x[8], int64_t y[8]) {
    const int64_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
    const int64_t x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
    const int64_t w = (x0 + x4) * c4;
    const int64_t v = (x0 - x4) * c4;
    const int64_t e0 = w + x2 * c2 + x6 * c6;
    const int64_t e3 = w - x2 * c2 - x6 * c6;
    const int64_t e1 = v + x2 * c6 - x6 * c2;
    const int64_t e2 = v - x2 * c6 + x6 * c2;
    const int64_t o0 = x1 * c1 + x3 * c3 + x5 * c5 + x7 * c7;
    const int64_t o1 = x1 * c3 - x3 * c7 - x5 * c1 - x7 * c5;
    const int64_t o2 = x1 * c5 - x3 * c1 + x5 * c7 + x7 * c3;
    const int64_t o3 = x1 * c7 - x3 * c5 + x5 * c3 - x7 * c1;
    y[0] = e0 + o0;
    y[1] = e1 + o1;
    y[2] = e2 + o2;
    y[3] = e3 + o3;
    y[4] = e3 - o3;
    y[5] = e2 - o2;
    y[6] = e1 - o1;
    y[7] = e0 - o0;
}

uint8_t clampByte(int64_t v) {
    return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

} // namespace

struct MdecDecoder::State {
    // Bit reader. The stream is addressed by bit position; a read that would
    // need a byte past the end fails without consuming anything.
    const uint8_t* input = nullptr;
    // Even for any accepted input, since sizes are multiples of 4; the index ^ 1 swap in
    // streamByte therefore stays inside the input.
    uint64_t streamBytes = 0; // bytes of bitstream after the 8-byte header
    uint64_t bitPosition = 0;
    uint64_t totalBits = 0;
    int32_t error = kNoError;
    // Counts DC values, AC codes and end-of-block codes, but not the closing end-of-frame code;
    // decodeFrame compares it with the header.
    uint32_t codeCount = 0;
    // Describes the latest AC code only; decodeBlock rounds escaped levels differently.
    bool escaped = false;
    int32_t quantScale = 0;
    // Holds dequantised coefficients in row order until inverseDct replaces them with pixels from
    // 0 to 255.
    std::array<int32_t, 64> coefficients{};
    std::array<int64_t, 64> rowResults{};
    std::array<uint8_t, kWidth * kHeight> luma{};
    std::array<uint8_t, kChromaWidth * kChromaHeight> cb{};
    std::array<uint8_t, kChromaWidth * kChromaHeight> cr{};

    uint8_t streamByte(uint64_t index) const {
        // 16-bit little-endian words read from their top bit: bytes 9, 8, 11, 10, ...
        return index < streamBytes ? input[8 + (index ^ 1)] : 0;
    }

    // The next 24 bits (zero past the end) without consuming them.
    uint32_t peek24() const {
        const uint64_t byte = bitPosition >> 3;
        // Four bytes are needed because up to 7 bits of the first are already consumed, which
        // still leaves 25 valid bits. At bit 13 the window starts at byte 1 and is shifted left by
        // 5.
        const uint32_t window = (uint32_t{streamByte(byte)} << 24) | (uint32_t{streamByte(byte + 1)} << 16) |
                                (uint32_t{streamByte(byte + 2)} << 8) | uint32_t{streamByte(byte + 3)};
        return (window << (bitPosition & 7)) >> 8;
    }

    bool available(uint32_t n) const { return bitPosition + n <= totalBits; }

    // n is at most 16: the window holds 24 bits.
    uint32_t readBits(uint32_t n) {
        if (!available(n)) {
            error = kInputExhausted;
            return 0;
        }
        const uint32_t value = peek24() >> (24 - n);
        bitPosition += n;
        return value;
    }

    // Returns false at end of block; otherwise run and level.
    bool readAcCode(int32_t& run, int32_t& level) {
        escaped = false;
        const uint32_t window = peek24();
        const AcEntry& entry = acTable().entries[window >> 8];
        // peek24 pads with zeros past the end, so an unmatched window may just be the end of the
        // input. It counts as a bad code only when twelve real bits remain.
        if (entry.length == 0) {
            // Twelve leading zeros: no code starts like this.
            if (!available(12)) {
                error = kInputExhausted;
            } else {
                bitPosition += 12;
                error = kBadCode;
            }
            return false;
        }
        if (entry.kind == 1) {
            if (!available(entry.length)) {
                error = kInputExhausted;
                return false;
            }
            bitPosition += entry.length;
            return false;
        }
        if (entry.kind == 2) {
            // Checks the prefix and its 16 data bits together, so the readBits call below cannot
            // fail halfway through an escape.
            if (!available(entry.length + 16u)) {
                error = kInputExhausted;
                return false;
            }
            bitPosition += entry.length;
            const uint32_t bits = readBits(16);
            // The data bits are a 6-bit run and a 10-bit two's complement level: 0x0BFF gives run
            // 2 and level -1.
            run = static_cast<int32_t>(bits >> 10);
            const int32_t raw = static_cast<int32_t>(bits & 0x3FF);
            level = raw >= 512 ? raw - 1024 : raw;
            escaped = true;
            return true;
        }
        if (!available(entry.length + 1u)) {
            error = kInputExhausted;
            return false;
        }
        // Bit 23 of the window is the first bit of the code, so the sign right behind a 2-bit code
        // is bit 21.
        const uint32_t sign = (window >> (23 - entry.length)) & 1u;
        bitPosition += entry.length + 1u;
        run = entry.run;
        level = sign ? -int32_t{entry.level} : int32_t{entry.level};
        return true;
    }

    // Transforms rows into rowResults, then columns back into coefficients. A lone DC coefficient
    // of 1024 becomes 8192 across row 0, and the column pass gives (8192 x 16383 + 524256) /
    // 1048576, rounded down to 128 for all 64 pixels.
    void inverseDct() {
        for (int r = 0; r < 8; ++r) {
            const int32_t* x = &coefficients[r * 8];
            int64_t* out = &rowResults[r * 8];
            // More than a shortcut, because the result can differ from the full path: x[0] = 2046
            // gives 16,368 here, while butterfly and rounding would give 16,367. Removing it
            // changes pixels.
            if ((x[1] | x[2] | x[3] | x[4] | x[5] | x[6] | x[7]) == 0) {
                for (int i = 0; i < 8; ++i) {
                    out[i] = int64_t{8} * x[0];
                }
                continue;
            }
            int64_t y[8];
            butterfly(x, y);
            for (int i = 0; i < 8; ++i) {
                // Adding half the divisor before flooring rounds to the nearest integer.
                out[i] = floorDiv(y[i] + 1024, 2048);
            }
        }
        for (int c = 0; c < 8; ++c) {
            int64_t column[8];
            for (int i = 0; i < 8; ++i) {
                column[i] = rowResults[i * 8 + c];
            }
            int64_t z[8];
            butterfly(column, z);
            for (int i = 0; i < 8; ++i) {
                coefficients[i * 8 + c] = clampByte(floorDiv(z[i] + 524256, 1048576));
            }
        }
    }

    // Decodes one block into coefficients, leaving pixels there for storeBlock. On failure it
    // returns early with error set and the coefficients unfinished, so the caller must test error
    // before storing.
    void decodeBlock() {
        if (input == nullptr) {
            error = kInputExhausted;
            return;
        }
        if (quantScale < 1 || quantScale > 63) {
            error = kBadValue;
            return;
        }
        coefficients.fill(0);
        const uint32_t dc = readBits(10);
        if (error != kNoError) {
            return;
        }
        ++codeCount;
        // The end-of-frame code where a DC value belongs means the frame stops too early. It is
        // reported as a bad value, not as truncated input.
        if (dc == kMdecEndOfFrame) {
            error = kBadValue;
            return;
        }
        const int32_t signedDc = dc >= 512 ? static_cast<int32_t>(dc) - 1024 : static_cast<int32_t>(dc);
        // The offset moves the signed range -512 to 511 to 0 to 2046, so a DC of 0 decodes to
        // mid-grey, 128.
        coefficients[0] = signedDc * 2 + 1024;
        int32_t position = 0;
        for (;;) {
            int32_t run = 0;
            int32_t level = 0;
            const bool more = readAcCode(run, level);
            if (error != kNoError) {
                return;
            }
            // Comes before the end test so that the end-of-block code is counted too.
            ++codeCount;
            if (!more) {
                inverseDct();
                return;
            }
            // run is the number of zero coefficients skipped: from position 0, a run of 2 lands on
            // 3. The range check must precede the zigzag lookup, as an escape can carry a run of
            // up to 63.
            position += run + 1;
            if (position > 63) {
                error = kBadValue;
                return;
            }
            const int32_t k = kMdecZigzag[static_cast<size_t>(position)];
            // Dividing the magnitude and restoring the sign afterwards makes both signs truncate
            // towards zero alike.
            const int64_t magnitude = level < 0 ? -int64_t{level} : int64_t{level};
            int64_t value = int64_t{quantScale} * kMdecQuantMatrix[static_cast<size_t>(k)] * magnitude / 8;
            // Even non-zero results of escaped codes move one step towards zero: 12 becomes 11 and
            // -12 becomes -11. Table codes keep their even values.
            if (escaped && value != 0 && (value & 1) == 0) {
                value -= 1;
            }
            if (level < 0) {
                value = -value;
            }
            coefficients[static_cast<size_t>(k)] = static_cast<int32_t>(std::clamp<int64_t>(value, -1024, 1023));
        }
    }

    template <size_t N>
    void storeBlock(std::array<uint8_t, N>& plane, uint32_t stride, uint32_t x0, uint32_t y0) {
        for (uint32_t y = 0; y < 8; ++y) {
            for (uint32_t x = 0; x < 8; ++x) {
                plane[(y0 + y) * stride + x0 + x] = clampByte(coefficients[y * 8 + x]);
            }
        }
    }
};

// Builds the shared table now, so the first frame does not carry that cost.
MdecDecoder::MdecDecoder() : state_(std::make_unique<State>()) {
    acTable();
}

MdecDecoder::~MdecDecoder() = default;

// These spans view the decoder's own storage: they end with it, and the next decodeFrame changes
// what they show. After a failed frame they can mix new blocks with older ones.
std::span<const uint8_t> MdecDecoder::lumaPlane() const { return state_->luma; }
std::span<const uint8_t> MdecDecoder::cbPlane() const { return state_->cb; }
std::span<const uint8_t> MdecDecoder::crPlane() const { return state_->cr; }

std::string MdecDecoder::decodeFrame(std::span<uint8_t> output, std::span<const uint8_t> input) {
    State& s = *state_;
    if (output.size() != kOutputSize) {
        return kWrongOutputSize;
    }
    // Must come before the header words are read; 12 bytes leave room for the 8-byte header and
    // one 4-byte unit of bitstream.
    if (input.size() < 12 || input.size() > kMaxInputSize || input.size() % 4 != 0) {
        return kTruncatedInput;
    }
    auto word = [&](size_t i) { return static_cast<uint16_t>(input[2 * i] | (input[2 * i + 1] << 8)); };
    const uint16_t countField = word(0);
    const uint16_t quant = word(2);
    if (word(1) != 0x3800 || word(3) != 2 || quant < 1 || quant > 63 || countField == 0) {
        return kBadHeader;
    }

    // The state outlives a frame, so every reader field is set again here. The input is borrowed,
    // and the pointer is cleared on each way out from here on.
    s.input = input.data();
    s.streamBytes = input.size() - 8;
    s.bitPosition = 0;
    s.totalBits = 8 * uint64_t{input.size()} - 64;
    s.error = kNoError;
    s.codeCount = 0;
    s.escaped = false;
    s.quantScale = quant;

    for (uint32_t m = 0; m < kMacroblocks; ++m) {
        // Macroblocks run down each column before moving right: number 16 is column 1, row 1, with
        // its luma at pixel (16, 16).
        const uint32_t column = m / kMacroblockRows;
        const uint32_t row = m % kMacroblockRows;
        for (int block = 0; block < 6; ++block) {
            s.decodeBlock();
            if (s.error != kNoError) {
                const int32_t error = s.error;
                s.input = nullptr;
                return error == kInputExhausted ? kTruncatedInput
                       : error == kBadCode      ? kBadHuffman
                                                : kBadRunLevel;
            }
            // The stream order is Cr, Cb, then the four luma blocks from left to right and top to
            // bottom.
            switch (block) {
            case 0: s.storeBlock(s.cr, kChromaWidth, 8 * column, 8 * row); break;
            case 1: s.storeBlock(s.cb, kChromaWidth, 8 * column, 8 * row); break;
            case 2: s.storeBlock(s.luma, kWidth, 16 * column, 16 * row); break;
            case 3: s.storeBlock(s.luma, kWidth, 16 * column + 8, 16 * row); break;
            case 4: s.storeBlock(s.luma, kWidth, 16 * column, 16 * row + 8); break;
            default: s.storeBlock(s.luma, kWidth, 16 * column + 8, 16 * row + 8); break;
            }
        }
    }

    const std::string status = [&]() -> std::string {
        // The header stores the code count rounded up to a multiple of 64, then halved: 3,700
        // codes round up to 3,712 and need a field of 1,856.
        if (s.codeCount > kMaxCodeCount || countField != ((uint64_t{s.codeCount} + 63) / 64) * 32) {
            return kBadFraming;
        }
        const uint32_t endCode = s.readBits(10);
        if (s.error != kNoError) {
            return kTruncatedInput;
        }
        if (endCode != kMdecEndOfFrame) {
            return kBadFraming;
        }
        // Bytes loaded so far: whole bytes touched by the reader.
        if ((s.bitPosition + 7) / 8 > kMaxBytesLoaded) {
            return kBadFraming;
        }
        // What follows the end code may only be zero padding shorter than 32 bits. It is read in
        // pieces because readBits takes at most 16 bits: 31 bits are read as 16 and 15.
        const uint64_t left = s.totalBits - s.bitPosition;
        if (left > 31) {
            return kBadFraming;
        }
        for (uint64_t remaining = left; remaining > 0;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remaining, 16));
            if (s.readBits(n) != 0) {
                return kBadFraming;
            }
            remaining -= n;
        }
        return {};
    }();
    s.input = nullptr;
    if (!status.empty()) {
        return status;
    }
    convertToRgba(output, s.luma, s.cb, s.cr);
    return {};
}

void MdecDecoder::convertToRgba(std::span<uint8_t> output, std::span<const uint8_t> luma,
                                std::span<const uint8_t> cb, std::span<const uint8_t> cr) {
    // Spans that are too small leave the output untouched and give no error; larger ones are
    // accepted and the excess is ignored.
    if (output.size() < kOutputSize || luma.size() < size_t{kWidth} * kHeight ||
        cb.size() < size_t{kChromaWidth} * kChromaHeight || cr.size() < size_t{kChromaWidth} * kChromaHeight) {
        return;
    }
    auto clampChannel = [](int64_t t) {
        return static_cast<uint8_t>(std::clamp<int64_t>(t >> 18, 0, 255)); // floor division by 262,144
    };
    for (uint32_t y = 0; y < kHeight; ++y) {
        const uint32_t cy = y / 2;
        // Picks the second chroma row to blend: the one below for odd y, the one above for even y,
        // clamped at the picture edges. Row 4 uses chroma rows 2 and 1, row 5 uses 2 and 3.
        // Columns follow the same rule.
        const uint32_t ny = (y & 1) ? std::min(cy + 1, kChromaHeight - 1) : (cy == 0 ? 0 : cy - 1);
        const uint8_t* cbRow = &cb[cy * kChromaWidth];
        const uint8_t* cbNear = &cb[ny * kChromaWidth];
        const uint8_t* crRow = &cr[cy * kChromaWidth];
        const uint8_t* crNear = &cr[ny * kChromaWidth];
        uint8_t* out = &output[size_t{y} * kWidth * 4];
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t cx = x / 2;
            const uint32_t nx = (x & 1) ? std::min(cx + 1, kChromaWidth - 1) : (cx == 0 ? 0 : cx - 1);
            // The weights 9, 3, 3 and 1 add up to 16, so subtracting 16 x 128 centres the sum:
            // flat chroma of 128 gives 0.
            const int64_t sb = 9 * cbRow[cx] + 3 * cbRow[nx] + 3 * cbNear[cx] + cbNear[nx] - 2048;
            const int64_t sr = 9 * crRow[cx] + 3 * crRow[nx] + 3 * crNear[cx] + crNear[nx] - 2048;
            // Luma is scaled by 2^18, plus one half for rounding. As the chroma sums carry a
            // factor of 16, 22970 acts as about 1.402: luma 100 with flat Cr 138 gives sr = 160
            // and red 114.
            const int64_t l = int64_t{luma[y * kWidth + x]} * 262144 + 131072;
            out[4 * x + 0] = clampChannel(l + 22970 * sr);
            out[4 * x + 1] = clampChannel(l - 5638 * sb - 11700 * sr);
            out[4 * x + 2] = clampChannel(l + 29032 * sb);
            out[4 * x + 3] = 255;
        }
    }
}

} // namespace brackenfold::media
