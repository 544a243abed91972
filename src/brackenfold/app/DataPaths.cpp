/*
 * Works out where the program keeps its files and how large its window starts. Paths are first
 * built as plain values from one root, without touching the disk; creating the folders is a
 * separate step that a caller must take before writing below them. The size functions turn the
 * primary screen's size, or a fixed fallback, into usable dimensions.
 */
#include "brackenfold/app/DataPaths.hpp"

#include "brackenfold/platform/DocumentsFolder.hpp"
#include "brackenfold/platform/ScreenSize.hpp"

#include <algorithm>
#include <system_error>

namespace brackenfold::app {

std::filesystem::path defaultDataRoot() {
    if (auto documents = platform::documentsFolder()) {
        return *documents / "Brackenfold";
    }
    return std::filesystem::path("Brackenfold");
}

DataPaths makeDataPaths(const std::filesystem::path& root) {
    return DataPaths{root, root / kSettingsFileName, root / "saves", root / "logs", root / kInputBindingsFileName};
}

bool ensureDataDirectories(const DataPaths& paths, std::string& message) {
    for (const std::filesystem::path* folder : {&paths.root, &paths.saves, &paths.logs}) {
        if (folder->empty()) {
            // An empty root means paths relative to the working directory, so there is nothing to
            // create for it.
            continue;
        }
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
        // Catches a path that exists as something other than a folder even when creation reported
        // no error.
        if (!ec && !std::filesystem::is_directory(*folder, ec)) {
            ec = std::make_error_code(std::errc::not_a_directory);
        }
        if (ec) {
            message = "could not create directory " + folder->string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

WindowSize screenSizeOrFallback() {
    const auto size = platform::primaryScreenSize();
    if (!size || size->width <= 0 || size->height <= 0) {
        return WindowSize{1280, 720};
    }
    return WindowSize{static_cast<std::uint32_t>(size->width), static_cast<std::uint32_t>(size->height)};
}

WindowSize defaultWindowSizeFor(std::int64_t screenWidth, std::int64_t screenHeight) {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    // Both sides must be usable, or the fallback replaces the pair: 1920 x 0 counts as 1280 x 720.
    if (screenWidth > 0 && screenHeight > 0 && screenWidth <= INT32_MAX && screenHeight <= INT32_MAX) {
        width = static_cast<std::uint32_t>(screenWidth);
        height = static_cast<std::uint32_t>(screenHeight);
    }
    const auto twoThirds = [](std::uint32_t v) { return static_cast<std::uint32_t>((std::uint64_t{2} * v) / 3); };
    // Each side has its own minimum: 1920 x 1080 gives 1280 x 720, while 800 x 600 gives 533 x 400
    // and is raised to 640 x 480.
    return WindowSize{std::max<std::uint32_t>(640, twoThirds(width)), std::max<std::uint32_t>(480, twoThirds(height))};
}

WindowSize defaultWindowSize() {
    const auto size = platform::primaryScreenSize();
    return size ? defaultWindowSizeFor(size->width, size->height) : defaultWindowSizeFor(0, 0);
}

} // namespace brackenfold::app
