#pragma once

// Where standard output and standard error go. A program started from a
// terminal writes there; one whose output is already redirected to a file or
// a pipe is left alone; one started without arguments writes into a log file.

#include <filesystem>
#include <string>

namespace brackenfold::platform {

// Reopens any closed descriptor 0, 1 or 2 on /dev/null, so that a file the
// program opens later never becomes its standard output.
void reopenClosedStandardDescriptors();

// True when standard output is a regular file or a FIFO.
bool standardOutputRedirected();

// Points both standard output and standard error at the file (created or
// truncated). False, with the streams left as they were, when it cannot be
// opened; `refusal` then tells why when a link (never followed) or something
// other than a regular file holds the name.
bool redirectStandardStreamsToFile(const std::filesystem::path& path, std::string& refusal);

// Flushes standard output (the C++ stream and the C stream beneath it) and
// tells whether anything written to it was lost: a full disk, a device that
// takes nothing. `reason` is then the system's text for the failure, or empty
// when an earlier write failed and the system no longer says why.
bool standardOutputLost(std::string& reason);

} // namespace brackenfold::platform
