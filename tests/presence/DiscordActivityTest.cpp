// The activity built from a frame's game words, its SET_ACTIVITY text byte
// for byte, and when the main loop's presence state hands a new one over.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brackenfold/presence/DiscordActivity.hpp"

namespace {

using namespace brackenfold::app;

// These stateHandler values give the details "Playing", "Paused" and "Choosing a location". Rows
// for other states write their value directly.
constexpr std::uint32_t kPlaying = 0x80029C6C;
constexpr std::uint32_t kPaused = 0x80029EF8;
constexpr std::uint32_t kChoosing = 0x8002A128;

// Builds a frame's words with the arguments in the order the tables use. The three counts default
// to 0, which is where "Dragons: 0/10" comes from in rows that leave them out.
GameWords words(std::uint32_t handler, std::uint32_t level, std::uint32_t petal, std::uint32_t dragons = 0,
                std::uint32_t gold = 0, std::uint32_t lives = 0) {
    GameWords f;
    f.stateHandler = handler;
    f.levelId = level;
    f.petal = petal;
    f.dragons = dragons;
    f.goldDragons = gold;
    f.lives = lives;
    return f;
}

TEST(DiscordActivity, FramesGiveTheCommandTextByteForByte) {
    struct Case {
        GameWords frame;
        std::uint64_t start;
        // Only the activity object; the command around it is the same for all rows and is added
        // when comparing.
        std::string json;
    };
    const std::string head = R"({"cmd":"SET_ACTIVITY","args":{"pid":4242,"activity":)";
    const std::string tail = R"(},"nonce":"4242-99"})";
    // The level shown is normally petal + 1, so petal 2 gives "Level 3" and the image
    // "chinatown-3". Bosses take it from levelId instead: 11 to 14 are levels 1 to 4 and 8 is
    // level 5, so levelId 11 shows Level 1 although its petal is 4. Temple shows Level 1 even with
    // petal 9, and neither it nor Destination Select has a large image.
    const std::vector<Case> cases = {
        {words(kPlaying, 1, 2, 7, 12, 3), 1700000000,
         R"({"state":"Chinatown | Level 3","details":"Playing","assets":{"large_image":"chinatown-3",)"
         R"("large_text":"Dragons: 7/10","small_image":"icon","small_text":"Gold Dragons: 12/20 | Lives: 3"},)"
         R"("timestamps":{"start":1700000000}})"},
        {words(kPaused, 6, 9, 10, 20, 1), 0,
         R"({"state":"Temple | Level 1","details":"Paused","assets":{"large_text":"Dragons: 10/10",)"
         R"("small_image":"icon","small_text":"Gold Dragons: 20/20 | Lives: 1"}})"},
        {words(kChoosing, 7, 3, 1, 2, 3), 0,
         R"({"state":"Destination Select","details":"Choosing a location","assets":{"large_text":"Dragons: 1/10",)"
         R"("small_image":"icon","small_text":"Gold Dragons: 2/20 | Lives: 3"}})"},
        {words(0x8002B6B0, 8, 0), 0,
         R"({"state":"Boss | Level 5","details":"Finished a level","assets":{"large_image":"boss-5",)"
         R"("large_text":"Dragons: 0/10","small_image":"icon","small_text":"Gold Dragons: 0/20 | Lives: 0"}})"},
        {words(0x8002BE0C, 11, 4), 0,
         R"({"state":"Boss | Level 1","details":"At the title screen","assets":{"large_image":"boss-1",)"
         R"("large_text":"Dragons: 0/10","small_image":"icon","small_text":"Gold Dragons: 0/20 | Lives: 0"}})"},
        // petal + 1 wraps in 32 bits and prints signed; so do the counts.
        {words(0x8002C22C, 2, 0xFFFFFFFF, 0xFFFFFFFF, 5, 0xFFFFFFFE), 0,
         R"({"state":"Waterfront | Level 0","details":"Finished the game","assets":{"large_image":"waterfront-0",)"
         R"("large_text":"Dragons: -1/10","small_image":"icon","small_text":"Gold Dragons: 5/20 | Lives: -2"}})"},
        {words(0x8002A064, 5, 0x7FFFFFFF), 0,
         R"({"state":"Factory | Level -2147483648","details":"At a diagnostic screen","assets":)"
         R"({"large_image":"factory--2147483648","large_text":"Dragons: 0/10","small_image":"icon",)"
         R"("small_text":"Gold Dragons: 0/20 | Lives: 0"}})"},
        // No known level (0, 9, 10, 15): only the icon; an unknown handler loads.
        {words(0x8002A174, 0, 0, 4), 0,
         R"({"state":"Starting the game...","details":"Debug menu","assets":{"small_image":"icon"}})"},
        {words(0x12345678, 9, 0), 0,
         R"({"state":"Starting the game...","details":"Loading","assets":{"small_image":"icon"}})"},
        {words(kPlaying, 10, 0), 0,
         R"({"state":"Starting the game...","details":"Playing","assets":{"small_image":"icon"}})"},
        {words(kPlaying, 15, 0), 0,
         R"({"state":"Starting the game...","details":"Playing","assets":{"small_image":"icon"}})"},
        {words(kPlaying, 3, 0), 0,
         R"({"state":"Sewers | Level 1","details":"Playing","assets":{"large_image":"sewers-1",)"
         R"("large_text":"Dragons: 0/10","small_image":"icon","small_text":"Gold Dragons: 0/20 | Lives: 0"}})"},
        {words(kPlaying, 4, 1), 0,
         R"({"state":"Rooftops | Level 2","details":"Playing","assets":{"large_image":"rooftops-2",)"
         R"("large_text":"Dragons: 0/10","small_image":"icon","small_text":"Gold Dragons: 0/20 | Lives: 0"}})"},
        {words(kPlaying, 12, 0), 0,
         R"({"state":"Boss | Level 2","details":"Playing","assets":{"large_image":"boss-2",)"
         R"("large_text":"Dragons: 0/10","small_image":"icon","small_text":"Gold Dragons: 0/20 | Lives: 0"}})"},
        {words(kPlaying, 13, 0), 0,
         R"({"state":"Boss | Level 3","details":"Playing","assets":{"large_image":"boss-3",)"
         R"("large_text":"Dragons: 0/10","small_image":"icon","small_text":"Gold Dragons: 0/20 | Lives: 0"}})"},
        {words(kPlaying, 14, 0), 0,
         R"({"state":"Boss | Level 4","details":"Playing","assets":{"large_image":"boss-4",)"
         R"("large_text":"Dragons: 0/10","small_image":"icon","small_text":"Gold Dragons: 0/20 | Lives: 0"}})"},
    };
    for (const Case& c : cases) {
        DiscordActivity activity = buildDiscordActivity(c.frame);
        // Building from a frame never sets a time. The row's start is filled in afterwards, and a
        // start of 0 leaves the whole "timestamps" object out, as every row but the first shows.
        EXPECT_EQ(activity.start, 0u);
        activity.start = c.start;
        EXPECT_EQ(discordSetActivityJson(activity, 4242, "4242-99"), head + c.json + tail);
    }
}

TEST(DiscordActivity, EmptyFieldsEscapesAndOddNumbers) {
    // "state" and "details" are written even when empty, while "assets" and "timestamps" vanish
    // when they would hold nothing.
    EXPECT_EQ(discordSetActivityJson(DiscordActivity{}, 1, "n"),
              R"({"cmd":"SET_ACTIVITY","args":{"pid":1,"activity":{"state":"","details":""}},"nonce":"n"})");

    DiscordActivity a;
    a.state = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x1b\x7f", 15) + "\xc3\xa9";
    // The explicit length keeps the zero byte and what follows; built from the pointer alone, the
    // string would end after "nul".
    a.details = std::string("nul\0end", 7);
    // One filled field is enough to bring "assets" back, holding just that field.
    a.small_text = "only";
    // The largest 64-bit value, which would print as -1 if it were treated as signed. The pid
    // below, in contrast, has to keep its sign.
    a.start = 18446744073709551615ull;
    EXPECT_EQ(discordSetActivityJson(a, -5, "n"),
              "{\"cmd\":\"SET_ACTIVITY\",\"args\":{\"pid\":-5,\"activity\":{\"state\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r"
              "\\u0001\\u001f\\u001b\x7f\xc3\xa9\",\"details\":\"nul\\u0000end\",\"assets\":{\"small_text\":\"only\"},"
              "\"timestamps\":{\"start\":18446744073709551615}}},\"nonce\":\"n\"}");
    // The status line carries the state and details alone, without the counts, images or start.
    EXPECT_EQ(presenceStatusLine(buildDiscordActivity(words(kPlaying, 1, 0))),
              "discord_presence=Chinatown | Level 1 details=Playing");
}

// The steps share one tracker and depend on their order. update() takes the frame's words and the
// current time, and returns an activity only when there is something new to send.
TEST(DiscordActivity, ThePresenceStateSendsOnChangesAndKeepsThePlayingStart) {
    PresenceTracker presence;
    // Nothing was sent before, so the first update always counts as a change, and its time becomes
    // the start.
    auto sent = presence.update(words(kPlaying, 1, 0, 1, 0, 3), 100);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->state, "Chinatown | Level 1");
    EXPECT_EQ(sent->start, 100u);

