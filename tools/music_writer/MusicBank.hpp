#pragma once

// The sample's music and sound effect as sound-processor ADPCM: a few
// instruments synthesised here (looping pad, bass and lead waves, a one-shot
// hi-hat and a one-shot effect chirp), laid end to end in one bank that the
// sample uploads to sound RAM at boot, and written as guest assembly that
// the sample's build links in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brackenfold::music {

// In the order of the bank and of the offsets table the assembly exports.
enum class Instrument : std::uint32_t { Pad, Bass, Lead, Hat, Effect };
inline constexpr std::uint32_t kInstrumentCount = 5;

struct InstrumentSound {
    std::string name;
    std::vector<std::int16_t> samples; // one pass up to the loop's end, at 44,100 Hz
    std::optional<std::size_t> loopStartBlock;
};

// The synthesised sounds, in bank order.
std::vector<InstrumentSound> instrumentSounds();

struct MusicBank {
    std::vector<std::uint8_t> bytes;    // every instrument's blocks, end to end
    std::vector<std::uint32_t> offsets; // byte offset of each instrument
};

MusicBank buildMusicBank();

// Guest assembly defining `musicBank` (the bytes, 16-byte aligned),
// `musicBankSize` (a word) and `musicInstruments` (the offsets, words).
std::string musicBankAssembly(const MusicBank& bank);

} // namespace brackenfold::music
