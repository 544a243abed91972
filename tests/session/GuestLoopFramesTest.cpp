// Published frames: the packet recorder's segments, the frame mailbox's
// queue and counters, and the small printing helpers of the report.

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "brackenfold/session/DiagnosticTraces.hpp"
#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/GpuFrame.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"

namespace {

using namespace brackenfold;
using app::GpuPacket;

// The assembler hands each packet to the callback, which records it, while the recorder is given
// the assembler in return. The callback captures this, so a rig must stay where it was built: a
// copied or moved one would still record into the old object. Declaring recorder first means it
// exists before the assembler and outlives it.
struct RecorderRig {
    app::Gp0PacketRecorder recorder;
    psx::Gp0Assembler assembler{[this](std::span<const std::uint32_t> p) { recorder.record(p); }};
    RecorderRig() { recorder.setAssembler(&assembler); }
    void words(std::initializer_list<std::uint32_t> list) {
        for (std::uint32_t w : list) assembler.writeGp0(w);
    }
    // A 2 x 1 upload: changes the VRAM generation when it completes.
    void upload() { words({0xA0000000, 0x00000000, 0x00010002, 0x7FFF7FFF}); }
    void fill() { words({0x02000000, 0x00000000, 0x00100010}); }
    // A flat triangle in four words: command with colour, then the corners (0,0), (16,0) and
    // (0,16), each packed as y << 16 | x.
    void polygon() { words({0x20FF0000, 0x00000000, 0x00000010, 0x00100000}); }
};

TEST(GuestLoopFramesTest, SegmentsSplitWhereTheVramGenerationChanges) {
    RecorderRig rig;
    EXPECT_TRUE(app::appendFrameSegment({}, {}, rig.assembler.vramImage(), 0).empty());
    // An environment word draws nothing, so it waits in the pending batch until the polygon takes
    // it into a segment.
    rig.words({0xE1000400});
    rig.polygon();
    rig.upload();
    rig.polygon();
    const auto& segments = rig.recorder.segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].packets.size(), 2u); // E1h, then the polygon
    ASSERT_EQ(segments[1].packets.size(), 2u); // the upload opens the second
    EXPECT_EQ(app::packetCommand(segments[1].packets[0]), 0xA0);
    EXPECT_NE(segments[0].vramGeneration, segments[1].vramGeneration);
    // The upload wrote 0x7FFF to the first two pixels, and the earlier segment must still show the
    // zero from before it.
    EXPECT_EQ(segments[1].vram[0], 0x7FFF);
    EXPECT_EQ(segments[0].vram[0], 0x0000);
    EXPECT_TRUE(rig.recorder.pendingBatch().empty());

    // A trailing non-drawing packet joins the last segment at the same generation.
    rig.words({0xE3000000});
    // The pending E3h word makes three packets: upload, polygon, E3h. The result is a new list, so
    // the recorder can go on recording.
    const auto withTail = app::appendFrameSegment(rig.recorder.segments(), rig.recorder.pendingBatch(),
                                                  rig.assembler.vramImage(), rig.assembler.vramGeneration());
    ASSERT_EQ(withTail.size(), 2u);
    EXPECT_EQ(withTail[1].packets.size(), 3u);
    EXPECT_EQ(rig.recorder.segments()[1].packets.size(), 2u) << "the inputs are not changed";
    EXPECT_TRUE(withTail[0].vram.sharesBufferWith(segments[0].vram)) << "segment VRAM is shared, not copied";
}

// VRAM copies are taken once per change of VRAM: frames and segments that saw
// the same VRAM share one buffer, and a later upload never reaches a copy
// taken before it.
TEST(GuestLoopFramesTest, SegmentsShareOneVramCopyUntilVramChanges) {
    RecorderRig rig;
    rig.polygon();
    // Held by value, because restartFrame() empties the segment list this copy comes from.
    const app::VramCopy first = rig.recorder.segments().at(0).vram;
    rig.recorder.restartFrame();
    rig.polygon(); // a new frame, VRAM unchanged
    EXPECT_TRUE(rig.recorder.segments().at(0).vram.sharesBufferWith(first));
    const app::VramCopy published = rig.assembler.vramImage();
    EXPECT_TRUE(published.sharesBufferWith(first));

    // The size word 0x00010004 asks for 4 x 1 pixels, two per data word, so the transfer is still
    // open after this line.
    rig.words({0xA0000000, 0x00000000, 0x00010004, 0x12341234}); // the first of two words
    const app::VramCopy midUpload = rig.assembler.vramImage();
    EXPECT_FALSE(midUpload.sharesBufferWith(first));
    EXPECT_EQ(midUpload[0], 0x1234) << "a copy taken during an upload holds what has arrived";
    EXPECT_EQ(midUpload[1], 0x1234);
    rig.words({0x56785678});
    rig.polygon();
    // A reference into the recorder's own list, so nothing more may be recorded before the checks
    // below.
    const app::VramCopy& after = rig.recorder.segments().back().vram;
    EXPECT_EQ(after[1], 0x1234);
    EXPECT_EQ(after[2], 0x5678);
    EXPECT_EQ(first[0], 0x0000);
    EXPECT_EQ(midUpload[2], 0x0000);
    ASSERT_EQ(first.size(), psx::Gp0Assembler::kVramHalfwords);
}

