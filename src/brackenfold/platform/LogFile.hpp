#pragma once

// Opening a log file that the program writes anew at every start ("--frame-
// trace"'s transfer log, the start without arguments' log): a new file takes
// the name, so another name of the last log (a hard link) keeps its bytes; a
// symbolic link at the name is never followed, so a link planted there cannot
// make the program overwrite the file it points to; a FIFO, a device or a
// folder at the name is left alone.

#include <filesystem>
#include <string>

namespace brackenfold::platform {

struct LogFileOpen {
    int fd = -1;          // a new, empty file open for writing, or -1
    bool refused = false; // a link or something other than a regular file holds the name
    std::string reason;   // why it is not open: "it is a symbolic link", ...
};

LogFileOpen openLogFile(const std::filesystem::path& path);

} // namespace brackenfold::platform
