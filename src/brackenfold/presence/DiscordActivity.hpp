#pragma once

// What the chat client shows about the game: the activity record, how it
// follows from the game-state words of a published frame, the SET_ACTIVITY
// command text, and the main loop's presence state that decides when a new
// activity is handed to the client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackenfold::app {

// The six game words of a published frame that the activity follows.
struct GameWords {
    std::uint32_t stateHandler = 0;
    std::uint32_t levelId = 0;
    std::uint32_t petal = 0;
    std::uint32_t dragons = 0;
    std::uint32_t goldDragons = 0;
    std::uint32_t lives = 0;
};

struct DiscordActivity {
    std::string state;       // first line: the level, or a starting text
    std::string details;     // second line: what the player is doing
    std::string large_image; // level picture key
    std::string large_text;  // dragon count
    std::string small_image; // "icon"
    std::string small_text;  // gold dragons and lives
    std::uint64_t start = 0; // Unix seconds; 0 shows no elapsed time

    friend bool operator==(const DiscordActivity&, const DiscordActivity&) = default;
};

struct LevelPresence {
    std::string_view name;
    std::optional<std::string_view> imageKey;
    std::int32_t number = 0;
};

// The level the game words name, or nothing for an unknown kind.
std::optional<LevelPresence> describeLevel(const GameWords& words);

// The details text for a game state routine ("Loading" for unknown ones).
std::string_view describeState(std::uint32_t stateHandler);

// The activity for the game words, with `start` 0.
DiscordActivity buildDiscordActivity(const GameWords& words);

// Escapes bytes for a JSON string literal; bytes from 0x7F up pass unchanged.
std::string jsonEscape(std::string_view text);

// The SET_ACTIVITY command as sent in a frame.
std::string discordSetActivityJson(const DiscordActivity& activity, std::int32_t processId, std::string_view nonce);

// The standard-error line printed for every activity handed over:
// "discord_presence=<state> details=<details>".
std::string presenceStatusLine(const DiscordActivity& activity);

// The main loop's presence state for one run. It compares the six game
// words of each newly taken frame with the last sent ones and answers the
// activity to hand to the client, if any; movies get their own activity.
class PresenceTracker {
public:
    // For every presentation tick once a frame was taken: the activity to
    // send when a game word changed, else nothing.
    std::optional<DiscordActivity> update(const GameWords& words, std::uint64_t nowUnixSeconds);

    // When the main loop begins to serve a movie request.
    DiscordActivity movieStarted(std::uint64_t nowUnixSeconds) const;

    // When a movie has finished playing: the next tick sends again.
    void movieFinished();

private:
    static constexpr std::uint32_t kUnset = 0xFFFFFFFF;
    std::uint32_t stateHandler_ = kUnset;
    std::uint32_t levelId_ = kUnset;
    std::uint32_t petal_ = kUnset;
    std::uint32_t dragons_ = kUnset;
    std::uint32_t goldDragons_ = kUnset;
    std::uint32_t lives_ = kUnset;
    std::optional<DiscordActivity> lastActivity_;
    bool wasPlaying_ = false;
    std::uint64_t playingStart_ = 0;
};

} // namespace brackenfold::app
