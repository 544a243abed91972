// Textured draws through the VRAM image the test writes with image-load
// records: 4-bit and 8-bit CLUT texels, 15-bit direct texels, raw versus
// modulated colour, the four semi-transparency modes against the console's
// blending formulas, the mask bit, draws off-screen into VRAM, and bilinear
// filtering with the sprites' half-texel shift.
#include "LayerTestSupport.hpp"

#include <cmath>

using namespace vantr_test;

namespace {

uint16_t rgb15(int r5, int g5, int b5, int mask = 0)
{
    return static_cast<uint16_t>(r5 | (g5 << 5) | (b5 << 10) | (mask << 15));
}

// Writes a w x h block of VRAM through a GP0 0xA0 image-load record.
void loadImage(int x, int y, int w, int h, const std::vector<uint16_t>& pixels)
{
    std::vector<uint32_t> words = {0xA0000000u, static_cast<uint32_t>(x | (y << 16)),
                                   static_cast<uint32_t>(w | (h << 16))};
    for (size_t i = 0; i < pixels.size(); i += 2)
        words.push_back(pixels[i] | (i + 1 < pixels.size() ? static_cast<uint32_t>(pixels[i + 1]) << 16 : 0u));
    parse(words);
}

uint32_t clutWord(int x, int y) { return static_cast<uint32_t>((x / 16) | (y << 6)); }
uint32_t uvWord(int u, int v, uint32_t high) { return static_cast<uint32_t>(u | (v << 8)) | (high << 16); }
uint32_t e1(uint16_t tpage, int dither = 0, int dfe = 1)
{
    return 0xE1000000u | (tpage & 0x1FFu) | (static_cast<uint32_t>(dither) << 9) | (static_cast<uint32_t>(dfe) << 10);
}

// Expected channel of a texel channel (5 bits) modulated by a vertex colour
// channel: texel * 8 * colour * 2 / 255, saturating.
int modulated(int c5, int colour)
{
    const int v = (c5 * 8 * colour * 2 + 127) / 255;
    return v > 255 ? 255 : v;
}

class DrawTextured : public LayerWindowTest {
protected:
    // 4-bit: page x 640; texel (u, v) is CLUT index u. CLUT at (0, 480).
    // 8-bit: page x 704; texel (u, v) is index (u * 16 + v) & 255. CLUT at (0, 481).
    // 15-bit: page x 768; texel (u, v) is rgb15(u * 2, v * 2, 10).
    static uint16_t clut4(int i) { return rgb15(i * 2, 31 - i * 2, (i * 5) % 32); }
    static uint16_t clut8(int i) { return rgb15(i & 31, (i >> 3) & 31, 31 - (i & 31)); }
    static uint16_t direct(int u, int v) { return rgb15(u * 2, v * 2, 10); }

    void writeTextures()
    {
        std::vector<uint16_t> t4, t8, t15, c4, c8;
        for (int v = 0; v < 16; ++v) {
            for (int k = 0; k < 4; ++k)
                t4.push_back(static_cast<uint16_t>((4 * k) | ((4 * k + 1) << 4) | ((4 * k + 2) << 8) | ((4 * k + 3) << 12)));
            for (int k = 0; k < 8; ++k)
                t8.push_back(static_cast<uint16_t>((((2 * k) * 16 + v) & 255) | ((((2 * k + 1) * 16 + v) & 255) << 8)));
            for (int u = 0; u < 16; ++u) t15.push_back(direct(u, v));
        }
        for (int i = 0; i < 16; ++i) c4.push_back(clut4(i));
        for (int i = 0; i < 256; ++i) c8.push_back(clut8(i));
        loadImage(640, 0, 4, 16, t4);
        loadImage(704, 0, 8, 16, t8);
        loadImage(768, 0, 16, 16, t15);
        loadImage(0, 480, 16, 1, c4);
        loadImage(0, 481, 256, 1, c8);
    }

    // A drawing area of `w` x `h` at VRAM (512, 256), not the display, with
    // no dithering.
    static Vantr_DrawEnv offScreenArea(int w, int h) {
        Vantr_DrawEnv off;
        Vantr_InitDrawEnv(&off, 512, 256, w, h);
        off.dfe = 0;
        off.dither = 0;
        return off;
    }
    static Vantr_DrawEnv onScreen() {
        Vantr_DrawEnv on;
        Vantr_InitDrawEnv(&on, 0, 0, W, H);
        return on;
    }

    // The VRAM texture read back: two bytes (low, high) per VRAM word.
    static std::vector<uint8_t> vramTextureBytes() {
        std::vector<uint8_t> rg(1024 * 512 * 2);
        vglBindTexture(GL_TEXTURE_2D, GR_CurrentVRAMTexture());
        vglPixelStorei(GL_PACK_ALIGNMENT, 1);
        vglGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_UNSIGNED_BYTE, rg.data());
        return rg;
    }
};

