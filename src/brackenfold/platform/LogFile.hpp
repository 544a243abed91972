#pragma once

// Opening a log file that the program writes anew at every start ("--frame-
// trace"'s transfer log, the start without arguments' log): a new file takes
// the name, so another name of the last log (a hard link) keeps its bytes; a
// symbolic link at the name is never followed, so a link planted there cannot
// make the program overwrite the file it points to; a FIFO, a device or a
// folder at the name is left alone.

#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <string>

namespace brackenfold::platform {

struct LogFileOpen {
    int fd = -1;          // a new, empty file open for writing, or -1
    bool refused = false; // a link or something other than a regular file holds the name
    std::string reason;   // why it is not open: "it is a symbolic link", ...
};

LogFileOpen openLogFile(const std::filesystem::path& path);

// A log's buffer, owning the descriptor from openLogFile. A write that fails
// (a full disk) keeps the system's reason, which the log is soon past:
// finish tells it when the log is closed.
class LogFileBuffer : public __gnu_cxx::stdio_filebuf<char> {
public:
    explicit LogFileBuffer(int fd) : __gnu_cxx::stdio_filebuf<char>(fd, std::ios::out) {}

    // Writes what is buffered and closes the file: 0 when everything written
    // reached it, else the error number of the first failure.
    int finish();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;

private:
    void noteFailure();
    int error_ = 0;
};

} // namespace brackenfold::platform
