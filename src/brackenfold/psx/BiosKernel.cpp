/*
 * Answers PlayStation BIOS calls in host code instead of running a BIOS image. dispatch turns the
 * program counter into a table and a function number, offers the call to the memory card handler
 * and otherwise passes it to callA0, callB0 or callC0. Those take their arguments from a0 to a3,
 * work on guest memory through the CPU and end a handled call with returnWithValue or
 * returnWithoutValue. On a memory fault or an unknown number they report the status without making
 * that return. Events, interrupt handler lists and queued handlers live in members, which
 * writeState and readState carry in one fixed field order.
 */
#include "brackenfold/psx/BiosKernel.hpp"

#include <utility>

#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::psx {

namespace {

// Each table has 256 stubs of 4 bytes, 0x400 bytes in all, so the B0 stubs end exactly where the
// C0 stubs begin. dispatch and kTrapAddresses both rely on the two ranges touching.
constexpr std::uint32_t kStubBaseB0 = 0x80002000;
constexpr std::uint32_t kStubBaseC0 = 0x80002400;
constexpr std::uint32_t kStubEnd = 0x80002800;
constexpr std::uint32_t kTableB0Address = 0x80001000;
constexpr std::uint32_t kTableC0Address = 0x80001400;
constexpr std::uint32_t kGp0Port = 0x1F801810;
constexpr std::uint32_t kGp1Port = 0x1F801814;

// String scans give up (a memory fault) after this many bytes without an end.
constexpr std::uint32_t kScanLimit = 0x200000;
// A printed line must end within this many bytes, its zero included.
constexpr std::uint32_t kPrintLimit = 4096;

// MIPS register numbers. Arguments arrive in a0 to a3, the result leaves in v0, and t1 holds the
// function number when the guest calls through 0xA0, 0xB0 or 0xC0.
enum Reg : unsigned { V0 = 2, A0 = 4, A1 = 5, A2 = 6, A3 = 7, T1 = 9, S0 = 16, GP = 28, SP = 29, FP = 30, RA = 31 };

// Three vectors plus 512 stubs make 515 entries. One loop covers both stub ranges because they are
// adjacent: index 3 + 256 gives 0x80002400, the first C0 stub.
const std::array<std::uint32_t, 515> kTrapAddresses = [] {
    std::array<std::uint32_t, 515> a{};
    a[0] = 0xA0;
    a[1] = 0xB0;
    a[2] = 0xC0;
    for (std::uint32_t i = 0; i < 512; ++i) a[3 + i] = kStubBaseB0 + 4 * i;
    return a;
}();

// Reads a zero-terminated guest string byte by byte with a bound on its length.
class StringScanner {
public:
    StringScanner(R3000Cpu& cpu, std::uint32_t address, std::uint32_t limit = kScanLimit)
        : cpu_(cpu), address_(address), limit_(limit) {}
    // False on an unreadable byte or when the limit is reached.
    bool next(std::uint8_t& byte) {
        if (count_ >= limit_) return false;
        if (!cpu_.read8(address_ + count_, &byte)) return false;
        ++count_;
        return true;
    }
    // Counts the terminator once it has been read, so a finished scan over "abc" gives 4 and the
    // callers subtract 1 for the length or the terminator's offset.
    std::uint32_t consumed() const { return count_; }

private:
    R3000Cpu& cpu_;
    std::uint32_t address_;
    std::uint32_t limit_;
    std::uint32_t count_ = 0;
};

// The range 9 to 13 covers tab, line feed, vertical tab, form feed and carriage return.
bool isSpace(std::uint8_t c) { return c == ' ' || (c >= 9 && c <= 13); }

} // namespace

namespace bios_detail {

void returnWithoutValue(R3000Cpu& cpu) { cpu.returnFromHook(); }

void returnWithValue(R3000Cpu& cpu, std::uint32_t value) {
    CpuRegisterBlock& r = cpu.registers();
    r.gpr[V0] = value;
    // A load on the R3000 takes effect one instruction late. One into v0 that is still pending
    // would overwrite the result just stored, so it is cancelled; loads into other registers stay
    // pending.
    if (r.currentLoad.valid && r.currentLoad.reg == V0) r.currentLoad.valid = 0;
    cpu.returnFromHook();
}

} // namespace bios_detail

