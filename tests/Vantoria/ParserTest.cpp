// The primitive parser, the vertex builders, draw splits and environments,
// checked on the vertex array and the layer's state (no drawing needed).
#include "LayerTestSupport.hpp"

#include <cmath>

using namespace vantr_test;

namespace {

class Parser : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetLayerState();
        Vantr_RenderSize[0] = 320;
        Vantr_RenderSize[1] = 240;
        setEnvironments(320, 240);
    }
    void TearDown() override { resetLayerState(); }

    // Display pixel of a vertex (display 320 x 240 at the origin, dfe 1).
    // (rounded to 1/1024 pixel: normalising and back is not exact in floats).
    static std::pair<float, float> pixel(const Vantr_Vertex& v)
    {
        auto round = [](float f) { return std::round(f * 1024.f) / 1024.f; };
        return {round((v.x + 0.5f) * 320.f), round((v.y + 0.5f) * 240.f)};
    }
    // Corners A, B, C, D of the quad whose six vertices start at first
    // (written as A, B, D, B, D, C).
    static std::vector<std::pair<float, float>> corners(int first)
    {
        const Vantr_Vertex* v = &Vantr_VertexArray[first];
        return {pixel(v[0]), pixel(v[1]), pixel(v[5]), pixel(v[2])};
    }
};

using Corners = std::vector<std::pair<float, float>>;

TEST_F(Parser, LineEndpointsAreOrderedThenWidened)
{
    struct Case {
        float x0, y0, x1, y1;
        Corners quad;
    } cases[] = {
        {10, 5, 0, 5, {{0, 5}, {11, 5}, {11, 6}, {0, 6}}},      // right to left is drawn left to right
        {0, 5, 10, 5, {{0, 5}, {11, 5}, {11, 6}, {0, 6}}},
        {5, 10, 5, 0, {{5, 0}, {5, 11}, {6, 11}, {6, 0}}},      // equal x: the smaller y first
        {0, 0, 10, 10, {{0, 0}, {10, 11}, {11, 11}, {1, 0}}},   // |dy| = dx: the y-major form
        {0, 0, 10, 3, {{0, 0}, {11, 3}, {11, 4}, {0, 1}}},      // x-major
        {10, 0, 0, 10, {{0, 10}, {10, 1}, {11, 1}, {1, 10}}},   // rising
        {0, 0, 10, 9.5f, {{0, 0}, {11, 9.5f}, {11, 10.5f}, {0, 1}}},  // |dy| truncated to 9
    };
    for (const Case& c : cases) {
        ResetSplits();
        parse({colourWord(0x40, 1, 2, 3), xy(c.x0, c.y0), xy(c.x1, c.y1)});
        ASSERT_EQ(Vantr_VertexCount, 6);
        EXPECT_EQ(corners(0), c.quad) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
    }
}

TEST_F(Parser, GouraudLineColoursTravelWithTheirEndpoints)
{
    parse({colourWord(0x50, 255, 0, 0), xy(10, 5), colourWord(0, 0, 0, 255), xy(0, 5)});
    ASSERT_EQ(Vantr_VertexCount, 6);
    const Vantr_Vertex* v = Vantr_VertexArray;
    // A (first endpoint after ordering, x = 0) carries the blue of (0, 5).
    EXPECT_EQ(pixel(v[0]).first, 0.f);
    EXPECT_EQ(v[0].b, 255);
    EXPECT_EQ(v[0].r, 0);
    EXPECT_EQ(v[1].r, 255);  // B at the far end keeps red
    EXPECT_EQ(v[5].r, 255);  // C
    EXPECT_EQ(v[2].b, 255);  // D
}

TEST_F(Parser, PolylinesDrawTwoOrThreeSegments)
{
    parse({colourWord(0x48, 9, 9, 9), xy(0, 0), xy(10, 0), xy(10, 10)});
    EXPECT_EQ(Vantr_VertexCount, 12);
    ResetSplits();
    parse({colourWord(0x4C, 9, 9, 9), xy(0, 0), xy(10, 0), xy(10, 10), xy(0, 10)});
    EXPECT_EQ(Vantr_VertexCount, 18);
}

