// The rich-presence client against a chat-client stand-in on a local socket:
// handshake, READY, the SET_ACTIVITY frames, pings, close frames, oversized
// frames, the write time-out, reconnection and its status lines. The suite
// also runs under ThreadSanitizer (scripts/test-tsan).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/FakeDiscordServer.hpp"
#include "support/TestFiles.hpp"
#include "brackenfold/presence/DiscordClient.hpp"
#include "brackenfold/presence/RichPresence.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brackenfold::app;
using discordtest::FakeDiscordServer;
using discordtest::Frame;
using discordtest::StatusLines;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kAppId = 123456789012345678ull;
const std::string kConnected3 = "discord_rpc=connected pipe=3";
const std::string kConnected0 = "discord_rpc=connected pipe=0";
const std::string kDisconnected = "discord_rpc=disconnected";

DiscordActivity activity(const std::string& state, const std::string& details = "Playing") {
    DiscordActivity a;
    a.state = state;
    a.details = details;
    a.small_image = "icon";
    a.start = 1700000000;
    return a;
}

// The nonce the client put into a SET_ACTIVITY frame.
std::string nonceOf(const std::string& payload) {
    const std::string key = "\"nonce\":\"";
    const auto at = payload.rfind(key);
    if (at == std::string::npos || payload.size() < at + key.size() + 2) return {};
    return payload.substr(at + key.size(), payload.size() - at - key.size() - 2);
}

std::vector<Frame> framesWith(const std::vector<Frame>& frames, std::uint32_t opcode) {
    std::vector<Frame> out;
    for (const Frame& f : frames) {
        if (f.opcode == opcode) out.push_back(f);
    }
    return out;
}

