// The traces printed at publication, on guest memory laid out by the test:
// the motion trace and its store watch, the ledge watch, and the world line
// with its uncovered texture regions.

#include <gtest/gtest.h>

#include <array>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/LineShape.hpp"
#include "brackenfold/session/DiagnosticTraces.hpp"
#include "GuestMachineRig.hpp"
#include "brackenfold/session/GameTraces.hpp"

namespace {

using namespace brackenfold;

// Writes known words into guest memory, or feeds known packets to the GPU side, then compares the
// diagnostic text with exact lines. The motion and ledge traces start from the player object
// pointer and read fields at fixed offsets, while the store watches are handed each store directly
// through onWrite. The world line and the uncovered regions need the whole publication rig,
// because they depend on uploads seen by the assembler and on state kept from one published frame
// to the next. Call order therefore matters within a test: counters, deltas and the list of pages
// already printed all carry over.
constexpr std::uint32_t kObject = 0x80120000;
// The blocks are 0x1000 bytes apart, more than the largest offset used in them (764), so a poke or
// store meant for one can't land in another.
constexpr std::uint32_t kAnimHolder = 0x80121000;
constexpr std::uint32_t kAnim = 0x80122000;
constexpr std::uint32_t kTicket = 0x80123000;
constexpr std::uint32_t kIssuer = 0x80124000;

// ASSERT_TRUE returns from this helper only. A failed write marks the test as failed, but the test
// goes on with the word missing.
void poke(psx::R3000Cpu& m, std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(m.write32(address, value)); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// The first refresh and trace run with no player pointer set and must print nothing. The later
// refresh finds the object and follows its pointers before the stores are sent in, because the
// store windows are measured from the addresses it found.
TEST(GameTracesTest, MotionTraceFollowsThePlayerObjectAndItsStores) {
    psx::R3000Cpu m;
    app::MotionTrace trace;
    std::ostringstream err;
    trace.refreshObjects(m);
    trace.traceFrame(m, 5, false, err);
    EXPECT_EQ(err.str(), ""); // no object yet

    poke(m, app::kPlayerObjectPointer, kObject);
    // The animation object is two steps away: the word at object + 80 leads to the holder, and the
    // word at holder + 32 to the object itself.
    poke(m, kObject + 80, kAnimHolder);
    poke(m, kAnimHolder + 32, kAnim);
    // Pairs of offset and value. The values differ so that swapped fields would show, and the
    // negative ones prove that the fields are printed as signed: -5 is stored as 0xFFFFFFFB and
    // must come out as px=-5.
    const std::int32_t words[][2] = {{124, -5}, {128, 6}, {132, 7}, {100, -1}, {104, 2}, {108, 3},
                                     {112, 4},  {116, 5}, {120, -6}, {196, -300}};
    for (const auto& [offset, value] : words) poke(m, kObject + static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value));
    poke(m, kObject + 88, 0xABC);
    poke(m, kObject + 356, 0x17);
    // The issuer is reached through the ticket: object + 188 leads to the ticket and ticket + 24
    // to the issuer, whose own fields fill the last three values of the line.
    poke(m, kObject + 188, kTicket);
    poke(m, kTicket + 24, kIssuer);
    poke(m, kIssuer + 32, static_cast<std::uint32_t>(-40));
    poke(m, kIssuer + 164, 9);
    poke(m, kIssuer + 176, 8);
    trace.refreshObjects(m);
    trace.refreshObjects(m); // the same object again is no change
    EXPECT_EQ(trace.object(), kObject);
    EXPECT_EQ(trace.animObject(), kAnim);
    // Going from no object to the first one counts as a change.
    EXPECT_EQ(trace.objectChanges(), 1u);
    trace.traceFrame(m, 42, true, err);
    EXPECT_EQ(err.str(), "motion_frame vblank=42 held=1 px=-5 py=6 pz=7 vx=-1 vy=2 vz=3 ex=4 ey=5 ez=-6 grav=-300 "
                         "flags=0xabc state=0x17 ticket=0x80123000 issuer=0x80124000 issuer_py=-40 issuer_dy=9 "
                         "issuer_prev_dy=8\n");

    // Stores: inside the object's first 128 bytes, inside the animation
    // object's first 764, the control word, and elsewhere.
    trace.onWrite(kObject + 124, 4, 10, 0x80050010);
    // Stores from one instruction to one offset share a site. The three at 124 (0x07C) become a
    // single row with writes=3, and the change from 10 to 11 gives last=0xB prev=0xA. The reported
    // store_pc is 4 below the value passed in: 0x80050010 becomes 0x8005000C.
    trace.onWrite(kObject + 124, 4, 10, 0x80050010);
    trace.onWrite(kObject + 124, 4, 11, 0x80050010); // a new value: varying
    // This halfword ends at 0x7E + 2 = 128, so it is the last one that fits in the window.
    trace.onWrite(kObject + 0x7E, 2, 0xBEEF, 0x80050020);
    trace.onWrite(kObject + 128, 4, 1, 0x80050030);  // just past the window
    trace.onWrite(kAnim + 763, 1, 0xAA, 0x80060004);
    trace.onWrite(kAnim + 764, 1, 0xAA, 0x80060004); // just past
    trace.onWrite(0x800DD678, 4, 1, 0x80070008);
    trace.onWrite(0x000DD678, 4, 1, 0x80070008);     // the same word through KUSEG
    // The total counts stores that match no window as well. Of the nine, 3 + 1 + 1 are observed in
    // the two objects, 2 hit the control word and 2 fall just past a window.
    EXPECT_EQ(trace.totalWrites(), 9u);
    EXPECT_EQ(trace.controlWrites(), 2u);
    EXPECT_EQ(trace.observedWrites(), 5u);

    std::ostringstream report;
    // The flag selects upper-case hex digits; the 0x prefix stays in lower case either way.
    trace.printReport(report, true);
    EXPECT_EQ(report.str(), "motion_object=0x80120000 motion_anim_object=0x80122000\n"
                            "motion_sites=2 motion_anim_sites=1 motion_observed_writes=5 motion_object_changes=1 "
                            "motion_total_writes=9 motion_control_writes=2\n"
                            "motion_write offset=0x07C store_pc=0x8005000C size=4 writes=3 varying=1 last=0xB prev=0xA\n"
                            "motion_write offset=0x07E store_pc=0x8005001C size=2 writes=1 varying=0 last=0xBEEF prev=0x0\n"
                            "motion_anim_write offset=0x2FB store_pc=0x80060000 size=1 writes=1 varying=0 last=0xAA "
                            "prev=0x0\n");
    std::ostringstream lower;
    trace.printReport(lower, false);
    EXPECT_EQ(lines(lower.str())[2], "motion_write offset=0x07c store_pc=0x8005000c size=4 writes=3 varying=1 last=0xb "
                                     "prev=0xa");
}

TEST(GameTracesTest, AStoreWatchReportShowsTheNinetySixMostWritten) {
    app::StoreWatchTable table;
    // 37 and 200 have no common factor, so the counts are 1 to 200, each once and out of key
    // order: i = 0 gives 1, i = 1 gives 38, i = 6 gives 23. Without ties the expected order is
    // unique.
    for (std::uint32_t i = 0; i < 200; ++i) table[{i, 0x80010004}].writes = (i * 37) % 200 + 1;
    std::ostringstream out;
    app::printStoreWatchReport("w", table, out, true);
    const std::vector<std::string> printed = lines(out.str());
    ASSERT_EQ(printed.size(), 96u);
    // The largest 64-bit value lets the first row pass the strict comparison below.
    std::uint64_t previous = ~0ull;
    for (const std::string& line : printed) {
        ASSERT_TRUE(shelltest::matchesShape(line, "w offset=0x{H3} store_pc=0x80010000 size=0 writes={d} varying=0 "
                                                  "last=0x0 prev=0x0"))
            << line;
        // The number starts after the 8 characters of " writes=" and runs to the next space.
        const std::size_t at = line.find(" writes=") + 8;
        const std::uint64_t writes = std::stoull(line.substr(at, line.find(' ', at) - at));
        EXPECT_LT(writes, previous);
        previous = writes;
    }
    EXPECT_NE(printed.front().find(" writes=200 "), std::string::npos);
    EXPECT_NE(printed.back().find(" writes=105 "), std::string::npos); // 200 - 96 + 1
}

TEST(GameTracesTest, LedgeWatchPrintsHangingStatesEveryTimeAndOthersOnChange) {
    psx::R3000Cpu m;
    app::LedgeWatch watch;
    std::ostringstream err;
    // This call prints nothing but still counts: the first line printed below is f=2, and the
    // silent call with state 7 repeated uses up f=3.
    watch.trace(m, err); // no player
    poke(m, app::kPlayerObjectPointer, kObject);
    poke(m, kObject + 356, 7);
    // Each position word holds its own offset, so pos=28,32,36 shows which word was read. Fields
    // that are never poked print as 0.
    for (std::uint32_t offset = 28; offset <= 36; offset += 4) poke(m, kObject + offset, offset);
    poke(m, kObject + 128, static_cast<std::uint32_t>(-2));
    poke(m, kObject + 52, 100);
    poke(m, kObject + 196, static_cast<std::uint32_t>(-9));
    poke(m, kObject + 44, 2048);
    poke(m, kObject + 368, 0x1F);
    watch.trace(m, err);
    watch.trace(m, err); // state 7 again: nothing
    // 23 is 0x17, the hanging state, which prints on both of the next calls. The return to 7
    // prints once more because it differs from the state before it.
    poke(m, kObject + 356, 23);
    watch.trace(m, err);
    watch.trace(m, err); // hanging: every call
    poke(m, kObject + 356, 7);
    watch.trace(m, err);
    const std::vector<std::string> printed = lines(err.str());
    ASSERT_EQ(printed.size(), 4u) << err.str();
    EXPECT_EQ(printed[0], "ledge_watch f=2 state=0x7 pos=28,32,36 next=0,-2,0 vel=0,0,0 carried=0,0,0 mass=100 "
                          "grav=-9 yaw=2048 flags=0x1f");
    // The prefix runs on to the p of pos, so the state must end after 0x17. The last line is one
    // character shorter because 0x7 has one digit less.
    EXPECT_EQ(printed[1].substr(0, 28), "ledge_watch f=4 state=0x17 p");
    EXPECT_EQ(printed[2].substr(0, 28), "ledge_watch f=5 state=0x17 p");
    EXPECT_EQ(printed[3].substr(0, 27), "ledge_watch f=6 state=0x7 p");
}

TEST(GameTracesTest, WriteWatchCountsOverlappingStoresAndNotesNewUploads) {
    // The sink drops the packets. The watch learns of uploads from the assembler itself, so no
    // recorder is needed.
    psx::Gp0Assembler assembler{[](std::span<const std::uint32_t>) {}};
    std::ostringstream err;
    app::WriteWatch watch(assembler, 0x801F5800, 0x801F5B00, err);
    // The range is half open, from 0x801F5800 up to but not including 0x801F5B00. Four bytes at
    // 0x801F57FC end at 0x801F57FF, while four at 0x801F57FE reach 0x801F5801 and count.
    watch.onWrite(0x801F57FC, 4, 0, 0x80010008); // ends just before the range
    watch.onWrite(0x801F5B00, 1, 0, 0x80010008); // starts at its end
    EXPECT_EQ(watch.producerWrites(), 0u);
    watch.onWrite(0x801F57FE, 4, 0, 0x80010008); // overlaps its first two bytes
    watch.onWrite(0x801F5AFF, 1, 0, 0x80010008);
    EXPECT_EQ(watch.producerWrites(), 2u);
    EXPECT_EQ(err.str(), "");

    // An image upload between stores: the next store in the range says so once.
    for (std::uint32_t w : {0xA0000000u, 0x00100020u, 0x00010002u, 0x12345678u}) assembler.writeGp0(w);
    // The line is written before this store is counted: producer_writes=2 are the two earlier
    // ones. The second store prints nothing because no further upload came between.
    watch.onWrite(0x801F5A00, 2, 0, 0x80020010);
    watch.onWrite(0x801F5A02, 2, 0, 0x80020010);
    EXPECT_EQ(err.str(), "watch_interleave uploads=1 producer_writes=2 next_write=0x801f5a00\n");
    EXPECT_EQ(watch.producerWrites(), 4u);
    // Writers are keyed by the passed address less 4, and the two stores outside the range are
    // absent.
    const std::map<std::uint32_t, std::uint64_t> expected{{0x80010004, 2}, {0x8002000C, 2}};
    EXPECT_EQ(watch.writers(), expected);
}

// The session's machine side around publication, as the loop tests wire it.
struct PublicationRig : test::GuestMachineRig {
    // The base rig is complete before this member is initialised, so loopContext() can be called
    // here. The context follows the live rig: state that a test sets later shows up in the
    // published lines.
    app::GuestLoopContext context = loopContext();