TEST_F(Parser, SpriteTextureCoordinatesAreLimitedTo255)
{
    parse({colourWord(0x7C, 128, 128, 128), xy(0, 0), 0x0000F8u | (0x1234u << 16)});
    ASSERT_EQ(Vantr_VertexCount, 6);
    const Vantr_Vertex* v = Vantr_VertexArray;
    // Corners A (u0, v0), B (u0, v_end), C (u_end, v_end), D (u_end, v0).
    EXPECT_EQ(v[0].u, 248);
    EXPECT_EQ(v[1].u, 248);
    EXPECT_EQ(v[5].u, 255);
    EXPECT_EQ(v[2].u, 255);
    EXPECT_EQ(v[0].v, 0);
    EXPECT_EQ(v[5].v, 16);
    EXPECT_EQ(v[0].clut, static_cast<float>(0x1234));
    EXPECT_EQ(v[0].colourMultiplier, 2);
    EXPECT_EQ(v[0].dither, 0);
    // A variable sprite wider than the page.
    ResetSplits();
    parse({colourWord(0x64, 128, 128, 128), xy(0, 0), 0x00000010u, xy(300, 8)});
    EXPECT_EQ(Vantr_VertexArray[5].u, 255);
    EXPECT_EQ(Vantr_VertexArray[5].v, 8);
    // With filtering on, the sampling point moves half a texel up and left.
    ResetSplits();
    Vantr_FilteringMode = 1;
    parse({colourWord(0x74, 128, 128, 128), xy(0, 0), 0});
    EXPECT_EQ(Vantr_VertexArray[0].extra[0], -1);
    EXPECT_EQ(Vantr_VertexArray[0].extra[1], -1);
}

TEST_F(Parser, PolygonAttributes)
{
    // Flat with bit 0: neutral grey; untextured flat: multiplier 1, no dither.
    parse({colourWord(0x21, 255, 0, 0), xy(0, 0), xy(10, 0), xy(0, 10)});
    EXPECT_EQ(Vantr_VertexArray[0].r, 128);
    EXPECT_EQ(Vantr_VertexArray[2].b, 128);
    EXPECT_EQ(Vantr_VertexArray[0].a, 255);
    EXPECT_EQ(Vantr_VertexArray[0].colourMultiplier, 1);
    EXPECT_EQ(Vantr_VertexArray[0].dither, 0);
    // Gouraud untextured: each corner its colour, dither 1.
    ResetSplits();
    parse({colourWord(0x30, 1, 2, 3), xy(0, 0), colourWord(0, 4, 5, 6), xy(10, 0), colourWord(0, 7, 8, 9), xy(0, 10)});
    EXPECT_EQ(Vantr_VertexArray[1].g, 5);
    EXPECT_EQ(Vantr_VertexArray[2].b, 9);
    EXPECT_EQ(Vantr_VertexArray[0].dither, 1);
    // Textured: page from the packet (also into the environment), dither
    // from page bit 9 or the environment.
    ResetSplits();
    Vantr_CurrentDrawEnv.dither = 0;
    parse({colourWord(0x24, 128, 128, 128), xy(0, 0), 0x00000000u | (0x7FC0u << 16), xy(10, 0),
           0x0000000Au | (0x0209u << 16), xy(0, 10), 0x00000A00u});
    EXPECT_EQ(Vantr_CurrentDrawEnv.tpage, 0x0209);
    EXPECT_EQ(Vantr_VertexArray[0].page, static_cast<float>(0x0209));
    EXPECT_EQ(Vantr_VertexArray[0].clut, static_cast<float>(0x7FC0));
    EXPECT_EQ(Vantr_VertexArray[1].u, 10);
    EXPECT_EQ(Vantr_VertexArray[2].v, 10);
    EXPECT_EQ(Vantr_VertexArray[0].dither, 1);
    EXPECT_EQ(Vantr_VertexArray[0].colourMultiplier, 2);
    // Quads are written v0, v1, v3, v2 and triangulated (v0, v1, v2), (v1, v2, v3).
    ResetSplits();
    parse({colourWord(0x28, 1, 1, 1), xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)});
    ASSERT_EQ(Vantr_VertexCount, 6);
    const Corners want = {{0, 0}, {10, 0}, {0, 10}, {10, 0}, {0, 10}, {10, 10}};
    Corners got;
    for (int i = 0; i < 6; ++i) got.push_back(pixel(Vantr_VertexArray[i]));
    EXPECT_EQ(got, want);
}

