// The built program refuses, at start-up and with one clear error line,
// inputs that would otherwise hang it, grow without bound or be found only
// after the whole run: a cue sheet that is a FIFO or a device, a memory card
// held by another copy, an audio capture path that cannot be written. A
// settings file that is not a regular file is skipped with a warning.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ShellTestSupport.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    int status = -1; // -1: killed (it hung) or did not exit normally
    std::string out;
    std::string err;
};

// The program in `directory`, its output in files; a run that has not ended
// after 60 seconds is killed, so a hang fails the test instead of stalling it.
ProgramRun runProgram(const std::vector<std::string>& arguments, const fs::path& directory) {
    const fs::path outPath = directory / "stdout.txt";
    const fs::path errPath = directory / "stderr.txt";
    std::vector<std::string> argv = {BRACKENFOLD_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::chdir(directory.c_str()) != 0) ::_exit(127);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::alarm(60);
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ProgramRun run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = shelltest::readFile(outPath);
    run.err = shelltest::readFile(errPath);
    return run;
}

class StartUpRefusalTest : public ::testing::Test {
protected:
    shelltest::TempDir temp;
    fs::path root() const { return temp.path() / "data"; }
    ProgramRun probe(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--game", BRACKENFOLD_SAMPLE_CUE, "--probe-guest"};
        args.insert(args.end(), {"--guest-budget", "200000", "--data-root", root().string()});
        args.insert(args.end(), extra.begin(), extra.end());
        return runProgram(args, temp.path());
    }
};

TEST_F(StartUpRefusalTest, CueSheetThatIsNotARegularFileIsRefusedAtOnce) {
    const fs::path fifo = temp.path() / "game.cue";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& cue : {fs::path("/dev/zero"), fifo}) {
        const ProgramRun run = runProgram({"--game", cue.string(), "--data-root", root().string()}, temp.path());
        EXPECT_EQ(run.status, 1) << cue;
        EXPECT_EQ(run.err, "brackenfold: error: CUE file is not a regular file: " + cue.string() + "\n");
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(StartUpRefusalTest, MemoryCardHeldByAnotherCopyEndsTheStart) {
    const fs::path card = temp.path() / "card.mcr";
    std::optional<brackenfold::psx::MemoryCardImage> held(std::in_place, card.string());
    const ProgramRun busy = probe({"--memory-card", card.string()});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err,
              "brackenfold: error: memory card is in use by another copy of the program: " + card.string() + "\n");
    EXPECT_EQ(busy.out.find("guest_stop"), std::string::npos) << "the guest must not run";

    held.reset();
    const ProgramRun free = probe({"--memory-card", card.string()});
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_NE(free.out.find("memory_card=" + card.string()), std::string::npos);
}

TEST_F(StartUpRefusalTest, UnwritableAudioCaptureFailsBeforeTheGuestRuns) {
    struct Case {
        const char* label;
        fs::path path;
    };
    fs::create_directory(temp.path() / "folder.wav");
    const Case cases[] = {
        {"missing folder", temp.path() / "missing" / "capture.wav"},
        {"a folder in the file's place", temp.path() / "folder.wav"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = probe({"--audio-capture", c.path.string()});
        EXPECT_EQ(run.status, 1) << c.label;
        EXPECT_EQ(run.err, "brackenfold: error: unable to write audio capture: " + c.path.string() + "\n") << c.label;
        EXPECT_EQ(run.out.find("cpu_backend="), std::string::npos) << c.label << ": set-up must stop first";
        EXPECT_EQ(run.out.find("guest_stop"), std::string::npos) << c.label;
    }
}

TEST_F(StartUpRefusalTest, SettingsFileThatIsAFifoIsSkippedWithAWarning) {
    fs::create_directories(root());
    const fs::path settings = root() / "brackenfold.ini";
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    const ProgramRun run = runProgram({"--game", BRACKENFOLD_SAMPLE_CUE, "--data-root", root().string()}, temp.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "brackenfold: settings file is not a regular file: " + settings.string() + "; it is ignored\n");
    EXPECT_NE(run.out.find("volume=SLUS-07193"), std::string::npos);
}

} // namespace
