/*
 * Reads and writes the launcher's settings file, a small text of key=value lines under one
 * section. Loading reads the file with a size limit and parses it into a record; writing formats a
 * whole record and replaces the file with it. An update joins the two: it loads the present
 * record, changes the values it was given and writes everything back. Reader and writer must agree
 * on key names and quoting, so a change to one needs the matching change in the other.
 */
#include "brackenfold/app/LauncherSettings.hpp"

#include <cstring>
#include <span>

#include "brackenfold/app/CommandLine.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/core/RegularFile.hpp"
#include "brackenfold/platform/AtomicFile.hpp"

#include <fstream>
#include <ostream>
#include <system_error>

namespace brackenfold::app {

namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";
// A settings file is a few hundred bytes; anything this large is not one
// (and a device such as /dev/zero must not be read forever).
constexpr std::size_t kMaxSettingsBytes = 1u << 20;

// Exact, case-sensitive words only: "True", "yes" or an empty value give nothing, which makes the
// parser reject the text.
std::optional<bool> parseBool(std::string_view value) {
    if (value == "1" || value == "true") {
        return true;
    }
    if (value == "0" || value == "false") {
        return false;
    }
    return std::nullopt;
}

// A size outside what the command line accepts would reach the window code;
// it counts as automatic instead.
std::uint32_t sizeOrAutomatic(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    // Both limits are included: for a width, 320 and 16384 are kept, while 319 becomes 0.
    return value >= low && value <= high ? value : 0;
}

// A folder name that begins or ends with white space (which the reader
// trims) is written between double quotes, and so is one that is itself
// quoted; the reader takes off one such pair.
bool needsQuotes(std::string_view value) {
    if (value.empty()) return false;
    if (kWhitespace.find(value.front()) != std::string_view::npos) return true;
    if (kWhitespace.find(value.back()) != std::string_view::npos) return true;
    // A name such as "a" with its own quotes is written as ""a"", and the reader's removal of one
    // pair gives back "a". A quote at only one end needs no help, since the reader leaves it
    // alone.
    return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

std::string unquoteValue(std::string_view value) {
    // The size test keeps a lone quote character from being taken as both ends of a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

} // namespace

std::string trimWhitespace(std::string_view text) {
    const auto first = text.find_first_not_of(kWhitespace);
    // Text of nothing but white space has no first character to keep, so it becomes empty.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kWhitespace);
    return std::string(text.substr(first, last - first + 1));
}

// Starts from the default record, so missing keys keep their defaults and an empty text is valid.
// When a key is repeated, the last line wins.
std::optional<LauncherSettings> parseLauncherSettings(std::string_view text) {
    LauncherSettings settings;
    bool inLauncher = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            // A last line without a line break ends at the text's end; the position then moves one
            // past it, which ends the loop.
            end = text.size();
        }
        std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        const std::string line = trimWhitespace(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            // The name must match exactly, letter case included. Any other header switches reading
            // off until the section appears again, so lines of foreign sections are never judged.
            inLauncher = line == "[launcher]";
            continue;
        }
        if (!inLauncher) {
            continue;
        }
        // The first equals sign splits the line, so a folder such as /games/a=b keeps its own.
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            // One malformed line inside the section rejects the whole text, not just that line, so
            // no half-read record is returned.
            return std::nullopt;
        }
        const std::string key = trimWhitespace(std::string_view(line).substr(0, equals));
        const std::string value = trimWhitespace(std::string_view(line).substr(equals + 1));
        if (key == "game_directory") {
            // The value was trimmed before the quotes come off, so white space inside the quotes
            // survives.
            settings.game_directory = std::filesystem::path(unquoteValue(value));
            continue;
        }
        // The chain maps a key to the field it fills. A null result means the key is not a flag,
        // and the number keys are tried next.
        bool* flag = key == "sixty_hz"                ? &settings.sixty_hz
                     : key == "widescreen"            ? &settings.widescreen
                     : key == "fullscreen"            ? &settings.fullscreen
                     : key == "discord_rich_presence" ? &settings.discord_rich_presence
                                                      : nullptr;
        if (flag != nullptr) {
            const auto parsed = parseBool(value);
            if (!parsed) {
                return std::nullopt;
            }
            *flag = *parsed;
            continue;
        }
        std::uint32_t* number = key == "render_width"    ? &settings.render_width
                                : key == "render_height" ? &settings.render_height
                                : key == "window_width"  ? &settings.window_width
                                : key == "window_height" ? &settings.window_height
                                                         : nullptr;
        if (number != nullptr) {
            // Any 32-bit number passes here, because the size limits are applied after the loop.
            // So 100 as a width becomes automatic, while "12a" or an empty value rejects the whole
            // text.
            const auto parsed = parseDecimal(value, UINT32_MAX);
            if (!parsed) {
                return std::nullopt;
            }
            *number = static_cast<std::uint32_t>(*parsed);
        }
        // Any other key is ignored.
    }
    // Each side is judged alone: a window of 100 x 720 is returned as 0 x 720.
    settings.window_width = sizeOrAutomatic(settings.window_width, kMinSizeWidth, kMaxSizeWidth);
    settings.window_height = sizeOrAutomatic(settings.window_height, kMinSizeHeight, kMaxSizeHeight);
    settings.render_width = sizeOrAutomatic(settings.render_width, kMinSizeWidth, kMaxSizeWidth);
    settings.render_height = sizeOrAutomatic(settings.render_height, kMinSizeHeight, kMaxSizeHeight);
    return settings;
}

