/*
 * Turns six game words into the text and pictures of a chat activity, and that activity into
 * command JSON. Two tables map level ids and state handlers to words, and buildDiscordActivity
 * joins both results. PresenceTracker sits on top: it remembers the last words, suppresses repeats
 * and chooses the start time. A movie is announced by movieStarted and must be followed by
 * movieFinished, or unchanged words would leave the cutscene text showing.
 */
#include "brackenfold/presence/DiscordActivity.hpp"

#include <array>

namespace brackenfold::app {

namespace {

// One known level id. A nonzero fixedNumber overrides the petal, so id 8 is number 5 whatever the
// petal holds, while id 1 with petal 2 gives number 3.
struct LevelRow {
    std::uint32_t levelId;
    std::string_view name;
    std::string_view imageKey; // empty: none
    std::int32_t fixedNumber;  // 0: petal + 1
};

constexpr std::array<LevelRow, 12> kLevels = {{
    {1, "Chinatown", "chinatown", 0},
    {2, "Waterfront", "waterfront", 0},
    {3, "Sewers", "sewers", 0},
    {4, "Rooftops", "rooftops", 0},
    {5, "Factory", "factory", 0},
    {6, "Temple", "", 1},
    {7, "Destination Select", "", 1},
    {8, "Boss", "boss", 5},
    {11, "Boss", "boss", 1},
    {12, "Boss", "boss", 2},
    {13, "Boss", "boss", 3},
    {14, "Boss", "boss", 4},
}};

struct StateRow {
    std::uint32_t handler;
    std::string_view details;
};

constexpr std::array<StateRow, 8> kStates = {{
    {0x80029C6C, "Playing"},
    {0x80029EF8, "Paused"},
    {0x8002A064, "At a diagnostic screen"},
    {0x8002A128, "Choosing a location"},
    {0x8002A174, "Debug menu"},
    {0x8002B6B0, "Finished a level"},
    {0x8002BE0C, "At the title screen"},
    {0x8002C22C, "Finished the game"},
}};

constexpr std::uint32_t kDestinationSelect = 7;
constexpr std::string_view kPlaying = "Playing";

// Writes one member unless its text is empty. `first` is shared by the calls for one object, so a
// comma comes only between members really written, even when the leading ones are skipped.
void appendAsset(std::string& out, bool& first, std::string_view key, const std::string& text) {
    if (text.empty()) return;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":\"";
    out += jsonEscape(text);
    out += '"';
}

} // namespace

// The returned views point into kLevels' string literals, so they stay valid for the whole run.
std::optional<LevelPresence> describeLevel(const GameWords& words) {
    for (const LevelRow& row : kLevels) {
        if (row.levelId != words.levelId) continue;
        LevelPresence level;
        level.name = row.name;
        if (!row.imageKey.empty()) level.imageKey = row.imageKey;
        // The addition is unsigned, so a petal of 0xFFFFFFFF wraps to 0 instead of overflowing.
        level.number = row.fixedNumber != 0 ? row.fixedNumber
                                            : static_cast<std::int32_t>(static_cast<std::uint32_t>(words.petal + 1u));
        return level;
    }
    return std::nullopt;
}

std::string_view describeState(std::uint32_t stateHandler) {
    for (const StateRow& row : kStates) {
        if (row.handler == stateHandler) return row.details;
    }
    return "Loading";
}

// With level 1, petal 2 and 4 dragons the state is "Chinatown | Level 3", the large text "Dragons:
// 4/10" and the large image "chinatown-3". An unknown level keeps the starting text and leaves the
// large fields and small text empty. Counts are shown as signed, so 0xFFFFFFFF reads -1.
DiscordActivity buildDiscordActivity(const GameWords& words) {
    DiscordActivity activity;
    activity.state = "Starting the game...";
    activity.small_image = "icon";
    if (const auto level = describeLevel(words)) {
        const std::string number = std::to_string(level->number);
        activity.state = words.levelId == kDestinationSelect ? std::string(level->name)
                                                             : std::string(level->name) + " | Level " + number;
        activity.large_text = "Dragons: " + std::to_string(static_cast<std::int32_t>(words.dragons)) + "/10";
        if (level->imageKey) activity.large_image = std::string(*level->imageKey) + "-" + number;
        activity.small_text = "Gold Dragons: " + std::to_string(static_cast<std::int32_t>(words.goldDragons)) +
                              "/20 | Lives: " + std::to_string(static_cast<std::int32_t>(words.lives));
    }
    // Set outside the level branch, so the details follow the state handler even when the level is
    // unknown.
    activity.details = std::string(describeState(words.stateHandler));
    return activity;
}

std::string jsonEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out;
}

