/* The sample's music (see music.h). The instruments are ADPCM sounds in one
 * bank (music_bank.s, written by the build's brackenfold-mkmusic): looping
 * pad, bass and lead waves whose base notes are all G (393.75 Hz for the pad,
 * an octave below for the bass and above for the lead, at pitch 0x1000), a
 * one-shot hi-hat and a one-shot effect. A step of the tune lasts eight
 * vertical blanks; 64 steps make the loop: A minor, F, C and G, four steps a
 * beat. */
#include "music.h"

#define SPU_REG(offset) (*(volatile u16*)(0x1F801C00 + (offset)))
#define VOICE_REG(voice, offset) SPU_REG((voice)*16 + (offset))
#define BANK_ADDRESS 0x2000 /* in sound RAM, above the boot sound at 0x1000 */
#define STEP_VBLANKS 8
#define STEPS 64
#define REST 127

extern const u8 musicBank[];
extern const u32 musicBankSize;
extern const u32 musicInstruments[];

enum { PAD, BASS, LEAD, HAT, EFFECT };

/* Voices: 1 to 3 the pad chord, 4 bass, 5 lead, 6 hi-hat, 12 the effect.
 * The pad, the lead and the effect go through the reverb. */
#define PAD_VOICE 1
#define BASS_VOICE 4
#define LEAD_VOICE 5
#define HAT_VOICE 6
#define EFFECT_VOICE 12
#define REVERB_VOICES ((1u << 1) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 12))

/* The console's "room" reverb: its 32 registers from 0x1F801DC0 on and the
 * size of its work area at the top of sound RAM. */
static const u16 roomReverb[32] = {
    0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80, 0x5800, 0x5300, 0x04D6,
    0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF, 0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000,
};
#define ROOM_REVERB_BYTES 0x26C0

/* Pitch of the 12 semitones above the base note, 0x1000 = the base. */
static const u16 semitones[12] = {4096, 4340, 4598, 4871, 5161, 5468, 5793, 6137, 6502, 6889, 7298, 7732};

/* The chords (semitones from the pad's G) and bass roots (from the bass's
 * G), one for each 16 steps. */
static const signed char chords[4][3] = {{2, 5, 9}, {-2, 2, 5}, {0, 5, 9}, {0, 4, 7}};
static const signed char roots[4] = {-10, -14, -7, -12};
/* The lead, one entry a step (semitones from its G, REST: nothing new). */
static const signed char melody[STEPS] = {
    2,  REST, 5, REST, 9, REST, 7,  5,    2,  REST, REST, REST, 0,  REST, 2,    REST,
    -2, REST, 2, REST, 5, REST, 2,  0,    -2, REST, REST, REST, -5, REST, REST, REST,
    0,  REST, 5, REST, 9, REST, 12, REST, 9,  7,    5,    REST, 4,  REST, 5,    REST,
    7,  REST, 4, REST, 2, REST, 0,  REST, -1, REST, REST, REST, 2,  REST, REST, REST,
};

static u32 lastVblank, vblanksIntoStep, step;

static u16 pitchOf(s32 semis) {
    s32 octave = 0;
    u32 pitch;
    while (semis < 0) semis += 12, octave--;
    while (semis >= 12) semis -= 12, octave++;
    pitch = semitones[semis];
    pitch = octave >= 0 ? pitch << octave : pitch >> -octave;
    return pitch > 0x3FFF ? 0x3FFF : (u16)pitch;
}

static void setVoice(u32 voice, u32 instrument, u16 left, u16 right, u16 adsrLow, u16 adsrHigh) {
    VOICE_REG(voice, 0x0) = left;
    VOICE_REG(voice, 0x2) = right;
    VOICE_REG(voice, 0x6) = (u16)((BANK_ADDRESS + musicInstruments[instrument]) / 8);
    VOICE_REG(voice, 0x8) = adsrLow;
    VOICE_REG(voice, 0xA) = adsrHigh;
}

static void keyOn(u32 mask) {
    SPU_REG(0x188) = (u16)mask;
    SPU_REG(0x18A) = (u16)(mask >> 16);
}

static void keyOff(u32 mask) {
    SPU_REG(0x18C) = (u16)mask;
    SPU_REG(0x18E) = (u16)(mask >> 16);
}

