// The frame presenter of the host window: a published picture of the guest GPU
// drawn through the layer (VRAM image, environments, the packet filter, the
// draw splits), cached for repeats, and the presentation tail every path
// shares (overlay, notices viewer, swap-interval fix-up, swap).

#include "brackenfold/host/VantoriaHost.hpp"

#include <SDL.h>
#include <SDL_opengl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "Vantoria/Vantoria.h"
#include "brackenfold/core/Bytes.hpp"
#include "brackenfold/host/BmpWriter.hpp"
#include "brackenfold/host/PresenterPacketFilter.hpp"

namespace brackenfold::host {

namespace {

// The few OpenGL entry points the presenter calls itself, from the context
// the layer created.
using GlDisable = void(APIENTRY*)(GLenum);
using GlClearColor = void(APIENTRY*)(GLfloat, GLfloat, GLfloat, GLfloat);
using GlClear = void(APIENTRY*)(GLbitfield);
using GlReadBuffer = void(APIENTRY*)(GLenum);

struct PresenterGl {
    GlDisable disable = nullptr;
    GlClearColor clearColor = nullptr;
    GlClear clear = nullptr;
    GlReadBuffer readBuffer = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC framebufferTexture2D = nullptr;
    PFNGLBLITFRAMEBUFFERPROC blitFramebuffer = nullptr;

    bool load() {
        if (clear != nullptr) return true;
        disable = reinterpret_cast<GlDisable>(SDL_GL_GetProcAddress("glDisable"));
        clearColor = reinterpret_cast<GlClearColor>(SDL_GL_GetProcAddress("glClearColor"));
        readBuffer = reinterpret_cast<GlReadBuffer>(SDL_GL_GetProcAddress("glReadBuffer"));
        bindFramebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBindFramebuffer"));
        framebufferTexture2D =
            reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(SDL_GL_GetProcAddress("glFramebufferTexture2D"));
        blitFramebuffer = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBlitFramebuffer"));
        clear = reinterpret_cast<GlClear>(SDL_GL_GetProcAddress("glClear"));
        return disable && clearColor && readBuffer && bindFramebuffer && framebufferTexture2D && blitFramebuffer &&
               clear;
    }
};

PresenterGl& gl() {
    static PresenterGl table;
    return table;
}

// The filter's output handed to the layer.
class LayerOutput final : public PresenterLayer {
public:
    void clear(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::uint8_t red,
               std::uint8_t green, std::uint8_t blue) override {
        GR_Clear(x, y, width, height, red, green, blue);
    }

    void drawPrimitive(std::span<const std::uint32_t> record) override {
        // The layer parses in place; it gets its own copy of the record.
        scratch_.assign(record.begin(), record.end());
        const std::int32_t before = Vantr_VertexCount;
        Vantr_DrawPrimitive(reinterpret_cast<std::uint8_t*>(scratch_.data()), scratch_.size() * sizeof(std::uint32_t));
        // The layer keeps a page's x and y in the vertex's page number along
        // with its other bits; the shaders sample by page x and y only.
        for (std::int32_t i = std::max(before, 0); i < Vantr_VertexCount; ++i) {
            float& page = Vantr_VertexArray[i].page;
            page = static_cast<float>(static_cast<std::int32_t>(page) & 0x1F);
        }
    }

    void loadVram(std::span<const std::uint16_t> vram) override {
        GR_CopyRectToVRAM(vram.data(), 0, 0, VANTR_VRAM_WIDTH, VANTR_VRAM_HEIGHT, 0, 0);
        GR_UploadVRAM();
    }