using bios_detail::returnWithoutValue;
using bios_detail::returnWithValue;

std::span<const std::uint32_t> biosHleTrapAddresses() { return kTrapAddresses; }

BiosKernel::BiosKernel(TtySink tty, GpWordSink gpWords, MemoryCardImage* card)
    : ttySink(std::move(tty)), gpWordSink(std::move(gpWords)), memoryCard(card) {}

BiosCallResult BiosKernel::dispatch(R3000Cpu& cpu) {
    const std::uint32_t pc = cpu.registers().pc;
    std::uint32_t table = 0;
    std::uint32_t function = 0;
    // At a vector the number comes from t1 unmasked, so a value outside the table reaches the
    // switch as it is and ends in its default branch.
    if (pc == 0xA0 || pc == 0xB0 || pc == 0xC0) {
        table = pc;
        function = cpu.registers().gpr[T1];
    } else if (pc >= kStubBaseB0 && pc < kStubEnd && (pc & 3) == 0) {
        table = pc < kStubBaseC0 ? 0xB0 : 0xC0;
        // The stub's position is the function number: 0x80002404 lies 4 bytes past the C0 base and
        // so means C0 function 1. t1 is not consulted on this path.
        function = (pc - (pc < kStubBaseC0 ? kStubBaseB0 : kStubBaseC0)) / 4;
    } else {
        return {};
    }

    BiosCallStatus status = BiosCallStatus::Unhandled;
    // The card handler sees every recognised call first. A number it answers never reaches the
    // switches below, even if they have a case for it.
    if (auto card = handleMemoryCardCall(cpu, table, function)) {
        status = *card;
    } else {
        bool known = true;
        switch (table) {
        case 0xA0: status = callA0(cpu, function, known); break;
        case 0xB0: status = callB0(cpu, function, known); break;
        default: status = callC0(cpu, function, known); break;
        }
        if (!known) status = BiosCallStatus::Unhandled;
    }
    return {static_cast<std::uint32_t>(status), table, function};
}

// Collects the whole line before passing it on, so a fault halfway prints nothing. Bytes outside
// 32 to 126 become dots, line breaks included: "OK" with a line feed arrives as "OK.". The guest
// return is left to the callers, which do it only on success.
BiosCallStatus BiosKernel::printGuestString(R3000Cpu& cpu, std::uint32_t address) {
    std::string line;
    StringScanner scan(cpu, address, kPrintLimit);
    for (std::uint8_t c = 0;;) {
        if (!scan.next(c)) return BiosCallStatus::MemoryFault;
        if (c == 0) break;
        line.push_back(c >= 32 && c <= 126 ? static_cast<char>(c) : '.');
    }
    if (ttySink) ttySink(line);
    return BiosCallStatus::Handled;
}

BiosCallStatus BiosKernel::sendGpWord(R3000Cpu& cpu, bool gp1, std::uint32_t word) {
    if (gp1) {
        // A GP1 word is followed at once by gp1FollowWord on the same port. Only the first of the
        // two is counted, remembered and given to the sink, and only after both writes succeeded.
        if (!cpu.write32(kGp1Port, word) || !cpu.write32(kGp1Port, gp1FollowWord)) return BiosCallStatus::MemoryFault;
    } else if (!cpu.write32(kGp0Port, word)) {
        return BiosCallStatus::MemoryFault;
    }
    ++gpWordCount;
    lastGpWord = word;
    lastWasGp1 = gp1 ? 1 : 0;
    if (gpWordSink) gpWordSink(gp1, word);
    return BiosCallStatus::Handled;
}

