/*
 * Splits the GP0 word stream into packets and mirrors in a 1024 x 512 shadow what uploads and
 * copies do to VRAM. writeGp0 routes a word by state: pixels of an upload in flight come first,
 * then an open polyline, then an ordinary packet whose first word fixed its length. A complete
 * packet passes through finishPacket, which counts it, shows it to the observer and only then
 * starts an upload or applies a copy. A map of 8 x 8 tiles records which parts of the shadow hold
 * known content, and copies depend on it. writeState and readState carry this state, including a
 * half-collected packet or upload.
 */
#include "brackenfold/psx/Gp0Assembler.hpp"

#include <algorithm>
#include <array>

namespace brackenfold::psx {

namespace {
// Width and height are powers of two, so masking with 1023 and 511 wraps a coordinate and also
// strips the unused high bits of a packet field.
constexpr std::uint32_t kXMask = Gp0Assembler::kVramWidth - 1;
constexpr std::uint32_t kYMask = Gp0Assembler::kVramHeight - 1;
// Only the top four bits of each halfword are compared, so 0x55555555 ends a polyline just as
// 0x50005000 does.
constexpr std::uint32_t kPolylineTerminatorMask = 0xF000F000;
constexpr std::uint32_t kPolylineTerminator = 0x50005000;

inline std::uint8_t commandOf(std::uint32_t word) { return static_cast<std::uint8_t>(word >> 24); }
// The fewest words that make one segment: command with colour plus two vertices is 3, and a shaded
// line adds the second vertex's colour for 4.
inline std::uint32_t polylineMinimumFor(std::uint8_t command) { return (command & 0x10) ? 4 : 3; }
} // namespace

// The shadow starts at zero with no tile known, so these zeros are not taken for real content when
// a copy wants to read them.
Gp0Assembler::Gp0Assembler(PacketObserver packetObserver)
    : packetObserver_(std::move(packetObserver)),
      vram_(kVramHalfwords, 0),
      tileKnown_(kTileCount, 0) {
    // The longest fixed packet is 12 words, so only polylines can make this buffer grow.
    packet_.reserve(16);
}

VramImage Gp0Assembler::vramImage() const {
    // The copy is taken on first demand. Writers to the shadow drop the cached pointer, while
    // earlier holders keep their own unchanged buffer alive.
    if (!imageCache_.image) imageCache_.image = std::make_shared<const std::vector<std::uint16_t>>(vram_);
    return imageCache_.image;
}

// The bits of the command byte decide the length. For 0x3C, a shaded textured quad, that is 1 + 4
// * 2 + 3 = 12 words; for 0x20, a flat triangle, 1 + 3 = 4.
std::uint32_t Gp0Assembler::packetLength(std::uint8_t c) {
    if (c == 0x02) return 3;
    if (c >= 0x20 && c <= 0x3F) {
        const std::uint32_t vertices = (c & 0x08) ? 4 : 3;
        const std::uint32_t perVertex = (c & 0x04) ? 2 : 1;
        // The first vertex's colour shares the command word, so a shaded polygon carries one
        // colour word fewer than it has vertices.
        const std::uint32_t colours = (c & 0x10) ? vertices - 1 : 0;
        return 1 + vertices * perVertex + colours;
    }
    if (c >= 0x40 && c <= 0x5F) {
        if (c & 0x08) return 0; // polyline: open until its terminator
        return (c & 0x10) ? 4 : 3;
    }
    if (c >= 0x60 && c <= 0x7F) {
        std::uint32_t words = 2;
        if (c & 0x04) ++words;              // texture word
        // Bits 3 and 4 choose a fixed size when either is set. 0x64 therefore takes 2 + 1 + 1 = 4
        // words, while 0x74 takes 3.
        if ((c & 0x18) == 0) ++words;       // variable size: size word
        return words;
    }
    if (c >= 0x80 && c <= 0x9F) return 4;
    if (c >= 0xA0 && c <= 0xDF) return 3;
    return 1;
}

void Gp0Assembler::writeGp0(std::uint32_t word) {
    // Pixels are tested for first because image data can look like any command or terminator. Each
    // word holds two pixels, the low halfword being the left one.
    if (uploadRemaining_ > 0) {
        storeUploadHalfword(static_cast<std::uint16_t>(word));
        // A high halfword left over when the upload ends is dropped.
        if (uploadRemaining_ > 0) storeUploadHalfword(static_cast<std::uint16_t>(word >> 16));
        return;
    }
    if (polylineOpen_) {
        // Below the minimum, a word that matches the terminator is still taken as data. The
        // terminator itself is not stored, so the observer sees only the command, colours and
        // vertices.
        if (packet_.size() >= polylineMinWords_ &&
            (word & kPolylineTerminatorMask) == kPolylineTerminator) {
            finishPacket();
            return;
        }
        packet_.push_back(word);
        if (packet_.size() >= kMaxPacketWords) finishPacket();
        return;
    }
    if (packet_.empty()) beginPacket(word);
    packet_.push_back(word);
    // expectedWords_ is 0 for a polyline; without the polylineOpen_ test it would finish on its
    // first word.
    if (!polylineOpen_ && packet_.size() >= expectedWords_) finishPacket();
}

void Gp0Assembler::beginPacket(std::uint32_t word) {
    const std::uint8_t c = commandOf(word);
    expectedWords_ = packetLength(c);
    polylineOpen_ = isPolyline(c) ? 1 : 0;
    polylineMinWords_ = polylineMinimumFor(c);
}

// Relies on packet_ staying filled until the end: the observer's span points into it, and
// startUpload and applyCopy read their operands from it.
void Gp0Assembler::finishPacket() {
    if (packet_.empty()) return;
    const std::uint8_t c = commandOf(packet_[0]);
    ++decodedPackets_;
    if (c >= 0x20 && c <= 0x7F) {
        ++decodedPrimitives_;
    } else if (c >= 0xE0) {
        ++decodedEnvironment_;
    }
    // The observer runs before the shadow changes, so during a copy packet it still sees the
    // pixels from before the copy.
    if (packetObserver_) packetObserver_(std::span<const std::uint32_t>(packet_.data(), packet_.size()));
    if (c == 0xA0 && packet_.size() == 3) {
        startUpload();
    } else if (c >= 0x80 && c <= 0x9F && packet_.size() == 4) {
        applyCopy();
    }
    packet_.clear();
    expectedWords_ = 0;
    polylineMinWords_ = 0;
    polylineOpen_ = 0;
}

// Sets up the rectangle that the following GP0 words fill. Position and size each pack the
// horizontal value in the low half and the vertical one in the high half.
void Gp0Assembler::startUpload() {
    const std::uint32_t position = packet_[1];
    const std::uint32_t size = packet_[2];
    uploadX_ = position & kXMask;
    uploadY_ = (position >> 16) & kYMask;
    // Subtracting first makes 0 wrap to 1023 after the mask and come out as 1024, while 16 stays
    // 16. The result is at least 1, which storeUploadHalfword needs because it divides by the
    // width.
    uploadWidth_ = ((size - 1) & kXMask) + 1; // a size of 0 means the full 1024
    uploadHeight_ = (((size >> 16) - 1) & kYMask) + 1;
    lastUpload_ = {uploadX_, uploadY_, uploadWidth_, uploadHeight_};
    const std::uint64_t area = static_cast<std::uint64_t>(uploadWidth_) * uploadHeight_;
    // Strictly greater, so the first of several uploads with equal area is kept.
    if (area > static_cast<std::uint64_t>(largestUpload_.width) * largestUpload_.height)
        largestUpload_ = lastUpload_;
    ++imageUploads_;
    uploadIndex_ = 0;
    uploadRemaining_ = uploadWidth_ * uploadHeight_;
    // Marking tiles before their pixels arrive does no harm: until the upload ends, writeGp0 takes
    // each word as pixels, so no copy can run in between.
    markTilesKnown(uploadX_, uploadY_, uploadWidth_, uploadHeight_);
}

void Gp0Assembler::storeUploadHalfword(std::uint16_t value) {
    // The running index gives row and column, and both wrap at the VRAM edges. With x = 1022 and
    // width 4, the columns are 1022, 1023, 0 and 1.
    const std::uint32_t row = (uploadY_ + uploadIndex_ / uploadWidth_) & kYMask;
    const std::uint32_t column = (uploadX_ + uploadIndex_ % uploadWidth_) & kXMask;
    vram_[row * kVramWidth + column] = value;
    if (imageCache_.image) imageCache_.image.reset();
    ++uploadIndex_;
    --uploadRemaining_;
    ++imagePixels_;
    if (uploadRemaining_ != 0) return;
    // The generation moves once per finished upload, not per pixel, so it does not reveal an
    // upload that is still in progress.
    ++vramGeneration_;
    if (!uploadObserver_) return;
    // The pixels are read back from the shadow in row order with the same wrapping, so the
    // observer gets a compact rectangle. The buffer is reused, so its span holds only until the
    // next upload finishes.
    uploadBuffer_.resize(static_cast<std::size_t>(uploadWidth_) * uploadHeight_);
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < uploadHeight_; ++r) {
        const std::uint32_t y = (uploadY_ + r) & kYMask;
        for (std::uint32_t c = 0; c < uploadWidth_; ++c)
            uploadBuffer_[i++] = vram_[y * kVramWidth + ((uploadX_ + c) & kXMask)];
    }
    uploadObserver_(lastUpload_, std::span<const std::uint16_t>(uploadBuffer_.data(), uploadBuffer_.size()));
}