// The nonce is inserted without escaping, so it must hold no quotes, backslashes or control
// characters. State and details are written even when empty, while assets and timestamps are left
// out when they have nothing to say.
std::string discordSetActivityJson(const DiscordActivity& activity, std::int32_t processId, std::string_view nonce) {
    std::string out = "{\"cmd\":\"SET_ACTIVITY\",\"args\":{\"pid\":";
    out += std::to_string(processId);
    out += ",\"activity\":{\"state\":\"";
    out += jsonEscape(activity.state);
    out += "\",\"details\":\"";
    out += jsonEscape(activity.details);
    out += '"';
    if (!activity.large_image.empty() || !activity.large_text.empty() || !activity.small_image.empty() ||
        !activity.small_text.empty()) {
        out += ",\"assets\":{";
        bool first = true;
        appendAsset(out, first, "large_image", activity.large_image);
        appendAsset(out, first, "large_text", activity.large_text);
        appendAsset(out, first, "small_image", activity.small_image);
        appendAsset(out, first, "small_text", activity.small_text);
        out += '}';
    }
    if (activity.start != 0) {
        out += ",\"timestamps\":{\"start\":";
        out += std::to_string(activity.start);
        out += '}';
    }
    // Closes activity and args; the nonce belongs to the outer object, beside cmd.
    out += "}},\"nonce\":\"";
    out += nonce;
    out += "\"}";
    return out;
}

std::string presenceStatusLine(const DiscordActivity& activity) {
    return "discord_presence=" + activity.state + " details=" + activity.details;
}

std::optional<DiscordActivity> PresenceTracker::update(const GameWords& words, std::uint64_t nowUnixSeconds) {
    if (words.stateHandler == stateHandler_ && words.levelId == levelId_ && words.petal == petal_ &&
        words.dragons == dragons_ && words.goldDragons == goldDragons_ && words.lives == lives_) {
        return std::nullopt;
    }
    // Must be worked out before the fields below take the new words, or it would be true every
    // time.
    const bool sameLevel = words.levelId == levelId_ && words.petal == petal_;
    stateHandler_ = words.stateHandler;
    levelId_ = words.levelId;
    petal_ = words.petal;
    dragons_ = words.dragons;
    goldDragons_ = words.goldDragons;
    lives_ = words.lives;

    DiscordActivity activity = buildDiscordActivity(words);
    const bool playing = activity.details == kPlaying;
    if (playing) {
        // The clock restarts on entering play or changing level, not on other changes. Play begun
        // at 1000 still has start 1000 when a dragon is taken at 1060; after a pause, play resumed
        // at 1200 starts from 1200.
        if (!(wasPlaying_ && sameLevel)) playingStart_ = nowUnixSeconds;
        activity.start = playingStart_;
    }
    wasPlaying_ = playing;
    lastActivity_ = activity;
    return activity;
}

// Keeps the last level text and pictures and replaces just the details and start. The result is
// not stored, so a following movie again builds on the game's own activity.
DiscordActivity PresenceTracker::movieStarted(std::uint64_t nowUnixSeconds) const {
    DiscordActivity activity;
    if (lastActivity_) {
        activity = *lastActivity_;
    } else {
        activity.state = "Orrin Kell Brackenfold";
        activity.small_image = "icon";
    }
    activity.details = "Watching a cutscene";
    activity.start = nowUnixSeconds;
    return activity;
}

void PresenceTracker::movieFinished() {
    // Unset words differ from the next real frame, which forces a send. The level no longer
    // matches either, so play after a movie gets a new start time.
    stateHandler_ = levelId_ = petal_ = dragons_ = goldDragons_ = lives_ = kUnset;
}

} // namespace brackenfold::app