BiosCallStatus BiosKernel::callA0(R3000Cpu& cpu, std::uint32_t function, bool& known) {
    CpuRegisterBlock& r = cpu.registers();
    const std::uint32_t a0 = r.gpr[A0];
    const std::uint32_t a1 = r.gpr[A1];
    const std::uint32_t a2 = r.gpr[A2];
    constexpr BiosCallStatus fault = BiosCallStatus::MemoryFault;

    switch (function) {
    case 0x10:
    case 0x11: { // atoi, atol
        StringScanner scan(cpu, a0);
        std::uint8_t c = 0;
        // Each pass reads before it tests, so the loop ends with the first character that is not a
        // space already in c.
        do {
            if (!scan.next(c)) return fault;
        } while (isSpace(c));
        bool negative = false;
        if (c == '+' || c == '-') {
            negative = c == '-';
            if (!scan.next(c)) return fault;
        }
        // Unsigned arithmetic makes long digit strings wrap modulo 2^32 instead of overflowing.
        // For " -12x" the digits give 12, the x stops the loop and the result is 0xFFFFFFF4.
        // Without digits the result is 0.
        std::uint32_t value = 0;
        while (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (!scan.next(c)) return fault;
        }
        returnWithValue(cpu, negative ? 0u - value : value);
        return BiosCallStatus::Handled;
    }
    case 0x13: { // setjmp
        // The buffer's word order is ra, sp, fp, s0 to s7, gp, at offsets 0 to 44. Code that
        // restores registers from it depends on this layout.
        const std::uint32_t words[12] = {r.gpr[RA], r.gpr[SP], r.gpr[FP], r.gpr[S0], r.gpr[S0 + 1],
                                         r.gpr[S0 + 2], r.gpr[S0 + 3], r.gpr[S0 + 4], r.gpr[S0 + 5],
                                         r.gpr[S0 + 6], r.gpr[S0 + 7], r.gpr[GP]};
        for (std::uint32_t i = 0; i < 12; ++i) {
            if (!cpu.write32(a0 + 4 * i, words[i])) return fault;
        }
        returnWithValue(cpu, 0);
        return BiosCallStatus::Handled;
    }
    case 0x15: { // strcat
        StringScanner end(cpu, a0);
        std::uint8_t c = 0;
        do {
            if (!end.next(c)) return fault;
        } while (c != 0);
        // Points at the terminator of the first string, so the first copied byte replaces it. With
        // "ab" at 0x1000 the scan consumes 3 bytes and copying starts at 0x1002.
        const std::uint32_t dest = a0 + end.consumed() - 1;
        StringScanner src(cpu, a1);
        std::uint32_t i = 0;
        do {
            if (!src.next(c) || !cpu.write8(dest + i, c)) return fault;
            ++i;
        } while (c != 0);
        returnWithValue(cpu, a0);
        return BiosCallStatus::Handled;
    }
    case 0x17: { // strcmp
        StringScanner left(cpu, a0);
        StringScanner right(cpu, a1);
        std::uint8_t x = 0;
        std::uint8_t y = 0;
        for (;;) {
            if (!left.next(x) || !right.next(y)) return fault;
            // Testing x alone is enough for the end: when this part is reached the bytes are
            // equal, so y is zero as well.
            if (x != y || x == 0) break;
        }
        // The bytes are compared as unsigned values and their difference is returned, not just its
        // sign: "a" against "c" gives -2, which is 0xFFFFFFFE in v0.
        returnWithValue(cpu, static_cast<std::uint32_t>(static_cast<int>(x) - static_cast<int>(y)));
        return BiosCallStatus::Handled;
    }
    case 0x19: { // strcpy
        StringScanner src(cpu, a1);
        std::uint8_t c = 0;
        std::uint32_t i = 0;
        // The end is tested after the write, so the terminator is copied too and an empty source
        // still writes one byte.
        do {
            if (!src.next(c) || !cpu.write8(a0 + i, c)) return fault;
            ++i;
        } while (c != 0);
        returnWithValue(cpu, a0);
        return BiosCallStatus::Handled;
    }
    case 0x1A: { // strncpy: exactly a2 bytes, zeros after the source's end
        bool ended = false;
        // c starts at zero in each round and the source is no longer read once it ended, which
        // produces the padding. Copying "hi" with a2 = 5 writes h, i and three zeros; with a2 = 2
        // no terminator is written.
        for (std::uint32_t i = 0; i < a2; ++i) {
            std::uint8_t c = 0;
            if (!ended) {
                if (!cpu.read8(a1 + i, &c)) return fault;
                ended = c == 0;
            }
            if (!cpu.write8(a0 + i, c)) return fault;
        }
        returnWithValue(cpu, a0);
        return BiosCallStatus::Handled;
    }
    case 0x1B: { // strlen
        StringScanner scan(cpu, a0);
        std::uint8_t c = 0;
        do {
            if (!scan.next(c)) return fault;
        } while (c != 0);
        returnWithValue(cpu, scan.consumed() - 1);
        return BiosCallStatus::Handled;
    }
    case 0x1E: { // strchr: the byte is compared before the end test
        // Only the low byte of a1 counts. Searching for zero finds the terminator and returns its
        // address, because the match is tested first; any other byte that is absent gives 0.
        const auto wanted = static_cast<std::uint8_t>(a1);
        StringScanner scan(cpu, a0);
        std::uint8_t c = 0;
        for (;;) {
            if (!scan.next(c)) return fault;
            if (c == wanted) {
                returnWithValue(cpu, a0 + scan.consumed() - 1);
                return BiosCallStatus::Handled;
            }
            if (c == 0) break;
        }
        returnWithValue(cpu, 0);
        return BiosCallStatus::Handled;
    }
    case 0x28: // bzero
        // A length of 0 writes nothing and still returns a0. A fault partway leaves the bytes
        // before it cleared.
        for (std::uint32_t i = 0; i < a1; ++i) {
            if (!cpu.write8(a0 + i, 0)) return fault;
        }
        returnWithValue(cpu, a0);
        return BiosCallStatus::Handled;
    case 0x3E:
    case 0x3F: { // puts, printf (no formatting)
        const BiosCallStatus s = printGuestString(cpu, a0);
        if (s != BiosCallStatus::Handled) return s;
        returnWithValue(cpu, 0);
        return s;
    }
    case 0x44: // flush cache
        // No cache work is done here; the call just returns, and v0 keeps what the guest had in
        // it.
        returnWithoutValue(cpu);
        return BiosCallStatus::Handled;
    case 0x48: { // GP1 command
        const BiosCallStatus s = sendGpWord(cpu, true, a0);
        if (s != BiosCallStatus::Handled) return s;
        returnWithoutValue(cpu);
        return s;
    }
    case 0x49: { // GP0 command
        const BiosCallStatus s = sendGpWord(cpu, false, a0);
        if (s != BiosCallStatus::Handled) return s;
        returnWithValue(cpu, 0);
        return s;
    }
    case 0x4A: // GP0 command list
        // Words are read and sent one at a time, so a fault in the middle leaves the earlier ones
        // already sent and counted in gpWordCount.
        for (std::uint32_t i = 0; i < a1; ++i) {
            std::uint32_t word = 0;
            if (!cpu.read32(a0 + 4 * i, &word)) return fault;
            const BiosCallStatus s = sendGpWord(cpu, false, word);
            if (s != BiosCallStatus::Handled) return s;
        }
        returnWithValue(cpu, 0);
        return BiosCallStatus::Handled;
    case 0x55:
    case 0x70: // card initialisation
        if (!installCardDevice(cpu)) return fault;
        returnWithoutValue(cpu);
        return BiosCallStatus::Handled;
    case 0x72:
        returnWithValue(cpu, 0);
        return BiosCallStatus::Handled;
    default:
        // Tells dispatch that the number has no case here. No guest return is made, so the program
        // counter is not moved on by this function.
        known = false;
        return BiosCallStatus::Unhandled;
    }
}

