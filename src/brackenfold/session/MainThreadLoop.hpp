#pragma once

// The main thread of a run: while the guest thread runs the game, this loop
// serves what the guest asked for (toasts, render-size changes, settings to
// save, movie hand-offs), reads input once per guest vertical blank, presents
// the newest published frame once per presentation period, and sleeps until
// the earlier of the two deadlines. A sound thread of the loop's own feeds
// the audio output meanwhile, whatever the main thread is waiting for.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "brackenfold/session/GpuFrame.hpp"
#include "brackenfold/session/DisplayValues.hpp"

namespace brackenfold::psx {
class Spu;
}
namespace brackenfold::disc {
class DiscImage;
}
namespace brackenfold::game {
struct RetailMoviePlayRequest;
}
namespace brackenfold::host {
class VantoriaHost;
class AudioOutput;
class MovieAudioQueue;
struct PresentSegment;
} // namespace brackenfold::host

namespace brackenfold::app {

struct Options;
struct PacingState;
class RequestAtomics;
class FrameMailbox;
class GuestAudioRing;
class MovieMailbox;
class OverlayStatusUpdater;
class MovieRequestLog;
class RichPresence;

// What the report prints about the presentations of a run.
struct PresentationCounters {
    std::uint64_t scheduled = 0;
    std::uint64_t full = 0;
    std::uint64_t repeated = 0;
    std::uint64_t dropped = 0;
    std::uint64_t totalNs = 0;
    std::uint64_t maximumNs = 0;
};

struct MainLoopContext {
    const Options& options;
    host::VantoriaHost& host;
    host::AudioOutput* audio; // null: none
    RequestAtomics& requests;
    FrameMailbox& mailbox;
    GuestAudioRing& audioRing;
    MovieMailbox& movies;
    const PacingState& pacing;
    std::ostream& out;
    std::ostream& err;
    std::chrono::steady_clock::time_point start;
    std::uint64_t presentationPeriodNs;
    OverlayStatusUpdater* overlay; // null: none
    // Movies: the sound processor (touched only while the guest thread waits
    // in a movie request), the disc the movies are read from, and the record
    // of what became of each request. Null: none (a movie then fails).
    psx::Spu* spu = nullptr;
    const disc::DiscImage* disc = nullptr;
    MovieRequestLog* movieLog = nullptr;
    // The settings file's save of the display values; empty: none.
    SaveDisplayValues saveSettings{};
};

// The segment views of a frame, for the presenter.
std::vector<host::PresentSegment> presentSegments(const GpuFrame& frame);

// Whether the windowed size a pass sees replaces the saved one: once it has
// held for two passes (the same at the pass before) and differs from it,
// and never a size with a side of 0 (a minimised window's).
bool windowSizeToSave(std::uint32_t width, std::uint32_t height, std::uint32_t lastWidth, std::uint32_t lastHeight,
                      std::uint32_t savedWidth, std::uint32_t savedHeight);

class MainThreadLoop {
public:
    // Blocks of this many values (about 46 ms) go to the audio output, every
    // whole block the ring holds each time the sound thread looks (every
    // 5 ms), and playback starts with four of them queued: enough lead to
    // ride over a guest held up for a fifth of a second on a busy machine.
    // The output's queue holds more than the ring's two seconds, so that
    // after the sound thread stalled for a second everything the guest mixed
    // meanwhile goes out at once and nothing is lost.
    static constexpr std::size_t kAudioBlockValues = 4'096;
    static constexpr int kAudioStartLead = 4;
    static constexpr int kAudioQueueBlocks = 48;

    explicit MainThreadLoop(MainLoopContext context);
    ~MainThreadLoop();
    MainThreadLoop(const MainThreadLoop&) = delete;
    MainThreadLoop& operator=(const MainThreadLoop&) = delete;

    // Passes until the guest-stopped flag is set.
    void run();
    // After the guest stopped: what is left in the ring goes to the output,
    // and the output plays it out (for at most `limit`).
    void finishSound(std::chrono::milliseconds limit);
    // One pass at `now`; returns the time the loop wants to wake up.
    std::chrono::steady_clock::time_point pass(std::chrono::steady_clock::time_point now);

    // Ends the sound thread (the process is about to end from inside a
    // presentation).
    void stopSoundThread();

    // The host's fullscreen callback: saves the settings when the state changed.
    void onFullscreenChanged(bool fullscreen);

    const PresentationCounters& counters() const { return counters_; }
    // Drops the last frame (the session does so right after the join).
    void dropLastFrame() { lastFrame_.reset(); }
    // The rich presence that the loop hands activities to; null: none.
    void setRichPresence(RichPresence* presence) { presence_ = presence; }

private:
    using Clock = std::chrono::steady_clock;

