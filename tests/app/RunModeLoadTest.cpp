// The sample's music in a window on a busy machine: eight processes of the
// test's own spin on the CPUs for the length of one 600-frame run (20 s of
// guest time), and the sound still comes out whole: nothing dropped in the
// ring, every mixed frame played in order, at most one underrun after the
// first second and no silence of 100 ms inside the music.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "RunModeSound.hpp"
#include "support/BusyProcesses.hpp"
#include "RunModeSupport.hpp"

namespace {

using namespace runmode;

using brackenfold::test::BusyProcesses;

TEST_F(RunModeTest, UnderLoadTheMusicPlaysWholeWithoutPauses) {
    const fs::path wav = temp.path() / "played.wav";
    const fs::path capture = temp.path() / "mixed.wav";
    // The default back-end: the guest keeps real time on a loaded machine,
    // so what is measured is the sound's way to the device.
    std::optional<int> status;
    std::string out, err;
    {
        BusyProcesses load(8);
        ASSERT_EQ(load.count(), 8u);
        Program run({"--game", std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-600.cue", "--data-root",
                     (temp.path() / "root").string(), "--run", "--window-size", "640x480", "--render-size", "640x480",
                     "--audio-capture", capture.string()},
                    temp.path(), display->name(), writeWaveConfig(temp.path(), wav));
        status = run.wait(180s);
        out = run.out();
        err = run.err();
    }
    ASSERT_TRUE(status) << "the run did not end";
    ASSERT_EQ(*status, 0) << err;
    EXPECT_NE(out.find("guest_stop=breakpoint"), std::string::npos) << out;
    EXPECT_EQ(reportValue(out, "audio_ring_dropped"), 0u) << out;
    EXPECT_EQ(reportValue(out, "audio_dropped_submissions"), 0u) << out;

    const std::vector<std::int32_t> played = stereoFrames(wavSamples(wav));
    const std::vector<std::int32_t> mixed = stereoFrames(wavSamples(capture));
    ASSERT_EQ(reportValue(out, "audio_capture=" + capture.string() + " frames"), mixed.size()) << out;
    ASSERT_GE(mixed.size(), 19 * 44'100u) << "600 frames are 20 s";
    const std::size_t start = firstSounding(mixed);
    ASSERT_LT(start, 44'100u / 2);
    ASSERT_LT(longestInnerSilence(mixed), 4'410u) << "the music itself never pauses for 100 ms";

    const PlayedAgainstMixed match = matchPlayed(played, mixed);
    EXPECT_FALSE(match.foreign) << "other sound at mixed frame " << match.foreignAt;
    EXPECT_GE(match.matched + 2'048, mixed.size()) << match.matched << " of " << mixed.size();
    std::size_t lateUnderruns = 0, underruns = 0;
    std::ostringstream gapList;
    for (const PlayedAgainstMixed::Gap& gap : match.gaps) {
        gapList << ' ' << gap.frames << '@' << gap.mixedFrame;
        if (gap.mixedFrame >= 44'100) ++lateUnderruns;
        // Silence before the first sound is the boot's, not an underrun.
        if (gap.mixedFrame > start) ++underruns;
    }
    const std::string gaps = gapList.str();
    // The figures of this run, for the README's table.
    std::cout << "under load: underruns " << underruns << " (after the first second " << lateUnderruns
              << "), longest silence inside the music " << longestInnerSilence(played) * 1000 / 44'100
              << " ms, presentations " << reportValue(out, "average_host_presentation_ms") << " ms on average, "
              << reportValue(out, "maximum_host_presentation_ms")
              << " ms at most; silences (frames@mixed frame):" << gaps << '\n';
    EXPECT_LE(lateUnderruns, 1u) << "silences (frames@mixed frame):" << gaps << "\n" << out;
    EXPECT_LT(longestInnerSilence(played), 4'410u) << "silences (frames@mixed frame):" << gaps << "\n" << out;
    // A block of the first half second of sound (later blocks repeat with
    // the tune; these hold the boot sound as well), one that was played in
    // one piece, placed by cross-correlation, is where the walk found it.
    std::size_t at = start;
    const auto gapInside = [&](std::size_t from) {
        return std::any_of(match.gaps.begin(), match.gaps.end(), [&](const PlayedAgainstMixed::Gap& gap) {
            return gap.mixedFrame > from && gap.mixedFrame < from + 2'048;
        });
    };
    while (gapInside(at) && at < start + 44'100 / 2) at += 2'048;
    ASSERT_FALSE(gapInside(at));
    ASSERT_GT(match.matched, at + 2'048);
    const std::vector<std::int32_t> piece(mixed.begin() + static_cast<std::ptrdiff_t>(at),
                                          mixed.begin() + static_cast<std::ptrdiff_t>(at + 2'048));
    EXPECT_EQ(crossCorrelationOffset(played, piece), match.playedIndex[at]);
}

} // namespace
