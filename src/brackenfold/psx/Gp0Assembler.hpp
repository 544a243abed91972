#pragma once

// Turns the stream of GP0 words into whole packets and keeps a 1024 x 512
// 16-bit shadow of VRAM. It draws nothing: finished packets go to the packet
// observer, CPU-to-VRAM uploads land in the shadow, and VRAM-to-VRAM copies are
// applied when enabled and every source tile is known. Every coordinate wraps
// or is clipped, so no guest word can index outside the shadow.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "brackenfold/core/StateIo.hpp"

namespace brackenfold::psx {

// A copy of the whole VRAM shadow that never changes once taken. Holders share
// one buffer, so handing a copy on costs no megabyte.
using VramImage = std::shared_ptr<const std::vector<std::uint16_t>>;

struct VramRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const VramRect&) const = default;
};

class Gp0Assembler {
public:
    using PacketObserver = std::function<void(std::span<const std::uint32_t>)>;
    using UploadObserver = std::function<void(const VramRect&, std::span<const std::uint16_t>)>;

    static constexpr std::uint32_t kVramWidth = 1024;
    static constexpr std::uint32_t kVramHeight = 512;
    static constexpr std::uint32_t kVramHalfwords = kVramWidth * kVramHeight;
    static constexpr std::uint32_t kTileColumns = 128;
    static constexpr std::uint32_t kTileRows = 64;
    static constexpr std::uint32_t kTileCount = kTileColumns * kTileRows;
    // A polyline that never meets its terminator is cut here.
    static constexpr std::uint32_t kMaxPacketWords = 0x100000;

    explicit Gp0Assembler(PacketObserver packetObserver = {});

    // Words of the packet a command byte starts; 0 for a polyline.
    static std::uint32_t packetLength(std::uint8_t command);
    static bool isPolyline(std::uint8_t command) { return command >= 0x40 && command <= 0x5F && (command & 0x08); }

    void writeGp0(std::uint32_t word);

    void setPacketObserver(PacketObserver observer) { packetObserver_ = std::move(observer); }
    void setUploadObserver(UploadObserver observer) { uploadObserver_ = std::move(observer); }
    void setCopyEnabled(bool enabled) { copyEnabled_ = enabled ? 1 : 0; }
    bool copyEnabled() const { return copyEnabled_ != 0; }

    std::span<const std::uint16_t> vramSpan() const { return {vram_.data(), vram_.size()}; }
    // A copy of the shadow as it is now. While the shadow does not change,
    // every call answers the same copy instead of taking another.
    VramImage vramImage() const;
    std::uint16_t pixel(std::uint32_t x, std::uint32_t y) const {
        return vram_[(static_cast<std::size_t>(y & (kVramHeight - 1)) * kVramWidth) + (x & (kVramWidth - 1))];
    }
    bool tileKnown(std::uint32_t tileX, std::uint32_t tileY) const {
        return tileX < kTileColumns && tileY < kTileRows && tileKnown_[tileY * kTileColumns + tileX] != 0;
    }

    std::uint64_t decodedPackets() const { return decodedPackets_; }
    std::uint64_t decodedPrimitives() const { return decodedPrimitives_; }
    std::uint64_t decodedEnvironment() const { return decodedEnvironment_; }
    std::uint64_t imageUploads() const { return imageUploads_; }
    std::uint64_t imagePixels() const { return imagePixels_; }
    std::uint64_t vramCopies() const { return vramCopies_; }
    std::uint64_t vramCopiesApplied() const { return vramCopiesApplied_; }
    std::uint64_t vramGeneration() const { return vramGeneration_; }
    const VramRect& lastUpload() const { return lastUpload_; }
    const VramRect& largestUpload() const { return largestUpload_; }
    // The last VRAM-to-VRAM copy packet: source x, y, destination x, y, width, height.
    VramRect lastCopySource() const { return {copySrcX_, copySrcY_, copyWidth_, copyHeight_}; }
    VramRect lastCopyDestination() const { return {copyDstX_, copyDstY_, copyWidth_, copyHeight_}; }

    // The packet being collected, and the state of an upload in flight.
    const std::vector<std::uint32_t>& pendingPacket() const { return packet_; }
    std::uint32_t expectedWords() const { return expectedWords_; }
    std::uint32_t polylineMinWords() const { return polylineMinWords_; }
    bool polylineOpen() const { return polylineOpen_ != 0; }
    std::uint32_t uploadRemaining() const { return uploadRemaining_; }

    void writeState(std::vector<std::uint8_t>& out) const;
    bool readState(core::StateReader& reader);

private:
    void beginPacket(std::uint32_t word);
    void finishPacket();
    void startUpload();
    void storeUploadHalfword(std::uint16_t value);
    void applyCopy();
    void markTilesKnown(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

    PacketObserver packetObserver_;
    UploadObserver uploadObserver_;
    std::vector<std::uint16_t> uploadBuffer_;
    std::vector<std::uint32_t> packet_;
    std::vector<std::uint16_t> vram_;
    std::uint32_t expectedWords_ = 0;
    std::uint32_t polylineMinWords_ = 0;
    std::uint32_t uploadX_ = 0, uploadY_ = 0, uploadWidth_ = 0, uploadHeight_ = 0;
    std::uint32_t uploadIndex_ = 0;
    std::uint32_t uploadRemaining_ = 0;
    std::uint64_t decodedPackets_ = 0;
    std::uint64_t decodedPrimitives_ = 0;
    std::uint64_t decodedEnvironment_ = 0;
    std::uint64_t imageUploads_ = 0;
    std::uint64_t imagePixels_ = 0;
    std::uint64_t vramCopies_ = 0;
    std::uint64_t vramCopiesApplied_ = 0;
    std::uint8_t copyEnabled_ = 0;
    std::uint64_t vramGeneration_ = 0;
    VramRect lastUpload_;
    VramRect largestUpload_;
    std::vector<std::uint8_t> tileKnown_;
    std::uint32_t copySrcX_ = 0, copySrcY_ = 0, copyDstX_ = 0, copyDstY_ = 0;
    std::uint32_t copyWidth_ = 0, copyHeight_ = 0;
    std::uint8_t polylineOpen_ = 0;

    // The copy vramImage() last took; dropped by every change to the shadow.
    // Never carried over to another assembler (a copy, or the one readState
    // builds), whose shadow may differ.
    class ImageCache {
    public:
        ImageCache() = default;
        ImageCache(const ImageCache&) {}
        ImageCache& operator=(const ImageCache&) {
            image.reset();
            return *this;
        }
        VramImage image;
    };
    mutable ImageCache imageCache_;
};

} // namespace brackenfold::psx