    // The clock moved from 100 to 105, but time alone is not a change. If the start followed the
    // clock here, a new activity would go out on each tick.
    EXPECT_FALSE(presence.update(words(kPlaying, 1, 0, 1, 0, 3), 105)); // a steady scene sends nothing

    sent = presence.update(words(kPlaying, 1, 0, 2, 0, 3), 110); // a dragon: same level, same start
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->start, 100u);
    // The counts are part of the comparison although they do not restart the time: going from 1
    // dragon to 2 is sent, still with start 100.
    EXPECT_EQ(sent->large_text, "Dragons: 2/10");

    sent = presence.update(words(kPaused, 1, 0, 2, 0, 3), 120);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->details, "Paused");
    // A pause has no running time. The 0 makes the JSON leave the timestamps out, so no elapsed
    // time is given while paused.
    EXPECT_EQ(sent->start, 0u);

    sent = presence.update(words(kPlaying, 1, 0, 2, 0, 3), 130); // after a pause: a new start
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->start, 130u);

    sent = presence.update(words(kPlaying, 1, 1, 2, 0, 3), 140); // the next petal: a new start
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->start, 140u);
    EXPECT_EQ(sent->state, "Chinatown | Level 2");

    // A movie shows the last activity with its own details and start, and
    // is not remembered as the last activity.
    DiscordActivity movie = presence.movieStarted(150);
    EXPECT_EQ(movie.state, "Chinatown | Level 2");
    EXPECT_EQ(movie.large_image, "chinatown-2");
    EXPECT_EQ(movie.details, "Watching a cutscene");
    EXPECT_EQ(movie.start, 150u);
    // The same words as at 140, so nothing is due. Had the movie been stored as the last activity,
    // its different details would have made this a change.
    EXPECT_FALSE(presence.update(words(kPlaying, 1, 1, 2, 0, 3), 155));
    // Starting a movie again without movieFinished() in between still gives the cutscene text.
    EXPECT_EQ(presence.movieStarted(156).details, "Watching a cutscene");

    presence.movieFinished(); // the next tick sends again, with a new start
    sent = presence.update(words(kPlaying, 1, 1, 2, 0, 3), 160);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->start, 160u);
}

TEST(DiscordActivity, AMovieBeforeAnyActivityHasItsOwnText) {
    // Being const, the tracker shows that movieStarted() only builds an activity and changes
    // nothing in the tracker.
    const PresenceTracker presence;
    const DiscordActivity movie = presence.movieStarted(77);
    // With no earlier activity to copy, the state is a fixed text and the level's image and counts
    // are missing. Only the icon and the time passed in, 77, go with it.
    EXPECT_EQ(discordSetActivityJson(movie, 3, "x"),
              R"({"cmd":"SET_ACTIVITY","args":{"pid":3,"activity":{"state":"Orrin Kell Brackenfold",)"
              R"("details":"Watching a cutscene","assets":{"small_image":"icon"},"timestamps":{"start":77}}},)"
              R"("nonce":"x"})");
}

} // namespace