TEST_F(DrawTextured, SpritesThroughClutsAndDirectTexels)
{
    writeTextures();
    beginFrame();
    draw({e1(10 | (0 << 7))});
    draw({colourWord(0x7C, 128, 128, 128), xy(20, 20), uvWord(0, 0, clutWord(0, 480))});
    draw({e1(11 | (1 << 7))});
    draw({colourWord(0x7C, 128, 128, 128), xy(60, 20), uvWord(0, 0, clutWord(0, 481))});
    draw({e1(12 | (2 << 7))});
    draw({colourWord(0x7C, 128, 128, 128), xy(100, 20), uvWord(0, 0, 0)});
    finishFrame();
    for (int v = 0; v < 16; v += 5) {
        for (int u = 0; u < 16; ++u) {
            const uint16_t c4 = clut4(u), c8 = clut8((u * 16 + v) & 255), d = direct(u, v);
            EXPECT_RGB_NEAR(at(20 + u, 20 + v), modulated(c4 & 31, 128), modulated((c4 >> 5) & 31, 128),
                            modulated(c4 >> 10, 128), 1)
                << "4-bit u=" << u << " v=" << v;
            EXPECT_RGB_NEAR(at(60 + u, 20 + v), modulated(c8 & 31, 128), modulated((c8 >> 5) & 31, 128),
                            modulated((c8 >> 10) & 31, 128), 1)
                << "8-bit u=" << u << " v=" << v;
            EXPECT_RGB_NEAR(at(100 + u, 20 + v), modulated(d & 31, 128), modulated((d >> 5) & 31, 128),
                            modulated(d >> 10, 128), 1)
                << "15-bit u=" << u << " v=" << v;
        }
    }
}

TEST_F(DrawTextured, TexturedQuadsTakeTheirPageFromThePacketRawVersusModulated)
{
    writeTextures();
    beginFrame();
    const uint32_t page15 = 12 | (2 << 7);
    // Modulated by (64, 64, 64): half the texel. Raw (bit 0): the texel as it is.
    draw({colourWord(0x2C, 64, 64, 64), xy(20, 100), uvWord(0, 0, 0), xy(36, 100), uvWord(16, 0, page15),
          xy(20, 116), uvWord(0, 16, 0), xy(36, 116), uvWord(16, 16, 0)});
    draw({colourWord(0x2D, 64, 64, 64), xy(60, 100), uvWord(0, 0, 0), xy(76, 100), uvWord(16, 0, page15),
          xy(60, 116), uvWord(0, 16, 0), xy(76, 116), uvWord(16, 16, 0)});
    // Modulated by (255, 255, 255): twice the texel, saturating.
    draw({colourWord(0x2C, 255, 255, 255), xy(100, 100), uvWord(0, 0, 0), xy(116, 100), uvWord(16, 0, page15),
          xy(100, 116), uvWord(0, 16, 0), xy(116, 116), uvWord(16, 16, 0)});
    finishFrame();
    EXPECT_EQ(Vantr_CurrentDrawEnv.tpage, page15);
    for (int u : {0, 7, 15}) {
        for (int v : {0, 9, 15}) {
            const uint16_t d = direct(u, v);
            const int r = d & 31, g = (d >> 5) & 31, b = d >> 10;
            EXPECT_RGB_NEAR(at(20 + u, 100 + v), modulated(r, 64), modulated(g, 64), modulated(b, 64), 1) << u << v;
            EXPECT_RGB_NEAR(at(60 + u, 100 + v), modulated(r, 128), modulated(g, 128), modulated(b, 128), 1) << u << v;
            EXPECT_RGB_NEAR(at(100 + u, 100 + v), modulated(r, 255), modulated(g, 255), modulated(b, 255), 1) << u << v;
        }
    }
}

TEST_F(DrawTextured, FourBitTexelsThroughTexturedTriangle)
{
    writeTextures();
    beginFrame();
    // Right triangle covering the upper-left half of a 16 x 16 area.
    draw({colourWord(0x24, 128, 128, 128), xy(150, 20), uvWord(0, 0, clutWord(0, 480)), xy(166, 20),
          uvWord(16, 0, 10), xy(150, 36), uvWord(0, 16, 0)});
    finishFrame();
    for (int u = 0; u < 12; ++u) {
        const uint16_t c = clut4(u);
        EXPECT_RGB_NEAR(at(150 + u, 21), modulated(c & 31, 128), modulated((c >> 5) & 31, 128),
                        modulated(c >> 10, 128), 1)
            << u;
    }
    EXPECT_RGB_NEAR(at(165, 35), 0, 0, 0, 0);
}

