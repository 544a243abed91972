/* The front end's option menu (frontend.c). */
#ifndef BRACKENFOLD_SAMPLE_FRONTEND_H
#define BRACKENFOLD_SAMPLE_FRONTEND_H

#include "retail.h"

/* Builds the pages, items, records and tables from the menu script and the
 * labels, and runs the game's menu routines over every page once. */
void FrontEndBuild(const u8* script, u32 scriptSize, const u8* labels, u32 labelSize);
/* 1 when SCENARIO.DAT asks for the scripted visit of the option menu. */
int FrontEndScripted(void);
/* The front end's state handler: one step of the visit a frame, then the
 * level. */
void FrontEndFrame(void);

#endif
