/* The sample's music: a looping tune on six voices of the sound processor
 * (a pad chord, bass, lead and hi-hat, some through the reverb), and a short
 * effect on its own voice when the player presses square. */
#ifndef BRACKENFOLD_SAMPLE_MUSIC_H
#define BRACKENFOLD_SAMPLE_MUSIC_H

#include "retail.h"

/* Uploads the instruments, sets up the reverb and starts the tune. */
void MusicStart(void);
/* Once per game frame: plays the tune's steps that are due (by the vertical
 * blank counter) and the effect on a square press. */
void MusicFrame(u32 padPressed);

#endif
