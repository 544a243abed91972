#pragma once

// Reading a whole file that the user names (a cue sheet, the memory card, the
// settings file) without trusting what it is: a FIFO would block the reader
// forever and a character device such as /dev/zero would never end. The file
// is opened without waiting (O_NONBLOCK) and examined through the open
// descriptor, so what is read is what was checked; anything but a regular
// file is refused before a byte is read, and so is a file above a size cap.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace brackenfold::core {

enum class FileReadStatus {
    Ok,
    CannotOpen, // missing, no permission, ... (error holds errno)
    Directory,
    NotRegular, // FIFO, device, socket
    TooLarge,   // more than maxBytes
    ReadError,  // error holds errno
};

struct FileReadResult {
    FileReadStatus status = FileReadStatus::CannotOpen;
    int error = 0;
    std::uint64_t size = 0; // the file's size when it was examined (before any read)
    std::string bytes;      // the whole file when status is Ok
};

// Why a read that could not open or read the file failed, as the system
// says it ("No such file or directory", "Is a directory", ...).
std::string readFailureReason(const FileReadResult& result);

// Reads the whole regular file at path, at most maxBytes of it.
FileReadResult readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// Reads the first maxBytes of the regular file at path (all of a shorter
// one); what follows them is ignored.
FileReadResult readRegularFileStart(const std::filesystem::path& path, std::size_t maxBytes);

} // namespace brackenfold::core