// Marks each tile the rectangle touches, even partly. Tiles are clamped at the edges, not wrapped:
// x = 1020 with width 8 gives last column 1027 >> 3 = 128, which becomes 127.
void Gp0Assembler::markTilesKnown(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                  std::uint32_t height) {
    // An empty rectangle at 0 would make the subtraction below wrap to a huge last row or column.
    if (width == 0 || height == 0) return;
    const std::uint64_t lastRow = std::min<std::uint64_t>((static_cast<std::uint64_t>(y) + height - 1) >> 3, kTileRows - 1);
    const std::uint64_t lastColumn = std::min<std::uint64_t>((static_cast<std::uint64_t>(x) + width - 1) >> 3, kTileColumns - 1);
    for (std::uint64_t r = y >> 3; r <= lastRow; ++r)
        for (std::uint64_t c = x >> 3; c <= lastColumn; ++c) tileKnown_[r * kTileColumns + c] = 1;
}

// Decodes a copy packet and repeats its effect in the shadow if it can. The size fields use the
// same rule as uploads, where 0 means full size.
void Gp0Assembler::applyCopy() {
    const std::uint32_t source = packet_[1];
    const std::uint32_t destination = packet_[2];
    const std::uint32_t size = packet_[3];
    copySrcX_ = source & kXMask;
    copySrcY_ = (source >> 16) & kYMask;
    copyDstX_ = destination & kXMask;
    copyDstY_ = (destination >> 16) & kYMask;
    copyWidth_ = ((size - 1) & kXMask) + 1;
    copyHeight_ = (((size >> 16) - 1) & kYMask) + 1;
    ++vramCopies_;
    // The rectangle and the counter are already recorded here, so they describe the last copy
    // requested even if it is not applied.
    if (!copyEnabled_) return;

    // Only copy content the shadow really holds: one unknown source tile and
    // the renderer's own copy is the only truth.
    const std::uint32_t lastRow = std::min<std::uint32_t>((copySrcY_ + copyHeight_ - 1) >> 3, kTileRows - 1);
    const std::uint32_t lastColumn = std::min<std::uint32_t>((copySrcX_ + copyWidth_ - 1) >> 3, kTileColumns - 1);
    for (std::uint32_t r = copySrcY_ >> 3; r <= lastRow; ++r)
        for (std::uint32_t c = copySrcX_ >> 3; c <= lastColumn; ++c)
            if (!tileKnown_[r * kTileColumns + c]) return;

    // Clipped at the edges, never wrapped; forwards in place, so an overlapping
    // copy to the right or downwards reads pixels it has already written.
    const std::uint32_t width = std::min({copyWidth_, kVramWidth - copySrcX_, kVramWidth - copyDstX_});
    // The smaller room of source and destination wins. In the width, source x 1000, destination x
    // 0 and width 64 give min(64, 24, 1024) = 24 pixels.
    const std::uint32_t height = std::min({copyHeight_, kVramHeight - copySrcY_, kVramHeight - copyDstY_});
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::size_t from = static_cast<std::size_t>(copySrcY_ + r) * kVramWidth + copySrcX_;
        const std::size_t to = static_cast<std::size_t>(copyDstY_ + r) * kVramWidth + copyDstX_;
        for (std::uint32_t c = 0; c < width; ++c) vram_[to + c] = vram_[from + c];
    }
    imageCache_.image.reset();
    markTilesKnown(copyDstX_, copyDstY_, copyWidth_, copyHeight_);
    ++vramCopiesApplied_;
    ++vramGeneration_;
}

