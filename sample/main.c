/* The sample disc's game: a small program laid out like the retail game.
 *
 * Start-up loads its files through the game's CD routines, builds its front
 * end from "XC/FE_MNU.TXT" and "XC/FE.1", uploads a texture and a sound,
 * installs its callbacks and plays its movie. Each frame then runs the state
 * handler, draws a rotating cube (GTE), a textured quad and the scene of
 * scene.c through DMA ordering tables, queues the swap, waits for its layer
 * in the retail idle loop and calls VSync; the VSync callback flips the display at 30 Hz. */
#include "kernel.h"
#include "retail.h"
#include "text.h"
#include "scene.h"
#include "view.h"
#include "frontend.h"
#include "ladder.h"
#include "player.h"
#include "music.h"

/* --- Small library ------------------------------------------------------- */

void *memcpy(void *to, const void *from, unsigned int n)
{
    u8 *d = to;
    const u8 *s = from;
    while (n--) *d++ = *s++;
    return to;
}

void *memset(void *to, int value, unsigned int n)
{
    u8 *d = to;
    while (n--) *d++ = (u8)value;
    return to;
}

static int upper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

static u32 textLength(const char *s)
{
    u32 n = 0;
    while (s[n]) ++n;
    return n;
}

static char *appendText(char *out, const char *text)
{
    while (*text) *out++ = *text++;
    *out = 0;
    return out;
}

/* Prints "sample: <key>=<value>" (the kernel prints text as it is). */
static void printValue(const char *key, u32 value)
{
    char line[96];
    char *p = appendText(line, "sample: ");
    p = appendText(p, key);
    p = appendText(p, "=");
    appendNumber(p, value);
    printf(line);
}

/* --- CD: the game's routines and the ISO9660 directory ------------------ */

static u8 sectorBuffer[2048 * 4];

static u8 toBcd(u32 value) { return (u8)(((value / 10) << 4) | (value % 10)); }

/* Reads count sectors from lba into destination (whole sectors). */
static int cdReadSectors(u32 lba, u32 count, void *destination)
{
    u8 position[3];
    u8 result[8];
    const u32 sector = lba + 150;
    position[0] = toBcd(sector / 75 / 60);
    position[1] = toBcd(sector / 75 % 60);
    position[2] = toBcd(sector % 75);
    if (CdControl(2, position, result) != 0) return 0; /* Setloc */
    if (CdRead((int)count, destination, 0x80) != 1) return 0;
    while (CdReadSync(1, result) > 0) {
        /* the drive still owes sectors */
    }
    CdReadSync(0, result);
    return CdStatus() == 0;
}

static u32 readLe32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

/* Compares a directory record name ("NAME.EXT;1") with a path component. */
static int nameMatches(const u8 *name, u32 length, const char *component, u32 componentLength)
{
    u32 i;
    for (i = 0; i < length && name[i] != ';'; ++i) {
        if (i >= componentLength || upper(name[i]) != upper(component[i])) return 0;
    }
    return i == componentLength;
}

/* Finds a file by its path ("XC/FE.1"); 0 when it is not on the disc. */
static int findFile(const char *path, u32 *lba, u32 *size)
{
    u32 dirLba, dirSize;
    if (!cdReadSectors(16, 1, sectorBuffer)) return 0;
    if (sectorBuffer[0] != 1 || sectorBuffer[1] != 'C') return 0;
    dirLba = readLe32(sectorBuffer + 156 + 2);
    dirSize = readLe32(sectorBuffer + 156 + 10);
    for (;;) {
        u32 componentLength = 0, sectors, offset = 0;
        int found = 0;
        while (path[componentLength] && path[componentLength] != '/') ++componentLength;
        sectors = (dirSize + 2047) / 2048;
        if (sectors == 0 || sectors > 4) return 0;
        if (!cdReadSectors(dirLba, sectors, sectorBuffer)) return 0;
        while (offset < sectors * 2048) {
            const u8 *record = sectorBuffer + offset;
            if (record[0] == 0) { /* records do not cross sectors */
                offset = (offset / 2048 + 1) * 2048;
                continue;
            }
            if (nameMatches(record + 33, record[32], path, componentLength)) {
                dirLba = readLe32(record + 2);
                dirSize = readLe32(record + 10);
                found = 1;
                break;
            }
            offset += record[0];
        }
        if (!found) return 0;
        if (!path[componentLength]) break;
        path += componentLength + 1;
    }
    *lba = dirLba;
    *size = dirSize;
    return 1;
}

/* Loads a whole file into buffer (capacity bytes, a multiple of 2048). */
static u32 loadFile(int slot, const char *path, u8 *buffer, u32 capacity)
{
    u32 lba, size;
    if (!findFile(path, &lba, &size) || size > capacity) return 0;
    if (!cdReadSectors(lba, (size + 2047) / 2048, buffer)) return 0;
    gStatus->files[slot].lba = lba;
    gStatus->files[slot].size = size;
    gStatus->files[slot].address = (u32)buffer;
    gStatus->fileCount++;
    return size;
}

