// Draw splits: runs of vertices that share one render state, turned into
// OpenGL draws at each flush; the drawing and display environments.
#include "GRInternal.h"
#include "VantrInternal.h"

#include <cstring>

// Collects vertices into runs of equal render state and draws them with OpenGL at a flush.
// AddSplit compares the wanted state with the open run and starts a new one when they differ;
// GR_FlushScene uploads VRAM, and GR_DrawSplits then uploads the vertices once and sets program,
// scissor, target and blending for each run. Much of the GL state is cached in GR_State, so code
// that changes it directly has to put it back. Runs with dfe clear go to an off-screen texture,
// which is packed into VRAM when the target switches back to the screen. The drawing environment
// is copied into each run as it opens.
Vantr_DrawEnv Vantr_CurrentDrawEnv;
// The active environment is the one the scissor test is measured against; the last one is what was
// most recently applied. They differ while a change of y is held back by Vantr_ApplyDisplayEnv.
Vantr_DisplayEnv Vantr_ActiveDisplayEnv;
Vantr_DisplayEnv Vantr_LastDisplayEnv;
// Slot 0 is a marker and is not drawn; real runs start at slot 1.
Vantr_Split Vantr_Splits[VANTR_MAX_DRAW_SPLITS];
int32_t Vantr_SplitIndex = 0;
uint32_t Vantr_CustomTextureId = 0;
uint16_t Vantr_CustomTextureWidth = 0, Vantr_CustomTextureHeight = 0;
const char* Vantr_DebugGroupName = nullptr;

namespace {
// Both conditions are needed before a GL call: the functions loaded and the renderer's own objects
// set up.
bool ready() { return Vantr_GL_Loaded() && GR_State.psxReady; }

// Writes to the program in use, so call it after GR_SetTextureAndShader. The plain program, index
// 3, has no such uniform and is left out.
void setMaskPass(int pass) {
    const int index = GR_State.currentProgramIndex;
    if (index >= 0 && index <= 2 && GR_Programs[index].maskPass >= 0) vglUniform1i(GR_Programs[index].maskPass, pass);
}

// Drops the vertices and runs without clearing the table. Format 0xFFFF in slot 0 equals none of
// the formats 0 to 3, so the next AddSplit cannot match it and opens slot 1.
void resetSplitState()
{
    Vantr_DebugGroupName = nullptr;
    Vantr_VertexCount = 0;
    Vantr_SplitIndex = 0;
    Vantr_Splits[0].textureFormat = 0xFFFF;
    Vantr_VertexOverflow = 0;
}
} // namespace

// ---------------------------------------------------------------------------
// Splits
// ---------------------------------------------------------------------------
void AddSplit(int32_t semiTransparent, int32_t textured)
{
    const Vantr_DrawEnv& env = Vantr_CurrentDrawEnv;
    // Bits 5 and 6 of tpage give the blend kind, moved up by one so that 0 can mean opaque: tpage
    // 0x2A has 1 there and becomes mode 2.
    const uint32_t blend = semiTransparent ? ((env.tpage >> 5) & 3u) + 1u : 0u;
    // Bits 7 and 8 give the texel depth: tpage 0x10A yields 2, the 15-bit program.
    uint32_t format = (env.tpage >> 7) & 3u;
    // Untextured primitives sample a white texture, so the same shaders serve them and the vertex
    // colour decides the result.
    uint32_t texture = textured ? GR_State.currentVram : GR_State.whiteTex;
    // A host texture replaces VRAM and needs the plain program, whatever depth tpage asks for.
    if (textured && Vantr_CustomTextureId) {
        format = 3;
        texture = Vantr_CustomTextureId;
    }
    Vantr_Split& cur = Vantr_Splits[Vantr_SplitIndex];
    if (cur.blendMode == blend && cur.textureFormat == format && cur.texture == texture &&
        cur.env.clipX == env.clipX && cur.env.clipY == env.clipY && cur.env.clipW == env.clipW &&
        cur.env.clipH == env.clipH && cur.env.dfe == env.dfe && cur.debugGroup == Vantr_DebugGroupName)
        return;
    // The state differs, so the open run ends here: with firstVertex 30 and 48 vertices so far, it
    // holds 18.
    cur.vertexCount = static_cast<uint16_t>(Vantr_VertexCount - cur.firstVertex);
    // With the table full no run is opened, and the last one keeps its old state for whatever it
    // still draws.
    if (Vantr_SplitIndex + 1 >= VANTR_MAX_DRAW_SPLITS) {
        Vantr_Log_Error("[Vantor] [%s] - MAX_DRAW_SPLITS reached (too many blend modes, texture formats, drawEnv "
                        "clip rects, dfe switches), expect rendering errors\n",
                        "AddSplit");
        return;
    }
    Vantr_Split& next = Vantr_Splits[++Vantr_SplitIndex];
    // A copy, so later changes to the drawing environment do not reach vertices already queued.
    next.env = env;
    next.blendMode = blend;
    next.textureFormat = format;
    next.texture = texture;
    next.customWidth = Vantr_CustomTextureWidth;
    next.customHeight = Vantr_CustomTextureHeight;
    next.firstVertex = static_cast<uint16_t>(Vantr_VertexCount);
    next.vertexCount = 0;
    next.debugGroup = Vantr_DebugGroupName;
}