// The order and widths of these fields are the format readState expects, so a change here needs
// the same change there. Observers and the cached image are not written.
void Gp0Assembler::writeState(std::vector<std::uint8_t>& out) const {
    core::writeVectorU16(out, uploadBuffer_);
    core::writeVectorU32(out, packet_);
    core::writeVectorU16(out, vram_);
    for (std::uint32_t v : {expectedWords_, polylineMinWords_, uploadX_, uploadY_, uploadWidth_,
                            uploadHeight_, uploadIndex_, uploadRemaining_})
        core::writeU32(out, v);
    for (std::uint64_t v : {decodedPackets_, decodedPrimitives_, decodedEnvironment_, imageUploads_,
                            imagePixels_, vramCopies_, vramCopiesApplied_})
        core::writeU64(out, v);
    core::writeU8(out, copyEnabled_);
    core::writeU64(out, vramGeneration_);
    for (const VramRect* r : {&lastUpload_, &largestUpload_}) {
        core::writeU32(out, r->x);
        core::writeU32(out, r->y);
        core::writeU32(out, r->width);
        core::writeU32(out, r->height);
    }
    core::writeU64(out, tileKnown_.size());
    core::writeBytes(out, tileKnown_.data(), tileKnown_.size());
    for (std::uint32_t v : {copySrcX_, copySrcY_, copyDstX_, copyDstY_, copyWidth_, copyHeight_})
        core::writeU32(out, v);
    core::writeU8(out, polylineOpen_);
}

