// A track binary cut short (a damaged copy, a download that stopped) must not
// feed the game zeros in place of its files: the game's own CD read of a
// missing sector ends the run with status 1 and the error the host's reads
// give, naming the sector and the track file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brackenfold/disc/DiscImage.hpp"
#include "support/ShellTestSupport.hpp"

namespace {

namespace fs = std::filesystem;

TEST(CutTrackTest, AGameReadPastTheCutEndsTheRunNamingTheSectorAndTheFile) {
    shelltest::TempDir temp;
    // The sample reads "XC/LEVELS.DAT" (one sector) at start-up, after the
    // files before it on the disc: the cut falls inside that sector, so the
    // host's own reads at start-up (the executable, the menu files) all lie
    // before it.
    const brackenfold::disc::DiscImage sample = brackenfold::disc::DiscImage::open(BRACKENFOLD_SAMPLE_CUE);
    const brackenfold::disc::DirectoryRecord levels = sample.findFile("XC/LEVELS.DAT");
    ASSERT_LE(levels.size, 2048u);
    for (const char* path : {"SYSTEM.CNF", "SLUS_071.93", "XC/FE.1", "XC/FE_MNU.TXT"}) {
        const brackenfold::disc::DirectoryRecord before = sample.findFile(path);
        ASSERT_LE(before.extentLba + (before.size + 2047) / 2048, levels.extentLba) << path;
    }

    std::ifstream in(sample.trackPath(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    bytes.resize(std::size_t{levels.extentLba} * 2352 + 1176);
    const fs::path bin = temp.path() / "cut.bin";
    shelltest::writeFile(bin, bytes);
    shelltest::writeFile(temp.path() / "cut.cue",
                         "FILE \"cut.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");

    shelltest::RunOptions options;
    options.timeoutSeconds = 120;
    const shelltest::RunResult run =
        shelltest::runProgram({"--game", (temp.path() / "cut.cue").string(), "--probe-guest", "--guest-budget",
                               "100000000", "--data-root", (temp.path() / "root").string()},
                              temp.path(), options);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "brackenfold: error: Unexpected end of track while reading LBA " +
                           std::to_string(levels.extentLba) + " of " + bin.string() + "\n");
    EXPECT_NE(run.out.find("volume=SLUS-07193"), std::string::npos) << "the game was loaded";
    EXPECT_EQ(run.out.find("guest_stop="), std::string::npos) << "no report after a failure";
}

} // namespace
