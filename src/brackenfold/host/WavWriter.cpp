/*
 * Builds a WAV capture in one call: the values are cut to the format's limit, the header is
 * derived from their count and written first, and the samples follow in fixed-size pieces. The
 * write loop does not throw for a file that has closed; the closing commit turns the failure into
 * an exception. audioCaptureRoom applies the same limit before values join a capture.
 */
#include "brackenfold/host/WavWriter.hpp"

#include <algorithm>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/host/CheckedOutputFile.hpp"

namespace brackenfold::host {

namespace {

void putTag(std::vector<std::uint8_t>& out, const char* tag) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

} // namespace

std::size_t audioCaptureRoom(std::uint64_t held, std::size_t offered) {
    if (held >= kAudioCaptureMaxValues) return 0;
    const std::uint64_t room = std::min<std::uint64_t>(kAudioCaptureMaxValues - held, offered);
    // A cut offer is rounded down to an even count so that no stereo frame is split: with 3 places
    // left and 8 offered, 2 are taken. An offer that fits whole passes unchanged, even if odd.
    return static_cast<std::size_t>(room == offered ? room : room & ~std::uint64_t{1});
}

std::vector<std::uint8_t> audioCaptureWavHeader(std::uint64_t valueCount) {
    const auto dataBytes = static_cast<std::uint32_t>(valueCount * 2);
    std::vector<std::uint8_t> h;
    h.reserve(44);
    putTag(h, "RIFF");
    // The RIFF size leaves out the first 8 of the 44 header bytes: 1,000 values give 2,000 data
    // bytes and 2,036 here.
    core::writeU32(h, dataBytes + 36);
    putTag(h, "WAVE");
    putTag(h, "fmt ");
    core::writeU32(h, 16);
    core::writeU16(h, 1);       // PCM
    core::writeU16(h, 2);       // channels
    core::writeU32(h, 44'100);  // sample rate
    core::writeU32(h, 176'400); // bytes per second
    core::writeU16(h, 4);       // block align
    core::writeU16(h, 16);      // bits per sample
    putTag(h, "data");
    core::writeU32(h, dataBytes);
    return h;
}

void writeAudioCaptureWav(const std::filesystem::path& path, std::span<const std::int16_t> values) {
    if (values.size() > kAudioCaptureMaxValues) values = values.first(static_cast<std::size_t>(kAudioCaptureMaxValues));
    CheckedOutputFile file(path);
    file.write(audioCaptureWavHeader(values.size()));
    // In pieces: a long capture is not doubled in memory.
    constexpr std::size_t kChunk = 1 << 16;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kChunk * 2);
    for (std::size_t at = 0; at < values.size() && file.isOpen(); at += kChunk) {
        bytes.clear();
        for (std::int16_t v : values.subspan(at, std::min(kChunk, values.size() - at)))
            core::writeU16(bytes, static_cast<std::uint16_t>(v));
        file.write(bytes);
    }
    file.commit("unable to write audio capture: " + path.string());
}

} // namespace brackenfold::host
