#pragma once

// Playing one STR movie: decode ahead (at most five frames), show each frame
// at the time its time stamp asks for, stream the sound through its own
// source, skip on a START press, and let the sound finish for at most 2 s.
// The window side (uploading a frame, fitting it 4:3, presenting it with the
// overlay, toasts and notices viewer over it) and the pad come in as hooks,
// so that the host window's playMovie is a thin wrapper and the pacing can
// run on a controlled clock.

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "brackenfold/host/MovieAudioQueue.hpp"
#include "brackenfold/media/StrMovieDecoder.hpp"

namespace brackenfold::host {

// The decoder and the frames decoded ahead of the one shown.
struct MovieFrameQueue {
    static constexpr std::size_t kMaxAhead = 5;
    // Past five frames, decoding goes on while the sound holds less than
    // this much decoded and unplayed (up to kMaxAheadForSound frames): the
    // sound thread keeps feeding it while the player waits for a slow
    // presentation, so a held-up window does not cut the movie's sound.
    static constexpr double kSoundAheadSeconds = 1.5;
    static constexpr std::size_t kMaxAheadForSound = 48;

    std::unique_ptr<media::StrMovieDecoder> decoder;
    std::deque<media::StrVideoFrame> frames;
    bool ended = false;

    // Decodes until five frames wait (more while the sound wants to be
    // further ahead) or the stream ends (then the sound stream is finished);
    // sound chunks go to `audio` on the way.
    void fill(MovieAudioQueue& audio);
    ~MovieFrameQueue();
};

struct MoviePlaybackHooks {
    // Shows a frame whose size and bytes have been checked.
    std::function<void(const media::StrVideoFrame&)> showFrame;
    // Presents the last shown frame again (during the sound's drain).
    std::function<void()> redrawLastFrame;
    std::function<std::uint16_t()> readPad;     // active-low pad word
    std::function<std::int64_t()> now;          // steady clock, nanoseconds
    std::function<void(std::int64_t)> sleepFor; // nanoseconds
    // Told the movie's sound stream once it exists, and null before it
    // goes, so that another thread may pump it meanwhile (and see when it
    // has played out, which may come before the last picture has had its
    // time); may be empty.
    std::function<void(MovieAudioQueue*)> soundStream;
};

inline constexpr std::int64_t kMovieDrainNanoseconds = 2'000'000'000;
// With this many buffers of sound or fewer left (about 54 ms at 37,800 Hz),
// the drain watches for the end every millisecond and redraws no more: a
// redraw on a busy machine could outlast the sound, and the game's sound
// follows the moment the movie's ends.
inline constexpr std::int32_t kMovieEndWatchBuffers = 2;
inline constexpr double kMaxMovieFrameRate = 120.0;

// True when START skipped the movie, false when it played to the end.
// Throws brackenfold::core::Error from the decoder, for a bad frame rate and
// from the sound stream. Messages go to `out` ("movie: playing ", "movie:
// skipped ", "movie: completed ").
bool playMovieStream(const std::string& name, std::vector<std::uint8_t>&& sectors, bool audioEnabled,
                     const std::function<void(std::int64_t)>& progress, const MoviePlaybackHooks& hooks,
                     std::ostream& out);

} // namespace brackenfold::host
