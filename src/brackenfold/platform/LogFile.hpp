#pragma once

// Opening a log file that the program truncates at every start ("--frame-
// trace"'s transfer log, the start without arguments' log): a symbolic link
// at its name is never followed, so a link planted there cannot make the
// program overwrite the file it points to; a FIFO is not waited on, and
// nothing but a regular file is truncated.

#include <filesystem>
#include <string>

namespace brackenfold::platform {

struct LogFileOpen {
    int fd = -1;          // open for writing from the start, or -1
    bool refused = false; // a link or something other than a regular file holds the name
    std::string reason;   // why it is not open: "it is a symbolic link", ...
};

LogFileOpen openLogFile(const std::filesystem::path& path);

} // namespace brackenfold::platform