BiosCallStatus BiosKernel::callB0(R3000Cpu& cpu, std::uint32_t function, bool& known) {
    CpuRegisterBlock& r = cpu.registers();
    const std::uint32_t a0 = r.gpr[A0];
    const std::uint32_t a1 = r.gpr[A1];
    const std::uint32_t a2 = r.gpr[A2];
    const std::uint32_t a3 = r.gpr[A3];

    switch (function) {
    case 0x07: // DeliverEvent from the guest: only marks mode-0x2000 slots ready
        for (BiosEvent& e : events) {
            if (e.inUse && e.enabled && e.eventClass == a0 && e.spec == a1 && e.mode == kBiosEventModeMarkReady)
                e.ready = 1;
        }
        // The answer is 1 even when no slot matched. Events in the call-handler mode are passed
        // over here; deliverEvent is what queues those.
        returnWithValue(cpu, 1);
        return BiosCallStatus::Handled;
    case 0x08: { // OpenEvent
        // Stays the answer when every slot is taken. Otherwise the lowest free slot is used, so
        // the handle of a closed event can be given out again.
        std::uint32_t handle = 0xFFFFFFFF;
        for (std::uint32_t slot = 0; slot < kBiosEventSlotCount; ++slot) {
            BiosEvent& e = events[slot];
            if (e.inUse) continue;
            // A new event is in use but neither enabled nor ready. Deliveries pass it by until the
            // guest enables it with function 0x0C.
            e = BiosEvent{a0, a1, a2, a3, 1, 0, 0, 0};
            handle = kBiosEventHandleBase + slot;
            break;
        }
        returnWithValue(cpu, handle);
        return BiosCallStatus::Handled;
    }
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D: {
        std::uint32_t result = 0;
        const bool inRange = a0 >= kBiosEventHandleBase && a0 <= kBiosEventHandleBase + 0xFFFF;
        const std::uint32_t slot = a0 & 0xFFFF;
        // The low 16 bits of a handle are its slot, which holds only while kBiosEventHandleBase
        // has zeros there. A handle out of range or of a closed slot falls through with result 0
        // and changes nothing.
        if (inRange && slot < kBiosEventSlotCount && events[slot].inUse) {
            BiosEvent& e = events[slot];
            switch (function) {
            case 0x09: e = BiosEvent{}; result = 1; break;            // CloseEvent
            case 0x0A: result = e.ready ? 1 : 0; break;               // TestEvent... keeps it ready
            // The consuming test reports each mark once: after a delivery it answers 1, then 0
            // until the event is marked again. Enabling and disabling below leave the mark alone.
            case 0x0B: result = e.ready ? 1 : 0; e.ready = 0; break;  // ...and the consuming test
            case 0x0C: e.enabled = 1; result = 1; break;              // EnableEvent
            default: e.enabled = 0; result = 1; break;                // DisableEvent
            }
        }
        returnWithValue(cpu, result);
        return BiosCallStatus::Handled;
    }
    case 0x19:
        interruptHookAddress = a0;
        returnWithValue(cpu, 0);
        return BiosCallStatus::Handled;
    case 0x3F: { // puts
        const BiosCallStatus s = printGuestString(cpu, a0);
        if (s != BiosCallStatus::Handled) return s;
        returnWithValue(cpu, 0);
        return s;
    }
    case 0x4A:
    case 0x4B:
    case 0x4C: // card initialisation and start
        if (!installCardDevice(cpu)) return BiosCallStatus::MemoryFault;
        returnWithoutValue(cpu);
        return BiosCallStatus::Handled;
    case 0x56:
    case 0x57: { // the C0 and B0 tables, filled with stub addresses
        const std::uint32_t table = function == 0x56 ? kTableC0Address : kTableB0Address;
        const std::uint32_t stubs = function == 0x56 ? kStubBaseC0 : kStubBaseB0;
        // Entry n points to stub n, so a guest that jumps through the table still lands where
        // dispatch recognises it. Entry 2 of the C0 table, at 0x80001408, holds 0x80002408 and
        // comes back as C0 function 2. The table is rewritten on every call, which replaces
        // entries the guest changed.
        for (std::uint32_t n = 0; n < 256; ++n) {
            if (!cpu.write32(table + 4 * n, stubs + 4 * n)) return BiosCallStatus::MemoryFault;
        }
        returnWithValue(cpu, table);
        return BiosCallStatus::Handled;
    }
    case 0x5B: {
        // The old value is returned so that the guest can put it back later.
        const std::uint32_t previous = padClearFlag;
        padClearFlag = a0;
        returnWithValue(cpu, previous);
        return BiosCallStatus::Handled;
    }
    default:
        known = false;
        return BiosCallStatus::Unhandled;
    }
}