/* --- Files --------------------------------------------------------------- */

static u8 menuFile[4096];
static u8 labelFile[2048];
static u8 levelFile[2048];
static u8 scenarioFile[2048];

static void countLabels(u32 size)
{
    u32 i, labels = 0;
    for (i = 0; i < size; ++i) {
        if (labelFile[i] == 0 && i > 0 && labelFile[i - 1] != 0) ++labels;
    }
    gStatus->labels = labels;
}

/* The cull pass's reset returns through "jalr zero, ra": the same code in
 * another word, which no widescreen culling patch accepts. */
static void rewriteCullReset(void) { *(volatile u32*)0x8002ADC8 = 0x03E00009; }

/* SCENARIO.DAT: "<name> [<frames>]"; "cull-rewritten" changes the code at
 * once and then plays as "game". */
static void readScenario(u32 size)
{
    u32 i = 0, frames = 0;
    const char* names[SCENARIO_COUNT] = {"game", "break-after", "kernel-boundary", "cd-overread", "cull-rewritten"};
    int which;
    gStatus->scenario = SCENARIO_GAME;
    for (which = 0; which < SCENARIO_COUNT; ++which) {
        u32 n = textLength(names[which]);
        for (i = 0; i < n && i < size && scenarioFile[i] == (u8)names[which][i]; ++i) {
        }
        if (i == n && (i == size || scenarioFile[i] <= ' ')) break;
    }
    if (which == SCENARIO_COUNT) return;
    if (which == SCENARIO_CULL_REWRITTEN) {
        rewriteCullReset();
        return;
    }
    while (i < size && scenarioFile[i] == ' ') ++i;
    while (i < size && scenarioFile[i] >= '0' && scenarioFile[i] <= '9') frames = frames * 10 + (scenarioFile[i++] - '0');
    gStatus->scenario = (u32)which;
    gStatus->scenarioFrames = frames;
}

/* --- Game state ----------------------------------------------------------- */

static GameState gameState;
static Clock gameClock;
static World world;
static Progress progress;
static Player player;
static View view;
static RenderQueue renderQueue;
static Layer sceneLayer, overlayLayer;
static Layer *layers[LAYER_COUNT];
static const LayerClass sceneClass = {{0}, 0x800A03AC};
static const LayerClass overlayClass = {{0}, 0x800A05FC};
static LevelEntry fallbackLevel = {0x1001, 3};

static void stateBoot(void);
static void initRetimeWorld(void);
static void initCamera(void);
void StateInLevel(void);

static void initGame(void)
{
    const u32 *levels = (const u32 *)levelFile;
    gameState.handler = (u32)stateBoot;
    gGameState = (u32)&gameState;
    gClock = (u32)&gameClock;
    /* LEVELS.DAT: "LVLS", count, then {level id, petal count} entries. */
    if (gStatus->files[FILE_LEVELS].size >= 16 && levels[0] == 0x534C564Cu && levels[1] > 0 && levels[1] <= 64) {
        world.levels = (const LevelEntry *)(levels + 2);
        world.levelCount = levels[1];
    } else {
        world.levels = &fallbackLevel;
        world.levelCount = 1;
    }
    gWorld = (u32)&world;
    gProgress = (u32)&progress;
    player.lives = 4;
    gPlayer = (u32)&player;
    gFrameRate = 30;

    sceneLayer.cls = &sceneClass;
    sceneLayer.index = SCENE_LAYER;
    overlayLayer.cls = &overlayClass;
    overlayLayer.index = OVERLAY_LAYER;
    layers[SCENE_LAYER] = &sceneLayer;
    layers[OVERLAY_LAYER] = &overlayLayer;
    view.layers = layers;
    view.waitCounterOffset = 32;
    renderQueue.layerCount = LAYER_COUNT;
    gView = (u32)&view;
    gRenderQueue = (u32)&renderQueue;
    initRetimeWorld();
    initCamera();
}

static u32 padHeld, padPressed;

static void readPad(void)
{
    u32 now = 0;
    if (gPadBuffer[0] == 0 && gPadBuffer[1] == 0x41) now = ~(gPadBuffer[2] | (gPadBuffer[3] << 8)) & 0xFFFF;
    padPressed = now & ~padHeld;
    if (now != padHeld) gStatus->padChanges++;
    padHeld = now;
    gStatus->padHeld = now;
}

static void stateBoot(void)
{
    /* Loading is done before the first frame: go straight into the level,
     * or through the option menu first when the scenario asks for it. */
    gameState.handler = FrontEndScripted() ? (u32)FrontEndFrame : 0x80029C6C;
}

/* Level progress: a petal every two seconds, the next level after the last
 * petal, a dragon every three seconds. */
