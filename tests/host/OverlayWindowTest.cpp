// Text in a real window under Xvfb: the debug overlay, the toast and the
// notices viewer drawn into the back buffer and read back, and the viewer
// driven by real key events.

#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "HostTestSupport.hpp"
#include "NoticeTexts.hpp"
#include "brackenfold/host/TextRender.hpp"

namespace {

using namespace brackenfold::host;
using brackenfold::test::HeldKey;
using brackenfold::test::readPadUntil;
using brackenfold::test::WindowTest;
using Pixel = std::array<std::uint8_t, 4>;

constexpr Pixel kMagenta{255, 0, 255, 255};

// The window's back buffer through the layer's context.
class BackBuffer {
public:
    BackBuffer() {
        load(clearColor, "glClearColor");
        load(clear, "glClear");
        load(readPixels, "glReadPixels");
        load(bindFramebuffer, "glBindFramebuffer");
        load(readBuffer, "glReadBuffer");
        load(drawBuffer, "glDrawBuffer");
        load(pixelStorei, "glPixelStorei");
        load(disable, "glDisable");
        load(enable, "glEnable");
        load(isEnabled, "glIsEnabled");
    }
    // Fills the back buffer with magenta, so that whatever the host draws
    // stands out against it.
    void fillMagenta() {
        const bool scissor = isEnabled(GL_SCISSOR_TEST) == GL_TRUE;
        disable(GL_SCISSOR_TEST);
        bindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        drawBuffer(GL_BACK);
        clearColor(1.0f, 0.0f, 1.0f, 1.0f);
        clear(GL_COLOR_BUFFER_BIT);
        if (scissor) enable(GL_SCISSOR_TEST);
        // The host's own blit must restore the scissor test as it found it.
        enable(GL_SCISSOR_TEST);
    }
    // Rows from the bottom, as OpenGL counts them.
    std::vector<Pixel> read(int w, int h) {
        std::vector<Pixel> pixels(static_cast<std::size_t>(w) * h);
        bindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        readBuffer(GL_BACK);
        pixelStorei(GL_PACK_ALIGNMENT, 1);
        readPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }
    bool scissorOn() { return isEnabled(GL_SCISSOR_TEST) == GL_TRUE; }

private:
    template <typename F>
    static void load(F& fn, const char* name) {
        fn = reinterpret_cast<F>(SDL_GL_GetProcAddress(name));
        ASSERT_NE(fn, nullptr) << name;
    }
    PFNGLCLEARCOLORPROC clearColor = nullptr;
    PFNGLCLEARPROC clear = nullptr;
    PFNGLREADPIXELSPROC readPixels = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer = nullptr;
    PFNGLREADBUFFERPROC readBuffer = nullptr;
    PFNGLDRAWBUFFERPROC drawBuffer = nullptr;
    PFNGLPIXELSTOREIPROC pixelStorei = nullptr;
    PFNGLDISABLEPROC disable = nullptr;
    PFNGLENABLEPROC enable = nullptr;
    PFNGLISENABLEDPROC isEnabled = nullptr;
};

struct Placed {
    const TextImage* image;
    int x0, y0;   // window coordinates of the image's bottom-left corner
    int visibleW; // columns of the image shown (clipped at the window's right)
};

// Compares a read-back window with magenta everywhere except the images,
// each drawn top row up at its place; returns the number of differences.
int compareWindow(const std::vector<Pixel>& window, int w, int h, const std::vector<Placed>& images,
                  std::string& first) {
    int differences = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Pixel want = kMagenta;
            for (const Placed& p : images) {
                const int ih = static_cast<int>(p.image->height);
                if (x >= p.x0 && x < p.x0 + p.visibleW && y >= p.y0 && y < p.y0 + ih) {
                    const int row = ih - 1 - (y - p.y0);
                    const std::uint8_t* s = &p.image->rgba[(static_cast<std::size_t>(row) * p.image->width + (x - p.x0)) * 4];
                    want = {s[0], s[1], s[2], s[3]};
                }
            }
            const Pixel got = window[static_cast<std::size_t>(y) * w + x];
            if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) {
                if (differences++ == 0) {
                    first = "at " + std::to_string(x) + "," + std::to_string(y) + " got " + std::to_string(got[0]) +
                            "," + std::to_string(got[1]) + "," + std::to_string(got[2]) + " want " +
                            std::to_string(want[0]) + "," + std::to_string(want[1]) + "," + std::to_string(want[2]);
                }
            }
        }
    }
    return differences;
}

