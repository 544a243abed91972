// State that outlives one draw: the scissor across flushes, scenes and
// other code's clears, empty drawing areas, the background clear of a
// display away from the VRAM origin, and a full vertex array. Drawn by the
// real layer and read back.
#include "LayerTestSupport.hpp"

using namespace vantr_test;

namespace {

uint32_t e3(int x, int y) { return 0xE3000000u | (x & 0x3FF) | ((y & 0x3FF) << 10); }
uint32_t e4(int x, int y) { return 0xE4000000u | (x & 0x3FF) | ((y & 0x3FF) << 10); }

class SceneState : public LayerWindowTest {
protected:
    // A drawing area of (0, 0)-(99, 99): the scissor keeps draws inside it.
    void drawClippedRect(uint8_t r, uint8_t g, uint8_t b) {
        draw({e3(0, 0), e4(99, 99)});
        draw({colourWord(0x60, r, g, b), xy(0, 0), xy(320, 240)});
        GR_FlushScene();
    }
    void readBack() {
        pixels_.assign(static_cast<size_t>(W) * H * 4, 0);
        vglBindFramebuffer(GL_READ_FRAMEBUFFER, GR_GetPrivateFramebuffer());
        vglReadBuffer(GL_COLOR_ATTACHMENT0);
        vglPixelStorei(GL_PACK_ALIGNMENT, 1);
        vglReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels_.data());
    }
};

TEST_F(SceneState, WholeClearsIgnoreTheLastSplitsScissor) {
    // Inside a scene: a clear of the whole display after a clipped flush.
    beginFrame(0, 0, 0);
    drawClippedRect(255, 0, 0);
    GR_Clear(0, 0, W, H, 0, 90, 0);
    readBack();
    EXPECT_RGB_NEAR(at(50, 50), 0, 90, 0, 0);
    EXPECT_RGB_NEAR(at(200, 200), 0, 90, 0, 0);

    // The next scene's background clear.
    drawClippedRect(255, 0, 0);
    Vantr_EndScene();
    Vantr_DrawEnv env = Vantr_CurrentDrawEnv;
    Vantr_InitDrawEnv(&env, 0, 0, W, H);
    env.isbg = 1;
    env.r0 = 30;
    env.g0 = 60;
    env.b0 = 90;
    Vantr_ApplyDrawEnv(&env);
    ASSERT_TRUE(Vantr_BeginScene());
    readBack();
    Vantr_EndScene();
    EXPECT_RGB_NEAR(at(50, 50), 30, 60, 90, 0);
    EXPECT_RGB_NEAR(at(200, 200), 30, 60, 90, 0);
    EXPECT_RGB_NEAR(at(319, 239), 30, 60, 90, 0);
}

TEST_F(SceneState, ClippedSplitsStayClippedWhenOtherCodeSwitchedTheScissorOff) {
    beginFrame(0, 0, 0);
    drawClippedRect(255, 0, 0);
    // What a host does before clearing the render target itself.
    vglDisable(GL_SCISSOR_TEST);
    drawClippedRect(0, 0, 255);
    readBack();
    Vantr_EndScene();
    EXPECT_RGB_NEAR(at(50, 50), 0, 0, untextured(255), 0);
    EXPECT_RGB_NEAR(at(150, 50), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(at(50, 150), 0, 0, 0, 0);
}

TEST_F(SceneState, DrawingAreaEndingBeforeItStartsDrawsNothing) {
    struct Case {
        int x1, y1, x2, y2;
    } cases[] = {{50, 50, 40, 200}, {50, 50, 200, 40}, {300, 230, 10, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x1 << "," << c.y1 << " - " << c.x2 << "," << c.y2);
        setEnvironments(W, H);
        beginFrame(0, 0, 0);
        draw({e3(c.x1, c.y1), e4(c.x2, c.y2)});
        draw({colourWord(0x60, 255, 255, 255), xy(0, 0), xy(320, 240)});
        finishFrame();
        int painted = 0;
        for (int y = 0; y < H; y += 3)
            for (int x = 0; x < W; x += 3) painted += at(x, y).r != 0;
        EXPECT_EQ(painted, 0);
    }
}

TEST_F(SceneState, BackgroundClearTakesTheDrawingAreaRelativeToTheDisplay) {
    // The display in the lower half of VRAM, the drawing area a part of it.
    Vantr_DisplayEnv d;
    Vantr_InitDisplayEnv(&d, 0, 256, W, H);
    Vantr_ApplyDisplayEnv(&d);
    Vantr_ApplyDisplayEnv(&d);
    beginFrame(0, 0, 0);
    Vantr_EndScene();
    struct Case {
        int x, y, w, h, green;
    } cases[] = {{0, 256, W, H, 40}, {10, 266, 100, 50, 120}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.y);
        Vantr_DrawEnv env;
        Vantr_InitDrawEnv(&env, c.x, c.y, c.w, c.h);
        env.isbg = 1;
        env.r0 = 200;
        env.g0 = static_cast<uint8_t>(c.green);
        env.b0 = 7;
        Vantr_ApplyDrawEnv(&env);
        ASSERT_TRUE(Vantr_BeginScene());
        readBack();
        Vantr_EndScene();
        const int x0 = c.x, y0 = c.y - 256;
        EXPECT_RGB_NEAR(at(x0, y0), 200, c.green, 7, 0);
        EXPECT_RGB_NEAR(at(x0 + c.w - 1, y0 + c.h - 1), 200, c.green, 7, 0);
        if (c.w < W) {
            // Outside the area the previous scene's clear stays.
            EXPECT_RGB_NEAR(at(x0 + c.w, y0), 200, 40, 7, 0);
            EXPECT_RGB_NEAR(at(x0, y0 + c.h), 200, 40, 7, 0);
            EXPECT_RGB_NEAR(at(x0 - 1, y0 - 1), 200, 40, 7, 0);
        }
    }
}

TEST_F(SceneState, PrimitivesDroppedForAFullVertexArrayAreReported) {
    beginFrame(0, 0, 0);
    // 10,922 rectangles of 6 vertices fill 65,532 slots; the next one is dropped.
    const int fit = VANTR_MAX_VERTICES / 6;
    for (int i = 0; i < fit + 1; ++i) draw({colourWord(0x68, 255, 0, 0), xy(static_cast<float>(i % 300), 10)});
    EXPECT_EQ(Vantr_VertexCount, fit * 6);
    testing::internal::CaptureStdout();
    GR_FlushScene();
    // Room again: nothing to report.
    draw({colourWord(0x68, 255, 0, 0), xy(5, 5)});
    GR_FlushScene();
    const std::string out = testing::internal::GetCapturedStdout();
    Vantr_EndScene();
    const std::string line =
        "[Vantor] [GR_UpdateVertexBuffer] - MAX_VERTEX_BUFFER_SIZE reached, expect rendering errors\n";
    const size_t first = out.find(line);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
}

} // namespace
