/*
 * Turns GP0 packets into clears and primitive records for a PresenterLayer. replayGp0Packets hands
 * usable packets to replayPacket, which either updates PresentReplayState, clears or redraws part
 * of the display, or edits a copy of a primitive. rebaseAndSubmit then moves that copy's vertices
 * relative to the display, turns them into half floats and sends the result out through submit.
 * Packet order matters: the drawing area, offset and texture page set by one packet govern those
 * after it, also across calls that share the state.
 */
#include "brackenfold/host/PresenterPacketFilter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "brackenfold/psx/Gp0Assembler.hpp"

namespace brackenfold::host {

namespace {

// Just the top four bits of each half are compared, so 0x50005000 and 0x55555555 both end a
// polyline.
constexpr std::uint32_t kPolylineTerminatorMask = 0xF000F000;
constexpr std::uint32_t kPolylineTerminator = 0x50005000;

// Sign-extends the low 11 bits and ignores the rest, so callers can pass a whole word or a shifted
// one: 0x3FF gives 1023, 0x400 gives -1024 and 0x7FF gives -1.
std::int32_t signed11(std::uint32_t field) {
    const auto v = static_cast<std::int32_t>(field & 0x7FF);
    return v >= 1024 ? v - 2048 : v;
}

std::uint32_t commandOf(std::uint32_t word) { return word >> 24; }
std::uint32_t withCommand(std::uint32_t word, std::uint32_t command) { return (word & 0x00FFFFFF) | (command << 24); }

// x, y in signed 11-bit fields moved by (dx, dy) and stored as halves.
std::uint32_t offsetPackedVertex(std::uint32_t word, std::int32_t dx, std::int32_t dy) {
    return packHalves(signed11(word) + dx, signed11(word >> 16) + dy);
}

struct Rect {
    std::uint32_t x, y, width, height;
};

// Position and size words as a fill, upload or copy gives them.
Rect vramRect(std::uint32_t position, std::uint32_t size) {
    // Subtracting 1 before the mask and adding it back makes a size of 0 mean the full extent:
    // width 0 becomes 1024 and height 0 becomes 512, while 320 stays 320. Width and height are
    // therefore at least 1, which the inclusive edge sums below rely on.
    return {position & 0x3FF, (position >> 16) & 0x1FF, ((size - 1) & 0x3FF) + 1, (((size >> 16) - 1) & 0x1FF) + 1};
}

bool overlapsDisplay(const Rect& r, const PresentReplayState& s) {
    const auto x0 = static_cast<std::uint32_t>(s.displayX0), x1 = static_cast<std::uint32_t>(s.displayX1);
    const auto y0 = static_cast<std::uint32_t>(s.displayY0), y1 = static_cast<std::uint32_t>(s.displayY1);
    return r.x <= x1 && r.x + r.width - 1 >= x0 && r.y <= y1 && r.y + r.height - 1 >= y0;
}

// The record lives only until drawPrimitive returns, so a layer that wants to keep the words has
// to copy them, as RecordedPresenterOutput does.
void submit(PresenterLayer& layer, std::span<const std::uint32_t> words) {
    const std::vector<std::uint32_t> record = primitiveRecord(words);
    layer.drawPrimitive(record);
}

void fill(std::span<const std::uint32_t> p, const PresentReplayState& s, PresenterLayer& layer) {
    const Rect r = vramRect(p[1], p[2]);
    // Must come before the clipping: without an overlap, right - left + 1 could wrap around, as
    // these values are unsigned.
    if (!overlapsDisplay(r, s)) return;
    const auto x0 = static_cast<std::uint32_t>(s.displayX0), x1 = static_cast<std::uint32_t>(s.displayX1);
    const auto y0 = static_cast<std::uint32_t>(s.displayY0), y1 = static_cast<std::uint32_t>(s.displayY1);
    // Clips to the inclusive display extents. With a display from 0 to 319, a fill at x 300 that
    // is 100 wide gives left 300 and right 319, so a clear 20 pixels wide.
    const std::uint32_t left = std::max(r.x, x0), right = std::min(r.x + r.width - 1, x1);
    const std::uint32_t top = std::max(r.y, y0), bottom = std::min(r.y + r.height - 1, y1);
    layer.clear(static_cast<std::int32_t>(left - x0), static_cast<std::int32_t>(top - y0),
                static_cast<std::int32_t>(right - left + 1), static_cast<std::int32_t>(bottom - top + 1),
                static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[0] >> 8),
                static_cast<std::uint8_t>(p[0] >> 16));
}

void redrawVramRect(const Rect& r, const PresentReplayState& s, PresenterLayer& layer) {
    if (!overlapsDisplay(r, s)) return;
    drawVramRectAsTexturedRects(r.x, r.y, r.width, r.height, s.displayX0, s.displayY0, layer);
    // The rectangles switched the texture page; later primitives expect the last one.
    if (s.texturePageSeen) {
        const std::uint32_t page = s.texturePage;
        submit(layer, std::span<const std::uint32_t>(&page, 1));
    }
}

// Indices of a polygon's vertex words that the packet holds (at most 3 or 4).
std::size_t polygonVertexWords(std::span<const std::uint32_t> p, std::size_t (&out)[4]) {
    const std::uint32_t c = commandOf(p[0]);
    const std::size_t vertices = (c & 0x08) ? 4 : 3;
    const bool shaded = (c & 0x10) != 0, textured = (c & 0x04) != 0;
    // Walks the packet in step with its layout: a colour word precedes each vertex but the first
    // when shaded, and a texture word follows each when textured. A flat triangle (0x20) gives 1,
    // 2, 3; a shaded textured quad (0x3C) gives 1, 4, 7, 10. A short packet ends the walk early,
    // so callers must use the returned count.
    std::size_t at = 1, count = 0;
    for (std::size_t v = 0; v < vertices; ++v) {
        if (v > 0 && shaded) ++at;
        if (at >= p.size()) break;
        out[count++] = at;
        ++at;
        if (textured) ++at;
    }
    return count;
}

// A polygon wider than 1,023 or taller than 511 pixels is not drawn.
bool polygonSpanFits(std::span<const std::uint32_t> p) {
    std::size_t words[4];
    const std::size_t n = polygonVertexWords(p, words);
    if (n == 0) return true;
    // The starting values lie just outside the signed 11-bit range, so the first vertex replaces
    // all four.
    std::int32_t minX = 1024, maxX = -1025, minY = 1024, maxY = -1025;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t x = signed11(p[words[i]]), y = signed11(p[words[i]] >> 16);
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    return maxX - minX < 1024 && maxY - minY < 512;
}

// The words a primitive's command needs; shorter packets never reach the layer.
bool longEnough(std::span<const std::uint32_t> p, std::uint32_t command) {
    // A polyline has no fixed length, so the minimum is two points: command and two vertices when
    // flat, plus the second point's colour when shaded.
    if (psx::Gp0Assembler::isPolyline(static_cast<std::uint8_t>(command))) {
        return p.size() >= ((command & 0x10) ? 4u : 3u); // two points
    }
    return p.size() >= psx::Gp0Assembler::packetLength(static_cast<std::uint8_t>(command));
}

void offsetPrimitiveVertices(std::vector<std::uint32_t>& p, std::uint32_t command, std::int32_t dx,
                             std::int32_t dy) {
    // Replaces packed 11-bit integers with half floats in place, so it may run just once on a
    // given copy; a second pass would read the halves as integers.
    if (command >= 0x20 && command <= 0x3F) {
        std::size_t words[4];
        const std::size_t n = polygonVertexWords(p, words);
        for (std::size_t i = 0; i < n; ++i) p[words[i]] = offsetPackedVertex(p[words[i]], dx, dy);
    } else if (command >= 0x40 && command <= 0x5F) {
        // Shaded lines alternate colour and vertex, so just the odd words are moved. A polyline's
        // terminator word may be converted here too, which is why submitPolyline looks for it in
        // the original packet.
        const std::size_t step = (command & 0x10) ? 2 : 1;
        for (std::size_t i = 1; i < p.size(); i += step) p[i] = offsetPackedVertex(p[i], dx, dy);
    } else if (command >= 0x60 && command <= 0x7F && p.size() >= 2) {
        p[1] = offsetPackedVertex(p[1], dx, dy);
        // With both size bits clear the packet carries its own size, in word 2, or in word 3 when
        // a texture word comes first. It becomes halves like the position but is not offset.
        if ((command & 0x18) == 0) {
            const std::size_t sizeWord = (command & 0x04) ? 3 : 2;
            if (sizeWord < p.size()) {
                p[sizeWord] = packHalves(static_cast<std::int32_t>(p[sizeWord] & 0xFFFF),
                                         static_cast<std::int32_t>(p[sizeWord] >> 16));
            }
        }
    }
}

// Polylines go to the layer one segment per record, so that every segment is
// drawn whatever the number of points, and shaded ones keep their colours.
void submitPolyline(const std::vector<std::uint32_t>& original, const std::vector<std::uint32_t>& packed,
                    PresenterLayer& layer) {
    const std::uint32_t command = commandOf(original[0]);
    const bool shaded = (command & 0x10) != 0;
    // Drops the polyline bit and keeps bit 1, so 0x4A becomes 0x42 and 0x58 becomes 0x50.
    const std::uint32_t segmentCommand = (shaded ? 0x50 : 0x40) | (command & 0x02);
    const std::size_t step = shaded ? 2 : 1;
    // Vertex words of the points, stopping where a terminator word takes the
    // place of a point's first word (its colour when shaded).
    std::vector<std::size_t> points;
    for (std::size_t i = 1; i < original.size(); i += step) {
        const std::size_t first = shaded ? i - 1 : i;
        // The test starts with the third point, so the first two are taken as points whatever
        // their bits look like.
        if (points.size() >= 2 && (original[first] & kPolylineTerminatorMask) == kPolylineTerminator) break;
        points.push_back(i);
    }
    // Neighbouring points share a vertex: four points give three records. The command byte is
    // written into each segment's first colour, because the colours of later points do not carry
    // one.
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
        const std::size_t a = points[k], b = points[k + 1];
        if (shaded) {
            const std::uint32_t words[4] = {withCommand(packed[a - 1], segmentCommand), packed[a], packed[b - 1],
                                            packed[b]};
            submit(layer, words);
        } else {
            const std::uint32_t words[3] = {withCommand(packed[0], segmentCommand), packed[a], packed[b]};
            submit(layer, words);
        }
    }
}