OverlayStatus twentyCharacterStatus() {
    OverlayStatus s;
    s.valid = 1;
    s.debugOverlayRequested = 1;
    s.guestRate = 30;
    s.gameTicks = 1234;     // "GUEST 30HZ TICK 1234": 20 characters
    s.guestVblank = 1234;   // "VBLANK 1234 FRAME 56": 20 characters
    s.frameSequence = 56;
    s.presentationRate = 60;
    s.vblankRate = 60;
    s.retimeMultiplier = 1;
    s.retimeHooksLive = 3;
    s.retimeHooksTotal = 9;
    return s;
}

class OverlayWindowTest : public WindowTest {};

TEST_F(OverlayWindowTest, OverlayAndToastAreDrawnAtTheirPlaces) {
    VantoriaHost host({}, 1280, 720, 640, 480, false, true, false);
    BackBuffer buffer;
    const OverlayStatus status = twentyCharacterStatus();
    host.setOverlayStatus(status);
    ASSERT_TRUE(host.overlayShown()); // the first status brings the option's request
    host.showToast("Saved to slot 1!"); // lower case has no glyphs

    buffer.fillMagenta();
    host.drawDebugOverlay();
    EXPECT_TRUE(buffer.scissorOn());
    const auto window = buffer.read(1280, 720);

    // 1280 x 720 draws at scale 2: nine lines of 20 characters make a
    // 256 x 178 image from (8, 534) to (264, 712).
    const TextImage overlay =
        rasterizeTextLines(formatOverlayLines(status), 2, Rgb{12, 18, 12}, Rgb{180, 255, 180});
    ASSERT_EQ(overlay.width, 256u);
    ASSERT_EQ(overlay.height, 178u);
    // The toast: 16 cells at scale 2, 208 x 34, 8 pixels from the top right.
    const TextImage toast = rasterizeToast("Saved to slot 1!", 2);
    ASSERT_EQ(toast.width, 208u);
    ASSERT_EQ(toast.height, 34u);
    std::string first;
    EXPECT_EQ(compareWindow(window, 1280, 720, {{&overlay, 8, 534, 256}, {&toast, 1064, 678, 208}}, first), 0)
        << first;

    // Independent of the rasteriser: the "G" of the first line (0E: columns
    // 1 to 3 of its top row lit) at unit (4, 4) of the image; the lower-case
    // cells of the toast are the toast's background only.
    const auto pixel = [&](int x, int topRow) { return window[static_cast<std::size_t>(719 - topRow) * 1280 + x]; };
    EXPECT_EQ(pixel(8 + 8, 8 + 8), (Pixel{12, 18, 12, 255}));
    EXPECT_EQ(pixel(8 + 10, 8 + 8), (Pixel{180, 255, 180, 255}));
    EXPECT_EQ(pixel(8 + 15, 8 + 9), (Pixel{180, 255, 180, 255}));
    for (int cell = 1; cell <= 4; ++cell) { // "aved"
        for (int y = 8 + 8; y < 8 + 8 + 14; ++y) {
            for (int x = 1064 + 8 + 12 * cell; x < 1064 + 8 + 12 * cell + 10; ++x) {
                ASSERT_EQ(pixel(x, y), (Pixel{18, 18, 24, 255})) << x << "," << y;
            }
        }
    }

    // The toast on its own.
    buffer.fillMagenta();
    host.drawToast();
    EXPECT_EQ(compareWindow(buffer.read(1280, 720), 1280, 720, {{&toast, 1064, 678, 208}}, first), 0) << first;
}

TEST_F(OverlayWindowTest, SmallWindowsUseScaleOneAndClipTheToast) {
    {
        VantoriaHost host({}, 639, 720, 320, 240, false, true, false);
        BackBuffer buffer;
        const OverlayStatus status = twentyCharacterStatus();
        host.setOverlayStatus(status);
        buffer.fillMagenta();
        host.drawDebugOverlay();
        const TextImage overlay =
            rasterizeTextLines(formatOverlayLines(status), 1, Rgb{12, 18, 12}, Rgb{180, 255, 180});
        ASSERT_EQ(overlay.width, 128u);
        ASSERT_EQ(overlay.height, 89u);
        std::string first;
        EXPECT_EQ(compareWindow(buffer.read(639, 720), 639, 720, {{&overlay, 8, 720 - 89 - 8, 128}}, first), 0)
            << first;
    }
    {
        // A toast wider than the window: its left edge stays at 0 and the
        // right is cut. Without a valid status the overlay stays off.
        VantoriaHost host({}, 100, 400, 100, 400, false, true, false);
        BackBuffer buffer;
        host.showToast("WIDESCREEN CULLING ON");
        buffer.fillMagenta();
        host.drawDebugOverlay();
        const TextImage toast = rasterizeToast("WIDESCREEN CULLING ON", 1);
        ASSERT_GT(toast.width, 100u);
        std::string first;
        EXPECT_EQ(compareWindow(buffer.read(100, 400), 100, 400, {{&toast, 0, 400 - 17 - 8, 100}}, first), 0)
            << first;
    }
}

