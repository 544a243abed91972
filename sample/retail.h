/* The retail game's layout as the sample follows it: game variables at their
 * fixed addresses, the routines at fixed addresses (retail_routines.s) and the
 * sample's own status block. */
#ifndef BRACKENFOLD_SAMPLE_RETAIL_H
#define BRACKENFOLD_SAMPLE_RETAIL_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;

/* A C function placed at a fixed address: RETAIL_AT(8002C178) void f(...).
 * The build gives every ".retail.<address>" section its own place. */
#define RETAIL_AT(address) __attribute__((section(".retail." #address), used, noinline))

#define GAME_U32(address) (*(volatile u32 *)(address))
#define GAME_U16(address) (*(volatile u16 *)(address))
#define GAME_U8(address) (*(volatile u8 *)(address))

/* Game variables the host reads or writes. */
#define gDrawSyncCallback GAME_U32(0x800D51A0) /* called after each drawn list */
#define gVblankCounter GAME_U32(0x800D8974)    /* advanced by the host */
#define gSoundDmaCallback GAME_U32(0x800DBF18) /* called after a sound DMA */
#define gSoundIrqCallback GAME_U32(0x800DBF1C) /* called on a sound interrupt */
#define gRumbleDuration GAME_U32(0x800DC9D8)   /* vertical blanks of rumble left */
#define gProgress GAME_U32(0x800DCEE8)         /* -> Progress */
#define gMeasuredFps GAME_U16(0x800DD65C)
#define gGameState GAME_U32(0x800DD668)        /* -> GameState */
#define gRumbleSmall GAME_U8(0x800DD6AC)
#define gRumbleLarge GAME_U8(0x800DD6AD)
#define gPlayer GAME_U32(0x800DD6B4)           /* -> Player */
#define gClock GAME_U32(0x800DD714)            /* -> Clock */
#define gWorld GAME_U32(0x800DD718)            /* -> World */
#define gView GAME_U32(0x800DD780)             /* -> View */
#define gRenderQueue GAME_U32(0x800DD7A0)      /* -> RenderQueue */
#define gFrameRate GAME_U32(0x800DD808)
#define gPadBuffer ((volatile u8 *)0x800DFA30) /* 0: 0 connected, 2..3: buttons, active low */

/* The objects behind those pointers (offsets are the game's). */
typedef struct {
    u32 reserved[7];
    u32 handler; /* +28: the current state's routine */
} GameState;

typedef struct {
    u32 reserved[7];
    u32 ticks; /* +28 */
} Clock;

typedef struct {
    u32 levelId;
    u32 petalCount;
} LevelEntry;

typedef struct {
    u32 reserved0[9];
    const LevelEntry *levels; /* +36 */
    u32 reserved1[4];
    u32 levelCount;           /* +56 */
    u32 levelIndex;           /* +60 */
    u32 reserved2;
    u32 levelSlot;            /* +68 */
    u32 petal;                /* +72 */
} World;

typedef struct {
    u8 bytes[384]; /* +41 + 16k, +42 + 16k per level entry; +377 dragons; +378 gold */
} Progress;

typedef struct {
    u8 reserved[692];
    u32 lives; /* +692: lives + 1 */
} Player;

typedef struct {
    u32 reserved[6];
    u32 handler; /* +24: draw handler */
} LayerClass;

typedef struct Layer {
    u32 reserved0[3];
    u32 state;                /* +12: 1 swap queued (scene), 2 waiting (overlay) */
    u32 index;                /* +16 */
    u32 reserved1[6];
    const LayerClass *cls;    /* +44 */
} Layer;

typedef struct {
    u32 reserved0[4];
    Layer **layers;           /* +16 */
    u32 reserved1[4];
    u32 waitCounterOffset;    /* +36: offset of RenderQueue.waitCounter */
} View;

typedef struct {
    u32 layerCount;           /* +0 */
    u32 reserved[6];
    Layer *current;           /* +28: the layer being drawn */
    u32 waitCounter;          /* +32 */
} RenderQueue;

#define SCENE_LAYER 6
#define OVERLAY_LAYER 7
#define LAYER_COUNT 8

/* The sample's own status, at a fixed address so tests and traces find it. */
typedef struct {
    u32 magic;          /* 0x00 "BFSM" */
    u32 frame;          /* 0x04 frames drawn */
    u32 scenario;       /* 0x08 */
    u32 padHeld;        /* 0x0C pad buttons, active high */
    u32 sinceSwap;      /* 0x10 blanks since the last swap (VSync callback) */
    u32 drawnY;         /* 0x14 the picture to show next (QueueSwap) */
    u32 swaps;          /* 0x18 (VSync callback) */
    u32 drawSyncCalls;  /* 0x1C */
    u32 soundDmaCalls;  /* 0x20 */
    u32 soundIrqCalls;  /* 0x24 */
    u32 vsyncTicks;     /* 0x28 second VSync callback (slot 4) */
    u32 movieResult;    /* 0x2C 1 after the movie call */
    u32 cardResult;     /* 0x30 0 before the save, 1 saved, 0xFFFFFFFF failed */
    u32 fade;           /* 0x34 */
    u32 fileCount;      /* 0x38 files loaded */
    u32 padChanges;     /* 0x3C */
    struct {
        u32 lba, size, address;
    } files[4];         /* 0x40: FE_MNU.TXT, FE.1, LEVELS.DAT, SCENARIO.DAT */
    u32 menuPages;      /* 0x70 */
    u32 menuItems;      /* 0x74 */
    u32 labels;         /* 0x78 */
    u32 scenarioFrames; /* 0x7C */
    char moviePath[64]; /* 0x80 as requested */
} SampleStatus;

#define gStatus ((volatile SampleStatus *)0x800D4000)
#define SAMPLE_MAGIC 0x4D534642u

enum { SCENARIO_GAME = 0, SCENARIO_BREAK = 1, SCENARIO_KERNEL_BOUNDARY = 2 };
enum { FILE_MENU = 0, FILE_LABELS = 1, FILE_LEVELS = 2, FILE_SCENARIO = 3 };

/* Routines the host answers (retail_routines.s). */
void MoviePlayer(void);
int DrawSync(int mode);
int VSync(int mode);
u32 SetVsyncCallback(void (*callback)(void));
u32 SetVsyncCallbackSlot(int slot, void (*callback)(void));
int CdRead(int sectors, void *destination, int mode);
int CdReadSync(int query, u8 *result);
int CdStatus(void);
int CdMode(void);
int CdSync(int mode, u8 *status);
int CdControl(int command, const u8 *parameters, u8 *result);
int CdReset(int mode);

/* The game's own code at fixed addresses. */
int MenuCountItems(void *optionMenu, void *page);
u32 MenuSelectPage(void *page);
int OptionMenuCount(void *optionMenu);
void MoviePlay(const char *path);
int MovieRequest(int channel, const char *path);
int WaitForLayer(int index);
void QueueLayer(Layer *layer, const u32 *orderingTable);
void QueueSwap(Layer *layer, u32 bufferY);
void VsyncCallback(void);
void FadeToBlack(int frames);

#endif
