#pragma once

// The high-level kernel: answers the guest's A0, B0 and C0 calls when a run
// stops at one of the kernel's trap addresses, without a console BIOS. It
// reads arguments from the guest registers, works on guest memory through the
// CPU's bus accessors, writes v0 when the function has a result and resumes
// the guest at its return address. It keeps the 32 event slots, the queue of
// guest handlers the guest loop must call, a few kernel variables and the
// memory-card file state.
//
// Guest-facing: never throws for anything the guest does. The one exception
// is a failed save of the memory-card image, which ends the run.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"

namespace brackenfold::psx {

class R3000Cpu;

enum class BiosCallStatus : std::uint32_t {
    NotATrap = 0,
    Handled = 1,
    Unhandled = 2,
    MemoryFault = 3,
};

// What dispatch did. The function number is the one the call was answered
// (or refused) as: register t1 for the three table entries, the stub's
// position for the stub addresses. The end-of-run report prints this, not t1.
struct BiosCallResult {
    std::uint32_t status = 0;   // a BiosCallStatus
    std::uint32_t table = 0;    // 0xA0, 0xB0 or 0xC0; 0 when not a trap
    std::uint32_t function = 0; // 0 when not a trap

    bool operator==(const BiosCallResult&) const = default;
};

// One event slot (20 bytes in the state section).
struct BiosEvent {
    std::uint32_t eventClass = 0;
    std::uint32_t spec = 0;
    std::uint32_t mode = 0;     // 0x1000: call the handler; 0x2000: mark ready
    std::uint32_t handler = 0;  // guest address
    std::uint8_t inUse = 0;
    std::uint8_t enabled = 0;
    std::uint8_t ready = 0;
    std::uint8_t reserved = 0;

    bool operator==(const BiosEvent&) const = default;
};
static_assert(sizeof(BiosEvent) == 20);

// One open memory-card file; descriptor number = slot + 2.
struct BiosFileDescriptor {
    std::string name; // the name on the card, without a device prefix
    std::uint32_t offset = 0;
    std::uint8_t open = 0;

    bool operator==(const BiosFileDescriptor&) const = default;
};

inline constexpr std::uint32_t kBiosEventHandleBase = 0xF1000000;
inline constexpr std::uint32_t kBiosEventModeCallHandler = 0x1000;
inline constexpr std::uint32_t kBiosEventModeMarkReady = 0x2000;
inline constexpr std::uint32_t kBiosEventSlotCount = 32;
inline constexpr std::uint32_t kBiosFileDescriptorCount = 16;
inline constexpr std::uint32_t kBiosFirstDescriptor = 2;

// Memory-card events.
inline constexpr std::uint32_t kCardEventClassFile = 0xF4000001;
inline constexpr std::uint32_t kCardEventClassSector = 0xF0000011;
inline constexpr std::uint32_t kCardEventSpecDone = 0x0004;
inline constexpr std::uint32_t kCardEventSpecError = 0x8000;

// Limits the state reader enforces (and the kernel never exceeds).
inline constexpr std::uint64_t kBiosMaxNameBytes = 256;
inline constexpr std::uint64_t kBiosMaxListingEntries = 15;
inline constexpr std::uint64_t kBiosMaxChainBlocks = 15;
inline constexpr std::uint64_t kBiosMaxPendingHandlers = 4096;

// The 515 pcs at which the kernel answers: 0xA0, 0xB0, 0xC0, then the 512
// table stubs 0x80002000..0x800027FC.
std::span<const std::uint32_t> biosHleTrapAddresses();

// The card name a guest path names: the whole string without a colon; with a
// colon the device before it must be exactly "bu00" and the name is the rest.
std::optional<std::string> parseMemoryCardPath(std::string_view path);
// A "*" splits the pattern into a literal prefix and suffix; without one the
// name must equal the pattern. Case-sensitive, "?" is an ordinary byte.
bool memoryCardNameMatches(std::string_view name, std::string_view pattern);

class BiosKernel {
public:
    using TtySink = std::function<void(std::string_view)>;
    using GpWordSink = std::function<void(bool isGp1, std::uint32_t word)>;
    using CardWriteFailureSink = std::function<void(std::string_view reason)>;

    BiosKernel(TtySink tty, GpWordSink gpWords, MemoryCardImage* card);

    // Answers the call at the CPU's pc. Status 0: not a trap, nothing changed.
    // 1: answered, the CPU is at the return address. 2: unknown function, the
    // guest stays at the trap. 3: a guest access failed (what was written stays).
    BiosCallResult dispatch(R3000Cpu& cpu);