    void serveGuestRequests();
    void blackOut();
    void serveMovieRequests();
    // A play request (MainThreadMovie.cpp): the game's sound fades, the movie
    // plays, and the loop starts afresh behind it. Returns whether the
    // output was started with the sound processor's own sound behind the
    // movie (the game then need not catch up).
    bool playMovieRequest(const game::RetailMoviePlayRequest& request);
    // The fade of the game's sound before a movie: it begins with the first
    // black of a hand-off and goes on, across the hand-off's requests, until
    // the movie plays.
    struct SoundFade {
        std::uint32_t mask = 0;
        std::uint64_t rendered = 0;
        bool timedOut = false;
        std::chrono::steady_clock::time_point start;
    };
    // A movie request holds the guest from now on (the sound processor is
    // then the loop's): the fade begins unless it is under way already and
    // the game mixed nothing since. Ended by the scope's end.
    void beginMovieRequest();
    void endMovieRequest();
    // The fade begins with the first black of a hand-off (`request`, the
    // mailbox's number of the request the guest waits in), unless it is
    // under way already and the game mixed nothing since. Under the sound lock.
    void beginFade(std::uint64_t request);
    // Whether the guest waits in a request: the main thread serves one, or
    // one is posted. Under the sound lock.
    bool guestHeld();
    class MovieRequestScope;
    SoundFade fadeGameSound();
    // Renders the fade's sound until the output holds a lead of it again (a
    // voice of the fade still sounding, the fade not at its end); returns
    // whether such a voice still sounds. Only while the guest waits, under
    // the sound lock.
    bool fadeStep();
    // Whether a voice of the fade still sounds (under the sound lock).
    bool fadeVoicesSounding();
    // The game's voices, rendered until the output holds its start lead of
    // them, and the output started: from the end of the movie's sound to the
    // end of the request, so that the game's sound follows the movie's
    // without waiting for the game to mix it. False (nothing done) when
    // there is no output, or when no voice sounds and none was heard yet
    // during this movie. Under the sound lock.
    bool playGameVoices();
    // The same, taking the sound lock: at the end of the request, when the
    // movie had no sound the sound thread saw play out.
    bool startGameVoices();
    void advanceSoundToMovieTime(std::int64_t elapsedNs);
    void serveKeysDuringMovie();
    void inputTick(Clock::time_point now);
    // The sound thread's step, every 5 ms: the guest's sound into the
    // output, and while a movie request holds the guest the fade before the
    // movie, the movie's own sound stream and the game's voices after it.
    void feedSound();
    // Every whole block the ring holds into the output's free buffers.
    // Under the sound lock.
    void soundStep();
    // The sound step, then the part block left in the ring as well when a
    // buffer is free: for when no more sound follows it for now.
    void soundStepWithPartBlock();
    // Up to one block from the ring into a free buffer of the output.
    void submitRingBlock();
    bool outputOpen() const;
    class SoundThread;
    // Reads the clock itself: the next deadline follows the time spent presenting.
    void presentationTick();
    void saveSettings();

    MainLoopContext c_;
    std::optional<GpuFrame> lastFrame_;
    std::optional<std::uint64_t> lastPresentedSequence_;
    bool suppressNewFrames_ = false;
    bool holdStart_ = false;
    Clock::time_point inputDeadline_;
    Clock::time_point presentationDeadline_;
    std::uint64_t lastRestoreGeneration_ = 0;
    std::uint16_t lastPadWord_ = 0xFFFF;
    std::uint32_t lastRumbleWord_ = 0xFFFFFFFF;
    LauncherDisplayValues saved_;
    std::uint32_t lastWindowWidth_ = 0;
    std::uint32_t lastWindowHeight_ = 0;
    PresentationCounters counters_;
    // Sound-processor frames advanced for the movie playing now (main thread).
    std::uint64_t movieFramesAdvanced_ = 0;
    std::vector<std::int16_t> movieScratch_;

    // What the sound thread and the main thread share: the output (for
    // sequences of calls), the ring's reads, the fade, the movie's sound
    // stream and the flags below. Never held while sleeping, presenting or
    // reading the pad; taken before the sound processor's lock.
    std::mutex soundLock_;
    std::vector<std::int16_t> audioBlock_;
    std::vector<std::int16_t> voicesBlock_;
    std::optional<SoundFade> fade_;
    std::vector<std::int16_t> fadeBlock_;
    // Set only while the main thread serves a movie request (which holds the
    // guest).
    bool guestWaits_ = false;
    // The request the fade was begun (or carried on) for.
    std::uint64_t fadeRequest_ = 0;
    host::MovieAudioQueue* movieStream_ = nullptr;
    // The game's voices are heard already, after the movie's sound ended
    // (read by the main thread's movie-time callback without the lock).
    std::atomic<bool> gameVoicesPlaying_{false};
    RichPresence* presence_ = nullptr;
    std::unique_ptr<SoundThread> soundThread_; // null without an open output; last: stops first
};

} // namespace brackenfold::app