static void advanceLevel(void)
{
    const u32 frame = gStatus->frame;
    GameTimeStep(&gameClock); /* the clock routine: one tick a step */
    if (frame % 60 == 59) {
        world.petal++;
        if (world.petal >= world.levels[world.levelIndex].petalCount) {
            world.petal = 0;
            world.levelIndex = (world.levelIndex + 1) % world.levelCount;
            world.levelSlot = (world.levelSlot + 1) % 3;
        }
    }
    if (frame % 90 == 89) {
        progress.bytes[377]++;
        progress.bytes[42 + 16 * (world.levelIndex % 5 * 3)]++;
    }
    if (frame % 900 == 899 && player.lives > 1) player.lives--;
}

/* --- Sound ---------------------------------------------------------------- */

#define SPU_REG(offset) (*(volatile u16 *)(0x1F801C00 + (offset)))
#define SOUND_ADDRESS 0x1000

/* Two ADPCM blocks of a square wave; the second loops back to the first. */
static u32 soundBlocks[8];

static void soundDmaDone(void) { gStatus->soundDmaCalls++; }

static void soundIrq(void)
{
    gStatus->soundIrqCalls++;
    SPU_REG(0x1AA) = 0xC000; /* one interrupt is enough: disarm it */
}

static void initSound(void)
{
    u8 *block = (u8 *)soundBlocks;
    int i;
    for (i = 0; i < 32; ++i) block[i] = 0;
    block[0] = 0x00;              /* shift 0, filter 0 */
    block[1] = 0x04;              /* loop start */
    for (i = 2; i < 9; ++i) block[i] = 0x77;
    for (i = 9; i < 16; ++i) block[i] = 0x88;
    block[16] = 0x00;
    block[17] = 0x03;             /* loop end, repeat */
    for (i = 18; i < 25; ++i) block[i] = 0x77;
    for (i = 25; i < 32; ++i) block[i] = 0x88;

    gSoundDmaCallback = (u32)soundDmaDone;
    gSoundIrqCallback = (u32)soundIrq;
    SPU_REG(0x1AA) = 0xC000;                /* on, unmuted */
    SPU_REG(0x180) = 0x3FFF;                /* main volume */
    SPU_REG(0x182) = 0x3FFF;
    SPU_REG(0x1AC) = 0x0004;
    SPU_REG(0x1A6) = SOUND_ADDRESS / 8;     /* transfer address */
    SPU_REG(0x1AA) = 0xC020;                /* DMA write */
    *(volatile u32 *)0x1F8010C0 = (u32)soundBlocks & 0xFFFFFF;
    *(volatile u32 *)0x1F8010C4 = (1u << 16) | 8;
    *(volatile u32 *)0x1F8010C8 = 0x01000201;
    SPU_REG(0x1A4) = SOUND_ADDRESS / 8;     /* interrupt at the sound's start */
    SPU_REG(0x1AA) = 0xC040;                /* on, interrupt armed */
}

static void keyOnVoice(void)
{
    SPU_REG(0x000) = 0x2000;                /* voice 0 volume */
    SPU_REG(0x002) = 0x2000;
    SPU_REG(0x004) = 0x0600;                /* pitch */
    SPU_REG(0x006) = SOUND_ADDRESS / 8;
    SPU_REG(0x008) = 0x000F;                /* fast attack, full sustain */
    SPU_REG(0x00A) = 0x1FCE;                /* a linear release of 0.74 s */
    SPU_REG(0x188) = 0x0001;                /* key on */
}

static void keyOffVoice(void) { SPU_REG(0x18C) = 0x0001; }

/* --- Graphics -------------------------------------------------------------- */

#define GP0 (*(volatile u32 *)0x1F801810)
#define GP1 (*(volatile u32 *)0x1F801814)
#define OT_LENGTH 64
#define PRIM_WORDS 1024

static u32 orderingTables[2][OT_LENGTH];
static u32 primitives[2][PRIM_WORDS];
static u32 primitiveUsed;
static u32 drawBuffer;
static u16 texture[16 * 16];

static void clearOrderingTable(u32 *ot)
{
    *(volatile u32 *)0x1F8010E0 = (u32)&ot[OT_LENGTH - 1] & 0xFFFFFF;
    *(volatile u32 *)0x1F8010E4 = OT_LENGTH;
    *(volatile u32 *)0x1F8010E8 = 0x11000002;
}

/* Links a primitive of n words into the ordering table at depth z. */
static u32 *addPrimitive(u32 *ot, u32 z, u32 n)
{
    u32 *p;
    if (primitiveUsed + n + 1 > PRIM_WORDS) return 0;
    if (z >= OT_LENGTH) z = OT_LENGTH - 1;
    p = &primitives[drawBuffer][primitiveUsed];
    primitiveUsed += n + 1;
    p[0] = (n << 24) | (ot[z] & 0xFFFFFF);
    ot[z] = (u32)p & 0xFFFFFF;
    return p + 1;
}