// Console blending of background B and foreground F per channel:
// 0: B/2 + F/2, 1: B + F, 2: B - F, 3: B + F/4, clamped to 0..255.
int consoleBlend(int abr, int b, int f)
{
    int v = 0;
    switch (abr) {
    case 0: v = (b + f) / 2; break;
    case 1: v = b + f; break;
    case 2: v = b - f; break;
    default: v = b + f / 4; break;
    }
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

TEST_F(DrawTextured, SemiTransparencyModesFollowTheConsoleFormulas)
{
    // Tolerance: 8 per channel, one step of the console's 5-bit colour
    // channels (the layer draws untextured colours at 248/255 and blends in
    // 8 bits with alpha 127/255 for the average).
    const int B[3] = {96, 160, 64};
    const int F[3] = {64, 128, 200};
    beginFrame(static_cast<uint8_t>(B[0]), static_cast<uint8_t>(B[1]), static_cast<uint8_t>(B[2]));
    for (int abr = 0; abr < 4; ++abr) {
        draw({e1(static_cast<uint16_t>(abr << 5))});
        draw({colourWord(0x62, static_cast<uint8_t>(F[0]), static_cast<uint8_t>(F[1]), static_cast<uint8_t>(F[2])),
              xy(20 + 60.f * abr, 150), xy(40, 40)});
    }
    // An opaque rectangle in the same frame is not blended.
    draw({colourWord(0x60, static_cast<uint8_t>(F[0]), static_cast<uint8_t>(F[1]), static_cast<uint8_t>(F[2])),
          xy(260, 150), xy(40, 40)});
    finishFrame();
    for (int abr = 0; abr < 4; ++abr)
        EXPECT_RGB_NEAR(at(40 + 60 * abr, 170), consoleBlend(abr, B[0], F[0]), consoleBlend(abr, B[1], F[1]),
                        consoleBlend(abr, B[2], F[2]), 8)
            << "mode " << abr;
    EXPECT_RGB_NEAR(at(280, 170), untextured(F[0]), untextured(F[1]), untextured(F[2]), 1);
    EXPECT_RGB_NEAR(at(10, 170), B[0], B[1], B[2], 0);
}

TEST_F(DrawTextured, MaskBitSelectsWhichTexelsBlend)
{
    // One row of 15-bit texels at (832, 0): four with the mask bit, four
    // without, then 0x0000 (transparent) and 0x8000 (black with the mask bit).
    // The console blends only texels with the mask bit, in every mode; the
    // others are drawn opaque.
    const uint16_t C = rgb15(30, 20, 4);
    std::vector<uint16_t> row(16);
    for (int i = 0; i < 16; ++i) row[i] = i < 4 ? static_cast<uint16_t>(C | 0x8000) : (i < 8 ? C : (i < 12 ? 0x0000 : 0x8000));
    std::vector<uint16_t> block;
    for (int v = 0; v < 16; ++v) block.insert(block.end(), row.begin(), row.end());
    loadImage(832, 0, 16, 16, block);
    const int B[3] = {40, 200, 120};
    beginFrame(static_cast<uint8_t>(B[0]), static_cast<uint8_t>(B[1]), static_cast<uint8_t>(B[2]));
    for (int abr = 0; abr < 4; ++abr) {
        draw({e1(static_cast<uint16_t>(13 | (2 << 7) | (abr << 5)))});
        draw({colourWord(0x7E, 128, 128, 128), xy(20 + 40.f * abr, 20), uvWord(0, 0, 0)}); // semi-transparent
    }
    draw({colourWord(0x7C, 128, 128, 128), xy(20, 60), uvWord(0, 0, 0)});  // opaque
    // Untextured semi-transparent primitives blend whole.
    draw({e1(13 | (2 << 7) | (1 << 5))});
    draw({colourWord(0x62, 80, 40, 20), xy(20, 100), xy(16, 16)});
    finishFrame();
    const int c[3] = {modulated(30, 128), modulated(20, 128), modulated(4, 128)};
    for (int abr = 0; abr < 4; ++abr) {
        SCOPED_TRACE(::testing::Message() << "mode " << abr);
        const int x = 20 + 40 * abr;
        EXPECT_RGB_NEAR(at(x + 1, 25), consoleBlend(abr, B[0], c[0]), consoleBlend(abr, B[1], c[1]),
                        consoleBlend(abr, B[2], c[2]), 2);
        EXPECT_RGB_NEAR(at(x + 6, 25), c[0], c[1], c[2], 1);  // no mask bit: opaque
        EXPECT_RGB_NEAR(at(x + 10, 25), B[0], B[1], B[2], 0); // 0x0000 is transparent
        EXPECT_RGB_NEAR(at(x + 14, 25), consoleBlend(abr, B[0], 0), consoleBlend(abr, B[1], 0),
                        consoleBlend(abr, B[2], 0), 2); // black blended in
    }
    // Opaque: every texel but 0x0000 as it is.
    EXPECT_RGB_NEAR(at(21, 65), c[0], c[1], c[2], 1);
    EXPECT_RGB_NEAR(at(26, 65), c[0], c[1], c[2], 1);
    EXPECT_RGB_NEAR(at(30, 65), B[0], B[1], B[2], 0);
    EXPECT_RGB_NEAR(at(34, 65), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(28, 108), B[0] + untextured(80), B[1] + untextured(40), B[2] + untextured(20), 1);
}

TEST_F(DrawTextured, OffScreenDrawsLandInTheVramImage)
{
    // A drawing area of 64 x 64 at VRAM (512, 256), not the display: dfe 0.
    // Positions are relative to the area.
    const Vantr_DrawEnv off = offScreenArea(64, 64);
    Vantr_DrawEnv on = onScreen();
    on.dither = 0;
    // The layer reads the off-screen target back through a ring of two
    // buffers: the VRAM image holds a pass's result two passes later.
    for (int pass = 0; pass < 3; ++pass) {
        beginFrame();
        Vantr_ApplyDrawEnv(&off);
        draw({colourWord(0x60, 255, 0, 0), xy(8, 4), xy(16, 8)});
        Vantr_ApplyDrawEnv(&on);
        draw({colourWord(0x68, 0, 255, 0), xy(0, 0)});  // back on-screen: copies the target out
        finishFrame();
        if (pass < 2) {
            EXPECT_EQ(Vantr_VRAM[256 + 4][512 + 8], 0) << pass;
        }
    }
    // Red drawn at 248/255 is 31 in five bits; the rest of the area is the
    // target's clear colour (0.5 grey, 16 in five bits).
    EXPECT_EQ(Vantr_VRAM[256 + 4][512 + 8], rgb15(31, 0, 0));
    EXPECT_EQ(Vantr_VRAM[256 + 11][512 + 23], rgb15(31, 0, 0));
    EXPECT_EQ(Vantr_VRAM[256 + 12][512 + 23], rgb15(16, 16, 16));
    EXPECT_EQ(Vantr_VRAM[256 + 4][512 + 24], rgb15(16, 16, 16));
    EXPECT_EQ(Vantr_VRAM[256 + 3][512 + 8], rgb15(16, 16, 16));
    EXPECT_EQ(Vantr_VRAM[256 + 63][512 + 63], rgb15(16, 16, 16));
    EXPECT_EQ(Vantr_VRAM[256 + 64][512 + 8], 0);  // outside the area: untouched
    EXPECT_EQ(Vantr_VRAM[256 + 4][512 + 64], 0);
    // The on-screen dot was drawn to the display.
    EXPECT_RGB_NEAR(at(0, 0), 0, 248, 0, 1);
    EXPECT_RGB_NEAR(at(8, 4), 0, 0, 0, 0);

    // The VRAM texture holds the off-screen result at once, as VRAM words.
    const std::vector<uint8_t> rg = vramTextureBytes();
    auto word = [&](int x, int y) {
        const size_t i = (static_cast<size_t>(y) * 1024 + x) * 2;
        return static_cast<uint16_t>(rg[i] | (rg[i + 1] << 8));
    };
    EXPECT_EQ(word(512 + 8, 256 + 4), rgb15(31, 0, 0));
    EXPECT_EQ(word(512 + 30, 256 + 30), rgb15(16, 16, 16));
}

} // namespace

