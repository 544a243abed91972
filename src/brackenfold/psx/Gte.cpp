/*
 * Executes the fixed-point commands of the PlayStation's geometry coprocessor on two register
 * arrays that belong to the caller. A command word builds a short-lived Command, whose run picks
 * the operation from the low six bits, works through the MAC and IR registers and collects FLAG
 * bits on the way. The lighting operations chain stages that read the IR values left by the stage
 * before, so their order matters. Screen positions, depths and colours go into small queues kept
 * in the data registers themselves. Guest register moves take a separate path that applies
 * register widths and side effects.
 */
#include "brackenfold/psx/Gte.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace brackenfold::psx {
namespace {

// Data register numbers.
enum : unsigned {
    // Vertex v has X and Y packed in register 2v and Z in 2v + 1, so naming the first pair is
    // enough.
    kVxy0 = 0,
    kVz0 = 1,
    kRgbc = 6,
    kOtz = 7,
    kIr0 = 8,
    kIr1 = 9,
    kIr2 = 10,
    kIr3 = 11,
    kSxy0 = 12,
    kSxy1 = 13,
    kSxy2 = 14,
    kSxyp = 15,
    kSz0 = 16,
    kSz1 = 17,
    kSz2 = 18,
    kSz3 = 19,
    kRgb0 = 20,
    kRgb1 = 21,
    kRgb2 = 22,
    // MAC1..3 and IR1..3 are reached as kMac0 + n and kIr0 + n, so these numbers must stay
    // consecutive.
    kMac0 = 24,
    kMac1 = 25,
    kIrgb = 28,
    kOrgb = 29,
    kLzcs = 30,
    kLzcr = 31,
};

// Control register numbers.
enum : unsigned {
    // A matrix takes five words, two elements to a word with the ninth alone in the last; a vector
    // takes three.
    kRotation = 0,
    kTranslation = 5,
    kLight = 8,
    kBackground = 13,
    kLightColour = 16,
    kFarColour = 21,
    kOfx = 24,
    kOfy = 25,
    kH = 26,
    kDqa = 27,
    kDqb = 28,
    kZsf3 = 29,
    kZsf4 = 30,
    kFlag = 31,
};

// FLAG bits that raise the error summary in bit 31.
constexpr std::uint32_t kFlagSummaryMask = 0x7F87E000u;

// Only the bits with a fixed place are named. The others are computed from the component n = 1..3:
// 30..25 for MAC overflow, 24..22 for IR and 21..19 for colour saturation.
constexpr std::uint32_t kFlagSz3OrOtz = 1u << 18;
constexpr std::uint32_t kFlagDivide = 1u << 17;
constexpr std::uint32_t kFlagMac0High = 1u << 16;
constexpr std::uint32_t kFlagMac0Low = 1u << 15;
constexpr std::uint32_t kFlagSx2 = 1u << 14;
constexpr std::uint32_t kFlagSy2 = 1u << 13;
constexpr std::uint32_t kFlagIr0 = 1u << 12;

// Limits of the 44-bit accumulators and of the 32-bit MAC0. Sums are formed in 64 bits, so an
// overflow can be seen before the value is cut down.
constexpr std::int64_t kMacMax = (std::int64_t{1} << 43) - 1;
constexpr std::int64_t kMacMin = -(std::int64_t{1} << 43);
constexpr std::int64_t kMac0Max = (std::int64_t{1} << 31) - 1;
constexpr std::int64_t kMac0Min = -(std::int64_t{1} << 31);

std::int32_t lowHalf(std::uint32_t word) { return static_cast<std::int16_t>(word & 0xFFFFu); }
std::int32_t highHalf(std::uint32_t word) { return static_cast<std::int16_t>(word >> 16); }
std::uint32_t low32(std::int64_t value) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)); }

// Sign-extends from bit 43 (a 44-bit accumulator).
std::int64_t wrap44(std::int64_t value) {
    // Flipping the sign bit and subtracting it again extends the sign: 2^43 becomes 0 and then
    // -2^43, while 5 comes back as 5.
    const std::uint64_t bits = static_cast<std::uint64_t>(value) & ((std::uint64_t{1} << 44) - 1);
    const std::uint64_t sign = std::uint64_t{1} << 43;
    return static_cast<std::int64_t>(bits ^ sign) - static_cast<std::int64_t>(sign);
}