TEST(GuestLoopFramesTest, ARestartedFrameOpensWithTheLastEnvironment) {
    RecorderRig rig;
    // E2h is set twice; only its last value, 0x22, may be carried into the next frame.
    rig.words({0xE2000011, 0xE1000400, 0xE2000022});
    rig.polygon();
    rig.recorder.restartFrame();
    EXPECT_EQ(rig.recorder.previousFramePackets().size(), 4u);
    ASSERT_EQ(rig.recorder.framePackets().size(), 2u);
    EXPECT_EQ(rig.recorder.framePackets()[0], GpuPacket{0xE1000400});
    EXPECT_EQ(rig.recorder.framePackets()[1], GpuPacket{0xE2000022});
    // The carried words have no drawing packet yet, so they sit in the pending batch and no
    // segment exists.
    EXPECT_EQ(rig.recorder.pendingBatch().size(), 2u);
    EXPECT_TRUE(rig.recorder.segments().empty());
}

// Gives the frame both a packet and some VRAM, since hasContent() is false for packets alone.
app::GpuFrame frameNumbered(std::uint64_t sequence) {
    app::GpuFrame frame;
    frame.sequence = sequence;
    frame.packets = {{0x02000000, 0, 0}};
    frame.vram = app::VramCopy(std::vector<std::uint16_t>(16, 1));
    return frame;
}

TEST(GuestLoopFramesTest, TheMailboxKeepsTheTwoNewestFrames) {
    app::FrameMailbox mailbox;
    EXPECT_FALSE(mailbox.takeNewest().has_value());
    EXPECT_EQ(mailbox.drain(), 0u);
    // The third publication finds two frames queued and drops frame 1.
    for (std::uint64_t n = 1; n <= 3; ++n) mailbox.publish(frameNumbered(n));
    app::FrameMailboxCounters c = mailbox.counters();
    EXPECT_EQ(c.published, 3u);
    EXPECT_EQ(c.droppedOnPublish, 1u);
    EXPECT_EQ(c.skippedOnConsume, 0u);
    // Taking frame 3 also discards the older frame 2, which counts as skipped on consume, not as
    // dropped on publish.
    const std::optional<app::GpuFrame> newest = mailbox.takeNewest();
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->sequence, 3u);
    EXPECT_TRUE(newest->hasContent());
    EXPECT_EQ(mailbox.counters().skippedOnConsume, 1u);
    EXPECT_EQ(mailbox.queued(), 0u);

    mailbox.publish(frameNumbered(4));
    mailbox.publish(frameNumbered(5));
    // Draining returns how many frames it threw away and leaves the skipped counter at 1.
    EXPECT_EQ(mailbox.drain(), 2u);
    c = mailbox.counters();
    EXPECT_EQ(c.published, 5u);
    EXPECT_EQ(c.skippedOnConsume, 1u);

    app::GpuFrame noVram;
    noVram.packets = {{0x02000000}};
    EXPECT_FALSE(noVram.hasContent());
    EXPECT_FALSE(app::GpuFrame{}.hasContent());
}

TEST(GuestLoopFramesTest, ReportHelpersPrintTheirFixedFormats) {
    std::ostringstream out;
    app::printHexRegister(out, "irq_mask", 0x1F);
    app::printPadState(out, 0xFFFF);
    // A pressed button is a clear bit: 0xBFF7 is 0xFFFF without 0x4008, so bit 3 (start) and bit
    // 14 (cross) are down.
    app::printPadState(out, 0xBFF7);
    EXPECT_EQ(out.str(), "irq_mask=0x0000001F\npad1_active_low=0xFFFF pressed=none\n"
                         "pad1_active_low=0xBFF7 pressed=start,cross\n");

    EXPECT_EQ(app::estimateVramFill({}), 0.0);
    std::vector<std::uint16_t> vram(123, 0); // samples at 0, 61, 122
    vram[61] = 5;
    EXPECT_DOUBLE_EQ(app::estimateVramFill(vram), 1.0 / 3.0);

    std::ostringstream histogram;
    // Rows come in opcode order, not packet order. The repeated 0xE3000400 counts twice in the
    // opcode total but gets one environment row, and the empty packet is counted nowhere.
    app::printGpuFrameOpcodeHistogram(histogram, {{0xE3000400}, {0x20000000, 1, 2, 3}, {0xE3000400}, {0xE3000800}, {}});
    EXPECT_EQ(histogram.str(), "gpu_frame_opcode_20=1\ngpu_frame_opcode_E3=3\n"
                               "gpu_frame_env_E3_0=0xE3000400\ngpu_frame_env_E3_1=0xE3000800\n");

    std::ostringstream stats;
    app::GpuFrame empty;
    empty.displayWidth = 320;
    empty.displayHeight = 240;
    empty.printStatistics(stats);
    // The fingerprint of a frame with no packets and no VRAM is pinned here, so a change to the
    // hash's starting value shows up.
    EXPECT_NE(stats.str().find(" fingerprint=0xCBF29CE484222325\n"), std::string::npos) << stats.str();
}

} // namespace