BiosCallStatus BiosKernel::callC0(R3000Cpu& cpu, std::uint32_t function, bool& known) {
    CpuRegisterBlock& r = cpu.registers();
    const std::uint32_t a0 = r.gpr[A0];
    const std::uint32_t a1 = r.gpr[A1];

    switch (function) {
    case 0x02: // push an interrupt handler onto list a0
        if (a0 < 4 && a1 != 0) {
            // The first word of a handler element is its link to the next one. It is written
            // before the head changes, so a failed write leaves the list as it was. A list number
            // above 3 or a null element is ignored, and the call still returns normally.
            if (!cpu.write32(a1, interruptQueues[a0])) return BiosCallStatus::MemoryFault;
            interruptQueues[a0] = a1;
        }
        returnWithoutValue(cpu);
        return BiosCallStatus::Handled;
    case 0x03: // unlink a handler from list a0
        if (a0 < 4 && a1 != 0) {
            // The head has no predecessor whose link could be patched, so the list start itself
            // moves to the next element.
            if (interruptQueues[a0] == a1) {
                std::uint32_t next = 0;
                if (!cpu.read32(a1, &next)) return BiosCallStatus::MemoryFault;
                interruptQueues[a0] = next;
            } else {
                std::uint32_t element = interruptQueues[a0];
                // The links lie in guest memory and may form a circle, so the walk stops after 64
                // elements. An element that is not found leaves the list unchanged.
                for (int i = 0; i < 64 && element != 0; ++i) {
                    std::uint32_t link = 0;
                    if (!cpu.read32(element, &link)) return BiosCallStatus::MemoryFault;
                    if (link == a1) {
                        std::uint32_t next = 0;
                        // Joins the predecessor to the successor. In a list A, B, C, removing B
                        // stops at A, reads C from B and writes it into A; B keeps its own old
                        // link.
                        if (!cpu.read32(a1, &next) || !cpu.write32(element, next))
                            return BiosCallStatus::MemoryFault;
                        break;
                    }
                    element = link;
                }
            }
        }
        returnWithoutValue(cpu);
        return BiosCallStatus::Handled;
    case 0x0A: {
        std::uint32_t previous = 0;
        // Only counters 0 to 3 have a flag; any other number stores nothing and returns 0.
        if (a0 <= 3) {
            previous = rootCounterClear[a0];
            rootCounterClear[a0] = a1;
        }
        returnWithValue(cpu, previous);
        return BiosCallStatus::Handled;
    }
    default:
        known = false;
        return BiosCallStatus::Unhandled;
    }
}

