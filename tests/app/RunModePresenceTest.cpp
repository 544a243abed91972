// Rich presence in run mode: the program plays the sample in a window while a
// stand-in chat client listens on the desktop's socket folder
// ($XDG_RUNTIME_DIR). The level and state words the sample writes every frame
// reach the SET_ACTIVITY text; a build without an application identifier
// never connects and prints no presence line.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/FakeDiscordServer.hpp"
#include "RunModeSupport.hpp"

namespace {

using namespace runmode;
using discordtest::FakeDiscordServer;
using discordtest::Frame;

const std::string kPresenceDisc = std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-presence.cue";

class RunModePresenceTest : public RunModeTest {
protected:
    void SetUp() override {
        RunModeTest::SetUp();
        if (IsSkipped()) return;
        runtime = temp.path() / "xdg";
        fs::create_directories(runtime);
        chat.emplace(runtime, "discord-ipc-0");
    }
    void TearDown() override { chat.reset(); }

    // The activities the chat client received, in order.
    std::vector<std::string> activities() {
        std::vector<std::string> texts;
        for (const Frame& frame : chat->frames()) {
            if (frame.opcode == 1) texts.push_back(frame.payload);
        }
        return texts;
    }

    fs::path runtime;
    std::optional<FakeDiscordServer> chat;
};

// The digits of `text` where `shape` has a '#' (one or more digits each), in
// order; nothing when the text has another shape.
std::optional<std::vector<std::string>> digitsOf(std::string_view text, std::string_view shape) {
    std::vector<std::string> digits;
    std::size_t at = 0;
    for (const char c : shape) {
        if (c != '#') {
            if (at >= text.size() || text[at] != c) return std::nullopt;
            ++at;
            continue;
        }
        const std::size_t begin = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == begin) return std::nullopt;
        digits.emplace_back(text.substr(begin, at - begin));
    }
    if (at != text.size()) return std::nullopt;
    return digits;
}

// One SET_ACTIVITY text of a level being played, with the numbers that the
// sample's progress decides left open: pid, dragons, gold dragons, lives,
// start, and the nonce's two numbers.
std::string playingActivity(const std::string& state, const std::string& image) {
    return R"({"cmd":"SET_ACTIVITY","args":{"pid":#,"activity":{"state":")" + state +
           R"(","details":"Playing","assets":{"large_image":")" + image +
           R"(","large_text":"Dragons: #/10","small_image":"icon","small_text":"Gold Dragons: #/20 | Lives: #"},)"
           R"("timestamps":{"start":#}}},"nonce":"#-#"})";
}
enum Field { kPid, kDragons, kGoldDragons, kLives, kStart, kNoncePid, kNonceTime };