namespace {

TEST_F(DrawTextured, OffScreenResultOfAFrameEndingOffScreenIsKept)
{
    Vantr_DrawEnv off;
    Vantr_InitDrawEnv(&off, 256, 256, 32, 32);
    off.dfe = 0;
    beginFrame();
    Vantr_ApplyDrawEnv(&off);
    draw({colourWord(0x60, 0, 255, 0), xy(0, 0), xy(32, 32)});
    finishFrame();  // the flush ends on the off-screen target
    setEnvironments(W, H);
    beginFrame();   // the next scene copies it out before drawing on-screen
    finishFrame();
    const std::vector<uint8_t> rg = vramTextureBytes();
    const size_t i = (static_cast<size_t>(256 + 5) * 1024 + 256 + 5) * 2;
    EXPECT_EQ(rg[i] | (rg[i + 1] << 8), rgb15(0, 31, 0));
}

TEST_F(DrawTextured, CustomTextureThroughThePlainProgram)
{
    // A host texture of 4 x 4 RGBA texels, column c colour (60 c, 255 - 60 c, 30).
    std::vector<uint8_t> texels;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) texels.insert(texels.end(), {uint8_t(60 * x), uint8_t(255 - 60 * x), 30, 255});
    GLuint tex = 0;
    vglGenTextures(1, &tex);
    vglBindTexture(GL_TEXTURE_2D, tex);
    vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    vglPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    vglTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    beginFrame();
    draw({0xB1000000u | tex, 4u | (4u << 16)});
    // A 16 x 16 quad over u 0..4: the plain program samples at u * texel +
    // half a texel, so pixel x reads texel floor((x + 2.5) / 4), the last two
    // wrapping to texel 0 (the host texture repeats).
    draw({colourWord(0x2C, 128, 128, 128), xy(40, 40), uvWord(0, 0, 0), xy(56, 40), uvWord(4, 0, 0), xy(40, 56),
          uvWord(0, 4, 0), xy(56, 56), uvWord(4, 4, 0)});
    draw({0xB1000000u, 0});  // off again
    finishFrame();
    EXPECT_EQ(Vantr_CustomTextureId, 0u);
    auto channel = [](int c) { return c * 256 / 255 > 255 ? 255 : c * 256 / 255; };  // x 128 x 2 / 255
    for (int x = 0; x < 16; ++x) {
        const int t = ((x * 2 + 5) / 8) % 4;
        EXPECT_RGB_NEAR(at(40 + x, 45), channel(60 * t), channel(255 - 60 * t), channel(30), 1) << x;
    }
    vglDeleteTextures(1, &tex);
}

} // namespace

