#pragma once

// The presenter's packet filter: adapts one frame's GP0 packets to the
// compatibility layer. Fills become clears, uploads and copies onto the
// displayed area become textured rectangles sampling the loaded VRAM image,
// drawing-area and offset packets become tracked state, and every primitive
// is re-based to the display with its positions packed as IEEE half floats
// into a primitive record. No OpenGL here: the window hands the clears and
// records to the layer through `PresenterLayer`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <variant>
#include <vector>

#include "brackenfold/game/WidescreenCull.hpp"

namespace brackenfold::host {

inline constexpr std::size_t kPresenterVramWords = 1024 * 512;
// Longer packets are dropped whole.
inline constexpr std::size_t kPresenterMaxPacketWords = 65'535;

// IEEE 754 binary16 bits of a float, with the fraction truncated and
// magnitudes from 65,536 up giving infinity (the layer's own conversion).
std::uint16_t floatToHalf(float value);
// half(low) in bits 0-15 and half(high) in bits 16-31.
std::uint32_t packHalves(std::int32_t low, std::int32_t high);

// Horizontal extents of a widescreen picture in display pixels for a render
// size: {0, 512} unless both are non-zero.
game::WideExtents presenterWideExtents(std::uint32_t renderWidth, std::uint32_t renderHeight);

// Input checks, each throwing std::runtime_error with its own text.
void checkPresenterVram(std::size_t words);
void checkPresenterSegmentVram(std::size_t words);
void checkPresenterDisplay(std::int32_t width, std::int32_t height);

// All three in order: the snapshot, every segment's `vram`, the display size.
template <class SegmentRange>
void checkPresentInput(std::size_t vramWords, const SegmentRange& segments, std::int32_t width, std::int32_t height) {
    checkPresenterVram(vramWords);
    for (const auto& segment : segments) checkPresenterSegmentVram(segment.vram.size());
    checkPresenterDisplay(width, height);
}

// Where the filter's output goes; the window implements it with the layer.
class PresenterLayer {
public:
    virtual ~PresenterLayer() = default;
    // Clears a display-relative rectangle to a colour.
    virtual void clear(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::uint8_t red,
                       std::uint8_t green, std::uint8_t blue) = 0;
    // Draws one primitive record: a 64-bit link of 0, the word count (low
    // byte) with no precision-cache entry (0xFFFF in the high half), then
    // the primitive's words.
    virtual void drawPrimitive(std::span<const std::uint32_t> record) = 0;
    // Loads a whole 1024 x 512 VRAM image into the layer and uploads it.
    virtual void loadVram(std::span<const std::uint16_t> vram) = 0;
    // Draws what the records since the last flush added.
    virtual void flush() = 0;
};

// The filter's state for one presentation; it carries over from one segment
// to the next.
struct PresentReplayState {
    // Display extents, inclusive.
    std::int32_t displayX0 = 0;
    std::int32_t displayY0 = 0;
    std::int32_t displayX1 = 0;
    std::int32_t displayY1 = 0;
    game::WideExtents wide{0, 512};
    std::int32_t drawAreaLeft = 0;
    std::int32_t drawAreaTop = 0;
    std::int32_t drawAreaRight = 0;
    std::int32_t drawAreaBottom = 0;
    std::int32_t drawOffsetX = 0;
    std::int32_t drawOffsetY = 0;
    std::uint32_t texturePage = 0;
    bool texturePageSeen = false;

    static PresentReplayState forDisplay(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                                         game::WideExtents wide);
};

// The record for one primitive's words.
std::vector<std::uint32_t> primitiveRecord(std::span<const std::uint32_t> words);

// Runs the filter over one packet list. The packets are not changed; what is
// drawn goes to `layer` as modified copies. Packets too short for their
// command (only a damaged dump has them) are dropped.
void replayGp0Packets(std::span<const std::vector<std::uint32_t>> packets, PresentReplayState& state,
                      PresenterLayer& layer);

// The packets of a frame after its first VRAM image is loaded: without
// segments the frame's packets, then a flush; with segments, each segment's
// packets (loading its own VRAM first, except for the first segment, whose
// image the caller loaded) and a flush, so every run of primitives samples
// VRAM as it was when the run was drawn.
template <class SegmentRange>
void replayFramePackets(std::span<const std::vector<std::uint32_t>> packets, const SegmentRange& segments,
                        PresentReplayState& state, PresenterLayer& layer) {
    bool first = true, any = false;
    for (const auto& segment : segments) {
        any = true;
        if (!first) layer.loadVram(segment.vram);
        first = false;
        replayGp0Packets(segment.packets, state, layer);
        layer.flush();
    }
    if (!any) {
        replayGp0Packets(packets, state, layer);
        layer.flush();
    }
}

// A VRAM rectangle redrawn from the loaded VRAM image as 15-bit textured
// rectangles, in pieces that stay inside one texture page and one 256-line
// band, at (X - originX, Y - originY).
void drawVramRectAsTexturedRects(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                                 std::int32_t originX, std::int32_t originY, PresenterLayer& layer);

// A layer stand-in that keeps everything it is given, in order.
class RecordedPresenterOutput final : public PresenterLayer {
public:
    struct Clear {
        std::int32_t x = 0, y = 0, width = 0, height = 0;
        std::uint8_t red = 0, green = 0, blue = 0;
        bool operator==(const Clear&) const = default;
    };
    using Record = std::vector<std::uint32_t>;
    struct VramLoad {
        const std::uint16_t* data = nullptr; // which image, by identity
        std::size_t words = 0;
        bool operator==(const VramLoad&) const = default;
    };
    struct Flush {
        bool operator==(const Flush&) const = default;
    };
    using Item = std::variant<Clear, Record, VramLoad, Flush>;

    void clear(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::uint8_t red,
               std::uint8_t green, std::uint8_t blue) override {
        items.emplace_back(Clear{x, y, width, height, red, green, blue});
    }
    void drawPrimitive(std::span<const std::uint32_t> record) override {
        items.emplace_back(Record(record.begin(), record.end()));
    }
    void loadVram(std::span<const std::uint16_t> vram) override { items.emplace_back(VramLoad{vram.data(), vram.size()}); }
    void flush() override { items.emplace_back(Flush{}); }

    std::vector<Item> items;
};

} // namespace brackenfold::host