static void initGraphics(void)
{
    int i;
    GP1 = 0x00000000; /* reset */
    GP1 = 0x06C60260; /* horizontal range */
    GP1 = 0x07042018; /* vertical range */
    GP1 = 0x08000001; /* 320 x 240, 15-bit */
    GP1 = 0x05000000; /* display start */
    GP1 = 0x03000000; /* display on */
    /* A 16 x 16 checker texture at (640, 0), sent by a block DMA. */
    for (i = 0; i < 256; ++i) texture[i] = (((i >> 2) ^ (i >> 6)) & 1) ? 0x7FFF : 0x001F;
    GP0 = 0xA0000000;
    GP0 = (0 << 16) | 640;
    GP0 = (16 << 16) | 16;
    *(volatile u32 *)0x1F8010A0 = (u32)texture & 0xFFFFFF;
    *(volatile u32 *)0x1F8010A4 = (8u << 16) | 16;
    *(volatile u32 *)0x1F8010A8 = 0x01000201;
}

/* GTE access. Moves to the GTE are followed by two instructions before a
 * command, and results are read one instruction after the command. */
#define CTC2(value, reg) __asm__ volatile("ctc2 %0, $" #reg : : "r"(value))
#define MTC2(value, reg) __asm__ volatile("mtc2 %0, $" #reg : : "r"(value))
#define MFC2(reg)                                                                                  \
    ({                                                                                             \
        u32 value_;                                                                                \
        __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(value_));                             \
        value_;                                                                                    \
    })
#define COP2(command) __asm__ volatile("nop\n\tnop\n\t.word %0\n\tnop\n\tnop" : : "i"(0x4A000000 | (command)))
#define GTE_RTPT 0x0280030
#define GTE_NCLIP 0x1400006
#define GTE_AVSZ3 0x158002D

static const s16 quarterSine[65] = {
    0,    101,  201,  301,  401,  501,  601,  700,  799,  897,  995,  1092, 1189, 1285, 1380, 1474, 1567,
    1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359, 2440, 2520, 2598, 2675, 2751, 2824, 2896, 2967,
    3035, 3102, 3166, 3229, 3290, 3349, 3406, 3461, 3513, 3564, 3612, 3659, 3703, 3745, 3784, 3822, 3857,
    3889, 3920, 3948, 3973, 3996, 4017, 4036, 4052, 4065, 4076, 4085, 4091, 4095, 4096};

/* Sine of angle (256 steps a turn) in 4.12 fixed point. */
static s32 sine(u32 angle)
{
    angle &= 255;
    if (angle < 64) return quarterSine[angle];
    if (angle < 128) return quarterSine[128 - angle];
    if (angle < 192) return -quarterSine[angle - 128];
    return -quarterSine[256 - angle];
}
static s32 cosine(u32 angle) { return sine(angle + 64); }

static const s16 cubeVertices[8][3] = {
    {-64, -64, -64}, {64, -64, -64}, {64, 64, -64}, {-64, 64, -64},
    {-64, -64, 64},  {64, -64, 64},  {64, 64, 64},  {-64, 64, 64},
};
static const u8 cubeFaces[6][4] = {
    {0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 3, 7}, {1, 5, 6, 2}, {4, 5, 1, 0}, {3, 2, 6, 7},
};
static const u32 faceColours[6] = {0x0000C0, 0x00C000, 0xC00000, 0x00C0C0, 0xC000C0, 0xC0C000};
static u32 angleX, angleY;

static void setRotation(void)
{
    /* Seen from the game's camera: its heading turns the cube and the offset. */
    s32 offset[3];
    u32 heading;
    ViewOffset(offset, &heading);
    const s32 sh = sine(heading), ch = cosine(heading);
    const s32 sx = sine(angleX), cx = cosine(angleX), sy = sine(angleY - heading), cy = cosine(angleY - heading);
    /* R = Ry * Rx */
    const s32 m11 = cy, m12 = (sy * sx) >> 12, m13 = (sy * cx) >> 12;
    const s32 m21 = 0, m22 = cx, m23 = -sx;
    const s32 m31 = -sy, m32 = (cy * sx) >> 12, m33 = (cy * cx) >> 12;
    CTC2((m11 & 0xFFFF) | ((u32)m12 << 16), 0);
    CTC2((m13 & 0xFFFF) | ((u32)m21 << 16), 1);
    CTC2((m22 & 0xFFFF) | ((u32)m23 << 16), 2);
    CTC2((m31 & 0xFFFF) | ((u32)m32 << 16), 3);
    CTC2(m33 & 0xFFFF, 4);
    /* The camera looks along -z with its right along -x at heading 0. */
    CTC2((sh * offset[2] - ch * offset[0]) >> 12, 5);
    CTC2(offset[1], 6);
    CTC2((-sh * offset[0] - ch * offset[2]) >> 12, 7);
    CTC2(160 << 16, 24);
    CTC2(120 << 16, 25);
    CTC2(240, 26);
    CTC2(1365, 29);
}

static u32 vertexXy(int v) { return (cubeVertices[v][0] & 0xFFFF) | ((u32)cubeVertices[v][1] << 16); }
static u32 vertexZ(int v) { return cubeVertices[v][2] & 0xFFFF; }

