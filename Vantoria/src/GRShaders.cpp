// The four programs that read the VRAM texture the way the console's GPU
// reads VRAM: 4-bit and 8-bit texels through a CLUT, 15-bit texels directly,
// and a plain program for host textures.
#include "GRInternal.h"

#include <string>

// Builds the GLSL programs that draw from VRAM or from host textures, plus a small one that packs
// RGBA colours into VRAM words. One vertex body is joined with a fragment body for each texel
// format; the VRAM formats differ only in their sampleTexel(). GR_InitShaderProgram compiles and
// links through GR_Shader_Compile, then records the uniform locations that the split code uses at
// draw time. The index into this array is the split's texture format: 0 for 4-bit, 1 for 8-bit and
// 2 for 15-bit texels, 3 for the plain program. Compiling needs a current GL context.
GR_ShaderProgram GR_Programs[4];

namespace {

// The bodies are written with varying, attribute and texture2D; these defines map them to the GLSL
// 1.40 words. GLSL wants #version ahead of other source text, so a header has to open the joined
// string.
const char* const kVertexHeader = "#version 140\n"
                                  "precision lowp  int;\n"
                                  "precision highp float;\n"
                                  "#define varying out\n"
                                  "#define attribute in\n"
                                  "#define texture2D texture\n";

const char* const kFragmentHeader = "#version 140\n"
                                    "precision lowp  int;\n"
                                    "precision highp float;\n"
                                    "#define varying in\n"
                                    "#define texture2D texture\n"
                                    "out vec4 fragColor;\n";

// Shared by both stages so that names and types agree at link time: the headers turn varying into
// an output for the vertex shader and an input for the fragment shader.
const char* const kVaryings = "varying vec4 v_texcoord;\n"
                              "varying vec4 v_color;\n"
                              "varying vec4 v_pageClut;\n";

// The page number in a_position.z holds a column of 64 texels in its low four bits and a row of
// 256 above them: page 21 gives x = 5/16 * 1024 = 320 and y = 256. The CLUT number holds its
// column, in steps of 16 texels, in the low six bits and its row above: 130 gives 32/1024 and
// 2/512. The page origin is in texels, the CLUT origin already in texture coordinates, where
// adding 0.00025 moves the lookup about a quarter texel off the left edge, so rounding cannot pick
// the neighbour. a_extra shifts the coordinates in half texels.
const char* const kVertexBody = R"(
attribute vec4 a_position;
attribute vec4 a_zw;
attribute vec4 a_texcoord;
attribute vec4 a_color;
attribute vec4 a_extra;
uniform mat4 Projection;
void main()
{
    v_texcoord = a_texcoord;
    v_texcoord.xy += a_extra.xy * 0.5;
    v_color = a_color;
    v_color.rgb *= a_texcoord.z;
    float page = a_position.z;
    float clut = a_position.w;
    v_pageClut.x = fract(page / 16.0) * 1024.0 + 0.00025;
    v_pageClut.y = floor(page / 16.0) * 256.0 + 0.00025;
    v_pageClut.z = fract(clut / 64.0) + 0.00025;
    v_pageClut.w = floor(clut / 64.0) / 512.0 + 0.00025;
    gl_Position = Projection * vec4(a_position.xy, 0.5, 1.0);
}
)";

// The pixel position modulo 4 picks the offset, so the pattern is fixed to the target and not to
// the texture. v_texcoord.w scales it: 0 leaves the colour alone, 1 moves the channels by -4/255
// to 3/255.
const char* const kDither = R"(
const float ditherMatrix[16] = float[16](-4.0, 0.0, -3.0, 1.0,
                                         2.0, -2.0, 3.0, -1.0,
                                         -3.0, 1.0, -4.0, 0.0,
                                         3.0, -1.0, 2.0, -2.0);
vec4 dither(vec4 colour)
{
    int i = int(floor(fract(gl_FragCoord.x / 4.0) * 4.0));
    int j = int(floor(fract(gl_FragCoord.y / 4.0) * 4.0));
    colour.rgb += vec3(ditherMatrix[i * 4 + j] / 255.0 * v_texcoord.w);
    return colour;
}
)";

