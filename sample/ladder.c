/* The level's ladder, ledge latch and pole (ladder_routines.s), run once a
 * game frame. Offsets are fixed: tests read them through the status block. */
#include "ladder.h"

void LadderClimb(u32*ladder), LadderSlide(u32*ladder), LedgeLatch(u32*humanoid), PoleSwing(u32*pole);
void GravityFall(s32 gravity, u32*body), HumanoidTurn(u32*humanoid), RunningVelocity(u32*body);
void PlatformRestartCount(u32*), PlatformIdleCount(u32*), PlatformSnapshot(u32*), PlatformBob(u32*),
    PlatformTeeterMassX(u32*), PlatformTeeterMassZ(u32*), PlatformTeeterTurnX(u32*), PlatformTeeterTurnZ(u32*);
void DynamicThingStep(u32*), ObstacleOverlap(u32*), ObstacleCollisionStep(u32*), PassengerHold(u32*),
    PlatformFall(u32*), PlatformBobPath(u32*);

/* The descending platform's think routine: what marks a platform as one. */
#define DESCENDING_PLATFORM_THINK 0x80025F08u

static struct {
    u32 ladder[4];        /* 0: +0 climb steps, +4 slide position, +8 frames (2 a frame) */
    u32 humanoid[32];     /* 16: +100, +104 velocities, +108 frames +104 stood */
    u32 pole[112];        /* 144: +424 swing timeline */
    u32 body[4];          /* 592: +8 fall speed */
    u32 turning[3][88];   /* 608, 960, 1312: +0 heading, +342 turn rate -6, 6, 1 */
    u32 platform[64];     /* 1664: the platform parts' (ladder_routines.s) */
    u32 idle[64];         /* 1920: +148 the idle counter, +156 its frames */
    u32 thing[32];        /* 2176: velocity +0..+8, fraction +12, position +16..+24, +28, +32, +124 */
    u32 overlap[4];       /* 2304: gate +0, its sum +4, frames +8 */
    u32 obstacles[4];     /* 2320: the list's head +0, full passes +4, frames +8 */
    u32 obstacle[4][96];  /* 2336 + 384 i: link +0, flags +88, state +356, +368, collisions +372 */
    u32 passenger[3][96]; /* 3872 + 384 i: state +356, support +188, carried +376, frames +380 */
    u32 support[2][8];    /* 5024, 5056: +24 the platform */
    u32 carrier[2][80];   /* 5088, 5408: think +8, velocity +164, busy +304 */
    u32 fall[64];         /* 5728: speed +164, half accel +168, height +184, frames +188,
                           +192 speed steps, +208 the level */
    u32 fallLevel[64];    /* 5984: pull +196 */
    u32 bob[2][80];       /* 6240, 6560: y +208, step +212, weight +216, copy +224,
                           frames +228, moving +304 */
} ladderWorld;

/* The objects the motion, obstacle, passenger and fall routines act on; set
 * once, then the routines alone change them. */