    PublicationRig() { recorder.setAssembler(&assembler); }

    // A pending display start makes the frame due, so it is set again before each publication.
    void publish() {
        state.displayStartPending = 1;
        ASSERT_TRUE(app::publishFrameIfDue(context));
    }
};

TEST(GameTracesTest, TheWorldLineFollowsItsUncoveredRegionLines) {
    PublicationRig rig;
    rig.options.timing_trace = true;
    // 40 flat textured triangles sampling page 0x9A (x 640, y 256, 8 bpp)
    // at u 10..50 and v 20..60: at 8 bpp the 41 texels are 21 halfwords
    // wide from x 640 + 10 / 2, and nothing was uploaded there.
    auto triangles = [&](int count) {
        // Seven words make one triangle. 0x7FC0140A holds v 0x14 = 20 and u 0x0A = 10, 0x009A3C32
        // holds the page 0x9A with v 60 and u 50, and 0x0000281E holds v 40 and u 30. The region
        // is therefore x 640 + 5 = 645, y 256 + 20 = 276, 21 x 41.
        for (int i = 0; i < count; ++i) {
            for (std::uint32_t w : {0x24808080u, 0x00000000u, 0x7FC0140Au, 0x00000010u, 0x009A3C32u, 0x00100000u,
                                    0x0000281Eu})
                rig.assembler.writeGp0(w);
        }
    };
    triangles(39);
    rig.state.vblankCount = 10;
    rig.publish();
    EXPECT_EQ(rig.err.str().find("world_frame"), std::string::npos); // 39 polygons: no line
    // Publishing started a new frame, so the line below reports 40 polygons and not 79.
    triangles(40);
    rig.state.vblankCount = 12;
    rig.state.stopRecord.executed = 1000;
    rig.publish();
    const std::vector<std::string> printed = lines(rig.err.str());
    // Without two lines, size() - 2 below would wrap around.
    ASSERT_GE(printed.size(), 2u) << rig.err.str();
    EXPECT_EQ(printed[printed.size() - 2], "uncovered_region tpage=0x9a depth=8bpp vram=645,276 21x41");
    // The sequence is 2 because the first publication took a number without printing a line. Both
    // deltas are 0 even though the vblank count rose from 10 to 12, since there is no earlier
    // world line to count from.
    EXPECT_EQ(printed.back(), "world_frame_sequence=2 guest_vblank=12 vblank_delta=0 instruction_delta=0 "
                              "retail_frame_rate=0 retail_measured_frame_rate=0 retail_game_ticks=0 vram_fill=0 "
                              "cb_in_transfer=0 uncovered_textured=40 image_pixels=0 vram_copies=0 max_upload=0x0 "
                              "polygons=40");

    // The page is listed once; the deltas count from the last world line.
    rig.err.str("");
    triangles(40);
    rig.state.vblankCount = 14;
    rig.state.stopRecord.executed = 1600;
    rig.publish();
    // The exact match shows that no region line came first, although uncovered_textured is still
    // 40: a known page silences the listing, not the count. The deltas are 14 - 12 = 2 and 1600 -
    // 1000 = 600.
    EXPECT_EQ(rig.err.str(), "world_frame_sequence=3 guest_vblank=14 vblank_delta=2 instruction_delta=600 "
                             "retail_frame_rate=0 retail_measured_frame_rate=0 retail_game_ticks=0 vram_fill=0 "
                             "cb_in_transfer=0 uncovered_textured=40 image_pixels=0 vram_copies=0 max_upload=0x0 "
                             "polygons=40\n");
    EXPECT_EQ(rig.publication.uncoveredTexturePages, std::vector<std::uint32_t>{0x9A});
}

} // namespace

