#pragma once

#include "brackenfold/game/RetailMoviePlayRequest.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brackenfold::app {

// The guest thread hands a fade-to-black, prepare-black or play request to
// the main thread and blocks until the main thread completes it. Only the
// guest thread posts, so at most one request is outstanding at a time.
class MovieMailbox {
public:
    // Guest side: each call blocks until the main thread completes it.
    void onMovieFadeToBlack();
    void onMoviePrepareBlack(const game::RetailMoviePlayRequest& request);
    void onMoviePlay(const game::RetailMoviePlayRequest& request);
    // The same, calling `whileWaiting` (with no lock held) every few
    // milliseconds until the main thread completes it.
    void onMoviePlay(const game::RetailMoviePlayRequest& request, const std::function<void()>& whileWaiting);

    // Held by whichever thread uses the sound processor while a request
    // waits: the main thread and its sound thread render it for the fade and
    // the movie's time, the guest thread copies it for a quick save taken
    // meanwhile (and lets go before the save is written). The guest takes it
    // once more when its wait ends, so that a render begun while it waited
    // is over before it goes on.
    std::mutex& soundProcessorLock() { return soundProcessorLock_; }

    // The number (from 1, one per request posted) of the request the guest
    // waits in, from the moment it is posted until it is completed; 0 when
    // the guest waits in none (or the mailbox is shut down). Never blocks on
    // the main thread: the sound thread asks it to begin the fade before the
    // main thread has come round to the request.
    std::uint64_t waitingRequest();

    // Main side: never block. Each request is taken once.
    bool takeFadeBlackRequest();
    void completeFadeBlack();
    std::optional<game::RetailMoviePlayRequest> takePrepareBlackRequest();
    void completePrepareBlack();
    std::optional<game::RetailMoviePlayRequest> takePlayRequest();
    void completePlay();

    // Ends every wait, now and later: the session is stopping the guest and
    // nobody will complete its request.
    void shutdown();

    // Whether the main thread, before completing the last play request,
    // started the sound output with the sound processor's own sound (the
    // guest then need not mix the output's lead at once).
    void setSoundPrimedAfterPlay(bool primed) { soundPrimedAfterPlay_ = primed; }
    bool soundPrimedAfterPlay() const { return soundPrimedAfterPlay_; }

private:
    struct Slot {
        std::optional<game::RetailMoviePlayRequest> request;
        std::uint8_t taken = 0;
        std::uint8_t done = 0;
    };
    void postAndWait(Slot& slot, const game::RetailMoviePlayRequest& request,
                     const std::function<void()>* whileWaiting = nullptr);
    // The end of a wait: the sound processor is the guest's again once a
    // render under way has finished.
    void leaveSoundProcessor();
    std::optional<game::RetailMoviePlayRequest> take(Slot& slot);
    void complete(Slot& slot);

    std::mutex mutex_;
    std::condition_variable changed_;
    Slot prepare_;
    Slot play_;
    std::uint8_t fadeRequested_ = 0;
    std::uint8_t fadeTaken_ = 0;
    std::uint8_t fadeDone_ = 0;
    std::uint8_t shutdown_ = 0;
    std::uint64_t requestsPosted_ = 0;
    std::mutex soundProcessorLock_;
    std::atomic<bool> soundPrimedAfterPlay_{false};
};

// The disc path to play: backslashes become slashes, and a bare file name is
// looked up in "FE/MOVIES/".
std::string normalizeMoviePath(std::string_view path);

} // namespace brackenfold::app
