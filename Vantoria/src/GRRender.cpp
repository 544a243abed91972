// Render device: window and context, the VRAM image and its textures, the
// render targets, read-back rings and presentation.
#include "GRInternal.h"
#include "VantrInternal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Sets up an OpenGL window and device, keeps a 1024x512 image of 16-bit words in memory, and moves
// pictures between that image, textures, framebuffers and the window. GR_InitialiseRender must
// succeed before GR_InitialisePSX, which sets the flag that most drawing functions test through
// ready(). A frame then runs from GR_BeginScene, which binds the private framebuffer and uploads
// the image if it is dirty, to GR_PresentFramebuffer, which scales the result into the back
// buffer, and GR_SwapWindow, which takes any captures before showing it. GR_State holds the OpenGL
// objects and shadow copies of bindings, so code that changes a binding has to put it back or
// update the copy. GR_Shutdown deletes the objects while the context still exists and resets the
// state.
int32_t Vantr_RenderSize[2] = {0, 0};
uint16_t Vantr_VRAM[VANTR_VRAM_HEIGHT][VANTR_VRAM_WIDTH];
int32_t Vantr_VRAMDirty = 1;
GR_RenderState GR_State;

namespace {

void logContextFailure()
{
    Vantr_Log_Error("[Vantor] [%s] - Failed to Initialise GL Context!\n", "GR_InitialiseRender");
}

// The new texture stays bound to GL_TEXTURE_2D and lastBoundTexture is not updated;
// GR_InitialisePSX, the caller, unbinds at its end. Null pixels reserve storage with undefined
// contents. Nearest filtering matters because there is just one mipmap level, and because blending
// neighbouring packed words or table entries would give meaningless values.
GLuint makeTexture(GLint internalFormat, int w, int h, GLenum format, const void* pixels, GLint wrap)
{
    GLuint tex = 0;
    vglGenTextures(1, &tex);
    vglBindTexture(GL_TEXTURE_2D, tex);
    vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    vglTexImage2D(GL_TEXTURE_2D, 0, internalFormat, w, h, 0, format, GL_UNSIGNED_BYTE, pixels);
    return tex;
}

// Takes the handle by reference and zeroes it, so deleting the same one twice does nothing the
// second time.
void deleteTexture(GLuint& tex)
{
    if (tex) vglDeleteTextures(1, &tex);
    tex = 0;
}

void deleteFramebuffer(GLuint& fbo)
{
    if (fbo) vglDeleteFramebuffers(1, &fbo);
    fbo = 0;
}

// Scissor state around operations that must touch whole framebuffers.
struct ScissorOff {
    // Read from OpenGL itself, not from GR_State.scissorOn. That shadow flag is left alone, so it
    // agrees with the device again once the destructor has run.
    bool was;
    ScissorOff() : was(vglIsEnabled(GL_SCISSOR_TEST) == GL_TRUE) { vglDisable(GL_SCISSOR_TEST); }
    ~ScissorOff()
    {
        if (was) vglEnable(GL_SCISSOR_TEST);
    }
};

// False until the last steps of GR_InitialisePSX and again after GR_Shutdown, so drawing calls
// made outside that span return without touching OpenGL.
bool ready() { return Vantr_GL_Loaded() && GR_State.psxReady; }

} // namespace

// ---------------------------------------------------------------------------
// Window, context, objects
// ---------------------------------------------------------------------------
bool GR_InitialiseRender(const char* title, int32_t width, int32_t height, int32_t fullscreen)
{
    // Window and render size start equal but are separate values: scenes are drawn at the render
    // size and scaled to the window size when presented.
    Vantr_WindowSize[0] = Vantr_RenderSize[0] = width;
    Vantr_WindowSize[1] = Vantr_RenderSize[1] = height;
    SDL_SetHint("SDL_ALLOW_TOPMOST", "0");
    // The pixel format is fixed when the window is created, so the double-buffer and stencil
    // attributes have to be set before SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_SetHint("SDL_WINDOWS_DPI_AWARENESS", "permonitor");
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 1);

    uint32_t flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE;
    // A zero or negative dimension selects desktop fullscreen whatever the fullscreen argument
    // says; the exclusive mode needs an explicit size.
    if (width <= 0 || height <= 0)
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    else if (fullscreen)
        flags |= SDL_WINDOW_FULLSCREEN;
    if (Vantr_CreateHidden) flags |= SDL_WINDOW_HIDDEN;
    Vantr_Window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, flags);
    if (!Vantr_Window) {
        Vantr_Log_Error("[Vantor] [%s] - Failed to initialise SDL window!\n", "GR_InitialiseGLContext");
        logContextFailure();
        return false;
    }
    // Here SDL chose the size, so the real one is read back for the code that fits pictures to the
    // window.
    if (width <= 0 || height <= 0) SDL_GetWindowSize(Vantr_Window, &Vantr_WindowSize[0], &Vantr_WindowSize[1]);

    // Tries core contexts 3.3, 3.2, 3.1 and 3.0 in turn and stops at the first that is created.
    // The attributes are set again on each pass because SDL reads them at creation time.
    for (int minor = 3; minor >= 0 && !GR_State.context; --minor) {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, minor);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        GR_State.context = SDL_GL_CreateContext(Vantr_Window);
    }
    if (!GR_State.context) {
        Vantr_Log_Error("[Vantor] [%s] - Failed to initialise - OpenGL 3.x is not supported. Please update video "
                        "drivers.\n",
                        "GR_InitialiseGLContext");
        logContextFailure();
        return false;
    }
    // The context has to be current before the entry points are loaded and before the strings
    // below are queried.
    SDL_GL_MakeCurrent(Vantr_Window, GR_State.context);
    if (!Vantr_GL_Load()) {
        Vantr_Log_Error("[Vantor] [%s] - Failed to Intialise GL extensions\n", "GR_InitialiseRender");
        return false;
    }
    Vantr_Log_Message("[Vantor] *Video adapter: %s by %s\n", reinterpret_cast<const char*>(vglGetString(GL_RENDERER)),
                      reinterpret_cast<const char*>(vglGetString(GL_VENDOR)));
    Vantr_Log_Message("[Vantor] *OpenGL version: %s\n", reinterpret_cast<const char*>(vglGetString(GL_VERSION)));
    Vantr_Log_Message("[Vantor] *GLSL version: %s\n",
                      reinterpret_cast<const char*>(vglGetString(GL_SHADING_LANGUAGE_VERSION)));
    return true;
}

