/*
 * Plays one movie from its sectors to the end or until START is pressed, returning true for a skip
 * and false otherwise. MovieFrameQueue::fill pulls packets from the decoder, sending sound to the
 * audio queue and keeping frames; playMovieStream shows those frames at the deadlines of a
 * MovieClock, pumping the sound while it waits. After the last frame it lets the sound run out,
 * within a time limit. Time, input, display and sleep come through the hooks.
 */
#include "brackenfold/host/MoviePlayback.hpp"

#include <cmath>
#include <ostream>
#include <variant>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/host/VantoriaHost.hpp"

namespace brackenfold::host {

void MovieFrameQueue::fill(MovieAudioQueue& audio) {
    // Sound and video share one packet stream, so reaching more sound means holding more frames;
    // the larger limit applies just while the sound runs short.
    while (!ended && (frames.size() < kMaxAhead ||
                      (frames.size() < kMaxAheadForSound && audio.wantsSoundAhead(kSoundAheadSeconds)))) {
        media::StrPacket packet = decoder->nextPacket();
        if (!packet) {
            ended = true;
            audio.finish();
            return;
        }
        if (auto* chunk = std::get_if<media::StrAudioChunk>(&*packet)) {
            audio.append(*chunk);
        } else {
            frames.push_back(std::move(std::get<media::StrVideoFrame>(*packet)));
        }
    }
}

MovieFrameQueue::~MovieFrameQueue() {
    frames.clear();
    decoder.reset();
}

bool playMovieStream(const std::string& name, std::vector<std::uint8_t>&& sectors, bool audioEnabled,
                     const std::function<void(std::int64_t)>& progress, const MoviePlaybackHooks& hooks,
                     std::ostream& out) {
    out << "movie: playing " << name << '\n' << std::flush;
    const std::int64_t start = hooks.now();
    const auto report = [&] {
        if (progress) progress(hooks.now() - start);
    };

    // Destroyed in reverse: the frames and the decoder, then the sound (which
    // the sound thread has let go of by then).
    MovieAudioQueue audio(audioEnabled);
    struct StreamShown {
        const std::function<void(MovieAudioQueue*)>& tell;
        // Declared after `audio`, so it is destroyed first: on a return or an exception the hook
        // receives null while the queue still exists.
        ~StreamShown() {
            if (tell) tell(nullptr);
        }
    } shown{hooks.soundStream};
    if (hooks.soundStream) hooks.soundStream(&audio);
    MovieFrameQueue queue;
    queue.decoder = media::StrMovieDecoder::create(std::move(sectors));
    const double fps = queue.decoder->fps();
    if (!std::isfinite(fps) || fps <= 0.0 || fps > kMaxMovieFrameRate) {
        throw core::Error("STR stream has an invalid video frame rate");
    }
    // Filled before the clock starts, so decoding the first frames does not eat into their display
    // time.
    queue.fill(audio);
    report();

    // Read before playback, so a START button already held does not count as a press. A clear bit
    // means pressed.
    std::uint16_t previousPad = hooks.readPad();
    const std::int64_t playStart = hooks.now();
    const auto secondsSincePlayStart = [&] { return static_cast<double>(hooks.now() - playStart) / 1e9; };
    audio.allowStart();

    // A START press edge (released before, pressed now) skips.
    const auto startPressed = [&]() {
        const std::uint16_t pad = hooks.readPad();
        const bool pressed = (previousPad & padbit::kStart) != 0 && (pad & padbit::kStart) == 0;
        previousPad = pad;
        return pressed;
    };
    const auto skipped = [&] {
        out << "movie: skipped " << name << '\n' << std::flush;
        return true;
    };
    if (queue.frames.empty()) {
        audio.finish();
    } else {
        MovieClock clock;
        clock.fps = fps;
        while (!queue.frames.empty()) {
            media::StrVideoFrame frame = std::move(queue.frames.front());
            queue.frames.pop_front();
            // Refilled before `hasNext` is read, so the front is the frame after this one and its
            // time stamp can set the deadline.
            queue.fill(audio);
            // Dividing avoids an overflowing product: 320 x 240 needs 307,200 bytes, and 307,200 /
            // 4 / 320 gives 240. A frame that fails is not shown but keeps its time slot.
            if (frame.width != 0 && frame.height != 0 &&
                frame.rgba.size() / 4 / frame.width >= frame.height) {
                hooks.showFrame(frame);
            }
            const bool hasNext = !queue.frames.empty();
            const double due = clock.advance(frame.seconds, hasNext, hasNext ? queue.frames.front().seconds : 0.0);
            for (;;) {
                // The body runs at least once, so a late frame still checks the pad and feeds the
                // sound.
                report();
                if (startPressed()) return skipped();
                audio.pump();
                if (secondsSincePlayStart() >= due) break;
                hooks.sleepFor(1'000'000);
            }
        }
        audio.finish();
        const std::int64_t drainStart = hooks.now();
        while (audio.enabled) {
            if (audio.playedOut()) break;
            // Bounds the wait, so a source that does not finish cannot hold the caller here.
            if (hooks.now() - drainStart >= kMovieDrainNanoseconds) break;
            report();
            if (startPressed()) return skipped();
            audio.pump();
            // Near the end it polls every millisecond without redrawing, to notice the finish
            // promptly; before that it redraws about every 16 ms.
            if (audio.allQueued() && audio.queuedBuffers() <= kMovieEndWatchBuffers) {
                hooks.sleepFor(1'000'000);
                continue;
            }
            if (hooks.redrawLastFrame) hooks.redrawLastFrame();
            hooks.sleepFor(16'000'000);
        }
    }
    report();
    out << "movie: completed " << name << '\n' << std::flush;
    return false;
}

} // namespace brackenfold::host