// The host's way to raise an event. Every enabled slot with this class and spec reacts: handler
// addresses are only queued here, in slot order and with duplicates kept, while mark-ready slots
// get the flag that the guest polls with B0 functions 0x0A and 0x0B.
void BiosKernel::deliverEvent(std::uint32_t eventClass, std::uint32_t spec) {
    for (BiosEvent& e : events) {
        if (!e.inUse || !e.enabled || e.eventClass != eventClass || e.spec != spec) continue;
        if (e.mode == kBiosEventModeCallHandler && e.handler != 0) {
            // The queue never grows past what a saved state may hold, so every
            // state the kernel writes can be read back.
            if (pendingHandlers.size() < kBiosMaxPendingHandlers) pendingHandlers.push_back(e.handler);
        } else if (e.mode == kBiosEventModeMarkReady) {
            e.ready = 1;
        }
    }
}

// ---------------------------------------------------------------------------
// State section

namespace {

// The length goes first and no terminator follows, so a name may contain zero bytes.
void writeName(std::vector<std::uint8_t>& out, const std::string& name) {
    core::writeU64(out, name.size());
    core::writeBytes(out, name.data(), name.size());
}

bool readName(core::StateReader& in, std::string& name) {
    std::uint64_t length = 0;
    if (!in.readU64(length)) return false;
    // Both limits are checked before the resize, so a damaged length cannot ask for a huge
    // allocation. Failing the reader makes the error visible to whoever checks it later.
    if (length > kBiosMaxNameBytes || length > in.remaining()) {
        in.fail();
        return false;
    }
    name.resize(static_cast<std::size_t>(length));
    return in.readBytes(name.data(), length);
}

} // namespace

