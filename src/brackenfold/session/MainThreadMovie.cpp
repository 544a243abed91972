// The main loop's movie hand-off: while the guest thread waits in the play
// request, the game's sound fades out (at most 3 s), the movie is read from
// the disc and played in the window, and the loop then starts afresh without
// anything the game queued before or during the movie.

#include <algorithm>
#include <chrono>
#include <exception>
#include <ostream>
#include <span>
#include <string>
#include <thread>

#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/GuestAudioRing.hpp"
#include "brackenfold/session/MainThreadLoop.hpp"
#include "brackenfold/presence/RichPresence.hpp"
#include "brackenfold/session/MovieMailbox.hpp"
#include "brackenfold/session/MovieRequestLog.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/session/ToastCode.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/disc/DiscImage.hpp"
#include "brackenfold/game/RetailMoviePlayRequest.hpp"
#include "brackenfold/host/AudioOutput.hpp"
#include "brackenfold/host/MovieAudioQueue.hpp"
#include "brackenfold/host/VantoriaHost.hpp"
#include "brackenfold/psx/Spu.hpp"

namespace brackenfold::app {

namespace {

constexpr std::uint32_t kFadeBlockFrames = 735;
constexpr std::size_t kFadeBlockValues = 2 * kFadeBlockFrames;
// Voices 9 and 10 are left out of the fade: the game keeps them running
// through its movies.
constexpr std::uint32_t kVoicesKeptThroughMovies = 0x600;
constexpr auto kFadeLimit = std::chrono::seconds(3);
// The sound rendered for the fade falls linearly to silence over this many
// frames (the fade's 3 s), whatever the voices themselves do.
constexpr std::uint64_t kFadeFrames = 3 * 44'100;
constexpr std::uint32_t kRawSectorBytes = 2352;
// The output's usual start lead, in frames: the lead the fade's sound and
// the game's voices after a movie are rendered ahead of what it plays.
constexpr std::uint64_t kLeadFrames = MainThreadLoop::kAudioStartLead * MainThreadLoop::kAudioBlockValues / 2;

// Sound-processor frames (44,100 a second) that `ns` nanoseconds last.
std::uint64_t soundFramesIn(std::int64_t ns) { return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) * 441 / 10'000'000; }

// Scales the frames of `block`, the first of which is frame `first` of the
// fade, by the fade's falling gain.
void fadeOut(std::span<std::int16_t> block, std::uint64_t first) {
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        const std::uint64_t frame = first + i / 2;
        const std::int64_t gain = frame >= kFadeFrames ? 0 : static_cast<std::int64_t>(kFadeFrames - frame);
        for (std::size_t c = 0; c < 2; ++c)
            block[i + c] = static_cast<std::int16_t>(block[i + c] * gain / static_cast<std::int64_t>(kFadeFrames));
    }
}

} // namespace

void MainThreadLoop::beginMovieRequest() {
    const std::lock_guard soundLock(soundLock_);
    guestWaits_ = true;
    beginFade(c_.movies.waitingRequest());
}

bool MainThreadLoop::guestHeld() { return guestWaits_ || c_.movies.waitingRequest() != 0; }

void MainThreadLoop::beginFade(std::uint64_t request) {
    // Once for each request, by whichever thread sees it first (after the
    // movie the request is still the one the fade was begun for).
    if (request != 0 ? request == fadeRequest_ : fade_.has_value()) return;
    fadeRequest_ = request;
    // What the guest mixed since the last request ends any fade under way:
    // the fade starts again from the level the game's sound has now.
    if (fade_ && c_.audioRing.queued() == 0) return;
    fade_ = SoundFade{};
    fade_->start = Clock::now();
    if (c_.spu == nullptr) return;
    const std::lock_guard lock(c_.movies.soundProcessorLock());
    if (guestHeld()) fade_->mask = c_.spu->activeVoiceMask() & ~kVoicesKeptThroughMovies;
}

bool MainThreadLoop::fadeVoicesSounding() {
    if (!fade_ || c_.spu == nullptr) return false;
    const std::lock_guard lock(c_.movies.soundProcessorLock());
    return (c_.spu->activeVoiceMask() & fade_->mask) != 0;
}