// Bits 22..19 and 12 lie outside the mask, so saturation of IR3, a colour or IR0 is recorded
// without setting bit 31.
std::uint32_t withSummary(std::uint32_t flag) {
    return (flag & kFlagSummaryMask) != 0 ? (flag | 0x80000000u) : flag;
}

std::uint32_t signExtend16(std::uint32_t value) { return static_cast<std::uint32_t>(lowHalf(value)); }

using Matrix = std::array<std::array<std::int64_t, 3>, 3>;
using Vector = std::array<std::int64_t, 3>;

// One command in flight: the register arrays, the command's shift and IR lower
// bound, and the FLAG bits it has raised so far.
class Command {
public:
    // Bit 19 of the word selects a 12-bit shift of results and bit 10 raises the lower IR limit
    // from -0x8000 to 0. The arrays are used in place, so each store is visible to the next stage.
    Command(CpuRegisterBlock& regs, std::uint32_t word)
        : d_(regs.gteData),
          c_(regs.gteControl),
          word_(word),
          shift_((word & (1u << 19)) != 0 ? 12 : 0),
          lower_((word & (1u << 10)) != 0 ? 0 : -0x8000) {}

    bool run() {
        switch (word_ & 0x3Fu) {
        case 0x01: perspective(vertex(0), true); break;
        case 0x06: nclip(); return true; // keeps its own FLAG rule
        case 0x0C: outerProduct(); break;
        case 0x10: interpolate(colourBytesShifted16(d_[kRgbc])); pushColor(); break;
        case 0x11: interpolate({ir(1) * 4096, ir(2) * 4096, ir(3) * 4096}); pushColor(); break;
        case 0x12: mvmva(); break;
        case 0x13: normalColourDepth(vertex(0)); break;
        // Each vertex pushes one colour, so RGB0..RGB2 end up holding the results in vertex order.
        case 0x16:
            for (unsigned v = 0; v < 3; ++v) normalColourDepth(vertex(v));
            break;
        case 0x1B: normalColourColour(); break;
        case 0x28: {
            const Vector v = irVector();
            for (int n = 1; n <= 3; ++n) setMacAndIr(n, v[n - 1] * v[n - 1], lower_);
            break;
        }
        // The argument is computed in full before interpolate starts to overwrite IR1..3.
        case 0x29: interpolate(colourTimesIr()); pushColor(); break;
        case 0x2A:
            // The colour queue moves after each push, so RGB0 is read anew.
            for (int i = 0; i < 3; ++i) {
                interpolate(colourBytesShifted16(d_[kRgb0]));
                pushColor();
            }
            break;
        case 0x2D: averageZ(lowHalf(c_[kZsf3]), sz(1) + sz(2) + sz(3)); break;
        case 0x2E: averageZ(lowHalf(c_[kZsf4]), sz(0) + sz(1) + sz(2) + sz(3)); break;
        case 0x30:
            // After three pushes SXY0..2 hold the vertices in order and SZ1..3 their depths. Only
            // the last one computes the depth cue, so MAC0 and IR0 belong to vertex 2.
            perspective(vertex(0), false);
            perspective(vertex(1), false);
            perspective(vertex(2), true);
            break;
        case 0x3D: {
            const Vector v = irVector();
            const std::int64_t ir0 = ir(0);
            for (int n = 1; n <= 3; ++n) setMacAndIr(n, ir0 * v[n - 1], lower_);
            pushColor();
            break;
        }
        default: return false;
        }
        // flag_ starts at 0 for each command, so bits from an earlier command do not survive.
        c_[kFlag] = withSummary(flag_);
        return true;
    }

    // Must list the same codes as run: execute asks here first, so a case added to run alone would
    // stay unreachable.
    static bool implemented(std::uint32_t word) {
        switch (word & 0x3Fu) {
        case 0x01: case 0x06: case 0x0C: case 0x10: case 0x11: case 0x12: case 0x13: case 0x16:
        case 0x1B: case 0x28: case 0x29: case 0x2A: case 0x2D: case 0x2E: case 0x30: case 0x3D:
            return true;
        default:
            return false;
        }
    }

private:
    // Only the low half counts, whatever the upper half of the register word holds.
    std::int64_t ir(unsigned n) const { return lowHalf(d_[kIr0 + n]); }
    std::int64_t sz(unsigned n) const { return d_[kSz0 + n] & 0xFFFFu; }
    Vector irVector() const { return {ir(1), ir(2), ir(3)}; }

