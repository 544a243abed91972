// The built program on the sample disc: probe runs and their report, the
// load-only mode, the help text, rejected command lines and failing discs.
// Every run gets its own working directory and data root.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ShellTestSupport.hpp"
#include "brackenfold/app/Pacing.hpp"

namespace {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with the arguments in `directory`, standard output and
// standard error going to files (so the program sees them redirected).
RunResult runProgram(const std::vector<std::string>& arguments, const fs::path& directory,
                     const fs::path& home = {}, bool terminal = false) {
    const fs::path outPath = directory / "stdout.txt";
    const fs::path errPath = directory / "stderr.txt";
    std::vector<std::string> argv = {BRACKENFOLD_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(directory.c_str()) != 0) ::_exit(127);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) ::_exit(127);
        if (!home.empty()) {
            ::setenv("HOME", home.c_str(), 1);
            ::unsetenv("XDG_CONFIG_HOME");
        }
        if (terminal) {
            // Output that is neither a file nor a pipe: a character device.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, out);
            ::dup2(null, err);
        }
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    RunResult result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.out = shelltest::readFile(outPath);
    result.err = shelltest::readFile(errPath);
    return result;
}

// The key=value pairs of a report, first value of each key; a line of
// several pairs ("a=1 b=2") gives each pair.
std::map<std::string, std::string> parseReport(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines whose values hold blanks are kept whole under their first key.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string firstKey = line.substr(0, eq);
        if (firstKey == "guest_tty" || firstKey == "guest_stop" || firstKey == "status") {
            values.emplace(firstKey, line.substr(eq + 1));
            continue;
        }
        std::istringstream pairs(line);
        std::string pair;
        while (pairs >> pair) {
            const auto at = pair.find('=');
            if (at != std::string::npos) values.emplace(pair.substr(0, at), pair.substr(at + 1));
        }
    }
    return values;
}

std::uint64_t number(const std::map<std::string, std::string>& report, const std::string& key) {
    const auto it = report.find(key);
    EXPECT_NE(it, report.end()) << "missing " << key;
    return it == report.end() ? 0 : std::stoull(it->second, nullptr, 0);
}

bool hasLine(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l)) {
        if (l == line) return true;
    }
    return false;
}

std::string usageLine() {
    return "Usage: brackenfold --game <path-to-cue> [--probe-guest] [--guest-budget <instructions>] "
           "[--show-frame|--capture-frame] [--run] [--input-config <path>] [--input-trace] [--frame-trace] "
           "[--memory-card <path-to-mcr>] [--data-root <dir>] [--load-quick-save <path-to-qvrs>] "
           "[--frame-capture-trace] [--timing-trace] [--motion-trace] [--debug-overlay] "
           "[--experimental-host-menu|--no-experimental-host-menu] [--window-size <width>x<height>] "
           "[--render-size <width>x<height>] [--presentation-rate <hz>] [--guest-cpu-scale <1-4>] "
           "[--guest-update-rate <multiple of 30, 30-240>] [--retime-motion] [--retime-clock] "
           "[--interpreter-cpu|--cached-recompiler-cpu] [--persistent-framebuffer] "
           "[--cd-read-pacing [drive-speed-multiple]|--no-cd-read-pacing] [--widescreen-cull|--no-widescreen-cull]\n";
}

class EndToEndTest : public ::testing::Test {
protected:
    shelltest::TempDir temp;
    fs::path root() const { return temp.path() / "data"; }

    // A probe of the sample disc.
    RunResult probe(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--game", BRACKENFOLD_SAMPLE_CUE, "--probe-guest", "--data-root",
                                         root().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return runProgram(args, temp.path());
    }
};

