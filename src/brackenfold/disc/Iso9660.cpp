/*
 * Turns raw ISO9660 directory bytes into records, and disc paths into parts that can be matched
 * against them. parseDirectoryExtent walks an extent by each record's length byte and hands the
 * slices to parseDirectoryRecord. Record names and path parts both pass through normalizeIsoName,
 * so they compare as plain strings. Malformed records throw core::Error.
 */
#include "brackenfold/disc/Iso9660.hpp"

#include "brackenfold/core/Error.hpp"
#include "brackenfold/core/Bytes.hpp"

namespace brackenfold::disc {

namespace {


constexpr std::size_t kMinimumRecordSize = 34;
constexpr std::size_t kSectorBytes = 2048;

} // namespace

DirectoryRecord parseDirectoryRecord(std::span<const std::uint8_t> record) {
    if (record.size() < kMinimumRecordSize) throw core::Error("Truncated ISO9660 directory record");
    const std::size_t idLength = record[32];
    // The identifier starts at byte 33, so one of 12 bytes needs a record of at least 45.
    if (record.size() < 33 + idLength) throw core::Error("Invalid ISO9660 file identifier");
    DirectoryRecord out;
    out.name = normalizeIsoName(
        std::string_view(reinterpret_cast<const char*>(record.data()) + 33, idLength));
    out.extentLba = core::loadLe32(record, 2);
    out.size = core::loadLe32(record, 10);
    out.isDirectory = (record[25] & 0x02) != 0;
    return out;
}

std::vector<DirectoryRecord> parseDirectoryExtent(std::span<const std::uint8_t> extent) {
    std::vector<DirectoryRecord> records;
    std::size_t offset = 0;
    while (offset < extent.size()) {
        const std::size_t length = extent[offset];
        // A zero length cannot advance the walk, so it jumps to the next sector: offset 2,100 goes
        // to 4,096.
        if (length == 0) {
            // The rest of this sector is padding: records never cross sectors.
            offset = (offset / kSectorBytes + 1) * kSectorBytes;
            continue;
        }
        if (length > extent.size() - offset) throw core::Error("Directory record extends beyond its extent");
        const auto record = extent.subspan(offset, length);
        // The identifiers of "." and ".." are the single bytes 0 and 1. The length test comes
        // first so that record[33] exists.
        const bool selfOrParent = length >= kMinimumRecordSize && record[32] == 1 && record[33] <= 1;
        if (!selfOrParent) records.push_back(parseDirectoryRecord(record));
        offset += length;
    }
    return records;
}

std::string normalizeIsoName(std::string_view name) {
    const std::size_t semicolon = name.find(';');
    std::string out(name.substr(0, semicolon));
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

std::vector<std::string> splitDiscPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // An end at path.size() moves start past it and stops the loop; "/FE//A;1" gives "FE" and "A".
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(normalizeIsoName(path.substr(start, end - start)));
        start = end + 1;
    }
    return parts;
}

} // namespace brackenfold::disc