    Vector vertex(unsigned v) const {
        const std::uint32_t xy = d_[kVxy0 + 2 * v];
        return {lowHalf(xy), highHalf(xy), lowHalf(d_[kVz0 + 2 * v])};
    }

    // Full brightness survives the round trip: 255 * 65536 shifted right by 12 is 4080, and
    // pushColor's shift by 4 gives 255 again.
    static Vector colourBytesShifted16(std::uint32_t rgb) {
        return {std::int64_t(rgb & 0xFFu) * 65536, std::int64_t((rgb >> 8) & 0xFFu) * 65536,
                std::int64_t((rgb >> 16) & 0xFFu) * 65536};
    }

    std::int64_t colourByte(unsigned n) const { return (d_[kRgbc] >> (8 * n)) & 0xFFu; }

    // (RGBC byte n x IRn) << 4, from the current IR values.
    Vector colourTimesIr() const {
        // An IR value of 4096 acts as 1.0: 128 * 4096 * 16 shifted right by 12 is 2048, which
        // pushColor turns back into 128.
        return {colourByte(0) * ir(1) * 16, colourByte(1) * ir(2) * 16, colourByte(2) * ir(3) * 16};
    }

    Matrix matrixAt(unsigned base) const {
        Matrix m{};
        for (unsigned i = 0; i < 9; ++i) {
            const std::uint32_t word = c_[base + i / 2];
            // Elements run row by row, the even ones in low halves. Element 5 is the high half of
            // word base + 2 and goes to m[1][2]; element 8 is the low half of base + 4.
            m[i / 3][i % 3] = (i % 2 == 0) ? lowHalf(word) : highHalf(word);
        }
        return m;
    }

    Matrix matrixSelect(unsigned which) const {
        switch (which) {
        case 0: return matrixAt(kRotation);
        case 1: return matrixAt(kLight);
        case 2: return matrixAt(kLightColour);
        default: {
            // The reserved selector yields this odd mix on the hardware.
            const std::int64_t r = d_[kRgbc] & 0xFFu;
            const std::int64_t rt13 = lowHalf(c_[kRotation + 1]);
            const std::int64_t rt22 = lowHalf(c_[kRotation + 2]);
            return Matrix{{{-r * 16, r * 16, ir(0)}, {rt13, rt13, rt13}, {rt22, rt22, rt22}}};
        }
        }
    }

    Vector translationAt(unsigned base) const {
        return {static_cast<std::int32_t>(c_[base]), static_cast<std::int32_t>(c_[base + 1]),
                static_cast<std::int32_t>(c_[base + 2])};
    }

    void raise(std::uint32_t bits) { flag_ |= bits; }

    // Flags a partial sum that leaves the 44-bit range and returns it wrapped, so the next term is
    // added to the value as the accumulator would hold it.
    std::int64_t checkMac(int n, std::int64_t x) {
        if (x > kMacMax) raise(1u << (31 - n));
        else if (x < kMacMin) raise(1u << (28 - n));
        return wrap44(x);
    }

    void checkMac0(std::int64_t x) {
        if (x > kMac0Max) raise(kFlagMac0High);
        else if (x < kMac0Min) raise(kFlagMac0Low);
    }

    std::int32_t clampIr(int n, std::int32_t value, std::int32_t lower) {
        if (value < lower) {
            raise(1u << (25 - n));
            return lower;
        }
        if (value > 0x7FFF) {
            raise(1u << (25 - n));
            return 0x7FFF;
        }
        return value;
    }

    void storeMac(int n, std::int64_t shifted) { d_[kMac0 + n] = low32(shifted); }
    std::int32_t mac(int n) const { return static_cast<std::int32_t>(d_[kMac0 + n]); }
    void storeIr(int n, std::int32_t value) { d_[kIr0 + n] = static_cast<std::uint32_t>(value); }

