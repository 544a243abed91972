// Sound-processor ADPCM decoding: bit-exact against ffmpeg's independent
// decoder where the two agree, and hand-computed cases for the rest.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "brackenfold/psx/Spu.hpp"

using namespace brackenfold::psx;

namespace {

// Sends the highest byte first, so 0x20 becomes 00 00 00 20.
void putBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A mono VAG file: 48-byte big-endian header, then the raw blocks.
std::vector<std::uint8_t> makeVag(const std::vector<std::uint8_t>& blocks) {
    std::vector<std::uint8_t> out = {'V', 'A', 'G', 'p'};
    putBe32(out, 0x20);                                   // version
    putBe32(out, 0);                                      // reserved
    putBe32(out, static_cast<std::uint32_t>(blocks.size())); // data size
    putBe32(out, 44100);                                  // sample rate
    // The magic and four words take 20 bytes. Padding to 32 and adding the 16-byte name gives the
    // 48 bytes after which the blocks must begin.
    out.resize(32, 0);
    const char name[16] = "spu-adpcm-test";
    out.insert(out.end(), name, name + 16);
    out.insert(out.end(), blocks.begin(), blocks.end());
    return out;
}

// Decodes through ffmpeg; an empty result means ffmpeg could not be run.
std::vector<std::int16_t> ffmpegDecode(const std::vector<std::uint8_t>& blocks) {
    const auto dir = std::filesystem::path(testing::TempDir());
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    const auto path = dir / ("spu_adpcm_" + std::to_string(::getpid()) + ".vag");
    {
        // The inner scope closes the stream, so the file is completely written before ffmpeg opens
        // it.
        const auto vag = makeVag(blocks);
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(vag.data()), static_cast<std::streamsize>(vag.size()));
    }
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -f vag -i '" + path.string() + "' -f s16le - 2>/dev/null";
    std::vector<std::int16_t> samples;
    // The output is raw 16-bit little-endian samples, read straight into the buffer, so this needs
    // a little-endian host. Error messages are discarded and show up only as missing samples.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::int16_t buf[1024];
        std::size_t n = 0;
        while ((n = fread(buf, sizeof(std::int16_t), 1024, p)) > 0) samples.insert(samples.end(), buf, buf + n);
        pclose(p);
    }
    std::filesystem::remove(path);
    return samples;
}

struct Decoded {
    std::vector<std::int16_t> samples;
};

// Each 16-byte block gives 28 samples. The two history values start at zero and run on from block
// to block, so blocks must be decoded in order. A trailing piece shorter than 16 bytes is ignored.
Decoded decodeStream(const std::vector<std::uint8_t>& blocks) {
    Decoded d;
    std::int32_t p1 = 0, p2 = 0;
    for (std::size_t b = 0; b + 16 <= blocks.size(); b += 16) {
        std::int16_t out[28];
        decodeSpuAdpcmBlock(blocks.data() + b, p1, p2, out);
        d.samples.insert(d.samples.end(), out, out + 28);
    }
    return d;
}

} // namespace

