// Primitive records: the parser, the vertex builders for polygons, lines,
// rectangles and sprites, the environment words and image transfers.
#include "GRInternal.h"
#include "VantrInternal.h"

#include <cmath>
#include <cstring>
#include <vector>

// Turns primitive records into vertices appended to one shared array, or carries out their
// environment changes and image transfers at once. ParsePrimitive picks a builder by the high half
// of the command byte; a builder checks the record's length, reserves room, calls AddSplit, writes
// corners with colours and texture coordinates, and only then advances Vantr_VertexCount.
// Environment words and textured polygons leave state in Vantr_CurrentDrawEnv that later
// primitives read, so records must be parsed in drawing order. Builders return the GP0 words they
// used, and zero means that nothing was recognised or the record was too short.
Vantr_Vertex Vantr_VertexArray[VANTR_MAX_VERTICES];
// Counts finished vertices only. Builders write at this index and raise it as their last step, so
// it also marks where the primitive under construction begins.
int32_t Vantr_VertexCount = 0;
// Becomes 1 once a primitive has been dropped for lack of space; room() is where that happens.
int32_t Vantr_VertexOverflow = 0;

namespace {

struct Point {
    float x, y;
};

struct Colour {
    uint8_t r, g, b;
};

// One primitive being parsed: the record and how many GP0 words it holds.
struct Packet {
    uint8_t* record;
    size_t words;
    // Copied bytewise because the record need not be aligned for a 32-bit read. There is no bounds
    // check: callers compare their word count with words before they read.
    uint32_t word(size_t k) const
    {
        uint32_t w;
        std::memcpy(&w, record + VANTR_RECORD_HEADER_BYTES + 4 * k, 4);
        return w;
    }
    uint8_t command() const { return record[15]; }
    Point point(size_t k) const
    {
        const uint32_t w = word(k);
        const uint16_t lo = static_cast<uint16_t>(w), hi = static_cast<uint16_t>(w >> 16);
        return {Vantr_HalfToFloat(&lo), Vantr_HalfToFloat(&hi)};
    }
    // Red is the lowest byte and the top byte is ignored, which lets the command word double as
    // the first colour: 0x64FF8040 gives r 64, g 128, b 255.
    Colour colour(size_t k) const
    {
        const uint32_t w = word(k);
        return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16)};
    }
};

// Prints only the command's group, with the low four bits cleared: command 0x4A is logged as 40.
void logUnhandled(uint8_t command)
{
    Vantr_Log_Error("[Vantor] [%s] - Unhandled zero length %0x primitive\n", "ParsePrimitive", (command >> 4) * 16);
}

// Asked for the final vertex count before anything is written, so a primitive is stored whole or
// not at all. A quad needs 6 here although only 4 slots are filled at first, since TriangulateQuad
// spreads into the other two.
bool room(int vertices) {
    if (Vantr_VertexCount + vertices <= VANTR_MAX_VERTICES) return true;
    Vantr_VertexOverflow = 1;
    return false;
}

// Position mapping: the display area (dfe set) or the drawing area maps to
// -0.5 .. 0.5.
struct Mapping {
    // ox and oy are added to a point before it is divided by dw and dh.
    float ox, oy, dw, dh;
};

Mapping currentMapping()
{
    const Vantr_DrawEnv& env = Vantr_CurrentDrawEnv;
    const Vantr_DisplayEnv& d = Vantr_ActiveDisplayEnv;
    Mapping m;
    // With dfe set, the drawing offset is taken relative to the display origin, so offsetX 320
    // with the display at x 320 gives ox 0. Otherwise the points count as relative to the drawing
    // area already and the offset is left out.
    if (env.dfe) {
        m = {static_cast<float>(env.offsetX - d.x), static_cast<float>(env.offsetY - d.y), static_cast<float>(d.w),
             static_cast<float>(d.h)};
    } else {
        m = {0.f, 0.f, static_cast<float>(env.clipW), static_cast<float>(env.clipH)};
    }
    // An empty area would divide by zero; such a target shows nothing anyway.
    if (m.dw == 0.f) m.dw = 1.f;
    if (m.dh == 0.f) m.dh = 1.f;
    return m;
}