TEST_F(RunModePresenceTest, TheSamplesLevelAndStateReachTheChatClientsActivity) {
    Program run(runArguments(kPresenceDisc), temp.path(), display->name(),
                writeWaveConfig(temp.path(), temp.path() / "played.wav"), BRACKENFOLD_PRESENCE_EXECUTABLE,
                {{"XDG_RUNTIME_DIR", runtime.string()}});
    // The game stops by itself after 150 frames: both petals of Chinatown,
    // then the boss.
    const std::optional<int> status = run.wait(120s);
    ASSERT_TRUE(status) << run.err();
    EXPECT_EQ(*status, 0) << run.err();
    EXPECT_NE(run.out().find("guest_stop="), std::string::npos) << run.out();

    const std::vector<Frame> frames = chat->frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].opcode, 0u);
    EXPECT_EQ(frames[0].payload,
              std::string(R"({"v":1,"client_id":")") + BRACKENFOLD_TEST_DISCORD_APPLICATION_ID + R"("})");
    EXPECT_EQ(chat->connections(), 1);

    // Each level the sample entered, in the order it played them, each with
    // the program's pid and its one nonce; a new level or petal starts a new
    // playing time, a dragon collected on the same petal keeps it.
    struct Seen {
        std::string state, image;
        std::vector<std::vector<std::string>> activities;
    };
    std::vector<Seen> levels = {{"Chinatown | Level 1", "chinatown-1", {}},
                                {"Chinatown | Level 2", "chinatown-2", {}},
                                {"Boss | Level 1", "boss-1", {}}};
    const std::vector<std::string> texts = activities();
    std::size_t next = 0;
    std::string pid, nonce;
    for (const std::string& text : texts) {
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const auto numbers = digitsOf(text, playingActivity(levels[i].state, levels[i].image));
            if (!numbers) continue;
            const std::vector<std::string>& n = *numbers;
            EXPECT_GE(i + 1, next) << "levels out of order: " << text;
            next = std::max(next, i + 1);
            if (pid.empty()) {
                pid = n[kPid];
                nonce = n[kNoncePid] + "-" + n[kNonceTime];
            }
            EXPECT_EQ(n[kPid], pid);
            EXPECT_EQ(n[kNoncePid] + "-" + n[kNonceTime], nonce);
            EXPECT_EQ(n[kLives], "3"); // the sample's four lives, as the game counts them
            levels[i].activities.push_back(n);
        }
    }
    for (const Seen& level : levels) {
        ASSERT_FALSE(level.activities.empty()) << level.state << " never reached the chat client; received:\n"
                                               << ::testing::PrintToString(texts) << run.err();
    }
    EXPECT_EQ(nonce.substr(0, nonce.find('-')), pid);
    // A dragon every 90 frames: the second Chinatown petal (frames 60 to 119)
    // sees the first one arrive, and keeps its playing start.
    const std::vector<std::vector<std::string>>& second = levels[1].activities;
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second.front()[kDragons], "0");
    EXPECT_EQ(second.back()[kDragons], "1");
    EXPECT_EQ(second.front()[kStart], second.back()[kStart]);
    EXPECT_LE(std::stoull(levels[0].activities.front()[kStart]), std::stoull(second.front()[kStart]));
    EXPECT_LE(std::stoull(second.front()[kStart]), std::stoull(levels[2].activities.front()[kStart]));

    // Standard error: the connection and every activity handed over.
    const std::string err = run.err();
    EXPECT_NE(err.find("discord_rpc=connected pipe=0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("discord_presence=Chinatown | Level 1 details=Playing\n"), std::string::npos) << err;
    EXPECT_NE(err.find("discord_presence=Boss | Level 1 details=Playing\n"), std::string::npos) << err;
    // The sample's movie is handed over too (the chat client may already
    // have the next activity by the time it reads, so only the line counts).
    EXPECT_NE(err.find(" details=Watching a cutscene\n"), std::string::npos) << err;
}

TEST_F(RunModePresenceTest, AProgramWithoutAnApplicationIdentifierNeverConnects) {
    if (BRACKENFOLD_CONFIGURED_DISCORD_APPLICATION_ID != 0) GTEST_SKIP() << "this build has an application identifier";
    Program run(runArguments(kBreakAfter90), temp.path(), display->name(),
                writeWaveConfig(temp.path(), temp.path() / "played.wav"), BRACKENFOLD_EXECUTABLE,
                {{"XDG_RUNTIME_DIR", runtime.string()}});
    const std::optional<int> status = run.wait(120s);
    ASSERT_TRUE(status) << run.err();
    EXPECT_EQ(*status, 0) << run.err();
    EXPECT_EQ(chat->connections(), 0);
    EXPECT_EQ(run.err().find("discord_"), std::string::npos) << run.err();
}

// "discord_rich_presence=0" in the launcher settings file: no client, even
// in a program that has an identifier.
TEST_F(RunModePresenceTest, TheSettingsFileSwitchesRichPresenceOff) {
    shelltest::writeFile(temp.path() / "root" / "brackenfold.ini",
                         "[launcher]\ngame_directory=" + std::string(BRACKENFOLD_SAMPLE_DIR) +
                             "\nsixty_hz=0\nwidescreen=0\nfullscreen=0\ndiscord_rich_presence=0\n"
                             "render_width=640\nrender_height=480\nwindow_width=640\nwindow_height=480\n");
    Program run(runArguments(kBreakAfter90), temp.path(), display->name(),
                writeWaveConfig(temp.path(), temp.path() / "played.wav"), BRACKENFOLD_PRESENCE_EXECUTABLE,
                {{"XDG_RUNTIME_DIR", runtime.string()}});
    const std::optional<int> status = run.wait(120s);
    ASSERT_TRUE(status) << run.err();
    EXPECT_EQ(*status, 0) << run.err();
    EXPECT_NE(run.out().find("guest_stop="), std::string::npos) << run.out();
    EXPECT_EQ(chat->connections(), 0);
    EXPECT_EQ(run.err().find("discord_"), std::string::npos) << run.err();
}

} // namespace

namespace {

// A chat client that closes every connection right after the handshake (as
// the real one does for an unknown application identifier): the program
// waits its 5 s before each new attempt, so at most 3 connections fall in
// 10 s, and standard error says so once, not once per attempt.
TEST_F(RunModePresenceTest, ARefusingChatClientIsTriedEveryFiveSecondsAndReportedOnce) {
    chat->setHandshakeAnswer(discordtest::HandshakeAnswer::CloseFrame);
    Program run(runArguments(std::string(BRACKENFOLD_SAMPLE_DIR) + "/brackenfold-sample.cue"), temp.path(),
                display->name(), writeWaveConfig(temp.path(), temp.path() / "played.wav"),
                BRACKENFOLD_PRESENCE_EXECUTABLE, {{"XDG_RUNTIME_DIR", runtime.string()}});
    ASSERT_TRUE(chat->waitForConnections(3, 60s)) << run.err();
    EXPECT_TRUE(run.running()) << run.err();
    const auto accepted = chat->acceptTimes();
    const auto refused = chat->refusalTimes();
    ASSERT_GE(refused.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_GE(accepted[k + 1] - refused[k], 5s) << "attempt " << k + 2 << " came early";
    }
    EXPECT_GE(accepted[2] - accepted[0], 10s);
    for (const Frame& frame : chat->frames()) EXPECT_EQ(frame.opcode, 0u) << "only handshakes, never an activity";

    // The second refusal was read before the third attempt began.
    const std::string err = run.err();
    const auto count = [&err](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("discord_rpc=connected pipe=0\n"), 1u) << err;
    EXPECT_EQ(count("discord_rpc=disconnected\n"), 1u) << err;
}

} // namespace
