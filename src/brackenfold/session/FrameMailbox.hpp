#pragma once

// The road of a published frame: the packet recorder collects the packets the
// GP0 assembler finishes (and cuts them into segments by VRAM generation), the
// guest loop closes a frame at a publication, and the frame mailbox hands it
// to the main thread, keeping at most two.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "brackenfold/session/GpuFrame.hpp"

namespace brackenfold::psx {
class Gp0Assembler;
}

namespace brackenfold::app {

// A copy of the segment list with the pending batch added: to the last
// segment when its generation is the given one, else as a new segment holding
// vram. An empty batch or an empty list is returned unchanged. The segments'
// VRAM copies are shared, not duplicated.
std::vector<FrameSegment> appendFrameSegment(const std::vector<FrameSegment>& segments,
                                             const GpuPacketList& pendingBatch, const VramCopy& vram,
                                             std::uint64_t generation);

// The frame-building state, written only by the thread that runs the guest.
class Gp0PacketRecorder {
public:
    // What one frame can hold: packets (each also kept once in a segment) and
    // segments (each with a 1 MiB VRAM copy).
    static constexpr std::size_t kMaxFramePackets = 131'072;
    static constexpr std::size_t kMaxFrameSegments = 64;

    // The assembler's packet observer: one finished packet, in stream order.
    void record(std::span<const std::uint32_t> packet);
    // After a flip: the frame's packets become the previous frame's, the
    // lists empty, and the last environment packets open the next frame.
    void restartFrame();

    void setAssembler(const psx::Gp0Assembler* assembler) { assembler_ = assembler; }

    const GpuPacketList& framePackets() const { return framePackets_; }
    const GpuPacketList& previousFramePackets() const { return previousFramePackets_; }
    const std::vector<FrameSegment>& segments() const { return segments_; }
    const GpuPacketList& pendingBatch() const { return pendingBatch_; }
    // Slots for command bytes E1h..E5h; empty until seen.
    const std::array<GpuPacket, 5>& environment() const { return environment_; }
    // Packets left out of full frames, and segment VRAM copies not taken
    // (their runs joined the segment before), over the whole run.
    std::uint64_t droppedPackets() const { return droppedPackets_; }
    std::uint64_t droppedVramCopies() const { return droppedVramCopies_; }

private:
    friend struct FrameBuildingAccess; // machine snapshots copy the lists whole
    GpuPacketList framePackets_;
    GpuPacketList previousFramePackets_;
    std::vector<FrameSegment> segments_;
    GpuPacketList pendingBatch_;
    std::array<GpuPacket, 5> environment_;
    const psx::Gp0Assembler* assembler_ = nullptr;
    std::uint64_t droppedPackets_ = 0;
    std::uint64_t droppedVramCopies_ = 0;
};

struct FrameMailboxCounters {
    std::uint64_t published = 0;
    std::uint64_t droppedOnPublish = 0;
    std::uint64_t skippedOnConsume = 0;
};

// The guest thread publishes, the main thread takes the newest. Frames are
// destroyed outside the lock: each one frees megabytes.
class FrameMailbox {
public:
    static constexpr std::size_t kCapacity = 2;

    void publish(GpuFrame frame);
    std::optional<GpuFrame> takeNewest();
    // Discards every queued frame; returns how many. No counter changes.
    std::uint64_t drain();
    FrameMailboxCounters counters() const;
    std::size_t queued() const;

private:
    mutable std::mutex mutex_;
    std::deque<GpuFrame> queue_;
    FrameMailboxCounters counters_;
};

} // namespace brackenfold::app
