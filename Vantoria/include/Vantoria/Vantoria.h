// Vantoria: the compatibility layer that owns the window, the OpenGL device,
// the emulated VRAM image and the primitive parser. Procedural on purpose:
// process-wide state, integer or boolean results, failures go to the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdarg>

struct SDL_Window;

// ---------------------------------------------------------------------------
// System core
// ---------------------------------------------------------------------------
extern SDL_Window* Vantr_Window;
extern int32_t Vantr_WindowSize[2];
extern int32_t Vantr_CreateHidden;
extern int32_t Vantr_FilteringMode;   // bilinear filtering of textured draws (F3)

void Vantr_Initialise(const char* title, int32_t width, int32_t height, int32_t fullscreen);
void Vantr_Shutdown();
bool Vantr_BeginScene();
void Vantr_EndScene();
void Vantr_UpdateInput();
void Vantr_Sys_PollEvents();
int32_t Vantr_GetVideoMode();
double Vantr_Timer_Elapsed(uint64_t* mark, int32_t reset);
uint64_t Vantr_Timer_Now();
uint32_t Vantr_Sys_IntrTickCount();

// Quitting (window closed, quit event). The hook runs first on the main
// thread, so the caller can stop and join its own threads; when it returns the
// layer shuts down, flushes the standard streams and ends with status 0 (or
// the one the exit-status hook gives).
using Vantr_QuitHook = void (*)(void* user);
void Vantr_SetQuitHook(Vantr_QuitHook hook, void* user);
// The status of that end: when a hook is set it runs after the shutdown, as
// the last thing before the final flush, and its result is the status (the
// caller can find out whether its output could be written).
using Vantr_ExitStatusHook = int (*)(void* user);
void Vantr_SetExitStatusHook(Vantr_ExitStatusHook hook, void* user);
[[noreturn]] void Vantr_Sys_Exit();

// Failures the player should hear of (F12's screenshot that could not be
// written): the layer writes the line to standard error and its log, then
// calls the hook on the main thread with what failed ("SCREENSHOT") and the
// reason, so the caller can show them.
using Vantr_FailureHook = void (*)(void* user, const char* what, const char* reason);
void Vantr_SetFailureHook(Vantr_FailureHook hook, void* user);

// Levelled log: 0 message, 1 information, 2 warning, 3 error.
void Vantr_Log_Message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Vantr_Log_Info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Vantr_Log_Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Vantr_Log_Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Vantr_Log_VPrint(int32_t level, const char* format, va_list args);
void Vantr_Log_WriteConsole(int32_t level, const char* text);

// Crash handler: fatal signals on an alternate stack, a message on standard
// error and a "<title>.dmp" text report, then the previous handling.
void Vantr_InstallCrashHandler();
void Vantr_UninstallCrashHandler();
// Gives the calling thread an alternate signal stack (threads the caller
// starts, such as a guest thread, call it once).
void Vantr_Crash_PrepareThread();
[[noreturn]] void Vantr_PureCallHandler();
// Exception name for a Windows-style exception code ("Unknown exception").
const char* Vantr_ExceptionName(uint32_t code);

// ---------------------------------------------------------------------------
// Render device
// ---------------------------------------------------------------------------
enum { VANTR_VRAM_WIDTH = 1024, VANTR_VRAM_HEIGHT = 512 };
enum { VANTR_MAX_VERTICES = 65536, VANTR_MAX_DRAW_SPLITS = 4096 };

extern int32_t Vantr_RenderSize[2];
extern uint16_t Vantr_VRAM[VANTR_VRAM_HEIGHT][VANTR_VRAM_WIDTH];
extern int32_t Vantr_VRAMDirty;

// 44-byte vertex of the vertex array.
struct Vantr_Vertex {
    float x, y, page, clut;
    float zw[4];
    uint8_t u, v, colourMultiplier, dither;
    uint8_t r, g, b, a;
    int8_t extra[4];
};
static_assert(sizeof(Vantr_Vertex) == 44, "vertex layout");

extern Vantr_Vertex Vantr_VertexArray[VANTR_MAX_VERTICES];
extern int32_t Vantr_VertexCount;
// Set when a primitive was dropped because the vertex array was full; the
// next vertex upload reports it and clears it.
extern int32_t Vantr_VertexOverflow;

// Pixel-buffer ring for asynchronous read-back.
struct PBO_Ring {
    uint32_t format;
    uint32_t* ids;
    uint64_t count;
    uint64_t index;
    uint64_t filled;
    uint32_t width, height, bytesPerImage;
    uint8_t* cpuCopy;
};

bool GR_InitialiseRender(const char* title, int32_t width, int32_t height, int32_t fullscreen);
int32_t GR_InitialisePSX();
void GR_Shutdown();
void GR_BeginScene();
void GR_EndScene();
void GR_BindPrivateFramebuffer();
uint32_t GR_GetPrivateFramebuffer();
void GR_CacheFramebuffer();
void GR_RestoreCachedFramebuffer();
void GR_PresentFramebuffer();
void GR_BlitToWindow(uint32_t framebuffer, int32_t width, int32_t height);
void GR_SwapWindow();
void GR_SetCaptureBuffer(void* pixels);
void GR_GetCapturedSize(int32_t* width, int32_t* height);
void GR_SetRenderSize(int32_t width, int32_t height);
void Vantr_GetWindowSize(int32_t* width, int32_t* height);
void GR_UploadVRAM();
void GR_CopyRectToVRAM(const uint16_t* source, int32_t sx, int32_t sy, int32_t w, int32_t h, int32_t dx, int32_t dy);
void GR_StoreRGBAToVRAM(const uint8_t* pixels, int32_t x, int32_t y, int32_t w, int32_t h, int32_t markDirty, int32_t flip);
void GR_Clear(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b);
void GR_SetSwapInterval(int32_t interval);
void GR_DisableVSync();
uint32_t GR_CurrentVRAMTexture();
uint32_t GR_WhiteTexture();
int32_t PBO_Init(PBO_Ring* ring, uint32_t format, int32_t width, int32_t height, int32_t count);
void PBO_Download(PBO_Ring* ring);
void PBO_Shutdown(PBO_Ring* ring);