    void flush() override { GR_FlushScene(); }

private:
    std::vector<std::uint32_t> scratch_;
};

} // namespace

bool readBackFitsWindow(std::int32_t readBackWidth, std::int32_t readBackHeight, std::size_t readBackBytes,
                        std::int32_t windowWidth, std::int32_t windowHeight) {
    const std::size_t bytes =
        static_cast<std::size_t>(std::max(windowWidth, 0)) * static_cast<std::size_t>(std::max(windowHeight, 0)) * 4;
    return readBackWidth == windowWidth && readBackHeight == windowHeight && readBackBytes == bytes;
}

MovieFit fitMovieFrame(std::uint32_t renderWidth, std::uint32_t renderHeight) {
    if (renderWidth == 0 || renderHeight == 0) return {};
    std::uint64_t width = renderWidth;
    std::uint64_t height = std::uint64_t{renderWidth} * 3 / 4;
    if (height > renderHeight) {
        width = std::uint64_t{renderHeight} * 4 / 3;
        height = renderHeight;
    }
    return MovieFit{static_cast<std::uint32_t>((renderWidth - width) / 2),
                    static_cast<std::uint32_t>((renderHeight - height) / 2), static_cast<std::uint32_t>(width),
                    static_cast<std::uint32_t>(height)};
}

void VantoriaHost::present(std::span<const std::uint16_t> vram, std::span<const std::vector<std::uint32_t>> packets,
                           std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                           std::span<const PresentSegment> segments) {
    checkPresentInput(vram.size(), segments, width, height);

    const game::WideExtents wide =
        presenterWideExtents(static_cast<std::uint32_t>(std::max(renderWidth_, 0)),
                             static_cast<std::uint32_t>(std::max(renderHeight_, 0)));
    PresentReplayState state = PresentReplayState::forDisplay(x, y, width, height, wide);

    Vantr_DisplayEnv display{};
    Vantr_DrawEnv draw{};
    Vantr_InitDisplayEnv(&display, x, y, width, height);
    Vantr_InitDrawEnv(&draw, x, y, width, height);
    draw.dfe = 1;
    draw.isbg = 0;
    Vantr_ApplyDisplayEnv(&display);
    Vantr_ApplyDisplayEnv(&display);
    Vantr_ApplyDrawEnv(&draw);

    LayerOutput layer;
    layer.loadVram(segments.empty() ? vram : segments.front().vram);
    Vantr_BeginScene();
    replayFramePackets(packets, segments, state, layer);

    GR_CacheFramebuffer();

    // The swap reads the window's back buffer, which holds the picture it is
    // about to show (overlay, toast and viewer included), for a screenshot
    // and for the capture ring. Reading the front buffer after the swap is
    // not reliable: software drivers and composited desktops return black
    // or another window's pixels there.
    const bool screenshot = !pendingScreenshotPath_.empty();
    if (screenshot || captureRingEnabled_) {
        std::int32_t windowWidth = 0, windowHeight = 0;
        Vantr_GetWindowSize(&windowWidth, &windowHeight);
        screenshotPixels_.assign(static_cast<std::size_t>(std::max(windowWidth, 0)) *
                                     static_cast<std::size_t>(std::max(windowHeight, 0)) * 4,
                                 0);
        GR_SetCaptureBuffer(screenshotPixels_.data());
    }
    Vantr_EndScene();
    presentationTail();
    if (screenshot || captureRingEnabled_) {
        GR_GetCapturedSize(&readBackWidth_, &readBackHeight_);
        // A tail that did not swap leaves the buffer registered; never later.
        GR_SetCaptureBuffer(nullptr);
    }
    if (screenshot) {
        const std::filesystem::path path = std::move(pendingScreenshotPath_);
        pendingScreenshotPath_.clear();
        writeWindowBmp(path);
    }
    if (captureRingEnabled_) pushCapturedFrame(vram, packets, x, y, width, height);
}

void VantoriaHost::pushCapturedFrame(std::span<const std::uint16_t> vram,
                                     std::span<const std::vector<std::uint32_t>> packets, std::int32_t x,
                                     std::int32_t y, std::int32_t width, std::int32_t height) {
    std::int32_t windowWidth = 0, windowHeight = 0;
    Vantr_GetWindowSize(&windowWidth, &windowHeight);
    if (windowWidth <= 0) windowWidth = windowWidth_;
    if (windowHeight <= 0) windowHeight = windowHeight_;

    CapturedFrame frame;
    frame.width = windowWidth;
    frame.height = windowHeight;
    const std::size_t bytes =
        static_cast<std::size_t>(std::max(windowWidth, 0)) * static_cast<std::size_t>(std::max(windowHeight, 0)) * 4;
    // The swap's read-back when there was one of this size; black otherwise.
    if (readBackFitsWindow(readBackWidth_, readBackHeight_, screenshotPixels_.size(), windowWidth, windowHeight)) {
        frame.pixels = screenshotPixels_;
    } else {
        frame.pixels.assign(bytes, 0);
    }
    frame.vram.assign(vram.begin(), vram.end());
    frame.packets.assign(packets.begin(), packets.end());
    frame.displayX = x;
    frame.displayY = y;
    frame.displayWidth = width;
    frame.displayHeight = height;
    captureRing_.push(std::move(frame));
}

void VantoriaHost::presentFrame(std::span<const std::uint16_t> vram,
                                std::span<const std::vector<std::uint32_t>> packets, std::int32_t x, std::int32_t y,
                                std::int32_t width, std::int32_t height) {
    present(vram, packets, x, y, width, height, {});
}

void VantoriaHost::presentWithScreenshot(std::span<const std::uint16_t> vram,
                                         std::span<const std::vector<std::uint32_t>> packets, std::int32_t x,
                                         std::int32_t y, std::int32_t width, std::int32_t height) {
    pendingScreenshotPath_ = kScreenshotName;
    present(vram, packets, x, y, width, height, {});
}

void VantoriaHost::presentRepeat() {
    if (!initialised_) return;
    GR_RestoreCachedFramebuffer();
    presentationTail();
}

void VantoriaHost::presentBlank() {
    if (!initialised_) return;
    clearRenderTargetToBlack();
    presentationTail();
}

void VantoriaHost::clearRenderTargetToBlack() {
    GR_BindPrivateFramebuffer();
    if (!gl().load()) return;
    gl().disable(GL_SCISSOR_TEST);
    gl().clearColor(0.0f, 0.0f, 0.0f, 1.0f);
    gl().clear(GL_COLOR_BUFFER_BIT);
}

void VantoriaHost::drawMovieFrame() {
    if (!initialised_) return;
    clearRenderTargetToBlack();
    if (!gl().load() || movieFramebuffer_ == 0 || movieTexture_ == 0) return;
    const MovieFit fit = fitMovieFrame(static_cast<std::uint32_t>(std::max(renderWidth_, 0)),
                                       static_cast<std::uint32_t>(std::max(renderHeight_, 0)));
    gl().bindFramebuffer(GL_READ_FRAMEBUFFER, movieFramebuffer_);
    gl().framebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, movieTexture_, 0);
    gl().readBuffer(GL_COLOR_ATTACHMENT0);
    // Source rows run top-down, so the blit flips the picture upright.
    gl().blitFramebuffer(0, static_cast<GLint>(movieHeight_), static_cast<GLint>(movieWidth_), 0,
                         static_cast<GLint>(fit.x), static_cast<GLint>(fit.y), static_cast<GLint>(fit.x + fit.width),
                         static_cast<GLint>(fit.y + fit.height), GL_COLOR_BUFFER_BIT, GL_LINEAR);
    gl().bindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl().readBuffer(GL_BACK);
}

void VantoriaHost::finishMovieFrame() { presentationTail(); }

void VantoriaHost::presentationTail() {
    GR_PresentFramebuffer();
    drawDebugOverlay(); // and the toast
    drawNoticeViewer();
    applyWantedSwapInterval();
    GR_SwapWindow();
}

void VantoriaHost::writeWindowBmp(const std::filesystem::path& path) {
    if (!initialised_) return;
    std::int32_t width = 0, height = 0;
    Vantr_GetWindowSize(&width, &height);
    if (width <= 0 || height <= 0 ||
        screenshotPixels_.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        throw std::runtime_error("Vantoria window capture buffer is not ready");
    }
    // Written whole or not at all: a failed write removes the file and throws.
    writeBmp(path, screenshotPixels_, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

} // namespace brackenfold::host