/* One triangle through RTPT; front faces go to the table as flat triangles. */
static void drawTriangle(u32 *ot, int a, int b, int c, u32 colour)
{
    u32 *p, xy0, xy1, xy2, otz;
    s32 winding;
    MTC2(vertexXy(a), 0);
    MTC2(vertexZ(a), 1);
    MTC2(vertexXy(b), 2);
    MTC2(vertexZ(b), 3);
    MTC2(vertexXy(c), 4);
    MTC2(vertexZ(c), 5);
    COP2(GTE_RTPT);
    COP2(GTE_NCLIP);
    winding = (s32)MFC2(24);
    if (winding <= 0) return;
    COP2(GTE_AVSZ3);
    otz = MFC2(7);
    xy0 = MFC2(12);
    xy1 = MFC2(13);
    xy2 = MFC2(14);
    /* Never behind the clear at the far end of the table. */
    p = addPrimitive(ot, otz >> 4 < OT_LENGTH - 1 ? otz >> 4 : OT_LENGTH - 2, 4);
    if (!p) return;
    p[0] = 0x20000000 | colour;
    p[1] = xy0;
    p[2] = xy1;
    p[3] = xy2;
}

/* The scene layer's draw routine: clear, then the cube. */
static __attribute__((noinline)) void drawScene(u32 *ot)
{
    const u32 y = drawBuffer * 240;
    u32 *env = addPrimitive(ot, OT_LENGTH - 1, 7);
    int f;
    if (env) {
        env[0] = 0xE100060A;                          /* texture page (640, 0), 15-bit */
        env[1] = 0xE3000000 | (y << 10);              /* drawing area */
        env[2] = 0xE4000000 | ((y + 239) << 10) | 319;
        env[3] = 0xE5000000 | (y << 11);              /* offset */
        env[4] = 0x02302010;                          /* clear */
        env[5] = y << 16;
        env[6] = (240 << 16) | 320;
    }
    setRotation();
    for (f = 0; f < 6; ++f) {
        drawTriangle(ot, cubeFaces[f][0], cubeFaces[f][1], cubeFaces[f][2], faceColours[f]);
        drawTriangle(ot, cubeFaces[f][0], cubeFaces[f][2], cubeFaces[f][3], faceColours[f]);
    }
}

/* The overlay layer's draw routine: a textured quad in a corner. */
static __attribute__((noinline)) void drawOverlay(u32 *ot)
{
    u32* p;
    if (!ViewTakeHud()) return; /* the HUD routine did not run */
    SceneDraw(ot, addPrimitive);
    p = addPrimitive(ot, 0, 9);
    if (!p) return;
    p[0] = 0x2C808080;
    p[1] = (16 << 16) | 16;
    p[2] = 0x00000000;                 /* CLUT 0, uv (0, 0) */
    p[3] = (16 << 16) | 48;
    p[4] = (0x010A << 16) | 0x000F;    /* texture page, uv (15, 0) */
    p[5] = (48 << 16) | 16;
    p[6] = 0x0F00;                     /* uv (0, 15) */
    p[7] = (48 << 16) | 48;
    p[8] = 0x0F0F;                     /* uv (15, 15) */
}

RETAIL_AT(800A03AC) void SceneLayerDraw(Layer *layer, u32 *ot)
{
    (void)layer;
    drawScene(ot);
}

RETAIL_AT(800A05FC) void OverlayLayerDraw(Layer *layer, u32 *ot)
{
    (void)layer;
    drawOverlay(ot);
}

/* --- Callbacks, movie, fade, memory card ------------------------------------ */

static void drawSyncDone(void)
{
    gStatus->drawSyncCalls++;
    renderQueue.current = 0;
}

static void vsyncTick(void) { gStatus->vsyncTicks++; }

RETAIL_AT(8002BBF0) int MovieRequest(int channel, const char *path)
{
    u32 i;
    (void)channel;
    for (i = 0; i < 63 && path[i]; ++i) gStatus->moviePath[i] = path[i];
    gStatus->moviePath[i] = 0;
    return 1;
}

RETAIL_AT(8002C178) void FadeToBlack(int frames) { gStatus->fade = (u32)frames; }

static void playMovie(void)
{
    u32 lba, size;
    if (!findFile("FE/MOVIES/SAMPLE.STR", &lba, &size)) {
        printf("sample: movie missing");
        return;
    }
    /* The boot sound fades out with the picture: nothing of it is left to
     * come back after the movie. */
    keyOffVoice();
    FadeToBlack(16);
    MoviePlay("\\FE\\MOVIES\\SAMPLE.STR;1");
    gStatus->movieResult = 1;
}

static u32 saveData[32];

