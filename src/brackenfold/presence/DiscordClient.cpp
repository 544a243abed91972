/*
 * Keeps a chat client informed over a local socket, using one worker thread that does the
 * connecting, reading and writing. Callers of setActivity leave their newest activity under a
 * mutex and wake the worker. The worker connects, sends the handshake and holds the activity back
 * until a READY frame arrives. A dropped connection is closed, waited out and tried again, and the
 * next READY brings the last activity back. Status lines are limited so that repeated identical
 * failures stay quiet.
 */
#include "brackenfold/presence/DiscordClient.hpp"

#include "brackenfold/platform/LocalSocket.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <unistd.h>

namespace brackenfold::app {

namespace {

constexpr int kConnectedWaitMs = 250;
// A frame starts with a 4-byte opcode and a 4-byte payload length, both little-endian.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

// Why a connection ended. A chat client that keeps refusing the program (an
// unknown application identifier) ends every connection the same way: its
// status line is printed once, not once per attempt.
enum DropKind : unsigned {
    // Each kind has its own bit, so reportedDrops can hold several: a close frame and a failed
    // write give 1 | 8 = 9.
    kDropCloseFrame = 1,
    kDropOversizedFrame = 2,
    kDropReadEnded = 4,
    kDropWriteFailed = 8,
};

// Built byte by byte, so the result does not depend on the host's byte order or on alignment: 2C
// 01 00 00 gives 300.
std::uint32_t readLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void appendLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace

std::string discordHandshakeJson(std::uint64_t applicationId) {
    // The id is sent as a string, since many JSON readers hold numbers as doubles and would round
    // ids above 2^53.
    return "{\"v\":1,\"client_id\":\"" + std::to_string(applicationId) + "\"}";
}

// Apart from the mutex-guarded fields, the stop flag and the wake signal, the changing state
// belongs to the worker and needs no lock.
class DiscordIpcConnection {
public:
    explicit DiscordIpcConnection(DiscordClientSettings settings)
        : applicationId(settings.applicationId),
          pipeBaseName(std::move(settings.pipeBaseName)),
          reconnectIntervalMs(settings.reconnectIntervalMs),
          writeTimeoutMs(settings.writeTimeoutMs),
          directories(settings.socketDirectories.empty() ? platform::localIpcDirectories()
                                                         : std::move(settings.socketDirectories)),
          statusSink(std::move(settings.statusSink)),
          processId(static_cast<std::uint32_t>(::getpid())) {
        // Made once, before the worker starts, and reused in each activity command of this object.
        // It holds digits and a hyphen, so it needs no JSON escaping.
        nonce = std::to_string(processId) + "-" +
                std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
        // With application id 0 or without a wake signal no thread starts; setActivity then merely
        // stores the activity.
        if (applicationId != 0 && wakeEvent.valid()) {
            worker = std::thread([this, threadStart = std::move(settings.threadStart)] {
                if (threadStart) threadStart();
                run();
            });
        }
    }

    ~DiscordIpcConnection() {
        if (worker.joinable()) {
            // The flag is set before the signal, so a worker woken by it sees the stop request.
            // The join must finish before the members that the worker uses are destroyed.
            stopRequested.store(true);
            wakeEvent.signal();
            worker.join();
        } else {
            close();
        }
    }

    // Only the newest activity is kept: three calls before the worker looks lead to one send, of
    // the third. The signal comes after the lock is released, so the woken worker need not wait
    // for it.
    void setActivity(const DiscordActivity& activity) {
        {
            std::lock_guard lock(mutex);
            pendingActivity = activity;
            activityDirty = true;
            activityEverSet = true;
        }
        wakeEvent.signal();
    }

    const std::uint64_t applicationId;
    const std::string pipeBaseName;
    const std::uint32_t reconnectIntervalMs;
    const std::uint32_t writeTimeoutMs;

