/*
 * Copies the emulated console into a separate snapshot, writes a snapshot out as one flat payload,
 * reads such a payload back with checks, and puts a snapshot over the live machine. Saving is
 * capture, then serialize; loading is deserialize, which captures the live state and reads the
 * payload over that copy, then restore. Each write helper has a reader that must take the same
 * fields in the same order and width, since nothing written here tags a field. A bad payload ends
 * in core::Error with only the copy touched. Restore's order matters: memory and devices, their
 * links, loop state, hooks, then the next blank's deadline.
 */
#include "brackenfold/session/MachineSnapshot.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/GuestLoop.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/core/Error.hpp"

namespace brackenfold::app {

// The recorder keeps its lists private; snapshots are the one other writer.
struct FrameBuildingAccess {
    // These hand out non-const references, so restore can assign whole lists through them; capture
    // only reads, yet needs a mutable recorder for the same reason.
    static GpuPacketList& framePackets(Gp0PacketRecorder& r) { return r.framePackets_; }
    static GpuPacketList& previousFramePackets(Gp0PacketRecorder& r) { return r.previousFramePackets_; }
    static std::vector<FrameSegment>& segments(Gp0PacketRecorder& r) { return r.segments_; }
    static GpuPacketList& pendingBatch(Gp0PacketRecorder& r) { return r.pendingBatch_; }
    static std::array<GpuPacket, 5>& environment(Gp0PacketRecorder& r) { return r.environment_; }
};

namespace {

// Only the readers below check these caps. The write side emits whatever it holds, so a cap has to
// stay at or above what the recorder and the loop can build up, or a save would be refused on
// load. This one applies to each packet list separately.
constexpr std::uint64_t kMaxPackets = 1'000'000;
constexpr std::uint64_t kMaxPacketWords = 0x100000;
constexpr std::uint64_t kMaxSegments = 4'096;
// 0x80000 halfwords are 524,288, or 1 MiB. readVram uses this both as a cap and as the one size it
// accepts for a copy that is not empty.
constexpr std::uint64_t kMaxVramHalfwords = 0x80000;
// The environment is a fixed array of five packets, so this bounds the words in each one, not
// their number.
constexpr std::uint64_t kMaxEnvironmentWords = 16;
constexpr std::uint64_t kMaxVsyncQueue = 4'096;
constexpr std::uint32_t kRegisterBlockBytes = 448;

[[noreturn]] void fail(const char* text) { throw core::Error(text); }

// The braces fill SchedulerFields by position, so this list has to follow the declaration order;
// swapping two members of the same type would still compile.
SchedulerFields schedulerOf(const GuestLoopState& s) {
    return SchedulerFields{s.vblankPeriodNs,       s.vblankBudget,
                           s.vblankTarget,         s.vblankCount,
                           s.drawSyncCompletionsSeen, s.drawSyncOutstanding,
                           s.drawSyncCallback,     s.lastImagePixels,
                           s.lastPublishedVramGeneration, s.unchangedPublications,
                           s.vblanksSinceDisplayStart, s.lastDisplayStart,
                           s.liveHookCount,        s.highRateOn,
                           s.cdClampActive,        s.displayStartPending,
                           s.vblankSincePublication};
}

// The mirror of schedulerOf. Loop fields not listed here, such as deadline and kernelBoundary, are
// left to restoreMachineSnapshot.
void applyScheduler(const SchedulerFields& f, GuestLoopState& s) {
    s.vblankPeriodNs = f.vblankPeriodNs;
    s.vblankBudget = f.vblankBudget;
    s.vblankTarget = f.vblankTarget;
    s.vblankCount = f.vblankCount;
    s.drawSyncCompletionsSeen = f.drawSyncCompletionsSeen;
    s.drawSyncOutstanding = f.drawSyncOutstanding;
    s.drawSyncCallback = f.drawSyncCallback;
    s.lastImagePixels = f.lastImagePixels;
    s.lastPublishedVramGeneration = f.lastPublishedVramGeneration;
    s.unchangedPublications = f.unchangedPublications;
    s.vblanksSinceDisplayStart = f.vblanksSinceDisplayStart;
    s.lastDisplayStart = f.lastDisplayStart;
    s.liveHookCount = f.liveHookCount;
    s.highRateOn = f.highRateOn;
    s.cdClampActive = f.cdClampActive;
    s.displayStartPending = f.displayStartPending;
    s.vblankSincePublication = f.vblankSincePublication;
}

// --- Writing ------------------------------------------------------------------

// A frame's VRAM is a shared copy; its bytes are those of a vector of halfwords.
void writeVram(core::StateBytes& out, const VramCopy& vram) {
    // A copy takes 8 bytes of count plus 2 per halfword: 1,048,584 bytes for a whole VRAM, 8 for
    // an empty copy. Copies that share storage in memory are still written out one by one in full.
    core::writeU64(out, vram.size());
    for (std::uint16_t w : vram) core::writeU16(out, w);
}

// The list's count comes first, then each packet with a count of its own, so packets of different
// lengths need no separator. A list of two empty packets takes 24 bytes: 8 for the list and 8 for
// each packet.
void writePacketList(core::StateBytes& out, const GpuPacketList& list) {
    core::writeU64(out, list.size());
    for (const GpuPacket& packet : list) core::writeVectorU32(out, packet);
}

// A segment holds a packet list, a VRAM copy and a 64-bit generation, so it takes at least 8 + 8 +
// 8 = 24 bytes. readSegmentList relies on that minimum when it judges a count.
void writeSegmentList(core::StateBytes& out, const std::vector<FrameSegment>& segments) {
    core::writeU64(out, segments.size());
    for (const FrameSegment& segment : segments) {
        writePacketList(out, segment.packets);
        writeVram(out, segment.vram);
        core::writeU64(out, segment.vramGeneration);
    }
}

// Order and widths are those of readFrame. A field added on one side alone would shift everything
// after it, the scheduler included.
void writeFrame(core::StateBytes& out, const GpuFrame& f) {
    writePacketList(out, f.packets);
    writeVram(out, f.vram);
    writeSegmentList(out, f.segments);
    core::writeU32(out, f.displayX);
    core::writeU32(out, f.displayY);
    core::writeU32(out, f.displayWidth);
    core::writeU32(out, f.displayHeight);
    core::writeU64(out, f.sequence);
    core::writeU64(out, f.guestVblank);
    core::writeU64(out, f.guestInstructions);
    core::writeU32(out, f.retailFrameRate);
    core::writeU32(out, f.retailGameTicks);
    core::writeU16(out, f.retailMeasuredFrameRate);
    core::writeU32(out, f.retimeHooksTotal);
    core::writeU32(out, f.retimeHooksLive);
    core::writeU8(out, f.highRate);
}

// Written field by field, so struct padding never reaches the payload: eight 64-bit, five 32-bit
// and four 8-bit values make 88 bytes.
void writeScheduler(core::StateBytes& out, const SchedulerFields& f) {
    core::writeU64(out, f.vblankPeriodNs);
    core::writeU64(out, f.vblankBudget);
    core::writeU64(out, f.vblankTarget);
    core::writeU64(out, f.vblankCount);
    core::writeU64(out, f.drawSyncCompletionsSeen);
    core::writeU64(out, f.drawSyncOutstanding);
    core::writeU32(out, f.drawSyncCallback);
    core::writeU64(out, f.lastImagePixels);
    core::writeU64(out, f.lastPublishedVramGeneration);
    core::writeU32(out, f.unchangedPublications);
    core::writeU32(out, f.vblanksSinceDisplayStart);
    core::writeU32(out, f.lastDisplayStart);
    core::writeU32(out, f.liveHookCount);
    core::writeU8(out, f.highRateOn);
    core::writeU8(out, f.cdClampActive);
    core::writeU8(out, f.displayStartPending);
    core::writeU8(out, f.vblankSincePublication);
}

// --- Reading ------------------------------------------------------------------

// Why a counted vector at the reader's position cannot be read: the reader
// is a copy, so the caller's stays where it failed.
std::string countFailure(core::StateReader r, std::uint64_t limit, const char* unit) {
    // Reads the count once more and tells three cases apart: no room for the count, a count above
    // the limit, or an allowed count that the remaining bytes cannot hold. Callers come here only
    // after a read has failed, so the last case needs no test of its own.
    std::uint64_t count = 0;
    if (!r.readU64(count)) return std::string("the payload ends before its count of ") + unit;
    if (count > limit)
        return std::to_string(count) + " " + unit + ", more than the " + std::to_string(limit) + " allowed";
    return std::to_string(count) + " " + unit + ", but the payload ends first";
}

// Each packet needs at least its 8-byte count, so a count is refused before
// anything is allocated for it when the bytes cannot be there. A failure
// names the part and why in `why`.
bool readVram(core::StateReader& r, VramCopy& vram, std::string& why, const std::string& part) {
    // Kept from before the read, because countFailure has to start at the count again.
    const core::StateReader before = r;
    std::vector<std::uint16_t> halfwords;
    if (!r.readVectorU16(halfwords, kMaxVramHalfwords)) {
        why = part + " VRAM copy: " + countFailure(before, kMaxVramHalfwords, "halfwords");
        return false;
    }
    // The presenter reads a copy as the whole VRAM: sessions make no other
    // size (none at all is an empty copy).
    if (!halfwords.empty() && halfwords.size() != kMaxVramHalfwords) {
        why = part + " VRAM copy: " + std::to_string(halfwords.size()) + " halfwords, not the whole VRAM's " +
              std::to_string(kMaxVramHalfwords);
        return false;
    }
    vram = halfwords.empty() ? VramCopy() : VramCopy(std::move(halfwords));
    return true;
}

bool readPacketList(core::StateReader& r, GpuPacketList& list, std::string& why, const std::string& part) {
    const core::StateReader before = r;
    std::uint64_t count = 0;
    // Dividing the bytes left avoids the overflow that count * 8 could run into. With 80 bytes
    // left after the count, 10 packets are still possible and 11 are refused.
    if (!r.readU64(count) || count > kMaxPackets || count > r.remaining() / 8) {
        why = part + ": " + countFailure(before, kMaxPackets, "packets");
        // A count that is merely too large was read without error, so the reader has to be told
        // that it failed.
        r.fail();
        return false;
    }
    list.assign(static_cast<std::size_t>(count), {});
    for (std::size_t i = 0; i < list.size(); ++i) {
        const core::StateReader packetStart = r;
        if (!r.readVectorU32(list[i], kMaxPacketWords)) {
            why = part + ": packet " + std::to_string(i) + ": " + countFailure(packetStart, kMaxPacketWords, "words");
            return false;
        }
    }
    return true;
}

bool readSegmentList(core::StateReader& r, std::vector<FrameSegment>& segments, std::string& why,
                     const std::string& part) {
    const core::StateReader before = r;
    std::uint64_t count = 0;
    // The same test with a segment's minimum of 24 bytes: 100 bytes left allow at most 4 segments.
    if (!r.readU64(count) || count > kMaxSegments || count > r.remaining() / 24) {
        why = part + ": " + countFailure(before, kMaxSegments, "segments");
        r.fail();
        return false;
    }
    segments.assign(static_cast<std::size_t>(count), {});
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Builds the prefix of the message, so a failure reads like "segments[2] packets: packet
        // 5: ...".
        const std::string segment = part + "[" + std::to_string(i) + "]";
        if (!readPacketList(r, segments[i].packets, why, segment + " packets") ||
            !readVram(r, segments[i].vram, why, segment))
            return false;
        if (!r.readU64(segments[i].vramGeneration)) {
            why = segment + ": the payload ends before its VRAM generation";
            return false;
        }
    }
    return true;
}

bool readFrame(core::StateReader& r, GpuFrame& f, std::string& why) {
    const std::string part = "frame under construction";
    // These three readers fill in `why` themselves; only the plain fields below need a message
    // from here.
    if (!readPacketList(r, f.packets, why, part + " packets") || !readVram(r, f.vram, why, part) ||
        !readSegmentList(r, f.segments, why, part + " segments"))
        return false;
    const bool ok = r.readU32(f.displayX) && r.readU32(f.displayY) && r.readU32(f.displayWidth) &&
                    r.readU32(f.displayHeight) && r.readU64(f.sequence) && r.readU64(f.guestVblank) &&
                    r.readU64(f.guestInstructions) && r.readU32(f.retailFrameRate) && r.readU32(f.retailGameTicks) &&
                    r.readU16(f.retailMeasuredFrameRate) && r.readU32(f.retimeHooksTotal) &&
                    r.readU32(f.retimeHooksLive) && r.readU8(f.highRate);
    if (!ok) why = part + ": the payload ends inside its display and timing fields";
    return ok;
}

bool readScheduler(core::StateReader& r, SchedulerFields& f) {
    // The period is tested as a signed number because restore divides by it as one, so zero and
    // values with the top bit set are refused. consumedAll makes this the payload's last section:
    // one spare byte behind it fails the load.
    return r.readU64(f.vblankPeriodNs) && static_cast<std::int64_t>(f.vblankPeriodNs) > 0 &&
           r.readU64(f.vblankBudget) && r.readU64(f.vblankTarget) && r.readU64(f.vblankCount) &&
           r.readU64(f.drawSyncCompletionsSeen) && r.readU64(f.drawSyncOutstanding) &&
           r.readU32(f.drawSyncCallback) && r.readU64(f.lastImagePixels) &&
           r.readU64(f.lastPublishedVramGeneration) && r.readU32(f.unchangedPublications) &&
           r.readU32(f.vblanksSinceDisplayStart) && r.readU32(f.lastDisplayStart) && r.readU32(f.liveHookCount) &&
           r.readU8(f.highRateOn) && r.readU8(f.cdClampActive) && r.readU8(f.displayStartPending) &&
           r.readU8(f.vblankSincePublication) && r.consumedAll();
}

// A sample pacer the session could have set: 44,100 frames a second over one
// of its vertical-blank rates.
bool pacerPossible(const SamplePacer& p, const SnapshotLimits& limits) {
    // A denominator of 0 cannot pass, since no remainder is below it, and schedulePossible may
    // therefore divide by the denominator. At 60 blanks a second the remainder lies between 0 and
    // 59.
    if (p.numerator != kAudioSampleRate || p.remainder >= p.denominator) return false;
    return std::find(limits.vblankRates.begin(), limits.vblankRates.end(), p.denominator) !=
           limits.vblankRates.end();
}

// A schedule the loop could have been keeping: the period and budget of the
// pacer's own rate, counts within what the loop ever holds, flags 0 or 1.
bool schedulePossible(const MachineSnapshot& s, const SnapshotLimits& limits) {
    const SchedulerFields& f = s.scheduler;
    // Nothing is lost in the cast: pacerPossible has already matched the denominator with one of
    // the 32-bit rates.
    const std::uint32_t rate = static_cast<std::uint32_t>(s.samplePacer.denominator);
    const std::uint64_t scale = std::max<std::uint32_t>(limits.guestCpuScale, 1);
    // An exact match: a rate of 60 demands 16,666,666 ns, and 16,666,667 is refused.
    if (f.vblankPeriodNs != vblankPeriodForRate(rate)) return false;
    // The division truncates before the scale is applied. Scaling first could give a slightly
    // different budget and refuse good saves.
    if (f.vblankBudget != std::uint64_t{kGuestInstructionsPerSecond / rate} * scale) return false;
    // A budget switch leaves the next blank at most one slow-rate blank ahead.
    std::uint64_t widest = 0;
    // The lowest rate gives the widest blank: with 50 and 60 allowed, 50 sets the bound. Each rate
    // in the limits has to be non-zero, as it is a divisor here.
    for (std::uint32_t r : limits.vblankRates) widest = std::max<std::uint64_t>(widest, kGuestInstructionsPerSecond / r);
    if (f.vblankTarget > s.stopRecord.executed + widest * scale) return false;
    // The bridge comes from the same payload, so its transfer count bounds the completions seen,
    // and those bound the outstanding ones.
    if (f.drawSyncCompletionsSeen > s.bridge.dma2LinkedListTransfers()) return false;
    if (f.drawSyncOutstanding > f.drawSyncCompletionsSeen) return false;
    // restoreMachineSnapshot can pass this count to rebuild together with the live list, so it
    // must not exceed the list's size.
    if (f.liveHookCount > limits.liveHookCapacity) return false;
    for (std::uint8_t flag : {f.highRateOn, f.cdClampActive, f.displayStartPending, f.vblankSincePublication})
        if (flag > 1) return false;
    return true;
}

} // namespace