void rebaseAndSubmit(std::vector<std::uint32_t>& copy, const std::vector<std::uint32_t>& original,
                     std::uint32_t command, const PresentReplayState& s, PresenterLayer& layer) {
    const std::int32_t displayWidth = s.displayX1 - s.displayX0 + 1;
    const std::int32_t displayHeight = s.displayY1 - s.displayY0 + 1;
    // Drawn straight into the displayed buffer: the drawing offset is the origin.
    const bool intoDisplay = s.drawAreaTop == s.displayY0 &&
                             s.drawAreaRight >= s.drawAreaLeft + displayWidth - 1 &&
                             s.drawAreaBottom >= s.drawAreaTop + displayHeight - 1;
    const std::int32_t originX = intoDisplay ? s.drawOffsetX : s.displayX0;
    const std::int32_t originY = intoDisplay ? s.drawOffsetY : s.displayY0;
    // Has to precede offsetPrimitiveVertices while the copy still holds packed integers.
    game::stretchFullWidthFade(copy, s.drawOffsetX, originX, static_cast<std::uint32_t>(displayWidth), s.wide);
    offsetPrimitiveVertices(copy, command, s.drawOffsetX - originX, s.drawOffsetY - originY);
    if (psx::Gp0Assembler::isPolyline(static_cast<std::uint8_t>(command))) {
        submitPolyline(original, copy, layer);
    } else {
        submit(layer, copy);
    }
}