namespace {

TEST_F(DrawTextured, BilinearFilteringDiscardsWhereTransparentNeighboursDominate)
{
    // One opaque texel at (896, 0) with transparent neighbours, magnified 16
    // times. Along the top row the coverage is about 1 - fx: pixels up to
    // x = 7 (fx < 0.5) are drawn, from x = 8 on they are discarded.
    std::vector<uint16_t> block(4 * 4, 0);
    block[0] = rgb15(31, 31, 31);
    loadImage(896, 0, 4, 4, block);
    beginFrame(0, 0, 100);
    Vantr_FilteringMode = 1;
    const uint32_t page = 14 | (2 << 7);
    draw({colourWord(0x2C, 128, 128, 128), xy(0, 0), uvWord(0, 0, 0), xy(32, 0), uvWord(2, 0, page), xy(0, 32),
          uvWord(0, 2, 0), xy(32, 32), uvWord(2, 2, 0)});
    finishFrame();
    Vantr_FilteringMode = 0;
    EXPECT_GT(at(0, 0).r, 200);
    EXPECT_GT(at(7, 0).r, 100);
    EXPECT_RGB_NEAR(at(8, 0), 0, 0, 100, 0);
    EXPECT_RGB_NEAR(at(12, 0), 0, 0, 100, 0);
    EXPECT_RGB_NEAR(at(0, 8), 0, 0, 100, 0);
    // Without filtering the same quad shows the texel as a 16 x 16 block.
    beginFrame(0, 0, 100);
    draw({colourWord(0x2C, 128, 128, 128), xy(0, 0), uvWord(0, 0, 0), xy(32, 0), uvWord(2, 0, page), xy(0, 32),
          uvWord(0, 2, 0), xy(32, 32), uvWord(2, 2, 0)});
    finishFrame();
    EXPECT_RGB_NEAR(at(15, 15), 249, 249, 249, 1);
    EXPECT_RGB_NEAR(at(16, 0), 0, 0, 100, 0);
}

} // namespace