void ResetSplits() { resetSplitState(); }

int32_t GR_FlushScene()
{
    if (!ready()) {
        // Without a device the vertices cannot be drawn; drop them.
        resetSplitState();
        return 0;
    }
    // Comes before the draws so that they sample the VRAM contents uploaded for this flush.
    GR_UploadVRAM();
    if (Vantr_SplitIndex > 0) GR_DrawSplits();
    return 0;
}

void GR_DrawSplits()
{
    // The vertices of all runs go up in one upload; each run then draws its own range from
    // firstVertex.
    GR_UpdateVertexBuffer(Vantr_VertexArray, Vantr_VertexCount);
    for (int32_t i = 1; i <= Vantr_SplitIndex; ++i) {
        const Vantr_Split& split = Vantr_Splits[i];
        // An empty drawing area (x2 < x1 or y2 < y1) draws nothing on the console.
        if (split.env.clipW < 0 || split.env.clipH < 0) continue;
        if (split.debugGroup) GR_PushDebugGroup(split.debugGroup);
        // Program and texture come first: the texel size, the projection in GR_SetRenderTarget and
        // the mask pass all write uniforms of the program in use.
        GR_SetTextureAndShader(split.texture, split.textureFormat);
        if (split.textureFormat == 3) GR_SetTexelSize(split.customWidth, split.customHeight);
        GR_SetScissor(split.env.clipX, split.env.clipY, split.env.clipW, split.env.clipH, split.env.dfe != 0);
        // dfe set means drawing to the displayed area; dfe clear sends the run to the off-screen
        // target.
        GR_SetRenderTarget(split.env.clipX, split.env.clipY, split.env.clipW, split.env.clipH, split.env.dfe == 0);
        // Two passes are for blended runs from VRAM only. The white texture and host textures take
        // a single pass, because the mask bit is not what decides their blending.
        if (split.blendMode != 0 && split.textureFormat <= 2 && split.texture != GR_State.whiteTex) {
            // The console blends only the texels with the mask bit and draws
            // the others opaque: one pass for each kind.
            setMaskPass(1);
            GR_SetBlendMode(0);
            GR_DrawTriangles(split.firstVertex, split.vertexCount / 3);
            setMaskPass(2);
            GR_SetBlendMode(split.blendMode);
            GR_DrawTriangles(split.firstVertex, split.vertexCount / 3);
            // The uniform keeps its value inside the program, so without this reset the next
            // single-pass run would lose texels.
            setMaskPass(0);
        } else {
            GR_SetBlendMode(split.blendMode);
            GR_DrawTriangles(split.firstVertex, split.vertexCount / 3);
        }
        if (split.debugGroup) GR_PopDebugGroup();
    }
    resetSplitState();
}

