#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace brackenfold::app {

// Guest sound (interleaved stereo at 44,100 Hz) from the guest thread's mix
// to the main thread's audio output. It holds two seconds, so that the main
// thread may stall for a second without the guest's sound being lost. When
// full, a write overwrites the oldest values and counts them as dropped.
// Every operation holds the mutex.
class GuestAudioRing {
public:
    static constexpr std::size_t kCapacity = 2 * 2 * 44'100;

    GuestAudioRing();

    void write(std::span<const std::int16_t> values);
    // Copies up to out.size() of the oldest values; returns the count copied.
    std::size_t read(std::span<std::int16_t> out);
    // Forgets everything queued; returns the count discarded.
    std::uint64_t discardAll();
    std::uint64_t queued() const;
    std::uint64_t dropped() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::int16_t> buffer_;
    std::uint64_t readIndex_ = 0;
    std::uint64_t writeIndex_ = 0;
    std::uint64_t queued_ = 0;
    std::uint64_t dropped_ = 0;
};

} // namespace brackenfold::app