static void saveGame(void)
{
    int fd;
    saveData[0] = 0x56415342; /* "BSAV" */
    saveData[1] = world.levelIndex;
    saveData[2] = world.petal;
    saveData[3] = progress.bytes[377];
    saveData[4] = gStatus->frame;
    fd = CardOpen("bu00:BRACKENFOLD", 0x00010200);
    if (fd < 0) {
        gStatus->cardResult = 0xFFFFFFFF;
        printf("sample: memory card save failed");
        return;
    }
    gStatus->cardResult = CardWrite(fd, saveData, sizeof saveData) == 0 ? 1 : 0xFFFFFFFF;
    CardClose(fd);
    printValue("memory card save", gStatus->cardResult == 1);
}

/* --- Frames ----------------------------------------------------------------- */

/* --- Game logic at retail addresses --------------------------------------- */

static RetimeWorld retimeWorld;

static const ObjectRoutine thinkRoutines[THINK_ROWS] = {
    DestructibleThink, GeneratorThink, EnemyGeneratorThink, ThrowingGeneratorThink, CollectibleThink,
    ExplosiveThink, DynamicObstacleThink, BlastThink, TrapdoorThink, PushableThink, DoorThink,
    0 /* conveyor */, KicknrollThink, KnockdownThink, CrusherThink, LauncherThink, PendulumThink,
    LadderThink, HudAnimTextOverlay, HudTallyUpdate, WorldEffect, FlyingWorldEffect, UntouchableThink,
};

static const ObjectRoutine timerRoutines[TIMER_COUNT] = {
    PlayerCollapseTimer, PlayerPoleSwingTimer, PlayerSlopeSlideTimer, HumanoidCollapseTimer,
    HumanoidGotHitTimer, HumanoidBackGrabTimer, HumanoidPauseTimer, BehaviourBackoffTimer,
    BehaviourBackoutTimer, BehaviourComplexAttackIndex, BehaviourNavigateEnemiesTimer, HudTtliveCountdown,
    BehaviourNavigateWorldHold, MorvoStompCounter, BossCollapseTimer, 0 /* Selka's missiles */,
    MorvoDmsTimer, MorvoDmsChargeTimer, IvroDmsRecoveryTimer, IvroDmsAttackTimer, HenchmanEngageDelay,
};

static const ObjectRoutine callSteps[] = {
    VramAnimationStep, AnimationEffectsStep, GameplayEffectsStep, SceneAnimationStep, HudDisplayStep,
    ScoreStep, WorldStep, MenuColourPulseStep, CbvEffectStep,
};

static void initRetimeWorld(void)
{
    RetimeWorld *w = &retimeWorld;
    int i;
    for (i = 0; i < TIMER_COUNT; ++i) {
        w->timers[i][0] = 1000;
        w->timers[i][1] = 1000;
    }
    w->fade[0] = 2; /* step */
    w->fade[4] = 1; /* fading */
    w->stack[136 / 4] = 5;
    w->stack[156 / 4] = 7;
    w->platform[24 / 4] = 4096;
    w->platform[184 / 4] = 3;
    gStatus->retimeWorld = (u32)w;
}

/* Every routine once a frame, the clock's first: it decides the frame. */
static void retimeFrame(void)
{
    RetimeWorld *w = &retimeWorld;
    u32 i;
    w->frames++;
    for (i = 0; i < THINK_ROWS; ++i) {
        if (i == THINK_CONVEYOR) ConveyorThink(w->think[i], w->think[i][1] + 1);
        else thinkRoutines[i](w->think[i]);
    }
    ConveyorCollisionHold(w->collisionHold);
    for (i = 0; i < sizeof callSteps / sizeof callSteps[0]; ++i) callSteps[i](w->calls);
    for (i = 0; i < TIMER_COUNT; ++i) {
        if (i == TIMER_SELKA_MISSILES) SelkaMissileCounter(w->timers[i], w->timers[i][0]);
        else timerRoutines[i](w->timers[i]);
    }
    SelkaRetargetCounter(w->retarget);
    FullscreenFade(w->fade);
    /* A tilt speed that differs from frame to frame, kept at +28 too: the
     * damping leaves (tilt x damping) >> 12 at +24. */
    w->platform[28 / 4] = 4096 + (w->frames & 7) * 64;
    w->platform[24 / 4] = w->platform[28 / 4];
    PlatformThink(w->platform);
    StackTimeline(w->stack);
    StackSound(w->stack);
    ArrowBob(w->arrow);
    PushableCollisionHold(w->pushable);
}

/* Screen culling over a few objects of the level; the drawn ones are counted.
 * Some lie just off the left or right edge, so a wider screen draws them. */