// ---------------------------------------------------------------------------
// Per-split operations
// ---------------------------------------------------------------------------
void GR_UpdateVertexBuffer(const Vantr_Vertex* vertices, int32_t count)
{
    // The builders drop what does not fit, so the count never passes the
    // array; the line reports the primitives they dropped.
    const bool dropped = Vantr_VertexOverflow != 0;
    Vantr_VertexOverflow = 0;
    // After an overflow the whole array is uploaded; otherwise only the vertices in use.
    if (count >= VANTR_MAX_VERTICES || dropped) {
        Vantr_Log_Error("[Vantor] [%s] - MAX_VERTEX_BUFFER_SIZE reached, expect rendering errors\n",
                        "GR_UpdateVertexBuffer");
        count = VANTR_MAX_VERTICES;
    }
    if (count < 0) count = 0;
    GR_RenderState& s = GR_State;
    const int pair = s.vertexPair;
    vglBindVertexArray(s.vao[pair]);
    vglBindBuffer(GL_ARRAY_BUFFER, s.vbo[pair]);
    const GLsizei stride = sizeof(Vantr_Vertex);
    for (GLuint a = 0; a < 5; ++a) vglEnableVertexAttribArray(a);
    // The byte offsets follow the layout of Vantr_Vertex and must change with it. Texture
    // coordinates stay 0 to 255 because they count texels, colours are normalised to 0 to 1, and
    // the extra bytes are signed so that they can shift either way.
    vglVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(0));
    vglVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(16));
    vglVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_FALSE, stride, reinterpret_cast<const void*>(32));
    vglVertexAttribPointer(3, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, reinterpret_cast<const void*>(36));
    vglVertexAttribPointer(4, 4, GL_BYTE, GL_FALSE, stride, reinterpret_cast<const void*>(40));
    // The next flush writes the other buffer, so it need not wait for the GPU to finish reading
    // this one. From here until then, vertexPair ^ 1 names the pair in use.
    s.vertexPair ^= 1;
    if (count > 0) vglBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count) * stride, vertices);
}

void GR_SetTextureAndShader(uint32_t texture, uint32_t format)
{
    GR_RenderState& s = GR_State;
    bool programChanged = false;
    if (format <= 3) {
        const GR_ShaderProgram& p = GR_Programs[format];
        // Both values are compared, so a program switch recorded by other code is noticed too.
        if (s.currentProgram != p.program || s.currentProgramIndex != static_cast<int>(format)) {
            vglUseProgram(p.program);
            s.currentProgram = p.program;
            s.currentProgramIndex = static_cast<int>(format);
            programChanged = true;
        }
        // Updated even when the program stays the same; the -1 makes GR_SetTexelSize do nothing
        // for VRAM textures.
        s.projectionLoc = p.projection;
        s.texelSizeLoc = format == 3 ? p.texelSize : -1;
    }
    // A program change forces the full setup even for the same texture, because sampler and filter
    // uniforms belong to each program.
    if (texture == s.lastBoundTexture && !programChanged) return;
    if (s.currentProgramIndex < 0) return;
    const GR_ShaderProgram& p = GR_Programs[s.currentProgramIndex];
    vglUniform1i(p.sTexture, 0);
    if (s.currentProgramIndex != 3) vglUniform1i(p.sRgLut, 1);
    vglActiveTexture(GL_TEXTURE0);
    vglBindTexture(GL_TEXTURE_2D, texture);
    vglActiveTexture(GL_TEXTURE1);
    vglBindTexture(GL_TEXTURE_2D, s.lutTex);
    // Unit 0 is left active, since GR_SetRenderTarget binds textures without choosing a unit when
    // it resizes the target.
    vglActiveTexture(GL_TEXTURE0);
    if (s.currentProgramIndex != 3) vglUniform1i(p.bilinearFilter, Vantr_FilteringMode);
    s.lastBoundTexture = texture;
}

void GR_SetTexelSize(int32_t w, int32_t h)
{
    // Sizes of zero or less are skipped, which also avoids the division by zero below.
    if (GR_State.texelSizeLoc < 0 || w <= 0 || h <= 0) return;
    vglUniform2f(GR_State.texelSizeLoc, 1.f / static_cast<float>(w), 1.f / static_cast<float>(h));
}

