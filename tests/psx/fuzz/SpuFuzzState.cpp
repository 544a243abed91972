// libFuzzer target: the sound processor's state reader, then a little
// rendering from whatever state it accepted. The alignment padding inside
// each voice record is written as zeros whatever was read.
//
// The section holds the whole 512 KiB sound RAM between the voices and the
// registers, far past the fuzzer's usual input length, so the first input
// byte chooses: even, the rest of the input is the whole section; odd, the
// input supplies the voices and the registers and a sound RAM image of fixed
// contents is spliced in between.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "StateFuzzCheck.hpp"
#include "brackenfold/psx/Spu.hpp"

using brackenfold::psx::Spu;

namespace {

// A voice record: active, 3 padding bytes, nine 32-bit fields, two flag
// bytes, 28 decoded samples, 2 padding bytes.
constexpr std::size_t kVoiceBytes = 1 + 3 + 9 * 4 + 2 + 28 * 2 + 2;
constexpr std::size_t kVoices = 24;
constexpr std::size_t kSoundRamBytes = 512 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Spu spu;
    // Built once; each input only refills the parts it supplies.
    static std::vector<std::uint8_t> section = [] {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(kVoices * kVoiceBytes + kSoundRamBytes + 4096);
        return bytes;
    }();
    static const std::vector<std::uint8_t> soundRam = [] {
        std::vector<std::uint8_t> bytes(kSoundRamBytes);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 157 + (i >> 10));
        return bytes;
    }();
    if (size == 0) return 0;
    section.clear();
    if (data[0] & 1) {
        const std::size_t voices = std::min(size - 1, kVoices * kVoiceBytes);
        section.insert(section.end(), data + 1, data + 1 + voices);
        section.insert(section.end(), soundRam.begin(), soundRam.end());
        section.insert(section.end(), data + 1 + voices, data + size);
    } else {
        section.insert(section.end(), data + 1, data + size);
    }
    auto derived = [](std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& written) {
        for (std::size_t v = 0; v < kVoices; ++v) {
            brackenfold::fuzz::takeDerived(expected, written, v * kVoiceBytes + 1, 3);
            brackenfold::fuzz::takeDerived(expected, written, (v + 1) * kVoiceBytes - 2, 2);
        }
    };
    brackenfold::fuzz::checkStateReader(spu, section.data(), section.size(), derived);
    std::array<std::int16_t, 2 * 64> out{};
    spu.render(out);
    return 0;
}
