// What a run played against what its guest mixed: the played WAV (OpenAL
// Soft's wave driver, real time, silence wherever the output ran dry) holds
// the mixed frames in order with only silence put in between. The match is
// walked frame by frame; a cross-correlation places a stretch of the mix in
// the played sound independently of that walk.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include "support/SoundFrames.hpp"

namespace runmode {

using soundframes::firstSounding;
using soundframes::longestInnerSilence;
using soundframes::stereoFrames;

struct PlayedAgainstMixed {
    std::size_t matched = 0;   // mixed frames found in order
    bool foreign = false;      // the played sound held something else
    std::size_t foreignAt = 0; // mixed frame where it did
    struct Gap {
        std::size_t mixedFrame; // the mixed frame the silence came before
        std::size_t frames;     // how long it lasted
    };
    std::vector<Gap> gaps;                // silence put in between (underruns)
    std::vector<std::size_t> playedIndex; // where each matched mixed frame was played
};

// Walks both in order: equal frames match, a silent played frame that does
// not match is silence put in; anything else is foreign.
inline PlayedAgainstMixed matchPlayed(const std::vector<std::int32_t>& played, const std::vector<std::int32_t>& mixed) {
    PlayedAgainstMixed r;
    std::size_t i = 0, j = 0, gap = 0;
    while (i < mixed.size() && j < played.size()) {
        if (played[j] == mixed[i]) {
            if (gap != 0 && i != 0) r.gaps.push_back({i, gap});
            gap = 0;
            r.playedIndex.push_back(j);
            ++i, ++j;
        } else if (played[j] == 0) {
            ++gap, ++j;
        } else {
            r.foreign = true;
            r.foreignAt = i;
            break;
        }
    }
    r.matched = i;
    return r;
}

inline void fft(std::vector<std::complex<double>>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// The offset in `played` where `piece` fits best: the peak of their
// cross-correlation (left plus right, normalised by the played energy under
// the piece so that loud passages do not win by loudness alone).
inline std::size_t crossCorrelationOffset(const std::vector<std::int32_t>& played,
                                          const std::vector<std::int32_t>& piece) {
    const auto mono = [](std::int32_t f) {
        return static_cast<double>(static_cast<std::int16_t>(f & 0xFFFF)) + static_cast<double>(f >> 16);
    };
    std::size_t n = 1;
    while (n < played.size() + piece.size()) n <<= 1;
    std::vector<std::complex<double>> a(n), b(n);
    for (std::size_t i = 0; i < played.size(); ++i) a[i] = mono(played[i]);
    for (std::size_t i = 0; i < piece.size(); ++i) b[i] = mono(piece[i]);
    fft(a, false);
    fft(b, false);
    for (std::size_t i = 0; i < n; ++i) a[i] *= std::conj(b[i]);
    fft(a, true);
    // Energy of each window of the played sound, by running sums.
    std::vector<double> energy(played.size() + 1, 0.0);
    for (std::size_t i = 0; i < played.size(); ++i) energy[i + 1] = energy[i] + mono(played[i]) * mono(played[i]);
    std::size_t best = 0;
    double bestScore = -1e300;
    for (std::size_t k = 0; k + piece.size() <= played.size(); ++k) {
        const double e = energy[k + piece.size()] - energy[k];
        const double score = a[k].real() / static_cast<double>(n) / std::sqrt(std::max(e, 1.0));
        if (score > bestScore) bestScore = score, best = k;
    }
    return best;
}

// Frequency of a channel of interleaved stereo over [begin, end) frames, from
// its zero crossings (interpolated between samples); 0 without two crossings.
inline double crossingFrequency(const std::vector<std::int16_t>& samples, int channel, std::size_t begin,
                                std::size_t end) {
    std::optional<double> first;
    double last = 0;
    std::size_t crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        const double a = samples[2 * (i - 1) + channel];
        const double b = samples[2 * i + channel];
        if ((a < 0) == (b < 0)) continue;
        const double at = static_cast<double>(i - 1) + (a == b ? 0.0 : a / (a - b));
        if (!first) first = at;
        last = at;
        ++crossings;
    }
    if (crossings < 2 || last <= *first) return 0;
    return (static_cast<double>(crossings) - 1) / 2.0 / ((last - *first) / 44'100.0);
}

// The movie's tone in a recording: the longest run of quarter-second
// windows with 440 Hz on the left and 660 Hz on the right, as frames
// [begin, end); both 0 when there is none.
struct FrameSpan {
    std::size_t begin = 0, end = 0;
};
inline FrameSpan movieTone(const std::vector<std::int16_t>& samples) {
    const std::size_t quarter = 44'100 / 4;
    FrameSpan longest, current;
    for (std::size_t begin = 0; begin + quarter <= samples.size() / 2; begin += quarter) {
        const bool tone = std::abs(crossingFrequency(samples, 0, begin, begin + quarter) - 440.0) < 3.0 &&
                          std::abs(crossingFrequency(samples, 1, begin, begin + quarter) - 660.0) < 3.0;
        if (!tone) {
            current = {};
            continue;
        }
        if (current.end != begin) current.begin = begin;
        current.end = begin + quarter;
        if (current.end - current.begin > longest.end - longest.begin) longest = current;
    }
    return longest;
}

// The movie's tone in a recording from its first quarter-second window to
// its last, whatever lies between (a gap in it included); both 0 when there
// is none.
inline FrameSpan movieToneExtent(const std::vector<std::int16_t>& samples) {
    const std::size_t quarter = 44'100 / 4;
    FrameSpan extent;
    for (std::size_t begin = 0; begin + quarter <= samples.size() / 2; begin += quarter) {
        if (std::abs(crossingFrequency(samples, 0, begin, begin + quarter) - 440.0) >= 3.0 ||
            std::abs(crossingFrequency(samples, 1, begin, begin + quarter) - 660.0) >= 3.0)
            continue;
        if (extent.end == 0) extent.begin = begin;
        extent.end = begin + quarter;
    }
    return extent;
}

} // namespace runmode
