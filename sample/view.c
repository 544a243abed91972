/* The level's view: the scene is drawn from the game's camera (the object
 * named at 0x800DD734), which looks along -z at heading 0. Its subject, the
 * cube, stands 480 units ahead of the point the game steers its camera to, and moves on only while the world
 * routine runs, so a held world stands still in the picture and a camera
 * flown by someone else shows it from elsewhere. The HUD is what the game's
 * HUD routine queues: a frame whose HUD call was skipped draws none.
 *
 * While the camera is not the game's (its follow halfword at +368 is 0) its
 * place prints as "sample: camera x=.. y=.. z=.. pitch=.. yaw=..", and its
 * saved fields print as "sample: camera fields=..." whenever they change. */
#include "kernel.h"
#include "text.h"
#include "view.h"

static u32 hudQueued;
static s32 subject[3] = {0, -500, 520};
static u32 lastWorldCalls;
static int worldStepped;

/* The game's HUD display routine (its call at 0x8003F664): counts its calls
 * in RetimeWorld.calls and queues the HUD for the frame being built. */
RETAIL_AT(8003F67C) void HudDisplay(u32* calls) {
    calls[4]++;
    hudQueued = 1;
}

int ViewTakeHud(void) {
    const int queued = (int)hudQueued;
    hudQueued = 0;
    return queued;
}

int ViewWorldStepped(void) { return worldStepped; }

void ViewOffset(s32 offset[3], u32* heading) {
    const Camera* c = (const Camera*)gCamera;
    offset[0] = subject[0] - c->pos[0];
    offset[1] = subject[1] - c->pos[1];
    offset[2] = subject[2] - c->pos[2];
    *heading = (c->angles[1] & 0xFFFF) >> 8;
}

static char* put(char* out, const char* text) {
    while (*text) *out++ = *text++;
    *out = 0;
    return out;
}

static char* putHex(char* out, u32 value) {
    int shift;
    for (shift = 28; shift >= 0; shift -= 4) *out++ = "0123456789ABCDEF"[(value >> shift) & 15];
    *out = 0;
    return out;
}

static u32 shownFields[6];
static s32 shownPlace[5];
static int fieldsShown;

static void reportCamera(void) {
    const Camera* c = (const Camera*)gCamera;
    const u32 fields[6] = {c->mode[0], c->mode[1], c->mode[2], c->follow | ((u32)c->steer << 16), c->target, c->flags};
    const s32 place[5] = {c->pos[0], c->pos[1], c->pos[2], (s32)c->angles[0], (s32)c->angles[1]};
    static const char* const names[5] = {" x=", " y=", " z=", " pitch=", " yaw="};
    char line[128];
    char* p;
    int i, changed = !fieldsShown;
    for (i = 0; i < 6; ++i) changed |= fields[i] != shownFields[i];
    if (changed) {
        p = put(line, "sample: camera fields=");
        for (i = 0; i < 6; ++i) {
            if (i) p = put(p, i < 3 ? "," : " ");
            p = putHex(p, fields[i]);
            shownFields[i] = fields[i];
        }
        fieldsShown = 1;
        printf(line);
    }
    if (c->follow) return;
    changed = 0;
    for (i = 0; i < 5; ++i) changed |= place[i] != shownPlace[i];
    if (!changed) return;
    p = put(line, "sample: camera");
    for (i = 0; i < 5; ++i) {
        p = put(p, names[i]);
        p = appendSigned(p, place[i]);
        shownPlace[i] = place[i];
    }
    printf(line);
}

void ViewFrame(u32 frame) {
    const RetimeWorld* w = (const RetimeWorld*)gStatus->retimeWorld;
    const u32 calls = w->calls[6]; /* the world routine's */
    worldStepped = calls != lastWorldCalls;
    lastWorldCalls = calls;
    if (worldStepped) subject[2] = 520 + 8 * (s32)frame;
    reportCamera();
}