TEST_F(OverlayWindowTest, ToastExpiresAfterTwoAndAHalfSeconds) {
    VantoriaHost host({}, 320, 240, 320, 240, false, true, false);
    BackBuffer buffer;
    host.showToast("60 HZ");
    const auto shownAt = std::chrono::steady_clock::now();
    host.drawToast();
    EXPECT_EQ(host.toastText(), "60 HZ");
    SDL_Delay(2600);
    buffer.fillMagenta();
    host.drawToast();
    ASSERT_GE(std::chrono::steady_clock::now() - shownAt, std::chrono::milliseconds(2500));
    EXPECT_EQ(host.toastText(), "");
    std::string first;
    EXPECT_EQ(compareWindow(buffer.read(320, 240), 320, 240, {}, first), 0) << first;
}

std::string numberedLines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "Line " + std::to_string(i) + " of the notice\n";
    return text;
}

TEST_F(OverlayWindowTest, ViewerFollowsRealKeysAndTheGameSeesNothing) {
    VantoriaHost host({}, 1280, 720, 640, 480, false, false, false);
    brackenfold::test::focusWindow(host);
    BackBuffer buffer;
    host.setNoticeDocuments({{"Third-party notices", numberedLines(200)}, {"SDL2", "zlib"}, {"fmt", "MIT"}});
    ASSERT_FALSE(host.noticeViewerOpen());

    { HeldKey l(host, "l"); }
    ASSERT_TRUE(host.noticeViewerOpen());
    buffer.fillMagenta();
    host.drawNoticeViewer();
    const NoticeViewer& viewer = host.noticeViewer();
    EXPECT_EQ(viewer.columns, 80u);
    EXPECT_EQ(viewer.rows, 35u);
    // The page at 1280 x 720: scale 2, 976 x 646, centred at (152, 37).
    const TextImage page = rasterizeTextLines(viewer.pageLines(), 2, Rgb{8, 12, 28}, Rgb{224, 232, 255});
    ASSERT_EQ(page.width, 976u);
    ASSERT_EQ(page.height, 646u);
    std::string first;
    EXPECT_EQ(compareWindow(buffer.read(1280, 720), 1280, 720, {{&page, 152, 37, 976}}, first), 0) << first;
    EXPECT_EQ(viewer.pageLines()[0].rfind("THIRD-PARTY NOTICES  DOC 1/3  LINE 1-34/201" /* the last line feed ends an empty line */, 0), 0u);

    // A game key while open: the game sees a released pad.
    {
        HeldKey x(host, "x");
        EXPECT_EQ(host.readPad(), 0xFFFF);
    }

    // Down: 3 lines at once, the repeat not before 350 ms, then every 35 ms.
    const auto before = std::chrono::steady_clock::now();
    {
        HeldKey down(host, "Down");
        const auto pressed = std::chrono::steady_clock::now();
        EXPECT_EQ(viewer.scroll, 3u);
        while (std::chrono::steady_clock::now() - pressed < std::chrono::milliseconds(200)) {
            EXPECT_EQ(host.readPad(), 0xFFFF);
            SDL_Delay(5);
        }
        EXPECT_EQ(viewer.scroll, 3u);
        ASSERT_TRUE(readPadUntil(host, [&](std::uint16_t) { return viewer.scroll >= 6; }));
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(350));
        ASSERT_TRUE(readPadUntil(host, [&](std::uint16_t) { return viewer.scroll >= 30; }));
    }
    const std::uint64_t afterHold = viewer.scroll;
    { HeldKey pageDown(host, "Page_Down"); }
    EXPECT_EQ(viewer.scroll, afterHold + 33); // rows - 2
    { HeldKey pageUp(host, "Page_Up"); }
    EXPECT_EQ(viewer.scroll, afterHold);
    { HeldKey up(host, "Up"); }
    EXPECT_EQ(viewer.scroll, afterHold - 3);

    { HeldKey right(host, "Right"); }
    EXPECT_EQ(viewer.documentIndex, 1u);
    EXPECT_EQ(viewer.scroll, 0u);
    { HeldKey left(host, "Left"); }
    { HeldKey left(host, "Left"); }
    EXPECT_EQ(viewer.documentIndex, 2u);
    host.drawNoticeViewer();
    EXPECT_EQ(viewer.pageLines()[0].rfind("FMT  DOC 3/3  LINE 1-1/1", 0), 0u);

    { HeldKey escape(host, "Escape"); }
    EXPECT_FALSE(host.noticeViewerOpen());
    {
        // The next pad read gives the game its real pad word again.
        HeldKey x(host, "x");
        EXPECT_EQ(host.readPad() & padbit::kSquare, 0);
    }
    // Reopened at the same place; "L" closes it too.
    { HeldKey l(host, "l"); }
    EXPECT_TRUE(host.noticeViewerOpen());
    EXPECT_EQ(viewer.documentIndex, 2u);
    { HeldKey l(host, "l"); }
    EXPECT_FALSE(host.noticeViewerOpen());
}

