#pragma once

// A stand-in for the chat client's local socket: it listens on
// "<folder>/<base>-<digit>", speaks the frame format (opcode and length,
// little-endian, then the payload), answers each handshake with a READY
// frame, records every frame it receives, and on request sends pings, close
// frames, raw bytes (an oversized header), drops the connection or stops
// reading. It can also refuse every handshake (a close frame or an oversized
// header instead of READY), as the real one does for an unknown application.
// It notes when each connection was accepted and when each refusal went out.
// One client at a time; a new connection replaces the old one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace discordtest {

struct Frame {
    std::uint32_t opcode = 0;
    std::string payload;
    int connection = 0; // 1 for the first accepted connection, and so on
};

inline std::vector<std::uint8_t> encodeFrame(std::uint32_t opcode, const std::string& payload) {
    std::vector<std::uint8_t> out;
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(opcode >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline const std::string kReadyPayload =
    R"({"cmd":"DISPATCH","data":{"v":1,"config":{}},"evt":"READY","nonce":null})";

// What the stand-in answers to a handshake.
enum class HandshakeAnswer { Ready, Nothing, CloseFrame, OversizedHeader };

using TimePoint = std::chrono::steady_clock::time_point;

class FakeDiscordServer {
public:
    FakeDiscordServer(const std::filesystem::path& folder, const std::string& name) : path_(folder / name) {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path_.string();
        EXPECT_LT(text.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, text.c_str(), std::min(text.size() + 1, sizeof address.sun_path - 1));
        EXPECT_EQ(::bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << text;
        EXPECT_EQ(::listen(listen_, 4), 0);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeDiscordServer() {
        stop_.store(true);
        thread_.join();
        if (client_ >= 0) ::close(client_);
        ::close(listen_);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    FakeDiscordServer(const FakeDiscordServer&) = delete;
    FakeDiscordServer& operator=(const FakeDiscordServer&) = delete;

    // Waits until `ready` holds for the received frames (checked on every
    // change); false after the time-out.
    bool waitFor(const std::function<bool(const std::vector<Frame>&)>& ready,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ready(frames_); });
    }
    bool waitForFrames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitFor([count](const std::vector<Frame>& f) { return f.size() >= count; }, timeout);
    }
    bool waitForConnections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
    }
    std::vector<Frame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    int connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // When each connection was accepted, in order.
    std::vector<TimePoint> acceptTimes() {
        std::lock_guard lock(mutex_);
        return acceptTimes_;
    }
    // When each refusal of a handshake was sent, in order.
    std::vector<TimePoint> refusalTimes() {
        std::lock_guard lock(mutex_);
        return refusalTimes_;
    }

    // Runs on the server's thread before its next poll.
    void send(std::uint32_t opcode, const std::string& payload) { sendRaw(encodeFrame(opcode, payload)); }
    void sendRaw(std::vector<std::uint8_t> bytes) {
        post([this, bytes = std::move(bytes)] {
            if (client_ >= 0) (void)::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        });
    }
    void dropClient() {
        post([this] {
            if (client_ >= 0) ::close(client_);
            client_ = -1;
        });
    }
    // While not reading, the client's writes fill the socket and then block.
    void setReading(bool reading) {
        post([this, reading] { reading_ = reading; });
    }
    void setAnswerReady(bool answer) { setHandshakeAnswer(answer ? HandshakeAnswer::Ready : HandshakeAnswer::Nothing); }
    void setHandshakeAnswer(HandshakeAnswer answer) {
        post([this, answer] { answer_ = answer; });
    }

private:
    void post(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        actions_.push_back(std::move(action));
    }

    void loop() {
        std::vector<std::uint8_t> buffer;
        while (!stop_.load()) {
            std::deque<std::function<void()>> actions;
            {
                std::lock_guard lock(mutex_);
                actions.swap(actions_);
            }
            for (auto& action : actions) action();
            pollfd fds[2] = {{listen_, POLLIN, 0}, {reading_ ? client_ : -1, POLLIN, 0}};
            if (::poll(fds, 2, 5) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    if (client_ >= 0) ::close(client_);
                    client_ = fd;
                    buffer.clear();
                    std::lock_guard lock(mutex_);
                    ++connections_;
                    acceptTimes_.push_back(std::chrono::steady_clock::now());
                    changed_.notify_all();
                }
                continue;
            }
            if (client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                std::uint8_t chunk[65536];
                const ssize_t n = ::recv(client_, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    ::close(client_);
                    client_ = -1;
                    continue;
                }
                buffer.insert(buffer.end(), chunk, chunk + n);
                takeFrames(buffer);
            }
        }
    }

    void takeFrames(std::vector<std::uint8_t>& buffer) {
        for (;;) {
            if (buffer.size() < 8) return;
            auto le32 = [&](std::size_t at) {
                return static_cast<std::uint32_t>(buffer[at]) | (static_cast<std::uint32_t>(buffer[at + 1]) << 8) |
                       (static_cast<std::uint32_t>(buffer[at + 2]) << 16) |
                       (static_cast<std::uint32_t>(buffer[at + 3]) << 24);
            };
            const std::uint32_t length = le32(4);
            if (buffer.size() < 8 + static_cast<std::size_t>(length)) return;
            Frame frame;
            frame.opcode = le32(0);
            frame.payload.assign(buffer.begin() + 8, buffer.begin() + 8 + length);
            buffer.erase(buffer.begin(), buffer.begin() + 8 + length);
            {
                std::lock_guard lock(mutex_);
                frame.connection = connections_;
                frames_.push_back(frame);
                changed_.notify_all();
            }
            if (frame.opcode == 0) answerHandshake();
        }
    }

    void answerHandshake() {
        std::vector<std::uint8_t> answer;
        switch (answer_) {
        case HandshakeAnswer::Ready: answer = encodeFrame(1, kReadyPayload); break;
        case HandshakeAnswer::Nothing: return;
        case HandshakeAnswer::CloseFrame:
            answer = encodeFrame(2, R"({"code":4000,"message":"Invalid Client ID"})");
            break;
        case HandshakeAnswer::OversizedHeader:
            answer = encodeFrame(1, "");
            answer[7] = 0x01; // 0x01000000 + 1 bytes announced
            answer[4] = 0x01;
            break;
        }
        if (answer_ != HandshakeAnswer::Ready) {
            std::lock_guard lock(mutex_);
            refusalTimes_.push_back(std::chrono::steady_clock::now());
        }
        (void)::send(client_, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    std::filesystem::path path_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;                 // guarded by mutex_
    int connections_ = 0;                       // guarded by mutex_
    std::vector<TimePoint> acceptTimes_;        // guarded by mutex_
    std::vector<TimePoint> refusalTimes_;       // guarded by mutex_
    std::deque<std::function<void()>> actions_; // guarded by mutex_

    // Server thread only.
    int client_ = -1;
    bool reading_ = true;
    HandshakeAnswer answer_ = HandshakeAnswer::Ready;
};

// Collects the client's status lines from its worker thread.
class StatusLines {
public:
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool waitForCount(const std::string& line, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

} // namespace discordtest