// Shared by the three VRAM programs: the lookups and the two sampling modes
// around each program's sample().
const char* const kVramCommon = R"(
uniform sampler2D s_texture;
uniform sampler2D s_rgLut;
uniform int bilinearFilter;
const vec2 vramTexel = vec2(1.0 / 1024.0, 1.0 / 512.0);
vec2 VRAM(vec2 uv) { return texture2D(s_texture, uv).rg; }
vec4 lut(vec2 rg) { return texture2D(s_rgLut, rg - 0.0001 / 256.0); }
vec2 sampleTexel(vec2 tc);
vec4 nearestSample(vec2 P)
{
    vec2 rg = sampleTexel(P);
    if (rg.x + rg.y == 0.0) discard;
    vec4 t = lut(rg);
    t.a = 1.0 - t.a;
    return t;
}
vec4 bilinearSample(vec2 P)
{
    vec2 base = floor(P);
    vec2 f = fract(P);
    vec2 s00 = sampleTexel(base);
    vec2 s10 = sampleTexel(base + vec2(1.0, 0.0));
    vec2 s01 = sampleTexel(base + vec2(0.0, 1.0));
    vec2 s11 = sampleTexel(base + vec2(1.0, 1.0));
    float c00 = (s00.x + s00.y) != 0.0 ? 1.0 : 0.0;
    float c10 = (s10.x + s10.y) != 0.0 ? 1.0 : 0.0;
    float c01 = (s01.x + s01.y) != 0.0 ? 1.0 : 0.0;
    float c11 = (s11.x + s11.y) != 0.0 ? 1.0 : 0.0;
    float coverage = mix(mix(c00, c10, f.x), mix(c01, c11, f.x), f.y);
    if (coverage < 0.5) discard;
    vec4 t = mix(mix(lut(s00), lut(s10), f.x), mix(lut(s01), lut(s11), f.x), f.y);
    t.a = 1.0 - t.a;
    return t;
}
// 0 draws every texel; a semi-transparent textured draw runs twice: 1 draws
// only texels without the mask bit (opaque), 2 only those with it (blended).
uniform int maskPass;
void main()
{
    vec4 t = bilinearFilter > 0 ? bilinearSample(v_texcoord.xy) : nearestSample(v_texcoord.xy);
    if (maskPass == 1 && t.a < 0.75) discard;
    if (maskPass == 2 && t.a >= 0.75) discard;
    fragColor = dither(t * v_color);
}
)";

// Four texels share one VRAM word, lowest nibble first. For tc.x = 6, 6/4 = 1.5 lands in word 1 of
// the page and n is 2, which selects the high byte (rg.y) and its low nibble. A byte of 90 gives v
// = 5.625, so h = 5 and l = 10. The 0.001 keeps a byte such as 80, read back as slightly less,
// from falling to the nibble below. The index then steps along the CLUT row.
const std::string kClut4 = std::string(kVramCommon) + R"(
vec2 sampleTexel(vec2 tc)
{
    vec2 at = vec2(tc.x / 4.0 + v_pageClut.x, tc.y + v_pageClut.y);
    vec2 rg = VRAM(at * vramTexel);
    float n = floor(fract(tc.x / 4.0 + 0.0001) * 4.0);
    float b = (n < 2.0 ? rg.x : rg.y) * 255.0;
    float v = b / 16.0;
    float h = floor(v + 0.001);
    float l = (v - h) * 16.0;
    float index = mod(n, 2.0) < 0.5 ? l : h;
    return VRAM(vec2(v_pageClut.z + index / 1024.0, v_pageClut.w));
}
)";

// Two texels share one word: tc.x = 5 lands in word 2 and, being odd, takes the high byte. The
// whole byte is the CLUT index.
const std::string kClut8 = std::string(kVramCommon) + R"(
vec2 sampleTexel(vec2 tc)
{
    vec2 at = vec2(tc.x / 2.0 + v_pageClut.x, tc.y + v_pageClut.y);
    vec2 rg = VRAM(at * vramTexel);
    float b = (mod(tc.x, 2.0) < 1.0 ? rg.x : rg.y) * 255.0;
    return VRAM(vec2(v_pageClut.z + b / 1024.0, v_pageClut.w));
}
)";

// One texel is one word here, so the coordinates only need the page origin and no CLUT lookup
// follows.
const std::string kDirect15 = std::string(kVramCommon) + R"(
vec2 sampleTexel(vec2 tc)
{
    return VRAM((tc + v_pageClut.xy) * vramTexel);
}
)";