// Returns whether a scissor box is needed, and writes out only then. Off-screen runs need none, as
// their target has the size of the drawing area.
bool GR_ComputeScissor(int16_t x, int16_t y, int16_t w, int16_t h, int32_t onScreen, int32_t out[4])
{
    if (!onScreen) return false;
    const Vantr_DisplayEnv& d = Vantr_ActiveDisplayEnv;
    bool wanted = Vantr_ActiveDisplayEnv.interlace != 0;
    // No box is needed when the area covers the display: for a 320-wide display at the same x, a w
    // of 319 is enough and 318 is not. Interlace asks for the box regardless.
    if (!wanted) wanted = d.x < x || d.y < y || w < d.w - 1 || h < d.h - 1;
    if (!wanted) return false;
    // The area is passed relative to the display's corner and comes back as a window box.
    GR_MapDisplayRect(static_cast<float>(x - d.x), static_cast<float>(y - d.y), static_cast<float>(w),
                      static_cast<float>(h), out);
    // A drawing area whose right or bottom edge lies before its left or top
    // one holds no pixel; OpenGL would refuse a negative size and keep the
    // old box.
    if (out[2] < 0) out[2] = 0;
    if (out[3] < 0) out[3] = 0;
    return true;
}

void GR_SetScissor(int16_t x, int16_t y, int16_t w, int16_t h, int32_t onScreen)
{
    int32_t box[4];
    const bool wanted = GR_ComputeScissor(x, y, w, h, onScreen, box);
    // Set every time: other code (clears, blits, the host) may have switched
    // the test since the last split.
    if (wanted) vglEnable(GL_SCISSOR_TEST);
    else vglDisable(GL_SCISSOR_TEST);
    GR_State.scissorOn = wanted;
    if (wanted) vglScissor(box[0], box[1], box[2], box[3]);
}

void GR_OrthoMatrix(float left, float right, float top, float bottom, float nearPlane, float farPlane, float m[16])
{
    for (int i = 0; i < 16; ++i) m[i] = 0.f;
    m[0] = 2.f / (right - left);
    m[5] = 2.f / (bottom - top);
    m[10] = 2.f / (nearPlane - farPlane);
    m[12] = (right + left) / (left - right);
    m[13] = (bottom + top) / (top - bottom);
    m[14] = (nearPlane + farPlane) / (nearPlane - farPlane);
    m[15] = 1.f;
}

void GR_SetOrthoProjection(float left, float right, float top, float bottom, float nearPlane, float farPlane)
{
    float m[16];
    GR_OrthoMatrix(left, right, top, bottom, nearPlane, farPlane, m);
    if (GR_State.projectionLoc >= 0) vglUniformMatrix4fv(GR_State.projectionLoc, 1, GL_FALSE, m);
}

