// The project's disc writer, checked with isoinfo (an independent reader),
// plus its raw sector format and manifest.

#include "DiscTestUtil.hpp"

#include "brackenfold/disc/DiscImage.hpp"
#include "disc_writer/DiscManifest.hpp"
#include "disc_writer/DiscWriter.hpp"
#include "disc_writer/RawSector.hpp"

#include <regex>
#include <sstream>

namespace {

using namespace disctest;
using brackenfold::disc::TrackMode;
using brackenfold::tools::DiscFile;

// Writes a MODE1/2048 image, whose sectors are bare user data, so isoinfo can read the track
// binary directly as an ISO9660 volume. The layout that writeDisc returns is then matched, path by
// path, against isoinfo's own listing.
TEST(DiscWriter, IsoinfoReadsWhatItWrites) {
    TempDir dir;
    std::vector<DiscFile> files = {
        {"SYSTEM.CNF", bytesOf("TCB = 4\r\nEVENT = 10\r\nBOOT = cdrom:\\SLUS_071.93;1\r\n")},
        {"SLUS_071.93", randomBytes(6000, 1)},
        {"XC/FE_MNU.TXT", randomBytes(300, 2)},
        {"XC/FE.1", randomBytes(2048, 3)},
        {"EMPTY.DAT", {}},
    };
    // Sizes run from 0 to 59 bytes, so F0.BIN is a second empty file. A record takes at least 42
    // bytes (33 fixed plus a name such as "F10.BIN;1"), so 60 of them need 2,520 bytes and the
    // FE/MANY directory spills into a second 2,048-byte sector.
    for (int i = 0; i < 60; ++i) files.push_back({"FE/MANY/F" + std::to_string(i) + ".BIN", randomBytes(i, 10 + i)});
    brackenfold::tools::DiscWriterOptions options;
    options.mode = TrackMode::Mode1Sector2048;
    const auto layout = brackenfold::tools::writeDisc(files, options, dir / "d.cue", dir / "d.bin");
    ASSERT_EQ(layout.size(), files.size());

    const std::string listing = run("isoinfo -l -i " + quote(dir / "d.bin"));
    // Group 1 is the size, group 2 the extent and group 3 the name without its ";1". The leading
    // "-" leaves out directories. The date is part of the match, so a file recorded with any other
    // date goes unlisted and fails the lookup below.
    const std::regex entry(R"(^-\S*\s+\d+\s+\d+\s+\d+\s+(\d+)\s+Jan\s+1\s+2000\s+\[\s*(\d+)\s+\w+\]\s+(.+?);1\s*$)");
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> listed; // name -> extent, size
    std::string folder;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // The prefix is 22 characters long including the root slash, so what remains is "" for the
        // root or "FE/MANY/" for a subfolder, and folder plus name has the form of a discPath.
        if (line.rfind("Directory listing of /", 0) == 0) folder = line.substr(22);
        std::smatch m;
        if (std::regex_match(line, m, entry))
            listed[folder + std::string(m[3])] = {static_cast<std::uint32_t>(std::stoul(m[2])),
                                                  static_cast<std::uint32_t>(std::stoul(m[1]))};
    }
    for (const auto& placed : layout) {
        SCOPED_TRACE(placed.discPath);
        ASSERT_TRUE(listed.count(placed.discPath));
        EXPECT_EQ(listed[placed.discPath].second, placed.size);
        // An empty file owns no sectors, so only its presence and its zero size are compared, not
        // its extent.
        if (placed.size) {
            EXPECT_EQ(listed[placed.discPath].first, placed.extentLba);
        }
    }
    // isoinfo extracts the same bytes, through the path table and directories.
    for (const char* path : {"XC/FE.1", "SLUS_071.93", "FE/MANY/F59.BIN"}) {
        const std::string got = run("isoinfo -i " + quote(dir / "d.bin") + " -x '/" + path + ";1'");
        // Each path in the loop must also be in `files`: the result of find_if is dereferenced
        // without a check against end().
        const auto& source = std::find_if(files.begin(), files.end(), [&](const DiscFile& f) { return f.discPath == path; })->bytes;
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), source) << path;
    }
    // The options leave volumeId unset, so this pins the writer's default.
    const std::string info = run("isoinfo -d -i " + quote(dir / "d.bin"));
    EXPECT_NE(info.find("Volume id: SLUS-07193"), std::string::npos);
}

