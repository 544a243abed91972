#pragma once

// Small helpers for the shell tests: a temporary folder removed at the end,
// file writing, and a fixed screen size for the duration of a test.

#include "brackenfold/platform/ScreenSize.hpp"
#include "support/TestFiles.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace shelltest {

using brackenfold::test::TempDir;

inline void writeFile(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the screen-size provider while in scope.
class FixedScreen {
public:
    explicit FixedScreen(std::optional<brackenfold::platform::ScreenSize> size) {
        brackenfold::platform::setScreenSizeProvider([size] { return size; });
    }
    ~FixedScreen() { brackenfold::platform::setScreenSizeProvider({}); }
    FixedScreen(const FixedScreen&) = delete;
    FixedScreen& operator=(const FixedScreen&) = delete;
};

// In a forked child about to run the program on a display: under the
// sanitizers the graphics stack's process-lifetime allocations are not the
// program's leaks, and Mesa unloads its software driver with the last
// context, after which its allocations come from a module no suppression can
// name; a preloaded driver is never unloaded.
inline void prepareGraphicsChild() {
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const std::string suppressions = std::string("suppressions=") + BRACKENFOLD_SOURCE_DIR +
                                     "/tests/support/lsan-graphics.supp " + (lsan != nullptr ? lsan : "");
    ::setenv("LSAN_OPTIONS", suppressions.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    for (const char* driver : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib64/dri/swrast_dri.so"}) {
        if (::access(driver, R_OK) == 0) {
            ::setenv("LD_PRELOAD", driver, 1);
            const char* asan = std::getenv("ASAN_OPTIONS");
            const std::string options = std::string("verify_asan_link_order=0 ") + (asan != nullptr ? asan : "");
            ::setenv("ASAN_OPTIONS", options.c_str(), 1);
            break;
        }
    }
#endif
}

} // namespace shelltest
