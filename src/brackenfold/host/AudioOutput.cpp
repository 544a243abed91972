#include "brackenfold/host/AudioOutput.hpp"

#include <algorithm>
#include <iostream>

namespace brackenfold::host {

AudioOutput::AudioOutput(int startLead, int bufferCount) {
    bufferCount = std::clamp(bufferCount, 1, kMaxBufferCount);
    startLead_ = std::clamp(startLead, 1, bufferCount);
    device_ = alcOpenDevice(nullptr);
    if (device_ == nullptr) {
        std::cerr << "audio: no OpenAL device; continuing without sound\n";
        return;
    }
    context_ = alcCreateContext(device_, nullptr);
    if (context_ == nullptr) {
        alcCloseDevice(device_);
        device_ = nullptr;
        std::cerr << "audio: no OpenAL context; continuing without sound\n";
        return;
    }
    if (alcMakeContextCurrent(context_) == ALC_FALSE) {
        alcDestroyContext(context_);
        context_ = nullptr;
        alcCloseDevice(device_);
        device_ = nullptr;
        std::cerr << "audio: no OpenAL context; continuing without sound\n";
        return;
    }
    alGenSources(1, &source_);
    std::vector<ALuint> buffers(static_cast<std::size_t>(bufferCount), 0);
    alGenBuffers(bufferCount, buffers.data());
    for (ALuint buffer : buffers) {
        if (buffer != 0) freeBuffers_.push_back(buffer);
    }
    ready_ = alGetError() == AL_NO_ERROR;
    if (!ready_) std::cerr << "audio: OpenAL source setup failed; continuing without sound\n";
}

AudioOutput::~AudioOutput() {
    if (context_ == nullptr) return;
    if (source_ != 0) {
        alSourceStop(source_);
        reclaimProcessed();
        alDeleteSources(1, &source_);
    }
    if (!freeBuffers_.empty()) alDeleteBuffers(static_cast<ALsizei>(freeBuffers_.size()), freeBuffers_.data());
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context_);
    alcCloseDevice(device_);
}

void AudioOutput::reclaimProcessed() {
    // The state is read first: a source already stopped has played all it
    // held, so every buffer it reports as processed was heard.
    ALint state = AL_INITIAL;
    alGetSourcei(source_, AL_SOURCE_STATE, &state);
    ALint processed = 0;
    alGetSourcei(source_, AL_BUFFERS_PROCESSED, &processed);
    for (ALint i = 0; i < processed; ++i) {
        ALuint buffer = 0;
        alSourceUnqueueBuffers(source_, 1, &buffer);
        if (buffer != 0) freeBuffers_.push_back(buffer);
        if (!queued_.empty()) queued_.pop_front();
    }
    if (state == AL_STOPPED) {
        // A stopped source counts a buffer queued on it as processed at once;
        // rewound, it holds new buffers until it plays, so a block can wait
        // there for the lead without being taken back unplayed.
        alSourceRewind(source_);
        ranDry_ = true;
    }
}

void AudioOutput::restartWhenDry(int lead) {
    ALint state = AL_INITIAL;
    alGetSourcei(source_, AL_SOURCE_STATE, &state);
    if (state == AL_PLAYING) return;
    ALint queued = 0;
    alGetSourcei(source_, AL_BUFFERS_QUEUED, &queued);
    if (queued <= 0) return;
    // Stopped here means it ran dry after this call reclaimed: what was just
    // queued already counts as processed and would be lost, so it plays now
    // whatever the lead.
    if (state != AL_STOPPED && queued < lead) return;
    if (state == AL_STOPPED || ranDry_) ++starvedCount_;
    ranDry_ = false;
    alSourcePlay(source_);
}

std::uint64_t AudioOutput::starvedCount() const {
    const std::lock_guard lock(mutex_);
    return starvedCount_;
}

std::uint64_t AudioOutput::droppedSubmissions() const {
    const std::lock_guard lock(mutex_);
    return droppedSubmissions_;
}

void AudioOutput::submit(std::span<const std::int16_t> samples) {
    if (!ready_) return;
    const std::lock_guard lock(mutex_);
    submitLocked(samples);
}

void AudioOutput::submitLocked(std::span<const std::int16_t> samples) {
    reclaimProcessed();

    // A stereo buffer takes whole frames only; an odd count would be refused
    // and the block lost, so the last value waits for the next block.
    staging_.clear();
    if (carry_) staging_.push_back(*carry_);
    staging_.insert(staging_.end(), samples.begin(), samples.end());
    carry_.reset();
    if (staging_.size() % 2 != 0) {
        carry_ = staging_.back();
        staging_.pop_back();
    }

    if (!staging_.empty()) {
        if (freeBuffers_.empty()) {
            ++droppedSubmissions_;
        } else {
            const ALuint buffer = freeBuffers_.back();
            freeBuffers_.pop_back();
            alGetError();
            alBufferData(buffer, AL_FORMAT_STEREO16, staging_.data(),
                         static_cast<ALsizei>(staging_.size() * sizeof(std::int16_t)), kSampleRate);
            if (alGetError() != AL_NO_ERROR) {
                // Queuing it now would replay whatever the buffer held before.
                freeBuffers_.push_back(buffer);
                ++droppedSubmissions_;
            } else {
                alSourceQueueBuffers(source_, 1, &buffer);
                queued_.push_back({buffer, staging_.size() / 2});
            }
        }
    }
    // The full lead only for a first start: once it played, a gap should
    // last no longer than the hold-up that caused it.
    restartWhenDry(ranDry_ ? 1 : startLead_);
}

void AudioOutput::playQueued() {
    if (!ready_) return;
    const std::lock_guard lock(mutex_);
    reclaimProcessed();
    restartWhenDry(1);
}

bool AudioOutput::hasFreeBuffer() {
    if (!ready_) return false;
    const std::lock_guard lock(mutex_);
    submitLocked({});
    return !freeBuffers_.empty();
}

std::int32_t AudioOutput::queuedBuffers() {
    if (!ready_) return 0;
    const std::lock_guard lock(mutex_);
    submitLocked({});
    ALint queued = 0;
    alGetSourcei(source_, AL_BUFFERS_QUEUED, &queued);
    return queued < 0 ? 0 : queued;
}

std::uint64_t AudioOutput::queuedFrames() {
    if (!ready_) return 0;
    const std::lock_guard lock(mutex_);
    submitLocked({});
    std::uint64_t frames = 0;
    for (const Queued& q : queued_) frames += q.frames;
    return frames;
}

void AudioOutput::reset() {
    if (!ready_ || source_ == 0) return;
    const std::lock_guard lock(mutex_);
    // A source that never started cannot be stopped, and its buffers cannot
    // be unqueued one by one: rewound, it lets go of its whole queue at once.
    alSourceStop(source_);
    alSourceRewind(source_);
    alSourcei(source_, AL_BUFFER, 0);
    alGetError();
    for (const Queued& q : queued_) freeBuffers_.push_back(q.buffer);
    queued_.clear();
    carry_.reset();
    ranDry_ = false;
}

} // namespace brackenfold::host