// Walks every sector of a MODE2/2352 track, the default mode here, and recomputes its framing from
// the sector's position in the file. One MODE1/2352 sector follows, because its EDC covers a
// different range.
TEST(DiscWriter, RawSectorsHaveSyncHeaderSubheaderAndEdc) {
    TempDir dir;
    const std::vector<DiscFile> files = {{"SYSTEM.CNF", bytesOf("BOOT = cdrom:\\A;1")}, {"A", randomBytes(5000, 4)}};
    brackenfold::tools::DiscWriterOptions options;
    // At 75 sectors a second, 150 sectors are two seconds, hence INDEX 01 at 00:02:00 in the cue
    // sheet.
    options.pregapSectors = 150;
    brackenfold::tools::writeDisc(files, options, dir / "m2.cue", dir / "m2.bin");
    EXPECT_EQ(readFile(dir / "m2.cue"),
              bytesOf("FILE \"m2.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n"));
    const auto bin = readFile(dir / "m2.bin");
    const auto disc = brackenfold::disc::DiscImage::open(dir / "m2.cue");
    const auto a = disc.findFile("A");
    // Packs two decimal digits into one byte: 74 becomes 7 * 16 + 4 = 0x74.
    auto bcd = [](std::uint32_t v) { return static_cast<std::uint8_t>((v / 10) * 16 + v % 10); };
    // Bitwise EDC as the CD-ROM standard defines it, independent of the table.
    auto edc = [](const std::uint8_t* p, std::size_t n) {
        // Starts from zero, takes the low bit first and has no final inversion; changing any of
        // these gives a different checksum.
        std::uint32_t crc = 0;
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0);
        }
        return crc;
    };
    for (std::uint32_t sector = 0; sector < bin.size() / 2352; ++sector) {
        const std::uint8_t* s = bin.data() + std::size_t{sector} * 2352;
        EXPECT_EQ(s[0], 0);
        EXPECT_TRUE(std::all_of(s + 1, s + 11, [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(s[11], 0);
        // The BIN starts at MSF 00:00:00 since it holds the two-second pregap.
        EXPECT_EQ(s[12], bcd(sector / 4500));
        // Sector 166, for example, is 00:02:16: 166 / 75 gives 2 seconds and 166 % 75 leaves 16
        // frames.
        EXPECT_EQ(s[13], bcd(sector / 75 % 60));
        EXPECT_EQ(s[14], bcd(sector % 75));
        EXPECT_EQ(s[15], 2);
        EXPECT_TRUE(std::equal(s + 16, s + 20, s + 20)) << "subheader copies";
        // Mode 2 leaves sync and header out of the sum: 8 subheader and 2,048 data bytes from
        // offset 16 make 2,056, so the little-endian EDC sits at 2072. The top byte is widened
        // first because shifting a promoted int by 24 could reach its sign bit.
        const std::uint32_t stored = s[2072] | (s[2073] << 8) | (s[2074] << 16) | (std::uint32_t{s[2075]} << 24);
        EXPECT_EQ(stored, edc(s + 16, 2056));
        // Pregap sectors come before LBA 0, where the unsigned subtraction would wrap.
        if (sector >= 150) {
            const std::uint32_t lba = sector - 150;
            // 5,000 bytes fill two sectors and 904 bytes of a third, so the last one is extentLba
            // + 2.
            const bool lastOfA = lba == a.extentLba + 2;
            EXPECT_EQ(s[18] & 0x08, 0x08) << "data submode";
            if (lastOfA) {
                // 0x89 combines end of file (0x80), data (0x08) and end of record (0x01).
                EXPECT_EQ(s[18], 0x89) << "end of record and file";
            }
            if (lba == a.extentLba) {
                EXPECT_EQ(s[18], 0x08);
            }
        }
    }
    // Mode 1: EDC over sync, header and data.
    options.mode = TrackMode::Mode1Sector2352;
    brackenfold::tools::writeDisc(files, options, dir / "m1.cue", dir / "m1.bin");
    const auto m1 = readFile(dir / "m1.bin");
    // The options still carry the 150-sector pregap, so sector 166 is LBA 16, the volume
    // descriptor.
    const std::uint8_t* s = m1.data() + 166 * 2352;
    EXPECT_EQ(s[15], 1);
    EXPECT_EQ(s[2064] | (s[2065] << 8) | (s[2066] << 16) | (std::uint32_t{s[2067]} << 24), edc(s, 2064));
}

// The order of the input list must not affect the image. Only the binaries are compared, since
// each cue sheet names its own binary.
TEST(DiscWriter, DeterministicOutput) {
    TempDir dir;
    std::vector<DiscFile> files = {{"B/C.TXT", randomBytes(10, 1)}, {"A.TXT", randomBytes(3000, 2)},
                                   {"M.STR", randomBytes(2 * 2352, 3), true}};
    brackenfold::tools::writeDisc(files, {}, dir / "1.cue", dir / "1.bin");
    std::reverse(files.begin(), files.end());
    brackenfold::tools::writeDisc(files, {}, dir / "2.cue", dir / "2.bin");
    EXPECT_EQ(readFile(dir / "1.bin"), readFile(dir / "2.bin"));
}

// Each case must throw a std::runtime_error whose message begins with the given text; anything
// after that prefix is ignored.
TEST(DiscWriter, RefusesBadInput) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<DiscFile> files;
        std::string error;
    };
    const Case cases[] = {
        {"lower case", {{"a.txt", {}}}, "disc path a.txt: \"a.txt\" is not an upper-case ISO9660 name"},
        {"dot in a folder", {{"A.B/C", {}}}, "disc path A.B/C: \"A.B\" is not an upper-case ISO9660 name"},
        {"empty part", {{"A//C", {}}}, "disc path A//C: \"\" is not an upper-case ISO9660 name"},
        {"twice", {{"A", {}}, {"A", {}}}, "disc path A is listed twice"},
        {"through a file", {{"A", {}}, {"A/B", {}}}, "disc path A/B runs through a file"},
        {"raw size", {{"M.STR", randomBytes(2353, 1), true}}, "raw file M.STR is not a whole number of 2352-byte sectors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            brackenfold::tools::writeDisc(c.files, {}, dir / "x.cue", dir / "x.bin");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
        }
    }
}