// Writes at Vantr_VertexCount without advancing it, so room() must have succeeded first. With an
// offset of 0 and a width of 320, x 160 becomes 160 / 320 - 0.5 = 0, the centre.
Vantr_Vertex* writePositions(const Point* points, int n)
{
    const Mapping m = currentMapping();
    Vantr_Vertex* v = &Vantr_VertexArray[Vantr_VertexCount];
    for (int i = 0; i < n; ++i) {
        // Slots are reused, and setUntextured leaves page, clut and extra alone; without this
        // clear they would keep values of an earlier primitive.
        std::memset(&v[i], 0, sizeof(Vantr_Vertex));
        v[i].x = (points[i].x + m.ox) / m.dw - 0.5f;
        v[i].y = (points[i].y + m.oy) / m.dh - 0.5f;
    }
    return v;
}

// Four written slots A, B, C, D become A, B, D, B, D, C.
void TriangulateQuad(Vantr_Vertex* v)
{
    // All four are copied first because slots 2 and 3 are overwritten while C and D are still
    // needed for slots 4 and 5.
    const Vantr_Vertex a = v[0], b = v[1], c = v[2], d = v[3];
    v[0] = a;
    v[1] = b;
    v[2] = d;
    v[3] = b;
    v[4] = d;
    v[5] = c;
}

Vantr_Vertex* MakeTrianglePositions(const Point p[3]) { return writePositions(p, 3); }

// Polygon corners are written v0, v1, v3, v2.
Vantr_Vertex* MakeQuadPositions(const Point p[4])
{
    // The record lists corners in strip order, so the last two are swapped to walk round the
    // outline. After TriangulateQuad the triangles are v0, v1, v2 and v1, v2, v3, which share the
    // edge v1 to v2.
    const Point order[4] = {p[0], p[1], p[3], p[2]};
    return writePositions(order, 4);
}

Vantr_Vertex* MakeRectPositions(Point origin, float w, float h)
{
    // Top left, bottom left, bottom right, top right. SetRectTexcoords lists its coordinates in
    // the same order, so the two must change together.
    const Point corners[4] = {
        {origin.x, origin.y}, {origin.x, origin.y + h}, {origin.x + w, origin.y + h}, {origin.x + w, origin.y}};
    return writePositions(corners, 4);
}

// Rounds a difference to what a 16-bit half can hold, so the choice of direction in MakeLineQuad
// is made at the precision of the record's own coordinates.
float halfRoundTrip(float value)
{
    const uint16_t h = Vantr_FloatToHalf(value);
    return Vantr_HalfToFloat(&h);
}

// A one-pixel-wide quad along the segment; corners 0 and 3 belong to p0,
// corners 1 and 2 to p1.
Vantr_Vertex* MakeLineQuad(Point p0, Point p1)
{
    // addSegment has put the endpoint with the smaller x first, so dx needs no absolute value,
    // while dy may have either sign.
    const float dx = halfRoundTrip(p1.x - p0.x);
    const float dy = halfRoundTrip(p1.y - p0.y);
    const float ady = dy < 0 ? -dy : dy;
    Point corners[4];
    // Truncated toward zero; a record's halves may be NaN or infinite, which
    // an integer conversion could not hold.
    if (dx > std::trunc(ady)) {
        // Mostly horizontal: one pixel thick downwards and one pixel longer at p1, so that the end
        // pixel is covered. From (10,5) to (20,5) the corners are (10,5), (21,5), (21,6), (10,6).
        corners[0] = p0;
        corners[1] = {p1.x + 1.f, p1.y};
        corners[2] = {p1.x + 1.f, p1.y + 1.f};
        corners[3] = {p0.x, p0.y + 1.f};
    } else {
        // Steep and exactly diagonal lines are widened to the right instead. A segment of no
        // length also lands here, as 0 > 0 is false, and becomes a one-pixel square; a NaN
        // difference fails the comparison and takes this branch too.
        corners[0] = p0;
        corners[1] = {p1.x, p1.y + 1.f};
        corners[2] = {p1.x + 1.f, p1.y + 1.f};
        corners[3] = {p0.x + 1.f, p0.y};
    }
    return writePositions(corners, 4);
}