bool Gp0Assembler::readState(core::StateReader& reader) {
    // Read into a copy so a refused section leaves the live assembler untouched.
    Gp0Assembler loaded(*this);
    // For values that were read successfully but break a rule; it also marks the reader itself as
    // failed.
    auto refuse = [&reader] {
        reader.fail();
        return false;
    };
    // 0x80000 halfwords is 1024 * 512, the largest rectangle an upload can have.
    if (!reader.readVectorU16(loaded.uploadBuffer_, 0x80000)) return false;
    if (!reader.readVectorU32(loaded.packet_, kMaxPacketWords)) return false;
    if (!reader.readVectorU16(loaded.vram_, kVramHalfwords)) return false;
    std::array<std::uint32_t*, 8> words = {
        &loaded.expectedWords_, &loaded.polylineMinWords_, &loaded.uploadX_,     &loaded.uploadY_,
        &loaded.uploadWidth_,   &loaded.uploadHeight_,     &loaded.uploadIndex_, &loaded.uploadRemaining_};
    for (std::uint32_t* w : words)
        if (!reader.readU32(*w)) return false;
    std::array<std::uint64_t*, 7> counters = {
        &loaded.decodedPackets_, &loaded.decodedPrimitives_, &loaded.decodedEnvironment_,
        &loaded.imageUploads_,   &loaded.imagePixels_,       &loaded.vramCopies_,
        &loaded.vramCopiesApplied_};
    for (std::uint64_t* c : counters)
        if (!reader.readU64(*c)) return false;
    if (!reader.readU8(loaded.copyEnabled_) || !reader.readU64(loaded.vramGeneration_)) return false;
    for (VramRect* r : {&loaded.lastUpload_, &loaded.largestUpload_})
        if (!reader.readU32(r->x) || !reader.readU32(r->y) || !reader.readU32(r->width) ||
            !reader.readU32(r->height))
            return false;
    std::uint64_t tileBytes = 0;
    if (!reader.readU64(tileBytes)) return false;
    // Checked before the resize, so a bad count cannot cause a huge allocation.
    if (tileBytes > kTileCount) return refuse();
    loaded.tileKnown_.resize(static_cast<std::size_t>(tileBytes));
    if (!reader.readBytes(loaded.tileKnown_.data(), tileBytes)) return false;
    std::array<std::uint32_t*, 6> copy = {&loaded.copySrcX_, &loaded.copySrcY_, &loaded.copyDstX_,
                                          &loaded.copyDstY_, &loaded.copyWidth_, &loaded.copyHeight_};
    for (std::uint32_t* w : copy)
        if (!reader.readU32(*w)) return false;
    if (!reader.readU8(loaded.polylineOpen_)) return false;

    // The limits above still let shorter vectors through, but pixel() and the tile lookups index
    // without checking the size, so the lengths must match exactly.
    if (loaded.vram_.size() != kVramHalfwords || loaded.tileKnown_.size() != kTileCount)
        return refuse();
    // An upload rectangle never exceeds VRAM; a larger one would make the
    // observer's read-back allocate without bound.
    if (loaded.uploadWidth_ > kVramWidth || loaded.uploadHeight_ > kVramHeight ||
        static_cast<std::uint64_t>(loaded.uploadWidth_) * loaded.uploadHeight_ < loaded.uploadRemaining_)
        return refuse();
    // The finished uploads go to the same observer and into the report: they
    // are held to what an A0h packet can describe too.
    for (const VramRect* r : {&loaded.lastUpload_, &loaded.largestUpload_})
        if (r->x >= kVramWidth || r->y >= kVramHeight || r->width > kVramWidth || r->height > kVramHeight)
            return refuse();
    // The observer gets the last upload's rectangle with the pixels of the
    // upload in flight: while one is in flight they are the same rectangle.
    const VramRect inFlight{loaded.uploadX_, loaded.uploadY_, loaded.uploadWidth_, loaded.uploadHeight_};
    // Together with the area check above, this means pixels can only be outstanding when the width
    // is not 0, so the division in storeUploadHalfword holds.
    if (loaded.uploadRemaining_ > 0 && loaded.lastUpload_ != inFlight) return refuse();

    // The packet's own first word decides its length; stored lengths are not trusted.
    if (loaded.packet_.empty()) {
        // The same idle values finishPacket leaves behind.
        loaded.expectedWords_ = 0;
        loaded.polylineMinWords_ = 0;
        loaded.polylineOpen_ = 0;
    } else {
        loaded.beginPacket(loaded.packet_[0]);
        // A packet in flight is always shorter than the length that finishes it.
        const std::uint64_t limit = loaded.polylineOpen_ ? kMaxPacketWords : loaded.expectedWords_;
        // A 4-word command may have 1 to 3 words waiting here; with 4, writeGp0 would already have
        // finished it.
        if (loaded.packet_.size() >= limit) return refuse();
    }
    *this = std::move(loaded);
    // The observers came along in the copy and so survive the load, while the assignment dropped
    // the cached image of the old shadow.
    return true;
}

} // namespace brackenfold::psx
