/* The level's ladder, ledge latch and pole (ladder_routines.s), run once a
 * game frame. Offsets are fixed: tests read them through the status block. */
#include "ladder.h"

void LadderClimb(u32*ladder), LadderSlide(u32*ladder), LedgeLatch(u32*humanoid), PoleSwing(u32*pole);
void GravityFall(s32 gravity, u32*body), HumanoidTurn(u32*humanoid), RunningVelocity(u32*body);
void PlatformRestartCount(u32*), PlatformIdleCount(u32*), PlatformSnapshot(u32*), PlatformBob(u32*),
    PlatformTeeterMassX(u32*), PlatformTeeterMassZ(u32*), PlatformTeeterTurnX(u32*), PlatformTeeterTurnZ(u32*);

static struct {
    u32 ladder[4];      /* 0: +0 climb steps, +4 slide position */
    u32 humanoid[32];   /* 16: +100, +104 velocities, +108 frames +104 stood */
    u32 pole[112];      /* 144: +424 swing timeline */
    u32 body[4];        /* 592: +8 fall speed */
    u32 turning[3][88]; /* 608, 960, 1312: +0 heading, +342 turn rate -6, 6, 1 */
    u32 platform[64];   /* 1664: the platform parts' (ladder_routines.s) */
    u32 idle[64];       /* 1920: +148 the idle counter */
} ladderWorld;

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
}