void setUntextured(Vantr_Vertex* v, int n, uint8_t dither)
{
    for (int i = 0; i < n; ++i) {
        v[i].u = v[i].v = 0;
        // Textured vertices carry 2 here, so a colour of 128 counts for them about as much as 255
        // does for these.
        v[i].colourMultiplier = 1;
        v[i].dither = dither;
    }
}

// Without useColour each vertex gets the grey 128. Without perVertex only colours[0] is read, so a
// caller may pass the address of a single colour, as ParseRectPrimitive does; otherwise the
// colours must be in written order.
void SetVertexColours(Vantr_Vertex* v, int n, bool useColour, const Colour* colours, bool perVertex)
{
    for (int i = 0; i < n; ++i) {
        const Colour c = useColour ? colours[perVertex ? i : 0] : Colour{128, 128, 128};
        v[i].r = c.r;
        v[i].g = c.g;
        v[i].b = c.b;
        v[i].a = 255;
    }
}

void SetVertexColours3(Vantr_Vertex* v, bool useColour, const Colour* colours, bool perVertex)
{
    SetVertexColours(v, 3, useColour, colours, perVertex);
}

void SetVertexColours4(Vantr_Vertex* v, bool useColour, const Colour* colours, bool perVertex)
{
    SetVertexColours(v, 4, useColour, colours, perVertex);
}

// Texture coordinates of n polygon corners (already in written order).
void SetTexcoords(Vantr_Vertex* v, int n, const uint32_t* uvWords, uint16_t page, uint16_t clut, uint8_t dither)
{
    for (int i = 0; i < n; ++i) {
        // Only the low 16 bits are coordinates. The high halves of the first two words hold the
        // clut and the page, which the caller has already taken out.
        v[i].u = static_cast<uint8_t>(uvWords[i]);
        v[i].v = static_cast<uint8_t>(uvWords[i] >> 8);
        v[i].colourMultiplier = 2;
        v[i].page = static_cast<float>(page);
        v[i].clut = static_cast<float>(clut);
        v[i].dither = dither;
    }
}

void SetTexcoords4(Vantr_Vertex* v, const uint32_t uv[4], uint16_t page, uint16_t clut, uint8_t dither)
{
    SetTexcoords(v, 4, uv, page, clut, dither);
}

void SetRectTexcoords(Vantr_Vertex* v, uint32_t uvWord, uint16_t page, uint16_t clut, float w, float h)
{
    const int u0 = static_cast<uint8_t>(uvWord), v0 = static_cast<uint8_t>(uvWord >> 8);
    // Far texture edge, clamped to a byte: 16 + 16 gives 32, 200 + 100 gives 255, and 16 - 20
    // gives 0. Fractions are cut off.
    auto end = [](int start, float size) {
        const float e = static_cast<float>(start) + size;
        // Written as a negation so that a NaN size also ends at 255 and never reaches the integer
        // conversion.
        if (!(e < 255.f)) return 255;
        return e <= 0.f ? 0 : static_cast<int>(e);
    };
    const int u1 = end(u0, w), v1 = end(v0, h);
    const int us[4] = {u0, u0, u1, u1}, vs[4] = {v0, v1, v1, v0};
    for (int i = 0; i < 4; ++i) {
        v[i].u = static_cast<uint8_t>(us[i]);
        v[i].v = static_cast<uint8_t>(vs[i]);
        v[i].colourMultiplier = 2;
        v[i].page = static_cast<float>(page);
        v[i].clut = static_cast<float>(clut);
        v[i].dither = 0;
        // Rectangles alone get this -1; polygon vertices keep the zeros from writePositions. The
        // mode is read as the vertices are built, so a toggle affects later rectangles only.
        if (Vantr_FilteringMode) v[i].extra[0] = v[i].extra[1] = -1;
    }
}

