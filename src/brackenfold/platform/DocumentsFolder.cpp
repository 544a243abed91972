/*
 * Finds the user's documents folder from environment variables and the user-dirs.dirs file.
 * documentsFolder gathers the inputs and passes the file's bytes and the home folder to
 * parseUserDirsDocuments, which itself touches neither environment nor disk. A file that cannot be
 * read or holds no usable entry falls through to Documents under the home folder, and without a
 * home folder to nothing.
 */
#include "brackenfold/platform/DocumentsFolder.hpp"

#include "brackenfold/core/RegularFile.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brackenfold::platform {

namespace {

std::string_view trim(std::string_view s) {
    // The carriage return is trimmed too, so a line ending in CR LF still ends in its closing
    // quote.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Unset and empty variables come out alike, so callers test only for empty.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

} // namespace

std::optional<std::filesystem::path> parseUserDirsDocuments(std::string_view text, const std::string& home) {
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    std::optional<std::filesystem::path> found;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.substr(0, kKey.size()) != kKey) {
            continue;
        }
        std::string_view value = line.substr(kKey.size());
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
            continue;
        }
        value = value.substr(1, value.size() - 2);
        // A backslash is dropped and the character after it kept; one at the very end has nothing
        // to escape and stays.
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            unescaped.push_back(value[i]);
        }
        constexpr std::string_view kHome = "$HOME";
        std::string resolved;
        // $HOME must be a whole path component: with home /home/u, $HOME/Docs gives /home/u/Docs,
        // while $HOMEX/Docs counts as relative and is skipped.
        if (std::string_view(unescaped).substr(0, kHome.size()) == kHome &&
            (unescaped.size() == kHome.size() || unescaped[kHome.size()] == '/')) {
            if (home.empty()) {
                continue;
            }
            resolved = home + unescaped.substr(kHome.size());
        } else if (!unescaped.empty() && unescaped.front() == '/') {
            resolved = unescaped;
        } else {
            continue; // relative entries are not valid in this file
        }
        // The scan goes on, so the last usable entry wins; an unusable one after it does not clear
        // it.
        found = std::filesystem::path(resolved);
    }
    return found;
}

std::optional<std::filesystem::path> documentsFolder() {
    const std::string home = environment("HOME");
    std::string configHome = environment("XDG_CONFIG_HOME");
    if (configHome.empty() && !home.empty()) {
        configHome = home + "/.config";
    }
    if (!configHome.empty()) {
        // Read without waiting: a FIFO there must not block the start.
        const core::FileReadResult file =
            core::readRegularFile(std::filesystem::path(configHome) / "user-dirs.dirs", std::size_t{1} << 20);
        if (file.status == core::FileReadStatus::Ok) {
            if (auto documents = parseUserDirsDocuments(file.bytes, home)) {
                return documents;
            }
        }
    }
    if (!home.empty()) {
        return std::filesystem::path(home) / "Documents";
    }
    return std::nullopt;
}

} // namespace brackenfold::platform
