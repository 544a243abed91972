// The sample's music bank: the ADPCM encoder checked against ffmpeg's
// independent decoder of the console's ADPCM (VAG files), the loop and end
// flags the sound processor acts on, and the guest assembly the sample
// links.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "FfmpegReference.hpp"
#include "music_writer/Adpcm.hpp"
#include "music_writer/MusicBank.hpp"
#include "support/TestFiles.hpp"

namespace {

using namespace brackenfold::music;
using brackenfold::media::test::ffmpegPath;
using brackenfold::media::test::readWholeFile;
using brackenfold::media::test::runProgram;

// Runs ffmpeg over a temporary VAG file and reads back its raw output as mono samples. A non-zero
// exit gives an empty vector instead of a test failure here, so the caller has to check the size
// before it uses the samples.
std::vector<std::int16_t> ffmpegDecodeVag(const std::string& ffmpeg, const std::vector<std::uint8_t>& vag) {
    brackenfold::test::TempDir folder;
    const auto input = folder.path() / "sound.vag";
    const auto output = folder.path() / "sound.raw";
    {
        // The inner scope destroys the stream, which flushes and closes the file before ffmpeg
        // opens it.
        std::ofstream out(input, std::ios::binary);
        out.write(reinterpret_cast<const char*>(vag.data()), static_cast<std::streamsize>(vag.size()));
    }
    if (runProgram({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "fatal", "-f", "vag", "-i", input.string(), "-f",
                    "s16le", "-ac", "1", output.string()}) != 0)
        return {};
    const std::vector<std::uint8_t> bytes = readWholeFile(output);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return samples;
}

// Signal to error in decibels over the signal's samples.
double signalToError(const std::vector<std::int16_t>& signal, const std::vector<std::int16_t>& decoded) {
    // The loop runs over the signal's length, so decoded must be at least that long. It may be
    // longer, because encoding fills up the last block; the surplus samples are not compared.
    double s = 0, e = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double d = static_cast<double>(decoded[i]) - signal[i];
        s += static_cast<double>(signal[i]) * signal[i];
        e += d * d;
    }
    // The floor of 1.0 keeps a perfect match from dividing by zero. An error energy of one
    // hundredth of the signal's gives 20 dB.
    return 10 * std::log10(s / std::max(e, 1.0));
}

