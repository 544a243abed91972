/*
 * Hands requests from a thread that blocks to a thread that polls, using one mutex and one
 * condition variable. A post stores the request, clears its taken and done marks and raises the
 * counter under mutex_, then sleeps until done or shutdown_ is set. The polling side takes the
 * request, serves it with no lock held here, and then completes it, which wakes the poster. The
 * poster clears its own request and passes once through the sound processor lock before returning.
 */
#include "brackenfold/session/MovieMailbox.hpp"

#include <algorithm>
#include <chrono>

namespace brackenfold::app {

void MovieMailbox::onMovieFadeToBlack() {
    {
        std::unique_lock lock(mutex_);
        fadeRequested_ = 1;
        fadeTaken_ = 0;
        fadeDone_ = 0;
        ++requestsPosted_;
        changed_.notify_one();
        changed_.wait(lock, [this] { return fadeDone_ != 0 || shutdown_ != 0; });
        fadeRequested_ = 0;
    }
    // mutex_ is released by the inner scope first. Otherwise a thread that held the sound
    // processor lock and called waitingRequest() would deadlock with this one.
    leaveSoundProcessor();
}

void MovieMailbox::leaveSoundProcessor() { const std::lock_guard lock(soundProcessorLock_); }

std::uint64_t MovieMailbox::waitingRequest() {
    std::lock_guard lock(mutex_);
    if (shutdown_ != 0) return 0;
    // Tests done, not taken, so a request being served still counts as waiting. Every post raises
    // the counter first, so the number returned is never 0 for a waiting request.
    const bool waiting = (fadeRequested_ != 0 && fadeDone_ == 0) || (prepare_.request && prepare_.done == 0) ||
                         (play_.request && play_.done == 0);
    return waiting ? requestsPosted_ : 0;
}

void MovieMailbox::onMoviePrepareBlack(const game::RetailMoviePlayRequest& request) {
    postAndWait(prepare_, request);
}

void MovieMailbox::onMoviePlay(const game::RetailMoviePlayRequest& request) {
    postAndWait(play_, request);
}

void MovieMailbox::onMoviePlay(const game::RetailMoviePlayRequest& request, const std::function<void()>& whileWaiting) {
    postAndWait(play_, request, &whileWaiting);
}

void MovieMailbox::postAndWait(Slot& slot, const game::RetailMoviePlayRequest& request,
                               const std::function<void()>* whileWaiting) {
    std::unique_lock lock(mutex_);
    slot.request = request;
    slot.taken = 0;
    slot.done = 0;
    ++requestsPosted_;
    changed_.notify_one();
    const auto finished = [this, &slot] { return slot.done != 0 || shutdown_ != 0; };
    // A null pointer and an empty std::function both take the plain wait, since calling an empty
    // one would throw.
    if (whileWaiting == nullptr || !*whileWaiting) {
        changed_.wait(lock, finished);
    } else {
        // wait_for returns the predicate, so false means 5 ms passed with the request unfinished.
        // The lock is dropped around the callback so that the other side can take and complete
        // meanwhile; a completion then is seen at the next check.
        while (!changed_.wait_for(lock, std::chrono::milliseconds(5), finished)) {
            lock.unlock();
            (*whileWaiting)();
            lock.lock();
        }
    }
    // Cleared under the same lock, so a wait ended by shutdown leaves nothing for a later take.
    slot.request.reset();
    lock.unlock();
    leaveSoundProcessor();
}

bool MovieMailbox::takeFadeBlackRequest() {
    std::lock_guard lock(mutex_);
    if (fadeRequested_ != 0 && fadeTaken_ == 0) {
        fadeTaken_ = 1;
        return true;
    }
    return false;
}

void MovieMailbox::completeFadeBlack() {
    std::lock_guard lock(mutex_);
    fadeDone_ = 1;
    changed_.notify_one();
}

std::optional<game::RetailMoviePlayRequest> MovieMailbox::take(Slot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.request && slot.taken == 0) {
        slot.taken = 1;
        // Returns a copy; the slot keeps its request because waitingRequest() still reads it until
        // completion.
        return slot.request;
    }
    return std::nullopt;
}

void MovieMailbox::complete(Slot& slot) {
    std::lock_guard lock(mutex_);
    slot.done = 1;
    changed_.notify_one();
}

void MovieMailbox::shutdown() {
    std::lock_guard lock(mutex_);
    // Nothing here clears this flag, so a request posted later returns without being served.
    shutdown_ = 1;
    changed_.notify_all();
}

std::optional<game::RetailMoviePlayRequest> MovieMailbox::takePrepareBlackRequest() { return take(prepare_); }
void MovieMailbox::completePrepareBlack() { complete(prepare_); }
std::optional<game::RetailMoviePlayRequest> MovieMailbox::takePlayRequest() { return take(play_); }
void MovieMailbox::completePlay() { complete(play_); }

std::string normalizeMoviePath(std::string_view path) {
    std::string result(path);
    std::replace(result.begin(), result.end(), '\\', '/');
    // Tested after the replacement, so "A\B.STR" counts as having a directory and becomes
    // "A/B.STR", while "B.STR" becomes "FE/MOVIES/B.STR".
    if (result.find('/') == std::string::npos) {
        result.insert(0, "FE/MOVIES/");
    }
    return result;
}

} // namespace brackenfold::app