// The slice and vertical-blank rules fix the counts: every instruction ran in
// a slice or was credited by the idle skip, each slice is at most 65,536
// instructions and never crosses a vertical blank, and at the default rate a
// blank is due every 564,480 instructions (the last one may still wait for a
// guest callback in flight when the budget ends the run).
void expectConsistentCounts(const std::map<std::string, std::string>& report, std::uint64_t budget) {
    const std::uint64_t executed = number(report, "guest_instructions");
    const std::uint64_t batched = number(report, "guest_batched_instructions");
    const std::uint64_t idle = number(report, "guest_idle_instructions");
    const std::uint64_t batches = number(report, "guest_batch_calls");
    const std::uint64_t vblanks = number(report, "scheduled_vblanks");
    EXPECT_EQ(executed, budget);
    EXPECT_EQ(batched + idle, executed);
    EXPECT_GE(batches, (batched + 65'535) / 65'536 + vblanks);
    EXPECT_LE(batches, batched);
    const std::uint64_t due = (budget - 1) / 564'480;
    EXPECT_LE(vblanks, due);
    EXPECT_GE(vblanks + 1, due);
    // The display area the report derives from the display mode.
    const std::uint64_t mode = number(report, "gpu_display_mode");
    static constexpr std::uint64_t kWidths[4] = {256, 320, 512, 640};
    const std::uint64_t width = (mode & 0x40) ? 368u : kWidths[mode & 3];
    EXPECT_EQ(number(report, "gpu_display_width"), width);
    EXPECT_EQ(number(report, "gpu_display_height"), (mode & 0x04) ? 480u : 240u);
}

TEST_F(EndToEndTest, SampleProbeSpendsItsBudgetAndReports) {
    for (const std::string backend : {"--interpreter-cpu", "--cached-recompiler-cpu", ""}) {
        SCOPED_TRACE(backend);
        std::vector<std::string> extra = {"--guest-budget", "2000000"};
        if (!backend.empty()) extra.push_back(backend);
        const RunResult run = probe(extra);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto report = parseReport(run.out);
        EXPECT_TRUE(hasLine(run.out, "volume=SLUS-07193"));
        const std::string chosen = backend == "--interpreter-cpu"        ? "interpreter"
                                   : backend == "--cached-recompiler-cpu" ? "cached_recompiler"
                                                                          : "native_recompiler";
        EXPECT_TRUE(hasLine(run.out, "cpu_backend=" + chosen));
        EXPECT_TRUE(hasLine(run.out, "renderer=vantoria"));
        EXPECT_TRUE(hasLine(run.out, "experimental_host_menu=enabled"));
        EXPECT_TRUE(hasLine(run.out, "memory_card=" + (root() / "saves" / "SLUS-07193.mcr").string()));
        EXPECT_EQ(fs::file_size(root() / "saves" / "SLUS-07193.mcr"), 131'072u);
        EXPECT_EQ(report.at("guest_tty").rfind("Brackenfold sample disc: hello from the guest", 0), 0u);
        EXPECT_EQ(report.at("guest_stop"), "instruction budget");
        expectConsistentCounts(report, 2'000'000);
        // A probe presents nothing and keeps its frames out of the mailbox.
        EXPECT_EQ(number(report, "frame_mailbox_published"), 0u);
        EXPECT_EQ(number(report, "scheduled_host_presentations"), 0u);
        EXPECT_TRUE(report.count("gpu_status"));
    }
}

TEST_F(EndToEndTest, ASmallBudgetEndsTheProbeExactly) {
    for (const std::uint64_t budget : {1u, 10u, 1000u, 65'537u}) {
        SCOPED_TRACE(budget);
        const RunResult run = probe({"--guest-budget", std::to_string(budget), "--interpreter-cpu"});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto report = parseReport(run.out);
        EXPECT_EQ(report.at("guest_stop"), "instruction budget");
        EXPECT_EQ(number(report, "guest_batched_instructions"), budget);
        expectConsistentCounts(report, budget);
        EXPECT_TRUE(report.count("guest_pc"));
    }
}

// The sample's game loop to its scripted end: frames published, a voice
// keyed on, VSync callbacks through its retail routine.
TEST_F(EndToEndTest, SampleGameLoopDrawsPlaysAndStopsAfterNinetyFrames) {
    const RunResult run = runProgram({"--game", std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue",
                                      "--probe-guest", "--data-root", root().string(), "--guest-budget", "400000000",
                                      "--publication-trace"},
                                     temp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto report = parseReport(run.out);
    EXPECT_EQ(report.at("guest_stop"), "breakpoint");
    EXPECT_GT(number(report, "scheduled_vblanks"), 90u);
    EXPECT_GE(number(report, "scheduled_vsync_callbacks"), 90u);
    // One DrawSync callback per drawn frame, and the sound-transfer callback of
    // the voice upload.
    EXPECT_GE(number(report, "scheduled_gpu_callbacks"), 90u);
    EXPECT_GE(number(report, "scheduled_spu_callbacks"), 1u);
    EXPECT_GE(number(report, "gpu_display_starts"), 90u);
    EXPECT_GT(number(report, "gpu_image_pixels"), 0u);
    EXPECT_NE(run.out.find("spu_voice0 start=0x"), std::string::npos);
    EXPECT_NE(run.err.find("vantoria_publication seq=90 "), std::string::npos);
}

// The high rate and the widescreen culling through the real program: the
// start-up lines, the hooks that go live on the sample, the swap gate opened
// (following the game's level state, or eagerly), and the cadence the game
// then runs at: one published frame per vertical blank at the high rate, one
// per two at 30 Hz, which the game's own frame-rate count confirms, while the
// retimed game clock keeps its retail 30 ticks a second.
TEST_F(EndToEndTest, HighRateAndWidescreenProbesPatchTheGameAndRunAtTheirCadence) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::uint32_t rate;
        bool eager;
        bool cull;
    };
    const std::vector<std::string> retime = {"--retime-motion", "--retime-clock"};
    auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"30 Hz", {}, 30, false, false},
        {"60 Hz following the game", with({"--guest-update-rate", "60"}, retime), 60, false, false},
        {"60 Hz eager", with({"--guest-update-rate", "60", "--eager-high-rate"}, retime), 60, true, false},
        {"90 Hz", with({"--guest-update-rate", "90"}, retime), 90, false, false},
        {"widescreen at 30 Hz", {"--widescreen-cull"}, 30, false, true},
        {"widescreen at 60 Hz", with({"--guest-update-rate", "60", "--widescreen-cull"}, retime), 60, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = probe(with({"--guest-budget", "80000000", "--frame-trace"}, c.args));
        ASSERT_EQ(run.status, 0) << run.err;
        const auto report = parseReport(run.out);
        EXPECT_EQ(report.at("guest_stop"), "instruction budget");
        const bool high = c.rate > 30;

        // Start-up lines.
        const brackenfold::app::PacingProfile profile = brackenfold::app::makePacingProfile(c.rate);
        EXPECT_EQ(hasLine(run.out, "guest_update_rate=" + std::to_string(c.rate) + " vblank_rate=" +
                                       std::to_string(profile.vblankRate) + " retime_divisor=" +
                                       std::to_string(c.rate / 30) + " instructions_per_vblank=" +
                                       std::to_string(profile.instructionsPerVblank)),
                  high)
            << run.out;
        EXPECT_EQ(hasLine(run.out, "guest_cpu_scale=1 sustainable_update_rate=90"), high);
        EXPECT_EQ(hasLine(run.out, "retail_patch=vscallback_swap_gate (eager, including during loads)"), c.eager);
        EXPECT_EQ(hasLine(run.out, "retail_patch=vscallback_swap_gate (high-frequency mode follows the retail Game "
                                   "state; load and transition handlers stay at retail cadence)"),
                  high && !c.eager);
        EXPECT_EQ(run.out.find("warning: "), std::string::npos); // 90 Hz is what scale 1 sustains
        const std::string widescreenLines = "retail_patch=widescreen_block_visibility_limit\n"
                                            "retail_patch=widescreen_block_limit_a\n"
                                            "retail_patch=widescreen_block_limit_b\n"
                                            "retail_patch=widescreen_sphere_limit\n"
                                            "retail_patch=widescreen_model_limit\n"
                                            "retail_patch=widescreen_lower_bounds x17\n"
                                            "widescreen_x_limit=597\n";
        EXPECT_EQ(run.out.find(widescreenLines) != std::string::npos, c.cull) << run.out;
        if (!high && !c.cull) {
            EXPECT_EQ(run.out.find("retail_patch="), std::string::npos);
        }

        // Every hook the sample supports goes live at start: 39 base retime
        // hooks and all 47 fingerprinted ones.
        EXPECT_EQ(hasLine(run.err, "retime_hooks=on boot=39 overlay=47"), high);
        EXPECT_EQ(hasLine(run.err, "retime_hooks_live=86 of 86"), high);
        if (!high) {
            EXPECT_EQ(run.err.find("retime_hooks"), std::string::npos) << run.err;
        }

        // The gate: opened once by publication when following the game.
        EXPECT_EQ(number(report, "swap_gate_unlocks"), high && !c.eager ? 1u : 0u);
        EXPECT_EQ(number(report, "swap_gate_relocks"), 0u);

        // Cadence over the last 30 frames: vertical blanks between
        // publications, and the game clock, which the retime hooks keep at
        // the retail 30 ticks a second whatever the rate (a tick every m-th
        // frame).
        std::vector<std::map<std::string, std::string>> frames;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("gpu_frame_sequence=", 0) == 0) frames.push_back(parseReport(line));
        }
        ASSERT_GT(frames.size(), 40u);
        const std::uint64_t blanksPerFrame = high ? 1 : 2;
        for (std::size_t i = frames.size() - 30; i < frames.size(); ++i) {
            EXPECT_EQ(number(frames[i], "guest_vblank") - number(frames[i - 1], "guest_vblank"), blanksPerFrame)
                << "frame " << i;
            const std::uint64_t ticks = number(frames[i], "retail_game_ticks");
            const std::uint64_t before = number(frames[i - 1], "retail_game_ticks");
            EXPECT_TRUE(ticks == before || ticks == before + 1) << "frame " << i;
        }
        const auto& first = frames[frames.size() - 31];
        const auto& last = frames.back();
        const std::uint64_t blanks = number(last, "guest_vblank") - number(first, "guest_vblank");
        EXPECT_EQ(number(last, "retail_game_ticks") - number(first, "retail_game_ticks"),
                  blanks * 30 / profile.vblankRate);
        const std::uint64_t measured = number(frames.back(), "retail_measured_frame_rate");
        EXPECT_GE(measured + 1, 60 / blanksPerFrame);
        EXPECT_LE(measured, 60 / blanksPerFrame);
    }
}

