// Rows of the end-of-run report and of the frame trace against values known
// without the code that prints them: a guest program (guest/report_rows.s)
// that puts known words in every register, on the stack and behind the
// game's render and DrawSync variables before it stops at a breakpoint, and
// a packet list built by hand whose counts follow from how it was built.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "brackenfold/session/DiagnosticTraces.hpp"
#include "brackenfold/session/EndOfRunReport.hpp"
#include "brackenfold/session/MachineSnapshot.hpp"
#include "GuestMachineRig.hpp"

namespace {

using namespace brackenfold;

std::vector<std::uint8_t> guestImage(const std::string& name) {
    std::ifstream in(std::string(BRACKENFOLD_GUEST_DIR) + "/" + name + ".bin", std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

std::uint32_t wordAt(const std::vector<std::uint8_t>& image, std::size_t offset) {
    return image[offset] | image[offset + 1] << 8 | image[offset + 2] << 16 | std::uint32_t{image[offset + 3]} << 24;
}

std::string hexLine(const std::string& name, std::uint32_t value) {
    char text[80];
    std::snprintf(text, sizeof text, "%s=0x%08X", name.c_str(), value);
    return text;
}

// The report's lines, in order.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A probe of one guest program to its stop, with the report printed.
struct ProbeRig : test::GuestMachineRig {
    explicit ProbeRig(const std::vector<std::uint8_t>& image) {
        options.interpreter_cpu = true;
        options.probe_guest = true;
        options.guest_budget = 10'000'000;
        wireAsSession();
        state.vblankBudget = 564'480;
        state.vblankTarget = 564'480;
        EXPECT_FALSE(image.empty());
        EXPECT_TRUE(machine.writeBlock(0x80010000, image));
        machine.registers().pc = 0x80010000;
        machine.registers().npc = 0x80010004;
    }

    std::string runAndReport() {
        app::GuestLoopContext c = loopContext();
        app::runGuestLoop(c);
        std::ostringstream report;
        app::ReportSources sources{options, machine, state,    counters, publication, bridge,  assembler,
                                   spu,     hooks,   recorder, frame,    mailbox,     capture, nullptr};
        app::printEndOfRunReport(report, sources, [] {});
        return report.str();
    }
};

// The machine's lines (the stop, the code around it, the registers and the
// stack word at sp + 0x18) and the closing lines (the render view and queue,
// the DrawSync callback, the hardware registers), each against what the
// program wrote.
TEST(EndOfRunReportRows, TheMachineRowsShowWhatTheProgramLeftWhereItStopped) {
    const std::vector<std::uint8_t> image = guestImage("report_rows");
    ASSERT_FALSE(image.empty());
    // The breakpoint: the program's only `break 0x3F` (the assembler puts the
    // code in bits 16 to 25; function 0x0D).
    constexpr std::uint32_t kBreak = 0x3F << 16 | 0x0D;
    std::size_t breakOffset = 0;
    while (breakOffset + 4 <= image.size() && wordAt(image, breakOffset) != kBreak) breakOffset += 4;
    ASSERT_LT(breakOffset + 20, image.size());
    const std::uint32_t breakPc = 0x80010000 + static_cast<std::uint32_t>(breakOffset);

    ProbeRig rig(image);
    const std::string report = rig.runAndReport();
    const std::vector<std::string> lines = linesOf(report);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "guest_stop=breakpoint") << report;

    // The machine's lines, one by one and in order.
    std::vector<std::string> want = {hexLine("guest_pc", breakPc), hexLine("guest_instruction", kBreak)};
    for (int offset = -16; offset <= 16; offset += 4) {
        want.push_back(hexLine("guest_code_" + std::to_string(offset),
                               wordAt(image, breakOffset + static_cast<std::size_t>(offset))));
    }
    const auto reg = [](unsigned n) { return 0x11110000u + n; };
    want.push_back(hexLine("guest_ra", reg(31)));
    want.push_back(hexLine("guest_sp", 0x801FFF00));
    want.push_back(hexLine("guest_stack_ra_18", 0x57180018));
    const std::map<std::string, unsigned> registers = {{"guest_a0", 4},  {"guest_a1", 5},  {"guest_a2", 6},
                                                       {"guest_a3", 7},  {"guest_s0", 16}, {"guest_s1", 17},
                                                       {"guest_s2", 18}, {"guest_s6", 22}};
    for (const char* name :
         {"guest_a0", "guest_a1", "guest_a2", "guest_a3", "guest_s0", "guest_s1", "guest_s2", "guest_s6"})
        want.push_back(hexLine(name, reg(registers.at(name))));
    auto at = std::find(lines.begin(), lines.end(), want.front());
    ASSERT_NE(at, lines.end()) << report;
    for (const std::string& line : want) {
        ASSERT_NE(at, lines.end());
        EXPECT_EQ(*at, line);
        ++at;
    }

    // The render and DrawSync words: the chains the program built, never the
    // words beside them.
    want = {hexLine("render_view", 0x80100100), hexLine("render_layer6", 0x80100300),
            hexLine("render_layer6_state", 0x5000030C), hexLine("render_queue", 0x80100400)};
    for (std::uint32_t offset = 0; offset < 32; offset += 4) {
        char key[32];
        std::snprintf(key, sizeof key, "render_queue_%02X", offset);
        want.push_back(hexLine(key, 0x40400000 + offset));
    }
    want.push_back(hexLine("draw_sync_callback", 0x800D51A0));
    at = std::find(lines.begin(), lines.end(), want.front());
    ASSERT_NE(at, lines.end()) << report;
    for (const std::string& line : want) {
        ASSERT_NE(at, lines.end());
        EXPECT_EQ(*at, line);
        ++at;
    }

    // The hardware registers the program set, each under its own name.
    for (const auto& [name, value] : std::map<std::string, std::uint32_t>{
             {"irq_mask", 0x5}, {"timer0_target", 0x111}, {"timer1_target", 0x222}, {"timer2_target", 0x333}}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), hexLine(name, value)), lines.end()) << name << '\n' << report;
    }
}

