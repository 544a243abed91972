// Damaged inputs, each made from a copy of the sample disc, end the built
// program's start with status 1 and one line that names the file at fault
// and what is wrong with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/ShellTestSupport.hpp"

namespace {

namespace fs = std::filesystem;

// The sample's track is MODE2/2352 from sector 0: a sector's user data
// starts 24 bytes into it.
constexpr std::size_t kRawSector = 2352;
constexpr std::size_t kUserData = 24;

std::size_t userDataAt(std::uint32_t lba) { return std::size_t{lba} * kRawSector + kUserData; }

std::uint32_t le32(const std::string& image, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(image[at + i]);
    return value;
}

void putLe32(std::string& image, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Where the byte-for-byte ISO9660 records sit in the image, found by walking
// the raw bytes here (not through the reader under test).
struct Record {
    std::size_t at = 0; // byte offset of the record in the image
    std::uint32_t lba = 0;
    std::uint32_t size = 0;
};

std::size_t primaryDescriptor() { return userDataAt(16); }

Record rootRecord(const std::string& image) {
    const std::size_t at = primaryDescriptor() + 156;
    return {at, le32(image, at + 2), le32(image, at + 10)};
}

// The record named `name` (";1" version ignored) in a directory of one sector.
Record findRecord(const std::string& image, const Record& directory, const std::string& name) {
    const std::size_t start = userDataAt(directory.lba);
    for (std::size_t at = start; at < start + 2048 && image[at] != 0; at += static_cast<unsigned char>(image[at])) {
        const std::size_t length = static_cast<unsigned char>(image[at + 32]);
        const std::string id = image.substr(at + 33, length);
        if (id == name || id == name + ";1") return {at, le32(image, at + 2), le32(image, at + 10)};
    }
    ADD_FAILURE() << name << " is not in the sample's directory";
    return {};
}

class DamagedInputRefusalTest : public ::testing::Test {
protected:
    shelltest::TempDir temp;
};

TEST_F(DamagedInputRefusalTest, EachRefusalNamesItsFileAndTheFault) {
    const fs::path sample(BRACKENFOLD_SAMPLE_CUE);
    const std::string original = shelltest::readFile(sample.parent_path() / "brackenfold-sample.bin");
    const Record root = rootRecord(original);
    const Record systemCnf = findRecord(original, root, "SYSTEM.CNF");
    const Record xc = findRecord(original, root, "XC");
    const Record menu = findRecord(original, xc, "FE_MNU.TXT");
    const std::uint32_t volumeSectors = le32(original, primaryDescriptor() + 80);
    ASSERT_FALSE(::testing::Test::HasFailure());

    struct Case {
        std::string name;
        std::function<void(std::string&)> damage; // applied to a copy of the BIN
        std::vector<std::string> extra;           // more arguments
        // The line after "brackenfold: error: ", given the case's BIN.
        std::function<std::string(const fs::path& bin)> line;
    };
    const std::vector<Case> cases = {
        {"root record without its directory flag",
         [&](std::string& image) { image[root.at + 25] = 0; },
         {},
         [](const fs::path& bin) { return "/ is not a directory in " + bin.string(); }},
        {"no SYSTEM.CNF",
         [&](std::string& image) { image[systemCnf.at + 33 + 9] = 'X'; },
         {},
         [](const fs::path& bin) { return "File not found in disc image: SYSTEM.CNF in " + bin.string(); }},
        {"no BOOT line",
         [&](std::string& image) {
             const std::size_t at = image.find("BOOT", userDataAt(systemCnf.lba));
             image[at + 3] = 'X';
         },
         {},
         [](const fs::path& bin) { return "BOOT entry was not found in SYSTEM.CNF of " + bin.string(); }},
        {"an identifier longer than its record",
         [&](std::string& image) { image[systemCnf.at + 32] = static_cast<char>(0xF0); },
         {},
         [](const fs::path& bin) { return "Invalid ISO9660 file identifier (directory /) in " + bin.string(); }},
        {"a record shorter than its fixed part",
         [&](std::string& image) { image[systemCnf.at] = 20; },
         {},
         [](const fs::path& bin) { return "Truncated ISO9660 directory record (directory /) in " + bin.string(); }},
        {"SYSTEM.CNF 4 GiB long",
         [&](std::string& image) { putLe32(image, systemCnf.at + 10, 0xFFFFFFFF); },
         {},
         [&](const fs::path& bin) {
             return "ISO9660 extent lies beyond the volume: SYSTEM.CNF (LBA " + std::to_string(systemCnf.lba) +
                    ", 4294967295 bytes; the volume has " + std::to_string(volumeSectors) + " sectors) in " +
                    bin.string();
         }},
        {"a volume name with a line break, an escape sequence and a backslash",
         [&](std::string& image) {
             const std::string id = "SLUS\n07193\x1b[0m\\";
             std::copy(id.begin(), id.end(), image.begin() + static_cast<std::ptrdiff_t>(primaryDescriptor() + 40));
         },
         {},
         nullptr}, // checked below: the digest is the sample's
        {"a menu script smaller than the host menu",
         [&](std::string& image) { putLe32(image, menu.at + 10, 100); },
         {"--experimental-host-menu"},
         [](const fs::path& bin) {
             return "experimental host menu exceeds retail file size: XC/FE_MNU.TXT (100 bytes; the menu needs 808) "
                    "in " +
                    bin.string();
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path folder = temp.path() / ("case" + std::to_string(i));
        fs::create_directories(folder);
        const fs::path bin = folder / "brackenfold-sample.bin";
        std::string image = original;
        c.damage(image);
        shelltest::writeFile(bin, image);
        fs::copy_file(sample, folder / "game.cue");
        std::vector<std::string> args = {"--game", (folder / "game.cue").string(), "--probe-guest", "--data-root",
                                         (folder / "data").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const shelltest::RunResult run = shelltest::runProgram(args, folder);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.find("guest_stop"), std::string::npos);
        if (c.line) {
            EXPECT_EQ(run.err, "brackenfold: error: " + c.line(bin) + "\n");
        } else {
            // The volume's bytes are escaped: one line, nothing for the terminal.
            const std::string start = "brackenfold: error: Unsupported game revision (volume=SLUS\\x0a07193\\x1b[0m"
                                      "\\x5c, boot=SLUS_071.93, executable_sha256=";
            EXPECT_EQ(run.err.rfind(start, 0), 0u) << run.err;
            const std::string end = ") in " + bin.string() + "\n";
            EXPECT_TRUE(run.err.size() > end.size() &&
                        run.err.compare(run.err.size() - end.size(), end.size(), end) == 0)
                << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
        }
    }
}

// The cue sheet's and the track binary's own faults, and a link at the
// card's lock name, said as the other refusals say them.
TEST_F(DamagedInputRefusalTest, CueTrackAndLockFaultsNameTheirFile) {
    const fs::path sample(BRACKENFOLD_SAMPLE_CUE);
    const fs::path folder = temp.path();
    fs::copy_file(sample.parent_path() / "brackenfold-sample.bin", folder / "brackenfold-sample.bin");
    // A time that cannot be read is refused at its line, not taken for a
    // missing INDEX 01.
    shelltest::writeFile(folder / "bad-time.cue",
                         "FILE \"brackenfold-sample.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:xx\n");
    // A track binary whose name cannot be examined (a link to itself: as
    // root, where permissions stop nothing, this is the way to reach it).
    fs::create_symlink("loop.bin", folder / "loop.bin");
    shelltest::writeFile(folder / "loop.cue",
                         "FILE \"loop.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    shelltest::writeFile(folder / "game.cue", shelltest::readFile(sample));
    // The card's lock file a link to a file elsewhere.
    const fs::path lockRoot = folder / "lock-data";
    fs::create_directories(lockRoot / "saves");
    shelltest::writeFile(folder / "elsewhere", "keep");
    fs::create_symlink(folder / "elsewhere", lockRoot / "saves" / "SLUS-07193.mcr.lock");
    struct Case {
        std::string cue;
        fs::path dataRoot;
        std::string line;
    };
    std::vector<Case> cases = {
        {"bad-time.cue", folder / "data",
         "Invalid CUE INDEX timestamp: 00:00:xx (line 3 of " + (folder / "bad-time.cue").string() + ")"},
        {"loop.cue", folder / "data",
         "Track binary cannot be examined: " + (folder / "loop.bin").string() + ": Too many levels of symbolic links"},
        {"game.cue", lockRoot,
         "unable to open lock file " + (lockRoot / "saves" / "SLUS-07193.mcr.lock").string() +
             ": it is a symbolic link, which is not followed"},
    };
    // A folder that cannot be entered: only where permissions hold (not as
    // root); the link above reaches the same refusal everywhere.
    const fs::path closed = folder / "closed";
    if (::geteuid() != 0) {
        fs::create_directory(closed);
        fs::copy_file(folder / "brackenfold-sample.bin", closed / "game.bin");
        shelltest::writeFile(folder / "closed.cue",
                             "FILE \"closed/game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_write);
        cases.push_back({"closed.cue", folder / "data",
                         "Track binary cannot be examined: " + (closed / "game.bin").string() + ": Permission denied"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cue);
        const shelltest::RunResult run = shelltest::runProgram(
            {"--game", (folder / c.cue).string(), "--probe-guest", "--data-root", c.dataRoot.string()}, folder);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "brackenfold: error: " + c.line + "\n");
    }
    EXPECT_EQ(shelltest::readFile(folder / "elsewhere"), "keep");
    if (fs::exists(closed)) fs::permissions(closed, fs::perms::owner_all); // so that it can be removed
}

} // namespace
