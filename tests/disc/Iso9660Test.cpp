#include "DiscTestUtil.hpp"

#include "brackenfold/disc/Iso9660.hpp"

namespace {

using namespace disctest;
using brackenfold::disc::DirectoryRecord;
using brackenfold::disc::normalizeIsoName;
using brackenfold::disc::parseDirectoryExtent;
using brackenfold::disc::parseDirectoryRecord;
using brackenfold::disc::splitDiscPath;

// A directory record as a disc holds it.
std::vector<std::uint8_t> record(const std::string& id, std::uint32_t lba, std::uint32_t size, bool dir) {
    std::vector<std::uint8_t> r(33 + id.size() + (id.size() % 2 == 0 ? 1 : 0), 0);
    r[0] = static_cast<std::uint8_t>(r.size());
    for (int i = 0; i < 4; ++i) {
        r[2 + i] = static_cast<std::uint8_t>(lba >> (8 * i));
        r[9 - i] = static_cast<std::uint8_t>(lba >> (8 * i));
        r[10 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        r[17 - i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    r[25] = dir ? 2 : 0;
    r[32] = static_cast<std::uint8_t>(id.size());
    std::copy(id.begin(), id.end(), r.begin() + 33);
    return r;
}

TEST(Iso9660, NamesAndPaths) {
    EXPECT_EQ(normalizeIsoName("system.cnf;1"), "SYSTEM.CNF");
    EXPECT_EQ(normalizeIsoName("A;1;2"), "A");
    EXPECT_EQ(normalizeIsoName("\xE9t\xE9"), "\xE9T\xE9"); // only ASCII letters change
    EXPECT_EQ(normalizeIsoName(""), "");
    const std::vector<std::string> expected = {"MOVIE", "INTRO.STR"};
    for (const char* path : {"/MOVIE/INTRO.STR;1", "movie\\intro.str", "MOVIE//INTRO.STR", "\\\\movie/\\intro.str;7/"})
        EXPECT_EQ(splitDiscPath(path), expected) << path;
    EXPECT_TRUE(splitDiscPath("").empty());
    EXPECT_TRUE(splitDiscPath("//\\").empty());
}

TEST(Iso9660, ParseRecord) {
    const auto r = record("SLUS_071.93;1", 23, 4096, false);
    EXPECT_EQ(parseDirectoryRecord(r), (DirectoryRecord{"SLUS_071.93", 23, 4096, false}));
    EXPECT_TRUE(parseDirectoryRecord(record("XC", 30, 2048, true)).isDirectory);

    auto shortened = r;
    shortened.resize(33);
    expectThrowText([&] { parseDirectoryRecord(shortened); }, "Truncated ISO9660 directory record");
    auto longId = r;
    longId[32] = 200; // the identifier would run past the record
    expectThrowText([&] { parseDirectoryRecord(longId); }, "Invalid ISO9660 file identifier");
}

TEST(Iso9660, ExtentWalk) {
    // Sector 0: ".", "..", A, then zero padding; sector 1: B and C.
    std::vector<std::uint8_t> extent(4096, 0);
    std::size_t at = 0;
    for (const auto& r : {record(std::string(1, '\0'), 20, 4096, true), record(std::string(1, '\1'), 18, 2048, true),
                          record("A.TXT;1", 40, 5, false)}) {
        std::copy(r.begin(), r.end(), extent.begin() + static_cast<long>(at));
        at += r.size();
    }
    at = 2048;
    for (const auto& r : {record("B", 41, 2048, true), record("C.STR;1", 42, 0, false)}) {
        std::copy(r.begin(), r.end(), extent.begin() + static_cast<long>(at));
        at += r.size();
    }
    const auto records = parseDirectoryExtent(extent);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (DirectoryRecord{"A.TXT", 40, 5, false}));
    EXPECT_EQ(records[1], (DirectoryRecord{"B", 41, 2048, true}));
    EXPECT_EQ(records[2], (DirectoryRecord{"C.STR", 42, 0, false}));

    // A record longer than what is left of the extent.
    auto cut = std::vector<std::uint8_t>(extent.begin(), extent.begin() + 2048 + 20);
    expectThrowText([&] { parseDirectoryExtent(cut); }, "Directory record extends beyond its extent");
    // A record too short to hold the fixed fields.
    std::vector<std::uint8_t> tiny(2048, 0);
    tiny[0] = 10;
    expectThrowText([&] { parseDirectoryExtent(tiny); }, "Truncated ISO9660 directory record");
    // An identifier that runs past its record.
    auto bad = record("ABCDEF;1", 1, 1, false);
    bad[32] = 60;
    bad.resize(2048, 0);
    expectThrowText([&] { parseDirectoryExtent(bad); }, "Invalid ISO9660 file identifier");
    EXPECT_TRUE(parseDirectoryExtent({}).empty());
}

// The bound is exact: a record that ends on the extent's last byte is read,
// one that would read a single byte past it is refused, whether the extent
// ends in its first sector or, after zero padding, in its second.
TEST(Iso9660, ARecordEndingOneBytePastItsExtentIsRefused) {
    const auto a = record("A.TXT;1", 40, 5, false);
    for (const std::size_t systemUse : {std::size_t{0}, std::size_t{100}, std::size_t{200}}) {
        for (const bool secondSector : {false, true}) {
            SCOPED_TRACE(std::to_string(systemUse) + (secondSector ? " second sector" : " first sector"));
            // A first record longer than its fields, then (optionally) zero
            // padding to the next sector, then a second record at the end.
            std::vector<std::uint8_t> extent(a.begin(), a.end());
            extent.resize(a.size() + systemUse, 0xEE);
            extent[0] = static_cast<std::uint8_t>(extent.size());
            if (secondSector) extent.resize(2048, 0);
            extent.insert(extent.end(), a.begin(), a.end());
            EXPECT_EQ(parseDirectoryExtent(extent).size(), 2u);
            auto shortByOne = extent;
            shortByOne.pop_back();
            expectThrowText([&] { parseDirectoryExtent(shortByOne); }, "Directory record extends beyond its extent");
        }
    }
}

} // namespace