// The sound processor's two lines: its counters and registers after writes
// whose number and values the test chose.
TEST(EndOfRunReportRows, TheSoundProcessorRowsCountTheWritesAndShowTheRegisters) {
    ProbeRig rig(guestImage("report_rows"));
    std::uint64_t writes = 0;
    const auto write = [&](std::uint32_t address, std::uint32_t value) {
        ASSERT_TRUE(rig.spu.write(address, 2, value)) << std::hex << address;
        ++writes;
    };
    write(0x1F801D80, 0x3FFF); // main volume, left and right
    write(0x1F801D82, 0x2AAA);
    write(0x1F801D84, 0x1234); // reverb volume, left and right
    write(0x1F801D86, 0x0567);
    write(0x1F801D88, 0x0005); // key on: voices 0 and 2
    write(0x1F801D8A, 0x0080); // and 23
    write(0x1F801D8C, 0x0001); // key off: voice 0
    write(0x1F801D98, 0x00F0); // reverb voices 4 to 7 and 17, 20
    write(0x1F801D9A, 0x0012);
    write(0x1F801DA2, 0x1000); // reverb work area, in 8-byte units
    write(0x1F801DA4, 0x0200); // interrupt address, in 8-byte units
    write(0x1F801DA6, 0x0100); // transfer address, then three halfwords
    for (std::uint32_t i = 0; i < 3; ++i) write(0x1F801DA8, 0x1111 * (i + 1));
    for (std::uint32_t k = 0; k < 32; ++k) write(0x1F801DC0 + 2 * k, 0x0100 + k);
    write(0x1F801DAA, 0xC040); // on, unmuted, interrupt enabled
    const std::string report = rig.runAndReport();

    std::string regs;
    for (std::uint32_t k = 0; k < 32; ++k) {
        char text[8];
        std::snprintf(text, sizeof text, "%X,", 0x0100 + k);
        regs += text;
    }
    const std::vector<std::string> lines = linesOf(report);
    for (const std::string& want :
         {"spu_register_writes=" + std::to_string(writes) +
              " spu_key_on=3 spu_key_off=1 spu_sound_ram_bytes=6 spu_main_vol=0x3FFF,2AAA spu_irq_raised=0 "
              "spu_irq_delivered=0 spu_irq=0x1000 spu_irq_enabled=1 spu_control=0xC040",
          "spu_reverb_voices=0x1200F0 spu_reverb_vol=0x1234,567 spu_reverb_work=0x8000 spu_reverb_regs=" + regs}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << '\n' << report;
    }
}

