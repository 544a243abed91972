#pragma once

// Whether a file of a given size can be written into a folder now: a folder
// the user cannot write, a read-only mount, a full disk or a file-size limit
// all show up here, at start-up, instead of at the first save.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace brackenfold::platform {

// Creates a temporary of `size` bytes in `folder` and removes it again. An
// unnamed temporary is used where the file system has them, so nothing can be
// left behind; elsewhere a named one is removed at once. Nothing when it
// worked, otherwise the failed step with the system's reason.
std::optional<std::string> checkFolderTakesFile(const std::filesystem::path& folder, std::size_t size);

} // namespace brackenfold::platform