    bool workerRunning() const { return worker.joinable(); }

private:
    // Each pass either tries to get a connection or serves the open one. Going back to the loop's
    // top after every attempt or wait means that a stop request is seen before the next step.
    void run() {
        while (!stopRequested.load()) {
            if (!pipe.isOpen()) {
                if (dropped) {
                    dropped = false;
                    waitAfterDrop();
                    continue;
                }
                if (connect()) {
                    // The result needs no check: a failed write closes the pipe, and pumpReads
                    // then returns at once.
                    sendFrame(kDiscordOpHandshake, discordHandshakeJson(applicationId));
                    pumpReads();
                } else {
                    // Unlike the wait after a drop, this one ends early on a new activity, which
                    // so triggers an immediate attempt. The consumed signal loses nothing, because
                    // activityDirty still records the activity.
                    wakeEvent.wait(static_cast<int>(reconnectIntervalMs));
                }
                continue;
            }
            const platform::StreamWait waited = pipe.wait(wakeEvent, kConnectedWaitMs);
            if (waited.readable) pumpReads();
            if (stopRequested.load()) break;
            std::optional<DiscordActivity> toSend;
            {
                std::lock_guard lock(mutex);
                // Before READY the activity stays dirty. If pumpReads has just seen READY, this
                // same pass sends it.
                if (activityDirty && ready) {
                    // Copied so that the write happens without the mutex; otherwise setActivity
                    // could block for as long as a slow peer holds up the write.
                    toSend = pendingActivity;
                    // Cleared before sending, so an activity set during the write marks it again
                    // and is not lost.
                    activityDirty = false;
                }
            }
            if (toSend) {
                sendFrame(kDiscordOpFrame,
                          discordSetActivityJson(*toSend, static_cast<std::int32_t>(processId), nonce));
            }
        }
        close();
    }

    // A dropped connection is tried again only after the full interval: a
    // chat client that closes at once would otherwise be hammered. A new
    // activity does not cut this wait short; only the destructor does.
    void waitAfterDrop() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(reconnectIntervalMs);
        while (!stopRequested.load()) {
            // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until
            // the deadline. The deadline is fixed, so early wake-ups do not lengthen the total.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            wakeEvent.wait(static_cast<int>(left.count()));
        }
    }

    // Tries the base name with -0 to -9 and keeps the first that connects. No READY has been seen
    // yet, so `ready` is still false afterwards.
    bool connect() {
        for (char digit = '0'; digit <= '9'; ++digit) {
            auto stream = platform::LocalStream::connect(directories, pipeBaseName + "-" + digit);
            if (!stream) continue;
            pipe = std::move(*stream);
            connectedLine = std::string("discord_rpc=connected pipe=") + digit;
            // After a failure the line waits for the chat client's READY, so
            // that refused attempts print nothing new.
            connectedLineOwed = reportedDrops != 0;
            if (!connectedLineOwed) status(connectedLine);
            return true;
        }
        return false;
    }

    // Opcode 3 with a 300-byte payload starts 03 00 00 00 2C 01 00 00 and is 308 bytes long. A
    // closed pipe or an oversized payload sends nothing and leaves the connection as it is.
    void sendFrame(std::uint32_t opcode, const std::string& payload) {
        if (!pipe.isOpen() || payload.size() > kDiscordMaxPayload) return;
        std::vector<std::uint8_t> frame;
        frame.reserve(kHeaderSize + payload.size());
        appendLe32(frame, opcode);
        appendLe32(frame, static_cast<std::uint32_t>(payload.size()));
        frame.insert(frame.end(), payload.begin(), payload.end());
        // A failed write may have sent part of the frame, after which the peer could not find the
        // next frame's start. The connection is therefore dropped, not retried.
        if (pipe.writeAll(frame, static_cast<int>(writeTimeoutMs))) return;
        {
            // The activity goes out again after the next READY.
            std::lock_guard lock(mutex);
            if (activityEverSet) activityDirty = true;
        }
        disconnect(kDropWriteFailed);
    }

    // Reads and handles frames until the socket has no more or the connection ends. A partial
    // frame stays in the receive fields for the next call: first 8 bytes are wanted, then, for a
    // 20-byte body, 28.
    void pumpReads() {
        while (pipe.isOpen()) {
            const std::uint64_t wanted = headerComplete ? kHeaderSize + bodyLength : kHeaderSize;
            if (receivedBytes < wanted) {
                receiveBuffer.resize(static_cast<std::size_t>(wanted));
                // Asks for just the missing bytes, so the buffer cannot contain the start of the
                // following frame.
                const platform::StreamIo io = pipe.readSome(receiveBuffer.data() + receivedBytes,
                                                            static_cast<std::size_t>(wanted - receivedBytes));
                if (io.status == platform::StreamStatus::Done) {
                    receivedBytes += io.bytes;
                    continue;
                }
                if (io.status != platform::StreamStatus::WouldBlock) disconnect(kDropReadEnded);
                return;
            }
            if (!headerComplete) {
                bodyLength = readLe32(receiveBuffer.data() + 4);
                // Checked before the next pass grows the buffer to this length. A length of 0 is
                // fine: the 8 bytes already received then complete the frame.
                if (bodyLength > kDiscordMaxPayload) {
                    disconnect(kDropOversizedFrame);
                    return;
                }
                headerComplete = true;
                continue;
            }
            const std::uint32_t opcode = readLe32(receiveBuffer.data());
            const std::string payload(receiveBuffer.begin() + kHeaderSize, receiveBuffer.begin() + static_cast<std::ptrdiff_t>(wanted));
            // The payload is copied out first because this clears the buffer. Resetting before the
            // switch lets its cases send or disconnect with the receive state already clean for
            // the next frame.
            resetReceiveState();
            switch (opcode) {
            case kDiscordOpFrame:
                // The payload is searched as text, not parsed as JSON; frames without the word are
                // dropped.
                if (payload.size() >= 5 && payload.find("READY") != std::string::npos) {
                    ready = true;
                    if (connectedLineOwed) status(connectedLine);
                    connectedLineOwed = false;
                    // The connection worked, so later drops of every kind are worth printing
                    // again.
                    reportedDrops = 0;
                    // A new connection shows the last activity again, even
                    // when the game's state has not changed since.
                    std::lock_guard lock(mutex);
                    if (activityEverSet) activityDirty = true;
                }
                break;
            case kDiscordOpClose: disconnect(kDropCloseFrame); break;
            case kDiscordOpPing:
                // Returns the ping's payload unchanged. If the write fails the pipe is closed,
                // which ends the loop.
                sendFrame(kDiscordOpPong, payload);
                break;
            default:
                break;
            }
        }
    }

