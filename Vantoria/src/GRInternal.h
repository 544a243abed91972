// Render-device state shared by the renderer, the shader builder and the
// draw-split code.
#pragma once

#include "Vantoria/Vantoria.h"
#include "VantrGL.h"

#include <SDL.h>

struct GR_RenderState {
    SDL_GLContext context = nullptr;
    bool psxReady = false;

    GLuint vramTex[2] = {0, 0};
    int vramIndex = 0;
    GLuint currentVram = 0;
    GLuint vramFbo = 0;
    GLuint lutTex = 0;
    GLuint whiteTex = 0;

    GLuint currentProgram = 0;
    int currentProgramIndex = -1;
    GLint projectionLoc = -1;
    GLint texelSizeLoc = -1;
    GLuint lastBoundTexture = 0;

    GLuint privFbo = 0, privTex = 0, privDepth = 0;
    int privW = 0, privH = 0;

    GLuint cacheFbo = 0, cacheTex = 0;
    int cacheW = 0, cacheH = 0;
    bool cacheValid = false;

    GLuint offTex = 0, offFbo = 0;
    int offTexW = 1024, offTexH = 512;
    int16_t offRect[4] = {0, 0, 0, 0};
    PBO_Ring offRing{};

    int renderTarget = 0; // 0 private framebuffer, 1 off-screen target

    GLuint vao[2] = {0, 0}, vbo[2] = {0, 0};
    int vertexPair = 0;

    void* captureBuffer = nullptr;
    int captureW = 0, captureH = 0;
    // F12 was released: the next swap writes "SCREENSHOT.BMP".
    bool screenshotPending = false;

    // Packs the off-screen target's colours into VRAM words (see
    // GR_SetRenderTarget).
    GLuint convertProgram = 0;
    GLint convertOriginLoc = -1, convertRowsLoc = -1, convertSourceLoc = -1;

    uint32_t blendMode = 0;
    bool scissorOn = false;
};

extern GR_RenderState GR_State;

// Builds the program that packs RGBA colours into VRAM words.
void GR_BuildConvertProgram();

// Fragment bodies of programs 0-3.
extern const char* const GR_FragmentBodies[4];

// Maps a rectangle given relative to the active display area into
// render-size pixels the way on-screen draws are projected.
void GR_MapDisplayRect(float x, float y, float w, float h, int32_t out[4]);