// Coordinates count texels of the host texture, and the added half texel aims at texel centres: 0
// in a 64-wide texture samples at 0.5/64. There is no mask test or zero-word discard in this
// program, so maskPass does not exist in it.
const char* const kPlain = R"(
uniform sampler2D s_texture;
uniform vec2 texelSize;
void main()
{
    vec4 t = texture2D(s_texture, v_texcoord.xy * texelSize + texelSize * 0.5);
    fragColor = dither(t * v_color);
}
)";

// Returns the compile or link status. The log is cut to the buffer, and one of 8 characters or
// fewer is not printed, yet the result is still false.
bool checkInfoLog(bool shader, GLuint id, const char* function)
{
    GLint ok = 0;
    if (shader)
        vglGetShaderiv(id, GL_COMPILE_STATUS, &ok);
    else
        vglGetProgramiv(id, GL_LINK_STATUS, &ok);
    if (ok == GL_TRUE) return true;
    char log[1024] = {0};
    GLsizei length = 0;
    if (shader)
        vglGetShaderInfoLog(id, sizeof log, &length, log);
    else
        vglGetProgramInfoLog(id, sizeof log, &length, log);
    if (length > 8) Vantr_Log_Error("[Vantor] [%s] - %s\n", function, log);
    return false;
}

} // namespace

// The order must match the texture format numbers, and the strings must be defined above this
// array: objects in one source file are initialised from top to bottom, and c_str() needs them
// built. They are const, so the pointers stay valid while the strings live.
const char* const GR_FragmentBodies[4] = {kClut4.c_str(), kClut8.c_str(), kDirect15.c_str(), kPlain};

bool GR_Shader_CheckShaderStatus(uint32_t shader) { return checkInfoLog(true, shader, "GR_Shader_CheckShaderStatus"); }

bool GR_Shader_CheckProgramStatus(uint32_t program)
{
    return checkInfoLog(false, program, "GR_Shader_CheckProgramStatus");
}

// Failures are logged but do not stop the work, so the caller gets a program name even when
// compiling or linking failed.
uint32_t GR_Shader_Compile(const char* fragmentBody, int32_t)
{
    const GLuint program = vglCreateProgram();
    const std::string vertex = std::string(kVertexHeader) + "#define VERTEX\n" + kVaryings + kVertexBody;
    // The order matters: dither() reads v_texcoord from the varyings, and the main() in each body
    // calls dither().
    const std::string fragment =
        std::string(kFragmentHeader) + "#define FRAGMENT\n" + kVaryings + kDither + fragmentBody;
    struct Stage {
        GLenum type;
        const std::string* source;
        const char* failure;
    } stages[2] = {{GL_VERTEX_SHADER, &vertex, "[Vantor] [%s] - Failed to compile Vertex Shader!\n"},
                   {GL_FRAGMENT_SHADER, &fragment, "[Vantor] [%s] - Failed to compile Fragment Shader!\n"}};
    for (const Stage& stage : stages) {
        const GLuint shader = vglCreateShader(stage.type);
        const char* text = stage.source->c_str();
        vglShaderSource(shader, 1, &text, nullptr);
        vglCompileShader(shader);
        if (!GR_Shader_CheckShaderStatus(shader)) Vantr_Log_Error(stage.failure, "GR_Shader_Compile");
        vglAttachShader(program, shader);
        // An attached shader is only marked for deletion here; GL frees it once the program lets
        // go of it.
        vglDeleteShader(shader);
    }
    // Locations take effect at link time, so they are bound before vglLinkProgram. They must equal
    // the attribute numbers in GR_UpdateVertexBuffer.
    vglBindAttribLocation(program, 0, "a_position");
    vglBindAttribLocation(program, 1, "a_zw");
    vglBindAttribLocation(program, 2, "a_texcoord");
    vglBindAttribLocation(program, 3, "a_color");
    vglBindAttribLocation(program, 4, "a_extra");
    vglLinkProgram(program);
    if (!GR_Shader_CheckProgramStatus(program))
        Vantr_Log_Error("[Vantor] [%s] - Failed to link Shader!\n", "GR_Shader_Compile");
    // vglUniform1i writes to the program in use, so this one is made current for a moment.
    // GR_SetTextureAndShader later moves s_rgLut to unit 1.
    vglUseProgram(program);
    vglUniform1i(vglGetUniformLocation(program, "s_rgLut"), 0);
    vglUniform1i(vglGetUniformLocation(program, "s_texture"), 0);
    // Puts back the program that GR_State records, so that its cached value stays true for
    // GR_SetTextureAndShader.
    vglUseProgram(GR_State.currentProgram);
    return program;
}

