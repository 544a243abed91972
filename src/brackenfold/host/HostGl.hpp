// The OpenGL entry points the host window draws with besides the layer (the
// text blit and the movie texture), loaded by name from the layer's context.
#pragma once

#include <SDL.h>
#include <GL/glcorearb.h>

#include <type_traits>

namespace brackenfold::host {

struct HostGl {
    PFNGLGENTEXTURESPROC genTextures = nullptr;
    PFNGLDELETETEXTURESPROC deleteTextures = nullptr;
    PFNGLBINDTEXTUREPROC bindTexture = nullptr;
    PFNGLTEXPARAMETERIPROC texParameteri = nullptr;
    PFNGLTEXIMAGE2DPROC texImage2D = nullptr;
    PFNGLPIXELSTOREIPROC pixelStorei = nullptr;
    PFNGLGETINTEGERVPROC getIntegerv = nullptr;
    PFNGLGENFRAMEBUFFERSPROC genFramebuffers = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC deleteFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC framebufferTexture2D = nullptr;
    PFNGLREADBUFFERPROC readBuffer = nullptr;
    PFNGLDRAWBUFFERPROC drawBuffer = nullptr;
    PFNGLBLITFRAMEBUFFERPROC blitFramebuffer = nullptr;
    PFNGLISENABLEDPROC isEnabled = nullptr;
    PFNGLENABLEPROC enable = nullptr;
    PFNGLDISABLEPROC disable = nullptr;
    bool loaded = false;

    // False without a current context or when an entry point is missing.
    bool load() {
        if (loaded) return true;
        if (SDL_GL_GetCurrentContext() == nullptr) return false;
        const auto get = [](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(SDL_GL_GetProcAddress(name));
            return fn != nullptr;
        };
        loaded = get(genTextures, "glGenTextures") && get(deleteTextures, "glDeleteTextures") &&
                 get(bindTexture, "glBindTexture") && get(texParameteri, "glTexParameteri") &&
                 get(texImage2D, "glTexImage2D") && get(pixelStorei, "glPixelStorei") &&
                 get(getIntegerv, "glGetIntegerv") && get(genFramebuffers, "glGenFramebuffers") &&
                 get(deleteFramebuffers, "glDeleteFramebuffers") && get(bindFramebuffer, "glBindFramebuffer") &&
                 get(framebufferTexture2D, "glFramebufferTexture2D") && get(readBuffer, "glReadBuffer") &&
                 get(drawBuffer, "glDrawBuffer") && get(blitFramebuffer, "glBlitFramebuffer") &&
                 get(isEnabled, "glIsEnabled") && get(enable, "glEnable") && get(disable, "glDisable");
        return loaded;
    }
};

// One set for the process: every window uses the same GL library.
inline HostGl& hostGl() {
    static HostGl gl;
    return gl;
}

} // namespace brackenfold::host