std::uint64_t vblankPeriodForRate(std::uint32_t vblankRate) {
    if (vblankRate == 0) return 0;
    // The cast drops the fraction, so 60 gives 16,666,666. schedulePossible compares against this
    // result exactly, so a change in rounding here would refuse existing saves.
    return static_cast<std::uint64_t>(1.0 / static_cast<double>(vblankRate) * 1e9);
}

std::unique_ptr<MachineSnapshot> captureMachineSnapshot(const MachineParts& live) {
    psx::R3000Cpu& m = live.machine;
    // firstDevice and hookTable are copied as pointers, so the objects behind them are not
    // duplicated. The table's context and highRate are captured separately below.
    MachineCpuState cpu;
    cpu.ram = m.ram();
    cpu.scratchpad = m.scratchpad();
    cpu.ioBacking = m.ioBacking();
    cpu.registers = m.registers();
    cpu.firstDevice = m.firstDevice();
    cpu.mmioTouched = m.mmioTouched() ? 1 : 0;
    cpu.writeWatch = m.writeWatch();
    cpu.hookTable = m.hookTable();
    // Copied by value, so a later rebuild of the table does not disturb the snapshot's hook. It
    // stays empty when none is pending.
    if (m.pendingHook() != nullptr) cpu.pendingHook = *m.pendingHook();
    cpu.pendingHookPc = m.pendingHookPc();
    cpu.pendingHookDelayPc = m.pendingHookDelayPc();
    cpu.backend = m.backend();

    const GuestLoopState& s = live.loop;
    Gp0PacketRecorder& recorder = live.recorder;
    // Filled by position in the order of MachineSnapshot's members. Neighbours such as
    // framePackets and previousFramePackets share a type, so a swap would compile.
    return std::unique_ptr<MachineSnapshot>(new MachineSnapshot{
        std::move(cpu), live.assembler, live.bridge, live.spu, live.retailHooks, live.kernel,
        live.hookTable.context, live.liveHooks, live.pacing.samplePacer, s.stopRecord, s.suspendedRegisters,
        FrameBuildingAccess::framePackets(recorder), FrameBuildingAccess::previousFramePackets(recorder),
        FrameBuildingAccess::segments(recorder), FrameBuildingAccess::pendingBatch(recorder), live.frame,
        FrameBuildingAccess::environment(recorder), s.vsyncQueue, schedulerOf(s), live.hookTable.highRate});
}

