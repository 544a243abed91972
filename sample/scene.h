/* The scene drawn over the level (scene.c): a title and a frame counter in a
 * 4-bit CLUT font, a 15-bit gem, a second gem the pad steers, and four
 * semi-transparent bands, one per blend mode, half over an opaque backdrop. */
#ifndef BRACKENFOLD_SAMPLE_SCENE_H
#define BRACKENFOLD_SAMPLE_SCENE_H

#include "retail.h"

/* Links n words into the ordering table at depth z (main.c's allocator). */
typedef u32* (*ScenePrimitiveAllocator)(u32* ot, u32 z, u32 n);

void SceneInit(void);        /* uploads the font, its CLUT and the gem */
void SceneStep(u32 padHeld); /* moves the steered gem (pad active high) */
void SceneDraw(u32* ot, ScenePrimitiveAllocator allocate);

#endif