// Either the page word's bit 9 or the environment's flag turns dithering on; the conditional
// applies to the whole "or". It serves textured polygons, while untextured ones dither when they
// are gouraud.
uint8_t polygonDither(uint16_t page) { return ((page >> 9) & 1) || Vantr_CurrentDrawEnv.dither ? 1 : 0; }

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------
int ParsePolygon(const Packet& p, bool gouraud)
{
    const uint8_t cmd = p.command();
    // Command 0x2E, for example, has bits 1, 2 and 3 set: a semi-transparent, textured quad whose
    // colour is not raw.
    const bool raw = cmd & 1, semi = cmd & 2, textured = cmd & 4, quad = cmd & 8;
    const int corners = quad ? 4 : 3;
    // Words per corner: position, plus colour (gouraud, except corner 0 whose
    // colour is the command word), plus texture coordinates.
    const int perCorner = 1 + (gouraud ? 1 : 0) + (textured ? 1 : 0);
    // A flat textured quad takes 1 + 4 * 2 = 9 words. A gouraud textured quad takes 1 + 4 * 3 - 1
    // = 12, the one taken off being the first colour, which shares the command word.
    const int words = 1 + (gouraud ? corners * perCorner - 1 : corners * perCorner);
    if (p.words < static_cast<size_t>(words)) return 0;

    Point pts[4];
    Colour colours[4];
    uint32_t uv[4] = {0, 0, 0, 0};
    size_t k = 0;
    // k walks the words in record order. For a gouraud textured quad the colours are words 0, 3, 6
    // and 9, the positions 1, 4, 7 and 10, and the texture words 2, 5, 8 and 11; a flat polygon
    // steps over word 0 once.
    for (int c = 0; c < corners; ++c) {
        if (gouraud) {
            colours[c] = p.colour(k);
            ++k;
        } else if (c == 0) {
            colours[0] = p.colour(0);
            ++k;
        }
        pts[c] = p.point(k++);
        if (textured) uv[c] = p.word(k++);
    }
    const int vertices = quad ? 6 : 3;
    // A full array still reports the words as consumed, so the loss shows in Vantr_VertexOverflow
    // and not as an unhandled command.
    if (!room(vertices)) return words;

    const uint16_t clut = static_cast<uint16_t>(uv[0] >> 16);
    const uint16_t page = static_cast<uint16_t>(uv[1] >> 16);
    if (textured) {
        // The page outlives this polygon: textured rectangles carry none of their own and take it
        // from the environment.
        Vantr_CurrentDrawEnv.tpage = page;
        // A textured triangle with all corners at (-1, -1) only sets the page. It must be tested
        // after the page is stored and before AddSplit, so that it leaves neither split nor
        // vertices.
        if (!quad && pts[0].x == -1.f && pts[0].y == -1.f && pts[1].x == -1.f && pts[1].y == -1.f &&
            pts[2].x == -1.f && pts[2].y == -1.f)
            return words;
    }
    // Called once the page is in the environment and while Vantr_VertexCount is still the index of
    // this polygon's first vertex.
    AddSplit(semi, textured);

    Vantr_Vertex* v = quad ? MakeQuadPositions(pts) : MakeTrianglePositions(pts);
    // Per-corner attributes follow the written order (v0, v1, v3, v2 for quads).
    const int order[4] = {0, 1, 3, 2};
    Colour writtenColours[4];
    uint32_t writtenUv[4];
    for (int i = 0; i < corners; ++i) {
        const int src = quad ? order[i] : i;
        writtenColours[i] = colours[src];
        writtenUv[i] = uv[src];
    }
    // The raw bit matters for flat polygons only, which then get neutral grey; a gouraud polygon
    // uses its colours regardless.
    const bool useColour = gouraud || !raw;
    if (corners == 4)
        SetVertexColours4(v, useColour, writtenColours, gouraud);
    else
        SetVertexColours3(v, useColour, writtenColours, gouraud);
    if (textured && corners == 4)
        SetTexcoords4(v, writtenUv, page, clut, polygonDither(page));
    else if (textured)
        SetTexcoords(v, 3, writtenUv, page, clut, polygonDither(page));
    else
        setUntextured(v, corners, gouraud ? 1 : 0);
    // Comes after colours and texture coordinates, because it copies whole vertices and the
    // setters above fill just the four corners.
    if (quad) TriangulateQuad(v);
    Vantr_VertexCount += vertices;
    return words;
}

