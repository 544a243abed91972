#pragma once

// The replay mode ("--replay-capture"): one GP0 dump presented once in a
// window, whose picture is written to "SCREENSHOT.BMP".

namespace brackenfold::app {

struct Options;

// Reads and checks the dump before anything is shown; errors propagate.
void runReplayCapture(const Options& options);

} // namespace brackenfold::app