TEST_F(Parser, HiddenTexturedTriangleAddsNothing)
{
    parse({colourWord(0x24, 128, 128, 128), xy(-1, -1), 0, xy(-1, -1), 0, xy(-1, -1), 0});
    EXPECT_EQ(Vantr_VertexCount, 0);
    EXPECT_EQ(Vantr_SplitIndex, 0);
    // Only all three corners at (-1, -1) hide it: any one elsewhere draws it.
    for (int corner = 0; corner < 3; ++corner) {
        std::vector<uint32_t> words = {colourWord(0x24, 128, 128, 128), xy(-1, -1), 0, xy(-1, -1), 0, xy(-1, -1), 0};
        words[1 + 2 * corner] = xy(-1, 5);
        const int32_t before = Vantr_VertexCount;
        parse(words);
        EXPECT_EQ(Vantr_VertexCount, before + 3) << corner;
    }
}

// Each part of the split key, changed alone between two otherwise equal
// primitives, opens a new split; the same primitive again joins it.
TEST_F(Parser, EveryPartOfTheSplitKeyOpensASplit) {
    static const char kGroup[] = "group";
    struct Case {
        const char* what;
        void (*change)(Vantr_DrawEnv&);
    } cases[] = {
        {"clip x", [](Vantr_DrawEnv& e) { e.clipX = 1; }},
        {"clip y", [](Vantr_DrawEnv& e) { e.clipY = 1; }},
        {"clip width", [](Vantr_DrawEnv& e) { e.clipW = 100; }},
        {"clip height", [](Vantr_DrawEnv& e) { e.clipH = 100; }},
        {"dfe", [](Vantr_DrawEnv& e) { e.dfe = 0; }},
        {"colour depth", [](Vantr_DrawEnv& e) { e.tpage = static_cast<uint16_t>(e.tpage | (1 << 7)); }},
        {"debug group", [](Vantr_DrawEnv&) { Vantr_DebugGroupName = kGroup; }},
    };
    const std::vector<uint32_t> triangle = {colourWord(0x20, 1, 1, 1), xy(0, 0), xy(10, 0), xy(0, 10)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetLayerState();
        setEnvironments(320, 240);
        parse(triangle);
        c.change(Vantr_CurrentDrawEnv);
        parse(triangle);
        EXPECT_EQ(Vantr_SplitIndex, 2);
        parse(triangle);
        EXPECT_EQ(Vantr_SplitIndex, 2);
        EXPECT_EQ(Vantr_Splits[2].vertexCount, 6);
    }
    resetLayerState();
}

TEST_F(Parser, PrecisionIndexIsOverwritten)
{
    Record r({colourWord(0x68, 1, 1, 1), xy(0, 0)});
    r.bytes[10] = 0x34;
    r.bytes[11] = 0x12;
    ParsePrimitivesLinkedList(r.bytes.data(), 1, r.bytes.size());
    EXPECT_EQ(r.bytes[10], 0xFF);
    EXPECT_EQ(r.bytes[11], 0xFF);
}