// Builds the objects that do not depend on the render size. The private and cache framebuffers are
// left to their first use, since their size can change. It needs the current context and loaded
// entry points that GR_InitialiseRender leaves behind.
int32_t GR_InitialisePSX()
{
    GR_RenderState& s = GR_State;
    // Marking the cleared image dirty makes the first GR_UploadVRAM fill a texture whose contents
    // are undefined until then.
    std::memset(Vantr_VRAM, 0, sizeof Vantr_VRAM);
    Vantr_VRAMDirty = 1;

    // Table from a 16-bit word to RGBA, laid out so that the low byte is the column and the high
    // byte the row. A two-channel texel holding the word's bytes can therefore address it
    // directly. Word 0x7FFF gives 248, 248, 248 with alpha 0; word 0x8000 gives black with alpha
    // 128, so alpha carries the top bit.
    std::vector<uint8_t> lut(256 * 256 * 4);
    for (uint32_t c = 0; c < 65536; ++c) {
        uint8_t* p = &lut[c * 4];
        p[0] = static_cast<uint8_t>((c & 31) << 3);
        p[1] = static_cast<uint8_t>(((c >> 5) & 31) << 3);
        p[2] = static_cast<uint8_t>(((c >> 10) & 31) << 3);
        p[3] = static_cast<uint8_t>((c >> 15) * 128);
    }
    // Rows are tightly packed from here on; the default alignment of 4 would misread images whose
    // row length is not a multiple of four bytes.
    vglPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    s.lutTex = makeTexture(GL_RGBA8, 256, 256, GL_RGBA, lut.data(), GL_CLAMP_TO_EDGE);
    const uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    s.whiteTex = makeTexture(GL_RGBA8, 1, 1, GL_RGBA, white, GL_REPEAT);

    for (int i = 0; i < 4; ++i) GR_InitShaderProgram(&GR_Programs[i], GR_FragmentBodies[i]);
    GR_BuildConvertProgram();

    // The blend colour is context state that takes effect only in blend modes with constant
    // factors, so setting it once is enough: one half through the colour, one quarter through the
    // alpha.
    vglBlendColor(0.5f, 0.5f, 0.5f, 0.25f);

    // The ring has the same size and format as the off-screen texture created next, because
    // PBO_Download reads back a whole texture image.
    PBO_Init(&s.offRing, GL_RGBA, 1024, 512, 2);
    s.offTexW = 1024;
    s.offTexH = 512;
    s.offTex = makeTexture(GL_RGBA8, 1024, 512, GL_RGBA, nullptr, GL_REPEAT);
    vglGenFramebuffers(1, &s.offFbo);
    vglBindFramebuffer(GL_FRAMEBUFFER, s.offFbo);
    vglFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.offTex, 0);

    // Two bytes per texel hold one 16-bit word unconverted. There are two textures so that
    // GR_UploadVRAM can alternate between them.
    for (int i = 0; i < 2; ++i) s.vramTex[i] = makeTexture(GL_RG8, 1024, 512, GL_RG, nullptr, GL_REPEAT);
    s.vramIndex = 0;
    s.currentVram = s.vramTex[0];
    vglGenFramebuffers(1, &s.vramFbo);
    vglBindFramebuffer(GL_FRAMEBUFFER, s.vramFbo);
    vglFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.currentVram, 0);
    vglBindFramebuffer(GL_FRAMEBUFFER, 0);

    vglGenBuffers(2, s.vbo);
    vglGenVertexArrays(2, s.vao);
    // Each vertex array is paired with its own buffer, with room for the full 65536 vertices of 44
    // bytes, 2883584 bytes apiece. Reserving the maximum now means later uploads can fill a part
    // without growing the storage.
    for (int i = 0; i < 2; ++i) {
        vglBindVertexArray(s.vao[i]);
        vglBindBuffer(GL_ARRAY_BUFFER, s.vbo[i]);
        vglBufferData(GL_ARRAY_BUFFER, VANTR_MAX_VERTICES * sizeof(Vantr_Vertex), nullptr, GL_DYNAMIC_DRAW);
    }
    vglBindVertexArray(0);
    vglBindTexture(GL_TEXTURE_2D, 0);
    // The shadow state is reset to match the device after the unbinding above; a stale value could
    // make later code take a needed state change for already done.
    s.renderTarget = 0;
    s.blendMode = 0;
    s.scissorOn = false;
    s.lastBoundTexture = 0;
    s.currentProgram = 0;
    s.currentProgramIndex = -1;
    // Set after all the objects exist, since ready() opens the drawing functions to callers.
    s.psxReady = true;
    SDL_GL_SetSwapInterval(0);
    return 1;
}

