#pragma once

// The audio capture file: 16-bit stereo PCM at 44,100 Hz in a RIFF/WAVE
// container with the canonical 44-byte header.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <vector>

namespace brackenfold::host {

// The header's sizes are 32-bit: the RIFF size (data + 36) must not wrap. The
// most a capture holds is therefore the largest whole number of stereo frames
// whose data fits, 2,147,483,628 values (about 6.7 hours).
inline constexpr std::uint64_t kWavMaxDataBytes = (0xFFFFFFFFull - 36) / 4 * 4;
inline constexpr std::uint64_t kAudioCaptureMaxValues = kWavMaxDataBytes / 2;

// How many of `offered` values still fit a capture that holds `held` (whole
// stereo frames only, up to kAudioCaptureMaxValues).
std::size_t audioCaptureRoom(std::uint64_t held, std::size_t offered);

// The 44-byte header for `valueCount` interleaved 16-bit values; the sizes are
// taken modulo 2^32, so callers keep to kAudioCaptureMaxValues.
std::vector<std::uint8_t> audioCaptureWavHeader(std::uint64_t valueCount);

// Writes the header and the values (at most kAudioCaptureMaxValues of them).
// Throws core::Error "unable to write audio capture: <path>" when the file
// cannot be opened or written whole; a file that failed part-way is removed.
void writeAudioCaptureWav(const std::filesystem::path& path, std::span<const std::int16_t> values);

} // namespace brackenfold::host
