// Rich presence in run mode: the program plays the sample in a window while a
// stand-in chat client listens on the desktop's socket folder
// ($XDG_RUNTIME_DIR). The level and state words the sample writes every frame
// reach the SET_ACTIVITY text; a build without an application identifier
// never connects and prints no presence line.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "FakeDiscordServer.hpp"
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

// One SET_ACTIVITY text of a level being played, with the numbers that the
// sample's progress decides left open: (pid, dragons, gold dragons, lives,
// start, nonce).
std::regex playingActivity(const std::string& state, const std::string& image) {
    return std::regex(R"re(\{"cmd":"SET_ACTIVITY","args":\{"pid":([0-9]+),"activity":\{"state":")re" + state +
                      R"re(","details":"Playing","assets":\{"large_image":")re" + image +
                      R"re(","large_text":"Dragons: ([0-9]+)/10","small_image":"icon",)re"
                      R"re("small_text":"Gold Dragons: ([0-9]+)/20 \| Lives: ([0-9]+)"\},)re"
                      R"re("timestamps":\{"start":([0-9]+)\}\}\},"nonce":"([0-9]+-[0-9]+)"\})re");
}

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
        std::vector<std::smatch> matches;
    };
    std::vector<Seen> levels = {{"Chinatown \\| Level 1", "chinatown-1", {}},
                                {"Chinatown \\| Level 2", "chinatown-2", {}},
                                {"Boss \\| Level 1", "boss-1", {}}};
    const std::vector<std::string> texts = activities();
    std::size_t next = 0;
    std::string pid, nonce;
    for (const std::string& text : texts) {
        for (std::size_t i = 0; i < levels.size(); ++i) {
            std::smatch match;
            if (!std::regex_match(text, match, playingActivity(levels[i].state, levels[i].image))) continue;
            EXPECT_GE(i + 1, next) << "levels out of order: " << text;
            next = std::max(next, i + 1);
            if (pid.empty()) {
                pid = match[1];
                nonce = match[6];
            }
            EXPECT_EQ(match[1], pid);
            EXPECT_EQ(match[6], nonce);
            EXPECT_EQ(match[4], "3"); // the sample's four lives, as the game counts them
            levels[i].matches.push_back(match);
        }
    }
    for (const Seen& level : levels) {
        ASSERT_FALSE(level.matches.empty()) << level.state << " never reached the chat client; received:\n"
                                            << ::testing::PrintToString(texts) << run.err();
    }
    EXPECT_EQ(nonce.substr(0, nonce.find('-')), pid);
    // A dragon every 90 frames: the second Chinatown petal (frames 60 to 119)
    // sees the first one arrive, and keeps its playing start.
    const std::vector<std::smatch>& second = levels[1].matches;
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second.front()[2], "0");
    EXPECT_EQ(second.back()[2], "1");
    EXPECT_EQ(second.front()[5], second.back()[5]);
    EXPECT_LE(std::stoull(levels[0].matches.front()[5]), std::stoull(second.front()[5]));
    EXPECT_LE(std::stoull(second.front()[5]), std::stoull(levels[2].matches.front()[5]));

    // Standard error: the connection and every activity handed over.
    const std::string err = run.err();
    EXPECT_NE(err.find("discord_rpc=connected pipe=0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("discord_presence=Chinatown | Level 1 details=Playing\n"), std::string::npos) << err;
    EXPECT_NE(err.find("discord_presence=Boss | Level 1 details=Playing\n"), std::string::npos) << err;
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

} // namespace