long countOf(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

class DiscordClientTest : public brackenfold::test::TempDirFixture<> {
protected:
    StatusLines status;

    DiscordClientSettings settings(std::uint32_t intervalMs = 200) {
        DiscordClientSettings s;
        s.applicationId = kAppId;
        s.reconnectIntervalMs = intervalMs;
        s.socketDirectories = {dir};
        s.statusSink = status.sink();
        return s;
    }
    std::unique_ptr<FakeDiscordServer> server(int digit) {
        return std::make_unique<FakeDiscordServer>(dir, "discord-ipc-" + std::to_string(digit));
    }
    // The frames on the given connection that carry an activity.
    static std::vector<Frame> activitiesOn(const std::vector<Frame>& frames, int connection) {
        std::vector<Frame> out;
        for (const Frame& f : framesWith(frames, kDiscordOpFrame)) {
            if (f.connection == connection) out.push_back(f);
        }
        return out;
    }
};

TEST_F(DiscordClientTest, HandshakeReadyAndActivitiesOnTheFirstAnsweringDigit) {
    // Digit 0: a socket nobody listens on any more; 1: a plain file; 2: nothing.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir / "discord-ipc-0").string();
        std::copy(path.begin(), path.end(), address.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    brackenfold::test::writeFile(dir / "discord-ipc-1", {});
    auto chat = server(3);
    chat->setAnswerReady(false);

    DiscordClient client(settings());
    ASSERT_TRUE(client.workerRunning());
    ASSERT_TRUE(chat->waitForFrames(1));
    EXPECT_EQ(chat->frames()[0].opcode, kDiscordOpHandshake);
    EXPECT_EQ(chat->frames()[0].payload, R"({"v":1,"client_id":"123456789012345678"})");
    ASSERT_TRUE(status.waitForCount(kConnected3, 1));

    // Before READY an activity stays pending.
    client.setActivity(activity("Temple | Level 1"));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(chat->frames().size(), 1u);
    chat->send(kDiscordOpFrame, discordtest::kReadyPayload);
    ASSERT_TRUE(chat->waitForFrames(2));

    const Frame first = chat->frames()[1];
    EXPECT_EQ(first.opcode, kDiscordOpFrame);
    const std::string nonce = nonceOf(first.payload);
    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(nonce.rfind(pid + "-", 0), 0u) << first.payload;
    EXPECT_EQ(nonce.find_first_not_of("0123456789", pid.size() + 1), std::string::npos) << nonce;
    EXPECT_EQ(first.payload, R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + pid +
                                 R"(,"activity":{"state":"Temple | Level 1","details":"Playing",)"
                                 R"("assets":{"small_image":"icon"},"timestamps":{"start":1700000000}}},"nonce":")" +
                                 nonce + "\"}");

    // The next activity goes out at once, with the same nonce.
    client.setActivity(activity("Boss | Level 5", "Paused"));
    ASSERT_TRUE(chat->waitForFrames(3));
    EXPECT_EQ(chat->frames()[2].payload,
              discordSetActivityJson(activity("Boss | Level 5", "Paused"), ::getpid(), nonce));
    EXPECT_EQ(status.lines(), std::vector<std::string>{kConnected3});
}

TEST_F(DiscordClientTest, PingsAreAnsweredWithTheSamePayload) {
    auto chat = server(0);
    DiscordClient client(settings());
    ASSERT_TRUE(chat->waitForFrames(1));
    const std::string payload = std::string("{\"nonce\":\"p\0\xff\"}", 15);
    chat->send(kDiscordOpPing, payload);
    chat->send(kDiscordOpPing, "");
    ASSERT_TRUE(chat->waitFor([](const std::vector<Frame>& f) { return framesWith(f, kDiscordOpPong).size() == 2; }));
    const auto pongs = framesWith(chat->frames(), kDiscordOpPong);
    EXPECT_EQ(pongs[0].payload, payload);
    EXPECT_EQ(pongs[1].payload, "");
    EXPECT_EQ(status.lines(), std::vector<std::string>{kConnected0});
}

// A close frame, a dropped socket and an oversized header each end the
// connection with one status line; the client connects again, and after the
// new READY the last activity is shown again without a new setActivity.
TEST_F(DiscordClientTest, DroppedConnectionsReconnectAndShowTheLastActivityAgain) {
    auto chat = server(0);
    DiscordClient client(settings());
    const DiscordActivity shown = activity("Sewers | Level 2");
    client.setActivity(shown);
    ASSERT_TRUE(chat->waitFor([](const std::vector<Frame>& f) { return activitiesOn(f, 1).size() == 1; }));

    std::vector<std::uint8_t> oversized = discordtest::encodeFrame(kDiscordOpFrame, "");
    oversized[4] = 0x01; // 0x1000001 bytes announced
    oversized[7] = 0x01;
    const std::vector<std::function<void()>> drops = {
        [&] { chat->send(kDiscordOpClose, R"({"code":1000,"message":"bye"})"); },
        [&] { chat->dropClient(); },
        [&] { chat->sendRaw(oversized); },
    };
    int connection = 1;
    for (const auto& drop : drops) {
        drop();
        ++connection;
        ASSERT_TRUE(status.waitForCount(kDisconnected, static_cast<std::size_t>(connection - 1)));
        ASSERT_TRUE(chat->waitFor([&](const std::vector<Frame>& f) { return activitiesOn(f, connection).size() == 1; }))
            << "connection " << connection;
        const auto resent = activitiesOn(chat->frames(), connection);
        EXPECT_EQ(resent[0].payload, discordSetActivityJson(shown, ::getpid(), nonceOf(resent[0].payload)));
    }
    const auto lines = status.lines();
    EXPECT_EQ(countOf(lines, kDisconnected), 3);
    EXPECT_EQ(countOf(lines, kConnected0), 4);
    // Handshake first on every connection.
    for (int c = 1; c <= 4; ++c) {
        for (const Frame& f : chat->frames()) {
            if (f.connection == c) {
                EXPECT_EQ(f.opcode, kDiscordOpHandshake);
                break;
            }
        }
    }
}

TEST_F(DiscordClientTest, AWriteThatDoesNotCompleteDropsTheConnectionAndTheActivityFollowsTheNextReady) {
    auto chat = server(0);
    DiscordClient client(settings());
    ASSERT_TRUE(chat->waitForFrames(1));
    ASSERT_TRUE(status.waitForCount(kConnected0, 1));
    chat->setReading(false);
    std::this_thread::sleep_for(50ms);

    // Far more than the socket holds: the write waits, then gives up.
    const DiscordActivity big = activity(std::string(8 * 1024 * 1024, 'x'));
    const auto handedOver = Clock::now();
    client.setActivity(big);
    ASSERT_TRUE(status.waitForCount(kDisconnected, 1, 30s));
    EXPECT_GE(Clock::now() - handedOver, 1900ms);
    chat->setReading(true);
    // On a later connection (a frame remembers its connection).
    ASSERT_TRUE(chat->waitFor(
        [](const std::vector<Frame>& f) {
            return !f.empty() && f.back().opcode == kDiscordOpFrame && f.back().connection >= 2;
        },
        30s));
    const auto sent = activitiesOn(chat->frames(), chat->connections());
    ASSERT_FALSE(sent.empty());
    EXPECT_GE(chat->connections(), 2);
    EXPECT_EQ(sent.back().payload, discordSetActivityJson(big, ::getpid(), nonceOf(sent.back().payload)));
}

TEST_F(DiscordClientTest, RetriesEveryIntervalAndAtOnceWhenAnActivityArrives) {
    {
        // Nothing listens at first: the next attempt comes after the default 5 s.
        DiscordClientSettings s = settings(DiscordClientSettings{}.reconnectIntervalMs);
        ASSERT_EQ(s.reconnectIntervalMs, 5000u);
        const auto created = Clock::now();
        DiscordClient client(std::move(s));
        std::this_thread::sleep_for(300ms);
        auto chat = server(0);
        ASSERT_TRUE(chat->waitForConnections(1, 30s));
        EXPECT_GE(Clock::now() - created, 4500ms);
        EXPECT_TRUE(status.waitForCount(kConnected0, 1));
    }
    {
        // A new activity wakes the waiting worker for an attempt at once.
        DiscordClient client(settings(5000));
        std::this_thread::sleep_for(300ms);
        auto chat = server(0);
        const auto handedOver = Clock::now();
        client.setActivity(activity("Rooftops | Level 1"));
        ASSERT_TRUE(chat->waitFor([](const std::vector<Frame>& f) { return activitiesOn(f, 1).size() == 1; }));
        EXPECT_LT(Clock::now() - handedOver, 4000ms);
    }
}

TEST_F(DiscordClientTest, DestroyingAWaitingClientReturnsAtOnce) {
    auto client = std::make_unique<DiscordClient>(settings(5000));
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - start, 2000ms);
    EXPECT_TRUE(status.lines().empty()); // no chat client: no status line
}