TEST_F(EndToEndTest, AudioCaptureWritesAWavThatFfprobeReads) {
    const fs::path wav = temp.path() / "capture.wav";
    const RunResult run = probe({"--guest-budget", "2000000", "--audio-capture", wav.string()});
    // 2,000,000 instructions hold three vertical blanks at the default rate.
    ASSERT_EQ(run.status, 0) << run.err;
    const auto report = parseReport(run.out);
    const std::uint64_t frames = number(report, "frames");
    EXPECT_EQ(report.at("audio_capture"), wav.string());
    // 735 frames for every vertical blank at the default 60 Hz blank rate.
    EXPECT_EQ(number(report, "scheduled_vblanks"), 3u);
    EXPECT_EQ(frames, 735 * 3u);
    ASSERT_TRUE(fs::exists(wav));
    EXPECT_EQ(fs::file_size(wav), 44 + 4 * frames);

    const fs::path probeOut = temp.path() / "ffprobe.txt";
    const std::string command = "ffprobe -v error -show_entries stream=sample_rate,channels,sample_fmt,codec_name "
                                "-of default=noprint_wrappers=1 '" + wav.string() + "' > '" + probeOut.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string described = shelltest::readFile(probeOut);
    EXPECT_TRUE(hasLine(described, "codec_name=pcm_s16le")) << described;
    EXPECT_TRUE(hasLine(described, "sample_fmt=s16")) << described;
    EXPECT_TRUE(hasLine(described, "sample_rate=44100")) << described;
    EXPECT_TRUE(hasLine(described, "channels=2")) << described;
}

