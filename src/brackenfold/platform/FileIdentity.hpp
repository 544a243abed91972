#pragma once

// Telling whether two paths name one file: the same device and inode, so a
// symbolic link, a hard link or another spelling of the path is the file it
// names, also for a file that a writer is about to create.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brackenfold::platform {

// What a path names: an existing file by its device and inode (links
// followed); a file that does not exist yet by the nearest existing folder on
// its way and the rest of the path below that folder (a symbolic link whose
// target does not exist yet stands for that target). The folders a writer
// makes on the way are real folders, so "missing/.." is the folder above
// "missing": "missing/../file" is "file", which may exist. Nothing for a
// folder, a loop of links or an empty path: a writer refuses those on its
// own.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string below; // empty for an existing file
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

} // namespace brackenfold::platform
