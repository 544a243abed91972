#pragma once

// Small helpers for the shell tests: a temporary folder removed at the end,
// file writing, and a fixed screen size for the duration of a test.

#include "brackenfold/platform/ScreenSize.hpp"
#include "support/TestFiles.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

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

} // namespace shelltest