// The problem text is optional and is filled only for a file of the wrong kind or size. For a
// missing file or a text the parser rejects it stays unchanged, so an empty result does not imply
// a message.
std::optional<LauncherSettings> loadLauncherSettings(const std::filesystem::path& path, std::string* problem) {
    // Examined through the open file before anything is read: a FIFO or a
    // device in the settings file's place would block or never end.
    const core::FileReadResult read = core::readRegularFile(path, kMaxSettingsBytes);
    switch (read.status) {
    case core::FileReadStatus::Ok: return parseLauncherSettings(read.bytes);
    case core::FileReadStatus::NotRegular:
        if (problem != nullptr) *problem = "settings file is not a regular file: " + path.string();
        return std::nullopt;
    case core::FileReadStatus::TooLarge:
        if (problem != nullptr) *problem = "settings file is larger than 1 MiB: " + path.string();
        return std::nullopt;
    default: return std::nullopt; // missing, a folder, unreadable: as if there were no file
    }
}

// Builds the complete file from the record alone, so comments and unknown keys of an earlier file
// are not carried over. A new setting has to be added both here and in the parser, or it is lost
// on the next write.
std::string formatLauncherSettings(const LauncherSettings& settings) {
    const auto flag = [](bool value) { return value ? "1\n" : "0\n"; };
    std::string text = "[launcher]\n";
    const std::string folder = settings.game_directory.string();
    text += "game_directory=" + (needsQuotes(folder) ? "\"" + folder + "\"" : folder) + "\n";
    text += std::string("sixty_hz=") + flag(settings.sixty_hz);
    text += std::string("widescreen=") + flag(settings.widescreen);
    text += std::string("fullscreen=") + flag(settings.fullscreen);
    text += std::string("discord_rich_presence=") + flag(settings.discord_rich_presence);
    text += "render_width=" + std::to_string(settings.render_width) + "\n";
    text += "render_height=" + std::to_string(settings.render_height) + "\n";
    text += "window_width=" + std::to_string(settings.window_width) + "\n";
    text += "window_height=" + std::to_string(settings.window_height) + "\n";
    return text;
}

// Checks the folder before touching the file, so a refused record leaves the existing file as it
// was. The message is set only on failure.
bool writeLauncherSettings(const std::filesystem::path& path, const LauncherSettings& settings,
                           std::string& message) {
    const std::string folder = settings.game_directory.string();
    // A record without a game folder is never written, which is why an update fills in the folder
    // first.
    if (folder.empty()) {
        message = "The settings are incomplete (no game folder).";
        return false;
    }
    // A line break in the folder name would split the line and corrupt the file.
    if (folder.find_first_of("\r\n") != std::string::npos) {
        message = "The game folder name contains a line break and cannot be saved.";
        return false;
    }
    const std::string text = formatLauncherSettings(settings);
    // The span only borrows the text's bytes, so the string has to live until the call returns.
    const auto failure = platform::tryReplaceFileAtomically(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (failure) {
        // The temporary file could not be created: the folder is missing or
        // not writable. Anything later is a failed write (its temporary is
        // gone); the system's reason says why.
        if (std::string_view(failure->step) == "create") {
            message = "Could not open " + path.string() + " for writing.";
        } else {
            message = "Could not write " + path.string() + ": " + std::strerror(failure->error) + ".";
        }
        return false;
    }
    return true;
}

bool updateLauncherSettings(const std::filesystem::path& path, const std::filesystem::path& gameDirectory,
                            std::uint32_t renderWidth, std::uint32_t renderHeight, std::uint32_t windowWidth,
                            std::uint32_t windowHeight, bool sixtyHz, bool widescreen, bool fullscreen,
                            std::string& message) {
    // Loading first keeps what the parameters do not cover, namely the recorded folder and the
    // discord_rich_presence flag. If the file cannot be used, these come from the defaults.
    LauncherSettings settings = loadLauncherSettings(path).value_or(LauncherSettings{});
    // A folder already on record is kept; the given one is used only when there is none.
    if (settings.game_directory.empty()) {
        settings.game_directory = gameDirectory;
    }
    settings.render_width = renderWidth;
    settings.render_height = renderHeight;
    settings.window_width = windowWidth;
    settings.window_height = windowHeight;
    settings.sixty_hz = sixtyHz;
    settings.widescreen = widescreen;
    settings.fullscreen = fullscreen;
    return writeLauncherSettings(path, settings, message);
}

// Saves the display values of a run and reports the outcome as one line, on out for success and on
// err for failure.
bool saveLauncherSettings(const Options& options, const LauncherDisplayValues& values, std::ostream& out,
                          std::ostream& err) {
    // With no settings file chosen there is nothing to save to; this returns false without
    // printing a line.
    if (!options.settings_path_set) {
        return false;
    }
    std::error_code ec;
    // Made absolute so that the stored folder does not depend on the working directory. A bare
    // "game.cue" would otherwise have an empty parent folder, which the writer refuses.
    std::filesystem::path game = std::filesystem::absolute(options.game, ec);
    if (ec) {
        // If the path cannot be made absolute, the name is used as given.
        game = options.game;
    }
    std::string message;
    // Only the folder that holds the cue sheet is handed over, not the sheet itself, to match what
    // the launcher records.
    if (updateLauncherSettings(options.settings_path, game.parent_path(), values.render_width, values.render_height,
                               values.window_width, values.window_height, values.sixty_hz, values.widescreen,
                               values.fullscreen, message)) {
        out << "launcher_settings=saved\n";
        return true;
    }
    err << "launcher_settings=save_failed: " << message << "\n";
    return false;
}

} // namespace brackenfold::app