bool MainThreadLoop::fadeStep() {
    psx::Spu* spu = c_.spu;
    if (!fade_ || spu == nullptr) return false;
    SoundFade& fade = *fade_;
    host::AudioOutput* audio = outputOpen() ? c_.audio : nullptr;
    fadeBlock_.resize(kFadeBlockValues);
    // Rendered a lead ahead: of the clock (never faster than it plays), and
    // with an output, of what it still has to play, so that it never runs
    // dry however long the loop is held up (a presentation, a slow pass),
    // yet what the game mixed last is heard first. Never past the fade's
    // end, where the gain is 0.
    const std::uint64_t target = std::min(
        soundFramesIn(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - fade.start).count()) +
            kLeadFrames,
        kFadeFrames);
    const std::lock_guard lock(c_.movies.soundProcessorLock());
    // Checked under the lock: once the guest goes on, the sound processor is its own.
    if (!guestHeld()) return false;
    for (;;) {
        const bool sounding = (spu->activeVoiceMask() & fade.mask) != 0;
        if (!sounding || target < fade.rendered + kFadeBlockFrames) return sounding;
        if (audio != nullptr && (audio->queuedFrames() >= kLeadFrames || !audio->hasFreeBuffer())) return true;
        std::fill(fadeBlock_.begin(), fadeBlock_.end(), std::int16_t{0});
        spu->render(fadeBlock_);
        fadeOut(fadeBlock_, fade.rendered);
        fade.rendered += kFadeBlockFrames;
        if (audio != nullptr) {
            audio->submit(fadeBlock_);
            // However short of the output's usual lead: what follows comes
            // from here, as the output needs it.
            audio->playQueued();
        }
    }
}

