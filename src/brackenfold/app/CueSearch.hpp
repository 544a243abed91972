#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brackenfold::app {

// The one cue sheet directly inside `folder` (extension ".cue" in any letter
// case, regular files only, links followed). Nothing, with a message for the
// player, when the folder is missing, unreadable, or holds none or several.
std::optional<std::filesystem::path> findSingleCue(const std::filesystem::path& folder, std::string& message);

} // namespace brackenfold::app
