// libFuzzer target: the sound processor's state reader, then a little
// rendering from whatever state it accepted. The alignment padding inside
// each voice record is written as zeros whatever was read.

#include <array>
#include <cstddef>
#include <cstdint>

#include "StateFuzzCheck.hpp"
#include "brackenfold/psx/Spu.hpp"

using brackenfold::psx::Spu;

namespace {

// A voice record: active, 3 padding bytes, nine 32-bit fields, two flag
// bytes, 28 decoded samples, 2 padding bytes.
constexpr std::size_t kVoiceBytes = 1 + 3 + 9 * 4 + 2 + 28 * 2 + 2;
constexpr std::size_t kVoices = 24;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Spu spu;
    auto derived = [](std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& written) {
        for (std::size_t v = 0; v < kVoices; ++v) {
            brackenfold::fuzz::takeDerived(expected, written, v * kVoiceBytes + 1, 3);
            brackenfold::fuzz::takeDerived(expected, written, (v + 1) * kVoiceBytes - 2, 2);
        }
    };
    brackenfold::fuzz::checkStateReader(spu, data, size, derived);
    std::array<std::int16_t, 2 * 64> out{};
    spu.render(out);
    return 0;
}
