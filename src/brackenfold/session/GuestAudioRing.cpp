/*
 * Keeps samples in a ring with a read position, a write position and a separate count, because
 * equal positions alone cannot tell an empty ring from a full one. Writing moves the write
 * position and reading the read position; an overflow moves both.
 */
#include "brackenfold/session/GuestAudioRing.hpp"

#include <algorithm>

namespace brackenfold::app {

GuestAudioRing::GuestAudioRing() : buffer_(kCapacity, 0) {}

void GuestAudioRing::write(std::span<const std::int16_t> values) {
    std::lock_guard lock(mutex_);
    for (const std::int16_t value : values) {
        buffer_[writeIndex_] = value;
        writeIndex_ = (writeIndex_ + 1) % kCapacity;
        // Full: the value just stored replaced the oldest one, so the read position steps past it
        // and queued_ stays at kCapacity.
        if (queued_ == kCapacity) {
            readIndex_ = (readIndex_ + 1) % kCapacity;
            ++dropped_;
        } else {
            ++queued_;
        }
    }
}

std::size_t GuestAudioRing::read(std::span<std::int16_t> out) {
    std::lock_guard lock(mutex_);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), queued_));
    std::size_t done = 0;
    // With readIndex_ at 176,390 and n = 30, the pieces are 10 values up to the end of the buffer
    // and 20 from its start.
    while (done < n) {
        // Copy in at most two contiguous pieces.
        const std::size_t piece = std::min<std::size_t>(n - done, kCapacity - readIndex_);
        std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(readIndex_), piece, out.begin() + static_cast<std::ptrdiff_t>(done));
        readIndex_ = (readIndex_ + piece) % kCapacity;
        done += piece;
    }
    queued_ -= n;
    return n;
}

std::uint64_t GuestAudioRing::discardAll() {
    std::lock_guard lock(mutex_);
    const std::uint64_t n = queued_;
    // The old samples stay in memory but can no longer be read. dropped_ is not raised, since it
    // counts overflow alone.
    readIndex_ = writeIndex_;
    queued_ = 0;
    return n;
}

std::uint64_t GuestAudioRing::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

std::uint64_t GuestAudioRing::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

} // namespace brackenfold::app
