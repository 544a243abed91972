#pragma once

// A movie's sound, streamed through an OpenAL source of its own next to the
// game's sound: decoded chunks wait in `pendingSamples` and are queued in
// blocks of 1,024 stereo frames, with at most 16 buffers alive. Needs the
// session's OpenAL context to be current. The player appends to it; another
// thread may pump it meanwhile (the session's sound thread keeps it fed while
// a frame is presented), so every member function takes the stream's lock.

#include <AL/al.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "brackenfold/media/StrMovieDecoder.hpp"

namespace brackenfold::host {

class MovieAudioQueue {
public:
    static constexpr std::size_t kMaxBuffers = 16;
    static constexpr std::size_t kFramesPerBuffer = 1024;
    static constexpr std::size_t kStartBuffers = 3;

    // A source that cannot be created leaves the stream disabled (one line on
    // standard error); the movie then plays silently.
    explicit MovieAudioQueue(bool wanted);
    ~MovieAudioQueue();
    MovieAudioQueue(const MovieAudioQueue&) = delete;
    MovieAudioQueue& operator=(const MovieAudioQueue&) = delete;

    // Throws brackenfold::core::Error for a chunk without a rate or with half
    // a stereo frame, and when the rate changes.
    void append(const media::StrAudioChunk& chunk);
    // Takes back the buffers played, queues what waits and starts playback
    // by the start rule. A source that ran dry is rewound first: OpenAL
    // counts a buffer queued on a stopped source as played at once, and it
    // would be taken back unheard.
    void pump();
    // The stream has ended: the last partial block goes out too.
    void finish();
    // Queues waiting sound while the source holds fewer than 16 buffers.
    void queuePending(bool final);
    // Lets playback start (the first frame is about to be shown).
    void allowStart();

    std::int32_t queuedBuffers() const;
    bool playing() const;
    // Every decoded sample has been handed to OpenAL.
    bool allQueued() const;
    // The stream has ended and its last sample has been played.
    bool playedOut() const;
    // Whether the player should decode further ahead for the sound's sake:
    // less than `seconds` of it decoded and not yet played (always false
    // when the stream is disabled).
    bool wantsSoundAhead(double seconds) const;

    bool enabled = false;
    ALuint source = 0;
    std::vector<ALuint> buffers;
    std::vector<ALuint> freeBuffers;
    std::vector<std::int16_t> pendingSamples;
    std::uint64_t consumed = 0;
    std::int32_t sampleRate = 0;
    bool startAllowed = false;
    bool draining = false;

    // Starts the source with three buffers in hand (one when draining).
    void applyStartRule();

private:
    void pumpLocked();
    void queuePendingLocked(bool final);
    void applyStartRuleLocked();
    std::int32_t queuedLocked() const;
    void compact();

    mutable std::mutex mutex_;
    // Frames of each buffer queued, oldest first; frames appended and played.
    std::deque<std::uint64_t> queuedSizes_;
    std::uint64_t appendedFrames_ = 0;
    std::uint64_t playedFrames_ = 0;
};

// One step of the movie clock: the deadline (seconds since playback started)
// of the frame after the one just shown. Frame times that run on regularly
// (up to 4 frame periods ahead) are followed; jumps, reversals and missing
// times re-base the clock so that the next frame keeps the regular spacing.
struct MovieClock {
    double fps = 15.0;
    double deadline = 0.0;
    double timeBase = 0.0;
    bool timeBaseSet = false;

    // `shownTime` is the time stamp of the frame just shown; `hasNext` tells
    // whether another frame is queued, with time stamp `nextTime`. Returns
    // the new deadline.
    double advance(double shownTime, bool hasNext, double nextTime);
};

} // namespace brackenfold::host
