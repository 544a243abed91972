#pragma once

// Where standard output and standard error go. A program started from a
// terminal writes there; one whose output is already redirected to a file or
// a pipe is left alone; one started without arguments writes into a log file.

#include <filesystem>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace brackenfold::platform {

// Reopens any closed descriptor 0, 1 or 2 on /dev/null, so that a file the
// program opens later never becomes its standard output. Standard output is
// reopened read-only: what is printed to a closed standard output fails
// (EBADF) and is reported, not thrown away.
void reopenClosedStandardDescriptors();

// True when standard output is a regular file or a FIFO.
bool standardOutputRedirected();

// Points both standard output and standard error at the file (a new file in
// place of the last one). False, with the streams left as they were, when it
// cannot be opened; `refusal` then tells why when a link (never followed) or
// something other than a regular file holds the name.
bool redirectStandardStreamsToFile(const std::filesystem::path& path, std::string& refusal);

using StandardOutputWrite = ssize_t (*)(int fd, const void* data, size_t size);

// From here on, standard output (the C stream and std::cout, still sharing
// one buffer) writes descriptor 1 through `write` and keeps the system's
// reason for the first write that failed, for standardOutputLost.
void watchStandardOutput(StandardOutputWrite write = ::write);

// Flushes standard output (the C++ stream and the C stream beneath it) and
// tells whether anything written to it was lost: a full disk, a device that
// takes nothing, a closed descriptor. `reason` is then the system's text for
// the first failure, or empty when it is no longer known (standard output
// not watched).
bool standardOutputLost(std::string& reason);

} // namespace brackenfold::platform