// Expects at least one word, which replayGp0Packets ensures. Lengths are checked per command
// before any further word is read.
void replayPacket(const std::vector<std::uint32_t>& p, PresentReplayState& s, PresenterLayer& layer) {
    const std::uint32_t command = commandOf(p[0]);
    if (command == 0x02) {
        if (p.size() >= 3) fill(p, s, layer);
        return;
    }
    if (command == 0xA0) {
        // The pixel words in the packet are not read; the rectangle is sampled from the image the
        // layer has loaded.
        if (p.size() >= 3) redrawVramRect(vramRect(p[1], p[2]), s, layer);
        return;
    }
    if (command >= 0x80 && command <= 0x9F) {
        // A copy's destination is in word 2 and its size in word 3; the source in word 1 plays no
        // part.
        if (p.size() >= 4) redrawVramRect(vramRect(p[2], p[3]), s, layer);
        return;
    }
    switch (command) {
    case 0xE3:
        s.drawAreaLeft = static_cast<std::int32_t>(p[0] & 0x3FF);
        s.drawAreaTop = static_cast<std::int32_t>((p[0] >> 10) & 0x1FF);
        return;
    case 0xE4:
        s.drawAreaRight = static_cast<std::int32_t>(p[0] & 0x3FF);
        s.drawAreaBottom = static_cast<std::int32_t>((p[0] >> 10) & 0x1FF);
        return;
    case 0xE5:
        s.drawOffsetX = signed11(p[0]);
        s.drawOffsetY = signed11(p[0] >> 11);
        return;
    case 0xE1: {
        std::vector<std::uint32_t> copy = p;
        copy[0] |= 1u << 10; // draw into the display area
        // Stored with bit 10 already set, so redrawVramRect can send it again unchanged.
        s.texturePage = copy[0];
        s.texturePageSeen = true;
        submit(layer, copy);
        return;
    }
    case 0xE0:
    case 0xE2:
        submit(layer, p);
        return;
    default:
        break;
    }
    // Whatever is left outside the primitive range, such as 0x00 or 0xE6, is dropped without
    // output.
    if (command < 0x20 || command > 0x7F) return;
    if (!longEnough(p, command)) return;

    std::vector<std::uint32_t> copy = p;
    std::uint32_t submitted = command;
    if (command <= 0x3F) {
        // Measured on the original integers, before the offset and the conversion to halves.
        if (!polygonSpanFits(p)) return;
    } else if (command <= 0x5F) {
        // Clears a bit that has no meaning for lines, so 0x44 is sent as 0x40.
        submitted = command & ~0x04u;
    } else if (command & 0x01) {
        // The raw bit is cleared and its effect imitated by the neutral colour: 0x65 goes out as
        // 0x64 with 0x808080. Untextured rectangles keep their own colour. The assignment wipes
        // the command byte, so withCommand has to follow it.
        submitted = command & ~0x01u;
        if (command & 0x04) copy[0] = 0x808080; // raw texture: neutral colour
    }
    copy[0] = withCommand(copy[0], submitted);
    rebaseAndSubmit(copy, p, submitted, s, layer);
}

} // namespace