void restoreMachineSnapshot(MachineParts& live, const MachineSnapshot& snapshot) {
    GuestLoopState& s = live.loop;
    // Where the vertical-blank grid stood.
    const auto deadline = s.deadline;

    // The machine, then its caches and statistics start over.
    psx::R3000Cpu& m = live.machine;
    const MachineCpuState& cpu = snapshot.cpu;
    // Copied into the existing storage, so the live blocks must be at least as large as the
    // snapshot's.
    std::copy(cpu.ram.begin(), cpu.ram.end(), m.ram().begin());
    std::copy(cpu.scratchpad.begin(), cpu.scratchpad.end(), m.scratchpad().begin());
    std::copy(cpu.ioBacking.begin(), cpu.ioBacking.end(), m.ioBacking().begin());
    m.registers() = cpu.registers;
    m.attachDevice(cpu.firstDevice);
    m.setMmioTouched(cpu.mmioTouched);
    m.setWriteWatch(cpu.writeWatch);
    m.setHookTable(cpu.hookTable);
    m.setPendingHook(cpu.pendingHook ? &*cpu.pendingHook : nullptr, cpu.pendingHookPc, cpu.pendingHookDelayPc);
    m.setBackend(cpu.backend);
    // RAM has just changed beneath the decoded code, so blocks built from the old contents must go
    // before the guest runs again.
    m.resetCodeCaches();
    m.mutableStatistics() = psx::CpuStatistics{};

    // The devices, the retail hooks and the kernel.
    live.assembler = snapshot.assembler;
    live.bridge = snapshot.bridge;
    live.spu = snapshot.spu;
    live.retailHooks = snapshot.retailHooks;
    live.kernel = snapshot.kernel;

    // Hook state. The live list keeps its storage (same size), so the
    // table's pointers into it stay valid until the rebuild below.
    std::copy_n(snapshot.liveHooks.begin(), std::min(snapshot.liveHooks.size(), live.liveHooks.size()),
                live.liveHooks.begin());
    live.hookTable.context = snapshot.hookContext;
    live.hookTable.highRate = snapshot.highRate;

    // The device chain.
    m.attachDevice(&live.bridge);
    live.bridge.setNextDevice(&live.spu);
    live.bridge.setCpu(&m);

    // The guest loop.
    live.pacing.samplePacer = snapshot.samplePacer;
    s.stopRecord = snapshot.stopRecord;
    s.suspendedRegisters = snapshot.suspendedRegisters;
    FrameBuildingAccess::framePackets(live.recorder) = snapshot.framePackets;
    FrameBuildingAccess::previousFramePackets(live.recorder) = snapshot.previousFramePackets;
    FrameBuildingAccess::segments(live.recorder) = snapshot.segments;
    FrameBuildingAccess::pendingBatch(live.recorder) = snapshot.pendingBatch;
    FrameBuildingAccess::environment(live.recorder) = snapshot.environment;
    live.frame = snapshot.frame;
    s.vsyncQueue = snapshot.vsyncQueue;
    // Has to precede the lines below that read s.vblankBudget, s.vblankPeriodNs and
    // s.liveHookCount, which this fills in.
    applyScheduler(snapshot.scheduler, s);
    s.kernelBoundary = false;
    // The main thread paces its input by the period: it reads it through the
    // atomic, never the loop's own field.
    live.pacing.vblankBudget = s.vblankBudget;
    live.pacing.retailVblankRate = live.retailHooks.vblankRate();
    // Stored after the budget and the rate with release order, so a thread that sees this period
    // through an acquire load also sees those two.
    live.pacing.vblankPeriodNs.store(s.vblankPeriodNs, std::memory_order_release);

    // The live hooks from the restored code.
    if (live.refreshLiveHooks) {
        live.refreshLiveHooks();
    } else {
        live.hookTable.rebuild(std::span<const game::GuestHook>(live.liveHooks), s.liveHookCount);
    }

    // A pending hook is found again by its pc.
    if (m.pendingHookPc() != 0 && m.hookTable() != nullptr) {
        // A loaded payload carries just the pc, and the table has been rebuilt by now, so the
        // lookup must come after the rebuild. If no hook sits at that pc, hook and pc are cleared
        // together; the delay pc is kept either way.
        const game::GuestHook* hook = m.hookTable()->find(m.pendingHookPc());
        m.setPendingHook(hook, hook != nullptr ? m.pendingHookPc() : 0, m.pendingHookDelayPc());
    } else {
        m.setPendingHook(nullptr, 0, m.pendingHookDelayPc());
    }

    // The next blank stays on the old grid: the last grid point not after now.
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t p = static_cast<std::int64_t>(s.vblankPeriodNs);
    if (p > 0 && deadline <= now) {
        // The integer division counts the whole periods gone by. With a period of 16,666,666 ns
        // and a deadline 40 ms ago, 40,000,000 / 16,666,666 is 2, so the deadline moves on by
        // 33,333,332 ns and lies about 6.7 ms before now.
        const std::int64_t behind = std::chrono::duration_cast<std::chrono::nanoseconds>(now - deadline).count();
        s.deadline = deadline + std::chrono::nanoseconds((behind / p) * p);
    } else {
        // An old deadline that is still ahead is not kept: the next blank is due at once.
        s.deadline = now;
    }

    // The main thread drops queued frames and audio.
    if (live.requests != nullptr) live.requests->bumpRestoreGeneration();
}