    // No wrap is needed for the last sum: MAC keeps bits 0..31 or 12..43 of it, which wrapping to
    // 44 bits leaves alone. IR is clamped from the truncated MAC, so with no shift a sum of 2^32
    // gives MAC 0 and IR 0 without an IR flag.
    void setMacAndIr(int n, std::int64_t x, std::int32_t lower) {
        if (x > kMacMax) raise(1u << (31 - n));
        else if (x < kMacMin) raise(1u << (28 - n));
        storeMac(n, x >> shift_);
        storeIr(n, clampIr(n, mac(n), lower));
    }

    // Takes the colour from MAC1..3, not IR, and the top byte from RGBC. The limit is 4096 because
    // 4095 >> 4 is 255 and 4096 >> 4 would need a ninth bit.
    void pushColor() {
        std::uint32_t packed = d_[kRgbc] & 0xFF000000u;
        for (int n = 1; n <= 3; ++n) {
            const std::int32_t value = mac(n);
            std::uint32_t byte;
            if (value < 0) {
                byte = 0;
                raise(1u << (22 - n));
            } else if (value >= 4096) {
                byte = 255;
                raise(1u << (22 - n));
            } else {
                byte = static_cast<std::uint32_t>(value >> 4);
            }
            packed |= byte << (8 * (n - 1));
        }
        // Oldest entry out first; in another order a colour would be overwritten before it moved
        // on.
        d_[kRgb0] = d_[kRgb1];
        d_[kRgb1] = d_[kRgb2];
        d_[kRgb2] = packed;
    }

    Vector farColour() const { return translationAt(kFarColour); }

    // Blends towards the far colour by IR0, where 4096 is all the way. With a 12-bit shift, a
    // value of 128 * 65536, a far colour of 4080 and IR0 = 2048, the first pass leaves 2032 and
    // the second 3064, which pushColor stores as 191.
    void interpolate(const Vector& values) {
        const Vector fc = farColour();
        // The difference may be negative, so this pass clamps at -0x8000 even when the command
        // asks for a lower limit of 0.
        for (int n = 1; n <= 3; ++n) setMacAndIr(n, fc[n - 1] * 4096 - values[n - 1], -0x8000);
        const std::int64_t ir0 = ir(0);
        for (int n = 1; n <= 3; ++n) setMacAndIr(n, values[n - 1] + ir0 * ir(n), lower_);
    }

    // Matrix elements carry 12 fraction bits, so the translation is scaled by 4096 to match: 4096
    // * 100 + 5 * 4096 shifted right by 12 is 105. IR1 is stored before the second row is
    // computed, so v must be a copy, as irVector returns, and not a view of the registers.
    void multiply(const Matrix& m, const Vector& t, const Vector& v) {
        for (int n = 1; n <= 3; ++n) {
            const auto& row = m[n - 1];
            std::int64_t s = checkMac(n, t[n - 1] * 4096 + row[0] * v[0]);
            s = checkMac(n, s + row[1] * v[1]);
            setMacAndIr(n, s + row[2] * v[2], lower_);
        }
    }

    void mvmva() {
        const Matrix m = matrixSelect((word_ >> 17) & 3u);
        const unsigned vectorSel = (word_ >> 15) & 3u;
        const Vector v = vectorSel < 3 ? vertex(vectorSel) : irVector();
        switch ((word_ >> 13) & 3u) {
        case 0: multiply(m, translationAt(kTranslation), v); break;
        case 1: multiply(m, translationAt(kBackground), v); break;
        case 2: {
            // With the far colour the hardware only checks the first term and
            // drops it from the result.
            const Vector fc = farColour();
            for (int n = 1; n <= 3; ++n) {
                const auto& row = m[n - 1];
                const std::int64_t first = checkMac(n, fc[n - 1] * 4096 + row[0] * v[0]) >> shift_;
                // This check uses the signed range whatever the command's lower limit is, and it
                // only raises the flag.
                if (first < -0x8000 || first > 0x7FFF) raise(1u << (25 - n));
                // The two remaining products wrap without an overflow flag.
                const std::int64_t rest = wrap44(row[1] * v[1] + row[2] * v[2]);
                storeMac(n, rest >> shift_);
                storeIr(n, clampIr(n, mac(n), lower_));
            }
            break;
        }
        default: multiply(m, Vector{0, 0, 0}, v); break;
        }
    }