TEST_F(DiscordClientTest, ApplicationIdZeroLeavesTheClientInert) {
    auto chat = server(0);
    DiscordClientSettings s = settings();
    s.applicationId = 0;
    {
        DiscordClient client(std::move(s));
        EXPECT_FALSE(client.workerRunning());
        client.setActivity(activity("Chinatown | Level 1"));
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(chat->connections(), 0);
    EXPECT_TRUE(status.lines().empty());

    // The session's client: the program's identifier, retries every 5 s.
    const auto session = createDiscordClient(0);
    EXPECT_EQ(session->applicationId(), 0u);
    EXPECT_FALSE(session->workerRunning());
    EXPECT_EQ(session->reconnectIntervalMs(), 5000u);
    EXPECT_EQ(discordHandshakeJson(18446744073709551615ull), R"({"v":1,"client_id":"18446744073709551615"})");
}

// Many activities from the main thread while the chat client pings and
// drops the connection: the newest activity is the one shown at the end.
TEST_F(DiscordClientTest, StressActivitiesPingsAndDrops) {
    auto chat = server(0);
    DiscordClient client(settings(20));
    for (int i = 0; i < 3000; ++i) {
        client.setActivity(activity("state " + std::to_string(i)));
        if (i % 200 == 0) chat->send(kDiscordOpPing, std::to_string(i));
        if (i % 700 == 350) chat->dropClient();
        if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    }
    const DiscordActivity last = activity("the last one");
    client.setActivity(last);
    ASSERT_TRUE(chat->waitFor([&](const std::vector<Frame>& frames) {
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            if (it->opcode == kDiscordOpFrame) return it->payload.find("the last one") != std::string::npos;
        }
        return false;
    }));
    const auto lines = status.lines();
    EXPECT_EQ(countOf(lines, kConnected0), countOf(lines, kDisconnected) + 1);
}

} // namespace