    void resetReceiveState() {
        receiveBuffer.clear();
        // A large frame's memory is not kept for the small ones that follow.
        if (receiveBuffer.capacity() > kKeptBufferCapacity) receiveBuffer.shrink_to_fit();
        receivedBytes = 0;
        headerComplete = false;
        bodyLength = 0;
    }

    // Ends a connection that failed and makes run wait before the next. After a close frame has
    // been reported, another refusal of that kind prints nothing, but a read that ends prints the
    // owed connected line and then the disconnected one, so the lines stay paired. Once the pipe
    // is closed, further calls do nothing.
    void disconnect(DropKind kind) {
        if (!pipe.isOpen()) return;
        pipe.close();
        ready = false;
        resetReceiveState();
        dropped = true;
        if ((reportedDrops & kind) == 0) {
            if (connectedLineOwed) status(connectedLine);
            status("discord_rpc=disconnected");
            reportedDrops |= kind;
        }
        connectedLineOwed = false;
    }

    // The quiet end at shutdown: no status line, and no wait is requested.
    void close() {
        pipe.close();
        ready = false;
        resetReceiveState();
    }

    // Called on the worker thread, so a status sink must be able to run there. Without one, line
    // and newline go to standard error as a single string.
    void status(const std::string& line) {
        if (statusSink) {
            statusSink(line);
        } else {
            std::cerr << (line + '\n') << std::flush;
        }
    }

    const std::vector<std::filesystem::path> directories;
    const std::function<void(const std::string&)> statusSink;
    const std::uint32_t processId;
    std::string nonce;

    std::mutex mutex;
    DiscordActivity pendingActivity; // guarded by mutex
    bool activityDirty = false;      // guarded by mutex
    bool activityEverSet = false;    // guarded by mutex
    std::atomic<bool> stopRequested{false};
    platform::WakeSignal wakeEvent;

    // Worker only.
    platform::LocalStream pipe;
    bool ready = false;
    bool dropped = false;       // the last connection ended: wait before the next
    unsigned reportedDrops = 0; // DropKinds printed since the last READY
    bool connectedLineOwed = false;
    std::string connectedLine;
    std::vector<std::uint8_t> receiveBuffer;
    // Counts the bytes of the current frame, header included; it does not exceed the size that
    // pumpReads wants at that stage.
    std::uint64_t receivedBytes = 0;
    bool headerComplete = false;
    std::uint64_t bodyLength = 0;

    std::thread worker; // last: started when everything above exists
};

DiscordClient::DiscordClient(DiscordClientSettings settings)
    : connection_(std::make_unique<DiscordIpcConnection>(std::move(settings))) {}

// Destroying the connection joins the worker, so this can block until a write in progress finishes
// or times out.
DiscordClient::~DiscordClient() = default;

void DiscordClient::setActivity(const DiscordActivity& activity) { connection_->setActivity(activity); }

bool DiscordClient::workerRunning() const { return connection_->workerRunning(); }

std::uint32_t DiscordClient::reconnectIntervalMs() const { return connection_->reconnectIntervalMs; }

std::uint64_t DiscordClient::applicationId() const { return connection_->applicationId; }

// Settings other than these two keep their defaults. An id of 0 still gives a usable object, but
// one whose workerRunning is false. threadStart runs first on the worker thread, not on the
// caller's.
std::unique_ptr<DiscordClient> createDiscordClient(std::uint64_t applicationId, std::function<void()> threadStart) {
    DiscordClientSettings settings;
    settings.applicationId = applicationId;
    settings.threadStart = std::move(threadStart);
    return std::make_unique<DiscordClient>(std::move(settings));
}

} // namespace brackenfold::app
