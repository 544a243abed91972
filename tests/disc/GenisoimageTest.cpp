// Discs written by genisoimage, an independent ISO9660 writer, read through
// DiscImage: every extent and size agrees with isoinfo's listing and every
// file's bytes equal the source file, in all three track modes.

#include "DiscTestUtil.hpp"

#include "brackenfold/disc/DiscImage.hpp"
#include "disc_writer/RawSector.hpp"

#include <map>
#include <regex>
#include <sstream>

namespace {

using namespace disctest;
using brackenfold::disc::DiscImage;
using brackenfold::disc::TrackMode;

// One entry of isoinfo's listing, the reference that DiscImage is held to. The extent counts
// 2,048-byte sectors and the size counts bytes.
struct ListedFile {
    std::uint32_t extent = 0;
    std::uint32_t size = 0;
    bool directory = false;
};

// isoinfo -l: "Directory listing of /A/" headers, then one line per entry.
std::map<std::string, ListedFile> listWithIsoinfo(const std::filesystem::path& iso) {
    const std::string out = run("isoinfo -l -i " + quote(iso));
    // Captures 1 to 4 are the type letter, the size in bytes, the extent and the name. The lazy
    // name group leaves trailing blanks to the final \s*, so they don't end up in the map key.
    const std::regex entry(R"(^([d-])\S*\s+\d+\s+\d+\s+\d+\s+(\d+)\s+\w+\s+\d+\s+\d+\s+\[\s*(\d+)\s+\w+\]\s+(.+?)\s*$)");
    std::map<std::string, ListedFile> files;
    std::string directory;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Directory listing of ", 0) == 0) {
            // The header text before the path is 21 characters long. The path keeps its closing
            // slash, so "/A/" plus "MID.TXT;1" gives the full key "/A/MID.TXT;1".
            directory = line.substr(21);
            continue;
        }
        std::smatch m;
        if (!std::regex_match(line, m, entry)) continue;
        std::string name = m[4];
        if (name == "." || name == "..") continue;
        // The regex meets the size before the extent, while the struct holds the extent first;
        // hence m[3] before m[2].
        files[directory + name] = {static_cast<std::uint32_t>(std::stoul(m[3])),
                                   static_cast<std::uint32_t>(std::stoul(m[2])), m[1] == "d"};
    }
    return files;
}

// Wraps 2,048-byte sectors into a track of the given mode after `pregap` empty sectors.
std::vector<std::uint8_t> wrapTrack(const std::vector<std::uint8_t>& iso, TrackMode mode, std::uint32_t pregap) {
    std::vector<std::uint8_t> track;
    const std::uint32_t sectors = static_cast<std::uint32_t>(iso.size() / 2048);
    const std::vector<std::uint8_t> empty(2048, 0);
    for (std::uint32_t i = 0; i < pregap + sectors; ++i) {
        // The subtraction is evaluated only once i has reached pregap, so the unsigned value can't
        // wrap.
        const std::uint8_t* data = i < pregap ? empty.data() : iso.data() + std::size_t{i - pregap} * 2048;
        if (mode == TrackMode::Mode1Sector2048) {
            track.insert(track.end(), data, data + 2048);
            continue;
        }
        const std::span<const std::uint8_t, 2048> user(data, 2048);
        // ISO sector n gets frame n + 150 whichever pregap is used: with no pregap, i = 0 gives
        // 150; with 150 empty sectors, i = 0 gives 0 and the first ISO sector, i = 150, gives 150.
        // Adding before subtracting keeps the unsigned result from wrapping for pregaps up to 150.
        const std::uint32_t frame = i + 150 - pregap;
        const auto raw = mode == TrackMode::Mode1Sector2352
                             ? brackenfold::tools::makeMode1Sector(frame, user)
                             : brackenfold::tools::makeMode2Form1Sector(frame, user, brackenfold::tools::kSubmodeData);
        track.insert(track.end(), raw.begin(), raw.end());
    }
    return track;
}

