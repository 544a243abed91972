#pragma once

#include "brackenfold/session/LoadedGame.hpp"
#include "brackenfold/core/Sha256.hpp"

#include <filesystem>
#include <iosfwd>
#include <string_view>

namespace brackenfold::app {

// True for the one supported revision: its volume identifier, boot file name
// and boot executable digest (the build's retail identity).
bool isSupportedRevision(std::string_view volumeId, std::string_view bootPath, const core::Sha256Digest& digest);

// The build's expected digest of the boot executable.
const core::Sha256Digest& expectedExecutableSha256();

// Opens the cue sheet's disc, reads the boot executable that SYSTEM.CNF names,
// accepts only the supported revision, parses the executable and prints the
// start-up report (to standard output, or to `report`).
LoadedGame loadGame(const std::filesystem::path& cuePath);
LoadedGame loadGame(const std::filesystem::path& cuePath, std::ostream& report);

} // namespace brackenfold::app
