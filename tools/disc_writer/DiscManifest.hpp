#pragma once

// The disc writer's manifest: one file per line,
//
//   [raw ]<disc path> -> <host path>
//
// "#" starts a comment line; blank lines are skipped. "raw" marks a host file
// of whole 2,352-byte sectors (an STR movie). A relative host path is taken
// from the manifest's folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brackenfold::tools {

struct ManifestEntry {
    std::string discPath;
    std::filesystem::path hostPath;
    bool rawSectors = false;
};

// Throws std::runtime_error naming the line of a malformed entry.
std::vector<ManifestEntry> parseDiscManifest(std::string_view text, const std::filesystem::path& baseDirectory);

} // namespace brackenfold::tools
