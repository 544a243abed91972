/*
 * Keeps one global function pointer per OpenGL entry point and fills them by name through SDL. A
 * load tries every name, then either marks the set as loaded or clears it whole when a required
 * name is missing. A test can make one chosen name fail, which takes effect at the next load.
 */
#include "VantrGL.h"

#include <SDL.h>
#include <cstring>

#define VANTR_GL_DEFINE(type, name) type v##name = nullptr;
VANTR_GL_REQUIRED(VANTR_GL_DEFINE)
VANTR_GL_OPTIONAL(VANTR_GL_DEFINE)
#undef VANTR_GL_DEFINE

namespace {
bool g_loaded = false;
char g_missing[64] = {0};

void* lookup(const char* name)
{
    // An empty g_missing switches the test hook off, so lookups go straight to SDL.
    if (g_missing[0] && std::strcmp(name, g_missing) == 0) return nullptr;
    return SDL_GL_GetProcAddress(name);
}
}

void Vantr_GL_Unload()
{
#define VANTR_GL_CLEAR(type, name) v##name = nullptr;
    VANTR_GL_REQUIRED(VANTR_GL_CLEAR)
    VANTR_GL_OPTIONAL(VANTR_GL_CLEAR)
#undef VANTR_GL_CLEAR
    g_loaded = false;
}

bool Vantr_GL_Load()
{
    bool ok = true;
#define VANTR_GL_LOAD(type, name)                                    \
    v##name = reinterpret_cast<type>(lookup(#name));                 \
    if (!v##name) ok = false;
    VANTR_GL_REQUIRED(VANTR_GL_LOAD)
#undef VANTR_GL_LOAD
#define VANTR_GL_LOAD_OPTIONAL(type, name) v##name = reinterpret_cast<type>(lookup(#name));
    VANTR_GL_OPTIONAL(VANTR_GL_LOAD_OPTIONAL)
#undef VANTR_GL_LOAD_OPTIONAL
    if (!ok) {
        Vantr_GL_Unload();
        return false;
    }
    g_loaded = true;
    return true;
}

bool Vantr_GL_Loaded() { return g_loaded; }

void Vantr_GL_SetMissingForTesting(const char* name)
{
    if (!name) {
        g_missing[0] = 0;
        return;
    }
    std::strncpy(g_missing, name, sizeof g_missing - 1);
    g_missing[sizeof g_missing - 1] = 0;
}