// Also copes with a start that failed half way: handles still at zero are skipped, and without a
// context or entry points only the ring's memory is freed. The window itself is not destroyed
// here.
void GR_Shutdown()
{
    GR_RenderState& s = GR_State;
    if (s.context && Vantr_GL_Loaded()) {
        // Deletions act on the current context, so this one is made current first in case another
        // had taken its place.
        SDL_GL_MakeCurrent(Vantr_Window, s.context);
        vglBindVertexArray(0);
        for (int i = 0; i < 2; ++i) {
            if (s.vao[i]) vglDeleteVertexArrays(1, &s.vao[i]);
            if (s.vbo[i]) vglDeleteBuffers(1, &s.vbo[i]);
        }
        PBO_Shutdown(&s.offRing);
        deleteFramebuffer(s.privFbo);
        deleteFramebuffer(s.cacheFbo);
        deleteFramebuffer(s.offFbo);
        deleteFramebuffer(s.vramFbo);
        deleteTexture(s.privTex);
        deleteTexture(s.cacheTex);
        if (s.privDepth) vglDeleteRenderbuffers(1, &s.privDepth);
        for (GLuint& t : s.vramTex) deleteTexture(t);
        deleteTexture(s.whiteTex);
        deleteTexture(s.lutTex);
        deleteTexture(s.offTex);
        if (s.convertProgram) vglDeleteProgram(s.convertProgram);
        for (GR_ShaderProgram& p : GR_Programs) {
            if (p.program) vglDeleteProgram(p.program);
            // Clearing the record drops the uniform locations along with the program name, as they
            // mean nothing for a program linked later.
            p = GR_ShaderProgram{};
        }
    } else {
        // No entry points: nothing was created through them; forget the ring's
        // CPU side only.
        std::free(s.offRing.ids);
        std::free(s.offRing.cpuCopy);
        s.offRing = PBO_Ring{};
    }
    // The context goes after its objects and before the entry points are unloaded. The final reset
    // makes ready() false and lets a later start begin from default values.
    if (s.context) SDL_GL_DeleteContext(s.context);
    Vantr_GL_Unload();
    s = GR_RenderState{};
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------
void GR_BindPrivateFramebuffer()
{
    if (!ready()) return;
    GR_RenderState& s = GR_State;
    const int w = Vantr_RenderSize[0], h = Vantr_RenderSize[1];
    if (w <= 0 || h <= 0) return;
    if (!s.privFbo) {
        vglGenFramebuffers(1, &s.privFbo);
        vglGenTextures(1, &s.privTex);
        vglGenRenderbuffers(1, &s.privDepth);
    }
    vglBindFramebuffer(GL_FRAMEBUFFER, s.privFbo);
    // The stored size starts at 0 x 0, so the first call takes this path too and makes the
    // attachments.
    if (s.privW != w || s.privH != h) {
        vglBindTexture(GL_TEXTURE_2D, s.privTex);
        vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        vglTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        // Puts back the texture the shadow state says is bound; otherwise a draw relying on
        // lastBoundTexture would sample the framebuffer's own colour texture.
        vglBindTexture(GL_TEXTURE_2D, s.lastBoundTexture);
        vglBindRenderbuffer(GL_RENDERBUFFER, s.privDepth);
        vglRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
        vglFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.privTex, 0);
        vglFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s.privDepth);
        s.privW = w;
        s.privH = h;
        // The saved picture belonged to the previous size, so it may not be restored into the new
        // storage.
        s.cacheValid = false;
        // A fresh colour buffer starts black rather than undefined.
        ScissorOff off;
        vglClearColor(0.f, 0.f, 0.f, 1.f);
        vglClear(GL_COLOR_BUFFER_BIT);
    }
    vglDrawBuffer(GL_COLOR_ATTACHMENT0);
    vglReadBuffer(GL_COLOR_ATTACHMENT0);
    vglViewport(0, 0, w, h);
    s.renderTarget = 0;
}

uint32_t GR_GetPrivateFramebuffer() { return GR_State.privFbo; }

