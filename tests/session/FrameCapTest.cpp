// The cap on one frame's contents: a game that keeps drawing and uploading
// without ever flipping must not grow a frame without bound.

#include <gtest/gtest.h>

#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"

namespace {

using namespace brackenfold;
using Recorder = app::Gp0PacketRecorder;

struct CapRig {
    Recorder recorder;
    psx::Gp0Assembler assembler{[this](std::span<const std::uint32_t> p) { recorder.record(p); }};
    CapRig() { recorder.setAssembler(&assembler); }
    void words(std::initializer_list<std::uint32_t> list) {
        for (std::uint32_t w : list) assembler.writeGp0(w);
    }
    // A 1 x 1 upload of a new value: a new VRAM generation.
    void upload(std::uint16_t value) { words({0xA0000000, 0x00000000, 0x00010001, value}); }
    void polygon() { words({0x20FF0000, 0x00000000, 0x00000010, 0x00100000}); }
};

TEST(FrameCap, PacketsPastTheCapAreLeftOutAndCountedButTheEnvironmentFollows) {
    CapRig rig;
    // The first polygon opens a segment; the rest join it (same generation).
    for (std::size_t i = 0; i < Recorder::kMaxFramePackets; ++i) rig.polygon();
    EXPECT_EQ(rig.recorder.framePackets().size(), Recorder::kMaxFramePackets);
    EXPECT_EQ(rig.recorder.droppedPackets(), 0u);

    rig.polygon();
    rig.words({0xE1000123});
    EXPECT_EQ(rig.recorder.framePackets().size(), Recorder::kMaxFramePackets);
    EXPECT_EQ(rig.recorder.segments().back().packets.size(), Recorder::kMaxFramePackets);
    EXPECT_EQ(rig.recorder.droppedPackets(), 2u);
    // The next frame still opens with the texture page the game set last.
    rig.recorder.restartFrame();
    ASSERT_EQ(rig.recorder.framePackets().size(), 1u);
    EXPECT_EQ(rig.recorder.framePackets()[0][0], 0xE1000123u);
    rig.polygon();
    EXPECT_EQ(rig.recorder.framePackets().size(), 2u) << "a flip empties the frame again";
    EXPECT_EQ(rig.recorder.droppedPackets(), 2u);
}

TEST(FrameCap, SegmentsPastTheCapJoinTheLastOneWithoutAnotherVramCopy) {
    CapRig rig;
    for (std::size_t i = 0; i < Recorder::kMaxFrameSegments + 3; ++i) {
        rig.upload(static_cast<std::uint16_t>(i + 1));
        rig.polygon();
    }
    const auto& segments = rig.recorder.segments();
    ASSERT_EQ(segments.size(), Recorder::kMaxFrameSegments);
    EXPECT_EQ(rig.recorder.droppedVramCopies(), 3u);
    EXPECT_EQ(rig.recorder.droppedPackets(), 0u);
    // Nothing is lost from the frame: the last segment holds its own upload
    // and polygon plus the three later pairs, drawn over its VRAM copy.
    EXPECT_EQ(segments.back().packets.size(), 2u + 3u * 2u);
    EXPECT_EQ(segments.back().vram[0], Recorder::kMaxFrameSegments);
    std::size_t total = 0;
    for (const auto& segment : segments) total += segment.packets.size();
    EXPECT_EQ(total, rig.recorder.framePackets().size());
}

} // namespace