// Covers comments, blank lines, CRLF endings, optional spaces around the arrow and backslashes in
// disc paths. A relative host path is joined to the base folder, while an absolute one stays as it
// is.
TEST(DiscManifest, Lines) {
    const auto entries = brackenfold::tools::parseDiscManifest(
        "# comment\n\nSYSTEM.CNF -> /abs/SYSTEM.CNF\r\n  raw FE/MOVIES/A.STR ->  movies/A.STR  \n\\XC\\FE.1->x\n",
        "/base");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].discPath, "SYSTEM.CNF");
    EXPECT_EQ(entries[0].hostPath, "/abs/SYSTEM.CNF");
    EXPECT_FALSE(entries[0].rawSectors);
    EXPECT_EQ(entries[1].discPath, "FE/MOVIES/A.STR");
    EXPECT_EQ(entries[1].hostPath, "/base/movies/A.STR");
    EXPECT_TRUE(entries[1].rawSectors);
    EXPECT_EQ(entries[2].discPath, "XC/FE.1");
    for (const auto& [text, error] : {std::pair{"A.TXT /x", "manifest line 1: expected"},
                                      std::pair{"\n -> /x", "manifest line 2: the disc path is empty"},
                                      std::pair{"A ->", "manifest line 1: the host path is empty"}}) {
        try {
            brackenfold::tools::parseDiscManifest(text, "/");
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
        }
    }
}

} // namespace
