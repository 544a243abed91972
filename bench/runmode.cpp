// The real program playing the sample in run mode, measured from outside:
// run it on a display with no sound card, e.g.
//   tests/support/run-with-xvfb build/bench/bench_runmode
// Each case starts "brackenfold --game <test disc> --run --interpreter-cpu"
// with OpenAL Soft's null driver (real-time playback to nowhere) and reads:
// - guest speed: the report's scheduled_vblanks over the wall time from the
//   start-up line "presentation_rate=" (printed just before the guest thread
//   starts) to the end of the program; 60 a second is real time;
// - the main thread's CPU time over the same interval (from /proc, sampled
//   until the program ends): the loop sleeps between its deadlines;
// - the report's run-mode lines: the audio output, the presentations, the
//   frame mailbox and the presentation times.
// The scenario discs stop the game after 30 and after 600 frames (1 s and
// 20 s of guest time); the underruns after the first second are the long
// run's count less the short run's. Each case runs once on the machine as it
// is and once with eight processes of its own spinning beside the program.
//
// Whether the music holds on a busy machine: the 600-frame run with the
// default back-end, OpenAL Soft's wave driver as the sound card (it writes
// what it plays, in real time, silence wherever the output ran dry) and
// "--audio-capture" (what the guest mixed). The played sound is walked
// against the mix (tests/app/RunModeSound.hpp): the silences put in between
// are the underruns; with the longest silence inside the music, the ring's
// drops and the output's refused blocks, and the machine's load average when
// the run began.
//
// Whether the sound holds around the movie on a busy desktop: see
// BM_RunModeSoundAroundTheMovie below.

#include <benchmark/benchmark.h>

