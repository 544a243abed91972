// Text drawn straight into the window's back buffer over the presented
// picture: the debug overlay, the toast and the notices viewer, plus the
// viewer's input.

#include <SDL.h>
#include <GL/glcorearb.h>

#include <algorithm>
#include <chrono>

#include "Vantoria/Vantoria.h"
#include "brackenfold/host/TextRender.hpp"
#include "brackenfold/host/HostGl.hpp"
#include "brackenfold/host/VantoriaHost.hpp"

namespace brackenfold::host {

namespace {

// Draws text over the picture already in the back buffer. Each draw method rasterizes its lines
// into an image in memory, places it in window coordinates that count rows upwards, and hands it
// to blitTextImage for upload and copy. The presentation tail calls them just before the swap: the
// debug overlay, which goes on to the toast, then the notices viewer, which therefore lies on top.
// Each kind of text keeps its own texture and framebuffer from its first draw until
// releaseTextObjects. The viewer's input only changes state that the next draw picks up.
HostGl& gl = hostGl();

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr Rgb kOverlayBackground{12, 18, 12};
constexpr Rgb kOverlayForeground{180, 255, 180};
constexpr Rgb kViewerBackground{8, 12, 28};
constexpr Rgb kViewerForeground{224, 232, 255};

} // namespace

// The layer's live size wins; each dimension falls back on its own to the host's stored one while
// the layer reports none.
std::array<std::int32_t, 2> VantoriaHost::textWindowSize() const {
    return {Vantr_WindowSize[0] > 0 ? Vantr_WindowSize[0] : windowWidth_,
            Vantr_WindowSize[1] > 0 ? Vantr_WindowSize[1] : windowHeight_};
}

std::uint32_t VantoriaHost::textScale() const {
    const auto [w, h] = textWindowSize();
    // Either dimension being short is enough for single size: 640 x 360 gives 2, 639 x 360 gives
    // 1.
    return (w < 640 || h < 360) ? 1 : 2;
}

// The texture and framebuffer parameters refer to the caller's members: 0 means not created yet,
// and the new name is stored back for later draws. sourceWidth is the number of image columns
// copied; callers pass the destination width, so an image too wide for the window is cut at the
// right instead of squeezed.
void VantoriaHost::blitTextImage(const TextImage& image, std::uint32_t& texture, std::uint32_t& framebuffer,
                                 std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                                 std::int32_t sourceWidth) {
    if (image.empty() || !gl.load()) return;
    if (texture == 0) {
        gl.genTextures(1, &texture);
        gl.bindTexture(GL_TEXTURE_2D, texture);
        gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    if (framebuffer == 0) gl.genFramebuffers(1, &framebuffer);
    gl.bindTexture(GL_TEXTURE_2D, texture);
    gl.pixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.texImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height),
                  0, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());

    // The scissor test also clips blits, so a rectangle left by earlier drawing would cut the
    // text; it is switched back on at the end.
    const bool scissor = gl.isEnabled(GL_SCISSOR_TEST) == GL_TRUE;
    if (scissor) gl.disable(GL_SCISSOR_TEST);
    gl.bindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    gl.framebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    gl.readBuffer(GL_COLOR_ATTACHMENT0);
    gl.bindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    gl.drawBuffer(GL_BACK);
    // The image is stored top row first; the window counts rows upwards.
    gl.blitFramebuffer(0, static_cast<GLint>(image.height), sourceWidth, 0, x0, y0, x1, y1, GL_COLOR_BUFFER_BIT,
                       GL_NEAREST);
    // The read buffer setting belongs to the bound read framebuffer, so GL_BACK can only be chosen
    // after the window is bound again. The swap's read-back for screenshots takes the back buffer.
    gl.bindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.bindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    gl.readBuffer(GL_BACK);
    if (scissor) gl.enable(GL_SCISSOR_TEST);
}

void VantoriaHost::releaseTextObjects() {
    if (!gl.loaded || SDL_GL_GetCurrentContext() == nullptr) return;
    // Going through pointers clears the members themselves, so a later draw creates new objects
    // instead of using deleted names.
    for (std::uint32_t* texture : {&overlayTexture_, &toastTexture_, &viewerTexture_}) {
        if (*texture != 0) gl.deleteTextures(1, texture);
        *texture = 0;
    }
    for (std::uint32_t* framebuffer : {&overlayFramebuffer_, &toastFramebuffer_, &viewerFramebuffer_}) {
        if (*framebuffer != 0) gl.deleteFramebuffers(1, framebuffer);
        *framebuffer = 0;
    }
}