TEST_F(Parser, SplitsFollowRenderState)
{
    parse({colourWord(0x20, 1, 1, 1), xy(0, 0), xy(10, 0), xy(0, 10)});
    parse({colourWord(0x20, 1, 1, 1), xy(0, 0), xy(10, 0), xy(0, 10)});
    EXPECT_EQ(Vantr_SplitIndex, 1);
    EXPECT_EQ(Vantr_Splits[1].vertexCount, 6);
    EXPECT_EQ(Vantr_Splits[1].blendMode, 0u);
    // Only the semi-transparency changes: a new split with blend 1 + ABR.
    Vantr_CurrentDrawEnv.tpage = 0x000A | (2 << 5);
    parse({colourWord(0x22, 1, 1, 1), xy(0, 0), xy(10, 0), xy(0, 10)});
    EXPECT_EQ(Vantr_SplitIndex, 2);
    EXPECT_EQ(Vantr_Splits[2].blendMode, 3u);
    EXPECT_EQ(Vantr_Splits[2].firstVertex, 6);
    EXPECT_EQ(Vantr_Splits[2].vertexCount, 3);
    // 0x62 parses like 0x60 with blending; 0x61 is unhandled.
    parse({colourWord(0x62, 1, 1, 1), xy(0, 0), xy(4, 4)});
    EXPECT_EQ(Vantr_VertexCount, 15);
    EXPECT_EQ(Vantr_SplitIndex, 2);
    testing::internal::CaptureStdout();
    parse({colourWord(0x61, 1, 1, 1), xy(0, 0), xy(4, 4)});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Vantor] [ParsePrimitive] - Unhandled zero length 60 primitive\n"), std::string::npos) << out;
    EXPECT_EQ(Vantr_VertexCount, 15);
}

TEST_F(Parser, SplitLimitIs4095PerFlush)
{
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5000; ++i) parse({colourWord(i % 2 ? 0x62 : 0x60, 1, 1, 1), xy(0, 0), xy(1, 1)});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Vantr_SplitIndex, 4095);
    EXPECT_EQ(Vantr_VertexCount, 30000);
    const std::string line = "[Vantor] [AddSplit] - MAX_DRAW_SPLITS reached (too many blend modes, texture formats, "
                             "drawEnv clip rects, dfe switches), expect rendering errors\n";
    ASSERT_NE(out.find(line), std::string::npos);
    // Splits 1..4095 hold one primitive each until the last, which takes the rest.
    EXPECT_EQ(Vantr_Splits[4094].vertexCount, 6);
    EXPECT_EQ(Vantr_Splits[4095].firstVertex, 4094 * 6);
    EXPECT_EQ(Vantr_Splits[4095].vertexCount, 30000 - 4094 * 6);
}

TEST_F(Parser, EnvironmentWords)
{
    struct Case {
        uint32_t word;
        void (*check)(const Vantr_DrawEnv&);
    } cases[] = {
        {0xE1000000u | 0x1FF | (1 << 9) | (0 << 10),
         [](const Vantr_DrawEnv& e) {
             EXPECT_EQ(e.tpage, 0x1FF);
             EXPECT_EQ(e.dither, 1);
             EXPECT_EQ(e.dfe, 0);
         }},
        {0xE1000000u | 0x085 | (1 << 10),
         [](const Vantr_DrawEnv& e) {
             EXPECT_EQ(e.tpage, 0x085);
             EXPECT_EQ(e.dither, 0);
             EXPECT_EQ(e.dfe, 1);
         }},
        {0xE2000000u | 3 | (5 << 5) | (7 << 10) | (9 << 15),
         [](const Vantr_DrawEnv& e) {
             EXPECT_EQ(e.textureWindow[0], 3);
             EXPECT_EQ(e.textureWindow[1], 5);
             EXPECT_EQ(e.textureWindow[2], 7);
             EXPECT_EQ(e.textureWindow[3], 9);
         }},
        {0xE3000000u | 100 | (200 << 10),
         [](const Vantr_DrawEnv& e) {
             EXPECT_EQ(e.clipX, 100);
             EXPECT_EQ(e.clipY, 200);
         }},
        // With the clip at (100, 200) from the word before: x2 < clip x gives a negative width.
        {0xE4000000u | 50 | (439 << 10),
         [](const Vantr_DrawEnv& e) {
             EXPECT_EQ(e.clipW, -50);
             EXPECT_EQ(e.clipH, 239);
         }},
        {0xE5000000u | 0x7FF | (0x7FFu << 11),
         [](const Vantr_DrawEnv& e) {
             EXPECT_EQ(e.offsetX, 2047);  // never negative
             EXPECT_EQ(e.offsetY, 2047);
         }},
    };
    for (const Case& c : cases) {
        parse({c.word});
        c.check(Vantr_CurrentDrawEnv);
    }
    testing::internal::CaptureStdout();
    parse({0xE6000003u});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Vantor] Mask setting: e6000003\n");
    // Several words in one record; E0 ends the walk, and so does the length byte.
    parse({0xE3000000u | 1, 0xE0000000u, 0xE3000000u | 2});
    EXPECT_EQ(Vantr_CurrentDrawEnv.clipX, 1);
    Record r({0xE3000000u | 3, 0xE3000000u | 4});
    r.bytes[8] = 1;
    ParsePrimitivesLinkedList(r.bytes.data(), 1, r.bytes.size());
    EXPECT_EQ(Vantr_CurrentDrawEnv.clipX, 3);
}

