/* The scene over the level: what makes the run look like a game. Everything
 * lies away from the cube in the middle and the checker quad at the top
 * left; the places are fixed (tests read the picture back):
 *   text panel   (20, 196) 96 x 28: "BRACKENFOLD" at (24, 200), "FRAME" and
 *                the frame number at (24, 212), 8 x 8 cells of a 4-bit font
 *   gem          (272, 24), 16 x 16, 15-bit texels
 *   steered gem  x 124..296, y 196..224, starting at (200, 208)
 *   blend bands  rows of 12 lines at y 64, 80, 96, 112 for blend modes 0..3:
 *                an opaque backdrop over x 248..279, a semi-transparent band
 *                over x 264..303 (half over the backdrop, half over the
 *                clear colour); both are quads textured with one 15-bit
 *                texel each, so their colours are exact 15-bit colours
 * The textures: the font at VRAM (768, 0) (page 12, 4-bit, 16 glyphs a row),
 * its CLUT at (768, 32) (entries 8 and 9 are the bands' texels, read through
 * page 12 as 15-bit), the gem at (832, 0) (page 13, 15-bit). */
#include "scene.h"

extern const u8 SceneFont[36][7];
extern const u16 SceneGem[16 * 16];
extern const u16 SceneTextClut[16];

#define DMA_GPU_MADR (*(volatile u32*)0x1F8010A0)
#define DMA_GPU_BCR (*(volatile u32*)0x1F8010A4)
#define DMA_GPU_CHCR (*(volatile u32*)0x1F8010A8)
#define GP0_PORT (*(volatile u32*)0x1F801810)

#define FONT_X 768
#define CLUT_X 768
#define CLUT_Y 32
#define GEM_X 832
#define FONT_WIDTH 32 /* halfwords: 128 texels */
#define FONT_HEIGHT 24

static u32 fontTexture[FONT_WIDTH * FONT_HEIGHT / 2];
static u32 gemTexture[16 * 16 / 2];
static u32 clutTexture[8];
static s32 objectX = 200, objectY = 208;

/* An image to VRAM through a block DMA (whole 16-word blocks, or one block
 * of fewer words), waiting until the channel is done. */
static void upload(const u32* words, u32 x, u32 y, u32 width, u32 height) {
    const u32 count = width * height / 2;
    GP0_PORT = 0xA0000000;
    GP0_PORT = (y << 16) | x;
    GP0_PORT = (height << 16) | width;
    DMA_GPU_MADR = (u32)words & 0xFFFFFF;
    DMA_GPU_BCR = count >= 16 ? ((count / 16) << 16) | 16 : (1u << 16) | count;
    DMA_GPU_CHCR = 0x01000201;
    while (DMA_GPU_CHCR & 0x01000000) {
        /* the transfer runs */
    }
}

void SceneInit(void) {
    u16* font = (u16*)fontTexture;
    u32 g, row, column;
    /* A lit pixel of glyph row r uses CLUT entry 1 + r; the rest is 0. */
    for (g = 0; g < 36; ++g) {
        const u32 left = (g % 16) * 8, top = (g / 16) * 8;
        for (row = 0; row < 7; ++row) {
            for (column = 0; column < 5; ++column) {
                const u32 u = left + column;
                if (SceneFont[g][row] & (0x10 >> column))
                    font[(top + row) * FONT_WIDTH + u / 4] |= (u16)((1 + row) << (4 * (u % 4)));
            }
        }
    }
    for (g = 0; g < 256; ++g) ((u16*)gemTexture)[g] = SceneGem[g];
    for (g = 0; g < 16; ++g) ((u16*)clutTexture)[g] = SceneTextClut[g];
    upload(fontTexture, FONT_X, 0, FONT_WIDTH, FONT_HEIGHT);
    upload(clutTexture, CLUT_X, CLUT_Y, 16, 1);
    upload(gemTexture, GEM_X, 0, 16, 16);
}