MainThreadLoop::SoundFade MainThreadLoop::fadeGameSound() {
    // The sound thread plays what the guest mixed before it asked, then the
    // fade's sound as the output needs it; this thread waits for the end,
    // serving keys and window events meanwhile.
    for (;;) {
        serveKeysDuringMovie();
        {
            const std::lock_guard lock(soundLock_);
            bool sounding = false;
            if (outputOpen()) {
                sounding = fadeVoicesSounding();
            } else {
                // Nothing plays it: the fade only keeps the sound processor's
                // time.
                c_.audioRing.discardAll();
                sounding = fadeStep();
            }
            const bool drained = !outputOpen() || c_.audio->queuedBuffers() == 0;
            const bool ended = !sounding || fade_->rendered >= kFadeFrames;
            if (ended && c_.audioRing.queued() == 0 && drained) {
                fade_->timedOut = sounding;
                return *fade_;
            }
            if (Clock::now() - fade_->start >= kFadeLimit) {
                fade_->timedOut = true;
                return *fade_;
            }
        }
        c_.host.readPad();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool MainThreadLoop::startGameVoices() {
    const std::lock_guard lock(soundLock_);
    return playGameVoices();
}

bool MainThreadLoop::playGameVoices() {
    host::AudioOutput* audio = outputOpen() ? c_.audio : nullptr;
    psx::Spu* spu = c_.spu;
    if (audio == nullptr || spu == nullptr || !guestWaits_) return false;
    const std::lock_guard lock(c_.movies.soundProcessorLock());
    if (!gameVoicesPlaying_ && spu->activeVoiceMask() == 0) return false;
    // The game's voices went on behind the movie (their time kept pace with
    // it): from the end of the movie's sound they are heard, the output kept
    // its usual lead ahead, whatever the game's own speed on a busy machine;
    // the game's mix follows them once it goes on.
    gameVoicesPlaying_ = true;
    voicesBlock_.resize(kAudioBlockValues);
    while (audio->queuedFrames() < kLeadFrames && audio->hasFreeBuffer()) {
        std::fill(voicesBlock_.begin(), voicesBlock_.end(), std::int16_t{0});
        for (std::size_t at = 0; at < voicesBlock_.size(); at += kFadeBlockValues) {
            const std::size_t values = std::min(kFadeBlockValues, voicesBlock_.size() - at);
            spu->render(std::span<std::int16_t>(voicesBlock_.data() + at, values));
        }
        audio->submit(voicesBlock_);
    }
    audio->playQueued();
    return true;
}

void MainThreadLoop::serveKeysDuringMovie() {
    // The game waits for the movie but takes the saves, F7 and F8 meanwhile
    // (the session serves them while it waits); their toasts show over the
    // movie. A quick load and photo mode wait for the movie's end.
    host::VantoriaHost& host = c_.host;
    RequestAtomics& requests = c_.requests;
    if (host.takeQuickSaveRequest()) requests.requestQuickSave(RequestAtomics::kQuickSave);
    if (host.takeTimestampedSaveRequest()) requests.requestQuickSave(RequestAtomics::kTimestampedSave);
    if (host.takeRateToggleRequest()) requests.requestRateToggle();
    if (host.takeWidescreenToggleRequest()) requests.requestWidescreenToggle();
    const std::string_view toast = toastText(requests.takeToast());
    if (!toast.empty()) host.showToast(std::string(toast));
}

void MainThreadLoop::advanceSoundToMovieTime(std::int64_t elapsedNs) {
    serveKeysDuringMovie();
    // Once heard, the voices' time follows what the output plays (the sound
    // thread renders them).
    if (gameVoicesPlaying_) return;
    const std::uint64_t target = soundFramesIn(elapsedNs);
    if (c_.spu == nullptr || target <= movieFramesAdvanced_) return;
    const std::lock_guard lock(c_.movies.soundProcessorLock());
    std::uint64_t left = target - movieFramesAdvanced_;
    movieScratch_.resize(kFadeBlockValues);
    while (left != 0) {
        const std::uint64_t frames = std::min<std::uint64_t>(left, kFadeBlockFrames);
        std::fill(movieScratch_.begin(), movieScratch_.end(), std::int16_t{0});
        c_.spu->render(std::span<std::int16_t>(movieScratch_.data(), static_cast<std::size_t>(2 * frames)));
        left -= frames;
    }
    movieFramesAdvanced_ = target;
}

bool MainThreadLoop::playMovieRequest(const game::RetailMoviePlayRequest& request) {
    host::VantoriaHost& host = c_.host;
    const std::string path = normalizeMoviePath(request.path);
    host.presentBlank();
    if (presence_ != nullptr) presence_->movieStarted();

    const SoundFade fade = fadeGameSound();
    const bool audioOpen = outputOpen();
    std::uint64_t ringDiscarded = 0;
    {
        const std::lock_guard lock(soundLock_);
        fade_.reset();
        ringDiscarded = c_.audioRing.discardAll();
        if (audioOpen) c_.audio->reset();
    }

    movieFramesAdvanced_ = 0;
    MovieOutcome outcome = MovieOutcome::Failed;
    try {
        if (c_.disc == nullptr) throw core::Error("no disc image to read the movie from");
        disc::RawExtent extent = c_.disc->readRawExtent(path);
        if (extent.sectorSize != kRawSectorBytes)
            throw core::Error("STR movie is not stored as raw 2352-byte sectors: " + path);
        // The sound thread keeps the movie's sound fed while a frame is
        // presented, and starts the game's voices the moment it has played out.
        const bool skipped = host.playMovie(
            path, std::move(extent.bytes), audioOpen,
            [this](std::int64_t elapsedNs) { advanceSoundToMovieTime(elapsedNs); },
            [this](host::MovieAudioQueue* stream) {
                const std::lock_guard lock(soundLock_);
                movieStream_ = stream;
            });
        holdStart_ = skipped;
        outcome = skipped ? MovieOutcome::Skipped : MovieOutcome::Played;
    } catch (const std::exception& e) {
        c_.err << "movie: " << path << ": " << e.what() << "; continuing without playback\n";
    } catch (...) {
        c_.err << "movie: " << path << ": unknown failure; continuing without playback\n";
    }
    if (c_.movieLog != nullptr) c_.movieLog->record(path, outcome);
    // The next frame shows the game's state again.
    if (presence_ != nullptr) presence_->movieFinished();

    const std::uint64_t drained = c_.mailbox.drain();
    if (c_.options.frame_trace) {
        if (drained != 0) c_.err << "movie_transition_frames_discarded=" << drained << '\n';
        c_.err << "movie_pre_audio_voice_mask=0x" << std::hex << fade.mask << std::dec << " frames=" << fade.rendered
               << " timed_out=" << (fade.timedOut ? 1 : 0) << '\n'
               << "movie_guest_audio_samples_discarded=" << ringDiscarded << '\n'
               << "movie_guest_audio_frames_advanced=" << movieFramesAdvanced_ << '\n';
    }
    lastFrame_.reset();
    lastPresentedSequence_.reset();
    suppressNewFrames_ = request.flag != 0;
    inputDeadline_ = presentationDeadline_ = Clock::now();
    return startGameVoices();
}

} // namespace brackenfold::app
