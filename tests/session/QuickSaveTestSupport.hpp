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

#include <unistd.h>

#include "support/ShellTestSupport.hpp"
#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/session/LoadedGame.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Session.hpp"

namespace qsavetest {

namespace fs = std::filesystem;
using namespace brackenfold;

using shelltest::runProgram;
using shelltest::RunResult;

// Every key=value pair of a report; a key seen twice keeps its first value.
inline std::map<std::string, std::string> reportPairs(const std::string& text) {
    return shelltest::reportPairs(text, [](const std::string& key) {
        return key == "guest_tty" || key == "guest_stop" || key.rfind("guest_code", 0) == 0;
    });
}

using shelltest::sampleGame;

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

    // The session keeps a reference to `options` (tests change its budget
    // between runs): it must outlive the session.
    explicit SampleSession(const app::Options& options) {
        app::LoadedGame& game = sampleGame();
        session = std::make_unique<app::GuestSession>(options, &game.disc, game.executable, out, err);
        session->setExecutableDigest(game.executableSha256);
    }
    explicit SampleSession(const app::Options&& options) = delete;
    app::GuestSession* operator->() { return session.get(); }
};

} // namespace qsavetest