// Prepares a frame but keeps the previous colours: depth and stencil are cleared, the colour
// buffer is not, so a picture drawn earlier persists until something clears or covers it.
void GR_BeginScene()
{
    if (!ready()) return;
    // A flush that ended on the off-screen target has not copied its result
    // out yet: do it now, before the private framebuffer takes over.
    if (GR_State.renderTarget == 1) GR_SetRenderTarget(0, 0, 0, 0, 0);
    // Until another texture is recorded, the helpers that restore a binding will now bind texture
    // 0.
    GR_State.lastBoundTexture = 0;
    // A scene starts unclipped: a scissor left from the last split of the
    // previous scene would make its whole clears partial.
    vglDisable(GL_SCISSOR_TEST);
    // The shadow flag has to follow the device call above, or the two would disagree about whether
    // clipping is on.
    GR_State.scissorOn = false;
    if (Vantr_RenderSize[0] > 0 && Vantr_RenderSize[1] > 0) {
        GR_BindPrivateFramebuffer();
        vglClearDepth(1.0);
        vglClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    GR_UploadVRAM();
    vglViewport(0, 0, Vantr_RenderSize[0], Vantr_RenderSize[1]);
}

// Just releases the vertex array; pending splits are not drawn and nothing is presented here.
void GR_EndScene()
{
    if (!ready()) return;
    vglBindVertexArray(0);
}

// A request with either dimension zero or negative is ignored as a whole. The framebuffer keeps
// its old storage until GR_BindPrivateFramebuffer next runs and notices the difference.
void GR_SetRenderSize(int32_t width, int32_t height)
{
    if (width > 0 && height > 0) {
        Vantr_RenderSize[0] = width;
        Vantr_RenderSize[1] = height;
    }
}

void Vantr_GetWindowSize(int32_t* width, int32_t* height)
{
    if (width) *width = Vantr_WindowSize[0];
    if (height) *height = Vantr_WindowSize[1];
}

void GR_SetSwapInterval(int32_t interval) { SDL_GL_SetSwapInterval(interval); }
void GR_DisableVSync() { SDL_GL_SetSwapInterval(0); }
uint32_t GR_CurrentVRAMTexture() { return GR_State.currentVram; }
uint32_t GR_WhiteTexture() { return GR_State.whiteTex; }

// Writes left, bottom, width and height. Heights fill the target; widths are squeezed around the
// centre to keep a 4:3 picture. For a 320x240 display at 1280x720, k is 0.75, so the full
// rectangle becomes columns 160 to 1120 and rows 0 to 720: {160, 0, 960, 720}.
void GR_MapDisplayRect(float x, float y, float w, float h, int32_t out[4])
{
    const Vantr_DisplayEnv& d = Vantr_ActiveDisplayEnv;
    const float rw = static_cast<float>(Vantr_RenderSize[0]);
    const float rh = static_cast<float>(Vantr_RenderSize[1]);
    // A display size that is zero or negative counts as 1, which avoids dividing by zero before a
    // display environment is set.
    const float dw = d.w > 0 ? static_cast<float>(d.w) : 1.f;
    const float dh = d.h > 0 ? static_cast<float>(d.h) : 1.f;
    const float k = 1.f / (rw * 0.75f / rh);
    // Each edge is mapped to the nearest pixel boundary and the size taken
    // between them, so rectangles that tile the display tile the target too
    // (truncating position and size apart loses a row or column at
    // non-integer scales). Rows count from the bottom.
    auto column = [&](float edge) {
        return static_cast<int32_t>(std::floor(((edge / dw - 0.5f) * k + 0.5f) * rw + 0.5f));
    };
    auto row = [&](float edge) { return static_cast<int32_t>(std::floor(rh - edge / dh * rh + 0.5f)); };
    const int32_t left = column(x), right = column(x + w);
    const int32_t top = row(y), bottom = row(y + h);
    out[0] = left;
    out[1] = bottom;
    out[2] = right - left;
    out[3] = top - bottom;
}

void GR_Clear(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b)
{
    if (!ready()) return;
    GR_RenderState& s = GR_State;
    // The rectangle is relative to the target's origin (the display area or
    // the off-screen rectangle); only a rectangle covering it all clears the
    // whole framebuffer.
    int32_t box[4];
    bool whole;
    if (s.renderTarget == 1) {
        whole = x <= 0 && y <= 0 && x + w >= s.offRect[2] && y + h >= s.offRect[3];
        box[0] = x;
        // Converts a distance from the top into OpenGL's distance from the bottom: with a target
        // 240 rows high, y = 16 and h = 32 give 240 - 16 - 32 = 192.
        box[1] = s.offRect[3] - y - h;
        box[2] = w;
        box[3] = h;
    } else {
        const Vantr_DisplayEnv& d = Vantr_ActiveDisplayEnv;
        // Clearing without a scissor also reaches the side areas that the 4:3 mapping leaves out.
        // At 1280x720 a mapped rectangle would stop at columns 160 and 1120 and leave old pixels
        // beyond them.
        whole = x <= 0 && y <= 0 && x + w >= d.w && y + h >= d.h;
        GR_MapDisplayRect(static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                          static_cast<float>(h), box);
    }
    if (w <= 0 || h <= 0) return;
    // The clear has its own rectangle: a split's scissor does not apply, and
    // the scissor state the splits use is left as it was.
    const bool wasOn = vglIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
    GLint oldBox[4];
    vglGetIntegerv(GL_SCISSOR_BOX, oldBox);
    if (whole) {
        vglDisable(GL_SCISSOR_TEST);
    } else {
        vglEnable(GL_SCISSOR_TEST);
        // A negative scissor size is an OpenGL error that would leave the old rectangle in force,
        // so it is raised to zero and clears nothing.
        vglScissor(box[0], box[1], box[2] < 0 ? 0 : box[2], box[3] < 0 ? 0 : box[3]);
    }
    vglClearColor(r / 255.f, g / 255.f, b / 255.f, 1.f);
    // Depth is cleared with the colour inside the same rectangle, so later draws there are not
    // tested against what was erased. The stencil is kept.
    vglClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    vglScissor(oldBox[0], oldBox[1], oldBox[2], oldBox[3]);
    if (wasOn) vglEnable(GL_SCISSOR_TEST);
    else vglDisable(GL_SCISSOR_TEST);
}

// ---------------------------------------------------------------------------
// VRAM image
// ---------------------------------------------------------------------------
void GR_UploadVRAM()
{
    // The dirty flag survives when the device is not ready, so changes made to the image before
    // then are uploaded later.
    if (!ready() || !Vantr_VRAMDirty) return;
    GR_RenderState& s = GR_State;
    Vantr_VRAMDirty = 0;
    // Fills the texture that was not used last time, then flips the index. Draws already queued
    // may still read the other one, and overwriting it could force the driver to wait for them.
    s.currentVram = s.vramTex[s.vramIndex];
    s.vramIndex ^= 1;
    vglBindTexture(GL_TEXTURE_2D, s.currentVram);
    vglPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    vglTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, VANTR_VRAM_WIDTH, VANTR_VRAM_HEIGHT, GL_RG, GL_UNSIGNED_BYTE, Vantr_VRAM);
    vglBindTexture(GL_TEXTURE_2D, s.lastBoundTexture);
}