    // Host-side delivery: queues the handler of every enabled mode-0x1000
    // slot of this class and spec and marks mode-0x2000 slots ready.
    void deliverEvent(std::uint32_t eventClass, std::uint32_t spec);

    void writeState(std::vector<std::uint8_t>& out) const;
    // All or nothing: on failure the reader is marked failed and the kernel
    // is left as it was.
    bool readState(core::StateReader& reader);

    // Members, in state order after the three the session provides.
    TtySink ttySink;
    GpWordSink gpWordSink;
    MemoryCardImage* memoryCard = nullptr;
    std::uint32_t interruptHookAddress = 0;
    std::uint32_t padClearFlag = 0;
    std::uint32_t lastGpWord = 0;
    std::uint32_t gp1FollowWord = 0x1C000000;
    std::uint64_t gpWordCount = 0;
    std::uint8_t lastWasGp1 = 0;
    std::uint8_t cardDeviceInstalled = 0;
    std::array<std::uint32_t, 4> rootCounterClear{};
    std::array<std::uint32_t, 4> interruptQueues{};
    std::array<BiosEvent, kBiosEventSlotCount> events{};
    std::array<BiosFileDescriptor, kBiosFileDescriptorCount> fileDescriptors{};
    std::vector<MemoryCardFileInfo> directoryListing;
    std::uint64_t listingCursor = 0;
    std::deque<std::uint32_t> pendingHandlers;

    // Not part of the state. A card call whose change could not be saved (a
    // full disk, the card's folder gone) is answered as a failed card write;
    // the image file stays as it was, the change stays in memory (the next
    // save that succeeds writes it), the count grows and the sink hears the
    // reason.
    CardWriteFailureSink cardWriteFailureSink;
    std::uint64_t cardWriteFailures = 0;

private:
    BiosCallStatus callA0(R3000Cpu& cpu, std::uint32_t function, bool& known);
    BiosCallStatus callB0(R3000Cpu& cpu, std::uint32_t function, bool& known);
    BiosCallStatus callC0(R3000Cpu& cpu, std::uint32_t function, bool& known);
    BiosCallStatus printGuestString(R3000Cpu& cpu, std::uint32_t address);
    BiosCallStatus sendGpWord(R3000Cpu& cpu, bool gp1, std::uint32_t word);

    // The memory-card calls, offered every call first: nullopt when the call
    // is not one of them.
    std::optional<BiosCallStatus> handleMemoryCardCall(R3000Cpu& cpu, std::uint32_t table,
                                                       std::uint32_t function);
    bool installCardDevice(R3000Cpu& cpu);
    // Runs a change of the card that ends in a save; false when the save
    // failed (counted and reported, never thrown).
    template <typename Change>
    bool saveCardChange(Change&& change);
    BiosCallStatus cardOpen(R3000Cpu& cpu);
    BiosCallStatus cardSeek(R3000Cpu& cpu);
    BiosCallStatus cardRead(R3000Cpu& cpu);
    BiosCallStatus cardWrite(R3000Cpu& cpu);
    // The frame of cardRead and cardWrite: the open file a0 names (else the
    // error event and -1), then `moveBytes(descriptor, file)` moves the bytes
    // and returns how many (nullopt: a guest access failed); the offset
    // advances by them and the done event follows. When a save made by the
    // move failed, the answer is the error event and -1, the offset unchanged.
    template <typename Move>
    BiosCallStatus cardTransfer(R3000Cpu& cpu, Move&& moveBytes);
    BiosCallStatus cardClose(R3000Cpu& cpu);
    BiosCallStatus cardFirstFile(R3000Cpu& cpu);
    BiosCallStatus cardNextFile(R3000Cpu& cpu);
    BiosCallStatus cardErase(R3000Cpu& cpu);
    BiosCallStatus cardSectorWrite(R3000Cpu& cpu);
    BiosCallStatus cardSectorRead(R3000Cpu& cpu);
    BiosFileDescriptor* openDescriptor(std::uint32_t number);
};

// Return paths shared by the kernel's call handlers.
namespace bios_detail {
// v0 = value (a pending load into v0 dropped), then return to ra.
void returnWithValue(R3000Cpu& cpu, std::uint32_t value);
// Commit the pending loads and continue at ra; v0 untouched.
void returnWithoutValue(R3000Cpu& cpu);
} // namespace bios_detail

} // namespace brackenfold::psx