#include "app/RunModeSound.hpp"
#include "support/BusyProcesses.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each case once on the machine as it is and once with eight busy processes
// beside the program, timed by the case itself in seconds.
void onceIdleAndBusy(benchmark::internal::Benchmark* b) {
    b->ArgName("busy_processes")->Arg(0)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Clock ticks of user plus system time of one thread of a process.
long threadTicks(pid_t pid, pid_t tid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields after the name: state is the 3rd of the line; utime the 14th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Clock ticks of every thread of a process.
long processTicks(pid_t pid) {
    long total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const long t = threadTicks(pid, static_cast<pid_t>(std::stol(entry.path().filename().string())));
        if (t > 0) total += t;
    }
    return total;
}

struct Run {
    int status = -1;
    double guestSeconds = 0; // from the start-up line to the end
    long mainTicks = 0, allTicks = 0;
    std::string out, err;
};

// `extra` follows the run-mode arguments; with `alsoftConf` OpenAL Soft reads
// that configuration instead of playing to its null driver.
Run runProgram(const std::string& cue, const fs::path& directory, const std::vector<std::string>& extra,
               const fs::path& alsoftConf = {}) {
    fs::create_directories(directory / "root");
    const fs::path outPath = directory / "stdout.txt", errPath = directory / "stderr.txt";
    std::vector<std::string> argv = {BRACKENFOLD_EXECUTABLE,        "--game", cue, "--data-root",
                                     (directory / "root").string(), "--run"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (::chdir(directory.c_str()) != 0) ::_exit(127);
        if (alsoftConf.empty()) {
            ::setenv("ALSOFT_DRIVERS", "null", 1);
        } else {
            ::setenv("ALSOFT_CONF", alsoftConf.c_str(), 1);
        }
        ::setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    Run run;
    std::optional<Clock::time_point> started;
    long mainTicks = 0, allTicks = 0, mainAtStart = 0;
    const auto limit = Clock::now() + std::chrono::minutes(5);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        const long m = threadTicks(pid, pid), a = processTicks(pid);
        if (m >= 0) mainTicks = m;
        if (a > 0) allTicks = a;
        if (!started && readFile(outPath).find("presentation_rate=") != std::string::npos) {
            started = Clock::now();
            mainAtStart = mainTicks;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (started) run.guestSeconds = std::chrono::duration<double>(Clock::now() - *started).count();
    run.mainTicks = mainTicks - mainAtStart;
    run.allTicks = allTicks;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

double reportNumber(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key + "=");
    if (at == std::string::npos) return -1;
    return std::strtod(text.c_str() + at + key.size() + 1, nullptr);
}

// The report's audio, presentation and mailbox lines, as printed.
std::string presentationRows(const std::string& out) {
    std::string rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        for (const char* key : {"audio_device=", "scheduled_host_presentations=", "full_host_presentations=",
                                "repeated_host_presentations=", "dropped_host_presentations=", "frame_mailbox_",
                                "average_host_presentation_ms=", "maximum_host_presentation_ms="}) {
            if (line.rfind(key, 0) == 0) {
                rows += line + "\n";
                break;
            }
        }
    }
    return rows;
}

using brackenfold::test::BusyProcesses;

// Run mode needs a display: without one the case is skipped, saying so.
bool hasDisplay(benchmark::State& state) {
    if (std::getenv("DISPLAY") != nullptr) return true;
    state.SkipWithError("needs a display (tests/support/run-with-xvfb)");
    return false;
}

// A new folder of this process's own in the temporary folder; the case
// removes it when it ends.
fs::path scratchFolder(const std::string& name) {
    const fs::path directory =
        fs::temp_directory_path() / ("brackenfold-bench-runmode-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    return directory;
}

// The argument: busy processes spinning beside the program while it runs.
void BM_RunModeSampleInterpreter(benchmark::State& state) {
    if (!hasDisplay(state)) return;
    const BusyProcesses load(state.range(0));
    const fs::path directory = fs::temp_directory_path() / ("brackenfold-bench-runmode-" + std::to_string(::getpid()));
    Run shortRun, longRun;
    for (auto _ : state) {
        const std::vector<std::string> extra = {"--interpreter-cpu", "--window-size", "1280x720", "--render-size",
                                                "1280x720"};
        shortRun =
            runProgram(std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-30.cue", directory / "short", extra);
        longRun =
            runProgram(std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-600.cue", directory / "long", extra);
        state.SetIterationTime(longRun.guestSeconds);
    }
    fs::remove_all(directory);
    if (shortRun.status != 0 || longRun.status != 0 || longRun.guestSeconds <= 0) {
        state.SkipWithError(("the program failed: " + shortRun.err + longRun.err).c_str());
        return;
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double vblanks = reportNumber(longRun.out, "scheduled_vblanks");
    state.counters["vblanks"] = vblanks;
    state.counters["vblanks_per_s"] = vblanks / longRun.guestSeconds;
    state.counters["speed_vs_real_time"] = vblanks / 60.0 / longRun.guestSeconds;
    state.counters["main_thread_cpu_pct"] = 100.0 * longRun.mainTicks / ticks / longRun.guestSeconds;
    state.counters["process_cpu_s"] = longRun.allTicks / ticks;
    state.counters["starved_first_s"] = reportNumber(shortRun.out, "audio_starved");
    state.counters["starved_after_first_s"] =
        reportNumber(longRun.out, "audio_starved") - reportNumber(shortRun.out, "audio_starved");
    state.counters["ring_dropped"] = reportNumber(longRun.out, "audio_ring_dropped");
    state.counters["dropped_presentations"] = reportNumber(longRun.out, "dropped_host_presentations");
    state.counters["avg_present_ms"] = reportNumber(longRun.out, "average_host_presentation_ms");
    state.counters["max_present_ms"] = reportNumber(longRun.out, "maximum_host_presentation_ms");
    std::cerr << "audio, presentation and mailbox lines of the 600-frame run:\n" << presentationRows(longRun.out);
}

BENCHMARK(BM_RunModeSampleInterpreter)->Apply(onceIdleAndBusy);

// The machine's load average over the last minute.
double loadAverage() {
    double load = -1;
    std::istringstream(readFile("/proc/loadavg")) >> load;
    return load;
}

// An OpenAL Soft configuration in `directory` whose wave driver writes what
// it plays (bit-exact 16-bit stereo at 44,100 Hz) to `played`.
fs::path writeWaveDriverConfig(const fs::path& directory, const fs::path& played) {
    const fs::path conf = directory / "alsoft.conf";
    std::ofstream(conf) << "[general]\ndrivers=wave\nfrequency=44100\nchannels=stereo\nsample-type=int16\n"
                           "dither=false\noutput-limiter=false\nhrtf=false\n[wave]\nfile="
                        << played.string() << "\n";
    return conf;
}

// The argument: busy processes spinning beside the program while it runs.
void BM_RunModeMusicHolds(benchmark::State& state) {
    if (!hasDisplay(state)) return;
    const fs::path directory = scratchFolder("music");
    const fs::path played = directory / "played.wav", mixed = directory / "mixed.wav";
    const fs::path conf = writeWaveDriverConfig(directory, played);
    const double loadBefore = loadAverage();
    Run run;
    {
        const BusyProcesses load(state.range(0));
        for (auto _ : state) {
            run = runProgram(
                std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-600.cue", directory / "run",
                {"--window-size", "640x480", "--render-size", "640x480", "--audio-capture", mixed.string()}, conf);
            state.SetIterationTime(run.guestSeconds);
        }
    }
    const std::vector<std::int32_t> playedFrames = runmode::stereoFrames(soundframes::wavValues(played));
    const std::vector<std::int32_t> mixedFrames = runmode::stereoFrames(soundframes::wavValues(mixed));
    fs::remove_all(directory);
    if (run.status != 0 || mixedFrames.empty()) {
        state.SkipWithError(("the program failed: " + run.err).c_str());
        return;
    }
    const runmode::PlayedAgainstMixed match = runmode::matchPlayed(playedFrames, mixedFrames);
    const std::size_t start = runmode::firstSounding(mixedFrames);
    std::size_t underruns = 0, lateUnderruns = 0;
    for (const runmode::PlayedAgainstMixed::Gap& gap : match.gaps) {
        // Silence before the first sound is the boot's, not an underrun.
        if (gap.mixedFrame > start) ++underruns;
        if (gap.mixedFrame >= 44'100) ++lateUnderruns;
    }
    state.counters["load_1min_before"] = loadBefore;
    state.counters["load_1min_after"] = loadAverage();
    state.counters["underruns"] = static_cast<double>(underruns);
    state.counters["underruns_after_first_s"] = static_cast<double>(lateUnderruns);
    state.counters["longest_silence_ms"] =
        static_cast<double>(runmode::longestInnerSilence(playedFrames)) * 1000.0 / 44'100.0;
    state.counters["mixed_frames_played_pct"] =
        100.0 * static_cast<double>(match.matched) / static_cast<double>(mixedFrames.size());
    state.counters["foreign_sound"] = match.foreign ? 1 : 0;
    state.counters["ring_dropped"] = reportNumber(run.out, "audio_ring_dropped");
    state.counters["dropped_submissions"] = reportNumber(run.out, "audio_dropped_submissions");
    state.counters["avg_present_ms"] = reportNumber(run.out, "average_host_presentation_ms");
    state.counters["max_present_ms"] = reportNumber(run.out, "maximum_host_presentation_ms");
}

BENCHMARK(BM_RunModeMusicHolds)->Apply(onceIdleAndBusy);

// Silences of at least `minimum` frames between the first and the last
// frame that is not silent: how many, and the longest.
struct Silences {
    std::size_t count = 0, longest = 0;
};
Silences innerSilences(const std::vector<std::int32_t>& frames, std::size_t minimum) {
    Silences s;
    std::size_t run = 0;
    bool started = false;
    for (const std::int32_t f : frames) {
        if (f == 0) {
            ++run;
            continue;
        }
        if (started && run >= minimum) ++s.count;
        if (started) s.longest = std::max(s.longest, run);
        started = true;
        run = 0;
    }
    return s;
}

std::vector<std::int32_t> slice(const std::vector<std::int32_t>& frames, std::size_t begin, std::size_t end) {
    end = std::min(end, frames.size());
    begin = std::min(begin, end);
    return {frames.begin() + static_cast<std::ptrdiff_t>(begin), frames.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Beside nothing, and beside busy processes twice the machine's cores in
// number (as a parallel build keeps a desktop busy).
void idleAndTwiceTheCores(benchmark::internal::Benchmark* b) {
    b->ArgName("busy_processes")
        ->Arg(0)
        ->Arg(2 * ::sysconf(_SC_NPROCESSORS_ONLN))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
}

// The sample's sound around its movie on a busy desktop: three runs of the
// disc that plays the movie (and stops the game 90 frames after it), with
// OpenAL Soft's wave driver as the sound card. In each, the silences of
// 100 ms or more in what was played: from the game's first sound through the
// fade to the movie (up to a quarter second before the movie's tone), in the
// movie's tone, and from the tone's end through the tune to the last sound.
void BM_RunModeSoundAroundTheMovie(benchmark::State& state) {
    if (!hasDisplay(state)) return;
    const fs::path directory = scratchFolder("movie");
    const fs::path played = directory / "played.wav";
    const fs::path conf = writeWaveDriverConfig(directory, played);
    constexpr std::size_t kHundredMs = 4'410;
    constexpr std::size_t kQuarter = 44'100 / 4;
    state.counters["load_1min_before"] = loadAverage();
    double seconds = 0;
    std::string failure;
    std::size_t runsWithSilences = 0;
    {
        const BusyProcesses load(state.range(0));
        for (auto _ : state) {
            for (int r = 1; r <= 3 && failure.empty(); ++r) {
                fs::remove(played);
                const Run run =
                    runProgram(std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue", directory / "run",
                               {"--window-size", "640x480", "--render-size", "640x480"}, conf);
                seconds += run.guestSeconds;
                const std::vector<std::int16_t> values = soundframes::wavValues(played);
                const runmode::FrameSpan tone = runmode::movieToneExtent(values);
                const std::vector<std::int32_t> frames = runmode::stereoFrames(values);
                if (run.status != 0 || tone.end == 0) {
                    failure = "run " + std::to_string(r) + ": status " + std::to_string(run.status) +
                              (tone.end == 0 ? ", no movie tone; " : "; ") + run.err;
                    break;
                }
                const std::size_t first = runmode::firstSounding(frames);
                const Silences before =
                    innerSilences(slice(frames, first, tone.begin > kQuarter ? tone.begin - kQuarter : 0), kHundredMs);
                const Silences movie = innerSilences(slice(frames, tone.begin, tone.end), kHundredMs);
                const Silences after = innerSilences(slice(frames, tone.end, frames.size()), kHundredMs);
                const std::string n = "run" + std::to_string(r) + "_";
                state.counters[n + "silences_before_movie"] = static_cast<double>(before.count);
                state.counters[n + "silences_in_movie"] = static_cast<double>(movie.count);
                state.counters[n + "silences_after_movie"] = static_cast<double>(after.count);
                state.counters[n + "longest_silence_ms"] =
                    static_cast<double>(std::max({before.longest, movie.longest, after.longest})) * 1000.0 / 44'100.0;
                if (before.count + movie.count + after.count != 0) ++runsWithSilences;
            }
            state.SetIterationTime(seconds);
        }
    }
    state.counters["load_1min_after"] = loadAverage();
    fs::remove_all(directory);
    if (!failure.empty()) {
        state.SkipWithError(("the program failed: " + failure).c_str());
        return;
    }
    state.counters["runs_with_silences"] = static_cast<double>(runsWithSilences);
}

BENCHMARK(BM_RunModeSoundAroundTheMovie)->Apply(idleAndTwiceTheCores);

} // namespace

BENCHMARK_MAIN();