#define XY(x, y) (((u32)(y) << 16) | ((u32)(x) & 0xFFFF))
static const u32 cullBlocks[11][4] = {
    {XY(-20, 10), XY(-30, 10), XY(-20, 40), XY(-30, 40)},  /* just left: one a kind */
    {XY(-25, 50), XY(-35, 50), XY(-25, 80), XY(-35, 80)},
    {XY(-15, 90), XY(-40, 90), XY(-15, 120), XY(0, 0)},
    {XY(-10, 130), XY(-20, 130), XY(-10, 160), XY(0, 0)},
    {XY(520, 10), XY(530, 10), XY(520, 40), XY(530, 40)},  /* just right */
    {XY(540, 50), XY(550, 50), XY(540, 80), XY(550, 80)},
    {XY(515, 90), XY(525, 90), XY(515, 120), XY(0, 0)},
    {XY(560, 130), XY(570, 130), XY(560, 160), XY(0, 0)},
    {XY(100, 10), XY(140, 10), XY(100, 50), XY(140, 50)},  /* on the screen */
    {XY(300, 60), XY(340, 60), XY(300, 100), XY(0, 0)},
    {XY(2000, 10), XY(2040, 10), XY(2000, 50), XY(2040, 50)}, /* far right */
};
static const u32 cullModels[4] = {XY(-30, 100), XY(530, 100), XY(200, 100), XY(200, -10)};
static const s16 cullSpheres[4][2] = {{-40, 10}, {540, 10}, {256, 30}, {-400, 10}};
static const s16 cullVisibility[4] = {-10, 515, 300, 3000};

/* One block a left-edge vertex test (routine, vertex): only that vertex lies
 * just left of the screen, the others far left, so the block shows on a wide
 * screen only through that vertex's test. */
static const u8 oneVertexBlocks[14][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2},
                                          {1, 3}, {2, 0}, {2, 1}, {2, 2}, {3, 0}, {3, 1}, {3, 2}};

static void screenCull(void)
{
    typedef int (*LeftTest)(const u32 *);
    static const LeftTest leftTests[4] = {BlockLeftCulledQuad, BlockLeftCulledQuadLit, BlockLeftCulledTri,
                                          BlockLeftCulledTriLit};
    u32 i, drawn = 0;
    ScreenCullClear(&gStatus->drawn);
    for (i = 0; i < 11; ++i) {
        if (!BlockRightCulled(cullBlocks[i]) && !leftTests[i % 4](cullBlocks[i])) ++drawn;
    }
    for (i = 0; i < 14; ++i) {
        u32 block[4], v;
        for (v = 0; v < 4; ++v) block[v] = XY(v == oneVertexBlocks[i][1] ? -20 : -600, 200 + 4 * i);
        if (!BlockRightCulled(block) && !leftTests[oneVertexBlocks[i][0]](block)) ++drawn;
    }
    for (i = 0; i < 4; ++i) {
        if (!ModelCulled(cullModels[i])) ++drawn;
        if (!SphereRightCulled(cullSpheres[i][0], cullSpheres[i][1]) &&
            !SphereLeftCulled(cullSpheres[i][0], 0x7000u | (u32)cullSpheres[i][1]))
            ++drawn;
        if (BlockVisible(cullVisibility[i])) ++drawn;
    }
    gStatus->drawn = drawn;
}

/* The in-level state: kept small, the game's other code follows it. */
static __attribute__((noinline)) void levelFrame(void);

RETAIL_AT(80029C6C) void StateInLevel(void) { levelFrame(); }

static Camera camera;

/* The ledge routines (ledge_routines.s) and what they work on. */
typedef struct {
    u32 box, facing, handband, clearance, accepted; /* 0 or 1 each */
    s32 contactY;
    s32 recordedY; /* +24: stored by the check */
} LedgeCheck;
void LedgeHumanoid(u32 unused0, u32 unused1, u32 unused2, u32 *humanoid);
void LedgeFacing(s32 dot, s32 facingX, s32 facingZ, const s32 *normal);
void LedgeVerdict(LedgeCheck *check);
void LedgeLetGoFromLatch(u32 *counter);
void LedgeLetGoFromTicket(u32 *counter);

/* Offsets are fixed: tests read them through the status block. */
static struct {
    LedgeCheck check;   /* 0 */
    u32 releases[2];    /* 28: let-go counts, the latch's and the ticket's */
    s32 normal[3];      /* 36 */
    u32 humanoid[128];  /* 48: +356 state, +104 a word the routine counts up */
} ledge;

/* One ledge check a frame with flags that change from frame to frame; a
 * let-go from the latch every fourth frame, from the ticket every sixth. */
static void ledgeFrame(void)
{
    const u32 frame = gStatus->frame;
    LedgeCheck *c = &ledge.check;
    LedgeHumanoid(0, 0, 0, ledge.humanoid);
    ledge.normal[0] = (s32)frame;
    ledge.normal[1] = -4096;
    ledge.normal[2] = 7;
    LedgeFacing(-(s32)frame, 100 + (s32)frame, -200, ledge.normal);
    c->box = frame & 1;
    c->facing = (frame >> 1) & 1;
    c->handband = (frame >> 2) & 1;
    c->clearance = (frame >> 3) & 1;
    c->accepted = frame % 5 == 0;
    c->contactY = -1000 - (s32)frame;
    LedgeVerdict(c);
    if (frame % 4 == 0) LedgeLetGoFromLatch(&ledge.releases[0]);
    if (frame % 6 == 0) LedgeLetGoFromTicket(&ledge.releases[1]);
    gStatus->ledge = (u32)&ledge;
}