int ParsePolyPrimitive(const Packet& p) { return ParsePolygon(p, false); }
int ParseShadedPolyPrimitive(const Packet& p) { return ParsePolygon(p, true); }

void addSegment(Point a, Point b, Colour ca, Colour cb, bool semi, uint8_t dither)
{
    // Room is taken per segment, so a polyline that meets the end of the array keeps the segments
    // already added.
    if (!room(6)) return;
    // The endpoint with the smaller x (then the smaller y) comes first; the
    // colours travel with their endpoints.
    if (b.x < a.x || (b.x == a.x && b.y < a.y)) {
        std::swap(a, b);
        std::swap(ca, cb);
    }
    AddSplit(semi, 0);
    Vantr_Vertex* v = MakeLineQuad(a, b);
    const Colour cs[4] = {ca, cb, cb, ca};
    SetVertexColours4(v, true, cs, true);
    setUntextured(v, 4, dither);
    TriangulateQuad(v);
    Vantr_VertexCount += 6;
}

int ParseLinePrimitive(const Packet& p)
{
    const uint8_t cmd = p.command();
    const bool semi = cmd & 2;
    int points;
    switch (cmd & 0xFC) {
    case 0x40: points = 2; break;
    case 0x48: points = 3; break;
    case 0x4C: points = 4; break;
    default: return 0;
    }
    const int words = 1 + points;
    if (p.words < static_cast<size_t>(words)) return 0;
    const Colour c = p.colour(0);
    // Neighbouring points form the segments: four points in words 1 to 4 give 1-2, 2-3 and 3-4.
    for (int i = 0; i + 1 < points; ++i) addSegment(p.point(1 + i), p.point(2 + i), c, c, semi, 0);
    return words;
}

int ParseShadedLinePrimitive(const Packet& p)
{
    const uint8_t cmd = p.command();
    if ((cmd & 0xFC) != 0x50) return 0;
    if (p.words < 4) return 0;
    // Colours and points alternate, so the endpoints are words 1 and 3 and their colours words 0
    // and 2.
    addSegment(p.point(1), p.point(3), p.colour(0), p.colour(2), cmd & 2, 1);
    return 4;
}

int ParseRectPrimitive(const Packet& p)
{
    const uint8_t cmd = p.command();
    if (cmd & 1) return 0;
    const bool semi = cmd & 2;
    bool textured = false, sized = false;
    float size = 0.f;
    // The semi-transparency bit is masked out first, so 0x66 is handled as 0x64. Commands outside
    // this list are refused and logged by ParsePrimitive.
    switch (cmd & ~2) {
    case 0x60: sized = true; break;
    case 0x64: sized = true; textured = true; break;
    case 0x68: size = 1.f; break;
    case 0x70: size = 8.f; break;
    case 0x74: size = 8.f; textured = true; break;
    case 0x78: size = 16.f; break;
    case 0x7C: size = 16.f; textured = true; break;
    default: return 0;
    }
    // Command and origin are present in each form: 0x68 takes 2 words, 0x60 and 0x7C take 3, and
    // 0x64 takes 4.
    const int words = 2 + (textured ? 1 : 0) + (sized ? 1 : 0);
    if (p.words < static_cast<size_t>(words)) return 0;
    const Point origin = p.point(1);
    float w = size, h = size;
    uint32_t uvWord = 0;
    if (textured) uvWord = p.word(2);
    if (sized) {
        // The size follows the texture word when there is one, which moves it from word 2 to word
        // 3.
        const Point s = p.point(textured ? 3 : 2);
        w = s.x;
        h = s.y;
    }
    if (!room(6)) return words;
    AddSplit(semi, textured);
    Vantr_Vertex* v = MakeRectPositions(origin, w, h);
    const Colour c = p.colour(0);
    SetVertexColours4(v, true, &c, false);
    if (textured)
        SetRectTexcoords(v, uvWord, Vantr_CurrentDrawEnv.tpage, static_cast<uint16_t>(uvWord >> 16), w, h);
    else
        setUntextured(v, 4, 0);
    TriangulateQuad(v);
    Vantr_VertexCount += 6;
    return words;
}

