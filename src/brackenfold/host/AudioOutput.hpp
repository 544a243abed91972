#pragma once

// The guest's mixed sound (interleaved signed 16-bit stereo at 44,100 Hz)
// played through OpenAL on the default device: one source streaming from
// reused buffers (four unless the owner asks for more), restarted whenever it
// ran dry. Playback starts once a lead of queued buffers is there (one unless
// the owner asks for more): a longer lead lets the queue ride over a slow
// moment without running dry. After running dry it restarts as soon as one
// buffer is queued again, so a gap lasts no longer than what caused it.
// Without a device (or context, or source) one line goes to standard error
// and every call does nothing, so the run goes on silently. Every call takes
// the output's own lock: the session's sound thread feeds it while the main
// thread may reset it or ask how much it holds.

#include <AL/al.h>
#include <AL/alc.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace brackenfold::host {

class AudioOutput {
public:
    static constexpr int kBufferCount = 4;
    static constexpr int kMaxBufferCount = 256;
    static constexpr int kSampleRate = 44'100;

    // Opens the default device with `bufferCount` buffers (clamped to
    // 1..kMaxBufferCount); never throws for a missing one. Playback starts
    // only with `startLead` buffers queued (clamped to 1..bufferCount), and
    // after a reset likewise; after running dry, with one.
    explicit AudioOutput(int startLead = 1, int bufferCount = kBufferCount);
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Queues one block of interleaved left/right values. An empty block
    // queues nothing but still reclaims played buffers and restarts playback.
    // Only whole stereo frames reach OpenAL: an odd value left at the end is
    // kept and goes first into the next block, so the channels never swap.
    void submit(std::span<const std::int16_t> samples);
    bool hasFreeBuffer();
    // Buffers queued on the source (after reclaiming the played ones).
    std::int32_t queuedBuffers();
    // Stereo frames in the buffers still queued (the one playing counted
    // whole), after reclaiming the played ones.
    std::uint64_t queuedFrames();
    // Stops playback and forgets everything queued (used after a quick load).
    void reset();
    // Starts playing whatever is queued, however short of the lead: for when
    // no more sound will follow soon (the last sound before a movie).
    void playQueued();

    bool ready() const { return ready_; }
    std::uint64_t starvedCount() const;
    std::uint64_t droppedSubmissions() const;

private:
    void submitLocked(std::span<const std::int16_t> samples);
    void reclaimProcessed();
    void restartWhenDry(int lead);

    mutable std::mutex mutex_;
    int startLead_ = 1;
    bool ready_ = false;
    ALCdevice* device_ = nullptr;
    ALCcontext* context_ = nullptr;
    ALuint source_ = 0;
    std::vector<ALuint> freeBuffers_;
    // Each queued buffer and its frames, oldest first (the order OpenAL
    // gives them back in).
    struct Queued {
        ALuint buffer;
        std::uint64_t frames;
    };
    std::deque<Queued> queued_;
    std::uint64_t starvedCount_ = 0;
    std::uint64_t droppedSubmissions_ = 0;
    // The source ran dry and was rewound; the next start is a restart.
    bool ranDry_ = false;
    // The odd value of the last block, waiting for its partner.
    std::optional<std::int16_t> carry_;
    std::vector<std::int16_t> staging_;
};

} // namespace brackenfold::host