namespace {

// Texture pages in the lower half of VRAM and CLUTs away from column 0:
// the page's y bit selects row 256, the CLUT word's x field counts 16-word
// steps. Decoys fill the places a wrong page or CLUT address would read.
TEST_F(DrawTextured, PagesAtRow256AndCluts16WordStepsRight) {
    const uint16_t decoy = rgb15(31, 31, 31);
    const int clutX = 48, clutY = 490;
    std::vector<uint16_t> clutRow(1024, decoy);
    for (int i = 0; i < 16; ++i) clutRow[clutX + i] = clut4(i);
    for (int i = 0; i < 256; ++i) clutRow[512 + i] = clut8(i); // 8-bit CLUT at x 512
    loadImage(0, clutY, 1024, 1, clutRow);
    std::vector<uint16_t> junk(64 * 16, decoy);
    for (int y : {0, 256 - 16, 496}) {
        loadImage(640, y, 64, 16, junk);
        loadImage(768, y, 64, 16, junk);
    }
    std::vector<uint16_t> t4, t8, t15;
    for (int v = 0; v < 16; ++v) {
        for (int k = 0; k < 4; ++k)
            t4.push_back(
                static_cast<uint16_t>((4 * k) | ((4 * k + 1) << 4) | ((4 * k + 2) << 8) | ((4 * k + 3) << 12)));
        for (int k = 0; k < 8; ++k)
            t8.push_back(static_cast<uint16_t>((((2 * k) * 16 + v) & 255) | ((((2 * k + 1) * 16 + v) & 255) << 8)));
        for (int u = 0; u < 16; ++u) t15.push_back(direct(u, v));
    }
    loadImage(640, 256, 4, 16, t4);
    loadImage(704, 256, 8, 16, t8);
    loadImage(768, 256, 16, 16, t15);
    beginFrame();
    draw({e1(10 | 16 | (0 << 7))});
    draw({colourWord(0x7C, 128, 128, 128), xy(20, 20), uvWord(0, 0, clutWord(clutX, clutY))});
    draw({e1(11 | 16 | (1 << 7))});
    draw({colourWord(0x7C, 128, 128, 128), xy(60, 20), uvWord(0, 0, clutWord(512, clutY))});
    draw({e1(12 | 16 | (2 << 7))});
    draw({colourWord(0x7C, 128, 128, 128), xy(100, 20), uvWord(0, 0, 0)});
    // A polygon names its page and CLUT itself.
    draw({colourWord(0x2C, 128, 128, 128), xy(140, 20), uvWord(0, 0, clutWord(clutX, clutY)), xy(156, 20),
          uvWord(16, 0, 10 | 16), xy(140, 36), uvWord(0, 16, 0), xy(156, 36), uvWord(16, 16, 0)});
    finishFrame();
    for (int v = 0; v < 16; v += 3) {
        for (int u = 0; u < 16; ++u) {
            const uint16_t c4 = clut4(u), c8 = clut8((u * 16 + v) & 255), d = direct(u, v);
            for (int x : {20, 140})
                EXPECT_RGB_NEAR(at(x + u, 20 + v), modulated(c4 & 31, 128), modulated((c4 >> 5) & 31, 128),
                                modulated(c4 >> 10, 128), 1)
                    << "4-bit at " << x << " u=" << u << " v=" << v;
            EXPECT_RGB_NEAR(at(60 + u, 20 + v), modulated(c8 & 31, 128), modulated((c8 >> 5) & 31, 128),
                            modulated((c8 >> 10) & 31, 128), 1)
                << "8-bit u=" << u << " v=" << v;
            EXPECT_RGB_NEAR(at(100 + u, 20 + v), modulated(d & 31, 128), modulated((d >> 5) & 31, 128),
                            modulated(d >> 10, 128), 1)
                << "15-bit u=" << u << " v=" << v;
        }
    }
}

// A wide render size shows the 4:3 display centred at its proportions: at
// 640 x 360 the 320 x 240 display is 480 x 360 from column 80, for draws,
// clipped draws and clears alike.
TEST_F(DrawTextured, WideRenderSizeKeepsTheDisplayAtFourToThree) {
    GR_SetRenderSize(640, 360);
    writeTextures();
    beginFrame(0, 0, 40);
    draw({colourWord(0x60, 255, 0, 0), xy(0, 0), xy(160, 120)});
    draw({e1(12 | (2 << 7))});
    draw({colourWord(0x7C, 128, 128, 128), xy(160, 120), uvWord(0, 0, 0)});
    // Clipped to (240, 0)-(319, 239): the right quarter.
    draw({0xE3000000u | 240, 0xE4000000u | 319 | (239 << 10)});
    draw({colourWord(0x60, 0, 255, 0), xy(200, 200), xy(120, 40)});
    finishFrame();
    ASSERT_EQ(pixels_.size(), 640u * 360 * 4);
    // Display x maps to 80 + 1.5 x, display y to 1.5 y.
    EXPECT_RGB_NEAR(at(80, 0), untextured(255), 0, 0, 0);
    EXPECT_RGB_NEAR(at(319, 179), untextured(255), 0, 0, 0);
    EXPECT_RGB_NEAR(at(320, 179), 0, 0, 40, 0);
    EXPECT_RGB_NEAR(at(79, 0), 0, 0, 40, 0);
    for (int u : {0, 5, 15}) {
        const uint16_t d = direct(u, 10);
        // The first target pixel whose centre lies inside texel (u, 10).
        const int x = 80 + ((160 + u) * 3 + 1) / 2, y = (120 + 10) * 3 / 2;
        EXPECT_RGB_NEAR(at(x, y), modulated(d & 31, 128), modulated((d >> 5) & 31, 128), modulated(d >> 10, 128), 1)
            << u;
    }
    EXPECT_RGB_NEAR(at(80 + 240 * 3 / 2 + 1, 300), 0, untextured(255), 0, 0);
    EXPECT_RGB_NEAR(at(80 + 240 * 3 / 2 - 2, 300), 0, 0, 40, 0); // left of the clip
    // The area ends before x2 (319): display x 318 is its last column.
    EXPECT_RGB_NEAR(at(557, 300), 0, untextured(255), 0, 0);
    EXPECT_RGB_NEAR(at(560, 300), 0, 0, 40, 0);
}

// A clear of part of an off-screen target covers the rows it names,
// counted from the area's top as VRAM counts them: not the rows mirrored
// about the area's middle.
TEST_F(DrawTextured, PartialClearsOfAnOffScreenAreaLandOnTheirOwnRows) {
    const Vantr_DrawEnv off = offScreenArea(64, 64);
    const Vantr_DrawEnv on = onScreen();
    beginFrame();
    Vantr_ApplyDrawEnv(&off);
    draw({colourWord(0x68, 255, 0, 0), xy(60, 60)}); // one red dot: the target is now the area
    GR_FlushScene();
    GR_Clear(8, 4, 16, 8, 0, 0, 255);  // blue over rows 4 to 11, columns 8 to 23
    GR_Clear(40, 50, 8, 6, 0, 255, 0); // green over rows 50 to 55, columns 40 to 47
    Vantr_ApplyDrawEnv(&on);
    draw({colourWord(0x68, 0, 255, 0), xy(0, 0)}); // back on-screen: copies the target out
    finishFrame();

    const std::vector<uint8_t> rg = vramTextureBytes();
    auto word = [&](int x, int y) {
        const size_t i = (static_cast<size_t>(256 + y) * 1024 + 512 + x) * 2;
        return static_cast<uint16_t>((rg[i] | (rg[i + 1] << 8)) & 0x7FFF);
    };
    const uint16_t grey = rgb15(16, 16, 16), blue = rgb15(0, 0, 31), green = rgb15(0, 31, 0);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            uint16_t want = grey;
            if (x >= 8 && x < 24 && y >= 4 && y < 12) want = blue;
            if (x >= 40 && x < 48 && y >= 50 && y < 56) want = green;
            if (x == 60 && y == 60) want = rgb15(31, 0, 0);
            ASSERT_EQ(word(x, y), want) << "area column " << x << ", row " << y;
        }
    }
}

// An off-screen drawing area that is not square keeps its own height.
TEST_F(DrawTextured, OffScreenAreaWiderThanHighKeepsItsRows) {
    const Vantr_DrawEnv off = offScreenArea(64, 16);
    const Vantr_DrawEnv on = onScreen();
    for (int pass = 0; pass < 3; ++pass) {
        beginFrame();
        Vantr_ApplyDrawEnv(&off);
        draw({colourWord(0x60, 255, 0, 0), xy(0, 12), xy(8, 4)}); // the bottom four rows
        Vantr_ApplyDrawEnv(&on);
        draw({colourWord(0x68, 0, 255, 0), xy(0, 0)});
        finishFrame();
    }
    EXPECT_EQ(Vantr_VRAM[256 + 12][512 + 0], rgb15(31, 0, 0));
    EXPECT_EQ(Vantr_VRAM[256 + 15][512 + 7], rgb15(31, 0, 0));
    EXPECT_EQ(Vantr_VRAM[256 + 11][512 + 0], rgb15(16, 16, 16));
    EXPECT_EQ(Vantr_VRAM[256 + 0][512 + 0], rgb15(16, 16, 16));
    EXPECT_EQ(Vantr_VRAM[256 + 16][512 + 0], 0);
}

} // namespace

