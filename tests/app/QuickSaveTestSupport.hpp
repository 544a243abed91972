#pragma once

// Shared by the quick-save tests: a probe session of the sample disc built in
// the test's own process, the built program run as a child, and the report's
// key=value pairs.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ShellTestSupport.hpp"
#include "brackenfold/app/GameLoader.hpp"
#include "brackenfold/app/LoadedGame.hpp"
#include "brackenfold/app/Options.hpp"
#include "brackenfold/app/Session.hpp"

namespace qsavetest {

namespace fs = std::filesystem;
using namespace brackenfold;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program in `directory` with standard output and error going to files.
inline RunResult runProgram(const std::vector<std::string>& arguments, const fs::path& directory) {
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

// Every key=value pair of a report; a key seen twice keeps its first value.
inline std::map<std::string, std::string> reportPairs(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string first = line.substr(0, eq);
        if (first == "guest_tty" || first == "guest_stop" || first.rfind("guest_code", 0) == 0) {
            values.emplace(first, line.substr(eq + 1));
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

// The sample disc loaded once per process (every probe starts from it).
inline app::LoadedGame& sampleGame() {
    static app::LoadedGame game = [] {
        std::ostringstream ignored;
        return app::loadGame(BRACKENFOLD_SAMPLE_CUE, ignored);
    }();
    return game;
}

// Probe options for the sample with a data root of its own.
inline app::Options probeOptions(const fs::path& root) {
    app::Options o;
    o.game = BRACKENFOLD_SAMPLE_CUE;
    o.probe_guest = true;
    o.data_root = root;
    fs::create_directories(root / "saves");
    return o;
}

// A session of the sample in this process; out and err collect its lines.
struct SampleSession {
    std::ostringstream out;
    std::ostringstream err;
    std::unique_ptr<app::GuestSession> session;

    explicit SampleSession(const app::Options& options) {
        app::LoadedGame& game = sampleGame();
        session = std::make_unique<app::GuestSession>(options, &game.disc, game.executable, out, err);
        session->setExecutableDigest(game.executableSha256);
    }
    app::GuestSession* operator->() { return session.get(); }
};

} // namespace qsavetest
