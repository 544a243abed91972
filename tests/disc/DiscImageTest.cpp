#include "DiscTestUtil.hpp"

#include "brackenfold/disc/DiscImage.hpp"
#include "disc_writer/DiscWriter.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace disctest;
using brackenfold::disc::DirectoryRecord;
using brackenfold::disc::DiscImage;
using brackenfold::disc::TrackMode;
using brackenfold::tools::DiscFile;

constexpr TrackMode kModes[] = {TrackMode::Mode1Sector2048, TrackMode::Mode1Sector2352, TrackMode::Mode2Sector2352};

// A small disc: SYSTEM.CNF, a 2,049-byte file, a 1-byte file and MOVIE/INTRO.STR.
std::vector<DiscFile> sampleFiles() {
    return {
        {"SYSTEM.CNF", bytesOf("BOOT = cdrom:\\MAIN.EXE;1\r\n"), false},
        {"DATA/TWO.BIN", randomBytes(2049, 1), false},
        {"DATA/ONE.BIN", {0x5A}, false},
        {"MOVIE/INTRO.STR", randomBytes(3 * 2352, 2), true},
    };
}

std::filesystem::path makeDisc(const TempDir& dir, TrackMode mode, std::uint32_t pregap = 0,
                               const std::vector<DiscFile>& files = sampleFiles(), const std::string& volume = "SLUS-07193") {
    const std::string name = "disc" + std::to_string(static_cast<int>(mode)) + "-" + std::to_string(pregap);
    brackenfold::tools::DiscWriterOptions options;
    options.mode = mode;
    options.pregapSectors = pregap;
    options.volumeId = volume;
    brackenfold::tools::writeDisc(files, options, dir / (name + ".cue"), dir / (name + ".bin"));
    return dir / (name + ".cue");
}

