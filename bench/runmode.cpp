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
// - the report's rows 34 to 37 (audio output, presentations, mailbox, times).
// The scenario discs stop the game after 30 and after 600 frames (1 s and
// 20 s of guest time); the underruns after the first second are the long
// run's count less the short run's. Each case runs once on the machine as it
// is and once with eight processes of its own spinning beside the program.

#include <benchmark/benchmark.h>

#include "support/BusyProcesses.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

Run runProgram(const std::string& cue, const fs::path& directory) {
    fs::create_directories(directory / "root");
    const fs::path outPath = directory / "stdout.txt", errPath = directory / "stderr.txt";
    std::vector<std::string> argv = {BRACKENFOLD_EXECUTABLE,
                                     "--game",
                                     cue,
                                     "--data-root",
                                     (directory / "root").string(),
                                     "--run",
                                     "--interpreter-cpu",
                                     "--window-size",
                                     "1280x720",
                                     "--render-size",
                                     "1280x720"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (::chdir(directory.c_str()) != 0) ::_exit(127);
        ::setenv("ALSOFT_DRIVERS", "null", 1);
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

// The report's rows 34 to 37, as printed.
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

// The argument: busy processes spinning beside the program while it runs.
void BM_RunModeSampleInterpreter(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display (tests/support/run-with-xvfb)");
        return;
    }
    const BusyProcesses load(state.range(0));
    const fs::path directory = fs::temp_directory_path() / ("brackenfold-bench-runmode-" + std::to_string(::getpid()));
    Run shortRun, longRun;
    for (auto _ : state) {
        shortRun = runProgram(std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-30.cue", directory / "short");
        longRun = runProgram(std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-600.cue", directory / "long");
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
    std::cerr << "report rows 34-37 of the 600-frame run:\n" << presentationRows(longRun.out);
}

BENCHMARK(BM_RunModeSampleInterpreter)
    ->ArgName("busy_processes")
    ->Arg(0)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
