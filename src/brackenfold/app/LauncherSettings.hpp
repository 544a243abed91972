#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "brackenfold/session/DisplayValues.hpp"

namespace brackenfold::app {

struct Options;

// The "[launcher]" section of "brackenfold.ini"; the field names are the keys.
struct LauncherSettings {
    std::filesystem::path game_directory;
    bool sixty_hz = true;
    bool widescreen = true;
    bool fullscreen = true;
    bool discord_rich_presence = true;
    std::uint32_t render_width = 0;   // 0: the screen width
    std::uint32_t render_height = 0;  // 0: the screen height
    std::uint32_t window_width = 0;   // 0 in either window field: the default window size
    std::uint32_t window_height = 0;

    friend bool operator==(const LauncherSettings&, const LauncherSettings&) = default;
};

// Trims space, tab, LF, vertical tab, form feed and CR at both ends.
std::string trimWhitespace(std::string_view text);

// Reads the settings text. Any malformed line inside "[launcher]" rejects the
// whole text; other sections are ignored. A window or render size outside
// the command line's ranges counts as 0 (automatic).
std::optional<LauncherSettings> parseLauncherSettings(std::string_view text);
// Reads the file; nothing when it is missing, unreadable or rejected. A path
// that is not a regular file (a FIFO, a device) or a file above 1 MiB is not
// read at all, and `problem`, when given, says why.
std::optional<LauncherSettings> loadLauncherSettings(const std::filesystem::path& path, std::string* problem = nullptr);

// The file's text as written.
std::string formatLauncherSettings(const LauncherSettings& settings);
// Replaces the file in one step; on failure fills `message` and returns false
// with the old file left whole. The folder is not created.
bool writeLauncherSettings(const std::filesystem::path& path, const LauncherSettings& settings,
                           std::string& message);

// Read-modify-write of the display values; a missing or rejected file
// starts from the defaults, and its game folder from `gameDirectory`.
bool updateLauncherSettings(const std::filesystem::path& path, const std::filesystem::path& gameDirectory,
                            std::uint32_t renderWidth, std::uint32_t renderHeight, std::uint32_t windowWidth,
                            std::uint32_t windowHeight, bool sixtyHz, bool widescreen, bool fullscreen,
                            std::string& message);

// The session's save: does nothing without a settings file in use; prints
// "launcher_settings=saved" on `out` or "launcher_settings=save_failed: "
// and the reason on `err`. Returns true when the file was written.
bool saveLauncherSettings(const Options& options, const LauncherDisplayValues& values, std::ostream& out,
                          std::ostream& err);

} // namespace brackenfold::app
