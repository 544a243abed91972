#pragma once

// Replacing a file in one step: the new bytes go to "<target>.tmp", are
// flushed to the disk, and the temporary then takes the target's place with a
// single rename. A reader (or a process killed half-way) sees either the old
// file or the new one, whole. Quick saves, the memory-card image and the
// launcher settings all write through here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace brackenfold::platform {

// The temporary file used for a target: the target's name with ".tmp" appended.
std::filesystem::path temporaryPathFor(const std::filesystem::path& target);

// Writes bytes to temporaryPathFor(target), syncs it, renames it over target
// and syncs the folder. On any failure the temporary file is removed, the old
// target is left untouched and brackenfold::core::Error is thrown with a text
// naming the failed step, the path and the system's reason.
void replaceFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
void replaceFileAtomically(const std::filesystem::path& target, std::string_view text);

// The same replace for callers with their own messages: the failed step
// ("create", "write", "sync", "close", "replace", "open folder", "sync
// folder"), the path it failed on and errno; nothing when it succeeded.
struct ReplaceFailure {
    const char* step = nullptr;
    std::filesystem::path path;
    int error = 0;
};
std::optional<ReplaceFailure> tryReplaceFileAtomically(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes);

// For a file that is the user's own and may be written by more than one
// process (the memory card), the replace above with three changes:
// - when target is a symbolic link (or a chain of them), the file it names is
//   replaced and the link stays;
// - the new file takes the old file's permission bits (and its owner and
//   group where the system allows);
// - every write has its own temporary, "<name>.tmp-<pid>-<n>", created
//   exclusively, so two writers never write into one temporary.
// Failures are reported as above.
void replaceUserFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// The file a path finally names: symbolic links in its last part are followed
// (relative ones from the link's folder) until a path that is not a link, or
// one that does not exist. Throws brackenfold::core::Error for a loop of links.
std::filesystem::path resolveFinalLink(const std::filesystem::path& path);

// True when the existing file must not be written: no write permission bit is
// set at all (a user who marks a file read-only means it, whatever privileges
// the program has), or the system refuses write access to the program's
// effective user (permissions, access lists, a read-only mount). A missing
// file is not read-only.
bool isReadOnlyFile(const std::filesystem::path& path);

// The temporaries that replaceUserFileAtomically leaves behind when its
// process dies mid-write. Only a caller that knows no other writer is active
// (one that holds the file's lock) may remove them.
void removeStaleTemporaries(const std::filesystem::path& target);

} // namespace brackenfold::platform
