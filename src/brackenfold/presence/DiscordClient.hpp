#pragma once

// The rich-presence client: one worker thread finds the chat client's local
// socket ("discord-ipc-0" to "-9"), performs the handshake, keeps reading,
// answers pings and sends the newest activity once the chat client is ready.
// The game never waits for it: `setActivity` stores the activity and wakes
// the worker. Without a chat client the worker retries quietly; a chat client
// that keeps closing the connection is tried once per interval, and each way
// it fails is reported once until a connection succeeds.

#include "brackenfold/presence/DiscordActivity.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brackenfold::app {

struct DiscordClientSettings {
    std::uint64_t applicationId = 0; // 0 leaves the client inert
    std::string pipeBaseName = "discord-ipc";
    // The wait between attempts while no chat client answers, and after a
    // connection that ended (a new activity does not shorten the latter).
    std::uint32_t reconnectIntervalMs = 5000;
    std::uint32_t writeTimeoutMs = 2000;
    // Folders searched for the sockets; empty means the desktop's usual ones.
    std::vector<std::filesystem::path> socketDirectories;
    // Receives each status line (without its line break); empty means
    // standard error. Called on the worker thread.
    std::function<void(const std::string&)> statusSink;
    // Runs first on the worker thread (the program prepares its threads for
    // the crash handler); empty does nothing.
    std::function<void()> threadStart;
};

class DiscordIpcConnection;

class DiscordClient {
public:
    // Starts the worker unless the identifier is 0 or the wake-up cannot be
    // created. A thread that cannot be started throws std::system_error.
    explicit DiscordClient(DiscordClientSettings settings);
    ~DiscordClient();
    DiscordClient(const DiscordClient&) = delete;
    DiscordClient& operator=(const DiscordClient&) = delete;

    // Hands over the newest activity; never waits for the socket.
    void setActivity(const DiscordActivity& activity);

    bool workerRunning() const;
    std::uint32_t reconnectIntervalMs() const;
    std::uint64_t applicationId() const;

private:
    std::unique_ptr<DiscordIpcConnection> connection_;
};

// The session's client: the program's application identifier (fixed when
// the executable is built), "discord-ipc", 5000 ms.
std::unique_ptr<DiscordClient> createDiscordClient(std::uint64_t applicationId, std::function<void()> threadStart = {});

// Frame opcodes and the largest payload either side may announce.
inline constexpr std::uint32_t kDiscordOpHandshake = 0;
inline constexpr std::uint32_t kDiscordOpFrame = 1;
inline constexpr std::uint32_t kDiscordOpClose = 2;
inline constexpr std::uint32_t kDiscordOpPing = 3;
inline constexpr std::uint32_t kDiscordOpPong = 4;
inline constexpr std::uint64_t kDiscordMaxPayload = 16 * 1024 * 1024;

// The handshake payload: {"v":1,"client_id":"ID"}.
std::string discordHandshakeJson(std::uint64_t applicationId);

} // namespace brackenfold::app