namespace {

// The shape checker the trace tests rely on.
TEST(GameTracesTest, LineShapesAcceptOnlyTheirForm) {
    using shelltest::matchesShape;
    // The letter case of a placeholder is the case its hex digits must have, {i} allows a minus
    // sign where {d} does not, and {H8} takes exactly eight digits. The whole line has to match,
    // and a placeholder needs at least one digit.
    EXPECT_TRUE(matchesShape("a=12 b=-3 c=0xff d=0x0A1F e=0x00000001", "a={d} b={i} c=0x{h} d=0x{H} e=0x{H8}"));
    EXPECT_FALSE(matchesShape("a=-12", "a={d}"));
    EXPECT_FALSE(matchesShape("c=0xFF", "c=0x{h}"));
    EXPECT_FALSE(matchesShape("d=0xff", "d=0x{H}"));
    EXPECT_FALSE(matchesShape("e=0x0000001", "e=0x{H8}"));
    EXPECT_FALSE(matchesShape("e=0x000000001", "e=0x{H8}"));
    EXPECT_FALSE(matchesShape("a=1 extra", "a={d}"));
    EXPECT_FALSE(matchesShape("a=", "a={d}"));
}

} // namespace

namespace {

// Which textured polygons sample VRAM that no upload covered, by the 8 x 8
// tiles one upload of 64 x 64 halfwords at (128, 256) made known (tile
// columns 16 to 23, rows 32 to 39). Page 0x12 starts at (128, 256); the
// depth bits (7 and 8) decide how many texels a halfword holds. Each area is
// worked out from the texture words: x = page x + umin >> shift, width =
// (umax - umin) >> shift + 1, y = 256 + vmin, height = vmax - vmin + 1.
TEST(GameTracesTest, UncoveredRegionsFollowTheTilesTheUploadsMadeKnown) {
    // One texture word: u in the low byte, v in the next, and in the high half the palette for the
    // first corner or the page for the second. uv(10, 64, 0) is 0x0000400A.
    const auto uv = [](std::uint32_t u, std::uint32_t v, std::uint32_t high) { return high << 16 | v << 8 | u; };
    // A flat textured triangle (0x24) or quad (0x2C): texture words 2, 4, 6 (8).
    const auto flat = [&](std::uint32_t page, std::array<std::uint32_t, 4> u, std::array<std::uint32_t, 4> v,
                          bool quad) {
        // A triangle uses three of the four corners, so the last entries of u and v have no effect
        // when quad is false.
        std::vector<std::uint32_t> p = {
            quad ? 0x2C808080u : 0x24808080u, 0, uv(u[0], v[0], 0x7FC0), 0, uv(u[1], v[1], page), 0, uv(u[2], v[2], 0)};
        if (quad) {
            p.push_back(0);
            p.push_back(uv(u[3], v[3], 0));
        }
        return p;
    };
    // A shaded textured triangle (0x34): texture words 2, 5 and 8.
    const auto shaded = [&](std::uint32_t page, std::array<std::uint32_t, 3> u, std::array<std::uint32_t, 3> v) {
        // A colour word before each later corner moves the page from word 4 to word 5; reading it
        // at the flat position would give a vertex.
        return std::vector<std::uint32_t>{0x34808080u, 0, uv(u[0], v[0], 0x7FC0), 0x808080, 0, uv(u[1], v[1], page),
                                          0x808080,    0, uv(u[2], v[2], 0)};
    };
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint32_t>> packets;
        std::uint64_t uncovered;
        std::string lines;
    };
    // The shift is 2, 1 or 0 at 4, 8 or 15 bpp. At 8 bpp u 127 gives halfword 63, the last known
    // column, while 129 gives 64, column 192 in tile 24, and a width of 65. Row 64 lies at y 320,
    // tile row 40. With a page listed once, both polygons count but only the first one's area is
    // printed. The last case has an untextured packet and one that ends before its third texture
    // word; neither counts.
    const Case cases[] = {
        {"4 bpp inside", {flat(0x12, {0, 255, 100, 0}, {0, 63, 10, 0}, false)}, 0, ""},
        {"4 bpp one row below",
         {flat(0x12, {0, 255, 100, 0}, {0, 64, 10, 0}, false)},
         1,
         "uncovered_region tpage=0x12 depth=4bpp vram=128,256 64x65\n"},
        {"8 bpp inside", {flat(0x92, {0, 127, 0, 0}, {0, 63, 0, 0}, false)}, 0, ""},
        {"8 bpp one column past",
         {flat(0x92, {0, 129, 0, 0}, {0, 63, 0, 0}, false)},
         1,
         "uncovered_region tpage=0x92 depth=8bpp vram=128,256 65x64\n"},
        {"15 bpp inside", {flat(0x112, {0, 63, 0, 0}, {0, 63, 0, 0}, false)}, 0, ""},
        {"15 bpp shifted one column",
         {flat(0x112, {1, 64, 1, 0}, {0, 63, 0, 0}, false)},
         1,
         "uncovered_region tpage=0x112 depth=15bpp vram=129,256 64x64\n"},
        {"a quad's fourth corner",
         {flat(0x112, {0, 10, 10, 0}, {0, 0, 10, 64}, true)},
         1,
         "uncovered_region tpage=0x112 depth=15bpp vram=128,256 11x65\n"},
        {"a quad inside", {flat(0x112, {0, 10, 10, 0}, {0, 0, 10, 63}, true)}, 0, ""},
        {"a shaded triangle's third corner",
         {shaded(0x112, {0, 10, 70}, {0, 0, 0})},
         1,
         "uncovered_region tpage=0x112 depth=15bpp vram=128,256 71x1\n"},
        {"a shaded triangle inside", {shaded(0x112, {0, 10, 63}, {0, 0, 63})}, 0, ""},
        {"a page listed once",
         {flat(0x112, {0, 64, 0, 0}, {0, 0, 0, 0}, false), flat(0x112, {0, 0, 0, 0}, {0, 64, 0, 0}, false)},
         2,
         "uncovered_region tpage=0x112 depth=15bpp vram=128,256 65x1\n"},
        {"untextured and short packets",
         {{0x20808080, 0, 0, 0}, {0x24808080, 0, uv(0, 0, 0), 0, uv(200, 200, 0x112), 0}},
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case starts with no page listed. Page 0x112 recurs, and with a shared
        // rig only its first uncovered case would print a line.
        PublicationRig rig;
        for (std::uint32_t w : {0xA0000000u, 256u << 16 | 128u, 64u << 16 | 64u}) rig.assembler.writeGp0(w);
        // Each word carries two 16-bit pixels, so the 64 x 64 upload takes 2048 words. A shorter
        // run would leave the transfer unfinished.
        for (int i = 0; i < 64 * 64 / 2; ++i) rig.assembler.writeGp0(0x7FFF7FFF);
        app::GpuFrame frame;
        // The polygons go straight into the frame and not through the assembler, so the upload
        // above is the only thing that marks tiles as known.
        frame.packets = c.packets;
        EXPECT_EQ(app::reportUncoveredTextureRegions(frame, rig.context), c.uncovered);
        EXPECT_EQ(rig.err.str(), c.lines);
    }
}

} // namespace