std::uint16_t floatToHalf(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const std::uint32_t magnitude = bits & 0x7FFFFFFF;
    // Only finite coordinates come here; keep infinities and NaNs what they are.
    if (magnitude > 0x7F800000) return static_cast<std::uint16_t>(sign | 0x7E00);
    const float limited = std::min(std::bit_cast<float>(magnitude), 65'536.0f);
    // Rebias the exponent from 127 to 15; the fraction's low 13 bits go.
    const float scaled = limited * 0x1p-112f;
    // Scaling by 2^-112 leaves the half's exponent in place, so a shift finishes the job: 1.0
    // gives 0x3C00, and the limit of 65,536 gives 0x7C00, infinity. Small values pass through
    // float subnormals and come out as half subnormals.
    return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(scaled) >> 13));
}

std::uint32_t packHalves(std::int32_t low, std::int32_t high) {
    // The cast comes before the shift because a 16-bit value would be promoted to signed int, and
    // a negative half would reach its sign bit. Integers up to 2,048 in magnitude are exact;
    // beyond that odd ones lose their last bit, so -3071 becomes -3070.
    return floatToHalf(static_cast<float>(low)) | (static_cast<std::uint32_t>(floatToHalf(static_cast<float>(high))) << 16);
}

game::WideExtents presenterWideExtents(std::uint32_t renderWidth, std::uint32_t renderHeight) {
    if (renderWidth == 0 || renderHeight == 0) return {0, 512};
    // Scales so that 4:3 gives exactly 512, then widens evenly around 256. At 1920 x 1080 this is
    // 597.83, cut to 597, so the extents are {-85, 597}. Narrower pictures stay at {0, 512}, and
    // the widest result is {-511, 1023}.
    const double wide = static_cast<double>(renderWidth) / renderHeight * 256.0 * 0.75 + 256.0 + 0.5;
    const auto limit = static_cast<std::int32_t>(std::clamp(std::trunc(wide), 512.0, 1023.0));
    return {512 - limit, limit};
}

