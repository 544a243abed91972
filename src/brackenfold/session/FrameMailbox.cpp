/*
 * Builds frames out of finished GPU packets and passes them between threads. The recorder keeps
 * each accepted packet in the frame's list and in a pending batch, which a drawing packet moves
 * into a segment tied to the VRAM generation it samples. restartFrame then opens the next frame
 * with the remembered environment. The mailbox holds closed frames under a mutex and gives up the
 * oldest when the reader falls behind.
 */
#include "brackenfold/session/FrameMailbox.hpp"

#include <iterator>
#include <utility>

#include "brackenfold/psx/Gp0Assembler.hpp"

namespace brackenfold::app {

std::vector<FrameSegment> appendFrameSegment(const std::vector<FrameSegment>& segments,
                                             const GpuPacketList& pendingBatch, const VramCopy& vram,
                                             std::uint64_t generation) {
    std::vector<FrameSegment> result = segments;
    if (pendingBatch.empty() || result.empty()) return result;
    if (result.back().vramGeneration == generation) {
        result.back().packets.insert(result.back().packets.end(), pendingBatch.begin(), pendingBatch.end());
    } else {
        FrameSegment segment;
        segment.packets = pendingBatch;
        segment.vram = vram;
        segment.vramGeneration = generation;
        result.push_back(std::move(segment));
    }
    return result;
}

void Gp0PacketRecorder::record(std::span<const std::uint32_t> packet) {
    const std::uint8_t command = packet.empty() ? 0 : static_cast<std::uint8_t>(packet.front() >> 24);
    // Remembered before the cap check, so a setting left out of a full frame still reaches the
    // next one through restartFrame. Command 0xE3 goes to slot 2.
    if (command >= 0xE1 && command <= 0xE5) environment_[command - 0xE1].assign(packet.begin(), packet.end());
    // A game that keeps drawing without flipping grows one frame for as long
    // as it goes on; past the cap its packets are left out.
    if (framePackets_.size() >= kMaxFramePackets) {
        ++droppedPackets_;
        return;
    }
    framePackets_.emplace_back(packet.begin(), packet.end());
    pendingBatch_.emplace_back(packet.begin(), packet.end());
    // Packets that do not draw wait in the batch, so they land in the same segment as the next
    // drawing packet, ahead of it.
    if (!isDrawingCommand(command) || assembler_ == nullptr) return;

    const std::uint64_t generation = assembler_->vramGeneration();
    const bool newGeneration = segments_.empty() || segments_.back().vramGeneration != generation;
    // Each segment holds a VRAM copy; past the cap a run joins the last
    // segment and samples that segment's (older) VRAM instead.
    if (newGeneration && segments_.size() >= kMaxFrameSegments) ++droppedVramCopies_;
    if (newGeneration && segments_.size() < kMaxFrameSegments) {
        FrameSegment segment;
        segment.packets = std::move(pendingBatch_);
        segment.vram = assembler_->vramImage();
        segment.vramGeneration = generation;
        segments_.push_back(std::move(segment));
    } else {
        // A last segment exists here: an empty list counts as a new generation and is under the
        // cap, so it takes the branch above.
        GpuPacketList& target = segments_.back().packets;
        target.insert(target.end(), std::make_move_iterator(pendingBatch_.begin()),
                      std::make_move_iterator(pendingBatch_.end()));
    }
    pendingBatch_.clear();
}

void Gp0PacketRecorder::restartFrame() {
    previousFramePackets_ = std::move(framePackets_);
    framePackets_.clear();
    segments_.clear();
    pendingBatch_.clear();
    for (const GpuPacket& packet : environment_) {
        if (packet.empty()) continue;
        framePackets_.push_back(packet);
        pendingBatch_.push_back(packet);
    }
}

void FrameMailbox::publish(GpuFrame frame) {
    // Declared outside the locked block, so the old frame's destructor runs after the mutex is
    // released.
    std::optional<GpuFrame> dropped;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kCapacity) {
            dropped.emplace(std::move(queue_.front()));
            queue_.pop_front();
            ++counters_.droppedOnPublish;
        }
        queue_.push_back(std::move(frame));
        ++counters_.published;
    }
}

std::optional<GpuFrame> FrameMailbox::takeNewest() {
    std::optional<GpuFrame> newest;
    std::deque<GpuFrame> older;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        // The newest frame is not counted as skipped: two queued frames add 1, a single one adds
        // 0.
        counters_.skippedOnConsume += queue_.size() - 1;
        newest.emplace(std::move(queue_.back()));
        queue_.pop_back();
        older.swap(queue_);
    }
    return newest;
}

std::uint64_t FrameMailbox::drain() {
    std::deque<GpuFrame> discarded;
    {
        std::lock_guard lock(mutex_);
        discarded.swap(queue_);
    }
    return discarded.size();
}

FrameMailboxCounters FrameMailbox::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

std::size_t FrameMailbox::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

} // namespace brackenfold::app
