// SDL unloads the OpenGL library, and with it Mesa's driver, at every
// shutdown. Allocations Mesa keeps for the life of the process would then be
// reported by LeakSanitizer from an unknown module, where no suppression can
// name them. Keeping the libraries loaded lets the report name Mesa, whose
// own leaks tests/support/lsan-graphics.supp suppresses (never the layer's).
#include <dlfcn.h>

#include <initializer_list>

namespace {
const bool kept = [] {
    for (const char* lib : {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(lib, RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE);
    return true;
}();
}
