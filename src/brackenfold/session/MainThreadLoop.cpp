/*
 * Runs the session's host side on the main thread until the guest stops: each pass serves the
 * guest's requests, then movie requests, then samples input and presents a frame when their
 * deadlines have come. A second thread moves guest audio from the ring to the output, so sound
 * does not hang on how long a pass takes; the two meet under soundLock_. During a movie request
 * the guest waits, and it is told of completion only after the request's scope has ended. A
 * changed restore generation makes the loop drop queued frames and audio.
 */
#include "brackenfold/session/MainThreadLoop.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <iostream>
#include <string>
#include <thread>

#include "brackenfold/session/DiagnosticTraces.hpp"
#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/GuestAudioRing.hpp"
#include "brackenfold/session/MovieMailbox.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/OverlayStatusUpdater.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/presence/RichPresence.hpp"
#include "brackenfold/session/ToastCode.hpp"
#include "brackenfold/host/AudioOutput.hpp"
#include "brackenfold/host/MovieAudioQueue.hpp"
#include "brackenfold/host/VantoriaHost.hpp"

namespace brackenfold::app {

namespace {

// Pad bits are active low: a set bit means the button is up, so 0xFFF7 is Start held alone and
// 0xFFFF is nothing pressed.
constexpr std::uint16_t kPadStart = 0x0008;

std::int64_t nanosecondsSinceEpoch(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point fromNanoseconds(std::int64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

GameWords gameWordsOf(const GpuFrame& frame) {
    return GameWords{frame.stateHandler, frame.levelId, frame.petal, frame.dragons, frame.goldDragons, frame.lives};
}

} // namespace

std::vector<host::PresentSegment> presentSegments(const GpuFrame& frame) {
    std::vector<host::PresentSegment> views;
    views.reserve(frame.segments.size());
    for (const FrameSegment& segment : frame.segments) {
        // The span borrows the segment's VRAM, so the frame must outlive the views.
        // presentationTick keeps it in lastFrame_ while they are in use.
        views.push_back(host::PresentSegment{segment.packets, std::span<const std::uint16_t>(segment.vram)});
    }
    return views;
}

bool windowSizeToSave(std::uint32_t width, std::uint32_t height, std::uint32_t lastWidth, std::uint32_t lastHeight,
                      std::uint32_t savedWidth, std::uint32_t savedHeight) {
    // A size is saved only when two looks in a row agree, so a drag does not write the settings at
    // every step. Going from 800x600 to 1000x700, the first look differs from the last size and
    // gives false, the second gives true, and once saved it is false again.
    return width == lastWidth && height == lastHeight && (width != savedWidth || height != savedHeight) && width != 0 &&
           height != 0;
}

// The sound thread: the loop's sound step every 5 ms from the start of the
// run to its end, so that the output is fed whatever the main thread waits
// for (a presentation, the X server, a key, a file).
class MainThreadLoop::SoundThread {
public:
    explicit SoundThread(MainThreadLoop& loop) : thread_([this, &loop] { run(loop); }) {}
    ~SoundThread() {
        {
            // Set under the lock, so the thread cannot miss the change between testing stopping_
            // and going to sleep.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        // Waits for a feedSound in progress, which takes soundLock_; destroying this object while
        // holding that lock would deadlock.
        if (thread_.joinable()) thread_.join();
    }
    SoundThread(const SoundThread&) = delete;
    SoundThread& operator=(const SoundThread&) = delete;

private:
    void run(MainThreadLoop& loop) {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // The sound step runs unlocked, so a stop can be set meanwhile and is seen before the
            // next wait.
            lock.unlock();
            loop.feedSound();
            lock.lock();
            wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopping_; });
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_; // last: started when everything above exists
};

void MainThreadLoop::stopSoundThread() { soundThread_.reset(); }

bool MainThreadLoop::outputOpen() const { return c_.audio != nullptr && c_.audio->ready(); }

// Defined here because SoundThread is complete only in this file, and deleting it through the
// unique_ptr needs the full type.
MainThreadLoop::~MainThreadLoop() = default;

MainThreadLoop::MainThreadLoop(MainLoopContext context)
    : c_(context), inputDeadline_(context.start), presentationDeadline_(context.start) {
    const Options& o = c_.options;
    saved_.render_width = o.render_width;
    saved_.render_height = o.render_height;
    saved_.sixty_hz = o.guest_update_rate >= 60;
    saved_.widescreen = o.widescreen_cull;
    saved_.fullscreen = o.fullscreen;
    saved_.window_width = o.window_width;
    saved_.window_height = o.window_height;
    lastWindowWidth_ = o.window_width;
    lastWindowHeight_ = o.window_height;
    // Starts from the current generation, so restores made before this loop existed are not taken
    // for new ones.
    lastRestoreGeneration_ = c_.requests.restoreGeneration();
    // Started last: the thread calls feedSound on this object at once and needs the members set
    // up.
    if (outputOpen()) soundThread_ = std::make_unique<SoundThread>(*this);
}

void MainThreadLoop::run() {
    while (!c_.requests.guestStopped()) {
        const Clock::time_point wake = pass(Clock::now());
        // Whole milliseconds, rounded up, until the deadline has passed.
        for (Clock::time_point now = Clock::now(); now < wake; now = Clock::now()) {
            // With 2,300,000 ns left this sleeps 3 ms, and with 1 ns left 1 ms, so the loop does
            // not spin on sleeps of zero.
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count();
            std::this_thread::sleep_for(std::chrono::milliseconds((left + 999'999) / 1'000'000));
        }
    }
}

// `now` is taken before any request is served. After a long movie the returned deadline may
// already be past, and run then makes the next pass without sleeping.
MainThreadLoop::Clock::time_point MainThreadLoop::pass(Clock::time_point now) {
    serveGuestRequests();
    serveMovieRequests();
    if (now >= inputDeadline_) inputTick(now);
    // Without an output nothing plays what the guest mixes.
    if (!outputOpen()) c_.audioRing.discardAll();
    if (now >= presentationDeadline_) presentationTick();
    return std::min(inputDeadline_, presentationDeadline_);
}

void MainThreadLoop::saveSettings() {
    if (c_.saveSettings) c_.saveSettings(saved_);
}

void MainThreadLoop::onFullscreenChanged(bool fullscreen) {
    if (fullscreen == saved_.fullscreen) return;
    saved_.fullscreen = fullscreen;
    saveSettings();
}

void MainThreadLoop::serveGuestRequests() {
    host::VantoriaHost& host = c_.host;
    if (c_.requests.takeNoticeViewerRequest()) host.openNoticeViewer();

    if (const std::optional<RenderSize> size = c_.requests.takeRenderSize()) {
        host.setRenderSize(static_cast<std::int32_t>(size->width), static_cast<std::int32_t>(size->height));
        // Forgetting the sequence makes the next presentation draw the frame in full at the new
        // size instead of repeating the old picture.
        lastPresentedSequence_.reset();
        host.showToast("RENDER " + std::to_string(size->width) + "x" + std::to_string(size->height));
    }

    if (const std::optional<SettingsChange> change = c_.requests.takeSettingsChange()) {
        saved_.render_width = change->renderWidth;
        saved_.render_height = change->renderHeight;
        saved_.sixty_hz = change->sixtyHz;
        saved_.widescreen = change->widescreen;
        saveSettings();
    }

    onFullscreenChanged(host.isFullscreen());

    if (!host.isFullscreen()) {
        // A negative size becomes 0, which windowSizeToSave refuses; cast directly, -1 would turn
        // into 4,294,967,295.
        const auto width = static_cast<std::uint32_t>(std::max(host.windowedWidth(), 0));
        const auto height = static_cast<std::uint32_t>(std::max(host.windowedHeight(), 0));
        if (windowSizeToSave(width, height, lastWindowWidth_, lastWindowHeight_, saved_.window_width,
                             saved_.window_height)) {
            saved_.window_width = width;
            saved_.window_height = height;
            saveSettings();
        }
        lastWindowWidth_ = width;
        lastWindowHeight_ = height;
    }

    const std::string_view toast = toastText(c_.requests.takeToast());
    if (!toast.empty()) host.showToast(std::string(toast));

    const std::uint64_t generation = c_.requests.restoreGeneration();
    // Tests for a difference, so several restores between two passes are handled once.
    if (generation != lastRestoreGeneration_) {
        lastRestoreGeneration_ = generation;
        if (c_.overlay != nullptr) c_.overlay->restartSpeedMeasurement();
        c_.mailbox.drain();
        {
            // Nothing read from the ring before the load may reach the
            // output after its reset.
            const std::lock_guard lock(soundLock_);
            c_.audioRing.discardAll();
            if (outputOpen()) c_.audio->reset();
        }
        // With no last frame, presentationTick shows nothing more until a frame from after the
        // load arrives.
        lastFrame_.reset();
        lastPresentedSequence_.reset();
    }
}

// Black on screen, nothing queued from before, and new frames kept off the
// screen until a movie ends.
void MainThreadLoop::blackOut() {
    // The guest's last part block and the fade's sound go out from the sound
    // thread meanwhile, however long presenting takes.
    c_.host.presentBlank();
    lastFrame_.reset();
    lastPresentedSequence_.reset();
    suppressNewFrames_ = true;
}

// A movie request holds the guest for as long as the scope lives, however
// it ends.
class MainThreadLoop::MovieRequestScope {
public:
    explicit MovieRequestScope(MainThreadLoop& loop) : loop_(loop) { loop_.beginMovieRequest(); }
    // Runs on an exception too, so the sound thread cannot be left believing that the guest still
    // waits.
    ~MovieRequestScope() { loop_.endMovieRequest(); }
    MovieRequestScope(const MovieRequestScope&) = delete;
    MovieRequestScope& operator=(const MovieRequestScope&) = delete;

private:
    MainThreadLoop& loop_;
};

void MainThreadLoop::endMovieRequest() {
    // From here on the sound processor is the guest's again.
    const std::lock_guard lock(soundLock_);
    guestWaits_ = false;
    gameVoicesPlaying_ = false;
}

void MainThreadLoop::serveMovieRequests() {
    if (c_.movies.takeFadeBlackRequest()) {
        std::uint64_t drained = 0;
        {
            // The inner block ends the scope before the request is completed. The other way round,
            // the guest could run while the sound thread still treats it as waiting.
            const MovieRequestScope scope(*this);
            blackOut();
            drained = c_.mailbox.drain();
        }
        if (c_.options.frame_trace) c_.err << "movie_fade_black queued_frames_discarded=" << drained << '\n';
        c_.movies.completeFadeBlack();
    }
    if (const auto request = c_.movies.takePrepareBlackRequest()) {
        std::uint64_t drained = 0;
        {
            const MovieRequestScope scope(*this);
            blackOut();
            drained = c_.mailbox.drain();
        }
        if (c_.options.frame_trace) {
            c_.err << "movie_prepare_black=" << request->path << " queued_frames_discarded=" << drained << '\n';
        }
        c_.movies.completePrepareBlack();
    }
    if (const auto request = c_.movies.takePlayRequest()) {
        // The guest waits until the request is complete, whatever happened.
        bool primed = false;
        {
            const MovieRequestScope scope(*this);
            primed = playMovieRequest(*request);
        }
        // Stored before completePlay, so the result is in place when the guest is let go.
        c_.movies.setSoundPrimedAfterPlay(primed);
        c_.movies.completePlay();
    }
}

void MainThreadLoop::inputTick(Clock::time_point now) {
    host::VantoriaHost& host = c_.host;
    RequestAtomics& requests = c_.requests;
    const bool freeCamera = requests.freeCameraActive();
    host.setFreeCamera(freeCamera);
    host.setPhotoAvailable(requests.photoAvailable());

    std::uint16_t pad = host.readPad();

    const game::FreeCameraInput camera = host.takeFreeCameraInput();
    requests.setFreeCameraKeys(camera.flags);
    requests.setFreeCameraAxes(camera);
    requests.addFreeCameraMouse(camera.mouseX, camera.mouseY);

    if (host.takeQuickSaveRequest()) requests.requestQuickSave(RequestAtomics::kQuickSave);
    if (host.takeQuickLoadRequest()) requests.requestQuickSave(RequestAtomics::kQuickLoad);
    if (host.takeTimestampedSaveRequest()) requests.requestQuickSave(RequestAtomics::kTimestampedSave);
    if (host.takeRateToggleRequest()) requests.requestRateToggle();
    if (host.takeWidescreenToggleRequest()) requests.requestWidescreenToggle();
    if (host.takePhotoToggleRequest()) requests.requestPhotoToggle();
    if (host.takePhotoFreezeRequest()) requests.requestPhotoFreeze();

    // A running rumble is renewed every tick; a stop is sent once.
    const std::uint32_t rumble = requests.rumbleWord();
    if (rumble != lastRumbleWord_ || rumble != 0) {
        // The word is unpacked from the low end: 0x00FA40FF gives 0xFF, 0x40 and 0x00FA, which is
        // 250.
        host.rumble(static_cast<std::uint8_t>(rumble), static_cast<std::uint8_t>(rumble >> 8), rumble >> 16);
        lastRumbleWord_ = rumble;
    }

    // Start is hidden from the guest until it has been seen released once. This looks at the real
    // pad, before the free camera overrides it, so a release during the free camera counts.
    if (holdStart_ && (pad & kPadStart) != 0) holdStart_ = false;
    if (freeCamera) {
        // The free camera takes over the controls, so the guest sees no button pressed.
        pad = 0xFFFF;
    } else if (holdStart_) {
        pad |= kPadStart;
    }
    requests.setPadWord(pad);
    if (c_.options.input_trace && pad != lastPadWord_) printPadState(c_.out, pad);
    lastPadWord_ = pad;

    // At least 1 ns, or the loop below would never end. Missed ticks are skipped, not replayed:
    // with a deadline at 10 ms, a period of 16 ms and now at 45 ms, it steps over 26 and 42 to 58.
    const auto period = std::chrono::nanoseconds(std::max<std::uint64_t>(c_.pacing.period(), 1));
    while (inputDeadline_ <= now) inputDeadline_ += period;
}

void MainThreadLoop::feedSound() {
    // Held for the whole step, so a movie request cannot end, nor a restore reset the output,
    // halfway through.
    const std::lock_guard lock(soundLock_);
    if (!outputOpen()) return;
    // A request the main thread has not come round to yet (it may be
    // presenting for a while) holds the guest all the same: the fade begins
    // at once.
    const std::uint64_t request = guestWaits_ ? 0 : c_.movies.waitingRequest();
    if (!guestWaits_ && request == 0) {
        soundStep();
        return;
    }
    if (request != 0) beginFade(request);
    // The guest waits in a movie request: no more of its sound follows for
    // now, so its part block goes too, then the fade's sound.
    soundStepWithPartBlock();
    c_.audio->playQueued();
    if (fade_) fadeStep();
    // The fade may run ahead of the main thread, but the movie stream and the game's voices are
    // left alone until it has entered the request.
    if (!guestWaits_) return;
    bool movieSoundOver = false;
    if (movieStream_ != nullptr) {
        try {
            // An exception that left this thread's function would terminate the program.
            movieStream_->pump();
        } catch (const std::exception&) {
            // The player's own pump meets the same failure and reports it.
        }
        movieSoundOver = movieStream_->playedOut();
    }
    if (gameVoicesPlaying_ || movieSoundOver) playGameVoices();
}

void MainThreadLoop::soundStep() {
    // With every buffer queued a block would be refused and lost; it waits in
    // the ring instead (which counts what overflows there). Only whole blocks
    // go out: short blocks would hold too little sound to outlast one slow
    // presentation.
    while (c_.audioRing.queued() >= kAudioBlockValues && c_.audio->hasFreeBuffer()) submitRingBlock();
}

void MainThreadLoop::soundStepWithPartBlock() {
    soundStep();
    // What is left here is less than a whole block, unless the output ran out of free buffers, in
    // which case it stays in the ring.
    if (c_.audioRing.queued() != 0 && c_.audio->hasFreeBuffer()) submitRingBlock();
}

void MainThreadLoop::submitRingBlock() {
    // Sized to a full block for the read, but only the values actually read are submitted, so a
    // part block goes out short and not padded with silence. audioBlock_ is shared, so callers
    // hold soundLock_.
    audioBlock_.assign(kAudioBlockValues, 0);
    const std::size_t read = c_.audioRing.read(audioBlock_);
    c_.audio->submit(std::span<const std::int16_t>(audioBlock_.data(), read));
}

void MainThreadLoop::finishSound(std::chrono::milliseconds limit) {
    if (!outputOpen()) return;
    {
        // The last part block too: no more sound follows it.
        const std::lock_guard lock(soundLock_);
        soundStepWithPartBlock();
        c_.audio->playQueued();
    }
    const Clock::time_point end = Clock::now() + limit;
    // The lock is free during this wait. Buffers still queued at the limit are left behind, so a
    // stalled output cannot hold up the exit.
    while (c_.audio->queuedBuffers() != 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void MainThreadLoop::presentationTick() {
    // Frames are taken even while they are suppressed, so none from that time is left waiting to
    // appear later.
    if (std::optional<GpuFrame> frame = c_.mailbox.takeNewest()) {
        if (!suppressNewFrames_) {
            lastFrame_ = std::move(frame);
        } else if (c_.options.frame_trace) {
            c_.err << "movie_chain_frame_suppressed=" << frame->sequence << '\n';
        }
    }
    if (presence_ != nullptr && lastFrame_) presence_->frameTaken(gameWordsOf(*lastFrame_));

    bool presented = false;
    if (lastFrame_ && lastFrame_->hasContent()) {
        if (c_.overlay != nullptr) c_.overlay->updateOverlayStatus(&*lastFrame_, lastFrame_->highRate != 0);
        const Clock::time_point begin = Clock::now();
        // An empty lastPresentedSequence_ equals no sequence, so each reset of it leads to a full
        // presentation.
        if (lastPresentedSequence_ == lastFrame_->sequence) {
            c_.host.presentRepeat();
            ++counters_.repeated;
        } else {
            const GpuFrame& f = *lastFrame_;
            const std::vector<host::PresentSegment> segments = presentSegments(f);
            c_.host.present(f.vram, f.packets, static_cast<std::int32_t>(f.displayX),
                            static_cast<std::int32_t>(f.displayY), static_cast<std::int32_t>(f.displayWidth),
                            static_cast<std::int32_t>(f.displayHeight), segments);
            lastPresentedSequence_ = f.sequence;
            ++counters_.full;
        }
        const auto spent = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count());
        counters_.totalNs += spent;
        counters_.maximumNs = std::max(counters_.maximumNs, spent);
        ++counters_.scheduled;
        presented = true;
    }

    // The display's sync counts only if this tick really presented something; otherwise nothing
    // has waited for it. The step returns the next deadline and the number of missed ones.
    const DeadlineStep step =
        advanceDeadline(nanosecondsSinceEpoch(presentationDeadline_), static_cast<std::int64_t>(c_.presentationPeriodNs),
                        nanosecondsSinceEpoch(Clock::now()), presented && c_.host.vsyncActive());
    presentationDeadline_ = fromNanoseconds(step.next);
    counters_.dropped += step.missed;
}

} // namespace brackenfold::app
