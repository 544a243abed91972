#pragma once

// Small helpers for the shell tests: a temporary folder removed at the end,
// file writing, a fixed screen size for the duration of a test, the built
// program run as a child and the key=value pairs of its report.

#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/session/LoadedGame.hpp"
#include "brackenfold/platform/ScreenSize.hpp"
#include "support/TestFiles.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace shelltest {

using brackenfold::test::TempDir;

inline void writeFile(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of a program's output, without their line ends.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of `text` that begin with `prefix`, in order.
inline std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : linesOf(text))
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

// Replaces the screen-size provider while in scope.
class FixedScreen {
public:
    explicit FixedScreen(std::optional<brackenfold::platform::ScreenSize> size) {
        brackenfold::platform::setScreenSizeProvider([size] { return size; });
    }
    ~FixedScreen() { brackenfold::platform::setScreenSizeProvider({}); }
    FixedScreen(const FixedScreen&) = delete;
    FixedScreen& operator=(const FixedScreen&) = delete;
};

// In a forked child about to run the program on a display: under the
// sanitizers the graphics stack's process-lifetime allocations are not the
// program's leaks, and Mesa unloads its software driver with the last
// context, after which its allocations come from a module no suppression can
// name; a preloaded driver is never unloaded.
inline void prepareGraphicsChild() {
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const std::string suppressions = std::string("suppressions=") + BRACKENFOLD_SOURCE_DIR +
                                     "/tests/support/lsan-graphics.supp " + (lsan != nullptr ? lsan : "");
    ::setenv("LSAN_OPTIONS", suppressions.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    for (const char* driver : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib64/dri/swrast_dri.so"}) {
        if (::access(driver, R_OK) == 0) {
            ::setenv("LD_PRELOAD", driver, 1);
            const char* asan = std::getenv("ASAN_OPTIONS");
            const std::string options = std::string("verify_asan_link_order=0 ") + (asan != nullptr ? asan : "");
            ::setenv("ASAN_OPTIONS", options.c_str(), 1);
            break;
        }
    }
#endif
}

struct RunResult {
    int status = -1; // -1: killed (e.g. it hung) or did not exit normally
    std::string out;
    std::string err;
};

// What a run changes in the child before the program starts.
struct RunOptions {
    std::vector<std::string> unset;                       // variables removed
    std::vector<std::pair<std::string, std::string>> set; // variables set
    std::vector<std::string> wrapper;                     // commands run in front of the program
    bool terminal = false;                                // output to a character device
    bool errorToFile = false;                             // with terminal: standard error still to "stderr.txt"
    std::string standardOutput;                           // a device for standard output instead ("/dev/full")
    bool closeStandardOutput = false;                     // started with descriptor 1 closed
    unsigned timeoutSeconds = 0;                          // killed after this long; 0: no limit
};

// Commands to put in front of the program (RunOptions::wrapper) so that it
// runs with `folder` a small tmpfs of its own, filled before it starts: a
// full file system, not a device that refuses everything. With
// `standardOutputThere`, standard output goes to a file in it. Empty when no
// private tmpfs can be mounted here (that needs root and a system allowing
// new mount namespaces); the mount ends with the run, `folder` stays empty.
inline std::vector<std::string> fullFileSystemWrapper(const std::filesystem::path& folder, bool standardOutputThere) {
    const std::string check = "unshare -m --propagation private mount -t tmpfs -o size=4k brackenfold-check '" +
                              folder.string() + "' >/dev/null 2>&1";
    if (folder.string().find('\'') != std::string::npos || std::system(check.c_str()) != 0) return {};
    return {"/usr/bin/env",
            "FULL=" + folder.string(),
            "unshare",
            "-m",
            "--propagation",
            "private",
            "sh",
            "-c",
            std::string("mount -t tmpfs -o size=64k brackenfold-full \"$FULL\" || exit 125; "
                        "cat /dev/zero >\"$FULL/fill\" 2>/dev/null; exec \"$0\" \"$@\"") +
                (standardOutputThere ? " >\"$FULL/out\"" : "")};
}

#ifdef BRACKENFOLD_EXECUTABLE
// Runs the program with the arguments in `directory`, standard output and
// standard error going to "stdout.txt" and "stderr.txt" there (so the program
// sees them redirected).
inline RunResult runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& directory,
                            const RunOptions& options = {}) {
    const std::filesystem::path outPath = directory / "stdout.txt";
    const std::filesystem::path errPath = directory / "stderr.txt";
    std::vector<std::string> argv = options.wrapper;
    argv.push_back(BRACKENFOLD_EXECUTABLE);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(directory.c_str()) != 0) ::_exit(127);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) ::_exit(127);
        for (const std::string& name : options.unset) ::unsetenv(name.c_str());
        for (const auto& [name, value] : options.set) ::setenv(name.c_str(), value.c_str(), 1);
        if (options.terminal) {
            // Output that is neither a file nor a pipe: a character device.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, out);
            if (!options.errorToFile) ::dup2(null, err);
        }
        if (!options.standardOutput.empty()) {
            const int device = ::open(options.standardOutput.c_str(), O_WRONLY);
            if (device < 0) ::_exit(127);
            ::dup2(device, out);
        }
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (options.closeStandardOutput) ::close(1);
        if (options.timeoutSeconds != 0) ::alarm(options.timeoutSeconds);
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    RunResult result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}
#endif

// The key=value pairs of a report, first value of each key; a line of
// several pairs ("a=1 b=2") gives each pair. A line whose first key passes
// `wholeLine` (its value holds blanks) is kept whole under that key.
inline std::map<std::string, std::string> reportPairs(const std::string& text,
                                                      const std::function<bool(const std::string&)>& wholeLine) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string firstKey = line.substr(0, eq);
        if (wholeLine(firstKey)) {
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

#ifdef BRACKENFOLD_SAMPLE_CUE
// The sample disc, loaded once per process (its start-up report goes nowhere).
inline brackenfold::app::LoadedGame& sampleGame() {
    static brackenfold::app::LoadedGame game = [] {
        std::ostringstream report;
        return brackenfold::app::loadGame(BRACKENFOLD_SAMPLE_CUE, report);
    }();
    return game;
}
#endif

} // namespace shelltest
