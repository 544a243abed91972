// loadGame on the sample disc that the build writes.

#include "disc/DiscTestUtil.hpp"

#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/core/Error.hpp"
#include "disc_writer/DiscWriter.hpp"

#include <cstdio>
#include <sstream>

namespace {

using namespace disctest;

// Runs loadGame on disc images and compares its result, its report and its error text with values
// worked out separately. The fixture skips a test unless the sample executable's SHA-256 is the
// one the build expects, since another digest is refused. One test loads the unmodified sample
// through several CUE sheets; the others alter a copy of the image or write new ones and expect an
// exception with an exact message. A refused disc must also leave the report stream empty, so a
// report appears only with a loaded game.
const std::filesystem::path kSampleDir = BRACKENFOLD_SAMPLE_DIR;
const std::filesystem::path kSampleExe = BRACKENFOLD_SAMPLE_EXE;

class GameLoader : public ::testing::Test {
protected:
    // The digests are compared at run time, and GTEST_SKIP in SetUp keeps the test body from
    // running. Without it, a build set up for another executable would fail at the first load
    // although the loader did its work.
    void SetUp() override {
        const auto exe = readFile(kSampleExe);
        if (brackenfold::core::sha256(exe) != brackenfold::app::expectedExecutableSha256())
            GTEST_SKIP() << "this build's retail identity is not the sample disc's";
    }
};

// The text size is the file size less the 2048-byte header, padded to eight upper-case hex digits:
// a file of 6144 bytes gives 0x00001000. exeSize must be at least 2048, or the unsigned
// subtraction wraps.
std::string expectedReport(const std::string& digest, std::size_t exeSize) {
    char textSize[16];
    std::snprintf(textSize, sizeof textSize, "0x%08zX", exeSize - 2048);
    return "Brackenfold PC bootstrap\nvolume=SLUS-07193\nboot=SLUS_071.93\nexecutable_sha256=" + digest +
           "\ninitial_pc=0x80010000\ntext_address=0x80010000\ntext_size=" + textSize +
           "\nstack_address=0x801FFF00\n";
}

TEST_F(GameLoader, LoadsTheSampleDiscInEveryTrackMode) {
    const std::string digest = sha256sumOf(kSampleExe);
    const auto exe = readFile(kSampleExe);
    for (const char* name : {"brackenfold-sample.cue", "brackenfold-sample-mode1-2352.cue", "brackenfold-sample-mode1-2048.cue"}) {
        SCOPED_TRACE(name);
        std::ostringstream report;
        const brackenfold::app::LoadedGame game = brackenfold::app::loadGame(kSampleDir / name, report);
        EXPECT_EQ(report.str(), expectedReport(digest, exe.size()));
        EXPECT_EQ(brackenfold::core::toHexString(game.executableSha256), digest);
        EXPECT_EQ(game.executable.bytes, exe);
        EXPECT_EQ(game.executable.initialPc, 0x80010000u);
        EXPECT_EQ(game.disc.volumeId(), "SLUS-07193");
        // The disc stays open and readable inside the loaded game.
        EXPECT_EQ(game.disc.findFile("SLUS_071.93").size, exe.size());
    }
}

TEST_F(GameLoader, OneChangedByteOfTheExecutableIsRefused) {
    TempDir dir;
    std::filesystem::copy_file(kSampleDir / "brackenfold-sample.bin", dir / "brackenfold-sample.bin");
    std::filesystem::copy_file(kSampleDir / "brackenfold-sample.cue", dir / "brackenfold-sample.cue");
    // The inner scope destroys the DiscImage before the image file is rewritten; only the sector
    // number outlives it.
    std::uint32_t lba = 0;
    {
        const auto disc = brackenfold::disc::DiscImage::open(dir / "brackenfold-sample.cue");
        lba = disc.findFile("SLUS_071.93").extentLba;
    }
    // File byte 2049 lies in sector 2049 / 2048 = 1 of the file, at byte 2049 % 2048 = 1. With raw
    // sectors of 2352 bytes and user data from byte 24, an extent at sector 30 would put it at 31
    // * 2352 + 25 = 72937 in the image.
    auto bin = readFile(dir / "brackenfold-sample.bin");
    // The executable's second text byte: byte 1 of its second sector.
    bin[(std::size_t{lba} + 2049 / 2048) * 2352 + 24 + 2049 % 2048] ^= 0x01;
    writeFile(dir / "brackenfold-sample.bin", bin);

    // The same flip on the plain file gives the expected digest without the disc reader, so the
    // message has to carry the hash of what was read from the altered image.
    auto changed = readFile(kSampleExe);
    changed[2049] ^= 0x01;
    writeFile(dir / "changed.exe", changed);
    const std::string digest = sha256sumOf(dir / "changed.exe");
    ASSERT_NE(digest, sha256sumOf(kSampleExe));

    std::ostringstream report;
    expectThrowText([&] { brackenfold::app::loadGame(dir / "brackenfold-sample.cue", report); },
                    "Unsupported game revision (volume=SLUS-07193, boot=SLUS_071.93, executable_sha256=" + digest +
                        ") in " + (dir / "brackenfold-sample.bin").string());
    EXPECT_EQ(report.str(), "") << "no report line unless everything succeeded";
}

TEST_F(GameLoader, VolumeAndBootNameAreChecked) {
    TempDir dir;
    const auto exe = readFile(kSampleExe);
    const std::string digest = sha256sumOf(kSampleExe);
    struct Case {
        const char* name;
        std::string volume;
        std::string systemCnf;
        std::vector<std::uint8_t> exe;
        std::string error;
    };
    // The table calls randomBytes with these same arguments; both calls must return the same bytes
    // or the digests would differ.
    const std::string garbageDigest = brackenfold::core::toHexString(brackenfold::core::sha256(randomBytes(100, 1)));
    // Each case departs from the accepted disc in one respect. In the last one the backslash of
    // the name is escaped too, as \x5c, so a printed escape can't be confused with characters the
    // name already held.
    const Case cases[] = {
        {"other volume", "SLUS-99999", "BOOT = cdrom:\\SLUS_071.93;1\r\n", exe,
         "Unsupported game revision (volume=SLUS-99999, boot=SLUS_071.93, executable_sha256=" + digest + ")"},
        {"boot name in lower case", "SLUS-07193", "BOOT = cdrom:\\slus_071.93;1\r\n", exe,
         "Unsupported game revision (volume=SLUS-07193, boot=slus_071.93, executable_sha256=" + digest + ")"},
        // The revision check comes before the executable is parsed.
        {"not an executable", "SLUS-07193", "BOOT = cdrom:\\SLUS_071.93;1\r\n", randomBytes(100, 1),
         "Unsupported game revision (volume=SLUS-07193, boot=SLUS_071.93, executable_sha256=" + garbageDigest + ")"},
        // The volume's bytes are escaped: the message stays on one line and
        // sends nothing to the terminal.
        {"volume with a line break and an escape", std::string("SLUS\n07193\x1b[0m\\\x80", 16),
         "BOOT = cdrom:\\SLUS_071.93;1\r\n", exe,
         "Unsupported game revision (volume=SLUS\\x0a07193\\x1b[0m\\x5c\\x80, boot=SLUS_071.93, executable_sha256=" +
             digest + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brackenfold::tools::DiscWriterOptions options;
        options.volumeId = c.volume;
        const std::vector<brackenfold::tools::DiscFile> files = {{"SYSTEM.CNF", bytesOf(c.systemCnf)},
                                                                 {"SLUS_071.93", c.exe}};
        // Every case overwrites the same two files, so the path at the end of the message stays
        // the same while the content changes.
        brackenfold::tools::writeDisc(files, options, dir / "d.cue", dir / "d.bin");
        std::ostringstream report;
        expectThrowText([&] { brackenfold::app::loadGame(dir / "d.cue", report); },
                        c.error + " in " + (dir / "d.bin").string());
        EXPECT_EQ(report.str(), "");
    }
    // The message names the missing CUE sheet and ends in the system's text for a missing file.
    // This call also shows that the report stream may be left out.
    expectThrowText([&] { brackenfold::app::loadGame(dir / "none.cue"); },
                    "Cannot open CUE file: " + (dir / "none.cue").string() + ": No such file or directory");
}

} // namespace