// Copies a rectangle into the image from a tightly packed w x h source or, when source is null,
// from another place in the image itself. With a source, sx and sy are offsets into it. The image
// is marked dirty even when clipping leaves nothing to copy.
void GR_CopyRectToVRAM(const uint16_t* source, int32_t sx, int32_t sy, int32_t w, int32_t h, int32_t dx, int32_t dy)
{
    Vantr_VRAMDirty = 1;
    if (w <= 0 || h <= 0) return;
    // Both rectangles are bounded: the source by its image (the VRAM image, or
    // a w x h image), the destination by the VRAM image. Nothing outside
    // either is read or written.
    const int32_t srcW = source ? w : VANTR_VRAM_WIDTH;
    const int32_t srcH = source ? h : VANTR_VRAM_HEIGHT;
    int64_t x0 = 0, y0 = 0, x1 = w, y1 = h; // offsets inside the copied rectangle
    // Trims one axis of the shared offset range so that origin + offset stays within 0 and limit.
    // Source and destination trim the same range, which keeps pixels paired. With dx = 1000 and w
    // = 64 the upper offset becomes 24, so 24 words per row are copied; an origin of -8 starts the
    // range at 8.
    auto bound = [&](int64_t origin, int64_t limit, int64_t& lo, int64_t& hi) {
        if (origin + lo < 0) lo = -origin;
        if (origin + hi > limit) hi = limit - origin;
    };
    bound(sx, srcW, x0, x1);
    bound(sy, srcH, y0, y1);
    bound(dx, VANTR_VRAM_WIDTH, x0, x1);
    bound(dy, VANTR_VRAM_HEIGHT, y0, y1);
    // A rectangle wholly outside either image ends with an empty or reversed range; it must stop
    // here, before the differences are converted to unsigned sizes.
    if (x1 <= x0 || y1 <= y0) return;
    const size_t rowWords = static_cast<size_t>(x1 - x0);
    const size_t rows = static_cast<size_t>(y1 - y0);
    if (source) {
        for (size_t r = 0; r < rows; ++r) {
            const uint16_t* from = source + static_cast<size_t>(sy + y0 + r) * static_cast<size_t>(srcW) + (sx + x0);
            std::memcpy(&Vantr_VRAM[dy + y0 + r][dx + x0], from, rowWords * 2);
        }
    } else {
        // A move may overlap itself: copy through a temporary image.
        std::vector<uint16_t> tmp(rowWords * rows);
        for (size_t r = 0; r < rows; ++r)
            std::memcpy(&tmp[r * rowWords], &Vantr_VRAM[sy + y0 + r][sx + x0], rowWords * 2);
        for (size_t r = 0; r < rows; ++r)
            std::memcpy(&Vantr_VRAM[dy + y0 + r][dx + x0], &tmp[r * rowWords], rowWords * 2);
    }
}

// Packs RGBA bytes into 15-bit words by dropping the low three bits of each colour and ignoring
// alpha: 248, 128, 8 becomes 31 + (16 << 5) + (1 << 10) = 1567. A non-zero flip stores the first
// source row at the bottom, for pictures read bottom row first. Without markDirty the change waits
// until something else marks the image dirty.
void GR_StoreRGBAToVRAM(const uint8_t* pixels, int32_t x, int32_t y, int32_t w, int32_t h, int32_t markDirty,
                        int32_t flip)
{
    if (!pixels || w <= 0 || h <= 0) return;
    for (int32_t r = 0; r < h; ++r) {
        const int32_t row = y + (flip ? h - 1 - r : r);
        if (row < 0 || row >= VANTR_VRAM_HEIGHT) continue;
        const uint8_t* p = pixels + static_cast<size_t>(r) * static_cast<size_t>(w) * 4;
        for (int32_t c = 0; c < w; ++c, p += 4) {
            const int32_t col = x + c;
            // Clipping is done per pixel; the loop header still advances the source pointer, so
            // the columns that remain keep their own colours.
            if (col < 0 || col >= VANTR_VRAM_WIDTH) continue;
            // The mask bit stays clear: read-back pixels are plain opaque colours.
            Vantr_VRAM[row][col] = static_cast<uint16_t>((p[0] >> 3) | ((p[1] >> 3) << 5) | ((p[2] >> 3) << 10));
        }
    }
    if (markDirty) Vantr_VRAMDirty = 1;
}

