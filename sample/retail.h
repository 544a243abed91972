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
#define gCamera GAME_U32(0x800DD734)           /* -> Camera */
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

/* The game's camera. The game steers it while follow (+368) is set; the
 * host's free camera clears it and flies the three position copies. */
typedef struct {
    u32 reserved0[2];
    u32 cls;                  /* +8: 0x800CCCB8 */
    u32 reserved1[4];
    s32 pos[3];               /* +28 */
    u32 reserved2[21];
    s32 posB[3];              /* +124 */
    u32 reserved3[17];
    s32 posC[3];              /* +204 */
    u32 reserved4[21];
    u32 mode[3];              /* +300 */
    u32 reserved5[14];
    u16 follow;               /* +368 */
    u16 steer;                /* +370 */
    u32 target;               /* +372 */
    u32 reserved6;
    u32 angles[3];            /* +380: pitch, yaw, roll */
    u32 reserved7[19];
    u32 detached;             /* +468 */
    u32 flags;                /* +472 */
    u32 reserved8;
} Camera;
#define CAMERA_CLASS 0x800CCCB8u
typedef char cameraLayoutCheck[(__builtin_offsetof(Camera, posC) == 204 && __builtin_offsetof(Camera, mode) == 300 &&
                                __builtin_offsetof(Camera, follow) == 368 && __builtin_offsetof(Camera, angles) == 380 &&
                                __builtin_offsetof(Camera, detached) == 468 && sizeof(Camera) == 480) ? 1 : -1];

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
    u32 retimeWorld;    /* 0xC0 -> RetimeWorld */
    u32 drawn;          /* 0xC4 objects the last screen-cull pass drew */
    u32 ledge;          /* 0xC8 -> the ledge check (main.c), then its humanoid, normal and let-go counts */
    u32 frontEnd;       /* 0xCC -> the front end's frame objects: the title (+52 frames), the menu (+64) */
    u32 ladder; /* 0xD0 -> ladder.c's objects: ladder (+0), humanoid (+16), pole (+144), body (+592), turning (+608),
                   platform (+1664), idle (+1920), movers (+2176.., see ladder.c) */
    u32 sceneObject; /* 0xD4 the steered gem's place (scene.c): x | y << 16 */
} SampleStatus;

#define gStatus ((volatile SampleStatus *)0x800D4000)
#define SAMPLE_MAGIC 0x4D534642u

enum {
    SCENARIO_GAME = 0,
    SCENARIO_BREAK = 1,
    SCENARIO_KERNEL_BOUNDARY = 2,
    SCENARIO_CD_OVERREAD = 3,
    SCENARIO_CULL_REWRITTEN = 4,
    SCENARIO_COUNT = 5
};
enum { FILE_MENU = 0, FILE_LABELS = 1, FILE_LEVELS = 2, FILE_SCENARIO = 3 };

/* The objects of the game logic at retail addresses (retime_routines.s),
 * one set run every game frame. Offsets are fixed: tests read them. */
#define THINK_ROWS 23
#define THINK_CONVEYOR 11
#define TIMER_COUNT 21
typedef struct {
    u32 frames;             /* 0x000 game frames that ran the logic */
    u32 reserved[3];
    u32 think[THINK_ROWS][4]; /* 0x010 by row: +0 the think count (conveyor: +4) */
    u32 collisionHold[4];   /* 0x180 +8 frames held */
    u32 calls[12];          /* 0x190 one counter a called routine */
    u32 timers[24][4];      /* 0x1C0 +0 count, +4 restart value, +8 restarts */
    u32 retarget[8];        /* 0x340 Selka: +8 retargets */
    u32 arrow[4];           /* 0x360 +0 bob phase, +4 bobbing up */
    u8 fade[16];            /* 0x370 +0 step, +4 fading, +8 level (word) */
    u32 stack[48];          /* 0x380 +136 step, +140 hit frames, +144 timeline, +156 sound, +160 sounds */
    u32 platform[64];       /* 0x440 +24 tilt speed, +28 it before damping, +184 speed, +188 position,
                               +196 think calls */
    u32 pushable[96];       /* 0x540 +160 held, +164 hold time, +172 free frames, +368 flags */
} RetimeWorld;