// A uniform that a program lacks gets location -1: texelSize in the VRAM programs, or maskPass,
// bilinearFilter and s_rgLut in the plain one. The draw code tests for this or passes it to GL,
// which ignores -1.
void GR_InitShaderProgram(GR_ShaderProgram* record, const char* fragmentBody)
{
    record->program = GR_Shader_Compile(fragmentBody, 1);
    record->bilinearFilter = vglGetUniformLocation(record->program, "bilinearFilter");
    record->projection = vglGetUniformLocation(record->program, "Projection");
    record->texelSize = vglGetUniformLocation(record->program, "texelSize");
    record->sTexture = vglGetUniformLocation(record->program, "s_texture");
    record->sRgLut = vglGetUniformLocation(record->program, "s_rgLut");
    record->maskPass = vglGetUniformLocation(record->program, "maskPass");
}

// The off-screen target holds RGBA colours while the VRAM texture holds
// 16-bit words in two bytes: a copy between them has to pack each colour the
// way GR_StoreRGBAToVRAM does, which a plain framebuffer blit cannot.
void GR_BuildConvertProgram()
{
    // The corners come from gl_VertexID 0 to 3, so a four-vertex triangle strip fills the viewport
    // without reading a vertex buffer.
    static const char* const vertex = "#version 140\n"
                                      "void main()\n"
                                      "{\n"
                                      "    vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));\n"
                                      "    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);\n"
                                      "}\n";
    // Subtracting origin turns the VRAM position into one inside the rectangle, and rows - 1 - p.y
    // flips it vertically. Each channel keeps its top five bits: (255, 128, 0) becomes 31 and 16,
    // so w = 31 + 16 * 32 = 543, written as low byte 31 in red and high byte 2 in green. Bit 15
    // stays 0.
    static const char* const fragment =
        "#version 140\n"
        "uniform sampler2D s_source;\n"
        "uniform ivec2 origin;\n"
        "uniform int rows;\n"
        "out vec4 fragColor;\n"
        "void main()\n"
        "{\n"
        "    ivec2 p = ivec2(gl_FragCoord.xy) - origin;\n"
        "    vec4 c = texelFetch(s_source, ivec2(p.x, rows - 1 - p.y), 0);\n"
        "    uvec3 b = uvec3(c.rgb * 255.0 + 0.5) >> 3u;\n"
        "    uint w = b.r | (b.g << 5u) | (b.b << 10u);\n"
        "    fragColor = vec4(float(w & 255u), float(w >> 8u), 0.0, 0.0) / 255.0;\n"
        "}\n";
    GR_RenderState& s = GR_State;
    s.convertProgram = vglCreateProgram();
    const GLenum types[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
    const char* const sources[2] = {vertex, fragment};
    for (int i = 0; i < 2; ++i) {
        const GLuint shader = vglCreateShader(types[i]);
        vglShaderSource(shader, 1, &sources[i], nullptr);
        vglCompileShader(shader);
        if (!GR_Shader_CheckShaderStatus(shader))
            Vantr_Log_Error(i == 0 ? "[Vantor] [%s] - Failed to compile Vertex Shader!\n"
                                   : "[Vantor] [%s] - Failed to compile Fragment Shader!\n",
                            "GR_Shader_Compile");
        vglAttachShader(s.convertProgram, shader);
        vglDeleteShader(shader);
    }
    vglLinkProgram(s.convertProgram);
    if (!GR_Shader_CheckProgramStatus(s.convertProgram))
        Vantr_Log_Error("[Vantor] [%s] - Failed to link Shader!\n", "GR_Shader_Compile");
    // GR_SetRenderTarget sets these on each switch back to the screen, because the rectangle can
    // differ every time.
    s.convertOriginLoc = vglGetUniformLocation(s.convertProgram, "origin");
    s.convertRowsLoc = vglGetUniformLocation(s.convertProgram, "rows");
    s.convertSourceLoc = vglGetUniformLocation(s.convertProgram, "s_source");
}