// A frame whose packet list and segments disagree, as a quick load of a save
// edited or made by another build can leave them: every publication of that
// frame counts one mismatch, the flip's own included; the flip starts the
// frame over, and the frames after it count none.
TEST(EndOfRunReportRows, SegmentMismatchesCountThePublicationsOfAFrameWhoseListsDisagree) {
    ProbeRig rig(guestImage("report_rows"));
    const auto triangle = [&rig] {
        for (std::uint32_t w : {0x20FF0000u, 0u, 0x10u, 0x00100000u}) rig.assembler.writeGp0(w);
    };
    triangle();
    std::vector<game::GuestHook> liveHooks;
    app::MachineParts parts{rig.machine, rig.assembler, rig.bridge, rig.spu,      rig.hooks, rig.kernel, rig.table,
                            liveHooks,   rig.state,     rig.pacing, rig.recorder, rig.frame, nullptr,    {}};
    const std::unique_ptr<app::MachineSnapshot> snapshot = app::captureMachineSnapshot(parts);
    ASSERT_EQ(snapshot->segments.size(), 1u);
    snapshot->framePackets.push_back({0xE1000000}); // a packet no segment holds
    app::restoreMachineSnapshot(parts, *snapshot);

    app::GuestLoopContext c = rig.loopContext();
    std::uint32_t column = 0;
    const auto publishChange = [&] { // an image upload, published without a flip
        for (std::uint32_t w : {0xA0000000u, column++, 0x00010001u, 0x7FFFu}) rig.assembler.writeGp0(w);
        rig.state.vblankSincePublication = 1;
        rig.state.vblanksSinceDisplayStart = 3;
        const std::uint64_t before = rig.publication.sequence;
        ASSERT_TRUE(app::publishFrameIfDue(c));
        ASSERT_EQ(rig.publication.sequence, before + 1);
    };
    const auto publishFlip = [&] {
        rig.state.displayStartPending = 1;
        ASSERT_TRUE(app::publishFrameIfDue(c));
    };
    publishChange();
    publishChange();
    publishFlip();
    EXPECT_EQ(rig.publication.segmentMismatches, 3u);
    triangle();
    publishChange();
    publishFlip();
    EXPECT_EQ(rig.publication.segmentMismatches, 3u) << "the flip started the frame over";

    const std::vector<std::string> lines = linesOf(rig.runAndReport());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "gpu_segment_mismatches=3"), lines.end());
}

std::string frameLine(const app::GpuFrame& frame) {
    std::ostringstream out;
    frame.printStatistics(out);
    return out.str();
}

