/*
 * Builds an ISO9660 image in memory and writes it as a BIN with its cue sheet. The disc paths
 * first become a tree of directories and files; then every directory, and after them every file,
 * gets its sector number. Only then are the path tables, volume descriptor, directory records and
 * file data filled in, because they refer to each other by those numbers. Last, each 2048-byte
 * block is wrapped for the chosen track mode and written in order. Bad input throws before either
 * output file is opened.
 */
#include "disc_writer/DiscWriter.hpp"

#include "disc_writer/RawSector.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "brackenfold/core/Bytes.hpp"

namespace brackenfold::tools {

namespace {

constexpr std::uint32_t kSector = 2048;
constexpr std::uint32_t kFirstDirectoryLba = 20; // after PVD, terminator and both path tables
// Every date on the disc: 2000-01-01 00:00:00 UTC.
constexpr std::uint8_t kRecordDate[7] = {100, 1, 1, 0, 0, 0, 0};
// Sixteen digits; the seventeenth byte of each date field in the descriptor stays zero from the
// image buffer.
constexpr char kVolumeDate[] = "2000010100000000";

struct Directory;

// A file's place on the disc. The node borrows the caller's DiscFile, which must outlive it. For
// raw files, size counts 2048 bytes a sector, not the 2352 held in the source.
struct FileNode {
    std::string identifier; // "NAME.EXT;1"
    const DiscFile* file = nullptr;
    std::uint32_t lba = 0;
    std::uint32_t size = 0;
    std::uint32_t sectors = 0;
};

// Owns its subdirectories through pointers, so the raw parent pointers and the lists built later
// stay valid while the maps grow. Both maps are keyed by the plain name, without ";1".
struct Directory {
    std::string name; // empty for the root
    Directory* parent = nullptr;
    std::map<std::string, std::unique_ptr<Directory>> directories;
    std::map<std::string, FileNode> files;
    std::uint16_t number = 0;
    std::uint32_t lba = 0;
    std::uint32_t size = 0;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool isDChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Checks one path component. An empty one fails, which also rejects doubled and trailing slashes.
// A lone "." would pass the dot count for a file, so it is refused by itself.
void checkName(const std::string& discPath, const std::string& part, bool isFile) {
    bool ok = !part.empty() && part.size() <= 30;
    int dots = 0;
    for (char c : part) {
        if (c == '.') ++dots;
        else if (!isDChar(c)) ok = false;
    }
    if (dots > (isFile ? 1 : 0) || part == ".") ok = false;
    if (!ok)
        fail("disc path " + discPath + ": \"" + part +
             "\" is not an upper-case ISO9660 name (A-Z, 0-9, _ and one dot in a file name, at most 30)");
}

// 33 fixed bytes plus the identifier, padded to an even length: "A.B;1" gives 33 + 5 = 38,
// "AB.C;1" gives 33 + 6 + 1 = 40.
std::uint32_t recordLength(std::size_t identifierLength) {
    return static_cast<std::uint32_t>(33 + identifierLength + ((identifierLength % 2 == 0) ? 1 : 0));
}

// ISO9660 stores many numbers twice, little-endian then big-endian, so the field takes twice the
// width of the value.
void putBoth16(std::uint8_t* p, std::uint16_t v) {
    core::storeLe16(p, v);
    core::storeBe16(p + 2, v);
}
void putBoth32(std::uint8_t* p, std::uint32_t v) {
    core::storeLe32(p, v);
    core::storeBe32(p + 4, v);
}
// Text longer than the field is cut; shorter text is filled up with spaces.
void putPadded(std::uint8_t* p, std::size_t width, const std::string& text) {
    std::memset(p, ' ', width);
    std::memcpy(p, text.data(), std::min(width, text.size()));
}

// Writes one directory record at p; returns its length.
std::uint32_t writeRecord(std::uint8_t* p, const std::string& identifier, std::uint32_t lba, std::uint32_t size,
                          bool directory) {
    const std::uint32_t length = recordLength(identifier.size());
    // Clearing first gives the pad byte and the fields not set below their zero value.
    std::memset(p, 0, length);
    p[0] = static_cast<std::uint8_t>(length);
    putBoth32(p + 2, lba);
    putBoth32(p + 10, size);
    std::memcpy(p + 18, kRecordDate, 7);
    p[25] = directory ? 0x02 : 0x00;
    putBoth16(p + 28, 1);
    p[32] = static_cast<std::uint8_t>(identifier.size());
    std::memcpy(p + 33, identifier.data(), identifier.size());
    return length;
}

// One child of a directory: one of the two pointers is set, the other null. They point into the
// tree, so an Entry must not outlive it.
struct Entry {
    std::string identifier;
    Directory* directory = nullptr;
    FileNode* file = nullptr;
};

// A directory's records after "." and "..", sorted by identifier.
std::vector<Entry> entriesOf(Directory& dir) {
    std::vector<Entry> entries;
    for (auto& [name, child] : dir.directories) entries.push_back({name, child.get(), nullptr});
    for (auto& [name, file] : dir.files) entries.push_back({file.identifier, nullptr, &file});
    // The maps' own order is not enough: directories and files must mix, and ";1" changes the
    // order. "AB" comes before "AB.C", but "AB.C;1" comes before "AB;1".
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.identifier < b.identifier; });
    return entries;
}

// Size of a directory's extent in whole sectors, computed by the same packing that writeDisc uses
// for the records. The two must stay in step, or records would run past the space reserved here.
// An empty directory holds "." and "..", 2 * 34 = 68 bytes, and takes 2048.
std::uint32_t directoryBytes(Directory& dir) {
    std::uint32_t offset = 2 * recordLength(1);
    for (const Entry& e : entriesOf(dir)) {
        const std::uint32_t length = recordLength(e.identifier.size());
        // A record may not cross a sector boundary: at offset 2040 a 40-byte record moves to 2048
        // and ends at 2088.
        if (offset % kSector + length > kSector) offset = (offset / kSector + 1) * kSector;
        offset += length;
    }
    return (offset + kSector - 1) / kSector * kSector;
}

std::string twoDigits(std::uint32_t v) {
    return std::string(1, static_cast<char>('0' + v / 10 % 10)) + static_cast<char>('0' + v % 10);
}

} // namespace

