#pragma once

// OpenAL Soft reads its configuration once per process, so a test that needs
// a configuration of its own runs its case in a child copy of the test
// program: the child runs one disabled scenario with ALSOFT_CONF naming a
// file in a temporary folder (never beside the program). The "wave" driver
// writes what the device plays into "out.wav" there, bit-exact for 16-bit
// stereo at 44,100 Hz with dithering and the limiter off; an unknown driver
// name leaves no device at all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace openaltest {

struct ChildResult {
    int status = -1;
    std::string output;
};

// Runs `<suite>.DISABLED_<name>` of this program in a child whose OpenAL
// Soft uses `driver`; `dirVariable` tells the child the folder `dir`.
inline ChildResult runScenario(const std::string& suite, const std::string& name, const std::string& driver,
                               const std::filesystem::path& dir, const char* dirVariable) {
    namespace fs = std::filesystem;
    const fs::path conf = dir / "alsoft.conf";
    {
        std::ofstream out(conf);
        out << "[general]\ndrivers=" << driver
            << "\nfrequency=44100\nchannels=stereo\nsample-type=int16\ndither=false\n"
               "output-limiter=false\nhrtf=false\n\n[wave]\nfile="
            << (dir / "out.wav").string() << "\n";
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ALSOFT_", 0) == 0 || entry.rfind("GTEST_", 0) == 0 || entry.rfind(dirVariable, 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("ALSOFT_CONF=" + conf.string());
    env.push_back("ALSOFT_DRIVERS=" + driver);
    env.push_back(std::string(dirVariable) + "=" + dir.string());
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=" + suite + ".DISABLED_" + name,
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string log = (dir / "child.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ChildResult result;
    if (rc != 0) {
        result.output = std::string("posix_spawn failed: ") + std::strerror(rc);
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(log, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    result.output = text.str();
    return result;
}

// Fails the calling test unless the scenario ran and passed; returns what the
// child printed.
inline std::string expectScenarioPasses(const std::string& suite, const std::string& name, const std::string& driver,
                                        const std::filesystem::path& dir, const char* dirVariable) {
    const ChildResult r = runScenario(suite, name, driver, dir, dirVariable);
    EXPECT_EQ(r.status, 0) << r.output;
    // A scenario that found no test folder would pass by skipping.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("SKIPPED"), std::string::npos) << r.output;
    return r.output;
}

// The parent side's fixture: a temporary folder for the child's
// configuration, its WAV file and its log, removed after the test.
class ScenarioFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "brackenfold-openal-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path dir_;
};

} // namespace openaltest
