/*
 * Picks the single cue sheet of a folder by walking its direct entries once, testing each for file
 * type and then for extension. The walk goes on after the first match, because only a full pass
 * shows that there is no second one. A second match ends it at once, so no sheet is ever preferred
 * over another. The message is written only when nothing is returned.
 */
#include "brackenfold/app/CueSearch.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace brackenfold::app {

namespace {

bool hasCueExtension(const std::filesystem::path& file) {
    // extension() gives nothing for ".cue" alone, "." and "..": a dot that
    // starts the name does not begin an extension.
    std::string extension = file.filename().extension().string();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a non-ASCII byte can give as plain char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".cue";
}

} // namespace

std::optional<std::filesystem::path> findSingleCue(const std::filesystem::path& folder, std::string& message) {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(std::filesystem::status(folder, ec))) {
        message = "The selected game dump folder does not exist.";
        return std::nullopt;
    }
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        message = "Could not read the selected game dump folder.";
        return std::nullopt;
    }
    std::optional<std::filesystem::path> found;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        // Kept apart from ec, so an entry that cannot be examined is skipped and does not count as
        // a failed walk.
        std::error_code statusError;
        if (!std::filesystem::is_regular_file(std::filesystem::status(it->path(), statusError))) {
            continue;
        }
        if (!hasCueExtension(it->path())) {
            continue;
        }
        if (found) {
            message = "The selected folder contains more than one .cue file.";
            return std::nullopt;
        }
        found = it->path();
    }
    // A sheet found before the walk broke off is not returned, since a second one may have gone
    // unseen.
    if (ec) {
        message = "Could not read the selected game dump folder.";
        return std::nullopt;
    }
    if (!found) {
        message = "The selected folder does not contain a .cue file.";
        return std::nullopt;
    }
    return found;
}

} // namespace brackenfold::app
