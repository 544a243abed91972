/*
 * Reads files and directories of an ISO9660 volume out of a track binary. Opening parses the cue
 * sheet, takes ownership of a descriptor and loads the volume descriptor, which supplies the root
 * record and volume size that later lookups depend on. findFile walks down from the root, and
 * listDirectory gets each directory's bytes through readBytes. Sector reads add the track's start
 * LBA and use the track mode to find the user data within each raw sector.
 */
#include "brackenfold/disc/DiscImage.hpp"

#include "brackenfold/core/Bytes.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/core/PrintableText.hpp"
#include "brackenfold/disc/CueSheet.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackenfold::disc {

using core::Error;

// The LBA in the message counts from the track's start, not from the start of the file.
std::string DiscImage::endOfTrackMessage(std::uint64_t lba) const {
    return "Unexpected end of track while reading LBA " + std::to_string(lba) + " of " + trackPath_.string();
}

std::string DiscImage::inTrack() const { return " in " + trackPath_.string(); }

void DiscImage::throwShortRead(std::uint64_t lba) const { throw Error(endOfTrackMessage(lba)); }

// Every extent the disc hands out lies inside the volume its descriptor
// declares: a damaged record (a directory "4 GiB" long) is refused by name
// before anything of its size is read or allocated.
void DiscImage::checkInsideVolume(const DirectoryRecord& record) const {
    // Rounds up to whole sectors, widened first because a size near 2^32 would wrap in 32 bits.
    const std::uint64_t sectors = (std::uint64_t{record.size} + kSectorDataSize - 1) / kSectorDataSize;
    // An empty record passes wherever it points, since it has no data. The end is exclusive: LBA
    // 10 with 2 sectors just fits a volume of 12.
    if (sectors != 0 && std::uint64_t{record.extentLba} + sectors > volumeSectors_)
        throw Error("ISO9660 extent lies beyond the volume: " + core::printableText(record.name) + " (LBA " +
                    std::to_string(record.extentLba) + ", " + std::to_string(record.size) + " bytes; the volume has " +
                    std::to_string(volumeSectors_) + " sectors)" + inTrack());
}

