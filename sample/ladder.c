/* The level's ladder, ledge latch and pole (ladder_routines.s), run once a
 * game frame. Offsets are fixed: tests read them through the status block. */
#include "ladder.h"

void LadderClimb(u32 *ladder), LadderSlide(u32 *ladder), LedgeLatch(u32 *humanoid), PoleSwing(u32 *pole);
void GravityFall(s32 gravity, u32 *body), HumanoidTurn(u32 *humanoid);

static struct {
    u32 ladder[4];    /* 0: +0 climb steps, +4 slide position */
    u32 humanoid[32]; /* 16: +100, +104 velocities, +108 frames +104 stood */
    u32 pole[112];    /* 144: +424 swing timeline */
    u32 body[4];      /* 592: +8 fall speed */
    u32 turning[3][88]; /* 608, 960, 1312: +0 heading, +342 turn rate -6, 6, 1 */
} ladderWorld;

static void setTurnRate(u32 *humanoid, s16 rate) { *(s16 *)((u8 *)humanoid + 342) = rate; }

void LadderFrame(void)
{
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
}
