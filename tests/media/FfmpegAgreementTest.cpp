// Bit-exact agreement with ffmpeg's STR demuxer and its MDEC and XA decoders,
// on the writer's test-card movie and on seeded random valid streams. The
// random streams stay inside the range where both decoders are defined the
// same way: no escaped level 0, no raw DC 0x1FF, dequantised coefficients
// within -1024..1023 and small enough that a 16-bit first IDCT pass cannot
// overflow, XA shifts 0..12 and filters 0..3.

#include "FfmpegReference.hpp"

#include "brackenfold/media/MdecTables.hpp"
#include "brackenfold/media/StrMovieDecoder.hpp"
#include "movie_writer/MovieWriter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <variant>

namespace {

using namespace brackenfold;
using media::test::decodeWithFfmpeg;
using media::test::ffmpegPath;

// The planes lie frame after frame as Y, Cb, Cr, the layout ffmpeg writes, so both sides compare
// byte by byte. The RGBA pictures serve only to count frames.
struct OwnDecode {
    std::vector<uint8_t> yuv;
    std::vector<int16_t> samples;
    std::vector<std::vector<uint8_t>> rgba;
};

OwnDecode decodeOwn(std::vector<uint8_t> movie) {
    OwnDecode result;
    auto decoder = media::StrMovieDecoder::create(std::move(movie));
    while (auto packet = decoder->nextPacket()) {
        if (auto* frame = std::get_if<media::StrVideoFrame>(&*packet)) {
            // The planes belong to the decoder, not to the packet, so they are copied out before
            // the next packet is asked for.
            const auto& v = decoder->videoDecoder();
            for (auto plane : {v.lumaPlane(), v.cbPlane(), v.crPlane()}) {
                result.yuv.insert(result.yuv.end(), plane.begin(), plane.end());
            }
            result.rgba.push_back(std::move(frame->rgba));
        } else {
            const auto& chunk = std::get<media::StrAudioChunk>(*packet);
            result.samples.insert(result.samples.end(), chunk.samples.begin(), chunk.samples.end());
        }
    }
    return result;
}

// Reports the first differing frame and plane rather than a wall of bytes.
void expectSamePlanes(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& reference) {
    // A frame is 115200 bytes: 76800 of Y, then 19200 each of Cb and Cr. Byte 200000 is thus frame
    // 1, offset 84800, plane Cb.
    constexpr size_t kFrame = 320 * 240 + 2 * 160 * 120;
    // A fatal assertion leaves only this helper; the calling test goes on to compare the samples.
    ASSERT_EQ(ours.size(), reference.size()) << "frames: " << ours.size() / kFrame << " vs " << reference.size() / kFrame;
    for (size_t i = 0; i < ours.size(); ++i) {
        if (ours[i] != reference[i]) {
            const size_t inFrame = i % kFrame;
            const char* plane = inFrame < 76800 ? "Y" : inFrame < 76800 + 19200 ? "Cb" : "Cr";
            FAIL() << "frame " << i / kFrame << " plane " << plane << " offset " << inFrame << ": "
                   << int{ours[i]} << " vs " << int{reference[i]};
        }
    }
}

void expectSameSamples(const std::vector<int16_t>& ours, const std::vector<int16_t>& reference) {
    ASSERT_EQ(ours.size(), reference.size());
    // This form of mismatch does not look for the end of the second range, so it relies on the
    // size check above.
    const auto mismatch = std::mismatch(ours.begin(), ours.end(), reference.begin());
    EXPECT_TRUE(mismatch.first == ours.end()) << "first difference at sample " << (mismatch.first - ours.begin());
}

TEST(FfmpegAgreement, SampleMovie) {
    const auto ffmpeg = ffmpegPath();
    if (!ffmpeg) {
        GTEST_SKIP() << "ffmpeg not found";
    }
    const auto path = std::filesystem::path(BRACKENFOLD_BINARY_DIR) / "sample/movies/SAMPLE.STR";
    std::vector<uint8_t> movie = media::test::readWholeFile(path);
    // A missing file reads as empty, so this also catches a sample movie that was not built.
    ASSERT_EQ(movie.size(), 600u * 2352) << path;

    const auto reference = decodeWithFfmpeg(*ffmpeg, movie, true);
    ASSERT_TRUE(reference.has_value());
    const OwnDecode ours = decodeOwn(movie);
    EXPECT_EQ(ours.rgba.size(), 60u);
    expectSamePlanes(ours.yuv, reference->yuv);
    expectSameSamples(ours.samples, reference->samples);
}

// Random quantised blocks: a few non-zero levels at random scan positions,
// written with table codes or escapes.
struct RandomStreamMaker {
    std::mt19937 rng;

