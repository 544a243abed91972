// The movie player of the host window: the pacing, decode-ahead and sound of
// playMovieStream, with the frames uploaded into the movie texture and shown
// fitted 4:3 through the presentation tail (overlay, toast and notices viewer
// over them), and the pad read through the window.

#include <SDL.h>
#include <GL/glcorearb.h>

#include <chrono>
#include <iostream>
#include <thread>
#include <type_traits>

#include "brackenfold/host/MoviePlayback.hpp"
#include "brackenfold/host/HostGl.hpp"
#include "brackenfold/host/VantoriaHost.hpp"

namespace brackenfold::host {

namespace {

// Plays a movie by giving playMovieStream hooks bound to this window, through which it gets
// pictures shown, the pad read, the time and its sleeps. Each decoded picture goes to
// showMovieFrame, which uploads it into one reused texture, has drawMovieFrame fit it into the
// render target and finishMovieFrame swap it in. Texture, framebuffer and picture size stay in
// members, so the redraw hook can show the last picture again without another upload.
// releaseMovieObjects needs the GL context still current.
HostGl& movieGl = hostGl();

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool VantoriaHost::playMovie(const std::string& name, std::vector<std::uint8_t>&& sectors, bool audio,
                             std::function<void(std::int64_t)> progress,
                             std::function<void(MovieAudioQueue*)> soundStream) {
    MoviePlaybackHooks hooks;
    hooks.soundStream = std::move(soundStream);
    hooks.showFrame = [this](const media::StrVideoFrame& frame) {
        showMovieFrame(frame.width, frame.height, frame.rgba);
    };
    hooks.redrawLastFrame = [this] {
        if (!initialised_ || !movieFrameShown_) return;
        drawMovieFrame();
        finishMovieFrame();
    };
    hooks.readPad = [this] { return readPad(); };
    hooks.now = steadyNanoseconds;
    hooks.sleepFor = [](std::int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); };
    return playMovieStream(name, std::move(sectors), audio, progress, hooks, std::cout);
}

void VantoriaHost::showMovieFrame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
    // Dividing the buffer size avoids the overflow that width * height * 4 could have in 32 bits.
    // For 320 x 240, 307,200 bytes give 240 rows and pass; one byte less gives 239 and the frame
    // is dropped.
    if (!initialised_ || width == 0 || height == 0 || rgba.size() / 4 / width < height) return;
    if (!movieGl.load()) return;
    // The layer keeps its own texture bound and its uploads rely on the
    // unpack alignment it set: both are put back afterwards.
    GLint boundTexture = 0;
    GLint alignment = 4;
    movieGl.getIntegerv(GL_TEXTURE_BINDING_2D, &boundTexture);
    movieGl.getIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    if (movieTexture_ == 0) {
        GLuint texture = 0;
        movieGl.genTextures(1, &texture);
        movieTexture_ = texture;
        movieGl.bindTexture(GL_TEXTURE_2D, texture);
        movieGl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        movieGl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        movieGl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        movieGl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // Only the name is made here; drawMovieFrame attaches the texture at each draw.
    if (movieFramebuffer_ == 0) {
        GLuint framebuffer = 0;
        movieGl.genFramebuffers(1, &framebuffer);
        movieFramebuffer_ = framebuffer;
    }
    movieGl.bindTexture(GL_TEXTURE_2D, movieTexture_);
    movieGl.pixelStorei(GL_UNPACK_ALIGNMENT, 1);
    movieGl.texImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0,
                       GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    movieGl.pixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    movieGl.bindTexture(GL_TEXTURE_2D, static_cast<GLuint>(boundTexture));
    // Must be set before drawMovieFrame, which takes its source rectangle from them.
    movieWidth_ = width;
    movieHeight_ = height;
    drawMovieFrame();
    finishMovieFrame();
    movieFrameShown_ = true;
}

void VantoriaHost::releaseMovieObjects() {
    // GL calls need a current context, so without one the names are left as they are.
    if (!movieGl.loaded || SDL_GL_GetCurrentContext() == nullptr) return;
    if (movieTexture_ != 0) {
        const GLuint texture = movieTexture_;
        movieGl.deleteTextures(1, &texture);
    }
    if (movieFramebuffer_ != 0) {
        const GLuint framebuffer = movieFramebuffer_;
        movieGl.deleteFramebuffers(1, &framebuffer);
    }
    // Zero makes the next showMovieFrame create new objects, and the cleared flag keeps the redraw
    // hook from drawing until then.
    movieTexture_ = 0;
    movieFramebuffer_ = 0;
    movieFrameShown_ = false;
}

} // namespace brackenfold::host
