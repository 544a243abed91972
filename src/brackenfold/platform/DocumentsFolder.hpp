#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackenfold::platform {

// The user's documents folder: XDG_DOCUMENTS_DIR from
// ${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs, else $HOME/Documents;
// nothing when neither can be worked out.
std::optional<std::filesystem::path> documentsFolder();

// The XDG_DOCUMENTS_DIR entry of a user-dirs.dirs text with "$HOME"
// substituted; nothing when the entry is missing or not a usable path.
std::optional<std::filesystem::path> parseUserDirsDocuments(std::string_view text, const std::string& home);

} // namespace brackenfold::platform