    // Both bounds are included. The standard leaves the distribution's algorithm open, so a seed
    // gives the same stream only with the same standard library.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    media::MdecAcCode randomTableCode() {
        const auto& codes = media::kMdecAcCodes;
        return codes[static_cast<size_t>(uniform(0, static_cast<int>(std::size(codes)) - 1))];
    }

    // Draws 1800 blocks, six for each of 300 macroblocks, and writes each one at once. Levels are
    // first placed by scan position and only then turned into codes, because a drawn coefficient
    // may still be rejected.
    std::vector<uint8_t> frame(uint16_t quant) {
        movie::MdecBitWriter writer;
        uint32_t codes = 0;
        for (int b = 0; b < 1800; ++b) {
            movie::MdecBlockLevels levels{};
            // Stops at 510 because 511 is 0x1FF in ten bits, the end-of-frame code.
            levels[0] = static_cast<int16_t>(uniform(-512, 510));
            // Bounds the whole block, since many coefficients that are small alone could still add
            // up to an overflow in the first IDCT pass.
            int64_t budget = 600; // sum of dequantised AC magnitudes
            int position = 0;
            const int count = uniform(0, 12);
            std::vector<bool> escaped(64, false);
            for (int i = 0; i < count; ++i) {
                int run = 0;
                int level = 0;
                const bool escape = uniform(0, 3) == 0;
                if (escape) {
                    run = uniform(0, 8);
                    level = uniform(1, 60) * (uniform(0, 1) ? 1 : -1);
                } else {
                    const auto code = randomTableCode();
                    run = code.run;
                    level = code.level * (uniform(0, 1) ? 1 : -1);
                }
                // position is the scan index last filled, 0 being the DC. From 60 a run of 2 lands
                // on 63, the last place; a run of 3 would leave the block.
                if (position + run + 1 > 63) {
                    break;
                }
                const int k = media::kMdecZigzag[static_cast<size_t>(position + run + 1)];
                // Quantiser 7, matrix entry 16 and level 5 give 7 * 16 * 5 / 8 = 70. The matrix is
                // indexed in natural order, hence the zigzag lookup first.
                const int64_t value = int64_t{quant} * media::kMdecQuantMatrix[static_cast<size_t>(k)] * std::abs(level) / 8;
                // A rejected coefficient leaves position alone, so the next run still counts from
                // the last one kept.
                if (value > 1023 || value > budget) {
                    continue;
                }
                budget -= value;
                position += run + 1;
                levels[static_cast<size_t>(position)] = static_cast<int16_t>(level);
                escaped[static_cast<size_t>(position)] = escape;
            }
            // Write by hand so that table-codable levels may still be escaped.
            writer.putBits(static_cast<uint32_t>(levels[0]) & 0x3FF, 10);
            ++codes;
            int run = 0;
            // Runs are counted again from the zeros between levels. They equal the drawn runs, so
            // a level drawn from the table finds its code again.
            for (int pos = 1; pos < 64; ++pos) {
                const int level = levels[static_cast<size_t>(pos)];
                if (level == 0) {
                    ++run;
                    continue;
                }
                const auto* table = std::find_if(std::begin(media::kMdecAcCodes), std::end(media::kMdecAcCodes),
                                                 [&](const media::MdecAcCode& c) { return c.run == run && c.level == std::abs(level); });
                if (!escaped[static_cast<size_t>(pos)] && table != std::end(media::kMdecAcCodes)) {
                    // The table holds magnitudes only; the sign follows as one bit, 1 for
                    // negative.
                    writer.putBits(table->bits, table->length);
                    writer.putBits(level < 0 ? 1 : 0, 1);
                } else {
                    // An escape is 000001, a six-bit run and the level as ten-bit two's
                    // complement, so -3 is written as 0x3FD.
                    writer.putBits(1, 6);
                    writer.putBits(static_cast<uint32_t>(run), 6);
                    writer.putBits(static_cast<uint32_t>(level) & 0x3FF, 10);
                }
                ++codes;
                run = 0;
            }
            writer.putBits(0b10, 2);
            // The count that goes into the frame header includes the DC, each coefficient and the
            // end-of-block code: a block with two coefficients adds 4.
            ++codes;
        }
        return movie::finishMdecFrame(writer, codes, quant);
    }

