#pragma once

// The files a session writes by names of its own: the saves folder and the
// card in it, a probe's publication dump and the transfer log. The shell
// names them too (to keep a run from writing over its other files), without
// the session itself.

#include <filesystem>

namespace brackenfold::app {

struct Options;

// What a probe's publication dump writes in the working folder (the dump's
// VRAM companion beside it), and "--frame-trace"'s transfer log.
inline constexpr const char* kPublicationScreenshotName = "PUBLISHED_VANTR.BMP";
inline constexpr const char* kPublicationDumpName = "PUBLISHED_VANTR.GP0";
inline constexpr const char* kTransferLogPath = "build/LIVE_GPU_TRANSFERS.log";
// The card a run keeps in its saves folder unless "--memory-card" names one.
inline constexpr const char* kMemoryCardName = "SLUS-07193.mcr";

// The saves folder of a run (its quick saves and default card): the data
// root's "saves", or "saves" in the working folder without a data root.
std::filesystem::path savesFolderOf(const Options& options);
// The memory card of a run: the "--memory-card" file, else kMemoryCardName
// in the saves folder.
std::filesystem::path memoryCardPathOf(const Options& options);

} // namespace brackenfold::app