void SceneStep(u32 padHeld) {
    if (padHeld & 0x0080) objectX -= 2; /* left */
    if (padHeld & 0x0020) objectX += 2; /* right */
    if (padHeld & 0x0010) objectY -= 2; /* up */
    if (padHeld & 0x0040) objectY += 2; /* down */
    if (objectX < 124) objectX = 124;
    if (objectX > 296) objectX = 296;
    if (objectY < 196) objectY = 196;
    if (objectY > 224) objectY = 224;
    gStatus->sceneObject = (u32)objectX | ((u32)objectY << 16);
}

#define XY(x, y) (((u32)(y) << 16) | ((u32)(x)&0xFFFF))

static u32* text(u32* p, s32 x, s32 y, const char* s) {
    for (; *s; ++s, x += 8) {
        u32 glyph;
        if (*s >= '0' && *s <= '9') glyph = (u32)(*s - '0');
        else if (*s >= 'A' && *s <= 'Z') glyph = (u32)(*s - 'A') + 10;
        else continue;
        *p++ = 0x75000000; /* 8 x 8 sprite, raw texture */
        *p++ = XY(x, y);
        *p++ = (((CLUT_Y << 6) | (CLUT_X / 16)) << 16) | ((glyph / 16 * 8) << 8) | (glyph % 16 * 8);
    }
    return p;
}

/* A quad covered by the single 15-bit texel at (u, CLUT_Y) of page 12;
 * semi-transparent in `mode` when semi. */
static u32* texelQuad(u32* p, u32 semi, u32 mode, s32 x, s32 y, s32 width, s32 height, u32 u) {
    const u32 uv = (CLUT_Y << 8) | u;
    *p++ = semi ? 0x2F000000 : 0x2D000000; /* textured quad, raw texture */
    *p++ = XY(x, y);
    *p++ = uv;
    *p++ = XY(x + width, y);
    *p++ = ((0x10C | (mode << 5)) << 16) | uv; /* page 12, 15-bit */
    *p++ = XY(x, y + height);
    *p++ = uv;
    *p++ = XY(x + width, y + height);
    *p++ = uv;
    return p;
}

static u32* rectangle(u32* p, u32 command, u32 colour, s32 x, s32 y, u32 width, u32 height) {
    *p++ = command | colour;
    *p++ = XY(x, y);
    *p++ = (height << 16) | width;
    return p;
}

void SceneDraw(u32* ot, ScenePrimitiveAllocator allocate) {
    u32 words[200], *p = words, *node, mode, n;
    char counter[12];
    u32 value = gStatus->frame, i;

    *p++ = 0xE1000400; /* no dithering, draw on the display */
    for (mode = 0; mode < 4; ++mode) {
        const s32 y = 64 + (s32)mode * 16;
        p = texelQuad(p, 0, mode, 248, y, 32, 12, 8);
        p = texelQuad(p, 1, mode, 264, y, 40, 12, 9);
    }
    /* Text panel: 15-bit (2, 2, 8); the low bits of each channel set so a
     * slightly darkened flat colour keeps its 15-bit value. */
    p = rectangle(p, 0x60000000, 0x471717, 20, 196, 96, 28);
    *p++ = 0xE100040C; /* page 12, 4-bit */
    p = text(p, 24, 200, "BRACKENFOLD");
    for (i = 0; i < 5; ++i) {
        counter[4 - i] = (char)('0' + value % 10);
        value /= 10;
    }
    counter[5] = 0;
    p = text(p, 24, 212, "FRAME");
    p = text(p, 72, 212, counter);
    *p++ = 0xE100050D; /* page 13, 15-bit */
    *p++ = 0x7D000000; /* 16 x 16 sprite, raw texture */
    *p++ = XY(272, 24);
    *p++ = 0;
    *p++ = 0x7D000000;
    *p++ = XY(objectX, objectY);
    *p++ = 0;

    n = (u32)(p - words);
    node = allocate(ot, 0, n);
    if (!node) return;
    for (i = 0; i < n; ++i) node[i] = words[i];
}
