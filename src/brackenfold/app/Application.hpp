#pragma once

// The process itself: where the output goes, "--help", the option parser,
// and runApplication, which prepares the user folders, loads the disc and
// hands over to the chosen mode.

#include <cstdint>

namespace brackenfold::app {

struct Options;

// What the executable fixes when it is built.
struct ProgramBuild {
    // The chat client's application identifier for rich presence; 0 leaves
    // rich presence off.
    std::uint64_t discordApplicationId = 0;
};

// Chooses the output streams; called before anything is printed. Output
// already redirected to a file or a pipe is left alone; a start without
// arguments writes into "brackenfold.log" in the default data root's "logs".
void setupConsoleOrLog(int argc);

// Folders, the default "input.ini", the disc, then the mode. Returns 0;
// failures are exceptions.
int runApplication(Options& options);

// The whole program: returns the exit status (0, 1 or 2).
int applicationMain(int argc, char** argv, const ProgramBuild& build = {});

} // namespace brackenfold::app
