#pragma once

// Small helpers for the shell tests: a temporary folder removed at the end,
// file writing, and a fixed screen size for the duration of a test.

#include "brackenfold/platform/ScreenSize.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <unistd.h>

namespace shelltest {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("brackenfold-shell-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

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