namespace {

// The dither pattern: a 4 x 4 matrix of offsets by window pixel (columns
// from the left, rows from the bottom), on gouraud polygons always and on
// textured polygons when the page word's bit 9 or the drawing environment's
// dither flag asks for it; flat untextured primitives and sprites never.
TEST_F(DrawTextured, DitherFollowsTheMatrixAndItsSwitches) {
    static const int M[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    // One 15-bit texel of (16, 16, 16) everywhere in page 12.
    loadImage(768, 0, 16, 16, std::vector<uint16_t>(256, rgb15(16, 16, 16)));
    const int grey = untextured(128);
    const int texel = modulated(16, 128);
    struct Case {
        const char* what;
        uint8_t envDither;
        std::vector<uint32_t> words;
        int base;
        bool dithered;
    };
    const uint32_t page = 12 | (2 << 7);
    const Case cases[] = {
        {"gouraud",
         0,
         {colourWord(0x38, 128, 128, 128), xy(0, 0), colourWord(0, 128, 128, 128), xy(32, 0),
          colourWord(0, 128, 128, 128), xy(0, 32), colourWord(0, 128, 128, 128), xy(32, 32)},
         grey,
         true},
        {"flat", 1, {colourWord(0x28, 128, 128, 128), xy(0, 0), xy(32, 0), xy(0, 32), xy(32, 32)}, grey, false},
        {"textured, page bit 9",
         0,
         {colourWord(0x2C, 128, 128, 128), xy(0, 0), uvWord(0, 0, 0), xy(32, 0), uvWord(15, 0, page | (1 << 9)),
          xy(0, 32), uvWord(0, 15, 0), xy(32, 32), uvWord(15, 15, 0)},
         texel,
         true},
        {"textured, environment",
         1,
         {colourWord(0x2C, 128, 128, 128), xy(0, 0), uvWord(0, 0, 0), xy(32, 0), uvWord(15, 0, page), xy(0, 32),
          uvWord(0, 15, 0), xy(32, 32), uvWord(15, 15, 0)},
         texel,
         true},
        {"textured, neither",
         0,
         {colourWord(0x2C, 128, 128, 128), xy(0, 0), uvWord(0, 0, 0), xy(32, 0), uvWord(15, 0, page), xy(0, 32),
          uvWord(0, 15, 0), xy(32, 32), uvWord(15, 15, 0)},
         texel,
         false},
        {"sprite", 1, {colourWord(0x7C, 128, 128, 128), xy(0, 0), uvWord(0, 0, 0)}, texel, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setEnvironments(W, H, static_cast<uint16_t>(page), c.envDither);
        beginFrame();
        draw(c.words);
        finishFrame();
        for (int y = 4; y < 8; ++y) {
            for (int x = 4; x < 8; ++x) {
                const int offset = c.dithered ? M[x % 4][(H - 1 - y) % 4] : 0;
                EXPECT_RGB_NEAR(at(x, y), c.base + offset, c.base + offset, c.base + offset, 0) << x << "," << y;
            }
        }
    }
}

} // namespace

namespace {

// A 32 x 32 block of 15-bit texels in page 13 (VRAM x 832) whose neighbours
// always differ: red alternates along u, green along v, blue along both.
int texelR(int u) { return u % 2 ? 28 : 4; }
int texelG(int v) { return v % 2 ? 26 : 6; }
int texelB(int u, int v) { return (u + 2 * v) % 3 * 12 + 3; }

void writeCheckerPage() {
    std::vector<uint16_t> block;
    for (int v = 0; v < 32; ++v)
        for (int u = 0; u < 32; ++u) block.push_back(rgb15(texelR(u), texelG(v), texelB(u, v)));
    loadImage(832, 0, 32, 32, block);
}

// The picture a vertex colour of 128 gives for a sampling point (pu, pv) in
// texel units under bilinear filtering: the four texels around floor(P)
// mixed by the fractional parts of P, each 5-bit channel widened by 8, then
// doubled by the colour 128 (x 256 / 255).
Rgba bilinearExpected(double pu, double pv) {
    const int u = static_cast<int>(std::floor(pu)), v = static_cast<int>(std::floor(pv));
    const double fu = pu - u, fv = pv - v;
    auto mix = [&](double c00, double c10, double c01, double c11) {
        const double c = (c00 * (1 - fu) + c10 * fu) * (1 - fv) + (c01 * (1 - fu) + c11 * fu) * fv;
        return static_cast<int>(std::lround(c * 8 * 256 / 255));
    };
    return {mix(texelR(u), texelR(u + 1), texelR(u), texelR(u + 1)),
            mix(texelG(v), texelG(v), texelG(v + 1), texelG(v + 1)),
            mix(texelB(u, v), texelB(u + 1, v), texelB(u, v + 1), texelB(u + 1, v + 1)), 255};
}

class BilinearFiltering : public LayerWindowTest {
protected:
    // Compares a w x h area at (x0, y0) with expect(x, y) (offsets inside the
    // area); lists the first mismatches and their count.
    template <class F>
    ::testing::AssertionResult areaMatches(int x0, int y0, int w, int h, F expect, int tol) const {
        int bad = 0;
        std::ostringstream first;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const Rgba want = expect(x, y);
                const ::testing::AssertionResult r = rgbNear(at(x0 + x, y0 + y), want.r, want.g, want.b, tol);
                if (!r && bad++ < 4) first << "\n  at offset (" << x << ", " << y << "): " << r.message();
            }
        }
        if (bad == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << bad << " of " << w * h << " pixels differ" << first.str();
    }
};

TEST_F(BilinearFiltering, MagnifiedPolygonsBlendTheFourTexelsAroundTheSamplingPoint) {
    // Texels 0..4 stretched over 32 pixels in each direction (8 pixels a
    // texel): pixel x samples at u = (x + 0.5) / 8, never on a texel
    // centre, so every pixel mixes neighbours that differ. Likewise the same
    // region stretched 5 times, with a start of (3, 1).
    writeCheckerPage();
    Vantr_FilteringMode = 1;
    beginFrame(0, 0, 100);
    const uint32_t page = 13 | (2 << 7);
    draw({colourWord(0x2C, 128, 128, 128), xy(0, 0), uvWord(0, 0, 0), xy(32, 0), uvWord(4, 0, page), xy(0, 32),
          uvWord(0, 4, 0), xy(32, 32), uvWord(4, 4, 0)});
    draw({colourWord(0x2C, 128, 128, 128), xy(100, 50), uvWord(3, 1, 0), xy(120, 50), uvWord(7, 1, page), xy(100, 70),
          uvWord(3, 5, 0), xy(120, 70), uvWord(7, 5, 0)});
    finishFrame();
    Vantr_FilteringMode = 0;
    EXPECT_TRUE(areaMatches(
        0, 0, 32, 32, [](int x, int y) { return bilinearExpected((x + 0.5) / 8, (y + 0.5) / 8); }, 2));
    EXPECT_TRUE(areaMatches(
        100, 50, 20, 20, [](int x, int y) { return bilinearExpected(3 + (x + 0.5) / 5, 1 + (y + 0.5) / 5); }, 2));
}

TEST_F(BilinearFiltering, SpritesSampleTexelCentresWhilePolygonsBlendHalves) {
    // With filtering on, a sprite's sampling point moves half a texel up and
    // left, so each pixel centre lands on its texel's corner and shows that
    // texel alone, up to the sprite's edges. A polygon over the same texels
    // at one pixel a texel samples half-way between four texels instead.
    struct Case {
        const char* what;
        uint8_t command;
        int x, y, w, h, u, v;
    };
    const Case sprites[] = {
        {"16 x 16", 0x7C, 20, 20, 16, 16, 2, 3},
        {"8 x 8", 0x74, 60, 20, 8, 8, 5, 0},
        {"variable 11 x 7", 0x64, 80, 20, 11, 7, 1, 6},
    };
    writeCheckerPage();
    Vantr_FilteringMode = 1;
    beginFrame(0, 0, 100);
    draw({e1(13 | (2 << 7))});
    for (const Case& c : sprites) {
        std::vector<uint32_t> words = {colourWord(c.command, 128, 128, 128),
                                       xy(static_cast<float>(c.x), static_cast<float>(c.y)), uvWord(c.u, c.v, 0)};
        if (c.command == 0x64) words.push_back(xy(static_cast<float>(c.w), static_cast<float>(c.h)));
        draw(words);
    }
    draw({colourWord(0x2C, 128, 128, 128), xy(120, 20), uvWord(2, 3, 0), xy(136, 20), uvWord(18, 3, 13 | (2 << 7)),
          xy(120, 36), uvWord(2, 19, 0), xy(136, 36), uvWord(18, 19, 0)});
    finishFrame();
    Vantr_FilteringMode = 0;
    for (const Case& c : sprites) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(areaMatches(
            c.x, c.y, c.w, c.h, [&](int x, int y) { return bilinearExpected(c.u + x, c.v + y); }, 2));
        // Nothing outside the sprite's rectangle.
        for (int x = c.x - 1; x <= c.x + c.w; ++x) {
            EXPECT_RGB_NEAR(at(x, c.y - 1), 0, 0, 100, 0) << x;
            EXPECT_RGB_NEAR(at(x, c.y + c.h), 0, 0, 100, 0) << x;
        }
        for (int y = c.y; y < c.y + c.h; ++y) {
            EXPECT_RGB_NEAR(at(c.x - 1, y), 0, 0, 100, 0) << y;
            EXPECT_RGB_NEAR(at(c.x + c.w, y), 0, 0, 100, 0) << y;
        }
    }
    EXPECT_TRUE(areaMatches(
        120, 20, 16, 16, [](int x, int y) { return bilinearExpected(2 + x + 0.5, 3 + y + 0.5); }, 2));
}

} // namespace