TEST_F(OverlayWindowTest, ViewerNeedsDocumentsAndSurvivesATinyWindow) {
    {
        VantoriaHost host({}, 320, 240, 320, 240, false, true, false);
        host.openNoticeViewer();
        EXPECT_FALSE(host.noticeViewerOpen());
        host.drawNoticeViewer(); // nothing to draw, nothing happens
    }
    // Three pixels high: the row count must not wrap round; the page is
    // laid out at its smallest and squeezed into the window.
    VantoriaHost host({}, 200, 3, 200, 3, false, true, false);
    BackBuffer buffer;
    host.setNoticeDocuments({{"SDL2", numberedLines(40)}});
    host.openNoticeViewer();
    ASSERT_TRUE(host.noticeViewerOpen());
    buffer.fillMagenta();
    host.drawNoticeViewer();
    EXPECT_EQ(host.noticeViewer().rows, 6u);
    EXPECT_EQ(host.noticeViewer().columns, 28u);
    EXPECT_EQ(host.noticeViewer().pageLines().size(), 6u);
    // 28 columns make a page 176 pixels wide, centred from x = 12.
    const auto window = buffer.read(200, 3);
    EXPECT_EQ(window[1 * 200 + 11], kMagenta);
    EXPECT_NE(window[1 * 200 + 12], kMagenta);
    EXPECT_NE(window[1 * 200 + 187], kMagenta);
    EXPECT_EQ(window[1 * 200 + 188], kMagenta);
}

} // namespace

