/* The player runs with Left and Right, jumps with Cross (the button the
 * bindings file calls "Jump") and falls where the ground ends. Its motion
 * goes through the game's gravity and position-step routines
 * (ladder_routines.s), whose retiming hooks keep its speed per second at
 * every rate. Offsets in the player object (the game's, where the
 * motion trace reads them): +100 velocity x, +124/+128/+132 position,
 * +196 gravity; the steps themselves work on records further in. */
#include "player.h"

void GravityFall(s32 gravity, u32* body);
void DynamicThingStep(u32* thing);

#define PAD_RIGHT 0x0020
#define PAD_LEFT 0x0080
#define PAD_CROSS 0x4000

#define RUN_SPEED 8 /* a frame at the retail rate */
#define JUMP_SPEED 48
#define GRAVITY 4
#define LEDGE_X 600 /* the upper ground spans -600..600 at y 0 */
#define LOWER_FLOOR 300
#define WALL_X 1200

enum {
    VX = 100,
    VZ = 108,
    PX = 124,
    PY = 128,
    PZ = 132,
    GRAV = 196,
    MOVER = 400, /* DynamicThingStep's record: velocity +0..+8, position +16..+24 */
    FALL = 560,  /* GravityFall's record: +8 the vertical speed */
    GROUNDED = 580,
    JUMPS = 584,
    LANDINGS = 588,
    STARTED = 592,
};

#define FIELD(offset) (((s32*)gPlayer)[(offset) / 4])

static s32 floorAt(s32 x) { return x >= -LEDGE_X && x <= LEDGE_X ? 0 : LOWER_FLOOR; }

void PlayerFrame(u32 held, u32 pressed) {
    s32 *mover = &FIELD(MOVER), *fall = &FIELD(FALL);
    const s32 previousX = mover[4];
    s32 x, y, floor;

    if (!FIELD(STARTED)) { /* it starts standing on the ground at 0, 0, 0 */
        FIELD(STARTED) = 1;
        FIELD(GROUNDED) = 1;
    }
    mover[0] = (held & PAD_RIGHT) ? RUN_SPEED : (held & PAD_LEFT) ? -RUN_SPEED : 0;
    FIELD(GRAV) = GRAVITY;
    if (FIELD(GROUNDED) && (pressed & PAD_CROSS)) {
        fall[2] = -JUMP_SPEED;
        FIELD(GROUNDED) = 0;
        FIELD(JUMPS)++;
    }
    if (!FIELD(GROUNDED)) GravityFall(GRAVITY, (u32*)fall);
    mover[1] = FIELD(GROUNDED) ? 0 : fall[2];
    mover[2] = 0;
    DynamicThingStep((u32*)mover);

    x = mover[4];
    y = mover[5];
    if (x > WALL_X) x = WALL_X;
    if (x < -WALL_X) x = -WALL_X;
    if (y > 0 && floorAt(x) == 0) x = previousX; /* the ledge's side is a wall from below */
    floor = floorAt(x);
    if (y >= floor) {
        if (!FIELD(GROUNDED) && fall[2] > 0) FIELD(LANDINGS)++;
        y = floor;
        fall[2] = 0;
        FIELD(GROUNDED) = 1;
    } else {
        FIELD(GROUNDED) = 0; /* in the air, or just off the ledge */
    }
    mover[4] = x;
    mover[5] = y;
    FIELD(VX) = mover[0];
    FIELD(VZ) = 0;
    FIELD(PX) = x;
    FIELD(PY) = y;
    FIELD(PZ) = mover[6];
}
