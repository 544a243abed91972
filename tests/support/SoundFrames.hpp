// Played sound as stereo frames, and where it is silent: the measures the
// window tests take of a recording made through OpenAL Soft's wave driver.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace soundframes {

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