    // The light matrix turns the normal into intensities, the colour matrix and background turn
    // those into a light colour, and that scales RGBC before the depth blend. Each stage takes its
    // input from IR.
    void normalColourDepth(const Vector& v) {
        multiply(matrixSelect(1), Vector{0, 0, 0}, v);
        multiply(matrixSelect(2), translationAt(kBackground), irVector());
        interpolate(colourTimesIr());
        pushColor();
    }

    void normalColourColour() {
        multiply(matrixSelect(1), Vector{0, 0, 0}, vertex(0));
        multiply(matrixSelect(2), translationAt(kBackground), irVector());
        const Vector v = irVector();
        for (int n = 1; n <= 3; ++n) {
            // A byte times a 16-bit value times 16 stays below 2^28, so the MAC range check can be
            // left out.
            storeMac(n, (colourByte(static_cast<unsigned>(n - 1)) * v[n - 1] * 16) >> shift_);
            storeIr(n, clampIr(n, mac(n), lower_));
        }
        pushColor();
    }

    void outerProduct() {
        const Matrix rt = matrixAt(kRotation);
        // The first operand is the diagonal of the rotation matrix. The IR vector is copied next
        // because the first store already replaces IR1.
        const std::int64_t d1 = rt[0][0], d2 = rt[1][1], d3 = rt[2][2];
        const Vector v = irVector();
        setMacAndIr(1, v[2] * d2 - v[1] * d3, lower_);
        setMacAndIr(2, v[0] * d3 - v[2] * d1, lower_);
        setMacAndIr(3, v[1] * d1 - v[0] * d2, lower_);
    }

    // The factor has 12 fraction bits, so 1365 is about a third: 1365 * 3000 >> 12 gives 999. MAC0
    // keeps the unshifted product, and a negative result becomes 0 in OTZ.
    void averageZ(std::int64_t factor, std::int64_t sum) {
        const std::int64_t v = factor * sum;
        checkMac0(v);
        d_[kMac0] = low32(v);
        std::int64_t otz = v >> 12;
        if (otz < 0) {
            otz = 0;
            raise(kFlagSz3OrOtz);
        } else if (otz > 0xFFFF) {
            otz = 0xFFFF;
            raise(kFlagSz3OrOtz);
        }
        d_[kOtz] = static_cast<std::uint32_t>(otz);
    }

    void nclip() {
        const std::int64_t sx0 = lowHalf(d_[kSxy0]), sy0 = highHalf(d_[kSxy0]);
        const std::int64_t sx1 = lowHalf(d_[kSxy1]), sy1 = highHalf(d_[kSxy1]);
        const std::int64_t sx2 = lowHalf(d_[kSxy2]), sy2 = highHalf(d_[kSxy2]);
        // Twice the signed area of the screen triangle. Points (0,0), (10,0), (0,10) give 100, and
        // swapping two of them gives -100, so the sign tells the winding.
        const std::int64_t v = sx0 * sy1 + sx1 * sy2 + sx2 * sy0 - sx0 * sy2 - sx1 * sy0 - sx2 * sy1;
        d_[kMac0] = low32(v);
        std::uint32_t flag = 0;
        if (v < kMac0Min) flag = 0x80000000u | kFlagMac0Low;
        else if (v > kMac0Max) flag = 0x80000000u | kFlagMac0High;
        c_[kFlag] = flag;
    }

    // Unsigned Newton-Raphson division H / SZ3 in 1.16 fixed point.
    std::int64_t divide(std::uint32_t sz3) {
        const std::uint32_t h = c_[kH] & 0xFFFFu;
        // This also catches a depth of 0, since any h is at least 0, so the code below works with
        // a nonzero divisor.
        if (h >= 2 * sz3) {
            raise(kFlagDivide);
            return 0x1FFFF;
        }
        // Shifts the divisor until bit 15 is set, and h by the same amount, which keeps the
        // quotient. For h = 0x100 and sz3 = 0x200, k is 6, d is 0x8000 and n is 0x4000; f comes
        // out as 0x20000 and the result as 0x8000, one half.
        const int k = std::countl_zero(static_cast<std::uint16_t>(sz3));
        const std::int64_t d = std::int64_t{sz3} << k;
        const std::int64_t n = std::int64_t{h} << k;
        const std::int64_t index = ((d & 0x7FFF) + 0x40) >> 7;
        const std::int64_t seed = (((0x40000 / (index + 0x100)) + 1) >> 1) - 0x101;
        // The clamp matters at the top end: d = 0xFFFF gives index 0x100 and a seed of -1, which
        // becomes 0.
        const std::int64_t u = std::clamp<std::int64_t>(seed, 0, 0xFF) + 0x101;
        const std::int64_t e = ((0x80 - d * u) >> 8) + 0x20000;
        const std::int64_t f = (u * e + 0x80) >> 8;
        return std::min<std::int64_t>(0x1FFFF, (n * f + 0x8000) >> 16);
    }

