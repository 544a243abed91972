#include "music_writer/MusicBank.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

#include "music_writer/Adpcm.hpp"

namespace brackenfold::music {

namespace {

constexpr double kRate = 44'100.0;

std::int16_t toSample(double v) { return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 0x7FFF)); }

// `periods` whole periods of `period` samples of a wave given by its
// harmonic amplitudes: a loop of exactly that many samples has no seam.
std::vector<std::int16_t> harmonicWave(std::size_t period, std::size_t periods, const std::vector<double>& harmonics,
                                       double level) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < period * periods; ++i) {
        double v = 0;
        for (std::size_t h = 0; h < harmonics.size(); ++h)
            v += harmonics[h] *
                 std::sin(2 * std::numbers::pi * static_cast<double>((h + 1) * i) / static_cast<double>(period));
        out.push_back(toSample(level * v));
    }
    return out;
}

// A fixed pseudo-random sequence in -1..1 (the same bytes on every build).
struct Noise {
    std::uint32_t state = 0x1234'5678;
    double next() {
        state = state * 1'664'525u + 1'013'904'223u;
        return static_cast<double>(static_cast<std::int32_t>(state)) / 2'147'483'648.0;
    }
};

} // namespace

std::vector<InstrumentSound> instrumentSounds() {
    std::vector<InstrumentSound> sounds;
    // Every tone's period divides into whole 28-sample blocks, so its loop
    // holds whole periods: base notes 393.75 Hz (pad), an octave below
    // (bass) and above (lead).
    sounds.push_back({"pad", harmonicWave(112, 1, {0.5, 0.25, 0.16, 0.1, 0.06, 0.04}, 0.8), 0});
    sounds.push_back({"bass", harmonicWave(224, 1, {0.8, 0.3, 0.1}, 0.8), 0});
    {
        // A plucked start (noise fading into the tone), then a looped
        // square-ish wave: the loop starts after the attack.
        const std::vector<std::int16_t> tone = harmonicWave(56, 2, {0.6, 0.0, 0.2, 0.0, 0.12, 0.0, 0.08}, 0.8);
        std::vector<std::int16_t> samples;
        Noise noise;
        for (std::size_t i = 0; i < 8 * kAdpcmBlockSamples; ++i) {
            const double fade = static_cast<double>(i) / (8 * kAdpcmBlockSamples);
            const double t = tone[i % tone.size()] / 32767.0;
            samples.push_back(toSample((1 - fade) * 0.4 * noise.next() + (0.5 + 0.5 * fade) * t));
        }
        samples.insert(samples.end(), tone.begin(), tone.end());
        sounds.push_back({"lead", samples, 8});
    }
    {
        Noise noise;
        std::vector<std::int16_t> samples;
        const std::size_t n = static_cast<std::size_t>(kRate * 0.06);
        for (std::size_t i = 0; i < n; ++i)
            samples.push_back(toSample(0.5 * std::exp(-static_cast<double>(i) / (kRate * 0.015)) * noise.next()));
        sounds.push_back({"hat", samples, std::nullopt});
    }
    {
        // A rising chirp that dies away: 0.25 s.
        std::vector<std::int16_t> samples;
        const std::size_t n = static_cast<std::size_t>(kRate * 0.25);
        double phase = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            phase += 2 * std::numbers::pi * (600.0 + 2400.0 * t / 0.25) / kRate;
            const double envelope = std::min(1.0, t / 0.005) * std::exp(-t / 0.08);
            samples.push_back(toSample(0.7 * envelope * (std::sin(phase) + 0.3 * std::sin(2 * phase))));
        }
        sounds.push_back({"effect", samples, std::nullopt});
    }
    return sounds;
}

MusicBank buildMusicBank() {
    MusicBank bank;
    for (const InstrumentSound& sound : instrumentSounds()) {
        bank.offsets.push_back(static_cast<std::uint32_t>(bank.bytes.size()));
        const std::vector<std::uint8_t> blocks = encodeAdpcm(sound.samples, AdpcmLoop{sound.loopStartBlock});
        bank.bytes.insert(bank.bytes.end(), blocks.begin(), blocks.end());
    }
    return bank;
}

std::string musicBankAssembly(const MusicBank& bank) {
    std::ostringstream s;
    s << "# Written by brackenfold-mkmusic: the sample's music and effect as ADPCM.\n"
         "    .section .rodata.music, \"a\"\n"
         "    .balign 16\n"
         "    .globl musicBank\n"
         "musicBank:\n";
    for (std::size_t i = 0; i < bank.bytes.size(); ++i) {
        s << (i % 16 == 0 ? "    .byte " : ", ") << static_cast<unsigned>(bank.bytes[i]);
        if (i % 16 == 15 || i + 1 == bank.bytes.size()) s << '\n';
    }
    s << "    .balign 4\n"
         "    .globl musicBankSize\n"
         "musicBankSize:\n"
         "    .word "
      << bank.bytes.size()
      << "\n"
         "    .globl musicInstruments\n"
         "musicInstruments:\n";
    for (const std::uint32_t offset : bank.offsets) s << "    .word " << offset << '\n';
    return s.str();
}

} // namespace brackenfold::music