// Shader programs (index 0 4-bit CLUT, 1 8-bit CLUT, 2 15-bit direct, 3 plain).
struct GR_ShaderProgram {
    uint32_t program;
    int32_t bilinearFilter, projection, texelSize, sTexture, sRgLut;
    int32_t maskPass; // programs 0-2: which texels a draw keeps, by their mask bit
};
extern GR_ShaderProgram GR_Programs[4];
void GR_InitShaderProgram(GR_ShaderProgram* record, const char* fragmentBody);
uint32_t GR_Shader_Compile(const char* fragmentBody, int32_t flag);
bool GR_Shader_CheckShaderStatus(uint32_t shader);
bool GR_Shader_CheckProgramStatus(uint32_t program);

// ---------------------------------------------------------------------------
// Environments and draw splits
// ---------------------------------------------------------------------------
struct Vantr_DrawEnv {
    int16_t clipX, clipY, clipW, clipH;
    int16_t offsetX, offsetY;
    int16_t textureWindow[4];
    uint16_t tpage;
    uint8_t dither;
    uint8_t dfe;
    uint8_t reserved0;
    uint8_t isbg;
    uint8_t r0, g0, b0;
    uint8_t reserved[64];
};

struct Vantr_DisplayEnv {
    int16_t x, y, w, h;
    int16_t screen[4];
    uint8_t interlace;
    uint8_t reserved[3];
};

struct Vantr_Split {
    Vantr_DrawEnv env;
    uint16_t customWidth, customHeight;
    uint32_t blendMode;
    uint32_t textureFormat;
    uint32_t texture;
    uint16_t firstVertex, vertexCount;
    const char* debugGroup;
};

extern Vantr_DrawEnv Vantr_CurrentDrawEnv;
extern Vantr_DisplayEnv Vantr_ActiveDisplayEnv;
extern Vantr_DisplayEnv Vantr_LastDisplayEnv;
extern Vantr_Split Vantr_Splits[VANTR_MAX_DRAW_SPLITS];
extern int32_t Vantr_SplitIndex;
extern uint32_t Vantr_CustomTextureId;
extern uint16_t Vantr_CustomTextureWidth, Vantr_CustomTextureHeight;
extern const char* Vantr_DebugGroupName;

void AddSplit(int32_t semiTransparent, int32_t textured);
void ResetSplits();
int32_t GR_FlushScene();
void GR_DrawSplits();
Vantr_DrawEnv* Vantr_InitDrawEnv(Vantr_DrawEnv* env, int32_t x, int32_t y, int32_t w, int32_t h);
void Vantr_ApplyDrawEnv(const Vantr_DrawEnv* env);
Vantr_DisplayEnv* Vantr_InitDisplayEnv(Vantr_DisplayEnv* env, int32_t x, int32_t y, int32_t w, int32_t h);
void Vantr_ApplyDisplayEnv(const Vantr_DisplayEnv* env);

void GR_SetTextureAndShader(uint32_t texture, uint32_t format);
void GR_SetTexelSize(int32_t w, int32_t h);
void GR_SetScissor(int16_t x, int16_t y, int16_t w, int16_t h, int32_t onScreen);
void GR_SetRenderTarget(int16_t x, int16_t y, int16_t w, int16_t h, int32_t offScreen);
void GR_SetOrthoProjection(float left, float right, float top, float bottom, float nearPlane, float farPlane);
void GR_SetBlendMode(uint32_t mode);
void GR_UpdateVertexBuffer(const Vantr_Vertex* vertices, int32_t count);
void GR_DrawTriangles(int32_t firstVertex, int32_t triangleCount);
void GR_PushDebugGroup(const char* name);
void GR_PopDebugGroup();
// The scissor rectangle GR_SetScissor computes for a clip (render-size pixels);
// false when the scissor stays off.
bool GR_ComputeScissor(int16_t x, int16_t y, int16_t w, int16_t h, int32_t onScreen, int32_t out[4]);
// Column-major orthographic matrix of GR_SetOrthoProjection.
void GR_OrthoMatrix(float left, float right, float top, float bottom, float nearPlane, float farPlane, float out[16]);

// ---------------------------------------------------------------------------
// Primitive records and the parser
// ---------------------------------------------------------------------------
// Record: 8-byte link, length byte, unused byte, 16-bit precision index, then
// the GP0 words. recordBytes is the record's real size: a primitive whose
// words are not all inside it is dropped.
enum { VANTR_RECORD_HEADER_BYTES = 12 };

void Vantr_DrawPrimitive(uint8_t* record, size_t recordBytes);
void ParsePrimitivesLinkedList(uint8_t* record, int32_t count, size_t recordBytes);
int32_t ParsePrimitive(uint8_t* record, size_t recordBytes);

void Vantr_LoadImage(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);
void Vantr_MoveImage(int32_t sx, int32_t sy, int32_t w, int32_t h, int32_t dx, int32_t dy);

float Vantr_HalfToFloat(const uint16_t* half);
uint16_t Vantr_FloatToHalf(float value);
void Vantr_StoreHalf(uint16_t* destination, float value);
