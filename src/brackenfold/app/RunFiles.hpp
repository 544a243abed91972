#pragma once

// Every file one run reads, holds or writes, as its options name them, and
// the start-up refusal of a run that would write one of them under another
// name (an audio capture at the memory card, a screenshot over the disc) or
// replace a link to something that is no file (an audio capture at a link to
// /dev/null).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackenfold::app {

struct Options;

// One file of a run, as messages name it ("memory card", "audio capture").
struct RunFile {
    std::string role;
    std::filesystem::path path;
    bool written = false; // read or held only when false
    // Files of one family may be one file: the quick save a run starts from
    // may be the one its quick-save key replaces.
    std::string family = {};
    // A log: a link at its name is left alone (one line, the run goes on
    // without it), never replaced, so it may lead anywhere.
    bool linkLeftAlone = false;
};

// The files of the run the options ask for: a replay, or a session whose
// disc reads `trackBinary`. Names only; nothing is looked up.
std::vector<RunFile> filesOfTheRun(const Options& options, const std::filesystem::path& trackBinary);

// Outputs whose names the run picks as it writes them (the L3 ring's dumps,
// timestamped quick saves): any name in `folder` that `takes` accepts.
struct RunOutputNames {
    std::string role;  // as messages name them ("L3 ring's dumps")
    std::string shape; // what the names look like, for the message
    std::filesystem::path folder;
    bool (*takes)(std::string_view name) = nullptr;
    std::string family = {};
    // A log: a link at its name is left alone (one line, the run goes on
    // without it), never replaced, so it may lead anywhere.
    bool linkLeftAlone = false;
};

// The outputs of the run the options ask for whose names are picked later.
std::vector<RunOutputNames> outputNamesOfTheRun(const Options& options);

// The first two files of the list, not of one family, that are one file
// while the run writes at least one of them, as the line "the <role> <path>
// is the same file as the <role> <path>" (the written one first); nothing
// when there is none.
std::optional<std::string> findSharedFile(std::span<const RunFile> files);

// The first written file of the list whose name is a symbolic link to
// something a replace must not put a file in place of: a device, a FIFO or a
// socket, or an open file of a process (/dev/stdout, through /proc), as the
// line "unable to write <role>: <path>: <why>"; nothing when there is none.
std::optional<std::string> findLinkToAStream(std::span<const RunFile> files);

// The first file of the list, not of the output's family, that is a file one
// of `outputs` may be written as (the name it finally has, links followed,
// in the output's folder or in a folder the writers on its way would make),
// as the line "the <role> <path> is at a name the <output role> take
// (<shape>)"; nothing when there is none.
std::optional<std::string> findFileAtAnOutputsName(std::span<const RunFile> files,
                                                   std::span<const RunOutputNames> outputs);

// Throws core::Error with one of the lines above when a file the run writes
// is the same file as another file of the run, a link to a stream, or a file
// that an output named later may replace; call it before the run writes
// anything.
void refuseSharedFiles(const Options& options, const std::filesystem::path& trackBinary = {});

} // namespace brackenfold::app
