/* The player (player.c). */
#ifndef BRACKENFOLD_SAMPLE_PLAYER_H
#define BRACKENFOLD_SAMPLE_PLAYER_H

#include "retail.h"

/* Once a level frame while the world steps: the pad's buttons held and those
 * pressed this frame (active high). */
void PlayerFrame(u32 held, u32 pressed);

#endif