core::StateBytes serializeMachineSnapshot(const MachineSnapshot& s) {
    core::StateBytes out;
    // These sums only size the reserve, at 2 bytes per halfword of each VRAM copy; they have no
    // effect on what is written.
    std::size_t vramBytes = s.frame.vram.size() * 2;
    for (const FrameSegment& segment : s.segments) vramBytes += segment.vram.size() * 2;
    for (const FrameSegment& segment : s.frame.segments) vramBytes += segment.vram.size() * 2;
    out.reserve(s.cpu.ram.size() + (4u << 20) + vramBytes);

    // The CPU.
    core::writeBytes(out, s.cpu.ram.data(), s.cpu.ram.size());
    core::writeBytes(out, s.cpu.scratchpad.data(), s.cpu.scratchpad.size());
    core::writeBytes(out, s.cpu.ioBacking.data(), s.cpu.ioBacking.size());
    psx::writeCpuRegisterBlock(out, s.cpu.registers);
    // Only the hook's pc is saved. Restore uses it to find the hook in the rebuilt table.
    core::writeU32(out, s.cpu.pendingHook ? s.cpu.pendingHook->pc : s.cpu.pendingHookPc);
    core::writeU32(out, s.cpu.pendingHookDelayPc);
    // The components.
    s.assembler.writeState(out);
    s.bridge.writeState(out);
    s.spu.writeState(out);
    s.retailHooks.writeState(out);
    s.kernel.writeState(out);
    // Hook state.
    core::writeBytes(out, &s.hookContext, sizeof s.hookContext);
    core::writeU8(out, s.highRate);
    // The loop's pacer, stop record and guest call.
    core::writeU64(out, s.samplePacer.numerator);
    core::writeU64(out, s.samplePacer.denominator);
    core::writeU64(out, s.samplePacer.remainder);
    core::writeU32(out, s.stopRecord.reason);
    // A filler word, which the reader takes without looking at its value.
    core::writeU32(out, 0);
    core::writeU64(out, s.stopRecord.executed);
    core::writeU32(out, s.stopRecord.pc);
    core::writeU32(out, s.stopRecord.instruction);
    // After a 1 comes a register block; after a 0 the frame packets follow directly.
    core::writeU8(out, s.suspendedRegisters ? 1 : 0);
    if (s.suspendedRegisters) psx::writeCpuRegisterBlock(out, *s.suspendedRegisters);
    // Frame building.
    writePacketList(out, s.framePackets);
    writePacketList(out, s.previousFramePackets);
    writeSegmentList(out, s.segments);
    writePacketList(out, s.pendingBatch);
    writeFrame(out, s.frame);
    // No count is written: both sides walk the same five-element array.
    for (const GpuPacket& packet : s.environment) core::writeVectorU32(out, packet);
    // VSync queue and scheduler.
    core::writeU64(out, s.vsyncQueue.size());
    for (std::uint32_t address : s.vsyncQueue) core::writeU32(out, address);
    writeScheduler(out, s.scheduler);
    return out;
}