// ---------------------------------------------------------------------------
// Pixel-buffer rings
// ---------------------------------------------------------------------------
int32_t PBO_Init(PBO_Ring* ring, uint32_t format, int32_t width, int32_t height, int32_t count)
{
    if (ring->ids) {
        Vantr_Log_Error("[Vantor] [%s] - Already initialized. Not necessary to initialize again; or shutdown first.\n",
                        "PBO_Init");
        return -1;
    }
    if (count <= 0) {
        Vantr_Log_Error("[Vantor] [%s] - Invalid number of PBOs: %d\n", "PBO_Init", count);
        return -2;
    }
    int bpp;
    switch (format) {
    case GL_RED:
    case GL_GREEN:
    case GL_BLUE:
    case GL_ALPHA:
    case GL_RED_INTEGER:
        bpp = 1;
        break;
    case GL_RG:
        bpp = 2;
        break;
    case GL_RGB:
    case GL_BGR:
        bpp = 3;
        break;
    case GL_RGBA:
    case GL_BGRA:
        bpp = 4;
        break;
    default:
        Vantr_Log_Error("[Vantor] [%s] - Unhandled pixel format, use GL_R, GL_RG, GL_RGB or GL_RGBA.\n", "PBO_Init");
        return -3;
    }
    // Computed in 64 bits because the product can exceed 32; 1024 x 512 at four bytes gives
    // 2097152. The dimensions are tested separately as well, since two negative ones would give a
    // positive product.
    const int64_t bytes = static_cast<int64_t>(width) * height * bpp;
    if (width <= 0 || height <= 0 || bytes <= 0 || bytes > (int64_t{1} << 31)) {
        Vantr_Log_Error("[Vantor] [%s] - Invalid width or height given: %d x %d\n", "PBO_Init", width, height);
        return -4;
    }
    if (!Vantr_GL_Loaded()) return -5;
    ring->format = format;
    ring->width = static_cast<uint32_t>(width);
    ring->height = static_cast<uint32_t>(height);
    ring->bytesPerImage = static_cast<uint32_t>(bytes);
    ring->count = static_cast<uint64_t>(count);
    ring->index = 0;
    ring->filled = 0;
    ring->ids = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(count), sizeof(uint32_t)));
    ring->cpuCopy = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(bytes), 1));
    vglGenBuffers(count, ring->ids);
    for (int i = 0; i < count; ++i) {
        vglBindBuffer(GL_PIXEL_PACK_BUFFER, ring->ids[i]);
        vglBufferData(GL_PIXEL_PACK_BUFFER, bytes, nullptr, GL_STREAM_READ);
    }
    // While a pack buffer is bound, read-back calls treat their pointer as an offset into it, so
    // leaving one bound would misdirect later reads into ordinary memory.
    vglBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return 0;
}

// Starts reading the texture bound to GL_TEXTURE_2D into the current buffer, after first
// collecting what that buffer received a full turn earlier. With two buffers, calls one and two
// only start transfers, and call three copies the first image to cpuCopy. The copy therefore lags
// by count calls in exchange for less waiting. The bound texture must have the ring's size.
void PBO_Download(PBO_Ring* ring)
{
    if (!ring->ids || !Vantr_GL_Loaded()) return;
    vglBindBuffer(GL_PIXEL_PACK_BUFFER, ring->ids[ring->index]);
    if (ring->filled >= ring->count) {
        const void* data = vglMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
        if (data) {
            std::memcpy(ring->cpuCopy, data, ring->bytesPerImage);
            vglUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        } else {
            Vantr_Log_Warning("[Vantor] Failed to map the buffer\n");
        }
    }
    vglPixelStorei(GL_PACK_ALIGNMENT, 1);
    // The null pointer is offset zero in the bound pack buffer, not a memory address.
    vglGetTexImage(GL_TEXTURE_2D, 0, ring->format, GL_UNSIGNED_BYTE, nullptr);
    vglBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    ring->index = (ring->index + 1) % ring->count;
    ring->filled += 1;
}

// The final reset clears ids, which makes a second shutdown harmless and lets PBO_Init accept the
// ring again.
void PBO_Shutdown(PBO_Ring* ring)
{
    if (ring->ids && Vantr_GL_Loaded()) vglDeleteBuffers(static_cast<GLsizei>(ring->count), ring->ids);
    std::free(ring->ids);
    std::free(ring->cpuCopy);
    *ring = PBO_Ring{};
}