TEST(Genisoimage, EveryFileAgreesWithIsoinfoInEveryTrackMode) {
    TempDir dir;
    const auto src = dir / "src";
    // Sizes sit on the edges of a 2,048-byte sector: none, one byte, exactly one sector and one
    // byte more. BIG.DAT fills 73 sectors and 497 bytes of another. Keys are relative paths
    // without a version suffix, the form the lookup at the end rebuilds.
    std::map<std::string, std::vector<std::uint8_t>> sources = {
        {"SYSTEM.CNF", bytesOf("TCB = 4\r\nEVENT = 10\r\nBOOT = cdrom:\\SLUS_071.93;1\r\n")},
        {"EMPTY.BIN", {}},
        {"ONE.BIN", randomBytes(1, 3)},
        {"SECTOR.BIN", randomBytes(2048, 4)},
        {"TWOK.BIN", randomBytes(2049, 5)},
        {"BIG.DAT", randomBytes(150001, 6)},
        {"A/MID.TXT", randomBytes(77, 7)},
        {"A/B/C/DEEP.TXT", randomBytes(5000, 8)},
    };
    // Enough entries that the folder's records spill into a second sector.
    for (int i = 0; i < 70; ++i) sources["MANY/FILE" + std::to_string(100 + i) + ".TXT"] = randomBytes(10 + i, 100 + i);
    for (const auto& [path, bytes] : sources) writeFile(src / path, bytes);

    const auto iso = dir / "image.iso";
    run("genisoimage -quiet -V SLUS-07193 -o " + quote(iso) + " " + quote(src) + " 2>&1");
    const auto listed = listWithIsoinfo(iso);
    // A record for "FILE100.TXT;1" needs 33 + 13 = 46 bytes, so 70 of them take 3,220, more than
    // one sector holds. Without this check the test could pass without ever crossing a sector
    // boundary.
    ASSERT_EQ(listed.at("/MANY").size, 4096u) << "the folder should span two sectors";
    std::size_t listedFiles = 0;
    for (const auto& [path, file] : listed) listedFiles += file.directory ? 0 : 1;
    // The listing parser skips lines it can't match, so a change in isoinfo's format would
    // silently shrink the comparison. Equal counts rule that out.
    ASSERT_EQ(listedFiles, sources.size());

    const auto isoBytes = readFile(iso);
    for (TrackMode mode : {TrackMode::Mode1Sector2048, TrackMode::Mode1Sector2352, TrackMode::Mode2Sector2352}) {
        // 150 frames are two seconds at 75 frames a second, which is why the cue sheet puts INDEX
        // 01 at 00:02:00. The expected extents stay the same, as they count from INDEX 01.
        for (std::uint32_t pregap : {0u, 150u}) {
            const std::string modeText(brackenfold::disc::trackModeText(mode));
            SCOPED_TRACE(modeText + " pregap " + std::to_string(pregap));
            writeFile(dir / "track.bin", wrapTrack(isoBytes, mode, pregap));
            writeText(dir / "track.cue", "FILE \"track.bin\" BINARY\n  TRACK 01 " + modeText + "\n" +
                                             (pregap ? "    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n"
                                                     : "    INDEX 01 00:00:00\n"));
            const DiscImage disc = DiscImage::open(dir / "track.cue");
            EXPECT_EQ(disc.volumeId(), "SLUS-07193");
            for (const auto& [path, file] : listed) {
                SCOPED_TRACE(path);
                const auto record = disc.findFile(path);
                EXPECT_EQ(record.extentLba, file.extent);
                EXPECT_EQ(record.size, file.size);
                EXPECT_EQ(record.isDirectory, file.directory);
                if (file.directory) continue;
                // Turns "/A/MID.TXT;1" into the source key "A/MID.TXT".
                std::string sourcePath = path.substr(1);
                sourcePath = sourcePath.substr(0, sourcePath.find(';'));
                EXPECT_EQ(disc.readBytes(record.extentLba, record.size), sources.at(sourcePath));
            }
            std::vector<std::string> many;
            // Exactly 70 names means that the records in the second sector were reached and that
            // the folder's own and parent entries were left out.
            for (const auto& r : disc.listDirectory(disc.findFile("MANY"))) many.push_back(r.name);
            EXPECT_EQ(many.size(), 70u);
            EXPECT_EQ(many.front(), "FILE100.TXT");
        }
    }
}

} // namespace
