// OpenGL entry points, loaded by name from the driver through SDL once a
// context exists. Only what the layer calls is listed.
#pragma once

#include <GL/glcorearb.h>

// Each row pairs a pointer type with an entry point's name, and the macro passed as X decides what
// the row becomes: a declaration below, or a definition, a clearing or a lookup in VantrGL.cpp.
// One new row therefore covers all four. The name serves twice: glClear is looked up as the string
// "glClear" and stored in vglClear. The loader casts the address to the type given, so a type that
// doesn't belong to the name still compiles and is then called with the wrong signature. A row
// here makes its entry point a condition for Vantr_GL_Load to succeed.
#define VANTR_GL_REQUIRED(X)                                              \
    X(PFNGLGETSTRINGPROC, glGetString)                                    \
    X(PFNGLGETERRORPROC, glGetError)                                      \
    X(PFNGLGETINTEGERVPROC, glGetIntegerv)                                \
    X(PFNGLGENTEXTURESPROC, glGenTextures)                                \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                          \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)                                \
    X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                                  \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                            \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                            \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                            \
    X(PFNGLGETTEXIMAGEPROC, glGetTexImage)                                \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)                                \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                        \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                  \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                        \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)              \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)        \
    X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                      \
    X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)                \
    X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                      \
    X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)                \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                        \
    X(PFNGLDRAWBUFFERPROC, glDrawBuffer)                                  \
    X(PFNGLREADBUFFERPROC, glReadBuffer)                                  \
    X(PFNGLVIEWPORTPROC, glViewport)                                      \
    X(PFNGLCLEARCOLORPROC, glClearColor)                                  \
    X(PFNGLCLEARDEPTHPROC, glClearDepth)                                  \
    X(PFNGLCLEARPROC, glClear)                                            \
    X(PFNGLSCISSORPROC, glScissor)                                        \
    X(PFNGLENABLEPROC, glEnable)                                          \
    X(PFNGLDISABLEPROC, glDisable)                                        \
    X(PFNGLISENABLEDPROC, glIsEnabled)                                    \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)            \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                    \
    X(PFNGLBLENDCOLORPROC, glBlendColor)                                  \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                  \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                            \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                  \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                  \
    X(PFNGLBUFFERSUBDATAPROC, glBufferSubData)                            \
    X(PFNGLMAPBUFFERPROC, glMapBuffer)                                    \
    X(PFNGLUNMAPBUFFERPROC, glUnmapBuffer)                                \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                        \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                  \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                        \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)        \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays)                                  \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                            \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                            \
    X(PFNGLCREATESHADERPROC, glCreateShader)                              \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                              \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                              \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                            \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                      \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                              \
    X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)                  \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                              \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                    \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                  \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                  \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                                    \
    X(PFNGLUNIFORM2FPROC, glUniform2f)                                    \
    X(PFNGLUNIFORM2IPROC, glUniform2i)                                    \
    X(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv)                      \
    X(PFNGLREADPIXELSPROC, glReadPixels)                                  \
    X(PFNGLFINISHPROC, glFinish)

// Debug groups exist from OpenGL 4.3 only: used when the driver has them.
#define VANTR_GL_OPTIONAL(X)                                              \
    X(PFNGLPUSHDEBUGGROUPPROC, glPushDebugGroup)                          \
    X(PFNGLPOPDEBUGGROUPPROC, glPopDebugGroup)

// A row such as glClear expands to "extern PFNGLCLEARPROC vglClear;". The v prefix keeps the
// pointer apart from a library function of the same name. The pointers start null and are usable
// only after a successful load, so a call made earlier goes through a null pointer.
#define VANTR_GL_DECLARE(type, name) extern type v##name;
// Both lists are expanded here just as they are in VantrGL.cpp, so each declaration has its
// definition. The two kinds look alike to callers but carry different promises: after a successful
// load the required pointers are set, while vglPushDebugGroup and vglPopDebugGroup may still be
// null and need a check before use.
VANTR_GL_REQUIRED(VANTR_GL_DECLARE)
VANTR_GL_OPTIONAL(VANTR_GL_DECLARE)
#undef VANTR_GL_DECLARE

// Loads every entry point; false (and all of them cleared) when one of the
// required ones is missing.
bool Vantr_GL_Load();
// Sets the required and optional pointers to null and marks the set as not loaded. It makes no
// OpenGL or SDL call, so textures, buffers and programs aren't released by it: code that deletes
// them must do so first, while the pointers still work. Calling it twice, or before a load,
// changes nothing more.
void Vantr_GL_Unload();
// True from a successful load until the next unload or failed load. It reports only that the
// required pointers were found: it doesn't look at whether a context is current, nor whether the
// optional entry points are there.
bool Vantr_GL_Loaded();
// Makes the loader treat one entry point as missing (tests of the failure path).
void Vantr_GL_SetMissingForTesting(const char* name);
