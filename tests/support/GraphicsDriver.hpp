#pragma once

// Under the sanitizers: Mesa unloads its software driver when the last
// OpenGL context goes, and LeakSanitizer then reports the driver's
// process-lifetime allocations from an unknown module that no suppression can
// name. Keeping the driver loaded lets the graphics suppressions match it.

#include <dlfcn.h>

namespace brackenfold::test {

inline void keepGraphicsDriverLoaded() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool once = [] {
        for (const char* path : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib64/dri/swrast_dri.so",
                                 "/usr/lib/dri/swrast_dri.so"}) {
            if (dlopen(path, RTLD_LAZY | RTLD_NODELETE) != nullptr) return true;
        }
        return false;
    }();
    (void)once;
#endif
}

} // namespace brackenfold::test