TEST_F(Parser, ShortRecordsAreDropped)
{
    // Every command with one word fewer than it needs: nothing is read past
    // the record, nothing is drawn. With all its words it draws.
    const std::vector<std::pair<uint8_t, int>> commands = {
        {0x20, 4}, {0x24, 7}, {0x28, 5}, {0x2C, 9}, {0x30, 6}, {0x34, 9}, {0x38, 8}, {0x3C, 12},
        {0x40, 3}, {0x48, 4}, {0x4C, 5}, {0x50, 4}, {0x60, 3}, {0x64, 4}, {0x68, 2}, {0x70, 2},
        {0x74, 3}, {0x78, 2}, {0x7C, 3}};
    testing::internal::CaptureStdout();
    for (auto [cmd, words] : commands) {
        std::vector<uint32_t> w(static_cast<size_t>(words), xy(1, 1));
        w[0] = colourWord(cmd, 1, 1, 1);
        ResetSplits();
        parse(std::vector<uint32_t>(w.begin(), w.end() - 1));
        EXPECT_EQ(Vantr_VertexCount, 0) << std::hex << int(cmd);
        parse(w);
        EXPECT_GT(Vantr_VertexCount, 0) << std::hex << int(cmd);
    }
    // An image load whose pixels are not all in the record changes nothing.
    std::memset(Vantr_VRAM, 0, sizeof Vantr_VRAM);
    parse({0xA0000000u, 0, 4 | (4 << 16), 0x11111111u, 0x11111111u});
    EXPECT_EQ(Vantr_VRAM[0][0], 0);
    testing::internal::GetCapturedStdout();
    // A record too small for its header is ignored.
    uint8_t tiny[6] = {0};
    ParsePrimitivesLinkedList(tiny, 1, sizeof tiny);
}

TEST_F(Parser, VertexArrayNeverOverflows)
{
    Vantr_VertexCount = VANTR_MAX_VERTICES - 4;
    parse({colourWord(0x28, 1, 1, 1), xy(0, 0), xy(1, 0), xy(0, 1), xy(1, 1)});
    EXPECT_EQ(Vantr_VertexCount, VANTR_MAX_VERTICES - 4);
    parse({colourWord(0x20, 1, 1, 1), xy(0, 0), xy(1, 0), xy(0, 1)});
    EXPECT_EQ(Vantr_VertexCount, VANTR_MAX_VERTICES - 1);
}

TEST_F(Parser, CustomTexture)
{
    parse({0xB1000000u | 0x42, 64 | (32 << 16)});
    EXPECT_EQ(Vantr_CustomTextureId, 0x42u);
    parse({colourWord(0x7C, 128, 128, 128), xy(0, 0), 0});
    EXPECT_EQ(Vantr_Splits[Vantr_SplitIndex].textureFormat, 3u);
    EXPECT_EQ(Vantr_Splits[Vantr_SplitIndex].texture, 0x42u);
    EXPECT_EQ(Vantr_Splits[Vantr_SplitIndex].customWidth, 64);
    EXPECT_EQ(Vantr_Splits[Vantr_SplitIndex].customHeight, 32);
    // A width or height of 0 would make the texel size a division by zero:
    // no custom texture then.
    for (uint32_t size : {0u | (32u << 16), 64u, 0u}) {
        parse({0xB1000000u | 0x42, size});
        EXPECT_EQ(Vantr_CustomTextureId, 0u) << size;
    }
    parse({0xB1000000u, 64 | (32 << 16)});
    EXPECT_EQ(Vantr_CustomTextureId, 0u);
}

