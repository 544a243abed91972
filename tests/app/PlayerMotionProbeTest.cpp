// The sample's player running under scripted pad input, followed through the
// motion trace of probe runs: at the retail 30 Hz and at 60 Hz with
// "--retime-motion" it covers the same ground a second; at 60 Hz without it,
// twice as much.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "support/ShellTestSupport.hpp"

#ifdef BRACKENFOLD_SAMPLE_CUE

namespace {

using shelltest::linesStartingWith;

constexpr double kVblanksPerSecond = 60.0; // the console's NTSC field rate
constexpr double kRetailStep = 8.0;        // the sample's run step a retail frame

// The value of key= in a line (a signed decimal), or nothing.
bool field(const std::string& line, const std::string& key, long long& value) {
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return false;
    value = std::strtoll(line.c_str() + at + key.size() + 2, nullptr, 10);
    return true;
}

struct Figures {
    double unitsPerSecond = 0;
    std::size_t frames = 0;
};

// Holds Right from vertical blank 40 on and measures the player's x between
// vertical blanks 60 and 180 (before it reaches the level's wall).
Figures run(const std::vector<std::string>& extra) {
    shelltest::TempDir temp("brackenfold-player");
    std::string script;
    for (int vblank = 40; vblank < 400; vblank += 8) script += std::to_string(vblank) + ":right,";
    std::vector<std::string> args = {"--game",
                                     BRACKENFOLD_SAMPLE_CUE,
                                     "--probe-guest",
                                     "--guest-budget",
                                     "130000000",
                                     "--data-root",
                                     (temp.path() / "data").string(),
                                     "--memory-card",
                                     "card.mcr",
                                     "--motion-trace",
                                     "--script-input",
                                     script};
    args.insert(args.end(), extra.begin(), extra.end());
    const shelltest::RunResult r = shelltest::runProgram(args, temp.path());
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    Figures f;
    long long firstV = -1, firstX = 0, lastV = -1, lastX = 0;
    for (const std::string& line : linesStartingWith(r.err, "motion_frame ")) {
        long long vblank = 0, x = 0;
        if (!field(line, "vblank", vblank) || !field(line, "px", x) || vblank < 60 || vblank > 180) continue;
        if (firstV < 0) {
            firstV = vblank;
            firstX = x;
        }
        lastV = vblank;
        lastX = x;
        ++f.frames;
    }
    EXPECT_GT(lastV, firstV + 100) << r.err.substr(0, 2000);
    if (lastV > firstV) f.unitsPerSecond = static_cast<double>(lastX - firstX) / (lastV - firstV) * kVblanksPerSecond;
    return f;
}

TEST(PlayerMotionProbe, RetimedSixtyHertzCoversTheRetailDistanceASecond) {
    const Figures retail = run({});
    const Figures retimed =
        run({"--guest-update-rate", "60", "--eager-high-rate", "--retime-motion", "--retime-clock"});
    const Figures plain = run({"--guest-update-rate", "60", "--eager-high-rate", "--retime-clock"});
    std::cout << "player_units_per_second retail=" << retail.unitsPerSecond << " retimed_60=" << retimed.unitsPerSecond
              << " not_retimed_60=" << plain.unitsPerSecond << '\n';
    // 30 frames a second at the retail rate, 60 at the high rate.
    EXPECT_NEAR(static_cast<double>(retimed.frames), 2.0 * static_cast<double>(retail.frames), 2.0);
    EXPECT_NEAR(retail.unitsPerSecond, 30 * kRetailStep, kRetailStep);
    EXPECT_NEAR(retimed.unitsPerSecond, retail.unitsPerSecond, kRetailStep);
    EXPECT_NEAR(plain.unitsPerSecond, 2 * retail.unitsPerSecond, 2 * kRetailStep);
}

} // namespace

#endif