TEST(SpuAdpcm, MatchesFfmpegOnSeededRandomBlocks) {
    // The standard fixes the output of mt19937 for a given seed, so each run tests the same
    // blocks.
    std::mt19937 rng(0x5EED5u);
    std::vector<std::uint8_t> blocks;
    std::int32_t p1 = 0, p2 = 0;
    int clippedRejected = 0;
    const int kBlocks = 600;
    for (int b = 0; b < kBlocks; ++b) {
        // Shifts 0..12 and filters 0..4 only: the two decoders differ on the
        // others. Blocks whose samples reach the 16-bit limits are redrawn,
        // because the reference keeps an unclamped history.
        for (int attempt = 0;; ++attempt) {
            std::array<std::uint8_t, 16> block{};
            // After 400 failed tries the block is forced to shift 12 and filter 0. Its samples are
            // then the nibbles themselves, -8 to 7, which cannot reach the limits, so the loop is
            // sure to end.
            const std::uint32_t shift = attempt < 400 ? rng() % 13 : 12;
            const std::uint32_t filter = attempt < 400 ? rng() % 5 : 0;
            block[0] = static_cast<std::uint8_t>((filter << 4) | shift);
            block[1] = 0;
            for (int i = 2; i < 16; ++i) block[i] = static_cast<std::uint8_t>(rng());
            // The trial works on copies of the history. Only an accepted block may advance it,
            // because a rejected one never becomes part of the stream.
            std::int32_t q1 = p1, q2 = p2;
            std::int16_t out[28];
            decodeSpuAdpcmBlock(block.data(), q1, q2, out);
            bool clipped = false;
            // A sample exactly at a limit is rejected too, since the output alone does not tell
            // whether it was clamped.
            for (std::int16_t s : out) clipped |= (s == 0x7FFF || s == -0x8000);
            if (clipped) {
                ++clippedRejected;
                continue;
            }
            p1 = q1;
            p2 = q2;
            blocks.insert(blocks.end(), block.begin(), block.end());
            break;
        }
    }
    const auto ours = decodeStream(blocks).samples;
    const auto reference = ffmpegDecode(blocks);
    // 600 blocks make 16,800 samples. If ffmpeg cannot be run the reference is empty, so the test
    // fails here and is not skipped.
    ASSERT_EQ(reference.size(), ours.size()) << "ffmpeg output missing or short";
    for (std::size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(ours[i], reference[i]) << "sample " << i << " of block " << i / 28 << " header 0x" << std::hex
                                         << int(blocks[(i / 28) * 16]);
    }
    // The comparison must have exercised every filter with its history.
    std::array<int, 5> perFilter{};
    // The filter number is in bits 4 to 6 of the header byte. Redrawing clipped blocks skews the
    // mix, so the counts are checked on the blocks that were kept.
    for (std::size_t b = 0; b < blocks.size(); b += 16) ++perFilter[(blocks[b] >> 4) & 7];
    for (int f = 0; f < 5; ++f) EXPECT_GT(perFilter[f], 20) << "filter " << f;
}

TEST(SpuAdpcm, HandComputedCases) {
    struct Case {
        const char* what;
        std::uint8_t header;
        std::uint8_t firstByte; // nibbles of samples 0 (low) and 1 (high)
        std::int32_t previous1, previous2;
        std::int16_t sample0, sample1;
    };
    // A nibble is placed in the top four bits and shifted right with its sign: for shift 9, 0x1000
    // >> 9 = 8 and -0x1000 >> 9 = -8. Filter 1 adds 60/64 of the previous sample: 1000 gives 937.5
    // and so 937, then 937 gives 878. The negative case must mirror this, where rounding down
    // would give -938.
    const Case cases[] = {
        {"shift 12 filter 0 is the nibble itself", 0x0C, 0x7F, 0, 0, -1, 7},
        {"shift 0 puts the nibble in the top bits", 0x00, 0x87, 0, 0, 0x7000, -0x8000},
        {"shift 13 decodes like shift 9", 0x0D, 0x01, 0, 0, 8, 0},
        {"shift 15 decodes like shift 9", 0x0F, 0x0F, 0, 0, -8, 0},
        {"filter 1 rounds toward zero, positive", 0x1C, 0x00, 1000, 0, 937, 878},
        {"filter 1 rounds toward zero, negative", 0x1C, 0x00, -1000, 0, -937, -878},
        // (115*1000 - 52*500) / 64 = 1390.625 -> 1390; then (115*1390 - 52*1000) / 64 -> 1685
        {"filter 2 uses both history samples", 0x2C, 0x00, 1000, 500, 1390, 1685},
        // filters 5..7 count as 4: (122*1000 - 60*500)/64 = 1437.5 -> 1437
        {"filter 7 decodes like filter 4", 0x7C, 0x00, 1000, 500, 1437, 1801},
        // 122*32767/64 - 60*(-32768)/64 + 0x7000 overflows 16 bits and clamps
        {"sum beyond 16 bits clamps", 0x40, 0x77, 32767, -32768, 0x7FFF, 0x7FFF},
        {"negative sum clamps", 0x40, 0x88, -32768, 32767, -0x8000, -0x8000},
    };
    for (const Case& c : cases) {
        // The nibbles not set below stay zero, so with the same filter the later samples depend on
        // the history alone.
        std::array<std::uint8_t, 16> block{};
        block[0] = c.header;
        // Sample data starts at byte 2, and the low nibble is decoded first.
        block[2] = c.firstByte;
        std::int32_t p1 = c.previous1, p2 = c.previous2;
        std::int16_t out[28];
        decodeSpuAdpcmBlock(block.data(), p1, p2, out);
        EXPECT_EQ(out[0], c.sample0) << c.what;
        EXPECT_EQ(out[1], c.sample1) << c.what;
        // The block leaves its last sample in p1 and the one before it in p2. decodeStream relies
        // on this to go on with the next block.
        EXPECT_EQ(p1, out[27]) << c.what;
        EXPECT_EQ(p2, out[26]) << c.what;
    }
}