// Closes its own descriptor before taking the other's, and leaves -1 behind so that only one
// object closes it. Without the self check, an object assigned to itself would keep a closed
// descriptor.
DiscImage::TrackFile& DiscImage::TrackFile::operator=(TrackFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DiscImage::TrackFile::~TrackFile() {
    if (fd_ >= 0) ::close(fd_);
}

DiscImage DiscImage::open(const std::filesystem::path& cuePath) { return openTrack(parseCueSheet(cuePath)); }

DiscImage DiscImage::openTrack(const CueTrack& track) {
    const std::string name = track.binaryPath.string();
    // Whatever holds the name now is what gets read: a FIFO swapped in after
    // the cue sheet was checked must not block the open, and must be
    // refused before a byte is read from it.
    const int fd = ::open(track.binaryPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved at once, because later calls may change errno.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) throw Error("Track binary was not found: " + name);
        throw Error("Cannot open track binary: " + name + ": " + std::strerror(error));
    }
    DiscImage image;
    // Owned from here on, so each throw below closes the descriptor.
    image.file_ = TrackFile(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Error("Cannot open track binary: " + name + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Error("Track binary is not a regular file: " + name);
    // A regular file never waits; reads are plain blocking reads from here.
    const int flags = ::fcntl(fd, F_GETFL);
    // A failed F_GETFL gives -1, which is no set of flags to write back.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    image.trackFileSize_ = static_cast<std::uint64_t>(st.st_size);
    image.trackPath_ = track.binaryPath;
    image.trackMode_ = track.mode;
    image.trackStartLba_ = track.startLba;
    // Comes last because it already reads through the descriptor, mode and start LBA set above,
    // and its errors name the path.
    image.readVolumeDescriptor();
    return image;
}

// Returns less than size only at the end of the file; callers compare the count. pread takes its
// own offset, so no file position is shared between calls.
std::size_t DiscImage::readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(file_.fd(), out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            // A signal interrupted the call before any data was read, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            throw Error("Cannot read track binary: " + trackPath_.string() + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void DiscImage::readVolumeDescriptor() {
    std::array<std::uint8_t, kSectorDataSize> sector{};
    // ISO9660 volume descriptors begin at sector 16 of the track.
    readSector(16, sector);
    if (sector[0] != 1 || std::memcmp(sector.data() + 1, "CD001", 5) != 0 || sector[6] != 1)
        throw Error("ISO9660 primary volume descriptor was not found" + inTrack());
    // A fixed 32-byte field padded with spaces, with no terminator.
    std::string id(reinterpret_cast<const char*>(sector.data()) + 40, 32);
    while (!id.empty() && id.back() == ' ') id.pop_back();
    volumeId_ = id;
    // Dumps often leave out trailing sectors that no file uses: a track
    // shorter than the volume is fine, only a read past its end fails.
    volumeSectors_ = core::loadLe32(sector.data() + 80);
    // A directory record's first byte is its own length. It is at most 255, so the record ends no
    // later than byte 411 of the sector.
    const std::size_t rootLength = sector[156];
    if (rootLength == 0) throw Error("ISO9660 root record is invalid" + inTrack());
    try {
        root_ = parseDirectoryRecord(std::span<const std::uint8_t>(sector.data() + 156, rootLength));
    } catch (const Error& e) {
        throw Error(e.what() + inTrack());
    }
    // Gives the root a readable name before checkInsideVolume may need it in a message.
    root_.name.assign(1, '/');
    checkInsideVolume(root_);
}

// Sector arithmetic is 64-bit throughout: a start LBA plus a track LBA can pass
// 2^32, and their byte offsets pass 2^32 long before that.
void DiscImage::readUserData(std::uint64_t absoluteSector, std::uint8_t* out) const {
    const std::uint64_t offset = absoluteSector * sectorSize(trackMode_) + userDataOffset(trackMode_);
    std::memset(out, 0, kSectorDataSize);
    // Callers have added trackStartLba_, so taking it off restores the track LBA for the message.
    if (readAt(offset, out, kSectorDataSize) != kSectorDataSize) throwShortRead(absoluteSector - trackStartLba_);
}

// Fails, before anything is allocated, with the first track LBA of
// [trackLba, trackLba + count) whose user data lies past the end of the file.
void DiscImage::checkSectorsPresent(std::uint64_t trackLba, std::uint64_t count) const {
    if (count == 0) return;
    const std::uint64_t present = trackSectorCount();
    // Once this check passes, the subtraction below cannot wrap. With 100 sectors present, a read
    // of 5 from LBA 98 is reported at LBA 100, the first one missing.
    if (trackLba >= present) throwShortRead(trackLba);
    if (count > present - trackLba) throwShortRead(present);
}

std::uint64_t DiscImage::trackSectorCount() const {
    // A last sector counts as soon as its user data is complete, even if the raw bytes after that
    // are cut off.
    const std::uint64_t needed = userDataOffset(trackMode_) + kSectorDataSize;
    if (trackFileSize_ < needed) return 0;
    // A file of exactly needed bytes holds 1 sector, and the count reaches 2 only when a full
    // sectorSize more is there.
    const std::uint64_t absolute = (trackFileSize_ - needed) / sectorSize(trackMode_) + 1;
    // A start at or past the end gives 0 instead of wrapping.
    return absolute > trackStartLba_ ? absolute - trackStartLba_ : 0;
}

void DiscImage::readSector(std::uint32_t lba, std::span<std::uint8_t, kSectorDataSize> out) const {
    readUserData(std::uint64_t{trackStartLba_} + lba, out.data());
}

std::vector<std::uint8_t> DiscImage::readBytes(std::uint32_t lba, std::uint32_t length) const {
    if (length == 0) return {};
    const std::uint64_t sectors = (std::uint64_t{length} + kSectorDataSize - 1) / kSectorDataSize;
    // Must precede the allocation, so that a false length costs no memory.
    checkSectorsPresent(lba, sectors);
    std::vector<std::uint8_t> bytes(length);
    std::array<std::uint8_t, kSectorDataSize> sector{};
    for (std::uint64_t k = 0; k < sectors; ++k) {
        readUserData(std::uint64_t{trackStartLba_} + lba + k, sector.data());
        const std::uint64_t at = k * kSectorDataSize;
        // The last sector may be used in part: with 2048-byte sectors, a length of 3000 copies
        // 2048 and then 952 bytes.
        const std::uint64_t n = std::min<std::uint64_t>(kSectorDataSize, length - at);
        std::memcpy(bytes.data() + at, sector.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

// Returns whole raw sectors, including the bytes around the user data that readBytes drops.
RawExtent DiscImage::readRawExtent(std::string_view path) const {
    const DirectoryRecord file = findFile(path);
    if (file.isDirectory) throw Error(core::printableText(path) + " is a directory" + inTrack());
    RawExtent extent;
    extent.sectorSize = sectorSize(trackMode_);
    const std::uint64_t count = (std::uint64_t{file.size} + kSectorDataSize - 1) / kSectorDataSize;
    extent.sectorCount = static_cast<std::uint32_t>(count);
    const std::uint64_t offset = (std::uint64_t{trackStartLba_} + file.extentLba) * extent.sectorSize;
    const std::uint64_t total = count * extent.sectorSize;
    // Comparing the offset first keeps the subtraction from wrapping. Unlike trackSectorCount,
    // this needs the last sector's raw bytes in full.
    if (offset > trackFileSize_ || trackFileSize_ - offset < total)
        throw Error("Unexpected end of track in raw file extent of " + trackPath_.string());
    extent.bytes.resize(static_cast<std::size_t>(total));
    if (total == 0) return extent;
    // The size dates from opening; a file that has shrunk since is caught here.
    if (readAt(offset, extent.bytes.data(), static_cast<std::size_t>(total)) != total)
        throw Error("Unexpected end of track in raw file extent of " + trackPath_.string());
    return extent;
}

std::vector<DirectoryRecord> DiscImage::listDirectory(const DirectoryRecord& directory) const {
    if (!directory.isDirectory) throw Error(core::printableText(directory.name) + " is not a directory" + inTrack());
    checkInsideVolume(directory);
    const std::vector<std::uint8_t> bytes = readBytes(directory.extentLba, directory.size);
    try {
        return parseDirectoryExtent(bytes);
    } catch (const Error& e) {
        throw Error(e.what() + (" (directory " + core::printableText(directory.name) + ")") + inTrack());
    }
}

// Names must match exactly, case included. A path that splits into no parts gives the root, so
// callers that want a file test isDirectory.
DirectoryRecord DiscImage::findFile(std::string_view path) const {
    DirectoryRecord current = root_;
    for (const std::string& part : splitDiscPath(path)) {
        const std::vector<DirectoryRecord> entries = listDirectory(current);
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const DirectoryRecord& r) { return r.name == part; });
        if (it == entries.end()) throw Error("File not found in disc image: " + core::printableText(path) + inTrack());
        // A copy, because entries is gone when the next part is looked up. If this is a file and
        // parts remain, listDirectory refuses it.
        current = *it;
    }
    // listDirectory checks the directories it opens, but the record found last has not been
    // checked yet.
    checkInsideVolume(current);
    return current;
}

} // namespace brackenfold::disc