typedef void (*ObjectRoutine)(u32 *object);

/* Think routines, in the order of RetimeWorld.think (conveyor at 11). */
void DestructibleThink(u32 *), GeneratorThink(u32 *), EnemyGeneratorThink(u32 *),
    ThrowingGeneratorThink(u32 *), CollectibleThink(u32 *), ExplosiveThink(u32 *),
    DynamicObstacleThink(u32 *), BlastThink(u32 *), TrapdoorThink(u32 *), PushableThink(u32 *),
    DoorThink(u32 *), KicknrollThink(u32 *), KnockdownThink(u32 *), CrusherThink(u32 *),
    LauncherThink(u32 *), PendulumThink(u32 *), LadderThink(u32 *), HudAnimTextOverlay(u32 *),
    HudTallyUpdate(u32 *), WorldEffect(u32 *), FlyingWorldEffect(u32 *), UntouchableThink(u32 *);
void ConveyorThink(u32 *conveyor, u32 position);
void ConveyorCollisionHold(u32 *object);
void MenuFrame(u32 *page);
void TitleFrame(u32 *title);

/* Timers, in the order of RetimeWorld.timers (Selka's missiles at 15). */
#define TIMER_SELKA_MISSILES 15
void PlayerCollapseTimer(u32 *), PlayerPoleSwingTimer(u32 *), PlayerSlopeSlideTimer(u32 *),
    HumanoidCollapseTimer(u32 *), HumanoidGotHitTimer(u32 *), HumanoidBackGrabTimer(u32 *),
    HumanoidPauseTimer(u32 *), BehaviourBackoffTimer(u32 *), BehaviourBackoutTimer(u32 *),
    BehaviourComplexAttackIndex(u32 *), BehaviourNavigateEnemiesTimer(u32 *), HudTtliveCountdown(u32 *),
    BehaviourNavigateWorldHold(u32 *), MorvoStompCounter(u32 *), BossCollapseTimer(u32 *),
    MorvoDmsTimer(u32 *), MorvoDmsChargeTimer(u32 *), IvroDmsRecoveryTimer(u32 *), IvroDmsAttackTimer(u32 *),
    HenchmanEngageDelay(u32 *);
void SelkaMissileCounter(u32 *selka, u32 missilesLeft);
void SelkaRetargetCounter(u32 *selka);

/* The clock and the per-frame calls (a0 = RetimeWorld.calls). */
void GameTimeStep(Clock *clock);
void VramAnimationStep(u32 *), AnimationEffectsStep(u32 *), GameplayEffectsStep(u32 *),
    SceneAnimationStep(u32 *), HudDisplayStep(u32 *), ScoreStep(u32 *), WorldStep(u32 *),
    MenuColourPulseStep(u32 *), CbvEffectStep(u32 *);
void FullscreenFade(u8 *fade);
void PlatformThink(u32 *platform);
void StackTimeline(u32 *stack), StackSound(u32 *stack);
void ArrowBob(u32 *arrow);
void PushableCollisionHold(u32 *pushable);

/* Screen culling (1 = culled, except BlockVisible). */
void ScreenCullClear(volatile u32 *count);
int BlockVisible(s32 x);
int ModelCulled(u32 position);
int SphereRightCulled(s32 x, s32 radius);
int SphereLeftCulled(s32 x, u32 shape);
int BlockRightCulled(const u32 *vertices);
int BlockLeftCulledQuad(const u32 *vertices), BlockLeftCulledQuadLit(const u32 *vertices),
    BlockLeftCulledTri(const u32 *vertices), BlockLeftCulledTriLit(const u32 *vertices);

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
