#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackenfold::disc {

// A file or directory found on the disc.
struct DirectoryRecord {
    std::string name;            // upper case, without its ";n" version
    std::uint32_t extentLba = 0; // first sector, track-relative
    std::uint32_t size = 0;      // bytes
    bool isDirectory = false;

    bool operator==(const DirectoryRecord&) const = default;
};

// One directory record (byte 0 is its length).
DirectoryRecord parseDirectoryRecord(std::span<const std::uint8_t> record);

// Every record of a directory's extent in disc order, without "." and "..".
std::vector<DirectoryRecord> parseDirectoryExtent(std::span<const std::uint8_t> extent);

// Drops a ";n" version suffix and upper-cases (ASCII).
std::string normalizeIsoName(std::string_view name);

// Splits at '/' and '\', drops empty parts and normalises each part.
std::vector<std::string> splitDiscPath(std::string_view path);

} // namespace brackenfold::disc