static void setUpMovers(void) {
    static const u32 flags[4] = {0, 0x40, 0x40, 0x40}, states[4] = {10, 30, 13, 6};
    static const u32 passengerStates[3] = {1, 10, 1};
    int i;
    ladderWorld.thing[0] = 5;
    ladderWorld.thing[1] = (u32)-7;
    ladderWorld.thing[2] = 9;
    ladderWorld.thing[3] = 0x8000;
    ladderWorld.overlap[0] = 7;
    ladderWorld.obstacles[0] = (u32)ladderWorld.obstacle[0];
    ladderWorld.obstacles[2] = 1000; /* frame counts apart from each other's */
    for (i = 0; i < 4; ++i) {
        ladderWorld.obstacle[i][0] = i < 3 ? (u32)ladderWorld.obstacle[i + 1] : 0;
        ladderWorld.obstacle[i][88 / 4] = flags[i];
        ladderWorld.obstacle[i][356 / 4] = states[i];
    }
    /* Two platforms: one descending, one rising; passengers 0 and 1 ride
     * the first, 2 the second. */
    for (i = 0; i < 2; ++i) {
        ladderWorld.support[i][24 / 4] = (u32)ladderWorld.carrier[i];
        ladderWorld.carrier[i][8 / 4] = DESCENDING_PLATFORM_THINK;
        ladderWorld.carrier[i][164 / 4] = i == 0 ? (u32)-3 : 3;
    }
    for (i = 0; i < 3; ++i) {
        ladderWorld.passenger[i][356 / 4] = passengerStates[i];
        ladderWorld.passenger[i][188 / 4] = (u32)ladderWorld.support[i < 2 ? 0 : 1];
        ladderWorld.passenger[i][380 / 4] = 2000 + 1000 * i;
    }
    ladderWorld.fall[168 / 4] = 2;
    ladderWorld.fall[208 / 4] = (u32)ladderWorld.fallLevel;
    ladderWorld.fallLevel[196 / 4] = 6;
    ladderWorld.bob[0][212 / 4] = 3;
    ladderWorld.bob[0][304 / 4] = 1;
    ladderWorld.bob[1][212 / 4] = 3;
}

static void setTurnRate(u32* humanoid, s16 rate) { *(s16*)((u8*)humanoid + 342) = rate; }

void LadderFrame(void) {
    gStatus->ladder = (u32)&ladderWorld;
    LadderClimb(ladderWorld.ladder);
    LadderSlide(ladderWorld.ladder);
    LedgeLatch(ladderWorld.humanoid);
    PoleSwing(ladderWorld.pole);
    GravityFall(7, ladderWorld.body);
    setTurnRate(ladderWorld.turning[0], -6);
    setTurnRate(ladderWorld.turning[1], 6);
    setTurnRate(ladderWorld.turning[2], 1);
    HumanoidTurn(ladderWorld.turning[0]);
    HumanoidTurn(ladderWorld.turning[1]);
    HumanoidTurn(ladderWorld.turning[2]);
    /* The player runs (state 10) while its vertical speed is stored, and
     * stands (0) between frames as the level's other code expects; the
     * body's speed is stored too. */
    ((u32*)gPlayer)[356 / 4] = 10;
    RunningVelocity((u32*)gPlayer);
    ((u32*)gPlayer)[356 / 4] = 0;
    RunningVelocity(ladderWorld.body);

    ladderWorld.platform[12 / 4] = 5;   /* angular velocity x */
    ladderWorld.platform[20 / 4] = -7;  /* angular velocity z */
    ladderWorld.platform[52 / 4] = 3;   /* mass */
    ladderWorld.platform[160 / 4] = 10; /* what the snapshot copies */
    ladderWorld.platform[164 / 4] = 20;
    ladderWorld.platform[168 / 4] = 30;
    ladderWorld.platform[124 / 4] = 9; /* the step counter 98 reads */
    PlatformRestartCount(ladderWorld.platform);
    PlatformIdleCount(ladderWorld.idle);
    PlatformSnapshot(ladderWorld.platform);
    PlatformBob(ladderWorld.platform);
    PlatformTeeterMassX(ladderWorld.platform);
    PlatformTeeterMassZ(ladderWorld.platform);
    PlatformTeeterTurnX(ladderWorld.platform);
    PlatformTeeterTurnZ(ladderWorld.platform);

    if (ladderWorld.fallLevel[196 / 4] == 0) setUpMovers();
    DynamicThingStep(ladderWorld.thing);
    ObstacleOverlap(ladderWorld.overlap);
    ObstacleCollisionStep(ladderWorld.obstacles);
    PassengerHold(ladderWorld.passenger[0]);
    PassengerHold(ladderWorld.passenger[1]);
    PassengerHold(ladderWorld.passenger[2]);
    PlatformFall(ladderWorld.fall);
    PlatformBobPath(ladderWorld.bob[0]);
    PlatformBobPath(ladderWorld.bob[1]);
}
