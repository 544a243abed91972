// libFuzzer target for the presenter's packet filter: a display area, a
// render size and a list of GP0 packets (often split into segments) from the
// input. Besides the sanitizers it checks what the layer would be given:
// clears inside the display, well-formed records, and no drawing record
// shorter than its command needs.

#include "brackenfold/host/PresenterPacketFilter.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

using namespace brackenfold::host;

namespace {

// Only the packets are filled in here; vram stays empty.
struct Segment {
    std::vector<std::vector<std::uint32_t>> packets;
    std::vector<std::uint16_t> vram;
};

// Reads past the end give zero, so a short input still yields a full header and its last packet is
// padded with zeros.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint32_t word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return w;
    }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    // The masks keep x in 0..1023 and y in 0..511, and the added one keeps width and height from
    // being zero. The area may still reach past 1024 by 512: x 1023 with width 1024 ends at 2047.
    const std::int32_t x = in.byte() | ((in.byte() & 0x03) << 8);
    const std::int32_t y = in.byte() | ((in.byte() & 0x01) << 8);
    const std::int32_t width = (in.byte() | ((in.byte() & 0x03) << 8)) + 1;
    const std::int32_t height = (in.byte() | ((in.byte() & 0x01) << 8)) + 1;
    const std::uint32_t renderWidth = in.byte() * 16u, renderHeight = in.byte() * 8u;
    const std::uint8_t segmentEvery = in.byte();

    std::vector<std::vector<std::uint32_t>> packets;
    std::vector<Segment> segments;
    // Each round consumes at least the length byte, so the loop ends even when that length is 0.
    while (in.more()) {
        const std::size_t length = in.byte() % 24;
        std::vector<std::uint32_t> packet;
        for (std::size_t i = 0; i < length; ++i) packet.push_back(in.word());
        // With segmentEvery 3, packets 0, 3 and 6 each open a segment; with 0 the list stays
        // empty. The flat list and the segments hold the same packets in the same order.
        if (segmentEvery != 0 && (segments.empty() || packets.size() % segmentEvery == 0)) segments.emplace_back();
        if (!segments.empty()) segments.back().packets.push_back(packet);
        packets.push_back(std::move(packet));
    }

    auto state = PresentReplayState::forDisplay(x, y, width, height, presenterWideExtents(renderWidth, renderHeight));
    RecordedPresenterOutput out;
    replayFramePackets(packets, segments, state, out);

    for (const auto& item : out.items) {
        if (const auto* c = std::get_if<RecordedPresenterOutput::Clear>(&item)) {
            check(c->x >= 0 && c->y >= 0 && c->width >= 1 && c->height >= 1);
            // Clears are relative to the display's corner, hence the comparison with width and
            // height alone, without x and y.
            check(c->x + c->width <= width && c->y + c->height <= height);
        } else if (const auto* r = std::get_if<RecordedPresenterOutput::Record>(&item)) {
            // A record is two zero words, a tag and the packet's words, so four is the least size.
            // Five packet words make a record of eight with tag 0xFFFF0005.
            check(r->size() >= 4 && (*r)[0] == 0 && (*r)[1] == 0);
            const std::size_t words = r->size() - 3;
            check((*r)[2] == ((words & 0xFF) | 0xFFFF0000u));
            const auto command = static_cast<std::uint8_t>((*r)[3] >> 24);
            check((command >= 0x20 && command <= 0x7F) || command == 0xE0 || command == 0xE1 || command == 0xE2);
            if (command >= 0x20 && command <= 0x7F) {
                // A polyline has no fixed length to hold it to, so none may come out under its own
                // command.
                check(!brackenfold::psx::Gp0Assembler::isPolyline(command));
                check(words >= brackenfold::psx::Gp0Assembler::packetLength(command));
            }
        }
    }
    return 0;
}