TEST_F(Parser, ImageLoadsAndMovesStayInsideBothImages)
{
    std::memset(Vantr_VRAM, 0, sizeof Vantr_VRAM);
    // A load at the image's corner: only the part inside is written.
    std::vector<uint32_t> words = {0xA0000000u, 1022u | (510u << 16), 4u | (4u << 16)};
    for (int i = 0; i < 8; ++i) words.push_back(0x00020001u + 0x00020002u * static_cast<uint32_t>(i));
    parse(words);
    EXPECT_EQ(Vantr_VRAM[510][1022], 1);
    EXPECT_EQ(Vantr_VRAM[510][1023], 2);
    EXPECT_EQ(Vantr_VRAM[511][1022], 5);
    EXPECT_EQ(Vantr_VRAM[511][1023], 6);
    EXPECT_EQ(Vantr_VRAM[0][0], 0);
    EXPECT_EQ(Vantr_VRAM[510][0], 0);
    // A move whose source runs past the image reads only what is inside it.
    for (int y = 500; y < 512; ++y)
        for (int x = 1000; x < 1024; ++x) Vantr_VRAM[y][x] = static_cast<uint16_t>(y * 3 + x);
    parse({0x01000000u, 0x80000000u, 1000u | (500u << 16), 100u | (100u << 16), 100u | (100u << 16)});
    EXPECT_EQ(Vantr_VRAM[100][100], 500 * 3 + 1000);
    EXPECT_EQ(Vantr_VRAM[111][123], 511 * 3 + 1023);
    EXPECT_EQ(Vantr_VRAM[112][100], 0);
    EXPECT_EQ(Vantr_VRAM[100][124], 0);
    // Overlapping moves copy the source as it was.
    for (int x = 0; x < 8; ++x) Vantr_VRAM[300][x] = static_cast<uint16_t>(x + 1);
    parse({0x01000000u, 0x80000000u, 0u | (300u << 16), 2u | (300u << 16), 8u | (1u << 16)});
    for (int x = 0; x < 8; ++x) EXPECT_EQ(Vantr_VRAM[300][x + 2], x + 1);
    // Extreme rectangles touch nothing outside (the sanitizer build checks the accesses).
    for (uint32_t at : {0xFFFFFFFFu, 0x0000FFFFu, 0xFFFF0000u, 1023u | (511u << 16)})
        for (uint32_t size : {0xFFFFFFFFu, 0x00010001u, 0x0200FFFFu})
            parse({0x01000000u, 0, at, at ^ 0x00FF00FFu, size});
    GR_CopyRectToVRAM(nullptr, -5, -5, 20, 20, -3, -3);
    const uint16_t src[4] = {7, 8, 9, 10};
    GR_CopyRectToVRAM(src, 1, 1, 2, 2, 0, 0);  // source rows are 2 words: only (1, 1) is inside
    EXPECT_EQ(Vantr_VRAM[0][0], 10);
    SUCCEED();
}