    // Rotates and translates one vertex, queues its depth, divides, and queues the screen
    // position. The depth cue is left out unless last is set.
    void perspective(const Vector& v, bool last) {
        const Matrix rt = matrixAt(kRotation);
        const Vector tr = translationAt(kTranslation);
        std::array<std::int64_t, 3> s{};
        for (int n = 1; n <= 3; ++n) {
            const auto& row = rt[n - 1];
            std::int64_t acc = checkMac(n, tr[n - 1] * 4096 + row[0] * v[0]);
            acc = checkMac(n, acc + row[1] * v[1]);
            acc = checkMac(n, acc + row[2] * v[2]);
            s[n - 1] = acc;
            storeMac(n, acc >> shift_);
        }
        storeIr(1, clampIr(1, mac(1), lower_));
        storeIr(2, clampIr(2, mac(2), lower_));
        // IR3 saturates on MAC3 but reports against the unshifted depth.
        storeIr(3, std::clamp<std::int32_t>(mac(3), lower_, 0x7FFF));
        // The depth comes from the full accumulator and always drops 12 bits, so SZ3 does not
        // depend on the command's shift.
        const std::int64_t depth = s[2] >> 12;
        if (depth < -0x8000 || depth > 0x7FFF) raise(1u << 22);

        std::uint32_t z;
        if (s[2] < 0) {
            z = 0;
            raise(kFlagSz3OrOtz);
        } else if (depth > 0xFFFF) {
            z = 0xFFFF;
            raise(kFlagSz3OrOtz);
        } else {
            z = static_cast<std::uint32_t>(depth);
        }
        d_[kSz0] = d_[kSz1];
        d_[kSz1] = d_[kSz2];
        d_[kSz2] = d_[kSz3];
        d_[kSz3] = z;

        const std::int64_t q = divide(z);

        // The quotient has 16 fraction bits, as do the screen offsets. With q = 0x8000, IR1 = 100
        // and an X offset of 160 << 16, the sum shifted right by 16 is 210.
        const std::int64_t sx = q * ir(1) + static_cast<std::int32_t>(c_[kOfx]);
        const std::int64_t sy = q * ir(2) + static_cast<std::int32_t>(c_[kOfy]);
        checkMac0(sx);
        checkMac0(sy);
        std::int64_t x = sx >> 16;
        std::int64_t y = sy >> 16;
        if (x < -0x400 || x > 0x3FF) {
            x = std::clamp<std::int64_t>(x, -0x400, 0x3FF);
            raise(kFlagSx2);
        }
        if (y < -0x400 || y > 0x3FF) {
            y = std::clamp<std::int64_t>(y, -0x400, 0x3FF);
            raise(kFlagSy2);
        }
        d_[kSxy0] = d_[kSxy1];
        d_[kSxy1] = d_[kSxy2];
        // Masking X keeps the sign bits of a negative value out of Y's half.
        d_[kSxy2] = (low32(y) << 16) | (low32(x) & 0xFFFFu);

        if (last) {
            // IR0 ends up between 0 and 0x1000, the weight interpolate expects. With q = 0x8000,
            // DQA = 0x200 and DQB = 0 it is exactly 0x1000.
            const std::int64_t depthCue = q * lowHalf(c_[kDqa]) + static_cast<std::int32_t>(c_[kDqb]);
            checkMac0(depthCue);
            d_[kMac0] = low32(depthCue);
            std::int64_t ir0 = depthCue >> 12;
            if (ir0 < 0 || ir0 > 0x1000) {
                ir0 = std::clamp<std::int64_t>(ir0, 0, 0x1000);
                raise(kFlagIr0);
            }
            d_[kIr0] = static_cast<std::uint32_t>(ir0);
        }
    }