static void playStep(u32 at) {
    const u32 bar = at / 16, beat = at % 16;
    u32 on = 0, off = 0, i;
    if (beat == 0) {
        for (i = 0; i < 3; ++i) VOICE_REG(PAD_VOICE + i, 0x4) = pitchOf(chords[bar][i]);
        on |= 7u << PAD_VOICE;
    }
    if (beat % 4 == 0 || beat % 4 == 3) {
        VOICE_REG(BASS_VOICE, 0x4) = pitchOf(roots[bar] + (beat % 4 == 3 ? 12 : 0));
        on |= 1u << BASS_VOICE;
    } else if (beat % 4 == 2) {
        off |= 1u << BASS_VOICE;
    }
    if (melody[at] != REST) {
        VOICE_REG(LEAD_VOICE, 0x4) = pitchOf(melody[at]);
        on |= 1u << LEAD_VOICE;
    } else if (at > 0 && melody[at - 1] == REST) {
        off |= 1u << LEAD_VOICE;
    }
    if (beat % 4 == 2) on |= 1u << HAT_VOICE;
    if (off) keyOff(off);
    if (on) keyOn(on);
}

void MusicStart(void) {
    const u16 control = SPU_REG(0x1AA) & ~0x0030;
    u32 i;
    /* The bank through the data port, a halfword at a time. */
    SPU_REG(0x1AA) = control | 0x0010;
    SPU_REG(0x1A6) = BANK_ADDRESS / 8;
    for (i = 0; i + 1 < musicBankSize; i += 2) SPU_REG(0x1A8) = (u16)(musicBank[i] | musicBank[i + 1] << 8);

    for (i = 0; i < 32; ++i) SPU_REG(0x1C0 + 2 * i) = roomReverb[i];
    SPU_REG(0x1A2) = (u16)((0x80000 - ROOM_REVERB_BYTES) / 8);
    SPU_REG(0x184) = 0x2000;
    SPU_REG(0x186) = 0x2000;
    SPU_REG(0x198) = (u16)REVERB_VOICES;
    SPU_REG(0x19A) = (u16)(REVERB_VOICES >> 16);
    SPU_REG(0x1AA) = control | 0x0080; /* the reverb writes its work area */

    setVoice(PAD_VOICE + 0, PAD, 0x1000, 0x0A00, 0x288C, 0x1F0C);
    setVoice(PAD_VOICE + 1, PAD, 0x0C00, 0x0C00, 0x288C, 0x1F0C);
    setVoice(PAD_VOICE + 2, PAD, 0x0A00, 0x1000, 0x288C, 0x1F0C);
    setVoice(BASS_VOICE, BASS, 0x1800, 0x1800, 0x18A8, 0x1F0A);
    setVoice(LEAD_VOICE, LEAD, 0x0C00, 0x0E00, 0x106A, 0x1F0B);
    setVoice(HAT_VOICE, HAT, 0x0600, 0x0400, 0x000F, 0x1F08);
    VOICE_REG(HAT_VOICE, 0x4) = 0x1000;
    setVoice(EFFECT_VOICE, EFFECT, 0x2000, 0x2000, 0x000F, 0x1F08);
    VOICE_REG(EFFECT_VOICE, 0x4) = 0x1000;

    step = 0;
    vblanksIntoStep = 0;
    lastVblank = gVblankCounter;
    playStep(step++);
}

void MusicFrame(u32 padPressed) {
    u32 now = gVblankCounter, elapsed = now - lastVblank;
    lastVblank = now;
    /* After a long wait (a movie holds the game) the tune goes on from where
     * it was rather than rushing through the steps it missed. */
    if (elapsed > STEP_VBLANKS) elapsed = STEP_VBLANKS;
    for (vblanksIntoStep += elapsed; vblanksIntoStep >= STEP_VBLANKS; vblanksIntoStep -= STEP_VBLANKS) {
        playStep(step);
        step = (step + 1) % STEPS;
    }
    if (padPressed & 0x8000) keyOn(1u << EFFECT_VOICE);
    /* The boot sound's interrupt handler rewrites the control register. */
    if (!(SPU_REG(0x1AA) & 0x0080)) SPU_REG(0x1AA) |= 0x0080;
}