// ---------------------------------------------------------------------------
// Presentation
// ---------------------------------------------------------------------------
void GR_BlitToWindow(uint32_t framebuffer, int32_t w, int32_t h)
{
    if (!ready() || framebuffer == 0 || w <= 0 || h <= 0) return;
    // Blits obey the scissor of the framebuffer they write to, so a leftover clip would cut the
    // picture.
    ScissorOff off;
    const int ww = Vantr_WindowSize[0], wh = Vantr_WindowSize[1];
    vglBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    vglDrawBuffer(GL_BACK);
    vglViewport(0, 0, ww, wh);
    // Fits the picture to the window's full width first, and to its height if that is too tall. A
    // 640x480 picture in a 1920x1080 window would need 1440 rows, so it becomes 1440x1080 with x0
    // = 240 and y0 = 0. The products are 64-bit to avoid overflow.
    int64_t fitW = ww;
    int64_t fitH = static_cast<int64_t>(h) * ww / w;
    if (fitH > wh) {
        fitW = static_cast<int64_t>(w) * wh / h;
        fitH = wh;
    }
    const int64_t x0 = (ww - fitW) / 2, y0 = (wh - fitH) / 2;
    // Black where the picture does not reach. Only those bars are cleared:
    // the blit covers the rest, and a whole-window clear costs a software
    // renderer about as much as the blit itself.
    vglClearColor(0.f, 0.f, 0.f, 1.f);
    if (x0 > 0 || y0 > 0 || fitW < ww || fitH < wh) {
        GLint oldBox[4];
        vglGetIntegerv(GL_SCISSOR_BOX, oldBox);
        vglEnable(GL_SCISSOR_TEST);
        // Left, right, bottom and top bars, in that order. In the 1920x1080 example the first two
        // are 240 columns wide and the others have no height, so they are skipped.
        const int64_t bars[4][4] = {{0, 0, x0, wh},
                                    {x0 + fitW, 0, ww - (x0 + fitW), wh},
                                    {x0, 0, fitW, y0},
                                    {x0, y0 + fitH, fitW, wh - (y0 + fitH)}};
        for (const auto& bar : bars) {
            if (bar[2] <= 0 || bar[3] <= 0) continue;
            vglScissor(static_cast<GLint>(bar[0]), static_cast<GLint>(bar[1]), static_cast<GLsizei>(bar[2]),
                       static_cast<GLsizei>(bar[3]));
            vglClear(GL_COLOR_BUFFER_BIT);
        }
        vglScissor(oldBox[0], oldBox[1], oldBox[2], oldBox[3]);
        // Clipping has to be off again before the blit, which would otherwise be limited to the
        // restored rectangle.
        vglDisable(GL_SCISSOR_TEST);
    }
    vglBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    vglReadBuffer(GL_COLOR_ATTACHMENT0);
    vglBlitFramebuffer(0, 0, w, h, static_cast<GLint>(x0), static_cast<GLint>(y0), static_cast<GLint>(x0 + fitW),
                       static_cast<GLint>(y0 + fitH), GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // Leaves the window as the framebuffer and its size as the viewport. Drawing into the private
    // framebuffer needs it bound again first, as GR_BeginScene does.
    vglBindFramebuffer(GL_FRAMEBUFFER, 0);
    vglReadBuffer(GL_BACK);
    vglDrawBuffer(GL_BACK);
}

void GR_PresentFramebuffer() { GR_BlitToWindow(GR_State.privFbo, Vantr_RenderSize[0], Vantr_RenderSize[1]); }

// Saves a copy of the private framebuffer's colours for GR_RestoreCachedFramebuffer, scaling them
// if the render size has changed since that framebuffer was last allocated. Depth and stencil are
// not saved.
void GR_CacheFramebuffer()
{
    if (!ready() || !GR_State.privFbo) return;
    GR_RenderState& s = GR_State;
    const int w = Vantr_RenderSize[0], h = Vantr_RenderSize[1];
    if (w <= 0 || h <= 0) return;
    ScissorOff off;
    if (!s.cacheFbo) {
        vglGenFramebuffers(1, &s.cacheFbo);
        vglGenTextures(1, &s.cacheTex);
        s.cacheW = s.cacheH = 0;
    }
    vglBindFramebuffer(GL_DRAW_FRAMEBUFFER, s.cacheFbo);
    if (s.cacheW != w || s.cacheH != h) {
        vglBindTexture(GL_TEXTURE_2D, s.cacheTex);
        vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        vglTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        vglTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        vglBindTexture(GL_TEXTURE_2D, s.lastBoundTexture);
        vglFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.cacheTex, 0);
        s.cacheW = w;
        s.cacheH = h;
        s.cacheValid = false;
    }
    vglDrawBuffer(GL_COLOR_ATTACHMENT0);
    vglBindFramebuffer(GL_READ_FRAMEBUFFER, s.privFbo);
    vglReadBuffer(GL_COLOR_ATTACHMENT0);
    vglBlitFramebuffer(0, 0, s.privW, s.privH, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    s.cacheValid = true;
    // Returns to whichever target was active, so a copy can be taken between draws without
    // redirecting them.
    vglBindFramebuffer(GL_FRAMEBUFFER, s.renderTarget == 1 ? s.offFbo : s.privFbo);
    vglDrawBuffer(GL_COLOR_ATTACHMENT0);
    vglReadBuffer(GL_COLOR_ATTACHMENT0);
}

// Copies the saved colours back and leaves the private framebuffer as the target. The cache stays
// valid, so one saved picture can be restored repeatedly.
void GR_RestoreCachedFramebuffer()
{
    if (!ready() || !GR_State.cacheValid || !GR_State.privFbo) return;
    GR_RenderState& s = GR_State;
    // A cache built for another render size no longer matches the frame.
    if (s.cacheW != s.privW || s.cacheH != s.privH) return;
    ScissorOff off;
    vglBindFramebuffer(GL_READ_FRAMEBUFFER, s.cacheFbo);
    vglReadBuffer(GL_COLOR_ATTACHMENT0);
    vglBindFramebuffer(GL_DRAW_FRAMEBUFFER, s.privFbo);
    vglDrawBuffer(GL_COLOR_ATTACHMENT0);
    vglBlitFramebuffer(0, 0, s.cacheW, s.cacheH, 0, 0, s.privW, s.privH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    vglBindFramebuffer(GL_FRAMEBUFFER, s.privFbo);
    vglReadBuffer(GL_COLOR_ATTACHMENT0);
    vglViewport(0, 0, Vantr_RenderSize[0], Vantr_RenderSize[1]);
    s.renderTarget = 0;
}

// Only raises a flag, because the back buffer holds the finished picture at the swap. Several
// requests before one swap produce a single file.
void GR_RequestScreenshot() { GR_State.screenshotPending = true; }

namespace {

// BMP fields are little-endian; writing them byte by byte gives the same file on any host and
// needs no alignment. Bits above the low 16 are dropped, which putU32 relies on.
void putU16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putU32(uint8_t* p, uint32_t v) {
    putU16(p, v);
    putU16(p + 2, v >> 16);
}

// The window's back buffer as a 32-bit BMP: BGRA rows bottom first, which is
// the order OpenGL reads them in, so the picture stands the right way up.
void writeWindowScreenshot(const char* path) {
    const int w = Vantr_WindowSize[0], h = Vantr_WindowSize[1];
    const size_t pixelBytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    // The 54 bytes are a 14-byte file header and a 40-byte information header. Fields not set
    // below stay zero, which for the compression field means uncompressed. A 640x480 window gives
    // 1228800 pixel bytes and a file of 1228854.
    std::vector<uint8_t> file(54 + pixelBytes, 0);
    uint8_t* head = file.data();
    head[0] = 'B';
    head[1] = 'M';
    putU32(head + 2, static_cast<uint32_t>(file.size()));
    putU32(head + 10, 54);
    putU32(head + 14, 40);
    putU32(head + 18, static_cast<uint32_t>(w));
    // A positive height declares the rows bottom first, matching the read below. Rows of 32-bit
    // pixels are already multiples of four bytes, so they need no padding.
    putU32(head + 22, static_cast<uint32_t>(h));
    putU16(head + 26, 1);
    putU16(head + 28, 32);
    putU32(head + 34, static_cast<uint32_t>(pixelBytes));
    vglBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    vglReadBuffer(GL_BACK);
    vglPixelStorei(GL_PACK_ALIGNMENT, 1);
    vglReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, file.data() + 54);
    // Written whole or not at all: a full disk or a file-size limit leaves
    // the older screenshot as it was, and a link at the name is replaced,
    // never written through.
    char reason[256] = "";
    if (Vantr_File_ReplaceWhole(path, file.data(), file.size(), reason, sizeof reason)) return;
    char line[4400];
    std::snprintf(line, sizeof line, "[Vantor] Cannot write screenshot '%s': %s\n", path, reason);
    Vantr_ReportFailure("SCREENSHOT", reason, line);
}

} // namespace

// Arms a single capture for the next swap that can take it. The caller keeps ownership, and the
// memory must stay valid until then and hold four bytes per window pixel at the size the window
// has at that time. Null cancels a waiting capture.
void GR_SetCaptureBuffer(void* pixels)
{
    GR_State.captureBuffer = pixels;
    GR_State.captureW = GR_State.captureH = 0;
}

// Reports 0 x 0 while the armed capture has not been taken, so a non-zero size tells the caller
// that the buffer is filled.
void GR_GetCapturedSize(int32_t* width, int32_t* height)
{
    if (width) *width = GR_State.captureW;
    if (height) *height = GR_State.captureH;
}

void GR_SwapWindow()
{
    if (!Vantr_Window) return;
    GR_RenderState& s = GR_State;
    // Reading comes before the swap because the back buffer's contents are undefined afterwards.
    // If the device is not ready or the window has no area, the request stays armed for a later
    // swap.
    if (ready() && s.captureBuffer && Vantr_WindowSize[0] > 0 && Vantr_WindowSize[1] > 0) {
        vglBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        vglReadBuffer(GL_BACK);
        vglPixelStorei(GL_PACK_ALIGNMENT, 1);
        vglReadPixels(0, 0, Vantr_WindowSize[0], Vantr_WindowSize[1], GL_BGRA, GL_UNSIGNED_BYTE, s.captureBuffer);
        s.captureW = Vantr_WindowSize[0];
        s.captureH = Vantr_WindowSize[1];
        // Dropping the pointer makes the capture one-shot, so later swaps do not write into memory
        // the caller may have released.
        s.captureBuffer = nullptr;
    }
    // The picture the player sees: the whole window as it is about to be shown.
    if (ready() && s.screenshotPending && Vantr_WindowSize[0] > 0 && Vantr_WindowSize[1] > 0) {
        // Cleared before writing, so a failed write is reported once and not tried again at every
        // swap.
        s.screenshotPending = false;
        writeWindowScreenshot("SCREENSHOT.BMP");
    }
    SDL_GL_SwapWindow(Vantr_Window);
}