// The fields carry no tags, so any change in order or width here needs the same change in
// readState. The sinks and the memory card pointer are not part of the section.
void BiosKernel::writeState(std::vector<std::uint8_t>& out) const {
    core::writeU32(out, interruptHookAddress);
    core::writeU32(out, padClearFlag);
    core::writeU32(out, lastGpWord);
    core::writeU32(out, gp1FollowWord);
    core::writeU64(out, gpWordCount);
    core::writeU8(out, lastWasGp1);
    core::writeU8(out, cardDeviceInstalled);
    for (std::uint32_t v : rootCounterClear) core::writeU32(out, v);
    for (std::uint32_t v : interruptQueues) core::writeU32(out, v);
    for (const BiosEvent& e : events) {
        core::writeU32(out, e.eventClass);
        core::writeU32(out, e.spec);
        core::writeU32(out, e.mode);
        core::writeU32(out, e.handler);
        core::writeU8(out, e.inUse);
        core::writeU8(out, e.enabled);
        core::writeU8(out, e.ready);
        // Pads each event to 20 bytes: four words and four single bytes. readState reads this byte
        // and throws it away.
        core::writeU8(out, 0);
    }
    for (const BiosFileDescriptor& d : fileDescriptors) {
        writeName(out, d.name);
        core::writeU32(out, d.offset);
        core::writeU8(out, d.open);
    }
    core::writeU64(out, directoryListing.size());
    for (const MemoryCardFileInfo& f : directoryListing) {
        writeName(out, f.name);
        core::writeU32(out, f.size);
        core::writeU32(out, f.firstBlock);
        core::writeVectorU32(out, f.chain);
        core::writeU8(out, f.state);
    }
    core::writeU64(out, listingCursor);
    core::writeU64(out, pendingHandlers.size());
    for (std::uint32_t h : pendingHandlers) core::writeU32(out, h);
}

// Starting from a copy of this kernel keeps the members that the section does not hold, such as
// the sinks. When false is returned the kernel is unchanged, though the reader has moved on.
bool BiosKernel::readState(core::StateReader& in) {
    // Read into a copy and take it only when the whole section is good.
    BiosKernel next(*this);
    in.readU32(next.interruptHookAddress);
    in.readU32(next.padClearFlag);
    in.readU32(next.lastGpWord);
    in.readU32(next.gp1FollowWord);
    in.readU64(next.gpWordCount);
    in.readU8(next.lastWasGp1);
    in.readU8(next.cardDeviceInstalled);
    for (std::uint32_t& v : next.rootCounterClear) in.readU32(v);
    for (std::uint32_t& v : next.interruptQueues) in.readU32(v);
    for (BiosEvent& e : next.events) {
        in.readU32(e.eventClass);
        in.readU32(e.spec);
        in.readU32(e.mode);
        in.readU32(e.handler);
        in.readU8(e.inUse);
        in.readU8(e.enabled);
        in.readU8(e.ready);
        std::uint8_t ignored = 0;
        in.readU8(ignored);
        // Set to zero whatever the copy held, since the stored byte carries no information.
        e.reserved = 0;
    }
    for (BiosFileDescriptor& d : next.fileDescriptors) {
        if (!readName(in, d.name)) return false;
        in.readU32(d.offset);
        in.readU8(d.open);
    }
    std::uint64_t entries = 0;
    if (!in.readU64(entries)) return false;
    // The count is bounded before it sizes the vector below.
    if (entries > kBiosMaxListingEntries) {
        in.fail();
        return false;
    }
    next.directoryListing.assign(static_cast<std::size_t>(entries), MemoryCardFileInfo{});
    for (MemoryCardFileInfo& f : next.directoryListing) {
        if (!readName(in, f.name)) return false;
        in.readU32(f.size);
        in.readU32(f.firstBlock);
        if (!in.readVectorU32(f.chain, kBiosMaxChainBlocks)) return false;
        in.readU8(f.state);
    }
    if (!in.readU64(next.listingCursor)) return false;
    // A cursor equal to the number of entries is accepted: it stands just past the last one.
    // Anything beyond would point outside the listing.
    if (next.listingCursor > entries) {
        in.fail();
        return false;
    }
    std::uint64_t handlers = 0;
    if (!in.readU64(handlers)) return false;
    // Each handler takes 4 bytes, so 3 handlers need 12 remaining. The limit is tested first,
    // which keeps an enormous count away from the multiplication.
    if (handlers > kBiosMaxPendingHandlers || handlers * 4 > in.remaining()) {
        in.fail();
        return false;
    }
    // The copy brought along the handlers queued at present; without this the stored ones would be
    // added behind them.
    next.pendingHandlers.clear();
    for (std::uint64_t i = 0; i < handlers; ++i) {
        std::uint32_t h = 0;
        in.readU32(h);
        next.pendingHandlers.push_back(h);
    }
    // Many reads above ignore their result, so this check is what catches a section that broke off
    // in one of them, before anything is taken over.
    if (!in.ok()) return false;
    *this = std::move(next);
    return true;
}

} // namespace brackenfold::psx
