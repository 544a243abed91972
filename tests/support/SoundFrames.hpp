// Played sound as stereo frames, and where it is silent: the measures the
// window tests take of a recording made through OpenAL Soft's wave driver.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace soundframes {

// The interleaved 16-bit values of a WAV file's data chunk (plain or
// extensible header: the RIFF chunks are walked), up to the chunk's end as
// its header gives it, or with `toFileEnd` up to the end of the file whatever
// the header says (a process ended by closing its window leaves the sizes the
// driver wrote when it opened the file); empty when there is no data chunk.
inline std::vector<std::int16_t> wavValues(const std::filesystem::path& path, bool toFileEnd = false) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::uint32_t size = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | std::uint32_t{b[at + 7]} << 24;
        if (std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 4)) ==
            "data") {
            const std::size_t end = toFileEnd ? b.size() : std::min<std::size_t>(b.size(), at + 8 + size);
            std::vector<std::int16_t> v;
            for (std::size_t i = at + 8; i + 1 < end; i += 2)
                v.push_back(static_cast<std::int16_t>(b[i] | b[i + 1] << 8));
            return v;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// Stereo frames as (left, right) pairs packed into one value: 0 is silence.
inline std::vector<std::int32_t> stereoFrames(const std::vector<std::int16_t>& values) {
    std::vector<std::int32_t> frames;
    frames.reserve(values.size() / 2);
    for (std::size_t i = 0; i + 1 < values.size(); i += 2)
        frames.push_back(static_cast<std::int32_t>(static_cast<std::uint16_t>(values[i])) |
                         static_cast<std::int32_t>(values[i + 1]) << 16);
    return frames;
}

// The longest run of silent frames between the first and the last frame
// that is not silent.
inline std::size_t longestInnerSilence(const std::vector<std::int32_t>& frames) {
    std::size_t longest = 0, run = 0;
    bool started = false;
    for (const std::int32_t f : frames) {
        if (f != 0) {
            if (started) longest = std::max(longest, run);
            started = true;
            run = 0;
        } else {
            ++run;
        }
    }
    return longest;
}

// First frame that is not silent (frames.size() when none).
inline std::size_t firstSounding(const std::vector<std::int32_t>& frames) {
    return static_cast<std::size_t>(std::find_if(frames.begin(), frames.end(), [](std::int32_t f) { return f != 0; }) -
                                    frames.begin());
}

} // namespace soundframes