    std::uint32_t* d_;
    std::uint32_t* c_;
    std::uint32_t word_;
    int shift_;
    std::int32_t lower_;
    std::uint32_t flag_ = 0;
};

// IRn / 128 clamped to a 5-bit colour field.
std::uint32_t colourField(std::uint32_t irWord) {
    // Division rounds towards zero, so -127 gives 0 without the clamp; 4096 gives 32 and is held
    // at 31.
    const std::int32_t value = lowHalf(irWord) / 128;
    return static_cast<std::uint32_t>(std::clamp(value, 0, 31));
}

} // namespace

// Keeps a reference, so the register block must outlive this object.
Gte::Gte(CpuRegisterBlock& regs) : regs_(regs) {}

bool Gte::execute(std::uint32_t commandWord) {
    if (!Command::implemented(commandWord)) return false;
    return Command(regs_, commandWord).run();
}

// SXYP reads as the newest screen position. IRGB and ORGB are packed from the current IR1..3, so a
// value stored in register 28 is not what comes back.
std::uint32_t Gte::readData(std::uint32_t reg) {
    const std::uint32_t* d = regs_.gteData;
    switch (reg & 31u) {
    case kSxyp: return d[kSxy2];
    case kIrgb:
    case kOrgb:
        return (colourField(d[kIr3]) << 10) | (colourField(d[kIr2]) << 5) | colourField(d[kIr1]);
    default: return d[reg & 31u];
    }
}

void Gte::writeData(std::uint32_t reg, std::uint32_t value) {
    std::uint32_t* d = regs_.gteData;
    reg &= 31u;
    switch (reg) {
    // Vertex Z and IR are signed 16-bit values, extended here so that a plain read returns the
    // full signed word; OTZ and the depths below are unsigned.
    case 1: case 3: case 5: case kIr0: case kIr1: case kIr2: case kIr3:
        d[reg] = signExtend16(value);
        break;
    case kOtz: case kSz0: case kSz1: case kSz2: case kSz3:
        d[reg] = value & 0xFFFFu;
        break;
    case kSxyp:
        // A write to SXYP pushes the queue, unlike a write to SXY2, which replaces that entry
        // alone.
        d[kSxy0] = d[kSxy1];
        d[kSxy1] = d[kSxy2];
        d[kSxy2] = value;
        break;
    case kIrgb:
        d[kIrgb] = value & 0x7FFFu;
        // Each 5-bit field is scaled by 128, the inverse of colourField: 31 becomes 3968 and reads
        // back as 31.
        d[kIr1] = (value & 0x1Fu) << 7;
        d[kIr2] = ((value >> 5) & 0x1Fu) << 7;
        d[kIr3] = ((value >> 10) & 0x1Fu) << 7;
        break;
    // Both are results, so writes to them are dropped.
    case kOrgb:
    case kLzcr:
        break;
    case kLzcs:
        // 0xFFFF0000 is inverted to 0x0000FFFF and counts 16; 0 and 0xFFFFFFFF both count 32.
        d[kLzcs] = value;
        // Leading bits equal to the sign bit; countl_zero(0) is 32.
        d[kLzcr] = static_cast<std::uint32_t>(std::countl_zero((value & 0x80000000u) != 0 ? ~value : value));
        break;
    default:
        d[reg] = value;
        break;
    }
}

void Gte::writeControl(CpuRegisterBlock& regs, std::uint32_t reg, std::uint32_t value) {
    reg &= 31u;
    switch (reg) {
    // Registers 4, 12 and 20 hold the ninth matrix elements. H is extended here as well, but
    // divide masks it back to an unsigned value.
    case 4: case 12: case 20: case kH: case kDqa: case kZsf3: case kZsf4:
        regs.gteControl[reg] = signExtend16(value);
        break;
    case kFlag:
        // A written bit 31 is ignored: 0x80001000 is stored as 0x00001000, while 0x00002000
        // becomes 0x80002000.
        regs.gteControl[kFlag] = withSummary(value & 0x7FFFF000u);
        break;
    default:
        regs.gteControl[reg] = value;
        break;
    }
}

} // namespace brackenfold::psx
