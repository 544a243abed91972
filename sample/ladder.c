/* The level's ladder, ledge latch and pole (ladder_routines.s), run once a
 * game frame. Offsets are fixed: tests read them through the status block. */
#include "ladder.h"

void LadderClimb(u32 *ladder), LadderSlide(u32 *ladder), LedgeLatch(u32 *humanoid), PoleSwing(u32 *pole);

static struct {
    u32 ladder[4];    /* 0: +0 climb steps, +4 slide position */
    u32 humanoid[32]; /* 16: +100, +104 velocities, +108 frames +104 stood */
    u32 pole[112];    /* 144: +424 swing timeline */
} ladderWorld;

void LadderFrame(void)
{
    gStatus->ladder = (u32)&ladderWorld;
    LadderClimb(ladderWorld.ladder);
    LadderSlide(ladderWorld.ladder);
    LedgeLatch(ladderWorld.humanoid);
    PoleSwing(ladderWorld.pole);
}