namespace {

// The notices viewer is drawn over the debug overlay: where the two meet the
// page shows, and the overlay shows only beside it. Read back through a
// presented frame's screenshot.
TEST_F(OverlayWindowTest, ViewerCoversTheOverlayWhereTheyMeet) {
    VantoriaHost host({}, 1280, 720, 640, 480, false, true, false);
    host.setOverlayStatus(twentyCharacterStatus());
    ASSERT_TRUE(host.overlayShown());
    host.setNoticeDocuments({{"NOTICE", "text"}});
    host.openNoticeViewer();
    ASSERT_TRUE(host.noticeViewerOpen());
    host.setPendingScreenshotPath(dir() / "both.bmp");
    const std::vector<std::uint16_t> vram(1024 * 512, 0);
    host.presentFrame(vram, {}, 0, 0, 320, 240);
    std::ifstream in(dir() / "both.bmp", std::ios::binary);
    const std::vector<std::uint8_t> bmp((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bmp.size(), 54u + 1280u * 720u * 4u);
    // Rows bottom first, bytes blue, green, red.
    const auto rgb = [&](int x, int topRow) {
        const std::uint8_t* p = &bmp[54 + (static_cast<std::size_t>(719 - topRow) * 1280 + x) * 4];
        return std::array<int, 3>{p[2], p[1], p[0]};
    };
    const auto viewerColour = [](std::array<int, 3> c) {
        return c == std::array<int, 3>{8, 12, 28} || c == std::array<int, 3>{224, 232, 255};
    };
    const auto overlayColour = [](std::array<int, 3> c) {
        return c == std::array<int, 3>{12, 18, 12} || c == std::array<int, 3>{180, 255, 180};
    };
    // The page (976 x 646 at scale 2) from (152, 37); the overlay (256 x 178) from (8, 8).
    for (int y : {40, 100, 180}) {
        for (int x : {160, 200, 260}) EXPECT_TRUE(viewerColour(rgb(x, y))) << x << "," << y;
        for (int x : {10, 100, 150}) EXPECT_TRUE(overlayColour(rgb(x, y))) << x << "," << y;
    }
}

} // namespace

namespace {

// The embedded notices in a 960 x 540 window, page by page as the player
// pages through them, read back from the window and read as text through the
// font: every character drawn is one the font has, the text is the page's,
// and no word stands on a line of its own that it could have shared.
TEST_F(OverlayWindowTest, NoticesAt960By540ReadBackWithNoStrandedWord) {
    VantoriaHost host({}, 960, 540, 640, 480, false, false, false);
    brackenfold::test::focusWindow(host);
    BackBuffer buffer;
    const std::vector<NoticeDocument> documents = noticetest::embeddedNotices();
    host.setNoticeDocuments(documents);
    { HeldKey l(host, "l"); }
    ASSERT_TRUE(host.noticeViewerOpen());
    const NoticeViewer& viewer = host.noticeViewer();

    std::map<std::array<std::uint8_t, 7>, char> byGlyph;
    for (int c = 0x21; c <= 0x7E; ++c) {
        const auto rows = glyph5x7(static_cast<std::uint8_t>(c));
        if (rows != std::array<std::uint8_t, 7>{}) byGlyph.emplace(rows, static_cast<char>(c));
    }
    // Scale 2, 70 columns by 26 rows: a page of 856 x 484 from (52, 28).
    constexpr int kScale = 2, kW = 960, kH = 540, kColumns = 70, kRows = 26;
    constexpr int kPageW = kScale * (6 * kColumns + 8), kPageH = kScale * (9 * kRows + 8);
    constexpr int kX0 = (kW - kPageW) / 2, kY0 = (kH - kPageH) / 2;
    const auto readPage = [&] {
        buffer.fillMagenta();
        host.drawNoticeViewer();
        const std::vector<Pixel> window = buffer.read(kW, kH);
        std::vector<std::string> page;
        for (int i = 0; i < kRows; ++i) {
            std::string line;
            for (int j = 0; j < kColumns; ++j) {
                std::array<std::uint8_t, 7> rows{};
                for (int r = 0; r < 7; ++r) {
                    for (int c = 0; c < 5; ++c) {
                        const int px = kScale * (4 + 6 * j + c), py = kScale * (4 + 9 * i + r);
                        const Pixel p = window[static_cast<std::size_t>(kY0 + kPageH - 1 - py) * kW + kX0 + px];
                        if (p == Pixel{224, 232, 255, 255}) rows[r] |= static_cast<std::uint8_t>(0x10 >> c);
                    }
                }
                const auto found = byGlyph.find(rows);
                line.push_back(rows == std::array<std::uint8_t, 7>{} ? ' '
                               : found != byGlyph.end()              ? found->second
                                                                     : '~');
            }
            page.push_back(line);
        }
        return page;
    };

    for (std::size_t d = 0; d < documents.size(); ++d) {
        SCOPED_TRACE(documents[d].title);
        ASSERT_EQ(viewer.documentIndex, d);
        std::vector<std::string> shown;
        for (int pages = 0; pages < 200; ++pages) {
            const std::vector<std::string> page = readPage();
            // The layout follows the window at the first drawing.
            ASSERT_EQ(viewer.columns, static_cast<std::uint64_t>(kColumns));
            ASSERT_EQ(viewer.rows, static_cast<std::uint64_t>(kRows));
            shown.resize(viewer.lines.size());
            ASSERT_EQ(page, viewer.pageLines()) << "page at line " << viewer.scroll;
            for (std::size_t k = 1; k < page.size() && viewer.scroll + k - 1 < shown.size(); ++k) {
                std::string line = page[k];
                while (!line.empty() && line.back() == ' ') line.pop_back();
                shown[viewer.scroll + k - 1] = line;
            }
            if (viewer.scroll >= viewer.largestScroll()) break;
            HeldKey pageDown(host, "Page_Down");
        }
        const auto stranded = noticetest::strandedWords(shown, kColumns, documents[d].text);
        EXPECT_TRUE(stranded.empty()) << stranded.size() << " stranded, the first: " << stranded.front();
        HeldKey right(host, "Right");
    }
}

} // namespace