TEST(MusicBank, EveryInstrumentDecodesThroughFfmpegCloseToWhatWasSynthesised) {
    const auto ffmpeg = ffmpegPath();
    if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
    for (const InstrumentSound& sound : instrumentSounds()) {
        SCOPED_TRACE(sound.name);
        const std::vector<std::uint8_t> blocks = encodeAdpcm(sound.samples, AdpcmLoop{sound.loopStartBlock});
        ASSERT_EQ(blocks.size() % kAdpcmBlockBytes, 0u);
        // Rounds up, so a sound one sample longer than a whole block is expected to take two
        // blocks.
        const std::size_t wholeBlocks = (sound.samples.size() + kAdpcmBlockSamples - 1) / kAdpcmBlockSamples;
        ASSERT_EQ(blocks.size(), wholeBlocks * kAdpcmBlockBytes);
        const std::vector<std::int16_t> reference = ffmpegDecodeVag(*ffmpeg, vagFile(blocks, 44'100, sound.name));
        // This also stops the test when ffmpeg failed and returned nothing, before signalToError
        // could index past the end.
        ASSERT_EQ(reference.size(), wholeBlocks * kAdpcmBlockSamples);
        // 4 bits a sample with a per-block shift (and no prediction in a
        // loop's first block): the tones come out at better than 24 dB, the
        // noise of the hi-hat at better than 18 dB.
        const double floor = sound.name == "hat" ? 18.0 : 24.0;
        EXPECT_GT(signalToError(sound.samples, reference), floor);
        // The console's own decoding (prediction rounded toward zero) stays
        // within a few steps of ffmpeg's (rounded to nearest).
        const std::vector<std::int16_t> own = decodeAdpcm(blocks);
        ASSERT_EQ(own.size(), reference.size());
        int worst = 0;
        // The subtraction is done in int, so even samples at opposite ends of the 16-bit range
        // give a correct difference.
        for (std::size_t i = 0; i < own.size(); ++i) worst = std::max(worst, std::abs(own[i] - reference[i]));
        EXPECT_LE(worst, 64);
        EXPECT_GT(signalToError(sound.samples, own), floor);
    }
}

TEST(MusicBank, LoopsCarryTheirFlagsAndOneShotsEnd) {
    const MusicBank bank = buildMusicBank();
    const std::vector<InstrumentSound> sounds = instrumentSounds();
    ASSERT_EQ(bank.offsets.size(), sounds.size());
    ASSERT_EQ(sounds.size(), kInstrumentCount);
    for (std::size_t i = 0; i < sounds.size(); ++i) {
        SCOPED_TRACE(sounds[i].name);
        const std::size_t begin = bank.offsets[i];
        // A sound ends where the next one begins, and the last ends with the bank. This relies on
        // the offsets being in the order of instrumentSounds().
        const std::size_t end = i + 1 < sounds.size() ? bank.offsets[i + 1] : bank.bytes.size();
        ASSERT_EQ(begin % kAdpcmBlockBytes, 0u);
        const std::size_t count = (end - begin) / kAdpcmBlockBytes;
        for (std::size_t b = 0; b < count; ++b) {
            const std::uint8_t header = bank.bytes[begin + b * kAdpcmBlockBytes];
            const std::uint8_t flags = bank.bytes[begin + b * kAdpcmBlockBytes + 1];
            EXPECT_LE(header & 0xF, 12) << "block " << b; // shifts the console decodes as written
            EXPECT_LE(header >> 4, 4) << "block " << b;
            // The expected flags are built from the block's position alone. A three-block sound
            // looping from block 1 wants 0x00, 0x04, 0x03; a one-shot of the same length wants
            // 0x00, 0x00, 0x01. A block that both starts and ends a loop wants 0x07.
            std::uint8_t want = 0;
            if (sounds[i].loopStartBlock && b == *sounds[i].loopStartBlock) {
                want |= 0x04;
                EXPECT_EQ(header >> 4, 0) << "a loop's first block predicts from nothing";
            }
            if (b + 1 == count) want |= sounds[i].loopStartBlock ? 0x03 : 0x01;
            EXPECT_EQ(flags, want) << "block " << b;
        }
    }
    // The pad, bass and lead loop; the hi-hat and the effect play once.
    EXPECT_TRUE(sounds[static_cast<std::size_t>(Instrument::Pad)].loopStartBlock.has_value());
    // value_or(0) makes a missing loop fail as well as a loop from block 0, so the lead must have
    // at least one block that plays before its loop.
    EXPECT_TRUE(sounds[static_cast<std::size_t>(Instrument::Lead)].loopStartBlock.value_or(0) > 0);
    EXPECT_FALSE(sounds[static_cast<std::size_t>(Instrument::Effect)].loopStartBlock.has_value());
}

TEST(MusicBank, TheAssemblyHoldsTheBankAndItsOffsets) {
    const MusicBank bank = buildMusicBank();
    const std::string text = musicBankAssembly(bank);
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> words;
    std::istringstream lines(text);
    std::string line;
    // The word pattern accepts a single decimal number and nothing after it, so a .word line that
    // holds a label or a list is not collected.
    const std::regex byteLine(R"(^\s*\.byte\s+(.*)$)"), wordLine(R"(^\s*\.word\s+(\d+)\s*$)");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, byteLine)) {
            std::istringstream values(m[1].str());
            std::string v;
            while (std::getline(values, v, ',')) bytes.push_back(static_cast<std::uint8_t>(std::stoul(v)));
        } else if (std::regex_match(line, m, wordLine)) {
            words.push_back(static_cast<std::uint32_t>(std::stoul(m[1].str())));
        }
    }
    EXPECT_EQ(bytes, bank.bytes);
    // Must stop the test on a wrong count, since words[0] and begin() + 1 below need at least one
    // word.
    ASSERT_EQ(words.size(), 1 + bank.offsets.size());
    // The assembly puts the bank's size in bytes first and the offsets after it, so the order of
    // the .word lines matters.
    EXPECT_EQ(words[0], bank.bytes.size());
    EXPECT_EQ(std::vector<std::uint32_t>(words.begin() + 1, words.end()), bank.offsets);
    // The newline in the search text ends the symbol's name, so a longer name with the same
    // beginning does not match.
    EXPECT_NE(text.find(".globl musicBank\n"), std::string::npos);
    EXPECT_NE(text.find(".globl musicInstruments\n"), std::string::npos);
    EXPECT_NE(text.find(".balign 16\n"), std::string::npos);
}

} // namespace