void checkPresenterVram(std::size_t words) {
    if (words != kPresenterVramWords) throw std::runtime_error("Vantoria presenter received invalid VRAM");
}

void checkPresenterSegmentVram(std::size_t words) {
    if (words != kPresenterVramWords) {
        throw std::runtime_error("Vantoria presenter received an invalid segmented VRAM snapshot");
    }
}

void checkPresenterDisplay(std::int32_t width, std::int32_t height) {
    if (width < 1 || width > 1024 || height < 1 || height > 512) {
        throw std::runtime_error("Vantoria presenter received invalid display dimensions");
    }
}

PresentReplayState PresentReplayState::forDisplay(std::int32_t x, std::int32_t y, std::int32_t width,
                                                  std::int32_t height, game::WideExtents wide) {
    // Area and offset start out equal to the display, so until a packet changes them primitives
    // count as drawn into the display and are not moved.
    PresentReplayState s;
    s.displayX0 = x;
    s.displayY0 = y;
    s.displayX1 = x + width - 1;
    s.displayY1 = y + height - 1;
    s.wide = wide;
    s.drawAreaLeft = x;
    s.drawAreaTop = y;
    s.drawAreaRight = s.displayX1;
    s.drawAreaBottom = s.displayY1;
    s.drawOffsetX = x;
    s.drawOffsetY = y;
    return s;
}

std::vector<std::uint32_t> primitiveRecord(std::span<const std::uint32_t> words) {
    std::vector<std::uint32_t> record;
    record.reserve(3 + words.size());
    record.push_back(0); // link, low half
    record.push_back(0); // link, high half
    // Four words give 0xFFFF0004; the mask keeps the count out of the high half.
    record.push_back((static_cast<std::uint32_t>(words.size()) & 0xFF) | 0xFFFF0000u);
    record.insert(record.end(), words.begin(), words.end());
    return record;
}

void replayGp0Packets(std::span<const std::vector<std::uint32_t>> packets, PresentReplayState& state,
                      PresenterLayer& layer) {
    for (const std::vector<std::uint32_t>& packet : packets) {
        // An empty packet has no command word for replayPacket to read.
        if (packet.empty() || packet.size() > kPresenterMaxPacketWords) continue;
        replayPacket(packet, state, layer);
    }
}

void drawVramRectAsTexturedRects(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                                 std::int32_t originX, std::int32_t originY, PresenterLayer& layer) {
    if (width == 0 || height == 0) return;
    for (std::uint32_t r = 0; r < height && y + r < 512;) {
        const std::uint32_t row = y + r;
        const std::uint32_t band = row >> 8, v = row & 0xFF;
        // Stops at the band's end: 100 rows from row 200 become 56 rows in band 0 and 44 in band
        // 1.
        const std::uint32_t bandHeight = std::min(height - r, 256 - v);
        for (std::uint32_t c = 0; c < width;) {
            const std::uint32_t column = x + c;
            const std::uint32_t u = column & 63;
            // Pages start every 64 columns but span 256 texels, so a piece holds 193 to 256
            // columns unless the rectangle ends first. For x 100 and width 320, the first piece
            // has u 36 and 220 columns on page 1, the second u 0 and 100 columns on page 5.
            const std::uint32_t pieceWidth = std::min(width - c, 256 - u);
            const std::uint32_t page = 0xE1000500u | (band << 4) | ((column >> 6) & 0xF);
            submit(layer, std::span<const std::uint32_t>(&page, 1));
            const std::uint32_t rect[4] = {
                0x64808080u,
                packHalves(static_cast<std::int32_t>(column) - originX, static_cast<std::int32_t>(row) - originY),
                (v << 8) | u,
                packHalves(static_cast<std::int32_t>(pieceWidth), static_cast<std::int32_t>(bandHeight)),
            };
            submit(layer, rect);
            c += pieceWidth;
        }
        r += bandHeight;
    }
}

} // namespace brackenfold::host