TEST_F(EndToEndTest, LoadOnlyPrintsTheStartUpReportAndWritesTheDefaultBindings) {
    const RunResult run = runProgram({"--game", BRACKENFOLD_SAMPLE_CUE, "--data-root", root().string()}, temp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(hasLine(run.out, "Brackenfold PC bootstrap"));
    EXPECT_TRUE(hasLine(run.out, "boot=SLUS_071.93"));
    EXPECT_TRUE(hasLine(run.out, "status=retail executable loaded; use --probe-guest for the first execution boundary"));
    EXPECT_EQ(run.out.find("guest_stop"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(root() / "saves"));
    EXPECT_TRUE(fs::is_directory(root() / "logs"));
    EXPECT_EQ(shelltest::readFile(root() / "input.ini"),
              shelltest::readFile(fs::path(BRACKENFOLD_SOURCE_DIR) / "resources" / "input.ini"));

    // An existing bindings file, even an empty one, is never replaced.
    shelltest::writeFile(root() / "input.ini", "");
    ASSERT_EQ(runProgram({"--game", BRACKENFOLD_SAMPLE_CUE, "--data-root", root().string()}, temp.path()).status, 0);
    EXPECT_EQ(fs::file_size(root() / "input.ini"), 0u);
}

TEST_F(EndToEndTest, AStartWithoutArgumentsWritesTheLogFile) {
    const fs::path home = temp.path() / "home";
    const fs::path log = home / "Documents" / "Brackenfold" / "logs" / "brackenfold.log";
    fs::create_directories(home / "Documents");
    for (int start = 0; start < 2; ++start) {
        const RunResult run = runProgram({}, temp.path(), home, true);
        EXPECT_EQ(run.status, 1); // no launcher in this build
        const std::string text = shelltest::readFile(log);
        EXPECT_EQ(text.rfind("=== brackenfold log ", 0), 0u) << text;
        // Truncated at each start: one header line and the error line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
        EXPECT_NE(text.find("brackenfold: error: "), std::string::npos) << text;
    }
    // Redirected output is left alone: no log is touched.
    fs::remove(log);
    const RunResult run = runProgram({}, temp.path(), home);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(run.status, 1);
}

TEST_F(EndToEndTest, HelpAndRejectedCommandLines) {
    const RunResult help = runProgram({"--help"}, temp.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usageLine());
    EXPECT_TRUE(help.err.empty());

    const std::vector<std::vector<std::string>> rejected = {
        {"--help", "--run"},
        {"--no-such-option"},
        {"--game", BRACKENFOLD_SAMPLE_CUE, "--guest-budget", "12"}, // a budget needs --probe-guest
        {"--game", BRACKENFOLD_SAMPLE_CUE, "--probe-guest", "--guest-budget", "lots"},
    };
    for (const auto& args : rejected) {
        SCOPED_TRACE(args.back());
        const RunResult run = runProgram(args, temp.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, usageLine());
    }
}

TEST_F(EndToEndTest, FailuresEndWithStatusOneAndOneErrorLine) {
    {
        const fs::path missing = temp.path() / "missing.cue";
        const RunResult failed = runProgram({"--game", missing.string(), "--data-root", root().string()}, temp.path());
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err, "brackenfold: error: Cannot open CUE file: " + missing.string() + "\n");
    }
    {
        // The same disc with one byte of the boot executable changed.
        const fs::path sample(BRACKENFOLD_SAMPLE_CUE);
        const fs::path cue = temp.path() / "changed.cue";
        const fs::path bin = temp.path() / "brackenfold-sample.bin";
        fs::copy_file(sample, cue);
        fs::copy_file(sample.parent_path() / "brackenfold-sample.bin", bin);
        std::string image = shelltest::readFile(bin);
        const auto header = image.find("PS-X EXE");
        ASSERT_NE(header, std::string::npos);
        image[header + 2352] = static_cast<char>(image[header + 2352] ^ 0x01); // first byte of the text
        std::ofstream(bin, std::ios::binary | std::ios::trunc) << image;
        const RunResult run = runProgram({"--game", cue.string(), "--data-root", root().string(), "--probe-guest"},
                                         temp.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("brackenfold: error: Unsupported game revision (volume=SLUS-07193, boot=SLUS_071.93, "
                                "executable_sha256=",
                                0),
                  0u)
            << run.err;
        EXPECT_EQ(run.out.find("guest_stop"), std::string::npos);
    }
}

} // namespace
