#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace brackenfold::app {

// The names of the data root's own files.
inline constexpr const char* kSettingsFileName = "brackenfold.ini";
inline constexpr const char* kInputBindingsFileName = "input.ini";

// The data root and the four paths below it.
struct DataPaths {
    std::filesystem::path root;
    std::filesystem::path settings;        // root / "brackenfold.ini"
    std::filesystem::path saves;           // root / "saves"
    std::filesystem::path logs;            // root / "logs"
    std::filesystem::path input_bindings;  // root / "input.ini"
};

// The documents folder / "Brackenfold", else the relative "Brackenfold".
std::filesystem::path defaultDataRoot();
DataPaths makeDataPaths(const std::filesystem::path& root);

// Creates the root, "saves" and "logs" (with missing parents), in this
// order. At the first failure fills `message` and returns false.
bool ensureDataDirectories(const DataPaths& paths, std::string& message);

struct WindowSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// Two thirds of the screen, at least 640 x 480; an unreadable or empty
// screen counts as 1280 x 720.
WindowSize defaultWindowSizeFor(std::int64_t screenWidth, std::int64_t screenHeight);
WindowSize defaultWindowSize();

// The primary screen's size, or 1280 x 720 when either side is not positive
// or it cannot be read.
WindowSize screenSizeOrFallback();

} // namespace brackenfold::app
