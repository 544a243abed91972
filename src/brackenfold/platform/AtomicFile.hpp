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

} // namespace brackenfold::platform
