/* What the level draws from: the game's camera and its HUD (view.c). */
#ifndef BRACKENFOLD_SAMPLE_VIEW_H
#define BRACKENFOLD_SAMPLE_VIEW_H

#include "retail.h"

/* Once a level frame, after the game's steps (frame = gStatus->frame). */
void ViewFrame(u32 frame);
/* 1 when the world routine ran in this level frame. */
int ViewWorldStepped(void);
/* The scene's subject seen from the game's camera: the offset from the
 * camera and the camera's heading in 256 steps a turn. */
void ViewOffset(s32 offset[3], u32* heading);
/* 1 (once) when the game's HUD routine queued the HUD since the last call. */
int ViewTakeHud(void);

#endif