void VantoriaHost::drawDebugOverlay() {
    if (overlayStatus_.valid != 0 && overlayVisible_) {
        const TextImage image =
            rasterizeTextLines(formatOverlayLines(overlayStatus_), textScale(), kOverlayBackground, kOverlayForeground);
        if (!image.empty()) {
            const auto [w, h] = textWindowSize();
            const auto iw = static_cast<std::int64_t>(image.width);
            const auto ih = static_cast<std::int64_t>(image.height);
            // Top left with a margin of 8 pixels, as rows count upwards: an image 200 high in a
            // window 1,080 high covers rows 872 to 1,072. One 700 wide in a window 640 wide ends
            // at 640, so 632 of its columns are copied.
            const auto x1 = static_cast<std::int32_t>(std::min<std::int64_t>(iw + 8, w));
            const auto y0 = static_cast<std::int32_t>(std::max<std::int64_t>(0, h - ih - 8));
            const auto y1 = static_cast<std::int32_t>(std::min<std::int64_t>(y0 + ih, h));
            if (x1 > 8) blitTextImage(image, overlayTexture_, overlayFramebuffer_, 8, y0, x1, y1, x1 - 8);
        }
    }
    // Outside the condition, so a toast shows even while the overlay is hidden.
    drawToast();
}

void VantoriaHost::drawToast() {
    if (toastText_.empty()) return;
    // The expiry is checked only when drawing; clearing the text lets later calls return at the
    // first test.
    if (steadyNow() >= toastExpiry_) {
        toastText_.clear();
        return;
    }
    const TextImage image = rasterizeToast(toastText_, textScale());
    if (image.empty()) return;
    const auto [w, h] = textWindowSize();
    const auto iw = static_cast<std::int64_t>(image.width);
    const auto ih = static_cast<std::int64_t>(image.height);
    // Top right with the same margin: 300 pixels in a window 1,280 wide run from 972 to 1,272. A
    // toast wider than the window starts at 0 and loses its right end.
    const auto x0 = static_cast<std::int32_t>(std::max<std::int64_t>(0, w - iw - 8));
    const auto y0 = static_cast<std::int32_t>(std::max<std::int64_t>(0, h - ih - 8));
    const auto x1 = static_cast<std::int32_t>(std::min<std::int64_t>(x0 + iw, w));
    const auto y1 = static_cast<std::int32_t>(std::min<std::int64_t>(y0 + ih, h));
    if (x1 > x0) blitTextImage(image, toastTexture_, toastFramebuffer_, x0, y0, x1, y1, x1 - x0);
}

void VantoriaHost::drawNoticeViewer() {
    if (!viewerOpen_ || noticeViewer_.documents.empty()) return;
    const auto [w, h] = textWindowSize();
    const NoticeLayout layout = noticeViewerLayout(w, h);
    // The window may have been resized since the last draw, so the layout is taken anew each time.
    // The new columns must be stored before relayout, and the scroll position is clamped last,
    // against the new line and row counts.
    const bool columnsChanged = layout.columns != noticeViewer_.columns;
    noticeViewer_.columns = layout.columns;
    noticeViewer_.rows = layout.rows;
    if (columnsChanged) noticeViewer_.relayout();
    noticeViewer_.clampScroll();

    const TextImage image =
        rasterizeTextLines(noticeViewer_.pageLines(), layout.scale, kViewerBackground, kViewerForeground);
    if (image.empty()) return;
    // Centred, and limited to the window: 1,200 pixels in a window 1,280 wide start at 40.
    const auto vw = static_cast<std::int32_t>(std::min<std::int64_t>(w, image.width));
    const auto vh = static_cast<std::int32_t>(std::min<std::int64_t>(h, image.height));
    const std::int32_t x0 = (w - vw) / 2;
    const std::int32_t y0 = (h - vh) / 2;
    if (vw > 0 && vh > 0) blitTextImage(image, viewerTexture_, viewerFramebuffer_, x0, y0, x0 + vw, y0 + vh, vw);
}

void VantoriaHost::handleViewerInput(std::uint16_t padWord) {
    // Pad bits are active low, so a clear bit means pressed. The press count catches a key that
    // went down and up again between two reads, which keyHeld alone would miss.
    const auto pressed = [&](std::uint16_t bit, std::int32_t scancode) {
        return (padWord & bit) == 0 || keyHeld(scancode) || keyPressedSinceLastRead(scancode);
    };
    ViewerControls controls;
    controls.up = pressed(padbit::kUp, SDL_SCANCODE_UP);
    controls.down = pressed(padbit::kDown, SDL_SCANCODE_DOWN);
    controls.pageUp = pressed(padbit::kL1, SDL_SCANCODE_PAGEUP);
    controls.pageDown = pressed(padbit::kR1, SDL_SCANCODE_PAGEDOWN);
    controls.previousDocument = pressed(padbit::kLeft, SDL_SCANCODE_LEFT);
    controls.nextDocument = pressed(padbit::kRight, SDL_SCANCODE_RIGHT);
    controls.close = pressed(padbit::kCircle, SDL_SCANCODE_ESCAPE);
    // The repeat direction, the next repeat time and the held flags are members, so they last from
    // one pad read to the next. A true result means close; clearing the flag makes
    // drawNoticeViewer return at once.
    if (applyViewerControls(noticeViewer_, controls, steadyNow(), scrollRepeatDirection_, nextScrollRepeat_,
                            viewerKeysHeld_)) {
        viewerOpen_ = false;
    }
}

} // namespace brackenfold::host
