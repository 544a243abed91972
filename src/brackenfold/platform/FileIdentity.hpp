#pragma once

// Telling whether two paths name one file: the same device and inode, so a
// symbolic link, a hard link or another spelling of the path is the file it
// names. A run refuses to write a file it also reads or writes under another
// option (an audio capture at the memory card would replace the card).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace brackenfold::platform {

// What a path names: an existing file by its device and inode (links
// followed); a file that does not exist yet by the nearest existing folder on
// its way and the rest of the path below that folder (a symbolic link whose
// target does not exist yet stands for that target). Nothing for a folder, a
// loop of links or an empty path: a writer refuses those on its own.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string below; // empty for an existing file
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

// One file of a run, as messages name it ("memory card", "audio capture").
struct RunFile {
    std::string role;
    std::filesystem::path path;
    bool written = false; // read or held only when false
    // Files of one family may be one file: the quick save a run starts from
    // may be the one its quick-save key replaces.
    std::string family = {};
};

// The first two files of the list, not of one family, that are one file
// while the run writes at least one of them, as the line "the <role> <path>
// is the same file as the <role> <path>" (the written one first); nothing
// when there is none.
std::optional<std::string> findSharedFile(std::span<const RunFile> files);

} // namespace brackenfold::platform