namespace {

// The main loop's presence: a frame's game words reach the chat client as
// the activity text, and the line on standard error names it.
TEST_F(DiscordClientTest, AFramesGameWordsReachTheChatClient) {
    auto chat = server(0);
    std::ostringstream err;
    std::uint64_t now = 1700000000;
    RichPresence presence(std::make_unique<DiscordClient>(settings()), err, [&now] { return now; });

    GameWords frame;
    frame.stateHandler = 0x80029C6C; // playing
    frame.levelId = 2;
    frame.petal = 1;
    frame.dragons = 4;
    frame.goldDragons = 9;
    frame.lives = 2;
    presence.frameTaken(frame);
    now += 30;
    presence.frameTaken(frame); // unchanged: nothing new
    ASSERT_TRUE(chat->waitFor([](const std::vector<Frame>& f) { return activitiesOn(f, 1).size() == 1; }));
    const std::string sent = activitiesOn(chat->frames(), 1)[0].payload;
    EXPECT_EQ(sent, R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + std::to_string(::getpid()) +
                        R"(,"activity":{"state":"Waterfront | Level 2","details":"Playing","assets":)"
                        R"({"large_image":"waterfront-2","large_text":"Dragons: 4/10","small_image":"icon",)"
                        R"("small_text":"Gold Dragons: 9/20 | Lives: 2"},"timestamps":{"start":1700000000}}},)"
                        R"("nonce":")" +
                        nonceOf(sent) + "\"}");

    presence.movieStarted();
    ASSERT_TRUE(chat->waitFor([](const std::vector<Frame>& f) { return activitiesOn(f, 1).size() == 2; }));
    EXPECT_NE(activitiesOn(chat->frames(), 1)[1].payload.find(
                  R"("state":"Waterfront | Level 2","details":"Watching a cutscene")"),
              std::string::npos);
    EXPECT_NE(activitiesOn(chat->frames(), 1)[1].payload.find(R"("timestamps":{"start":1700000030})"),
              std::string::npos);
    presence.movieFinished();
    now += 5;
    presence.frameTaken(frame); // after a movie the words count as new, with a new start
    ASSERT_TRUE(chat->waitFor([](const std::vector<Frame>& f) { return activitiesOn(f, 1).size() == 3; }));
    EXPECT_NE(activitiesOn(chat->frames(), 1)[2].payload.find(R"("timestamps":{"start":1700000035})"),
              std::string::npos);
    EXPECT_EQ(err.str(),
              "discord_presence=Waterfront | Level 2 details=Playing\n"
              "discord_presence=Waterfront | Level 2 details=Watching a cutscene\n"
              "discord_presence=Waterfront | Level 2 details=Playing\n");
}

} // namespace

