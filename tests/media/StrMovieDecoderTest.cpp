/*
 * Builds PlayStation STR streams in memory, sector by sector, and checks how the decoder inspects,
 * times and plays them. StreamBuilder collects raw sectors, lets a test damage chosen bytes, and
 * joins them into the byte vector that StrMovieDecoder::create takes. Create inspects the stream
 * and reports faults in its structure, while faults inside a video frame or an audio sector come
 * up later, from nextPacket. The helpers createError and playError turn these two stages into
 * strings that tables of cases can compare. StrDemuxer is also driven directly, one sector at a
 * time, to show its state between chunks.
 */
#include "brackenfold/core/Error.hpp"
#include "brackenfold/media/StrMovieDecoder.hpp"
#include "movie_writer/MovieWriter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

namespace {

using namespace brackenfold;
using movie::RawSector;

// The 1800 blocks are 320 x 240 pixels in macroblocks of 16 x 16, which makes 300, times six
// blocks each. All levels are zero, so the frame compresses to little more than one sector's
// payload and leaves the later chunks empty.
std::vector<uint8_t> greyFrame() {
    movie::MdecBlockLevels block{};
    return movie::encodeMdecLevels(std::vector<movie::MdecBlockLevels>(1800, block), 1);
}

// Encoded once, on the first call, and shared by reference afterwards. The 4,032 samples are 2,016
// stereo pairs, one sector's worth. Callers edit the sector made from it, not this array.
const std::array<uint8_t, 2304>& quietAudio() {
    static const auto sector = [] {
        std::vector<int16_t> silence(4032, 0);
        movie::XaEncoder encoder;
        return encoder.encodeSector(silence);
    }();
    return sector;
}

void put16(RawSector& s, size_t at, uint16_t v) {
    s[at] = static_cast<uint8_t>(v);
    s[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Writes the low half first, so put32(s, 36, 4000) stores A0 0F 00 00 from byte 36 on.
void put32(RawSector& s, size_t at, uint32_t v) {
    put16(s, at, static_cast<uint16_t>(v));
    put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

// Builds a stream sector by sector; each add takes an optional edit.
struct StreamBuilder {
    using Edit = std::function<void(RawSector&, uint16_t chunk)>;
    // Left open so that a test can still change a sector after it was added, as the channel and
    // submode cases do.
    std::vector<RawSector> sectors;

    // Adds one frame as count chunks. The header of each chunk carries the full count even when
    // stopAfter cuts the frame short: with count 6 and stopAfter 4, chunks 0 to 3 are added and
    // all claim a frame of six, which leaves it open.
    StreamBuilder& frame(uint32_t number, const std::vector<uint8_t>& mdec, uint16_t count = 6,
                         const Edit& edit = nullptr, uint16_t stopAfter = 0xFFFF) {
        for (uint16_t i = 0; i < count && i < stopAfter; ++i) {
            const size_t start = size_t{i} * 2016;
            std::span<const uint8_t> payload;
            // Chunks that begin past the end of the data keep an empty payload. The check is
            // needed because subspan must not start beyond the end of the span.
            if (start < mdec.size()) {
                payload = std::span<const uint8_t>(mdec).subspan(start, std::min<size_t>(2016, mdec.size() - start));
            }
            RawSector s = movie::makeVideoSector(number, i, count, static_cast<uint32_t>(mdec.size()), payload,
                                                 static_cast<uint32_t>(sectors.size()));
            if (edit) {
                // The edit comes after the sector is complete, so it overwrites header fields and
                // payload as the writer left them, and nothing is recomputed after it.
                edit(s, i);
            }
            sectors.push_back(s);
        }
        return *this;
    }
    StreamBuilder& audio(uint8_t coding = 1, const Edit& edit = nullptr) {
        RawSector s = movie::makeAudioSector(quietAudio(), coding, static_cast<uint32_t>(sectors.size()));
        if (edit) {
            // An audio sector has no chunk number, so the edit is given 0.
            edit(s, 0);
        }
        sectors.push_back(s);
        return *this;
    }
    StreamBuilder& padding() {
        sectors.push_back(movie::makePaddingSector(static_cast<uint32_t>(sectors.size())));
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        for (const auto& s : sectors) {
            out.insert(out.end(), s.begin(), s.end());
        }
        return out;
    }
};

// Returns the message of the failure, or an empty string when the stream is accepted. Only
// core::Error is caught; another exception would leave the helper and fail the test.
std::string createError(std::vector<uint8_t> bytes) {
    try {
        media::StrMovieDecoder::create(std::move(bytes));
    } catch (const core::Error& e) {
        return e.what();
    }
    return "";
}

// Plays the stream to its end. Errors from create and from nextPacket come back through the same
// string, so the wording, "Cannot inspect" or "Cannot decode", is what tells the two stages apart.
std::string playError(std::vector<uint8_t> bytes) {
    try {
        auto decoder = media::StrMovieDecoder::create(std::move(bytes));
        while (decoder->nextPacket()) {
        }
    } catch (const core::Error& e) {
        return e.what();
    }
    return "";
}

TEST(StrMovieDecoder, InspectionFailures) {
    const auto grey = greyFrame();
    // The message names the sector (counted from 0 in the movie) and the
    // fault, without the codec's own tag.
    const auto inspect = [](int sector) { return "Cannot inspect STR sector " + std::to_string(sector) + ": "; };
    const std::string sequence = "bad STR sequence";
    const std::string unsupported = "unsupported STR sector";
    const std::string badSector = "bad STR sector";
    // Turns an edit of one sector into an edit that acts on a frame's first chunk. The inner
    // lambda holds f by value, since it is called after onFirst has returned.
    auto onFirst = [](std::function<void(RawSector&)> f) {
        return [f](RawSector& s, uint16_t chunk) {
            if (chunk == 0) {
                f(s);
            }
        };
    };
    // An empty error means that the stream must be accepted; otherwise the whole message has to
    // match.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    // A full frame takes six sectors, so a fault in what follows the first frame is reported at
    // sector 6, and the second audio sector after it is number 7. The stream that ends mid-frame
    // has no sector to blame: the gap shows only once the input has run out.
    const std::vector<Case> cases = {
        {"empty", {}, "STR source is empty"},
        {"2,351 bytes", std::vector<uint8_t>(2351, 0), "STR source is not a whole number of raw sectors"},
        {"good", StreamBuilder().frame(1, grey).audio().frame(2, grey).bytes(), ""},
        {"first frame numbered 2", StreamBuilder().frame(2, grey).bytes(), inspect(0) + sequence},
        {"frame number repeated", StreamBuilder().frame(1, grey).frame(1, grey).bytes(), inspect(6) + sequence},
        {"frame number skipped", StreamBuilder().frame(1, grey).frame(3, grey).bytes(), inspect(6) + sequence},
        {"coding changes", StreamBuilder().frame(1, grey).audio(1).audio(5).bytes(),
         "STR audio format changes within stream at sector 7"},
        {"ends mid-frame", StreamBuilder().frame(1, grey).frame(2, grey, 6, nullptr, 4).bytes(),
         "Cannot finish STR inspection: " + sequence},
        {"no video", StreamBuilder().audio().padding().bytes(), "STR stream has no supported video"},
        {"chunk out of order",
         StreamBuilder()
             .frame(1, grey, 6,
                    [](RawSector& s, uint16_t c) {
                        // Chunk 2 now claims to be chunk 3, so the sequence breaks at the sector
                        // that carries the wrong number.
                        if (c == 2) put16(s, 28, 3);
                    })
             .bytes(),
         inspect(2) + sequence},
        {"frame size changes mid-frame",
         StreamBuilder()
             .frame(1, grey, 6,
                    [](RawSector& s, uint16_t c) {
                        // A size of 4,000 would fit into six chunks of 2,016 bytes. It is refused
                        // for differing from the size in chunks 0 to 2, hence a sequence fault and
                        // not an unsupported sector.
                        if (c == 3) put32(s, 36, 4000);
                    })
             .bytes(),
         inspect(3) + sequence},
        {"bad sync", StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { s[5] = 0; })).bytes(),
         inspect(0) + badSector},
        {"mode 1", StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { s[15] = 1; })).bytes(),
         inspect(0) + badSector},
        {"subheader copy differs", StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { s[23] = 1; })).bytes(),
         inspect(0) + badSector},
        {"video magic", StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { s[27] = 0x81; })).bytes(),
         inspect(0) + badSector},
        {"video on channel 2",
         StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { s[17] = s[21] = 2; })).bytes(),
         inspect(0) + unsupported},
        {"five chunks", StreamBuilder().frame(1, grey, 5).bytes(), inspect(0) + unsupported},
        {"twelve chunks", StreamBuilder().frame(1, grey, 12).bytes(), inspect(0) + unsupported},
        {"frame size 0", StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { put32(s, 36, 0); })).bytes(),
         inspect(0) + unsupported},
        {"frame size above the chunks",
         StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { put32(s, 36, 6 * 2016 + 1); })).bytes(),
         inspect(0) + unsupported},
        {"width 319", StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { put16(s, 40, 319); })).bytes(),
         inspect(0) + unsupported},
        {"height 224", StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { put16(s, 42, 224); })).bytes(),
         inspect(0) + unsupported},
        {"frame number 0xFFFFFFFF", StreamBuilder().frame(0xFFFFFFFF, grey).bytes(), inspect(0) + unsupported},
        {"quantiser 8", StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { put16(s, 60, 8); })).bytes(),
         inspect(0) + unsupported},
        {"MDEC version 3", StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { put16(s, 62, 3); })).bytes(),
         inspect(0) + unsupported},
        {"MDEC word 0x3801",
         StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { put16(s, 58, 0x3801); })).bytes(),
         inspect(0) + unsupported},
        {"audio on channel 0",
         StreamBuilder().frame(1, grey).audio(1, [](RawSector& s, uint16_t) { s[17] = s[21] = 0; }).bytes(),
         inspect(6) + unsupported},
        {"audio coding 0", StreamBuilder().frame(1, grey).audio(0).bytes(), inspect(6) + unsupported},
        {"data without real-time bit",
         StreamBuilder().frame(1, grey, 6, onFirst([](RawSector& s) { s[18] = s[22] = 0x08; })).bytes(),
         inspect(0) + unsupported},
        {"empty submode on channel 1", StreamBuilder().padding().frame(1, grey).bytes(), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(createError(c.bytes), c.error) << c.name;
    }
    // Submode 0 on another channel than 0 is unsupported.
    StreamBuilder b;
    b.padding().frame(1, grey);
    // Both copies of the subheader byte must change together. If they differed, the sector would
    // be refused as bad before its channel mattered, as in the case "subheader copy differs".
    b.sectors[0][17] = b.sectors[0][21] = 1;
    EXPECT_EQ(createError(b.bytes()), inspect(0) + unsupported);
}

