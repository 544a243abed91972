#pragma once

#include "brackenfold/disc/CueSheet.hpp"
#include "brackenfold/disc/Iso9660.hpp"
#include "brackenfold/disc/TrackMode.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackenfold::disc {

// A file's whole sectors as they are stored in the track file.
struct RawExtent {
    std::uint32_t sectorSize = 0; // 2,352 for the raw track modes, 2,048 otherwise
    std::uint32_t sectorCount = 0;
    std::vector<std::uint8_t> bytes; // sectorCount x sectorSize
};

// An opened single-track disc image with its ISO9660 volume. Reads are not
// locked: callers keep them on one thread at a time.
class DiscImage {
public:
    // Parses the cue sheet, opens its binary and checks the volume descriptor.
    static DiscImage open(const std::filesystem::path& cuePath);
    // Opens the binary of a parsed cue sheet once, without waiting (a FIFO
    // or a device put in its place since the cue was read never blocks the
    // open), refuses anything that is not a regular file through the open
    // descriptor, and reads only through that descriptor from then on.
    static DiscImage openTrack(const CueTrack& track);

    DiscImage(DiscImage&&) noexcept = default;
    DiscImage& operator=(DiscImage&&) noexcept = default;
    DiscImage(const DiscImage&) = delete;
    DiscImage& operator=(const DiscImage&) = delete;
    ~DiscImage() = default;

    const std::filesystem::path& trackPath() const { return trackPath_; }
    TrackMode trackMode() const { return trackMode_; }
    std::uint32_t trackStartLba() const { return trackStartLba_; }
    std::uint64_t trackFileSize() const { return trackFileSize_; }
    // Track-relative sectors whose user data lies wholly inside the track file.
    std::uint64_t trackSectorCount() const;
    // The volume's size in sectors as its descriptor declares it; the track
    // file may end before (a dump without its unused trailing sectors).
    std::uint32_t volumeSectorCount() const { return volumeSectors_; }
    // "Unexpected end of track while reading LBA <lba> of <track file>": the
    // error of a read that reaches track LBA lba past the end of the file.
    std::string endOfTrackMessage(std::uint64_t lba) const;
    // " in <track file>": how a refusal about the disc's content names the
    // file it was read from.
    std::string inTrack() const;
    // The volume identifier without its trailing spaces.
    const std::string& volumeId() const { return volumeId_; }
    const DirectoryRecord& root() const { return root_; }

    // The 2,048 user-data bytes of a track-relative sector.
    void readSector(std::uint32_t lba, std::span<std::uint8_t, kSectorDataSize> out) const;
    // Exactly `length` bytes from consecutive sectors starting at `lba`.
    std::vector<std::uint8_t> readBytes(std::uint32_t lba, std::uint32_t length) const;
    // A file's whole sectors, headers included for the raw modes.
    RawExtent readRawExtent(std::string_view path) const;

    std::vector<DirectoryRecord> listDirectory(const DirectoryRecord& directory) const;
    // Resolves a path such as "SYSTEM.CNF" or "/FE/MOVIES/INTRO.STR;1"; the
    // empty path gives the root. Every directory on the way and the record
    // found lie inside the volume, or it throws.
    DirectoryRecord findFile(std::string_view path) const;

private:
    DiscImage() = default;
    void readUserData(std::uint64_t trackLba, std::uint8_t* out) const;
    void checkSectorsPresent(std::uint64_t trackLba, std::uint64_t count) const;
    void readVolumeDescriptor();
    [[noreturn]] void throwShortRead(std::uint64_t lba) const;
    void checkInsideVolume(const DirectoryRecord& record) const;

    std::filesystem::path trackPath_;
    TrackMode trackMode_ = TrackMode::Mode1Sector2048;
    std::uint32_t trackStartLba_ = 0;
    std::uint64_t trackFileSize_ = 0;
    std::uint32_t volumeSectors_ = 0; // the volume space size the descriptor declares
    // The track file's descriptor, owned; moved with the image.
    class TrackFile {
    public:
        TrackFile() = default;
        explicit TrackFile(int fd) : fd_(fd) {}
        TrackFile(TrackFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
        TrackFile& operator=(TrackFile&& other) noexcept;
        TrackFile(const TrackFile&) = delete;
        TrackFile& operator=(const TrackFile&) = delete;
        ~TrackFile();
        int fd() const { return fd_; }

    private:
        int fd_ = -1;
    };
    // Reads size bytes at offset; fewer only at the end of the file. Throws
    // for a read error, with the system's reason.
    std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;

    TrackFile file_;
    std::string volumeId_;
    DirectoryRecord root_;
};

} // namespace brackenfold::disc