    // Fills 18 sound groups of 128 bytes, each with 16 parameter bytes and 112 random data bytes.
    // Whatever follows byte 2304 stays zero.
    std::array<uint8_t, movie::kXaPayloadBytes> audioSector() {
        std::array<uint8_t, movie::kXaPayloadBytes> s{};
        for (size_t g = 0; g < 18; ++g) {
            uint8_t* group = &s[g * 128];
            for (size_t u = 4; u < 12; ++u) {
                // The filter is in the high four bits and the shift in the low four: 0x3C is
                // filter 3 with shift 12.
                group[u] = static_cast<uint8_t>((uniform(0, 3) << 4) | uniform(0, 12));
            }
            // Bytes 4..7 are repeated at 0..3 and bytes 8..11 at 12..15, so both copies of each
            // parameter agree.
            std::copy(group + 4, group + 8, group);
            std::copy(group + 8, group + 12, group + 12);
            for (size_t i = 16; i < 128; ++i) {
                group[i] = static_cast<uint8_t>(uniform(0, 255));
            }
        }
        return s;
    }
};

TEST(FfmpegAgreement, SeededRandomStreams) {
    const auto ffmpeg = ffmpegPath();
    if (!ffmpeg) {
        GTEST_SKIP() << "ffmpeg not found";
    }
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        // The comparison helpers know nothing of the seed; the trace adds it to their failure
        // messages.
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomStreamMaker maker{std::mt19937(seed)};
        std::vector<movie::StrVideoFrameInput> frames;
        for (int f = 0; f < 4; ++f) {
            std::vector<uint8_t> mdec;
            // A frame too big for 11 chunks is drawn again. The generator has moved on by then, so
            // the retry differs, and the outcome still depends on the seed alone.
            do {
                mdec = maker.frame(static_cast<uint16_t>(maker.uniform(1, 7)));
            } while (mdec.size() > 11 * movie::kChunkPayloadBytes);
            frames.push_back({std::move(mdec), static_cast<uint16_t>(maker.uniform(0, 11))});
        }
        std::vector<std::array<uint8_t, movie::kXaPayloadBytes>> audio;
        for (int a = 0; a < 6; ++a) {
            audio.push_back(maker.audioSector());
        }
        movie::StrLayout layout;
        // Odd seeds use coding 1 and even seeds 5, so both are compared in every run.
        layout.audioCoding = seed % 2 ? 1 : 5;
        layout.audioInterval = static_cast<uint32_t>(maker.uniform(4, 10));
        const std::vector<uint8_t> stream = movie::buildStrMovie(frames, audio, layout);

        const auto reference = decodeWithFfmpeg(*ffmpeg, stream, true);
        ASSERT_TRUE(reference.has_value());
        const OwnDecode ours = decodeOwn(stream);
        // A missing or extra frame ends the test here, before the planes are compared.
        ASSERT_EQ(ours.rgba.size(), frames.size());
        expectSamePlanes(ours.yuv, reference->yuv);
        expectSameSamples(ours.samples, reference->samples);
    }
}

} // namespace