static void initCamera(void)
{
    camera.cls = CAMERA_CLASS;
    camera.follow = 1;
    camera.steer = 2;
    camera.target = 0x00C0FFEE;
    camera.flags = 7;
    camera.mode[0] = 1;
    camera.mode[1] = 2;
    camera.mode[2] = 3;
    gCamera = (u32)&camera;
}

/* The game's camera follows the level: it moves on along z every frame while
 * the game steers it. */
static void steerCamera(void)
{
    const s32 z = 1000 + (s32)gStatus->frame * 8;
    if (!camera.follow) return;
    camera.pos[0] = camera.posB[0] = camera.posC[0] = 0;
    camera.pos[1] = camera.posB[1] = camera.posC[1] = -500;
    camera.pos[2] = camera.posB[2] = camera.posC[2] = z;
    camera.angles[1] = 0;
}

static __attribute__((noinline)) void levelFrame(void)
{
    advanceLevel();
    steerCamera();
    ledgeFrame();
    retimeFrame();
    LadderFrame();
    ViewFrame(gStatus->frame);
    screenCull();
    if (ViewWorldStepped()) { /* a held world holds the cube and the scene too */
        SceneStep(padHeld);
        PlayerFrame(padHeld, padPressed);
        angleY += (padHeld & 0x0080) ? 0 : 1;
        angleY += (padHeld & 0x0020) ? 2 : 0;
        angleX += (padHeld & 0x0010) ? 2 : 1;
    }
    if (padPressed & 0x2000) {
        gRumbleDuration = 20;
        gRumbleSmall = 1;
        gRumbleLarge = 0xC0;
    }
    if (gRumbleDuration) {
        gRumbleDuration = gRumbleDuration - 1;
        if (!gRumbleDuration) gRumbleSmall = gRumbleLarge = 0;
    }
    if (gStatus->frame == 20) keyOffVoice();
}

static void drawFrame(void)
{
    u32 *ot = orderingTables[drawBuffer];
    int i;
    primitiveUsed = 0;
    clearOrderingTable(ot);
    for (i = 0; i < LAYER_COUNT; ++i) {
        Layer *layer = layers[i];
        if (layer) ((void (*)(Layer *, u32 *))layer->cls->handler)(layer, ot);
    }
    QueueLayer(&sceneLayer, &ot[OT_LENGTH - 1]);
    QueueSwap(&sceneLayer, drawBuffer * 240);
    drawBuffer ^= 1;
}

static u32 fpsFrames, fpsStart;

static void measureRate(void)
{
    ++fpsFrames;
    if (gVblankCounter - fpsStart >= 60) {
        gMeasuredFps = (u16)fpsFrames;
        fpsFrames = 0;
        fpsStart = gVblankCounter;
    }
}

int main(void)
{
    u32 size, menuSize;
    printf("Brackenfold sample disc: hello from the guest");
    gStatus->magic = SAMPLE_MAGIC;
    CdReset(0);
    CdMode();
    CdSync(0, 0);

    if (loadFile(FILE_SCENARIO, "SCENARIO.DAT", scenarioFile, sizeof scenarioFile) > 0)
        readScenario(gStatus->files[FILE_SCENARIO].size);
    menuSize = loadFile(FILE_MENU, "XC/FE_MNU.TXT", menuFile, sizeof menuFile);
    size = loadFile(FILE_LABELS, "XC/FE.1", labelFile, sizeof labelFile);
    if (size) countLabels(size);
    if (menuSize) FrontEndBuild(menuFile, menuSize, labelFile, size);
    loadFile(FILE_LEVELS, "XC/LEVELS.DAT", levelFile, sizeof levelFile);
    printValue("files", gStatus->fileCount);
    printValue("menu pages", gStatus->menuPages);

    initGame();
    initGraphics();
    SceneInit();
    initSound();
    keyOnVoice();
    MusicStart();
    gDrawSyncCallback = (u32)drawSyncDone;
    SetVsyncCallbackSlot(0, VsyncCallback);
    SetVsyncCallback(vsyncTick);
    playMovie();
    fpsStart = gVblankCounter;

    for (;;) {
        readPad();
        MusicFrame(padPressed);
        ((void (*)(void))gameState.handler)();
        drawFrame();
        DrawSync(0);
        WaitForLayer(SCENE_LAYER);
        VSync(0);
        measureRate();
        gStatus->frame++;
        if (gStatus->frame == 30) saveGame();
        if (gStatus->scenario != SCENARIO_GAME && gStatus->frame >= gStatus->scenarioFrames) {
            if (gStatus->scenario == SCENARIO_KERNEL_BOUNDARY) KernelUnanswered();
            /* More sectors than any disc holds: the host refuses the read. */
            if (gStatus->scenario == SCENARIO_CD_OVERREAD) cdReadSectors(16, 0x200000, scenarioFile);
            __asm__ volatile("break 2");
        }
    }
    return 0;
}
