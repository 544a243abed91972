#include "brackenfold/host/WavWriter.hpp"

#include <fstream>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/core/StateIo.hpp"

namespace brackenfold::host {

namespace {

void putTag(std::vector<std::uint8_t>& out, const char* tag) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

} // namespace

std::vector<std::uint8_t> audioCaptureWavHeader(std::uint64_t valueCount) {
    const auto dataBytes = static_cast<std::uint32_t>(valueCount * 2);
    std::vector<std::uint8_t> h;
    h.reserve(44);
    putTag(h, "RIFF");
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
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw core::Error("unable to write audio capture: " + path.string());
    writeAudioCaptureWav(out, path, values);
}

void writeAudioCaptureWav(std::ostream& out, const std::filesystem::path& path, std::span<const std::int16_t> values) {
    const std::vector<std::uint8_t> header = audioCaptureWavHeader(values.size());
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(values.size() * 2);
    for (std::int16_t v : values) core::writeU16(bytes, static_cast<std::uint16_t>(v));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw core::Error("unable to write audio capture: " + path.string());
}

} // namespace brackenfold::host