// An image of an odd number of pixels ends in half a word: the record must
// hold that last word too. A record one word short is refused whole (the
// copy would read past its end); with every word it loads exactly its
// pixels.
TEST_F(Parser, OddSizedImageLoadsNeedTheirLastHalfWord) {
    struct Size {
        uint32_t w, h;
    };
    for (const Size size : {Size{1, 1}, Size{3, 1}, Size{1, 3}, Size{3, 3}, Size{5, 7}, Size{2, 2}}) {
        SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
        const uint32_t pixels = size.w * size.h;
        const uint32_t x = 100, y = 200;
        std::vector<uint32_t> words = {0xA0000000u, x | (y << 16), size.w | (size.h << 16)};
        for (uint32_t i = 0; i < pixels; i += 2) {
            const uint32_t low = 0x1000u + i, high = i + 1 < pixels ? 0x1000u + i + 1 : 0x7FFFu;
            words.push_back(low | (high << 16));
        }
        ASSERT_EQ(words.size(), 3u + (pixels + 1) / 2);
        std::memset(Vantr_VRAM, 0, sizeof Vantr_VRAM);
        testing::internal::CaptureStdout();
        parse(std::vector<uint32_t>(words.begin(), words.end() - 1));
        testing::internal::GetCapturedStdout();
        for (uint32_t row = 0; row < size.h + 1; ++row)
            for (uint32_t col = 0; col < size.w + 1; ++col)
                EXPECT_EQ(Vantr_VRAM[y + row][x + col], 0) << "a short record loaded (" << col << ", " << row << ")";
        parse(words);
        for (uint32_t row = 0; row < size.h; ++row) {
            for (uint32_t col = 0; col < size.w; ++col)
                EXPECT_EQ(Vantr_VRAM[y + row][x + col], 0x1000u + row * size.w + col) << col << ", " << row;
            EXPECT_EQ(Vantr_VRAM[y + row][x + size.w], 0);
        }
        EXPECT_EQ(Vantr_VRAM[y + size.h][x], 0);
    }
}

TEST_F(Parser, UnhandledCommandsAreLogged)
{
    for (uint8_t cmd : {0x02, 0x44, 0x54, 0x58, 0x5C, 0x61, 0x6C, 0x80, 0xC0, 0xF0, 0xFF}) {
        testing::internal::CaptureStdout();
        parse({colourWord(cmd, 1, 1, 1), xy(0, 0), xy(1, 1), xy(2, 2), xy(3, 3)});
        const std::string out = testing::internal::GetCapturedStdout();
        char want[96];
        std::snprintf(want, sizeof want, "[Vantor] [ParsePrimitive] - Unhandled zero length %0x primitive\n",
                      (cmd >> 4) * 16);
        EXPECT_EQ(out, want) << std::hex << int(cmd);
        EXPECT_EQ(Vantr_VertexCount, 0);
    }
}

TEST_F(Parser, Environments)
{
    Vantr_DrawEnv e;
    Vantr_InitDrawEnv(&e, 0, 256, 320, 240);
    EXPECT_EQ(e.dfe, 1);
    EXPECT_EQ(e.tpage, 0x000A);
    EXPECT_EQ(e.dither, 1);
    EXPECT_EQ(e.offsetY, 256);
    EXPECT_EQ(e.isbg, 0);
    Vantr_InitDrawEnv(&e, 0, 0, 640, 480);
    EXPECT_EQ(e.dfe, 0);
    Vantr_InitDrawEnv(&e, 0, 0, 320, 256);
    EXPECT_EQ(e.dfe, 1);
    Vantr_InitDrawEnv(&e, 0, 0, 320, 257);
    EXPECT_EQ(e.dfe, 0);

    // A flip (only y changes) keeps the previous display active.
    Vantr_DisplayEnv a, b;
    Vantr_InitDisplayEnv(&a, 0, 0, 320, 240);
    Vantr_InitDisplayEnv(&b, 0, 256, 320, 240);
    Vantr_ApplyDisplayEnv(&a);
    Vantr_ApplyDisplayEnv(&a);
    Vantr_ApplyDisplayEnv(&b);
    EXPECT_EQ(Vantr_ActiveDisplayEnv.y, 0);
    Vantr_ApplyDisplayEnv(&b);
    EXPECT_EQ(Vantr_ActiveDisplayEnv.y, 256);
    b.interlace = 1;
    Vantr_ApplyDisplayEnv(&a);
    Vantr_ApplyDisplayEnv(&b);
    EXPECT_EQ(Vantr_ActiveDisplayEnv.interlace, 1);
}

