/*
 * Checks the widescreen patches at three levels: the limit worked out from a resolution, the
 * instruction words and code caves that carry it, and the full-width fades stretched to match.
 * Applying a limit first classifies guest memory as original, patched or inconsistent, and changes
 * it only from the first two. Several tests compare all of RAM with a copy, so a stray write or a
 * half-finished change shows up. Cave code is checked as encoded words and also run through the
 * interpreter before and after patching.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "RetimeTestRig.hpp"
#include "brackenfold/game/WidescreenCull.hpp"

namespace {

using namespace brackenfold::game;
using retime_test::Rig;

// The expected values fit 256 + 192 * width / height, rounded to nearest and held between 512 and
// 1022. For 1920x1080 that is 256 + 341.33 = 597.33, so 597; 4x1 gives 1024 and is cut to 1022.
// Narrow shapes such as 480x640, and a zero width or height, give 512, the game's own limit.
TEST(WidescreenLimit, FollowsTheAspectRatio) {
    struct Case {
        std::uint32_t width, height;
        std::uint16_t limit;
    };
    const Case cases[] = {
        {1920, 1080, 597}, {1280, 720, 597}, {640, 480, 512}, {2560, 1080, 711},
        {2520, 1080, 704}, {480, 640, 512},  {0, 1080, 512},  {1920, 0, 512},
        {100000, 1, 1022}, {4, 1, 1022},     {3, 1, 832},     {1024, 600, 584}, // 583.68 rounds up
    };
    for (const Case& c : cases) {
        EXPECT_EQ(computeWidescreenLimit(c.width, c.height), c.limit) << c.width << "x" << c.height;
        EXPECT_EQ(widescreenLimit(c.width, c.height), c.limit);
    }
}

// Stand-ins for the game's words at the culling sites.
WidescreenRetailWords testWords() {
    // In the five limit words the low halfword is the limit itself, 0x0200 = 512, and the high
    // halfword holds the opcode and registers. Patching a limit therefore changes only the low
    // half: 0x37180200 becomes 0x37180255 for 597.
    WidescreenRetailWords w;
    w.blockLimitA = 0x37180200; // ori t8, t8, 512
    w.blockLimitB = 0x37180200;
    w.sphereLimit = 0x34160200;
    w.modelLimit = 0x34030200;
    w.blockVisibilityLimit = 0x34040200;
    w.checkWord = 0x0C00ABCD;
    // Positions 0 to 13 are block sites sharing one instruction; 14, 15 and 16 are the model,
    // sphere and visibility sites, each with its own. Tests below pick caves by these positions.
    for (std::size_t i = 0; i < 14; ++i) w.caveSites[i] = mips::subu(mips::v1, mips::v1, mips::a0);
    w.caveSites[14] = mips::addu(mips::v0, mips::a0, mips::zero);
    w.caveSites[15] = mips::andi(mips::v1, mips::v1, 0x0FFF);
    w.caveSites[16] = mips::srl(mips::v1, mips::v0, 31);
    return w;
}

struct CullRig : Rig {
    WidescreenRetailWords words = testWords();
    std::vector<std::uint8_t> original;

    CullRig() {
        poke(kWidescreenBlockLimitA, words.blockLimitA);
        poke(kWidescreenBlockLimitB, words.blockLimitB);
        poke(kWidescreenSphereLimit, words.sphereLimit);
        poke(kWidescreenModelLimit, words.modelLimit);
        poke(kWidescreenBlockVisibilityLimit, words.blockVisibilityLimit);
        poke(kWidescreenCheckWord, words.checkWord);
        // Only the site addresses are read from this set, to know where each original word goes;
        // none of its cave code is installed here.
        const WidescreenCaveSet caves = buildWidescreenCaves(512, 512, words);
        for (std::size_t i = 0; i < WidescreenCaveSet::kCaveCount; ++i) poke(caves.site(i).site, words.caveSites[i]);
        original = cpu->ram();
    }
    bool apply(std::uint16_t limit, bool on = true) { return applyWidescreenCulling(*cpu, limit, limit, on, words); }
    WidescreenCullState state() { return classifyWidescreenCulling(*cpu, words); }
};

TEST(WidescreenCull, AppliesEveryWordAndCaveForTheLimit) {
    CullRig rig;
    EXPECT_EQ(rig.state().kind, WidescreenCullStateKind::Original);
    ASSERT_TRUE(rig.apply(597));
    EXPECT_EQ(rig.peek(kWidescreenBlockLimitA), 0x37180255u);
    EXPECT_EQ(rig.peek(kWidescreenBlockLimitB), 0x37180255u);
    EXPECT_EQ(rig.peek(kWidescreenSphereLimit), 0x34160255u);
    EXPECT_EQ(rig.peek(kWidescreenModelLimit), 0x34030255u);
    EXPECT_EQ(rig.peek(kWidescreenBlockVisibilityLimit), 0x34040255u);
    EXPECT_EQ(rig.peek(kWidescreenCheckWord), rig.words.checkWord);
    // Every applied cave in memory, word for word as the game's layout gives
    // it, with a = b = 597 - 512 = 85: the jump at the site, the code, the
    // jump back and a zero word.
    auto jump = [](std::uint32_t target) { return 0x08000000u | ((target >> 2) & 0x03FFFFFFu); };
    // One row per cave: where it is entered, where its code lies and where it returns. The code
    // list leaves out the jump back and the zero word, which are the same for each row and are
    // added in the loop below.
    struct Cave {
        std::uint32_t site, cave, back;
        std::vector<std::uint32_t> code;
    };
    std::vector<Cave> table;
    const std::uint32_t blockSites[] = {0x800A0FD4, 0x800A0FF0, 0x800A100C, 0x800A1028, 0x800A1150,
                                        0x800A116C, 0x800A1188, 0x800A11A4, 0x800A12B8, 0x800A12D4,
                                        0x800A12F0, 0x800A13EC, 0x800A1408, 0x800A1424};
    // Six code words, the jump back and the zero word make 8 words, exactly the 32 bytes between
    // two block caves, so a longer block cave would run into its neighbour. The code adds 85 to
    // the low halfword of v1, masks away the carry and joins the untouched high halfword back on.
    for (std::uint32_t i = 0; i < 14; ++i) {
        table.push_back({blockSites[i],
                         0x80003400 + 32 * i,
                         blockSites[i] + 4,
                         {rig.words.caveSites[i], 0x20610055, 0x3021FFFF, 0x00031C02, 0x00031C00, 0x00611825}});
    }
    table.push_back({0x8009E248, 0x800035C0, 0x8009E24C, {0x20830055, 0x30638000, 0x3C018000, 0x00811024, 0x00431025}});
    // This cave returns 8 bytes past its site, the others 4. The word after the site runs in the
    // entry jump's delay slot, and here it is not run a second time on return.
    table.push_back({0x8009E39C, 0x800035E0, 0x8009E3A4, {rig.words.caveSites[15], 0x00641021, 0x20420055}});
    table.push_back({0x8002A194, 0x80003F00, 0x8002A198, {0x24410055, 0x00011FC3}});
    for (const Cave& c : table) {
        SCOPED_TRACE(::testing::Message() << std::hex << "site 0x" << c.site);
        // For the first row the target 0x80003400 gives 0x80003400 >> 2 = 0x20000D00, cut to 26
        // bits 0x00000D00, so the word is 0x08000D00.
        EXPECT_EQ(rig.peek(c.site), jump(c.cave));
        std::vector<std::uint32_t> memory;
        // The two extra words read are the jump back and the zero word in its delay slot, which
        // the processor executes as a nop.
        for (std::uint32_t k = 0; k < c.code.size() + 2; ++k) memory.push_back(rig.peek(c.cave + 4 * k));
        std::vector<std::uint32_t> expected = c.code;
        expected.push_back(jump(c.back));
        expected.push_back(0);
        EXPECT_EQ(memory, expected);
    }
    // The set's last record is the visibility cave, index 24 of the layout.
    const WidescreenCaveSet caves = buildWidescreenCaves(597, 597, rig.words);
    EXPECT_EQ(caves.site(16).name, "widescreen_block_visibility_left");
    // Position in the set and index in the layout are different numbers: the last position is 16,
    // but its layout index is 24. Use site(16), not site(24), to reach this cave.
    EXPECT_EQ(caves.caveIndex(16), 24u);

    const WidescreenCullState state = rig.state();
    EXPECT_EQ(state.kind, WidescreenCullStateKind::Patched);
    EXPECT_EQ(state.limit, 597);
    EXPECT_EQ(state.visibilityLimit, 597);
}

TEST(WidescreenCull, RevertsAndReappliesWholeStates) {
    CullRig rig;
    ASSERT_TRUE(rig.apply(597));
    // A new limit replaces the old one everywhere.
    ASSERT_TRUE(rig.apply(704));
    // 704 is 0x2C0. Going from one patched limit to another needs no revert by the caller, and no
    // trace of 597 may remain.
    EXPECT_EQ(rig.peek(kWidescreenBlockLimitA), 0x371802C0u);
    EXPECT_EQ(rig.peek(kWidescreenBlockLimitB), 0x371802C0u);
    EXPECT_EQ(rig.state().limit, 704);
    EXPECT_EQ(rig.peek(0x80003404), 0x206100C0u); // block cave 0: a = 192
    // Off, or a limit of 512, leaves the game's code entirely original.
    ASSERT_TRUE(rig.apply(704, false));
    EXPECT_TRUE(rig.cpu->ram() == rig.original);
    ASSERT_TRUE(rig.apply(597));
    ASSERT_TRUE(rig.apply(512));
    EXPECT_TRUE(rig.cpu->ram() == rig.original);
    // Asking for the original code when it is already in place counts as success and writes no
    // difference.
    ASSERT_TRUE(rig.apply(512));
    EXPECT_TRUE(rig.cpu->ram() == rig.original);
}

// The visibility limit is recorded on its own word; a patch without the
// visibility cave is still a whole state.
TEST(WidescreenCull, VisibilityLimitOfItsOwn) {
    CullRig rig;
    // The two limits travel separately: 597 drives the block, sphere and model patches, while 640
    // = 0x280 drives the visibility word and its cave, with an offset of 640 - 512 = 128.
    ASSERT_TRUE(applyWidescreenCulling(*rig.cpu, 597, 640, true, rig.words));
    EXPECT_EQ(rig.peek(kWidescreenBlockVisibilityLimit), 0x34040280u);
    EXPECT_EQ(rig.peek(0x80003F00), 0x24410080u); // b = 128
    WidescreenCullState state = rig.state();
    EXPECT_EQ(state.kind, WidescreenCullStateKind::Patched);
    EXPECT_EQ(state.limit, 597);
    EXPECT_EQ(state.visibilityLimit, 640);
    EXPECT_TRUE(state.visibilityCaveInstalled);

    // Takes out the visibility cave alone, rebuilding its record from the same pair of limits that
    // was applied. The visibility limit word stays at 640, so the state remains a patched one.
    ASSERT_TRUE(revertCavePatch(*rig.cpu, buildWidescreenCaves(597, 640, rig.words).site(16)));
    state = rig.state();
    EXPECT_EQ(state.kind, WidescreenCullStateKind::Patched);
    EXPECT_FALSE(state.visibilityCaveInstalled);
    // Switching off must also work from this partial patch and restore the original RAM in full.
    ASSERT_TRUE(rig.apply(704, false));
    EXPECT_TRUE(rig.cpu->ram() == rig.original);
}

// Each case breaks agreement at a single word, starting from either the original or the fully
// patched code. Memory that fits neither state must be refused in both directions, on and off,
// without a byte changing.
TEST(WidescreenCull, CodeInNeitherStateIsLeftAlone) {
    struct Case {
        const char* what;
        bool patchedFirst;
        std::uint32_t address;
        std::uint32_t word;
    };
    // Some of the words are well formed but wrong in context: 0x341602C0 carries 704 among sites
    // at 597, 0x34030100 carries 256, and 0x34040400 carries 1024. The missing cave case restores
    // the game's instruction at the sixth block site while the cave's code stays in its area.
    const Case cases[] = {
        {"caves installed, one block word original", true, kWidescreenBlockLimitB, 0x37180200},
        {"two different limits", true, kWidescreenSphereLimit, 0x341602C0},
        {"the unchanged word differs", true, kWidescreenCheckWord, 0},
        {"the unchanged word differs in the original code", false, kWidescreenCheckWord, 0},
        {"one block cave missing", true, 0x800A116C, mips::subu(mips::v1, mips::v1, mips::a0)},
        {"a foreign word at a word site", false, kWidescreenModelLimit, 0x34030100},
        {"a limit word beyond 1023", true, kWidescreenBlockVisibilityLimit, 0x34040400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CullRig rig;
        if (c.patchedFirst) {
            ASSERT_TRUE(rig.apply(597));
        }
        rig.poke(c.address, c.word);
        const std::vector<std::uint8_t> before = rig.cpu->ram();
        EXPECT_EQ(rig.state().kind, WidescreenCullStateKind::Inconsistent);
        EXPECT_FALSE(rig.apply(704));
        EXPECT_FALSE(rig.apply(704, false));
        EXPECT_TRUE(rig.cpu->ram() == before);
    }
}

// A cave that cannot be placed makes the whole change fail and leaves the
// code as it was, patched or not.
TEST(WidescreenCull, AFailedCaveUndoesTheWholeChange) {
    for (bool patchedFirst : {false, true}) {
        SCOPED_TRACE(patchedFirst ? "from the patched state" : "from the original code");
        CullRig rig;
        if (patchedFirst) {
            // Patched with the visibility cave left out (a state the patch
            // accepts); reverting clears the other caves' areas, so the
            // foreign word goes into the visibility cave's.
            ASSERT_TRUE(rig.apply(597));
            ASSERT_TRUE(revertCavePatch(*rig.cpu, buildWidescreenCaves(597, 597, rig.words).site(16)));
            // The second word of the visibility cave, which starts at 0x80003F00. Removing that
            // cave first lets the 597 state stay valid with its area occupied, so the clash
            // appears only when 704 wants to place the cave again.
            rig.poke(0x80003F04, 0x12345678);
        } else {
            // Block cave 7 starts at 0x80003400 + 32 * 7 = 0x800034E0, so this is the last of its
            // 8 words. Even the word the cave itself would leave at zero has to be free.
            rig.poke(0x800034FC, 0x12345678); // inside block cave 7's area
        }
        const std::vector<std::uint8_t> before = rig.cpu->ram();
        EXPECT_FALSE(rig.apply(704));
        // Starting from a patch, undoing means getting the 597 patch back, not falling back to the
        // original code.
        EXPECT_TRUE(rig.cpu->ram() == before);
        EXPECT_EQ(rig.state().kind, patchedFirst ? WidescreenCullStateKind::Patched : WidescreenCullStateKind::Original);
    }
}

// A probe gathers its answer over several sites. The first patched site sets the limit and a later
// site with another limit clears allPatched without replacing it: 597 followed by 704 leaves 597
// with both flags false. The accepted patched values here run from 513 to 1023; 1024, or a high
// halfword other than 0x3718, counts as neither state.
TEST(WidescreenCull, ProbeFixesTheLimitAtTheFirstPatchedSite) {
    CullRig rig;
    const auto blocks = widescreenBlockLimitSites(512, rig.words);
    struct Case {
        std::uint32_t a, b;
        bool allOriginal, allPatched;
        std::uint32_t limit;
    };
    const Case cases[] = {
        {0x37180200, 0x37180200, true, false, 0},   {0x37180255, 0x37180255, false, true, 597},
        {0x37180255, 0x371802C0, false, false, 597}, {0x37180201, 0x37180201, false, true, 513},
        {0x371803FF, 0x371803FF, false, true, 1023}, {0x37180400, 0x37180400, false, false, 0},
        {0x34160255, 0x34160255, false, false, 0},
    };
    for (const Case& c : cases) {
        rig.poke(blocks[0].address, c.a);
        rig.poke(blocks[1].address, c.b);
        // A fresh probe for each case, since flags cleared by an earlier pair would carry over.
        WidescreenProbe probe;
        probeWidescreenWordSite(*rig.cpu, blocks[0], 0x3718, probe);
        probeWidescreenWordSite(*rig.cpu, blocks[1], 0x3718, probe);
        EXPECT_EQ(probe.allOriginal, c.allOriginal) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(probe.allPatched, c.allPatched) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(probe.limit, c.limit) << std::hex << c.a << " " << c.b;
    }
    WidescreenProbe probe;
    // The site's expected word is 0, so a failed read taken for a zero word would wrongly count as
    // original.
    const WordPatchSite unreadable{"u", 0x70000000, 0, 0};
    probeWidescreenWordSite(*rig.cpu, unreadable, 0x3718, probe);
    EXPECT_FALSE(probe.allOriginal);
    EXPECT_FALSE(probe.allPatched);
}

// The caves' code run by the interpreter at their sites: a routine made of
// the site's original word, the word after it and a return.
TEST(WidescreenCull, CaveCodeWidensTheCullingEdges) {
    struct Case {
        const char* what;
        std::size_t position;
        std::uint32_t v0, v1, a0;
        std::uint32_t reg, expected, expectedOriginal;
    };
    // Traced for the block row: 0x1234FFF0 - 0x10 = 0x1234FFE0, then 0xFFE0 + 0x55 = 0x10035, of
    // which 0x0035 is kept and 0x1234 stays. In the visibility rows -50 + 85 = 35 has a clear sign
    // bit and gives 0, while -100 + 85 = -15 gives all ones, because the cave shifts
    // arithmetically where the game's word shifts logically and gives 1.
    const Case cases[] = {
        // v1 - a0, then the low halfword + 85 without carry.
        {"block", 5, 0, 0x1234FFF0, 0x10, mips::v1, 0x12340035, 0x1234FFE0},
        // (a0 AND 0x80000000) OR ((a0 + 85) AND 0x8000).
        {"model", 14, 0, 0, 0x80007FD0, mips::v0, 0x80008000, 0x80007FD0},
        {"model, no carry into bit 15", 14, 0, 0, 0x00001000, mips::v0, 0, 0x00001000},
        // v1 AND 0xFFF, then v0 = v1 + a0 + 85.
        {"sphere", 15, 0, 0x1005, 0x20, mips::v0, 0x005 + 0x20 + 85, 0},
        // v1 = (v0 + 85) >> 31.
        {"visibility inside the widened edge", 16, static_cast<std::uint32_t>(-50), 0, 0, mips::v1, 0, 1},
        {"visibility beyond it", 16, static_cast<std::uint32_t>(-100), 0, 0, mips::v1, 0xFFFFFFFF, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CullRig rig;
        const CavePatchSite site = buildWidescreenCaves(597, 597, rig.words).site(c.position);
        // The visibility cave returns onto the visibility limit word, which stays.
        if (c.position != 16) rig.poke(site.site + 4, mips::nop());
        // The return sits 8 bytes past the site so that caves returning to either 4 or 8 bytes
        // past it reach it. The nop fills the delay slot of jr.
        rig.place(site.site + 8, {mips::jr(mips::ra), mips::nop()});
        // Registers are loaded anew on each run because the routine overwrites some of them, and
        // the second run must start from the same inputs as the first.
        auto run = [&] {
            rig.reg(mips::v0) = c.v0;
            rig.reg(mips::v1) = c.v1;
            rig.reg(mips::a0) = c.a0;
            rig.reg(mips::at) = 0;
            EXPECT_TRUE(rig.call(site.site, {c.a0}));
            return rig.reg(c.reg);
        };
        EXPECT_EQ(run(), c.expectedOriginal);
        ASSERT_TRUE(rig.apply(597));
        EXPECT_EQ(run(), c.expected);
    }
}

// Without the second argument a colour must be nearly black: 0x10 in each channel passes, a single
// 0x11 fails. With it, brighter greys pass too, as long as the channels stay within 2 of each
// other, so 0x80, 0x80, 0x82 is still grey.
TEST(WidescreenFade, FadeColours) {
    EXPECT_TRUE(isFadeColour(0x00101010, false));
    EXPECT_TRUE(isFadeColour(0x2C000000, false)); // the command byte is not a colour
    EXPECT_FALSE(isFadeColour(0x00111010, false));
    EXPECT_FALSE(isFadeColour(0x00181818, false));
    EXPECT_TRUE(isFadeColour(0x00181818, true));
    EXPECT_TRUE(isFadeColour(0x00808082, true));
    EXPECT_FALSE(isFadeColour(0x00808083, true)); // a spread of 3 is a colour
    EXPECT_FALSE(isFadeColour(0x001E1818, true)); // (24, 24, 30)
    EXPECT_FALSE(isFadeColour(0x001E1818, false));
}

// Packs y into the high halfword and x into the low one. The masks keep a negative x from spilling
// its sign bits into y: vertex(-85, 8) is 0x0008FFAB.
std::uint32_t vertex(std::int32_t x, std::int32_t y) {
    return (static_cast<std::uint32_t>(y & 0xFFFF) << 16) | static_cast<std::uint32_t>(x & 0xFFFF);
}

TEST(WidescreenFade, StretchesFullWidthRectangles) {
    // From -85 to 597 is 682 = 0x2AA pixels, which is why the stretched size word reads
    // 0x00F002AA: the height of 240 stays and the width of 512 grows.
    const WideExtents wide{-85, 597};
    struct Case {
        const char* what;
        std::vector<std::uint32_t> packet;
        std::int32_t offset, origin;
        WideExtents extents;
        bool answer;
        std::vector<std::uint32_t> after;
    };
    // The offset is added to judge the position and taken off again when writing: -100 + 100 = 0
    // is the left edge, and the new x is -85 - 100 = -185. A width of 0x1F0 = 496 is too narrow to
    // count as full width.
    const Case cases[] = {
        {"black full width", {0x60000000, vertex(0, 0), 0x00F00200}, 0, 0, wide, true,
         {0x60000000, vertex(-85, 0), 0x00F002AA}},
        {"with a drawing offset", {0x60000000, vertex(0, 8), 0x00F00200}, 0, 0, wide, true,
         {0x60000000, vertex(-85, 8), 0x00F002AA}},
        {"offset moves the packet", {0x60000000, vertex(-100, 8), 0x00F00200}, 100, 0, wide, true,
         {0x60000000, vertex(-185, 8), 0x00F002AA}},
        {"starts at x 10", {0x60000000, vertex(10, 0), 0x00F00200}, 0, 0, wide, false, {}},
        {"too narrow", {0x60000000, vertex(0, 0), 0x00F001F0}, 0, 0, wide, false, {}},
        {"grey, opaque", {0x60181818, vertex(0, 0), 0x00F00200}, 0, 0, wide, false, {}},
        {"grey, semi-transparent", {0x62181818, vertex(0, 0), 0x00F00200}, 0, 0, wide, true,
         {0x62181818, vertex(-85, 0), 0x00F002AA}},
        {"bluish grey", {0x621E1818, vertex(0, 0), 0x00F00200}, 0, 0, wide, false, {}},
        {"short packet", {0x60000000, vertex(0, 0)}, 0, 0, wide, false, {}},
        {"textured rectangle", {0x64000000, vertex(0, 0), 0, 0x00F00200}, 0, 0, wide, false, {}},
        {"no wide extents", {0x60000000, vertex(0, 0), 0x00F00200}, 0, 0, {0, 512}, false, {}},
        // The new left edge, -85 - 1000, does not fit the 11-bit field.
        {"edge beyond the vertex field", {0x60000000, vertex(-1000, 0), 0x00F00200}, 0, -1000, wide, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> packet = c.packet;
        EXPECT_EQ(stretchFullWidthFade(packet, c.offset, c.origin, 512, c.extents), c.answer);
        // A refused packet must come back word for word, so rows answering false leave their last
        // list empty and are compared with their input.
        EXPECT_EQ(packet, c.answer ? c.after : c.packet);
    }
    std::vector<std::uint32_t> empty;
    EXPECT_FALSE(stretchFullWidthFade(empty, 0, 0, 512, wide));
    std::vector<std::uint32_t> packet = {0x60000000, vertex(0, 0), 0x00F00200};
    // A screen width of 0 is refused even for a packet that the first row above stretches.
    EXPECT_FALSE(stretchFullWidthFade(packet, 0, 0, 0, wide));
}

TEST(WidescreenFade, StretchesFullWidthQuads) {
    const WideExtents wide{-85, 597};
    // Flat: colour, then four vertices.
    std::vector<std::uint32_t> flat = {0x28000000, vertex(0, 0), vertex(511, 0), vertex(0, 239), vertex(511, 239)};
    // The right edge may sit at 511, the last visible column, and still counts as full width. Both
    // left vertices move to -85 and both right ones to 597, with each y kept.
    ASSERT_TRUE(stretchFullWidthFade(flat, 0, 0, 512, wide));
    EXPECT_EQ(flat, (std::vector<std::uint32_t>{0x28000000, vertex(-85, 0), vertex(597, 0), vertex(-85, 239),
                                                vertex(597, 239)}));
    // Shaded: four colour and vertex pairs, every colour checked.
    std::vector<std::uint32_t> shaded = {0x38000000, vertex(1, 0),   0x00000000, vertex(512, 0),
                                         0x00000000, vertex(1, 239), 0x00101010, vertex(512, 239)};
    // Edges one pixel in, at x = 1, and at 512 instead of 511 are accepted as well, and they land
    // on the same extents as the flat quad's.
    ASSERT_TRUE(stretchFullWidthFade(shaded, 0, 0, 512, wide));
    EXPECT_EQ(shaded[1], vertex(-85, 0));
    EXPECT_EQ(shaded[3], vertex(597, 0));
    std::vector<std::uint32_t> colourful = shaded;
    colourful[4] = 0x000000FF;
    const std::vector<std::uint32_t> kept = colourful;
    EXPECT_FALSE(stretchFullWidthFade(colourful, 0, 0, 512, wide));
    EXPECT_EQ(colourful, kept);
    // Three vertices right of the middle: not a full-width band.
    std::vector<std::uint32_t> skewed = {0x28000000, vertex(0, 0), vertex(511, 0), vertex(400, 239), vertex(511, 239)};
    EXPECT_FALSE(stretchFullWidthFade(skewed, 0, 0, 512, wide));
    // Textured quads and missing words are left alone.
    std::vector<std::uint32_t> textured = {0x2C000000, vertex(0, 0), 0, vertex(511, 0), 0, vertex(0, 239), 0,
                                           vertex(511, 239), 0};
    EXPECT_FALSE(stretchFullWidthFade(textured, 0, 0, 512, wide));
    std::vector<std::uint32_t> shortFlat = {0x28000000, vertex(0, 0), vertex(511, 0), vertex(0, 239)};
    // A flat quad needs five words, one colour and four vertices; this one ends after the third
    // vertex.
    EXPECT_FALSE(stretchFullWidthFade(shortFlat, 0, 0, 512, wide));
    // The right edge beyond the vertex field.
    std::vector<std::uint32_t> far = {0x28000000, vertex(0, 0), vertex(511, 0), vertex(0, 239), vertex(511, 239)};
    // A signed 11-bit field ends at 1023, so 1100 cannot be stored. The left edge of -85 would
    // fit, but one edge out of range refuses the whole quad.
    EXPECT_FALSE(stretchFullWidthFade(far, 0, 0, 512, {-85, 1100}));
}

} // namespace