// Here the sector structure stays valid and the damage is in the compressed data. A video frame is
// decoded once its sixth chunk has arrived, so the message names sector 5 although the changed
// bytes lie in chunk 0 or 1.
TEST(StrMovieDecoder, DecodeFailuresSurfaceFromNextPacket) {
    const auto grey = greyFrame();
    auto setTrailingBit = grey;
    // Changes a bit in the last 16-bit word without changing the frame's length, so the sizes in
    // the sector headers still agree with the data.
    setTrailingBit[setTrailingBit.size() - 2] = 0x01;
    auto countTooLarge = grey;
    countTooLarge[0] = static_cast<uint8_t>(countTooLarge[0] + 32);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    // In the audio cases, 24 is where the XA data begins in the raw sector. Group 7 starts 7 x 128
    // bytes further on, and its parameter byte 2 is changed while the copy in byte 6 is not.
    const std::vector<Case> cases = {
        {"set trailing bit", StreamBuilder().frame(1, setTrailingBit).bytes(),
         "Cannot decode STR video frame at sector 5: bad MDEC framing"},
        {"header word one unit off", StreamBuilder().frame(1, countTooLarge).bytes(),
         "Cannot decode STR video frame at sector 5: bad MDEC framing"},
        {"XA group copies differ",
         StreamBuilder().frame(1, grey).audio(1, [](RawSector& s, uint16_t) { s[24 + 7 * 128 + 2] ^= 0x01; }).bytes(),
         "Cannot decode STR audio sector 6: inconsistent XA parameter copies"},
        {"XA filter 4",
         StreamBuilder()
             .frame(1, grey)
             .audio(1,
                    [](RawSector& s, uint16_t) {
                        // Sets a parameter and its copy, four bytes apart, to the same value. With
                        // just one of them changed, the error would be about inconsistent copies
                        // and the filter would not be reached.
                        for (size_t i : {0u, 4u}) s[24 + i] = 0x4C;
                    })
             .bytes(),
         "Cannot decode STR audio sector 6: bad XA parameter"},
        {"clean", StreamBuilder().frame(1, grey).audio().padding().bytes(), ""},
        // Real streams flag their last sectors with the end-of-file bit (0x80)
        // of the submode; it is ignored for video and audio alike.
        {"end-of-file bit on video and audio",
         StreamBuilder()
             .frame(1, grey, 6, [](RawSector& s, uint16_t) { s[18] = s[22] = 0xC8; })
             .audio(1, [](RawSector& s, uint16_t) { s[18] = s[22] = 0xE4; })
             .bytes(),
         ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(playError(c.bytes), c.error) << c.name;
    }
    {
        // Without the rest of a known submode the bit alone is no padding.
        StreamBuilder b;
        b.frame(1, grey).padding();
        // Replaces the whole submode, in both subheader copies, so that 0x80 stands without any
        // other bit.
        b.sectors.back()[18] = b.sectors.back()[22] = 0x80;
        EXPECT_EQ(playError(b.bytes()), "Cannot inspect STR sector 6: unsupported STR sector");
    }
}

TEST(StrMovieDecoder, TimingFollowsTheAudio) {
    // 100 frames and 200 audio sectors at 37,800 Hz: fps = 100 / (200 x 2016 / 37800) = 9.375.
    const auto grey = greyFrame();
    StreamBuilder b;
    for (uint32_t f = 1; f <= 100; ++f) {
        b.frame(f, grey).audio().audio();
    }
    // Create has already counted the whole stream: the frame rate and the totals below are known
    // before the first packet is fetched.
    auto decoder = media::StrMovieDecoder::create(b.bytes());
    EXPECT_DOUBLE_EQ(decoder->fps(), 9.375);
    // The time scale is the nominal 15 frames a second over the real rate: 15 / 9.375 = 1.6.
    EXPECT_DOUBLE_EQ(decoder->timeScale(), 1.6);
    EXPECT_EQ(decoder->audioRate(), 37800);
    EXPECT_EQ(decoder->videoFrameTotal(), 100u);
    EXPECT_EQ(decoder->audioSectorTotal(), 200u);
    uint64_t frames = 0, sectors = 0;
    while (auto packet = decoder->nextPacket()) {
        // get_if gives a null pointer when the packet holds audio, which sends it to the else
        // branch.
        if (const auto* v = std::get_if<media::StrVideoFrame>(&*packet)) {
            // The counter is read before it is raised, so the first frame is due at 0 and the
            // third at 2 / 9.375, about 0.213 seconds.
            EXPECT_NEAR(v->seconds, static_cast<double>(frames) / 9.375, 1e-9);
            EXPECT_EQ(v->width, 320u);
            EXPECT_EQ(v->height, 240u);
            // 320 x 240 pixels of four bytes each.
            EXPECT_EQ(v->rgba.size(), 307200u);
            ++frames;
        } else {
            const auto& a = std::get<media::StrAudioChunk>(*packet);
            // Audio time counts sample pairs, 2,016 to a sector, so a sector lasts about 0.0533
            // seconds. The 4,032 samples checked below are the same pairs counted for both
            // channels.
            EXPECT_NEAR(a.seconds, static_cast<double>(sectors) * 2016.0 / 37800.0, 1e-9);
            EXPECT_EQ(a.sampleRate, 37800u);
            EXPECT_EQ(a.samples.size(), 4032u);
            ++sectors;
        }
    }
    EXPECT_EQ(frames, 100u);
    EXPECT_EQ(sectors, 200u);
}

TEST(StrMovieDecoder, RatesWithoutAudioAndAtHalfRate) {
    const auto grey = greyFrame();
    {
        auto decoder = media::StrMovieDecoder::create(StreamBuilder().frame(1, grey).frame(2, grey).bytes());
        EXPECT_DOUBLE_EQ(decoder->fps(), 15.0);
        EXPECT_DOUBLE_EQ(decoder->timeScale(), 1.0);
        EXPECT_EQ(decoder->audioRate(), 0);
        // Without audio the length of a sector is reported as 0, so code that divides by it has to
        // check for audio first.
        EXPECT_DOUBLE_EQ(decoder->secondsPerAudioSector(), 0.0);
        auto first = decoder->nextPacket();
        auto second = decoder->nextPacket();
        // Stops the test before the empty optional would be dereferenced on the next line.
        ASSERT_TRUE(second.has_value());
        EXPECT_NEAR(std::get<media::StrVideoFrame>(*second).seconds, 1.0 / 15.0, 1e-12);
    }
    {
        // 4 frames, 5 sectors at 18,900 Hz: 4 / (5 x 0.10666...) = 7.5 fps.
        StreamBuilder b;
        for (uint32_t f = 1; f <= 4; ++f) {
            b.frame(f, grey).audio(5);
        }
        // The fifth audio sector makes the two counts differ. With four sectors the rate would
        // come out as 9.375, so the result shows that the totals of the stream decide it.
        b.audio(5);
        auto decoder = media::StrMovieDecoder::create(b.bytes());
        EXPECT_EQ(decoder->audioRate(), 18900);
        EXPECT_NEAR(decoder->fps(), 7.5, 1e-12);
        // Coding 5 halves the sample rate but a sector still holds 2,016 pairs, so it lasts twice
        // as long: 2016 / 18900.
        EXPECT_DOUBLE_EQ(decoder->secondsPerAudioSector(), 0.10666666666666667);
    }
}

// Padding before, between and after the real sectors produces no packets, and it does not end the
// stream early either.
TEST(StrMovieDecoder, EndOfStreamAndPadding) {
    const auto grey = greyFrame();
    auto decoder = media::StrMovieDecoder::create(
        StreamBuilder().padding().frame(1, grey).padding().padding().audio().padding().bytes());
    int video = 0, audio = 0;
    while (auto packet = decoder->nextPacket()) {
        (packet->index() == 0 ? video : audio) += 1;
    }
    EXPECT_EQ(video, 1);
    EXPECT_EQ(audio, 1);
    EXPECT_TRUE(decoder->finished());
    // Asked twice, because reading past the end must keep giving an empty result and not throw or
    // start again.
    EXPECT_FALSE(decoder->nextPacket().has_value());
    EXPECT_FALSE(decoder->nextPacket().has_value());
    // Takes the pointer itself and leaves it null, so the decoder cannot be used after this call.
    media::destroyStrMovieDecoder(decoder);
    EXPECT_EQ(decoder, nullptr);
}

// Talks to the demuxer without the movie decoder around it, so its messages still carry their tag.
// It returns errors as strings, with an empty one for success.
TEST(StrDemuxer, SectorSizesAndOpenFrames) {
    const auto grey = greyFrame();
    StreamBuilder b;
    b.frame(1, grey);
    media::StrDemuxer demuxer;
    EXPECT_EQ(demuxer.demuxSector(std::span<const uint8_t>(b.sectors[0]).first(2351)),
              "#brackenfold_psx: truncated STR sector");
    // One byte too many is a different fault from one byte too few: 2,351 bytes are truncated,
    // 2,353 make a bad sector.
    std::vector<uint8_t> longer(b.sectors[0].begin(), b.sectors[0].end());
    longer.push_back(0);
    EXPECT_EQ(demuxer.demuxSector(longer), "#brackenfold_psx: bad STR sector");
    EXPECT_EQ(demuxer.result().kind, media::StrSectorKind::Nothing);

    for (size_t i = 0; i < 6; ++i) {
        // Chunk 0 is still accepted as the start of a frame, so the two refused sectors above did
        // not move the sequence forward.
        ASSERT_EQ(demuxer.demuxSector(b.sectors[i]), "") << i;
        const auto& r = demuxer.result();
        EXPECT_EQ(r.kind, media::StrSectorKind::VideoChunk);
        // The frame's own data starts at byte 56, which is why the inspection cases that edit
        // bytes 58 to 63 change the MDEC header.
        EXPECT_EQ(r.payloadOffset, 56u);
        // 2,712 bytes over six chunks: 2,016, 696, then nothing.
        EXPECT_EQ(r.payloadSize, i == 0 ? 2016u : i == 1 ? grey.size() - 2016 : 0u) << i;
        EXPECT_EQ(r.frameComplete, i == 5);
        // Status answers whether the stream could end here. Between chunks 0 and 5 a frame is
        // open, so it reports a sequence fault even though each call succeeded.
        EXPECT_EQ(demuxer.status(), i == 5 ? "" : "#brackenfold_psx: bad STR sequence");
    }
    EXPECT_EQ(demuxer.videoFramesCompleted(), 1u);
}

TEST(StrMovieDecoder, DecodesTheSampleMovie) {
    auto decoder = media::StrMovieDecoder::create(movie::makeSampleMovie(1));
    EXPECT_DOUBLE_EQ(decoder->fps(), 15.0);
    EXPECT_EQ(decoder->audioRate(), 37800);
    int frames = 0;
    while (auto packet = decoder->nextPacket()) {
        if (const auto* v = std::get_if<media::StrVideoFrame>(&*packet)) {
            // The top-left bar is near white; the bottom-left of the grey ramp near black.
            EXPECT_GT(v->rgba[0], 200);
            // The index is row 165, column 1 of a 320-pixel-wide image, times four bytes a pixel,
            // and reads the first byte of that pixel.
            EXPECT_LT(v->rgba[4 * (165 * 320 + 1)], 30);
            ++frames;
        }
    }
    EXPECT_EQ(frames, 12);
}

} // namespace