// The projection is set before the early return, because a new program may be in use even when the
// target is unchanged.
void GR_SetRenderTarget(int16_t x, int16_t y, int16_t w, int16_t h, int32_t offScreen)
{
    GR_RenderState& s = GR_State;
    if (!offScreen) {
        // Keeps a 4:3 picture centred in a wider window: at 1280 x 720 the range is about -0.667
        // to 0.667, so x = 0.5 lands at 0.75 and the picture is 960 pixels wide. A 4:3 window
        // gives -0.5 to 0.5.
        const float aspect = static_cast<float>(Vantr_RenderSize[0]) / static_cast<float>(Vantr_RenderSize[1]);
        GR_SetOrthoProjection(-0.5f * aspect * 0.75f, 0.5f * aspect * 0.75f, 0.5f, -0.5f, -1.f, 1.f);
    } else {
        GR_SetOrthoProjection(-0.5f, 0.5f, 0.5f, -0.5f, -1.f, 1.f);
    }
    const int wanted = offScreen ? 1 : 0;
    if (wanted == s.renderTarget) return;
    if (offScreen) {
        // The target stays within 1 x 1 .. 1024 x 512, the size its
        // read-back ring holds.
        const int maxW = VANTR_VRAM_WIDTH, maxH = VANTR_VRAM_HEIGHT;
        const int tw = w <= 0 ? 1 : (w > maxW ? maxW : w);
        const int th = h <= 0 ? 1 : (h > maxH ? maxH : h);
        // Storage is made anew only when the size changes; the texture last bound for drawing is
        // then bound again, so that lastBoundTexture stays true.
        if (tw != s.offTexW || th != s.offTexH) {
            vglBindTexture(GL_TEXTURE_2D, s.offTex);
            vglTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            vglBindTexture(GL_TEXTURE_2D, s.lastBoundTexture);
            s.offTexW = tw;
            s.offTexH = th;
        }
        // Kept for the switch back, which needs to know where in VRAM the result belongs.
        s.offRect[0] = x;
        s.offRect[1] = y;
        s.offRect[2] = static_cast<int16_t>(tw);
        s.offRect[3] = static_cast<int16_t>(th);
        vglViewport(0, 0, tw, th);
        vglBindFramebuffer(GL_FRAMEBUFFER, s.offFbo);
        vglDrawBuffer(GL_COLOR_ATTACHMENT0);
        vglReadBuffer(GL_COLOR_ATTACHMENT0);
        const bool scissor = vglIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
        // A clear obeys the scissor test, so it is switched off to reach the whole target and
        // restored afterwards.
        if (scissor) vglDisable(GL_SCISSOR_TEST);
        vglClearColor(0.5f, 0.5f, 0.5f, 0.f);
        vglClear(GL_COLOR_BUFFER_BIT);
        if (scissor) vglEnable(GL_SCISSOR_TEST);
        s.renderTarget = 1;
        return;
    }
    // Back on-screen: the off-screen result goes into the VRAM texture now
    // and, through the read-back ring, into the VRAM image later.
    vglViewport(0, 0, Vantr_RenderSize[0], Vantr_RenderSize[1]);
    const int ox = s.offRect[0], oy = s.offRect[1], ow = s.offRect[2], oh = s.offRect[3];
    vglBindFramebuffer(GL_FRAMEBUFFER, s.vramFbo);
    vglFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.currentVram, 0);
    vglDrawBuffer(GL_COLOR_ATTACHMENT0);
    // The rectangle is packed into VRAM words by a small pass rather than
    // blitted: a blit would copy the red and green bytes of each colour into
    // the two bytes of the word. The target's top row (its last framebuffer
    // row) lands on VRAM row y.
    const bool scissor = vglIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
    const bool blend = vglIsEnabled(GL_BLEND) == GL_TRUE;
    // Scissor would cut the packed rectangle and blending would mix its bytes with the old words,
    // so both are off for this pass.
    if (scissor) vglDisable(GL_SCISSOR_TEST);
    if (blend) vglDisable(GL_BLEND);
    // The viewport limits the strip to the rectangle in VRAM. For 240 rows, its first row reads
    // source row 239, the top of the picture.
    vglViewport(ox, oy, ow, oh);
    vglUseProgram(s.convertProgram);
    vglUniform2i(s.convertOriginLoc, ox, oy);
    vglUniform1i(s.convertRowsLoc, oh);
    vglUniform1i(s.convertSourceLoc, 0);
    vglActiveTexture(GL_TEXTURE0);
    vglBindTexture(GL_TEXTURE_2D, s.offTex);
    // The strip reads no attributes, but this is the vertex array the current flush draws from, so
    // it remains correct for the runs that follow.
    vglBindVertexArray(s.vao[s.vertexPair ^ 1]);
    vglDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    vglUseProgram(s.currentProgram);
    if (blend) vglEnable(GL_BLEND);
    if (scissor) vglEnable(GL_SCISSOR_TEST);
    GR_BindPrivateFramebuffer();
    vglViewport(0, 0, Vantr_RenderSize[0], Vantr_RenderSize[1]);
    vglActiveTexture(GL_TEXTURE0);
    vglBindTexture(GL_TEXTURE_2D, s.offTex);
    PBO_Download(&s.offRing);
    // Unit 0 gets back the texture that GR_SetTextureAndShader believes is bound; otherwise its
    // early return would leave the off-screen texture in place for the next draw.
    vglBindTexture(GL_TEXTURE_2D, s.lastBoundTexture);
    GR_StoreRGBAToVRAM(s.offRing.cpuCopy, ox, oy, ow, oh, 0, 1);
    s.renderTarget = 0;
}

