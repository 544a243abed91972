#pragma once

// The main loop's side of rich presence in a windowed run: the presence
// state, the client it hands activities to, and the standard-error line
// printed for each activity handed over.

#include "brackenfold/presence/DiscordActivity.hpp"
#include "brackenfold/presence/DiscordClient.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>

namespace brackenfold::app {

// Seconds since the Unix epoch, now.
std::uint64_t unixSecondsNow();

class RichPresence {
public:
    // `clock` gives the current Unix seconds (tests fix it).
    RichPresence(std::unique_ptr<DiscordClient> client, std::ostream& err,
                 std::function<std::uint64_t()> clock = unixSecondsNow);

    // Every presentation tick once a frame was taken from the mailbox, with
    // the last taken frame's game words: hands over a new activity when a
    // word changed.
    void frameTaken(const GameWords& words);
    // When the main loop begins to serve a movie request.
    void movieStarted();
    // When the movie has finished playing.
    void movieFinished();

    DiscordClient& client() { return *client_; }

private:
    void handOver(const DiscordActivity& activity);

    std::unique_ptr<DiscordClient> client_;
    std::ostream& err_;
    std::function<std::uint64_t()> clock_;
    PresenceTracker presence_;
};

} // namespace brackenfold::app
