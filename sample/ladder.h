/* The level's ladder, ledge latch and pole (ladder.c). */
#ifndef BRACKENFOLD_SAMPLE_LADDER_H
#define BRACKENFOLD_SAMPLE_LADDER_H

#include "retail.h"

/* Once a level frame. */
void LadderFrame(void);

#endif
