// Presentation: the private framebuffer fitted into the window, the capture
// buffer filled at the swap, the frame cache and render-size changes.
#include "LayerTestSupport.hpp"

using namespace vantr_test;

namespace {

// Each test picks its own window size, so the window is opened by start() in the test body and not
// by SetUp(). TearDown() still closes it when an assertion ends a test early.
class Present : public ::testing::Test {
protected:
    void start(int w, int h)
    {
        setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
        dir_ = std::make_unique<TempWorkDir>();
        // Set before Vantr_Initialise, which creates the window. The temporary folder also comes
        // first, so that the log "vantr_present.log" is written there.
        Vantr_CreateHidden = 1;
        Vantr_Initialise("vantr_present", w, h, 0);
        ASSERT_NE(Vantr_Window, nullptr);
        resetLayerState();
    }
    void TearDown() override
    {
        Vantr_Shutdown();
        Vantr_CreateHidden = 0;
    }
    // Fills the private framebuffer of the current render size with a colour.
    void fillFrame(uint8_t r, uint8_t g, uint8_t b)
    {
        setEnvironments(Vantr_RenderSize[0], Vantr_RenderSize[1]);
        // A scene that is still open would make Vantr_BeginScene return false and fail the
        // assertion below, while ending a scene when none is open does nothing. The new scene
        // stays open on return.
        Vantr_EndScene();
        ASSERT_TRUE(Vantr_BeginScene());
        GR_Clear(0, 0, Vantr_RenderSize[0], Vantr_RenderSize[1], r, g, b);
    }
    // The window's back buffer, bottom row first.
    std::vector<uint8_t> readWindow()
    {
        const int w = Vantr_WindowSize[0], h = Vantr_WindowSize[1];
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        // Framebuffer 0 is the window itself. Its back buffer is undefined after a swap, so
        // callers read it between GR_PresentFramebuffer and GR_SwapWindow.
        vglBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        vglReadBuffer(GL_BACK);
        vglPixelStorei(GL_PACK_ALIGNMENT, 1);
        vglReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return px;
    }
    static Rgba pixel(const std::vector<uint8_t>& px, int w, int x, int glRow)
    {
        // Four bytes a pixel, rows counted from the bottom. In a 320-wide picture, x = 319 in row
        // 179 starts at byte (179 * 320 + 319) * 4 = 230396.
        const uint8_t* p = &px[(static_cast<size_t>(glRow) * w + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    Rgba privatePixel(int x, int glRow)
    {
        uint8_t p[4];
        vglBindFramebuffer(GL_READ_FRAMEBUFFER, GR_GetPrivateFramebuffer());
        vglReadBuffer(GL_COLOR_ATTACHMENT0);
        vglReadPixels(x, glRow, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return {p[0], p[1], p[2], p[3]};
    }
    // Destroyed with the fixture, after TearDown(), so the folder is still there while
    // Vantr_Shutdown closes the log.
    std::unique_ptr<TempWorkDir> dir_;
};

TEST_F(Present, FrameIsFittedIntoTheWindowAtItsProportions)
{
    // 960 x 720 into 1920 x 1080: 1440 x 1080 from x = 240.
    start(1920, 1080);
    // The smaller of 1920 / 960 = 2 and 1080 / 720 = 1.5 is the scale. The picture's last column
    // is 240 + 1440 - 1 = 1679.
    GR_SetRenderSize(960, 720);
    fillFrame(200, 50, 25);
    GR_PresentFramebuffer();
    const std::vector<uint8_t> px = readWindow();
    // Bottom, middle and top rows, with the pixels on both sides of each edge: a picture shifted
    // or stretched by one column fails.
    for (int row : {0, 540, 1079}) {
        EXPECT_RGB_NEAR(pixel(px, 1920, 239, row), 0, 0, 0, 0) << row;
        EXPECT_RGB_NEAR(pixel(px, 1920, 240, row), 200, 50, 25, 0) << row;
        EXPECT_RGB_NEAR(pixel(px, 1920, 1679, row), 200, 50, 25, 0) << row;
        EXPECT_RGB_NEAR(pixel(px, 1920, 1680, row), 0, 0, 0, 0) << row;
    }
}

TEST_F(Present, BarsTurnBlackOverAnEarlierPictureAndTheScissorStaysAsItWas) {
    // A full-window picture first, then a 4:3 one into the same back buffer:
    // only its bars are cleared, and they must hide the earlier picture.
    start(1280, 720);
    GR_SetRenderSize(1280, 720);
    fillFrame(90, 180, 60);
    GR_PresentFramebuffer();
    GR_SetRenderSize(960, 720);
    fillFrame(200, 50, 25);
    // In OpenGL both clears and blits obey the scissor. Left in force during the present, this 50
    // x 60 box would keep the bars and most of the picture from being drawn.
    vglEnable(GL_SCISSOR_TEST);
    vglScissor(3, 4, 50, 60);
    GR_PresentFramebuffer();
    GLint box[4] = {0, 0, 0, 0};
    vglGetIntegerv(GL_SCISSOR_BOX, box);
    EXPECT_EQ(vglIsEnabled(GL_SCISSOR_TEST), GL_TRUE);
    EXPECT_EQ(box[0], 3);
    EXPECT_EQ(box[1], 4);
    EXPECT_EQ(box[2], 50);
    EXPECT_EQ(box[3], 60);
    vglDisable(GL_SCISSOR_TEST);
    const std::vector<uint8_t> px = readWindow();
    for (int row : {0, 360, 719}) {
        // The 960 x 720 picture fits at scale 1, which leaves (1280 - 960) / 2 = 160 columns on
        // each side: 0 to 159 and 1120 to 1279.
        for (int x : {0, 159, 1120, 1279}) EXPECT_RGB_NEAR(pixel(px, 1280, x, row), 0, 0, 0, 0) << x << "," << row;
        for (int x : {160, 640, 1119}) EXPECT_RGB_NEAR(pixel(px, 1280, x, row), 200, 50, 25, 0) << x << "," << row;
    }
}

TEST_F(Present, WideFrameIsLetterboxed)
{
    // 640 x 240 into 320 x 240: 320 x 120 from y = 60.
    start(320, 240);
    // Width decides here: 320 / 640 = 0.5 is smaller than 240 / 240 = 1. The bars are (240 - 120)
    // / 2 = 60 rows each, and the picture ends at row 179.
    GR_SetRenderSize(640, 240);
    fillFrame(10, 220, 30);
    GR_PresentFramebuffer();
    const std::vector<uint8_t> px = readWindow();
    EXPECT_RGB_NEAR(pixel(px, 320, 0, 59), 0, 0, 0, 0);
    EXPECT_RGB_NEAR(pixel(px, 320, 0, 60), 10, 220, 30, 0);
    EXPECT_RGB_NEAR(pixel(px, 320, 319, 179), 10, 220, 30, 0);
    EXPECT_RGB_NEAR(pixel(px, 320, 319, 180), 0, 0, 0, 0);
    GR_BlitToWindow(0, 640, 240);   // no framebuffer: nothing
    GR_BlitToWindow(GR_GetPrivateFramebuffer(), 0, 240);
}

TEST_F(Present, CaptureBufferIsFilledAtTheNextSwapOnly)
{
    start(320, 240);
    fillFrame(1, 2, 3);
    // Two halves in colours whose three channels all differ, so that a mirrored picture or swapped
    // channels show up in the capture.
    GR_Clear(0, 0, 160, 240, 200, 100, 50);  // left half
    GR_PresentFramebuffer();
    // The registration passes a bare pointer without a size, so the buffer must hold the whole
    // window and outlive the swap. 0xEE marks bytes that were not written.
    std::vector<uint8_t> capture(320 * 240 * 4, 0xEE);
    GR_SetCaptureBuffer(capture.data());
    // Starting from -1 shows that the zeros come from the call: nothing has been captured before
    // the swap.
    int32_t w = -1, h = -1;
    GR_GetCapturedSize(&w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    GR_SwapWindow();
    GR_GetCapturedSize(&w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    // BGRA, bottom row first.
    auto bgra = [&](int x, int row) {
        const uint8_t* p = &capture[(static_cast<size_t>(row) * 320 + x) * 4];
        return Rgba{p[2], p[1], p[0], p[3]};
    };
    EXPECT_RGB_NEAR(bgra(0, 0), 200, 100, 50, 0);
    EXPECT_RGB_NEAR(bgra(159, 239), 200, 100, 50, 0);
    EXPECT_RGB_NEAR(bgra(160, 120), 1, 2, 3, 0);
    // One capture per registration.
    std::fill(capture.begin(), capture.end(), 0xEE);
    fillFrame(9, 9, 9);
    GR_PresentFramebuffer();
    GR_SwapWindow();
    // A second capture would have put a 9 here.
    EXPECT_EQ(capture[0], 0xEE);
}

TEST_F(Present, CacheAndRestore)
{
    start(320, 240);
    fillFrame(50, 60, 70);
    // Nothing cached yet: restoring changes nothing.
    GR_RestoreCachedFramebuffer();
    EXPECT_RGB_NEAR(privatePixel(5, 5), 50, 60, 70, 0);
    GR_CacheFramebuffer();
    GR_Clear(0, 0, 320, 240, 1, 1, 1);
    // The cached colour must be gone from the framebuffer first, or the restore below would prove
    // nothing.
    EXPECT_RGB_NEAR(privatePixel(5, 5), 1, 1, 1, 0);
    GR_RestoreCachedFramebuffer();
    EXPECT_RGB_NEAR(privatePixel(5, 5), 50, 60, 70, 0);
    // A new render size re-creates the private framebuffer: the old cache no longer applies.
    GR_SetRenderSize(400, 300);
    fillFrame(7, 8, 9);
    GR_RestoreCachedFramebuffer();
    EXPECT_RGB_NEAR(privatePixel(5, 5), 7, 8, 9, 0);
}

TEST_F(Present, RenderSizeNeedsBothDimensionsPositive)
{
    start(320, 240);
    // Spelling out the first std::pair fixes the element type, which lets the others be plain
    // braces.
    for (auto [w, h] : {std::pair{0, 100}, {100, 0}, {-5, 100}, {100, -1}}) {
        GR_SetRenderSize(w, h);
        EXPECT_EQ(Vantr_RenderSize[0], 320);
        EXPECT_EQ(Vantr_RenderSize[1], 240);
    }
    int32_t w = 0;
    Vantr_GetWindowSize(&w, nullptr);
    EXPECT_EQ(w, 320);
    // Either pointer may be null, and so may both.
    Vantr_GetWindowSize(nullptr, nullptr);
}

} // namespace