// Overwrites user-data bytes of a MODE1/2048 image.
void patch(const std::filesystem::path& bin, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream f(bin, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The track binary is opened once, without waiting, and checked through the
// descriptor it is read from: a FIFO put in its place after the cue sheet
// checked it is refused by name at once, never waited on, and so is a FIFO
// or a device that the cue names from the start.
TEST(DiscImage, ATrackThatIsNotARegularFileIsRefusedWithoutWaiting) {
    TempDir dir;
    const std::filesystem::path cue = makeDisc(dir, TrackMode::Mode2Sector2352);
    const brackenfold::disc::CueTrack track = brackenfold::disc::parseCueSheet(cue); // a regular file then
    const std::filesystem::path bin = track.binaryPath;
    std::filesystem::rename(bin, dir / "kept.bin");
    ASSERT_EQ(::mkfifo(bin.c_str(), 0600), 0);
    auto opening = std::async(std::launch::async, [&] {
        try {
            DiscImage::openTrack(track);
            return std::string("opened");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "opening the track waits on the FIFO";
        // A writer lets a waiting open go on, so the test ends.
        const int writer = ::open(bin.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(opening.get(), "Track binary is not a regular file: " + bin.string());

    // Named by the cue sheet from the start: the FIFO, a link to it, a device.
    std::filesystem::create_symlink(bin, dir / "link.bin");
    for (const std::string& name : {bin.filename().string(), std::string("link.bin"), std::string("/dev/zero")}) {
        writeText(dir / "other.cue", "FILE \"" + name + "\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
        const std::filesystem::path named = name[0] == '/' ? std::filesystem::path(name) : dir / name;
        expectThrowText([&] { DiscImage::open(dir / "other.cue"); },
                        "Track binary is not a regular file: " + named.string());
    }
}

TEST(DiscImage, OpensEveryModeAndFindsFiles) {
    TempDir dir;
    for (TrackMode mode : kModes) {
        for (std::uint32_t pregap : {0u, 150u}) {
            SCOPED_TRACE(std::string(brackenfold::disc::trackModeText(mode)) + " pregap " + std::to_string(pregap));
            const DiscImage disc = DiscImage::open(makeDisc(dir, mode, pregap));
            EXPECT_EQ(disc.trackMode(), mode);
            EXPECT_EQ(disc.trackStartLba(), pregap);
            EXPECT_EQ(disc.volumeId(), "SLUS-07193");
            EXPECT_EQ(disc.root().name, "/");
            EXPECT_TRUE(disc.root().isDirectory);

            const DirectoryRecord cnf = disc.findFile("system.cnf;1");
            EXPECT_EQ(cnf.name, "SYSTEM.CNF");
            EXPECT_EQ(disc.readBytes(cnf.extentLba, cnf.size), bytesOf("BOOT = cdrom:\\MAIN.EXE;1\r\n"));
            const DirectoryRecord two = disc.findFile("\\data\\two.bin");
            EXPECT_EQ(disc.readBytes(two.extentLba, two.size), randomBytes(2049, 1));
            EXPECT_EQ(disc.findFile("").name, "/");

            std::vector<std::string> names;
            for (const auto& r : disc.listDirectory(disc.findFile("DATA"))) names.push_back(r.name);
            EXPECT_EQ(names, (std::vector<std::string>{"ONE.BIN", "TWO.BIN"}));

            const std::string in = " in " + disc.trackPath().string();
            expectThrowText([&] { disc.findFile("MOVIE/NONE.STR"); },
                            "File not found in disc image: MOVIE/NONE.STR" + in);
            expectThrowText([&] { disc.findFile("SYSTEM.CNF/X"); }, "SYSTEM.CNF is not a directory" + in);
            expectThrowText([&] { disc.readRawExtent("DATA"); }, "DATA is a directory" + in);
        }
    }
}

TEST(DiscImage, SectorOffsetsOfEachMode) {
    TempDir dir;
    struct Case {
        TrackMode mode;
        std::uint32_t pregap;
        std::uint64_t sectorSize, dataOffset;
    };
    for (const Case& c : {Case{TrackMode::Mode2Sector2352, 0, 2352, 24}, Case{TrackMode::Mode2Sector2352, 150, 2352, 24},
                          Case{TrackMode::Mode1Sector2352, 150, 2352, 16}, Case{TrackMode::Mode1Sector2048, 150, 2048, 0}}) {
        const auto cue = makeDisc(dir, c.mode, c.pregap);
        const DiscImage disc = DiscImage::open(cue);
        const auto bin = readFile(disc.trackPath());
        for (std::uint32_t lba : {16u, 21u}) {
            std::array<std::uint8_t, 2048> sector{};
            disc.readSector(lba, sector);
            const std::uint64_t at = (c.pregap + lba) * c.sectorSize + c.dataOffset;
            EXPECT_TRUE(std::equal(sector.begin(), sector.end(), bin.begin() + static_cast<long>(at)));
        }
        if (c.mode == TrackMode::Mode2Sector2352 && c.pregap == 0) {
            // LBA 16 of a MODE2/2352 track is bytes 37,656..39,703.
            std::array<std::uint8_t, 2048> sector{};
            disc.readSector(16, sector);
            EXPECT_TRUE(std::equal(sector.begin(), sector.end(), bin.begin() + 37656));
            EXPECT_EQ(sector[1], 'C');
        }
    }
}

TEST(DiscImage, ReadBytesAndShortReads) {
    TempDir dir;
    const DiscImage disc = DiscImage::open(makeDisc(dir, TrackMode::Mode2Sector2352));
    const DirectoryRecord two = disc.findFile("DATA/TWO.BIN");
    // 2,049 bytes: the whole first sector and one byte of the second.
    const auto bytes = disc.readBytes(two.extentLba, 2049);
    EXPECT_EQ(bytes, randomBytes(2049, 1));
    EXPECT_TRUE(disc.readBytes(two.extentLba, 0).empty());

    const std::uint32_t sectors = static_cast<std::uint32_t>(disc.trackFileSize() / 2352);
    const std::string of = " of " + disc.trackPath().string();
    std::array<std::uint8_t, 2048> sector{};
    sector.fill(0xEE);
    expectThrowText([&] { disc.readSector(sectors, sector); },
                    "Unexpected end of track while reading LBA " + std::to_string(sectors) + of);
    EXPECT_EQ(sector[0], 0) << "the output is zeroed first";
    // The failed read does not poison the next one.
    disc.readSector(16, sector);
    EXPECT_EQ(sector[0], 1);

    // A read that runs off the end names the first missing sector, and fails
    // before allocating: 4 GiB is never reserved for a disc of a few sectors.
    expectThrowText([&] { disc.readBytes(sectors - 2, 5 * 2048); },
                    "Unexpected end of track while reading LBA " + std::to_string(sectors) + of);
    expectThrowText([&] { disc.readBytes(0, 0xFFFFFFFFu); },
                    "Unexpected end of track while reading LBA " + std::to_string(sectors) + of);
    expectThrowText([&] { disc.readBytes(0xFFFFFFFFu, 1); },
                    "Unexpected end of track while reading LBA 4294967295" + of);
}

TEST(DiscImage, RawExtents) {
    TempDir dir;
    for (TrackMode mode : kModes) {
        SCOPED_TRACE(std::string(brackenfold::disc::trackModeText(mode)));
        const DiscImage disc = DiscImage::open(makeDisc(dir, mode, 150));
        const auto bin = readFile(disc.trackPath());
        const std::uint32_t size = brackenfold::disc::sectorSize(mode);

        // A 1-byte file is one whole sector, read from the sector's first byte.
        const auto one = disc.readRawExtent("DATA/ONE.BIN");
        const auto rec = disc.findFile("DATA/ONE.BIN");
        EXPECT_EQ(one.sectorSize, size);
        EXPECT_EQ(one.sectorCount, 1u);
        ASSERT_EQ(one.bytes.size(), size);
        EXPECT_TRUE(std::equal(one.bytes.begin(), one.bytes.end(), bin.begin() + static_cast<long>((150 + rec.extentLba) * size)));
        EXPECT_EQ(one.bytes[brackenfold::disc::userDataOffset(mode)], 0x5A);

        const auto movie = disc.readRawExtent("/MOVIE/INTRO.STR;1");
        EXPECT_EQ(movie.sectorCount, 3u);
        if (mode != TrackMode::Mode1Sector2048) {
            // Whole raw sectors as written, past the rewritten sync and header.
            const auto source = randomBytes(3 * 2352, 2);
            for (std::size_t k = 0; k < 3; ++k)
                EXPECT_TRUE(std::equal(movie.bytes.begin() + static_cast<long>(k * 2352 + 16),
                                       movie.bytes.begin() + static_cast<long>((k + 1) * 2352),
                                       source.begin() + static_cast<long>(k * 2352 + 16)));
        }
    }
}

TEST(DiscImage, DamagedVolumes) {
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    const std::uint64_t pvd = 16 * 2048;
    const Case cases[] = {
        {"supplementary descriptor", pvd, {2}, "ISO9660 primary volume descriptor was not found in "},
        {"bad standard identifier", pvd + 1, bytesOf("CD002"), "ISO9660 primary volume descriptor was not found in "},
        {"bad version", pvd + 6, {2}, "ISO9660 primary volume descriptor was not found in "},
        {"root length 0", pvd + 156, {0}, "ISO9660 root record is invalid in "},
        {"root record truncated", pvd + 156, {20}, "Truncated ISO9660 directory record in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto cue = makeDisc(dir, TrackMode::Mode1Sector2048);
        const std::filesystem::path bin = std::filesystem::path(cue).replace_extension(".bin");
        patch(bin, c.offset, c.bytes);
        // The track binary at fault is named.
        expectThrowText([&] { DiscImage::open(cue); }, c.error + bin.string());
    }
    // A track too short to hold the volume descriptor.
    TempDir dir;
    writeFile(dir / "short.bin", std::vector<std::uint8_t>(16 * 2352 + 100, 0));
    writeText(dir / "short.cue", "FILE \"short.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    expectThrowText([&] { DiscImage::open(dir / "short.cue"); },
                    "Unexpected end of track while reading LBA 16 of " + (dir / "short.bin").string());
}

TEST(DiscImage, VolumeIdentifierPadding) {
    TempDir dir;
    EXPECT_EQ(DiscImage::open(makeDisc(dir, TrackMode::Mode1Sector2048)).volumeId(), "SLUS-07193");
    const auto cue = makeDisc(dir, TrackMode::Mode1Sector2048, 150);
    std::vector<std::uint8_t> zeros(22, 0);
    patch(std::filesystem::path(cue).replace_extension(".bin"), (150 + 16) * 2048 + 40 + 10, zeros);
    EXPECT_EQ(DiscImage::open(cue).volumeId(), std::string("SLUS-07193") + std::string(22, '\0'));
}

// Sizes and LBAs claimed by the disc are checked against the track before
// anything of that size is allocated, in 64-bit arithmetic.
TEST(DiscImage, HostileExtentsFailCleanly) {
    TempDir dir;
    const auto cue = makeDisc(dir, TrackMode::Mode1Sector2048);
    const auto bin = std::filesystem::path(cue).replace_extension(".bin");
    DirectoryRecord data;
    {
        const DiscImage disc = DiscImage::open(cue);
        data = disc.findFile("DATA");
    }
    // Find the record of DATA in the root directory (LBA 20) and give it a 4 GiB size.
    auto image = readFile(bin);
    const std::uint64_t rootAt = 20 * 2048;
    std::uint64_t at = rootAt;
    while (!(image[at + 32] == 4 && std::memcmp(&image[at + 33], "DATA", 4) == 0)) at += image[at];
    patch(bin, at + 10, {0xFF, 0xFF, 0xFF, 0xFF});
    std::uint32_t volume = 0;
    {
        const DiscImage disc = DiscImage::open(cue);
        volume = disc.volumeSectorCount();
        expectThrowText([&] { disc.findFile("DATA/ONE.BIN"); },
                        "ISO9660 extent lies beyond the volume: DATA (LBA " + std::to_string(data.extentLba) +
                            ", 4294967295 bytes; the volume has " + std::to_string(volume) + " sectors) in " +
                            bin.string());
    }
    // A file whose extent starts near 2^32: the sector sum must not wrap.
    std::uint64_t cnf = rootAt;
    while (!(image[cnf + 32] == 12 && std::memcmp(&image[cnf + 33], "SYSTEM.CNF", 10) == 0)) cnf += image[cnf];
    patch(bin, cnf + 2, {0xFF, 0xFF, 0xFF, 0xFF});
    {
        const DiscImage disc = DiscImage::open(cue);
        const std::string beyond = "ISO9660 extent lies beyond the volume: SYSTEM.CNF (LBA 4294967295, 26 bytes; the "
                                   "volume has " +
                                   std::to_string(volume) + " sectors) in " + bin.string();
        expectThrowText([&] { disc.findFile("SYSTEM.CNF"); }, beyond);
        expectThrowText([&] { disc.readRawExtent("SYSTEM.CNF"); }, beyond);
        expectThrowText([&] { disc.readBytes(0xFFFFFFFFu, 26); },
                        "Unexpected end of track while reading LBA 4294967295 of " + bin.string());
    }
    // A start LBA at the top of the 32-bit range: LBA 16 lies past the end of
    // the file, not at sector 15 as a wrapped sum would have it.
    writeText(dir / "far.cue", "FILE \"" + bin.filename().string() + "\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 954437:10:45\n");
    expectThrowText([&] { DiscImage::open(dir / "far.cue"); },
                    "Unexpected end of track while reading LBA 16 of " + bin.string());
}

// The volume's end, as its descriptor declares it, bounds every extent: a
// directory that reaches one byte (one sector) past it is refused by name
// even where the track file goes on, and a directory recorded as 0xFFFFF800
// bytes is refused before anything of that size is read, on a track file
// long enough to hold it (sparse).
TEST(DiscImage, ExtentsEndAtTheVolume) {
    TempDir dir;
    const auto cue = makeDisc(dir, TrackMode::Mode1Sector2048);
    const auto bin = std::filesystem::path(cue).replace_extension(".bin");
    DirectoryRecord data;
    std::uint32_t volume = 0;
    {
        const DiscImage disc = DiscImage::open(cue);
        data = disc.findFile("DATA");
        volume = disc.volumeSectorCount();
        ASSERT_EQ(disc.trackSectorCount(), volume);
        ASSERT_EQ(data.size, 2048u);
    }
    auto image = readFile(bin);
    std::uint64_t at = 20 * 2048;
    while (!(image[at + 32] == 4 && std::memcmp(&image[at + 33], "DATA", 4) == 0)) at += image[at];
    const auto le32 = [](std::uint32_t v) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    };
    const auto beyond = [&](std::uint32_t size, std::uint32_t sectors) {
        return "ISO9660 extent lies beyond the volume: DATA (LBA " + std::to_string(data.extentLba) + ", " +
               std::to_string(size) + " bytes; the volume has " + std::to_string(sectors) + " sectors) in " +
               bin.string();
    };
    // A volume declared to end with DATA's sector; the track file goes on.
    struct Case {
        std::uint32_t volume, size;
        bool inside;
    };
    const std::uint32_t endsWithData = data.extentLba + 1;
    for (const Case& c : {Case{endsWithData, 2048, true}, Case{endsWithData, 2047, true},
                          Case{endsWithData, 2049, false}, Case{data.extentLba, 2048, false}}) {
        SCOPED_TRACE(std::to_string(c.volume) + " " + std::to_string(c.size));
        patch(bin, 16 * 2048 + 80, le32(c.volume));
        patch(bin, at + 10, le32(c.size));
        const DiscImage disc = DiscImage::open(cue);
        EXPECT_EQ(disc.volumeSectorCount(), c.volume);
        if (c.inside) {
            std::vector<std::string> names;
            for (const auto& r : disc.listDirectory(disc.findFile("DATA"))) names.push_back(r.name);
            EXPECT_EQ(names, (std::vector<std::string>{"ONE.BIN", "TWO.BIN"}));
        } else {
            expectThrowText([&] { disc.findFile("DATA"); }, beyond(c.size, c.volume));
            DirectoryRecord sized = data;
            sized.size = c.size;
            expectThrowText([&] { disc.listDirectory(sized); }, beyond(c.size, c.volume));
        }
    }
    // 0xFFFFF800 bytes on a track file that holds them all, the true volume.
    patch(bin, 16 * 2048 + 80, le32(volume));
    std::filesystem::resize_file(bin, (std::uint64_t{data.extentLba} + 0x1FFFFF + 8) * 2048);
    patch(bin, at + 10, le32(0xFFFFF800u));
    const DiscImage disc = DiscImage::open(cue);
    expectThrowText([&] { disc.findFile("DATA/ONE.BIN"); }, beyond(0xFFFFF800u, volume));
    expectThrowText([&] { disc.readRawExtent("DATA/ONE.BIN"); }, beyond(0xFFFFF800u, volume));
    EXPECT_EQ(disc.findFile("SYSTEM.CNF").name, "SYSTEM.CNF") << "the rest of the disc is still there";
}

TEST(DiscImage, MovesKeepTheOpenTrack) {
    TempDir dir;
    DiscImage first = DiscImage::open(makeDisc(dir, TrackMode::Mode2Sector2352));
    DiscImage second = std::move(first);
    EXPECT_EQ(second.findFile("DATA/ONE.BIN").size, 1u);
    DiscImage third = DiscImage::open(makeDisc(dir, TrackMode::Mode1Sector2048));
    third = std::move(second);
    EXPECT_EQ(third.trackMode(), TrackMode::Mode2Sector2352);
    EXPECT_EQ(third.readRawExtent("DATA/ONE.BIN").bytes[24], 0x5A);
}

} // namespace

namespace {

// A dump cut short opens: only what lies past the end of its track file
// fails, naming the file and the first missing sector. Dumps often leave
// out trailing sectors that no file uses.
TEST(DiscImage, TrackShorterThanItsVolumeOpensAndOnlyReadsPastItsEndFail) {
    for (TrackMode mode : kModes) {
        SCOPED_TRACE(std::string(brackenfold::disc::trackModeText(mode)));
        TempDir dir;
        const auto cue = makeDisc(dir, mode, 150);
        const auto bin = std::filesystem::path(cue).replace_extension(".bin");
        const std::uint64_t size = brackenfold::disc::sectorSize(mode);
        const auto whole = readFile(bin);
        // The volume space size: bytes 80..83 of the descriptor at LBA 16.
        const std::uint64_t pvd = (150 + 16) * size + brackenfold::disc::userDataOffset(mode);
        const std::uint64_t volume =
            whole[pvd + 80] | (whole[pvd + 81] << 8) | (whole[pvd + 82] << 16) | (std::uint64_t{whole[pvd + 83]} << 24);
        ASSERT_GT(volume, 17u);
        ASSERT_EQ(whole.size(), (150 + volume) * size) << "the writer's disc ends with its volume";

        // Ten unused sectors declared at the end that the dump left out:
        // every file reads as before.
        auto declared = whole;
        const std::uint64_t longer = volume + 10;
        for (int i = 0; i < 4; ++i) declared[pvd + 80 + i] = static_cast<std::uint8_t>(longer >> (8 * i));
        writeFile(bin, declared);
        {
            const DiscImage disc = DiscImage::open(cue);
            EXPECT_EQ(disc.volumeSectorCount(), longer);
            for (const DiscFile& file : sampleFiles()) {
                if (file.rawSectors) continue;
                const DirectoryRecord rec = disc.findFile(file.discPath);
                EXPECT_EQ(disc.readBytes(rec.extentLba, rec.size), file.bytes) << file.discPath;
            }
        }

        // The last user-data byte cut off: the file whose last sector it
        // was fails, naming the track file; files before it still read.
        const long cut = static_cast<long>(size - brackenfold::disc::userDataOffset(mode) - 2048 + 1);
        writeFile(bin, std::vector<std::uint8_t>(whole.begin(), whole.end() - cut));
        const DiscImage disc = DiscImage::open(cue);
        const std::uint64_t present = disc.trackSectorCount();
        ASSERT_EQ(present, volume - 1);
        int cutFiles = 0;
        for (const DiscFile& file : sampleFiles()) {
            SCOPED_TRACE(file.discPath);
            const DirectoryRecord rec = disc.findFile(file.discPath);
            const std::uint64_t end = rec.extentLba + (std::uint64_t{rec.size} + 2047) / 2048;
            if (end <= present) {
                if (!file.rawSectors) {
                    EXPECT_EQ(disc.readBytes(rec.extentLba, rec.size), file.bytes);
                }
                continue;
            }
            ++cutFiles;
            expectThrowText([&] { disc.readBytes(rec.extentLba, rec.size); },
                            "Unexpected end of track while reading LBA " + std::to_string(present) + " of " +
                                bin.string());
            expectThrowText([&] { disc.readRawExtent(file.discPath); },
                            "Unexpected end of track in raw file extent of " + bin.string());
        }
        EXPECT_EQ(cutFiles, 1) << "the last sector belongs to one file";
    }
}

} // namespace
