#pragma once

// One picture of the guest GPU as the host draws it: every GP0 packet of the
// frame, a copy of the VRAM shadow, the frame's segments, the display area and
// a few of the game's own numbers at that moment. Frames are moved, never
// copied, on their way from the guest loop to the main thread; each carries
// 1 MiB of VRAM.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <iosfwd>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace brackenfold::app {

// The words of one GP0 command as the assembler finished it.
using GpuPacket = std::vector<std::uint32_t>;
using GpuPacketList = std::vector<GpuPacket>;

inline std::uint8_t packetCommand(const GpuPacket& packet) {
    return packet.empty() ? 0 : static_cast<std::uint8_t>(packet.front() >> 24);
}
inline bool isDrawingCommand(std::uint8_t command) { return command >= 0x20 && command <= 0x7F; }
inline bool isDrawingPacket(const GpuPacket& packet) { return !packet.empty() && isDrawingCommand(packetCommand(packet)); }

// A read-only copy of the VRAM shadow (1024 x 512 halfwords, row-major), or
// empty. The halfwords never change once taken, so frames, segments and the
// assembler share one buffer until VRAM really changes: a frame on its way to
// the main thread costs no megabyte per hand-over.
class VramCopy {
public:
    using Image = std::shared_ptr<const std::vector<std::uint16_t>>;

    VramCopy() = default;
    // Implicit: the assembler's image is already such a copy.
    VramCopy(Image image) : image_(std::move(image)) {}
    explicit VramCopy(std::vector<std::uint16_t> halfwords)
        : image_(std::make_shared<const std::vector<std::uint16_t>>(std::move(halfwords))) {}
    explicit VramCopy(std::span<const std::uint16_t> halfwords)
        : VramCopy(std::vector<std::uint16_t>(halfwords.begin(), halfwords.end())) {}

    bool empty() const { return size() == 0; }
    std::size_t size() const { return image_ ? image_->size() : 0; }
    const std::uint16_t* data() const { return image_ ? image_->data() : nullptr; }
    const std::uint16_t* begin() const { return data(); }
    const std::uint16_t* end() const { return image_ ? image_->data() + image_->size() : nullptr; }
    std::uint16_t operator[](std::size_t i) const { return (*image_)[i]; }
    std::span<const std::uint16_t> span() const { return {data(), size()}; }
    operator std::span<const std::uint16_t>() const { return span(); }
    // True when both hold the same buffer (not merely equal halfwords).
    bool sharesBufferWith(const VramCopy& other) const { return image_ && image_ == other.image_; }

private:
    Image image_;
};

// A run of packets drawn while the assembler's VRAM generation stayed the same.
struct FrameSegment {
    GpuPacketList packets;
    VramCopy vram; // the whole shadow when the segment was opened
    std::uint64_t vramGeneration = 0;
};

struct GpuFrame {
    GpuPacketList packets;
    VramCopy vram;
    std::vector<FrameSegment> segments;
    std::uint32_t displayX = 0;
    std::uint32_t displayY = 0;
    std::uint32_t displayWidth = 0;
    std::uint32_t displayHeight = 0;
    std::uint64_t sequence = 0;
    std::uint64_t guestVblank = 0;
    std::uint64_t guestInstructions = 0;
    std::uint32_t retailFrameRate = 0;
    std::uint32_t retailGameTicks = 0;
    std::uint16_t retailMeasuredFrameRate = 0;
    std::uint32_t retimeHooksTotal = 0;
    std::uint32_t retimeHooksLive = 0;
    std::uint32_t stateHandler = 0;
    std::uint32_t levelId = 0;
    std::uint32_t petal = 0;
    std::uint32_t petalCount = 0;
    std::uint32_t dragons = 0;
    std::uint32_t goldDragons = 0;
    std::uint32_t lives = 0;
    std::uint8_t highRate = 0;

    GpuFrame() = default;
    GpuFrame(GpuFrame&&) noexcept = default;
    GpuFrame& operator=(GpuFrame&&) noexcept = default;
    // Copies are deliberate only (tests, the report's final render).
    GpuFrame(const GpuFrame&) = default;
    GpuFrame& operator=(const GpuFrame&) = default;

    bool hasContent() const { return !packets.empty() && !vram.empty(); }

    // One "gpu_frame_sequence=" line describing the frame.
    void printStatistics(std::ostream& out) const;
    // The frame's packets and display area as a GP0 dump at `path`, with the
    // VRAM snapshot as its ".VRAM" companion; throws core::Error "unable to
    // write " and the path that failed, leaving neither file.
    void writeGp0Capture(std::span<const std::uint16_t> vramSnapshot, const std::filesystem::path& path) const;
};

// Display width for a GP1 display mode: 368 with bit 6, else 256, 320, 512
// or 640 by the low two bits; height 480 with bit 2, else 240.
inline std::uint32_t displayWidthForMode(std::uint32_t mode) {
    if (mode & 0x40) return 368;
    static constexpr std::uint32_t kWidths[4] = {256, 320, 512, 640};
    return kWidths[mode & 3];
}
inline std::uint32_t displayHeightForMode(std::uint32_t mode) { return (mode & 0x04) ? 480 : 240; }

} // namespace brackenfold::app
