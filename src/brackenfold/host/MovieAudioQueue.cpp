/*
 * Streams decoded sound through one OpenAL source, using a small set of buffers again and again.
 * Samples enter by append, wait in `pendingSamples`, are copied into buffers by queuePendingLocked
 * and come back through pumpLocked once played, which also counts the frames heard. Playback
 * begins after allowStart and once enough is queued; finish then lets the remainder out. Public
 * functions take `mutex_` and call the Locked ones, which expect it to be held. MovieClock,
 * separate from the sound, turns frame time stamps into deadlines.
 */
#include "brackenfold/host/MovieAudioQueue.hpp"

#include <cmath>
#include <iostream>

#include "brackenfold/core/Error.hpp"

namespace brackenfold::host {

MovieAudioQueue::MovieAudioQueue(bool wanted) : enabled(wanted) {
    buffers.reserve(kMaxBuffers);
    freeBuffers.reserve(kMaxBuffers);
    pendingSamples.reserve(32'768);
    if (!enabled) return;
    // Clears an error left by earlier OpenAL calls, so that the check below sees the result of
    // alGenSources alone.
    alGetError();
    alGenSources(1, &source);
    if (alGetError() != AL_NO_ERROR || source == 0) {
        enabled = false;
        source = 0;
        std::cerr << "movie audio: unavailable; continuing silently\n";
    }
}

MovieAudioQueue::~MovieAudioQueue() {
    if (source != 0) {
        // Stopping marks the queued buffers as processed, which lets them be unqueued. The source
        // must let go of them first, because OpenAL refuses to delete a buffer still attached to a
        // source.
        alSourceStop(source);
        ALint queued = 0;
        alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
        if (queued > 0) {
            std::vector<ALuint> names(static_cast<std::size_t>(queued));
            alSourceUnqueueBuffers(source, queued, names.data());
        }
        alDeleteSources(1, &source);
        if (!buffers.empty()) alDeleteBuffers(static_cast<ALsizei>(buffers.size()), buffers.data());
        alGetError();
    }
}

namespace {

ALint sourceState(ALuint source) {
    ALint state = AL_INITIAL;
    if (source != 0) alGetSourcei(source, AL_SOURCE_STATE, &state);
    return state;
}

} // namespace

// Needs `mutex_` held by the caller. The mutex is not recursive, so code already under the lock
// must use this and not queuedBuffers.
std::int32_t MovieAudioQueue::queuedLocked() const {
    if (source == 0) return 0;
    ALint queued = 0;
    alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
    return queued;
}

std::int32_t MovieAudioQueue::queuedBuffers() const {
    const std::lock_guard lock(mutex_);
    return queuedLocked();
}

bool MovieAudioQueue::playing() const {
    const std::lock_guard lock(mutex_);
    return sourceState(source) == AL_PLAYING;
}

bool MovieAudioQueue::allQueued() const {
    const std::lock_guard lock(mutex_);
    return consumed == pendingSamples.size();
}

bool MovieAudioQueue::playedOut() const {
    const std::lock_guard lock(mutex_);
    // The source, not only its buffers: OpenAL reports the last buffer
    // processed a few frames before the mixer has let go of it.
    return enabled && draining && consumed == pendingSamples.size() && queuedLocked() == 0 &&
           sourceState(source) != AL_PLAYING;
}

bool MovieAudioQueue::wantsSoundAhead(double seconds) const {
    const std::lock_guard lock(mutex_);
    if (!enabled || draining) return false;
    // No chunk has set the rate yet, so the amount in hand cannot be measured in seconds; asking
    // for more lets decoding reach the first chunk.
    if (sampleRate <= 0) return true;
    // Both counts are in stereo frames: at 40,000 Hz and 0.5 seconds the answer is true below
    // 20,000 frames not yet played.
    return static_cast<double>(appendedFrames_ - playedFrames_) < seconds * sampleRate;
}

void MovieAudioQueue::allowStart() {
    const std::lock_guard lock(mutex_);
    startAllowed = true;
    applyStartRuleLocked();
}

void MovieAudioQueue::append(const media::StrAudioChunk& chunk) {
    const std::lock_guard lock(mutex_);
    if (!enabled || chunk.samples.empty()) return;
    if (chunk.sampleRate == 0 || chunk.sampleRate > 0x7FFFFFFFu || chunk.samples.size() % 2 != 0) {
        throw core::Error("Invalid movie audio chunk");
    }
    const auto rate = static_cast<std::int32_t>(chunk.sampleRate);
    if (sampleRate == 0) {
        sampleRate = rate;
    } else if (rate != sampleRate) {
        throw core::Error("STR audio sample rate changed during playback");
    }
    // Drops the consumed front before the insertion, so the vector has less to carry if it must
    // grow.
    compact();
    pendingSamples.insert(pendingSamples.end(), chunk.samples.begin(), chunk.samples.end());
    appendedFrames_ += chunk.samples.size() / 2;
    pumpLocked();
}

void MovieAudioQueue::pump() {
    const std::lock_guard lock(mutex_);
    pumpLocked();
}

void MovieAudioQueue::pumpLocked() {
    if (!enabled) return;
    // The state first: a source stopped by then has played all it held, so
    // every buffer it reports as processed was heard.
    const ALint state = sourceState(source);
    ALint processed = 0;
    alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
    while (processed-- > 0) {
        ALuint buffer = 0;
        alSourceUnqueueBuffers(source, 1, &buffer);
        if (buffer != 0) freeBuffers.push_back(buffer);
        // OpenAL hands buffers back in the order they were queued, so the front size belongs to
        // the buffer just taken.
        if (!queuedSizes_.empty()) {
            playedFrames_ += queuedSizes_.front();
            queuedSizes_.pop_front();
        }
    }
    // Rewound, the source keeps the buffers queued next until it plays them.
    if (state == AL_STOPPED) alSourceRewind(source);
    queuePendingLocked(draining);
    applyStartRuleLocked();
}

void MovieAudioQueue::finish() {
    const std::lock_guard lock(mutex_);
    // Set before pumping, so that this same call can queue the partial block and start the source
    // with a single buffer.
    draining = true;
    pumpLocked();
}

void MovieAudioQueue::applyStartRule() {
    const std::lock_guard lock(mutex_);
    applyStartRuleLocked();
}

void MovieAudioQueue::applyStartRuleLocked() {
    if (!enabled || !startAllowed) return;
    const ALint state = sourceState(source);
    if (state == AL_PLAYING) return;
    const std::int32_t queued = queuedLocked();
    // Two queued buffers are not enough in mid-stream, which gives the source a reserve at the
    // start and again after it has run dry. While draining no more will come, so one is enough.
    if (queued >= static_cast<std::int32_t>(kStartBuffers) || (draining && queued >= 1)) {
        alSourcePlay(source);
    } else if (state == AL_STOPPED) {
        // It ran dry since the last pump: what was just queued waits for the
        // start rule instead of counting as played.
        alSourceRewind(source);
    }
}

void MovieAudioQueue::queuePending(bool final) {
    const std::lock_guard lock(mutex_);
    queuePendingLocked(final);
}

void MovieAudioQueue::queuePendingLocked(bool final) {
    if (!enabled) return;
    while (queuedLocked() < static_cast<std::int32_t>(kMaxBuffers)) {
        // `consumed` counts samples, two to a frame. With 2,500 frames waiting, two blocks of
        // 1,024 go out and 452 stay behind until `final` is true.
        const std::uint64_t waiting = (pendingSamples.size() - consumed) / 2;
        std::uint64_t frames = 0;
        if (waiting >= kFramesPerBuffer) {
            frames = kFramesPerBuffer;
        } else if (final && waiting >= 1) {
            frames = waiting;
        } else {
            break;
        }
        ALuint buffer = 0;
        // Returned buffers are used first. A newly made one is also recorded in `buffers`, from
        // which the destructor deletes them.
        if (!freeBuffers.empty()) {
            buffer = freeBuffers.back();
            freeBuffers.pop_back();
        } else {
            alGetError();
            alGenBuffers(1, &buffer);
            if (alGetError() != AL_NO_ERROR || buffer == 0) throw core::Error("Cannot create movie audio buffer");
            buffers.push_back(buffer);
        }
        alGetError();
        // OpenAL copies the samples (4 bytes a frame), so compact may move or drop them
        // afterwards.
        alBufferData(buffer, AL_FORMAT_STEREO16, pendingSamples.data() + consumed, static_cast<ALsizei>(frames * 4),
                     sampleRate);
        alSourceQueueBuffers(source, 1, &buffer);
        if (alGetError() != AL_NO_ERROR) throw core::Error("Cannot queue movie audio");
        queuedSizes_.push_back(frames);
        consumed += 2 * frames;
    }
    compact();
}

void MovieAudioQueue::compact() {
    if (consumed == pendingSamples.size()) {
        pendingSamples.clear();
        // Moves the rest forward only when at least half is consumed, so no more is moved than
        // dropped: with 4,096 of 6,000 samples consumed, 1,904 move. `consumed` must return to 0
        // with each change of the front.
        consumed = 0;
    } else if (consumed >= 2048 && 2 * consumed >= pendingSamples.size()) {
        pendingSamples.erase(pendingSamples.begin(), pendingSamples.begin() + static_cast<std::ptrdiff_t>(consumed));
        consumed = 0;
    }
}

double MovieClock::advance(double shownTime, bool hasNext, double nextTime) {
    double next = deadline + 1.0 / fps;
    if (!timeBaseSet && std::isfinite(shownTime) && shownTime >= 0.0) {
        timeBase = shownTime;
        timeBaseSet = true;
    }
    if (timeBaseSet && hasNext && std::isfinite(nextTime) && nextTime >= 0.0) {
        // At 15 fps with base 10.0 and deadline 0, a next stamp of 10.1 gives a step of 0.1,
        // within 4/15, and becomes the deadline. A stamp of 50.0 after that is a jump: the
        // deadline advances by 1/15 to about 0.167 and the base becomes about 49.833, so later
        // stamps are measured from there.
        const double d = nextTime - timeBase;
        const double step = d - deadline;
        if (std::isfinite(d) && step > 0.0 && step <= 4.0 / fps) {
            next = d;
        } else {
            timeBase = nextTime - next;
        }
    }
    deadline = next;
    return deadline;
}

} // namespace brackenfold::host