// The pregap is stored in the BIN, so INDEX 00 is at its start and INDEX 01 follows after the
// pregap. With 150 sectors, 150 / 75 = 2 seconds and no frames are left, giving 00:02:00.
std::string makeCueSheetText(const std::string& binName, disc::TrackMode mode, std::uint32_t pregapSectors) {
    std::string text = "FILE \"" + binName + "\" BINARY\n";
    text += "  TRACK 01 " + std::string(disc::trackModeText(mode)) + "\n";
    if (pregapSectors > 0) text += "    INDEX 00 00:00:00\n";
    const std::uint32_t f = pregapSectors;
    text += "    INDEX 01 " + twoDigits(f / 4500) + ":" + twoDigits(f / 75 % 60) + ":" + twoDigits(f % 75) + "\n";
    return text;
}

// The layout comes back in disc order, directory by directory with names sorted, not in the order
// of the input.
std::vector<DiscLayoutEntry> writeDisc(std::span<const DiscFile> files, const DiscWriterOptions& options,
                                       const std::filesystem::path& cuePath,
                                       const std::filesystem::path& binPath) {
    if (options.volumeId.size() > 32) fail("volume identifier is longer than 32 characters");

    // The tree.
    Directory root;
    for (const DiscFile& file : files) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = file.discPath.find('/', start);
            // At the last component slash is npos, and substr cuts the oversized count to the rest
            // of the path.
            parts.push_back(file.discPath.substr(start, slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        // The file name counts as a level, so at most seven directories can lie above it.
        if (parts.size() > 8) fail("disc path " + file.discPath + " is nested deeper than 8 levels");
        Directory* dir = &root;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            checkName(file.discPath, parts[i], false);
            // Catches a file listed earlier under this directory's name; the check on the last
            // component below catches the reverse order.
            if (dir->files.count(parts[i])) fail("disc path " + file.discPath + " runs through a file");
            auto& child = dir->directories[parts[i]];
            if (!child) {
                child = std::make_unique<Directory>();
                child->name = parts[i];
                child->parent = dir;
            }
            dir = child.get();
        }
        const std::string& name = parts.back();
        checkName(file.discPath, name, true);
        if (dir->files.count(name) || dir->directories.count(name)) fail("disc path " + file.discPath + " is listed twice");
        if (file.rawSectors && file.bytes.size() % kRawSectorBytes != 0)
            fail("raw file " + file.discPath + " is not a whole number of 2352-byte sectors");
        FileNode node;
        node.identifier = name + ";1";
        node.file = &file;
        if (file.rawSectors) {
            node.sectors = static_cast<std::uint32_t>(file.bytes.size() / kRawSectorBytes);
            node.size = node.sectors * kSector;
        } else {
            // The limit leaves room for the rounding below, which adds 2047 and must not wrap
            // around in 32 bits.
            if (file.bytes.size() > 0xFFFFFFFFu - kSector) fail("file " + file.discPath + " is too large");
            node.size = static_cast<std::uint32_t>(file.bytes.size());
            // Rounds up: 2049 bytes take 2 sectors, an empty file takes none.
            node.sectors = (node.size + kSector - 1) / kSector;
        }
        dir->files.emplace(name, std::move(node));
    }

    // Directories in path-table order (breadth first, names sorted), then files.
    std::vector<Directory*> order;
    std::deque<Directory*> queue{&root};
    while (!queue.empty()) {
        Directory* dir = queue.front();
        queue.pop_front();
        // Path tables hold directory numbers in 16 bits. Numbers start at 1 with the root, and a
        // parent is numbered before its children.
        if (order.size() >= 0xFFFF) fail("too many directories");
        dir->number = static_cast<std::uint16_t>(order.size() + 1);
        order.push_back(dir);
        for (auto& [name, child] : dir->directories) queue.push_back(child.get());
    }
    // 64 bits wide, so the sum does not wrap before the size check further down.
    std::uint64_t next = kFirstDirectoryLba;
    for (Directory* dir : order) {
        // Sizes depend on identifiers alone, so they can be computed before any sector number is
        // known.
        dir->size = directoryBytes(*dir);
        dir->lba = static_cast<std::uint32_t>(next);
        next += dir->size / kSector;
    }
    std::vector<DiscLayoutEntry> layout;
    for (Directory* dir : order) {
        for (auto& [name, file] : dir->files) {
            file.lba = static_cast<std::uint32_t>(next);
            next += file.sectors;
            std::string path = name;
            // Climbs towards the root, which has no parent and adds no name.
            for (Directory* d = dir; d->parent; d = d->parent) path = d->name + "/" + path;
            layout.push_back({path, file.lba, file.size});
        }
    }
    // Must come before the image buffer is allocated from this count.
    if (next > 0x3FFFFFu) fail("the disc image would be larger than 8 GiB");
    const std::uint32_t totalSectors = static_cast<std::uint32_t>(next);

    // User data of every sector, the submode of each and, for raw files, the
    // source sector.
    std::vector<std::uint8_t> data(std::size_t{totalSectors} * kSector, 0);
    std::vector<std::uint8_t> submode(totalSectors, kSubmodeData);
    std::vector<const std::uint8_t*> rawSource(totalSectors, nullptr);
    // The multiplication is done in size_t, since sector 2097152 already starts at 4 GiB, past 32
    // bits.
    auto sectorData = [&](std::uint32_t lba) { return data.data() + std::size_t{lba} * kSector; };
    // Marks the last sector of an extent: 0x08 becomes 0x89. The marks reach the BIN only in mode
    // 2, where sectors have a subheader.
    auto endRecord = [&](std::uint32_t lastLba) { submode[lastLba] |= kSubmodeEndOfRecord | kSubmodeEndOfFile; };

    // Path tables (little-endian at 18, big-endian at 19).
    std::vector<std::uint8_t> pathL, pathM;
    for (Directory* dir : order) {
        // The root is named by a single zero byte and is listed as its own parent, number 1.
        const std::string id = dir->parent ? dir->name : std::string(1, '\0');
        const std::uint16_t parent = dir->parent ? dir->parent->number : 1;
        std::uint8_t head[8] = {static_cast<std::uint8_t>(id.size()), 0};
        core::storeLe32(head + 2, dir->lba);
        core::storeLe16(head + 6, parent);
        pathL.insert(pathL.end(), head, head + 8);
        // The second table differs only in the byte order of these two fields, so the head is
        // reused.
        core::storeBe32(head + 2, dir->lba);
        core::storeBe16(head + 6, parent);
        pathM.insert(pathM.end(), head, head + 8);
        for (auto* table : {&pathL, &pathM}) {
            table->insert(table->end(), id.begin(), id.end());
            // Keeps entries at even lengths; the root's takes 8 + 1 + 1 = 10 bytes.
            if (id.size() % 2) table->push_back(0);
        }
    }
    // Both tables have the same length, so one check covers both copies.
    if (pathL.size() > kSector) fail("the path table does not fit one sector");
    std::memcpy(sectorData(18), pathL.data(), pathL.size());
    std::memcpy(sectorData(19), pathM.data(), pathM.size());
    endRecord(18);
    endRecord(19);

    // Primary volume descriptor and terminator.
    {
        std::uint8_t* p = sectorData(16);
        p[0] = 1;
        std::memcpy(p + 1, "CD001", 5);
        p[6] = 1;
        putPadded(p + 8, 32, "PLAYSTATION");
        putPadded(p + 40, 32, options.volumeId);
        putBoth32(p + 80, totalSectors);
        putBoth16(p + 120, 1);
        putBoth16(p + 124, 1);
        putBoth16(p + 128, kSector);
        putBoth32(p + 132, static_cast<std::uint32_t>(pathL.size()));
        core::storeLe32(p + 140, 18);
        core::storeBe32(p + 148, 19);
        // A one-byte identifier makes this record 34 bytes long, which ends exactly where the next
        // field starts, at 190.
        writeRecord(p + 156, std::string(1, '\0'), root.lba, root.size, true);
        putPadded(p + 190, 128, "");
        putPadded(p + 318, 128, "");
        putPadded(p + 446, 128, "BRACKENFOLD DISC WRITER");
        putPadded(p + 574, 128, "");
        putPadded(p + 702, 37, "");
        putPadded(p + 739, 37, "");
        putPadded(p + 776, 37, "");
        for (int at : {813, 830, 864}) std::memcpy(p + at, kVolumeDate, 16);
        // The expiration date is all '0' digits, which means that none is given.
        std::memset(p + 847, '0', 16);
        p[881] = 1;
        std::uint8_t* t = sectorData(17);
        t[0] = 255;
        std::memcpy(t + 1, "CD001", 5);
        t[6] = 1;
        endRecord(17);
    }

    // Directories.
    for (Directory* dir : order) {
        std::uint8_t* base = sectorData(dir->lba);
        std::uint32_t offset = 0;
        // In the root, ".." points back to the root itself.
        const Directory* parent = dir->parent ? dir->parent : dir;
        offset += writeRecord(base + offset, std::string(1, '\0'), dir->lba, dir->size, true);
        offset += writeRecord(base + offset, std::string(1, '\1'), parent->lba, parent->size, true);
        for (const Entry& e : entriesOf(*dir)) {
            const std::uint32_t length = recordLength(e.identifier.size());
            // Same step as in directoryBytes. The skipped bytes stay zero, and a zero record
            // length tells readers to go on to the next sector.
            if (offset % kSector + length > kSector) offset = (offset / kSector + 1) * kSector;
            if (e.directory) offset += writeRecord(base + offset, e.identifier, e.directory->lba, e.directory->size, true);
            else offset += writeRecord(base + offset, e.identifier, e.file->lba, e.file->size, false);
        }
        endRecord(dir->lba + dir->size / kSector - 1);
    }

    // Files.
    for (Directory* dir : order) {
        for (auto& [name, file] : dir->files) {
            // An empty file owns no sector; without this, endRecord would mark the sector before
            // its position, which belongs to something else.
            if (file.sectors == 0) continue;
            if (file.file->rawSectors) {
                for (std::uint32_t k = 0; k < file.sectors; ++k) {
                    const std::uint8_t* raw = file.file->bytes.data() + std::size_t{k} * kRawSectorBytes;
                    // Points into the caller's bytes, which must stay alive until the track is
                    // written. The submode comes from the source sector, so endRecord is not
                    // called for raw files.
                    rawSource[file.lba + k] = raw;
                    std::memcpy(sectorData(file.lba + k), raw + 24, kSector); // form 1 view of the sector
                }
            } else {
                std::memcpy(sectorData(file.lba), file.file->bytes.data(), file.file->bytes.size());
                endRecord(file.lba + file.sectors - 1);
            }
        }
    }

    // The track.
    std::ofstream bin(binPath, std::ios::binary | std::ios::trunc);
    if (!bin) fail("cannot create " + binPath.string());
    const disc::TrackMode mode = options.mode;
    // Wraps one block for the track. MODE1/2048 takes the user data alone; in the 2352-byte modes
    // a raw source wins over the user data and submode.
    auto writeSector = [&](std::uint32_t frame, const std::uint8_t* user, std::uint8_t sub, const std::uint8_t* raw) {
        if (mode == disc::TrackMode::Mode1Sector2048) {
            bin.write(reinterpret_cast<const char*>(user), kSector);
            return;
        }
        RawSectorBytes sector{};
        if (raw) {
            std::memcpy(sector.data(), raw, kRawSectorBytes);
            // The address depends on where the sector landed, so it is rewritten, while the
            // source's mode byte is kept. A mode 2 form 1 checksum starts at byte 16 and is not
            // affected.
            writeSyncAndHeader(sector, frame, raw[15]);
        } else if (mode == disc::TrackMode::Mode1Sector2352) {
            sector = makeMode1Sector(frame, std::span<const std::uint8_t, 2048>(user, kSector));
        } else {
            sector = makeMode2Form1Sector(frame, std::span<const std::uint8_t, 2048>(user, kSector), sub);
        }
        bin.write(reinterpret_cast<const char*>(sector.data()), kRawSectorBytes);
    };
    const std::vector<std::uint8_t> zeros(kSector, 0);
    // Puts sector 0 of the image at frame 150 (00:02:00) for pregaps up to 150: without a pregap
    // the track starts at 150, with 150 sectors at 0. A pregap of 200 starts at 0 and moves sector
    // 0 to frame 200.
    const std::uint32_t firstFrame = options.pregapSectors <= 150 ? 150 - options.pregapSectors : 0;
    for (std::uint32_t j = 0; j < options.pregapSectors; ++j) writeSector(firstFrame + j, zeros.data(), 0, nullptr);
    for (std::uint32_t lba = 0; lba < totalSectors; ++lba)
        writeSector(firstFrame + options.pregapSectors + lba, sectorData(lba), submode[lba], rawSource[lba]);
    // Closing flushes the buffer, so the check after it also sees errors from the last writes.
    bin.close();
    if (!bin) fail("cannot write " + binPath.string());

    // Written after the BIN has succeeded, so a failed track leaves no new cue sheet.
    std::ofstream cue(cuePath, std::ios::binary | std::ios::trunc);
    if (!cue) fail("cannot create " + cuePath.string());
    cue << makeCueSheetText(binPath.filename().string(), mode, options.pregapSectors);
    cue.close();
    if (!cue) fail("cannot write " + cuePath.string());
    return layout;
}

} // namespace brackenfold::tools