// Unchanged modes return at once, so code that switches GL_BLEND directly must restore it, as
// GR_SetRenderTarget does.
void GR_SetBlendMode(uint32_t mode)
{
    GR_RenderState& s = GR_State;
    if (mode == s.blendMode) return;
    s.blendMode = mode;
    if (mode == 0) {
        vglDisable(GL_BLEND);
        return;
    }
    vglEnable(GL_BLEND);
    // Mode 3 takes the source away from the target: 0.6 with a source of 0.25 leaves 0.35. Alpha
    // is added in each mode.
    vglBlendEquationSeparate(mode == 3 ? GL_FUNC_REVERSE_SUBTRACT : GL_FUNC_ADD, GL_FUNC_ADD);
    switch (mode) {
    // The source is weighted by its alpha and the target by the rest, so an alpha of 0.5 gives the
    // average.
    case 1:
        vglBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        break;
    case 2:
    case 3:
        vglBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ONE);
        break;
    // Mode 4 from AddSplit ends here: the source is scaled by the constant blend alpha, which is
    // not set in this function, and added to the full target.
    default:
        vglBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_CONSTANT_ALPHA, GL_ONE);
        break;
    }
}

void GR_DrawTriangles(int32_t firstVertex, int32_t triangleCount)
{
    if (triangleCount <= 0) return;
    vglDrawArrays(GL_TRIANGLES, firstVertex, triangleCount * 3);
}

void GR_PushDebugGroup(const char* name)
{
    // The entry point may be null, so it is tested first. Length -1 tells GL that the name ends
    // with a null character.
    if (vglPushDebugGroup && name) vglPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, -1, name);
}

void GR_PopDebugGroup()
{
    if (vglPopDebugGroup) vglPopDebugGroup();
}

// ---------------------------------------------------------------------------
// Environments
// ---------------------------------------------------------------------------
Vantr_DrawEnv* Vantr_InitDrawEnv(Vantr_DrawEnv* env, int32_t x, int32_t y, int32_t w, int32_t h)
{
    std::memset(env, 0, sizeof *env);
    env->clipX = static_cast<int16_t>(x);
    env->clipY = static_cast<int16_t>(y);
    env->clipW = static_cast<int16_t>(w);
    env->clipH = static_cast<int16_t>(h);
    env->offsetX = static_cast<int16_t>(x);
    env->offsetY = static_cast<int16_t>(y);
    // Page column 10, so x = 640, with 4-bit texels and blend bits 0.
    env->tpage = 0x000A;
    env->dither = 1;
    // An area taller than the limit starts with dfe clear and would therefore be drawn off screen.
    env->dfe = (Vantr_GetVideoMode() != 0 ? h <= 256 : h <= 288) ? 1 : 0;
    return env;
}

void Vantr_ApplyDrawEnv(const Vantr_DrawEnv* env) { Vantr_CurrentDrawEnv = *env; }

Vantr_DisplayEnv* Vantr_InitDisplayEnv(Vantr_DisplayEnv* env, int32_t x, int32_t y, int32_t w, int32_t h)
{
    std::memset(env, 0, sizeof *env);
    env->x = static_cast<int16_t>(x);
    env->y = static_cast<int16_t>(y);
    env->w = static_cast<int16_t>(w);
    env->h = static_cast<int16_t>(h);
    return env;
}

// When only the buffer flips, the environment shown lags one call behind: after y = 0, applying y
// = 240 keeps y = 0 active, and the next flip to y = 0 makes y = 240 active. With an unchanged y,
// or a change of interlace, the new one counts at once.
void Vantr_ApplyDisplayEnv(const Vantr_DisplayEnv* env)
{
    if (env->interlace == Vantr_LastDisplayEnv.interlace && env->y != Vantr_LastDisplayEnv.y)
        Vantr_ActiveDisplayEnv = Vantr_LastDisplayEnv;
    else
        Vantr_ActiveDisplayEnv = *env;
    // Stored last, because the comparison above needs the previous call's values.
    Vantr_LastDisplayEnv = *env;
}