void readMachineSnapshot(std::span<const std::uint8_t> payload, MachineSnapshot& s, const SnapshotLimits& limits) {
    core::StateReader r(payload);

    // The CPU sections and the components.
    MachineCpuState& cpu = s.cpu;
    // readBytes fills memory that is already there, so the blocks are sized first, from the
    // console's constants and not from the payload.
    cpu.ram.resize(psx::kRamSize);
    cpu.scratchpad.resize(psx::kScratchpadSize);
    cpu.ioBacking.resize(psx::kIoBackingSize);
    std::uint32_t hookPc = 0;
    const bool cpuOk = r.readBytes(cpu.ram.data(), cpu.ram.size()) &&
                       r.readBytes(cpu.scratchpad.data(), cpu.scratchpad.size()) &&
                       r.readBytes(cpu.ioBacking.data(), cpu.ioBacking.size()) &&
                       psx::readCpuRegisterBlock(r, cpu.registers) && r.readU32(hookPc) &&
                       r.readU32(cpu.pendingHookDelayPc);
    if (!cpuOk) fail("truncated machine state");
    // The hook captured from the live machine belongs to the state being replaced. With the pc
    // alone, restore looks the hook up again.
    cpu.pendingHook.reset();
    cpu.pendingHookPc = hookPc;
    if (!s.assembler.readState(r) || !s.bridge.readState(r) || !s.spu.readState(r) || !s.retailHooks.readState(r) ||
        !s.kernel.readState(r) || r.remaining() < 16)
        fail("truncated machine state");

    // Hook context, high rate, pacer, stop record, call flag.
    std::uint32_t reserved = 0;
    std::uint8_t callFlag = 0;
    // The chain stops at the first failure, so pacerPossible runs only with all three pacer fields
    // read. A value out of range gives the same message as a short payload.
    const bool tailOk = r.readBytes(&s.hookContext, sizeof s.hookContext) && r.readU8(s.highRate) &&
                        s.highRate <= 1 && r.readU64(s.samplePacer.numerator) &&
                        r.readU64(s.samplePacer.denominator) && r.readU64(s.samplePacer.remainder) &&
                        pacerPossible(s.samplePacer, limits) && r.readU32(s.stopRecord.reason) &&
                        r.readU32(reserved) && r.readU64(s.stopRecord.executed) && r.readU32(s.stopRecord.pc) &&
                        r.readU32(s.stopRecord.instruction) && r.readU8(callFlag) && callFlag <= 1;
    if (!tailOk) fail("truncated machine state");
    if (callFlag != 0) {
        psx::CpuRegisterBlock suspended{};
        if (r.remaining() < kRegisterBlockBytes || !psx::readCpuRegisterBlock(r, suspended))
            fail("truncated suspended CPU state");
        s.suspendedRegisters = suspended;
    } else {
        // Without this, a save made outside a guest callback would inherit the live machine's
        // suspended registers.
        s.suspendedRegisters.reset();
    }

    // Frame building.
    std::string why;
    if (!readPacketList(r, s.framePackets, why, "frame packets") ||
        !readPacketList(r, s.previousFramePackets, why, "previous frame packets") ||
        !readSegmentList(r, s.segments, why, "segments") || !readPacketList(r, s.pendingBatch, why, "pending batch") ||
        !readFrame(r, s.frame, why))
        throw core::Error("invalid GPU publication state: " + why);
    for (GpuPacket& packet : s.environment) {
        if (!r.readVectorU32(packet, kMaxEnvironmentWords)) fail("invalid persistent GPU environment");
    }

    // VSync queue.
    std::uint64_t queued = 0;
    if (!r.readU64(queued) || queued > kMaxVsyncQueue) fail("invalid pending VSync callback queue");
    // The queue still holds the live entries from the capture, and the saved ones would otherwise
    // be appended to them.
    s.vsyncQueue.clear();
    for (std::uint64_t i = 0; i < queued; ++i) {
        std::uint32_t address = 0;
        if (!r.readU32(address)) fail("truncated VSync callback queue");
        s.vsyncQueue.push_back(address);
    }

    // Scheduler: complete, the payload's last bytes, and a schedule this
    // session could have been keeping.
    if (!readScheduler(r, s.scheduler) || !schedulePossible(s, limits)) fail("trailing or truncated scheduler state");
}

std::unique_ptr<MachineSnapshot> deserializeMachineSnapshot(std::span<const std::uint8_t> payload,
                                                            const MachineParts& live, const SnapshotLimits& limits) {
    // What the payload does not carry (callbacks, overlays, the menu state,
    // the frame's game words, the live hooks, the back-end) keeps its live value.
    std::unique_ptr<MachineSnapshot> snapshot = captureMachineSnapshot(live);
    // Throws on a bad payload; the unique_ptr then frees the half-read copy.
    readMachineSnapshot(payload, *snapshot, limits);
    return snapshot;
}

} // namespace brackenfold::app