namespace {

using discordtest::HandshakeAnswer;

// A chat client that refuses every handshake: the client tries again only
// after its full interval, even while activities keep arriving, and prints
// one pair of lines per way of being refused, not one per attempt. READY
// ends the streak: the next drop is reported again.
TEST_F(DiscordClientTest, ARefusedConnectionIsRetriedAfterTheIntervalWithOneLinePerKind) {
    constexpr auto kInterval = 400ms;
    auto chat = server(0);
    chat->setHandshakeAnswer(HandshakeAnswer::CloseFrame);
    DiscordClient client(settings(static_cast<std::uint32_t>(kInterval.count())));
    int activities = 0;
    // Each connection's refusal is followed by activities, which must not
    // bring the next attempt forward.
    const auto refusedConnections = [&](int count) {
        for (int c = chat->connections() + 1; c <= count; ++c) {
            if (!chat->waitForConnections(c)) return false;
            client.setActivity(activity("attempt " + std::to_string(++activities)));
        }
        return true;
    };
    ASSERT_TRUE(refusedConnections(3));
    chat->setHandshakeAnswer(HandshakeAnswer::OversizedHeader);
    ASSERT_TRUE(status.waitForCount(kDisconnected, 1));
    ASSERT_TRUE(refusedConnections(6));
    ASSERT_TRUE(status.waitForCount(kDisconnected, 2));

    const auto accepted = chat->acceptTimes();
    const auto refused = chat->refusalTimes();
    ASSERT_GE(refused.size(), 5u);
    for (std::size_t k = 0; k + 1 < accepted.size() && k < refused.size(); ++k) {
        EXPECT_GE(accepted[k + 1] - refused[k], kInterval) << "attempt " << k + 2 << " came early";
    }
    // The close frames, then the oversized headers: two kinds, two pairs.
    EXPECT_EQ(status.lines(), (std::vector<std::string>{kConnected0, kDisconnected, kConnected0, kDisconnected}));

    // Accepted again: the connection is reported once READY arrives, and the
    // newest activity follows; a later drop is a new failure.
    chat->setHandshakeAnswer(HandshakeAnswer::Ready);
    ASSERT_TRUE(chat->waitFor([&](const std::vector<Frame>& f) {
        return !f.empty() && f.back().opcode == kDiscordOpFrame &&
               f.back().payload.find("attempt " + std::to_string(activities) + "\"") != std::string::npos;
    }));
    ASSERT_TRUE(status.waitForCount(kConnected0, 3));
    chat->send(kDiscordOpClose, "{}");
    ASSERT_TRUE(status.waitForCount(kDisconnected, 3));
    const auto lines = status.lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 6),
        (std::vector<std::string>{kConnected0, kDisconnected, kConnected0, kDisconnected, kConnected0, kDisconnected}));
}

// The largest frame either side may announce is 16,777,216 bytes: a ping of
// exactly that size is answered with a pong of the same size on the same
// connection; one byte more in a header drops the connection.
TEST_F(DiscordClientTest, TheLargestFrameIsAcceptedAndOneByteMoreDropsTheConnection) {
    auto chat = server(0);
    DiscordClientSettings s = settings();
    s.writeTimeoutMs = 60000; // 16 MiB on a busy machine
    DiscordClient client(std::move(s));
    ASSERT_TRUE(status.waitForCount(kConnected0, 1));
    std::string largest(kDiscordMaxPayload, 'p');
    largest.front() = '{';
    largest.back() = '}';
    ASSERT_EQ(largest.size(), 16777216u);
    chat->send(kDiscordOpPing, largest);
    ASSERT_TRUE(chat->waitFor([](const std::vector<Frame>& f) { return !framesWith(f, kDiscordOpPong).empty(); }, 60s));
    const auto pongs = framesWith(chat->frames(), kDiscordOpPong);
    EXPECT_EQ(pongs[0].connection, 1);
    EXPECT_TRUE(pongs[0].payload == largest) << "pong of " << pongs[0].payload.size() << " bytes";
    EXPECT_EQ(chat->connections(), 1);
    EXPECT_EQ(countOf(status.lines(), kDisconnected), 0);

    std::vector<std::uint8_t> oneMore = discordtest::encodeFrame(kDiscordOpPing, "");
    oneMore[4] = 0x01; // 16,777,217
    oneMore[7] = 0x01;
    chat->sendRaw(oneMore);
    ASSERT_TRUE(status.waitForCount(kDisconnected, 1));
    EXPECT_EQ(framesWith(chat->frames(), kDiscordOpPong).size(), 1u);
}

} // namespace
