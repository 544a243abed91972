/*
 * Turns the main loop's game words and movie starts into activities, stamped with the injected
 * clock, and passes each to the client before printing its status line.
 */
#include "brackenfold/presence/RichPresence.hpp"

#include <chrono>
#include <ostream>
#include <utility>

namespace brackenfold::app {

std::uint64_t unixSecondsNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

RichPresence::RichPresence(std::unique_ptr<DiscordClient> client, std::ostream& err,
                           std::function<std::uint64_t()> clock)
    : client_(std::move(client)), err_(err), clock_(std::move(clock)) {}

void RichPresence::frameTaken(const GameWords& words) {
    // An empty result means nothing new to show, so neither the client nor the error stream is
    // touched on that tick.
    if (auto activity = presence_.update(words, clock_())) handOver(*activity);
}

void RichPresence::movieStarted() { handOver(presence_.movieStarted(clock_())); }

void RichPresence::movieFinished() { presence_.movieFinished(); }

void RichPresence::handOver(const DiscordActivity& activity) {
    client_->setActivity(activity);
    err_ << presenceStatusLine(activity) << '\n';
}

} // namespace brackenfold::app
