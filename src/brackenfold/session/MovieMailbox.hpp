#pragma once

#include "brackenfold/game/RetailMoviePlayRequest.hpp"

#include <condition_variable>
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

private:
    struct Slot {
        std::optional<game::RetailMoviePlayRequest> request;
        std::uint8_t taken = 0;
        std::uint8_t done = 0;
    };
    void postAndWait(Slot& slot, const game::RetailMoviePlayRequest& request);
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
};

// The disc path to play: backslashes become slashes, and a bare file name is
// looked up in "FE/MOVIES/".
std::string normalizeMoviePath(std::string_view path);

} // namespace brackenfold::app