// Applies a run of settings from one record and returns how many words it took. A word of type 0
// ends the run early and is not counted.
int ParseEnvironment(const Packet& p)
{
    Vantr_DrawEnv& env = Vantr_CurrentDrawEnv;
    // The record states its own length in words; the loop also stops at p.words, so a larger value
    // cannot read past the end.
    const size_t length = p.record[8];
    size_t k = 0;
    for (; k < length && k < p.words; ++k) {
        const uint32_t w = p.word(k);
        switch ((w >> 24) & 15) {
        case 0:
            return static_cast<int>(k);
        case 1:
            // Bits 0 to 8 are the page, bit 9 dithering and bit 10 dfe: a low half of 0x0600 sets
            // both flags with page 0.
            env.tpage = static_cast<uint16_t>(w & 0x1FF);
            env.dither = (w >> 9) & 1;
            env.dfe = (w >> 10) & 1;
            break;
        case 2:
            env.textureWindow[0] = static_cast<int16_t>(w & 31);
            env.textureWindow[1] = static_cast<int16_t>((w >> 5) & 31);
            env.textureWindow[2] = static_cast<int16_t>((w >> 10) & 31);
            env.textureWindow[3] = static_cast<int16_t>((w >> 15) & 31);
            break;
        case 3:
            env.clipX = static_cast<int16_t>(w & 0x3FF);
            env.clipY = static_cast<int16_t>((w >> 10) & 0x3FF);
            break;
        case 4:
            // The word holds the far corner, so the size depends on the origin stored by type 3,
            // which has to come earlier. An origin of 0 and a corner of 320 give a width of 320.
            env.clipW = static_cast<int16_t>((w & 0x3FF) - env.clipX);
            env.clipH = static_cast<int16_t>(((w >> 10) & 0x3FF) - env.clipY);
            break;
        case 5:
            env.offsetX = static_cast<int16_t>(w & 0x7FF);
            env.offsetY = static_cast<int16_t>((w >> 11) & 0x7FF);
            break;
        case 6:
            Vantr_Log_Message("[Vantor] Mask setting: %08x\n", w);
            break;
        default:
            break;
        }
    }
    return static_cast<int>(k);
}

} // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------
void Vantr_LoadImage(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels)
{
    GR_CopyRectToVRAM(pixels, 0, 0, w, h, x, y);
}

void Vantr_MoveImage(int32_t sx, int32_t sy, int32_t w, int32_t h, int32_t dx, int32_t dy)
{
    // There are no pixels to hand over, so sx and sy give the source corner of the copy.
    GR_CopyRectToVRAM(nullptr, sx, sy, w, h, dx, dy);
}

