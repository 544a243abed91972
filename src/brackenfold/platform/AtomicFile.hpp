#pragma once

// Replacing a file in one step: the new bytes go to a temporary of their own
// beside the target ("<name>.tmp-<pid>-<n>", created exclusively and never
// through a link), are flushed to the disk, and the temporary then takes the
// target's place with a single rename. A reader (or a process killed
// half-way) sees either the old file or the new one, whole; two writers never
// share a temporary, and a link planted at a temporary's name is never
// followed. Quick saves, the memory-card image and the launcher settings all
// write through here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace brackenfold::platform {

// The fixed temporary name earlier builds wrote through: the target's name
// with ".tmp" appended. Nothing is written there now; whatever is found there
// (a leftover, a planted link) is left alone by the writers.
std::filesystem::path temporaryPathFor(const std::filesystem::path& target);

// Writes bytes to a new temporary of its own, syncs it, renames it over
// target and syncs the folder. On any failure the temporary file is removed, the old
// target is left untouched and brackenfold::core::Error is thrown with a text
// naming the failed step, the path and the system's reason.
void replaceFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
void replaceFileAtomically(const std::filesystem::path& target, std::string_view text);

// Creates target with the bytes only when nothing holds the name, in one
// step: the bytes are written to a temporary of their own, synced, and then
// linked under the target's name, which fails when the name is taken (by a
// file, a folder or a link, which is never followed). A kill leaves no
// half-written target. Returns false when the target was not created.
bool createFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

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
// process (the memory card): the replace above, and the new file takes the
// old file's permission bits (and its owner and group where the system
// allows). Whatever holds the name is replaced, never followed: a caller that
// writes where a link pointed resolves it once (resolveFinalLink), when it
// opens the file, so a link put at the name later is replaced like any other
// file. Failures are reported as above.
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

// The temporaries that writers of `file` (links already resolved) left
// behind when their process died mid-write: the program's own names for it,
// "<name>.tmp-<pid>-<n>" exactly, of a process that no longer runs. Any
// other file, however it is named, stays. Only a caller that knows no other
// writer is active (one that holds the file's lock) may remove them.
void removeStaleTemporaries(const std::filesystem::path& file);

// For files without a lock (quick saves, settings): removes, in folder, the
// temporaries whose writer process no longer exists, for the targets whose
// file name `ours` accepts, and files left at the fixed names of earlier
// builds. Only regular files are removed; links are never followed. A
// temporary of a live process (this one included) stays.
void removeOrphanedTemporaries(const std::filesystem::path& folder, bool (*ours)(std::string_view targetName));

// For the capture files (screenshots, dumps, the audio capture): removes, in
// folder, only the temporaries of dead writers, for the targets whose file
// name `ours` accepts; a file at a fixed ".tmp" name is none of the program's
// and stays. The same rules as above otherwise.
void removeDeadWritersTemporaries(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view targetName)>& ours);

// The calls that make a replace durable, for tests that must see each one
// made in its place or make one fail. A null member is the system's own.
struct DurabilityCalls {
    int (*fsync)(int fd) = nullptr;
    int (*close)(int fd) = nullptr;
    int (*rename)(const char* from, const char* to) = nullptr;
};
// Takes effect for the replaces that start afterwards; returns the calls in
// force before.
DurabilityCalls setDurabilityCalls(DurabilityCalls calls);

} // namespace brackenfold::platform