TEST_F(Parser, ScissorOnlyForClipsInsideTheDisplay)
{
    struct Case {
        int16_t x, y, w, h;
        int onScreen;
        bool wanted;
    } cases[] = {
        {0, 0, 319, 239, 1, false},  // what E3/E4 give for the whole display
        {0, 0, 320, 240, 1, false},
        {0, 0, 318, 239, 1, true},   // two pixels narrower
        {1, 0, 319, 239, 1, true},   // one pixel right of the origin
        {0, 1, 319, 239, 1, true},
        {0, 0, 319, 237, 1, true},
        {10, 10, 50, 50, 0, false},  // off-screen draws never scissor
    };
    int32_t box[4];
    for (const Case& c : cases) EXPECT_EQ(GR_ComputeScissor(c.x, c.y, c.w, c.h, c.onScreen, box), c.wanted) << c.x;
    // 4:3 render size: display pixels map one to one, rows counted from the bottom.
    ASSERT_TRUE(GR_ComputeScissor(10, 20, 100, 50, 1, box));
    EXPECT_EQ(std::vector<int32_t>(box, box + 4), (std::vector<int32_t>{10, 170, 100, 50}));
    // 16:9 render size 640 x 360: the 4:3 display is centred, 480 wide.
    Vantr_RenderSize[0] = 640;
    Vantr_RenderSize[1] = 360;
    ASSERT_TRUE(GR_ComputeScissor(0, 0, 160, 120, 1, box));
    EXPECT_EQ(std::vector<int32_t>(box, box + 4), (std::vector<int32_t>{80, 180, 240, 180}));
    // Interlaced displays always scissor on-screen.
    Vantr_DisplayEnv d = Vantr_ActiveDisplayEnv;
    d.interlace = 1;
    Vantr_ApplyDisplayEnv(&d);
    EXPECT_TRUE(GR_ComputeScissor(0, 0, 319, 239, 1, box));
}

TEST_F(Parser, OrthographicProjection)
{
    float m[16];
    GR_OrthoMatrix(-0.5f, 0.5f, 0.5f, -0.5f, -1.f, 1.f, m);
    // x -0.5 -> -1, y -0.5 -> +1 (the top row), depth 0.5 -> -0.5.
    const float x = -0.5f, y = -0.5f;
    EXPECT_FLOAT_EQ(m[0] * x + m[12], -1.f);
    EXPECT_FLOAT_EQ(m[5] * y + m[13], 1.f);
    EXPECT_FLOAT_EQ(m[10] * 0.5f + m[14], -0.5f);
    EXPECT_FLOAT_EQ(m[15], 1.f);
}

TEST_F(Parser, PixelBufferRingCodes)
{
    testing::internal::CaptureStdout();
    PBO_Ring ring{};
    EXPECT_EQ(PBO_Init(&ring, GL_RGBA, 16, 16, 0), -2);
    EXPECT_EQ(PBO_Init(&ring, GL_RGBA, 16, 16, -1), -2);
    EXPECT_EQ(PBO_Init(&ring, GL_UNSIGNED_BYTE, 16, 16, 2), -3);
    EXPECT_EQ(PBO_Init(&ring, GL_RGBA, 0, 16, 2), -4);
    EXPECT_EQ(PBO_Init(&ring, GL_RGBA, -16, -16, 2), -4);
    uint32_t ids[1] = {1};
    PBO_Ring used{};
    used.ids = ids;
    EXPECT_EQ(PBO_Init(&used, GL_RGBA, 16, 16, 2), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    // Each line ends with its newline, so the next output starts a line of its own.
    EXPECT_NE(out.find("[Vantor] [PBO_Init] - Invalid number of PBOs: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[Vantor] [PBO_Init] - Unhandled pixel format, use GL_R, GL_RG, GL_RGB or GL_RGBA.\n"),
              std::string::npos);
    EXPECT_NE(out.find("[Vantor] [PBO_Init] - Invalid width or height given: 0 x 16\n"), std::string::npos);
    EXPECT_NE(out.find("[Vantor] [PBO_Init] - Already initialized. Not necessary to initialize again; or shutdown "
                       "first.\n"),
              std::string::npos);
    EXPECT_EQ(ring.ids, nullptr);
}

} // namespace