int32_t ParsePrimitive(uint8_t* record, size_t recordBytes)
{
    // The shortest valid record is a header and one word; below that there is no command to read.
    if (!record || recordBytes < VANTR_RECORD_HEADER_BYTES + 4) return 0;
    // One to three bytes left over at the end are ignored by the division.
    const Packet p{record, (recordBytes - VANTR_RECORD_HEADER_BYTES) / 4};
    const uint8_t cmd = p.command();
    int consumed = 0;
    switch (cmd >> 4) {
    case 0x0:
        if (cmd == 0x00) return 1;
        if (cmd == 0x01 && p.words >= 5) {
            // Each word packs x or width in its low half and y or height in its high half. The
            // record has destination before size, while Vantr_MoveImage takes the size first.
            const uint32_t src = p.word(2), dst = p.word(3), size = p.word(4);
            Vantr_MoveImage(src & 0xFFFF, src >> 16, size & 0xFFFF, size >> 16, dst & 0xFFFF, dst >> 16);
            return 5;
        }
        break;
    case 0x2: consumed = ParsePolyPrimitive(p); break;
    case 0x3: consumed = ParseShadedPolyPrimitive(p); break;
    case 0x4: consumed = ParseLinePrimitive(p); break;
    case 0x5: consumed = ParseShadedLinePrimitive(p); break;
    case 0x6:
    case 0x7: consumed = ParseRectPrimitive(p); break;
    case 0xA:
        if (p.words >= 3) {
            const uint32_t at = p.word(1), size = p.word(2);
            const uint32_t w = size & 0xFFFF, h = size >> 16;
            const uint64_t pixels = static_cast<uint64_t>(w) * h;
            // Three leading words plus two pixels per word, rounded up: a 3 by 3 image has 9
            // pixels and takes 3 + 5 = 8 words. Checking this before the vector is made also keeps
            // the allocation within the record's own size.
            const uint64_t words = 3 + (pixels + 1) / 2;
            // The pixels must all be inside the record.
            if (p.words < words) break;
            std::vector<uint16_t> image(pixels);
            // An empty image is skipped because an empty vector's data() may be null.
            if (pixels) std::memcpy(image.data(), record + VANTR_RECORD_HEADER_BYTES + 12, pixels * 2);
            Vantr_LoadImage(at & 0xFFFF, at >> 16, static_cast<int32_t>(w), static_cast<int32_t>(h), image.data());
            return static_cast<int32_t>(words);
        }
        break;
    case 0xB:
        if (cmd == 0xB1 && p.words >= 2) {
            const uint32_t size = p.word(1);
            // The mask removes the command byte, which shares the word with the id.
            Vantr_CustomTextureId = p.word(0) & 0xFFFFFF;
            Vantr_CustomTextureWidth = static_cast<uint16_t>(size & 0xFFF);
            Vantr_CustomTextureHeight = static_cast<uint16_t>((size >> 16) & 0xFFF);
            // A texture without area has no texel size: no custom texture.
            if (Vantr_CustomTextureWidth == 0 || Vantr_CustomTextureHeight == 0) Vantr_CustomTextureId = 0;
            return 2;
        }
        if (cmd == 0xB2 && p.words >= 3) {
            // The low half of the address comes first. Only the pointer is kept, so the string
            // must stay alive for as long as the name is in use.
            const uint64_t pointer = static_cast<uint64_t>(p.word(1)) | (static_cast<uint64_t>(p.word(2)) << 32);
            Vantr_DebugGroupName = reinterpret_cast<const char*>(static_cast<uintptr_t>(pointer));
            return 3;
        }
        break;
    case 0xE:
        // Returned directly, so an environment record that applies nothing is not logged as
        // unhandled.
        return ParseEnvironment(p);
    default:
        break;
    }
    // Known commands with too few words end up here as well, since their builders also return 0.
    if (consumed == 0) logUnhandled(cmd);
    return consumed;
}

// Handles a single record and ignores its second parameter. The record must be writable, as two
// header bytes are overwritten before parsing.
void ParsePrimitivesLinkedList(uint8_t* record, int32_t, size_t recordBytes)
{
    if (!record || recordBytes < VANTR_RECORD_HEADER_BYTES) return;
    record[10] = 0xFF;
    record[11] = 0xFF;
    ParsePrimitive(record, recordBytes);
    // The index is read after parsing because AddSplit may have moved it on. Taking the difference
    // from firstVertex counts the split's vertices from earlier records too.
    Vantr_Split& split = Vantr_Splits[Vantr_SplitIndex];
    split.vertexCount = static_cast<uint16_t>(Vantr_VertexCount - split.firstVertex);
}

void Vantr_DrawPrimitive(uint8_t* record, size_t recordBytes)
{
    // Vantr_BeginScene returns true only for the call that opens a scene, so the splits are reset
    // once, ahead of the scene's first record, and later records add to them.
    if (Vantr_BeginScene()) ResetSplits();
    ParsePrimitivesLinkedList(record, 1, recordBytes);
}
