#pragma once

// Every file one run reads, holds or writes, as its options name them, and
// the start-up refusal of a run that would write one of them under another
// name (an audio capture at the memory card, a screenshot over the disc).

#include <filesystem>
#include <vector>

#include "brackenfold/platform/FileIdentity.hpp"

namespace brackenfold::app {

struct Options;

// The files of the run the options ask for: a replay, or a session whose
// disc reads `trackBinary`. Names only; nothing is looked up.
std::vector<platform::RunFile> filesOfTheRun(const Options& options, const std::filesystem::path& trackBinary);

// Throws core::Error naming both files when a file the run writes is the same
// file as another file of the run; call it before the run writes anything.
void refuseSharedFiles(const Options& options, const std::filesystem::path& trackBinary = {});

} // namespace brackenfold::app