// The frame trace's counts of a packet list built by hand, each packet's
// share worked out from the drawing area it is drawn with; the fingerprint
// is FNV-1a over every word, computed here.
TEST(FrameStatisticsLine, CountsEachKindAndWhereItIsDrawn) {
    app::GpuFrame frame;
    frame.displayWidth = 320;
    frame.displayHeight = 240;
    frame.sequence = 17;
    frame.guestVblank = 1234;
    frame.guestInstructions = 987'654;
    frame.retailFrameRate = 2;
    frame.retailMeasuredFrameRate = 30;
    frame.retailGameTicks = 55;
    const auto area = [](std::uint32_t command, std::uint32_t x, std::uint32_t y) {
        return std::vector<std::uint32_t>{command << 24 | y << 10 | x};
    };
    frame.packets = {
        {0x02102030, 0x00000000, 0x00F00140},             // fill
        {0xE1000000},                                     // drawing to the display not allowed
        {0xE1000400},                                     // allowed
        {0x20FF0000, 0x00000000, 0x00100010, 0x00200000}, // triangle, whole display: scanout
        {0x40FFFFFF, 0x00000000, 0x00100010},             // line: scanout
        {0x60FFFFFF, 0x00000000, 0x00100010},             // rectangle: scanout
        {0x80000000, 0x00000000, 0x00000100, 0x00100010}, // VRAM copy
        area(0xE3, 5, 10),                                // area from (5, 10)
        {0x38FF0000, 0, 0, 0, 0, 0, 0, 0},                // quad: scanout, subclip
        area(0xE3, 0, 0),
        area(0xE4, 319, 239),                             // the display exactly
        {0x64808080, 0x00000000, 0x00000000, 0x00100010}, // rectangle: scanout, whole
        area(0xE3, 0, 239),
        area(0xE4, 319, 495),                 // touches the display's last row
        {0x48FFFFFF, 0x00000000, 0x00000000}, // line: scanout, subclip
        area(0xE3, 0, 240),                   // just below the display
        {0x2C808080, 0, 0, 0, 0, 0, 0, 0, 0}, // quad: another page
        {},                                   // empty: not counted
        {0xE5000000},                         // drawing offset: nothing
    };
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const auto& packet : frame.packets)
        for (std::uint32_t word : packet) hash = (hash ^ word) * 0x100000001B3ull;
    char fingerprint[24];
    std::snprintf(fingerprint, sizeof fingerprint, "%llX", static_cast<unsigned long long>(hash));
    EXPECT_EQ(frameLine(frame), "gpu_frame_sequence=17 guest_vblank=1234 guest_instructions=987654 "
                                "retail_frame_rate=2 retail_measured_frame_rate=30 retail_game_ticks=55 packets=19 "
                                "segments=0 primitives=7 polygons=3 lines=2 rectangles=2 fills=1 vram_copies=1 "
                                "offscreen_modes=1 scanout_primitives=6 subclip_primitives=2 "
                                "other_page_primitives=1 display=0,0,320x240 fingerprint=0x" +
                                    std::string(fingerprint) + "\n");

    // A display away from the origin: an area that starts at it and reaches
    // its far corner draws the whole of it; one a row or a column short, or
    // beside it, does not.
    struct Case {
        std::uint32_t left, top, right, bottom;
        const char* counts; // scanout, subclip, other page
    };
    const Case cases[] = {
        {320, 256, 639, 495, "scanout_primitives=1 subclip_primitives=0 other_page_primitives=0"},
        {320, 256, 700, 511, "scanout_primitives=1 subclip_primitives=0 other_page_primitives=0"},
        {320, 256, 638, 495, "scanout_primitives=1 subclip_primitives=1 other_page_primitives=0"},
        {320, 256, 639, 494, "scanout_primitives=1 subclip_primitives=1 other_page_primitives=0"},
        {321, 256, 639, 495, "scanout_primitives=1 subclip_primitives=1 other_page_primitives=0"},
        {0, 0, 319, 255, "scanout_primitives=0 subclip_primitives=0 other_page_primitives=1"},
        {0, 0, 320, 256, "scanout_primitives=1 subclip_primitives=1 other_page_primitives=0"},
        {640, 256, 900, 495, "scanout_primitives=0 subclip_primitives=0 other_page_primitives=1"},
        {639, 495, 900, 511, "scanout_primitives=1 subclip_primitives=1 other_page_primitives=0"},
        {320, 496, 639, 511, "scanout_primitives=0 subclip_primitives=0 other_page_primitives=1"},
    };
    for (const Case& c : cases) {
        app::GpuFrame moved;
        moved.displayX = 320;
        moved.displayY = 256;
        moved.displayWidth = 320;
        moved.displayHeight = 240;
        moved.packets = {area(0xE3, c.left, c.top), area(0xE4, c.right, c.bottom), {0x60FFFFFF, 0, 0x00100010}};
        const std::string line = frameLine(moved);
        EXPECT_NE(line.find(c.counts), std::string::npos)
            << c.left << ',' << c.top << " to " << c.right << ',' << c.bottom << ": " << line;
    }
}

} // namespace
