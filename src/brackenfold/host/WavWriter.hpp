#pragma once

// The audio capture file: 16-bit stereo PCM at 44,100 Hz in a RIFF/WAVE
// container with the canonical 44-byte header.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <vector>

namespace brackenfold::host {

// The 44-byte header for `valueCount` interleaved 16-bit values (the sizes
// are taken modulo 2^32).
std::vector<std::uint8_t> audioCaptureWavHeader(std::uint64_t valueCount);

// Writes the header and the values. Throws core::Error "unable to write audio
// capture: <path>" when the file cannot be opened.
void writeAudioCaptureWav(const std::filesystem::path& path, std::span<const std::int16_t> values);
// The same into a file opened earlier (the session opens it at start-up, so a
// path that cannot be written stops the run before the guest runs); `path`
// names it in the error thrown when the write fails.
void writeAudioCaptureWav(std::ostream& out, const std::filesystem::path& path, std::span<const std::int16_t> values);

} // namespace brackenfold::host
