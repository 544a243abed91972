// The launcher in the built program with the desktop's own pieces: folder
// pickers are scripts this test writes on PATH (a fake zenity or kdialog
// that records its arguments and prints a chosen folder, or fails as
// Cancel), and the warning boxes are SDL's, shown on an Xvfb display that the
// suite starts and answered with real key events (xdotool, XTEST). Where no
// display is given, a box cannot be shown and counts as Cancel.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LauncherTestSupport.hpp"
#include "support/PrivateDisplay.hpp"
#include "support/ShellTestSupport.hpp"
#include "brackenfold/app/Launcher.hpp"
#include "brackenfold/app/CommandLine.hpp"
#include "brackenfold/platform/FolderPicker.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTitle = brackenfold::app::kLauncherPickerTitle;
// The launcher's scripted desktop has no display: the run it starts stops there.
const std::string kRunNeedsDisplay = "brackenfold: error: run mode needs a display (neither DISPLAY nor "
                                     "WAYLAND_DISPLAY is set); --probe-guest runs the game without a window\n";

// A picker that answers call N with the first line of "answerN" in its state
// folder (exit 0), or cancels (exit 1) when there is none. Every call leaves
// its arguments, one file each. Other calls (SDL asking zenity for a message
// box) fail, so that SDL draws its own box.
void writeFakePicker(const fs::path& bin, const std::string& name, const fs::path& state) {
    fs::create_directories(bin);
    fs::create_directories(state);
    const fs::path script = bin / name;
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "state='" << state.string() << "'\n"
        << "if [ \"$1\" != --file-selection ] && [ \"$3\" != --getexistingdirectory ]; then exit 255; fi\n"
        << "n=0\n"
        << "if [ -f \"$state/count\" ]; then read n < \"$state/count\"; fi\n"
        << "n=$((n+1))\n"
        << "printf '%s\\n' \"$n\" > \"$state/count\"\n"
        << "i=0\n"
        << "for a in \"$@\"; do i=$((i+1)); printf '%s' \"$a\" > \"$state/call$n-arg$i\"; done\n"
        << "printf '%s\\n' \"$i\" > \"$state/call$n-argc\"\n"
        << "if [ -f \"$state/answer$n\" ]; then IFS= read -r line < \"$state/answer$n\"; printf '%s\\n' \"$line\"; "
           "exit 0; fi\n"
        << "exit 1\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

struct Picker {
    fs::path state;

    void answer(int call, const fs::path& folder) const { shelltest::writeFile(state / ("answer" + std::to_string(call)), folder.string() + "\n"); }
    int calls() const {
        std::ifstream in(state / "count");
        int n = 0;
        in >> n;
        return n;
    }
    std::vector<std::string> arguments(int call) const {
        std::ifstream in(state / ("call" + std::to_string(call) + "-argc"));
        int count = 0;
        in >> count;
        std::vector<std::string> args;
        for (int i = 1; i <= count; ++i) {
            args.push_back(shelltest::readFile(state / ("call" + std::to_string(call) + "-arg" + std::to_string(i))));
        }
        return args;
    }
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The program started in `directory` with its output in files; `display`
// empty means no display at all.
class ProgramRun {
public:
    ProgramRun(const std::vector<std::string>& arguments, const fs::path& directory, const fs::path& pathFolder,
               const std::string& display)
        : directory_(directory) {
        std::vector<std::string> argv = {BRACKENFOLD_EXECUTABLE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (::chdir(directory.c_str()) != 0) ::_exit(127);
            const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0) ::_exit(127);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::setenv("PATH", pathFolder.c_str(), 1);
            ::setenv("HOME", (directory / "home").c_str(), 1);
            ::unsetenv("XDG_CONFIG_HOME");
            ::unsetenv("WAYLAND_DISPLAY");
            // As on a desktop; without it SDL's display probing complains.
            const fs::path runtime = directory / "runtime";
            ::mkdir(runtime.c_str(), 0700);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            if (display.empty()) {
                ::unsetenv("DISPLAY");
            } else {
                ::setenv("DISPLAY", display.c_str(), 1);
                // A game the launcher starts plays in a window, silently.
                shelltest::prepareGraphicsChild();
                ::setenv("ALSOFT_DRIVERS", "null", 1);
                ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
            }
            std::vector<char*> pointers;
            for (std::string& a : argv) pointers.push_back(a.data());
            pointers.push_back(nullptr);
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
    }
    ~ProgramRun() {
        if (pid_ > 0 && !reaped_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool running() {
        if (reaped_) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return !reaped_;
    }

    // Waits for the end (killing the program after the time-out).
    RunResult finish(std::chrono::seconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        if (running()) {
            ADD_FAILURE() << "the program did not end";
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
        }
        return {status_, shelltest::readFile(directory_ / "stdout.txt"), shelltest::readFile(directory_ / "stderr.txt")};
    }

private:
    fs::path directory_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

std::string usageLine() { return std::string(brackenfold::app::usageText()) + "\n"; }

class LauncherDesktopTest : public brackenfold::test::TempDirFixture<> {
protected:
    void SetUp() override {
        fs::create_directories(dir / "home");
        picker.state = dir / "picker";
    }
    fs::path root() const { return dir / "data root"; }
    fs::path bin() const { return dir / "bin"; }
    RunResult run(const std::vector<std::string>& extra = {}, const std::string& display = "") {
        std::vector<std::string> args = {"--data-root", root().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return ProgramRun(args, dir, bin(), display).finish();
    }

    Picker picker;
};

TEST_F(LauncherDesktopTest, ASupportedFolderIsRecordedAndTheRunFollows) {
    writeFakePicker(bin(), "zenity", picker.state);
    const fs::path game = dir / "dump";
    launchertest::makeSupportedDump(game, "Game.CUE");
    picker.answer(1, game);

    const RunResult r = run();
    // The launcher chose the game and the run follows (here without a display).
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kRunNeedsDisplay);
    EXPECT_NE(r.out.find("volume=SLUS-07193\nboot=SLUS_071.93\n"), std::string::npos) << r.out;
    EXPECT_EQ(picker.calls(), 1);
    EXPECT_EQ(picker.arguments(1),
              (std::vector<std::string>{"--file-selection", "--directory", "--title=" + kTitle}));
    // A new data root: its folders exist and the settings name the folder.
    EXPECT_TRUE(fs::is_directory(root() / "saves"));
    EXPECT_NE(shelltest::readFile(root() / "brackenfold.ini").find("\ngame_directory=" + game.string() + "\n"),
              std::string::npos);

    // The next start finds the game through the settings file: no picker.
    const RunResult again = run();
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, kRunNeedsDisplay);
    EXPECT_EQ(picker.calls(), 1);
}

// A command line that the launcher's record would break is rejected before
// the launcher opens: no picker, no settings file, no folders. The settings
// file counts: "--eager-sixty" needs its 60 Hz.
TEST_F(LauncherDesktopTest, ACompletedRecordThatBreaksTheRulesIsRejectedBeforeTheLauncherOpens) {
    writeFakePicker(bin(), "zenity", picker.state);
    const fs::path game = dir / "dump";
    launchertest::makeSupportedDump(game);
    const std::string thirtyHz = "[launcher]\ngame_directory=" + (dir / "no cue here").string() + "\nsixty_hz=0\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string settings; // empty: no settings file
    };
    for (const Case& c :
         {Case{{"--guest-budget", "5"}, ""}, Case{{"--publication-trace"}, ""}, Case{{"--eager-sixty"}, thirtyHz}}) {
        SCOPED_TRACE(c.arguments[0]);
        fs::remove_all(root());
        fs::remove_all(picker.state);
        if (!c.settings.empty()) shelltest::writeFile(root() / "brackenfold.ini", c.settings);
        picker.answer(1, game);
        const RunResult r = run(c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, usageLine());
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(picker.calls(), 0);
        if (c.settings.empty()) {
            EXPECT_FALSE(fs::exists(root())) << "nothing is written";
        } else {
            EXPECT_EQ(shelltest::readFile(root() / "brackenfold.ini"), c.settings) << "the settings stay as they were";
        }
    }
    // With the settings' 60 Hz the same option passes, and the launcher opens.
    fs::remove_all(root());
    fs::remove_all(picker.state);
    picker.answer(1, game);
    const RunResult r = run({"--eager-sixty"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kRunNeedsDisplay);
    EXPECT_EQ(picker.calls(), 1);
}

TEST_F(LauncherDesktopTest, CancelWithoutADisplayOrWithoutAPickerEndsWithStatusZero) {
    {
        // The picker is cancelled; the "no folder" box cannot be shown: Cancel.
        writeFakePicker(bin(), "zenity", picker.state);
        const RunResult r = run();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(picker.calls(), 1);
        EXPECT_FALSE(fs::exists(root() / "brackenfold.ini"));
    }
    {
        // No picker program at all: the output says so, and the box that
        // cannot be shown counts as Cancel.
        fs::remove_all(bin());
        fs::create_directories(bin());
        const RunResult r = run();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(brackenfold::app::kLauncherNoPickerLine) + "\n");
        EXPECT_FALSE(fs::exists(root() / "brackenfold.ini"));
    }
}

// A start without arguments from a desktop (standard output neither a file
// nor a pipe) writes its log below the default data root: without a picker
// the log says what is missing.
TEST_F(LauncherDesktopTest, WithoutAPickerTheLogOfAStartWithoutArgumentsSaysSo) {
    fs::create_directories(bin()); // no picker in it
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) ::_exit(127);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("PATH", bin().c_str(), 1);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::execl(BRACKENFOLD_EXECUTABLE, BRACKENFOLD_EXECUTABLE, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    pid_t waited = 0;
    while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    if (waited == 0) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the program did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log =
        shelltest::readFile(dir / "home" / "Documents" / "Brackenfold" / "logs" / "brackenfold.log");
    EXPECT_EQ(log.rfind("=== brackenfold log ", 0), 0u) << log;
    EXPECT_NE(log.find("\n" + std::string(brackenfold::app::kLauncherNoPickerLine) + "\n"), std::string::npos) << log;
}

// Names with blanks, quotes and a leading "-" are single arguments in and
// out: the preselected folder reaches the picker whole, the answer reaches
// the settings file whole. kdialog stands in when zenity is missing.
TEST_F(LauncherDesktopTest, OddFolderNamesPassThroughZenityAndKdialogUntouched) {
    const std::string odd = "-pre \"quoted\" 'single'  two blanks $HOME `x`";
    const fs::path preselected = dir / odd;
    fs::create_directories(preselected); // holds no cue: the launcher opens
    const std::string chosen = "-dump \"q\" 'x'  y";
    launchertest::makeSupportedDump(dir / chosen);
    for (const std::string tool : {"zenity", "kdialog"}) {
        SCOPED_TRACE(tool);
        fs::remove_all(bin());
        fs::remove_all(picker.state);
        fs::remove_all(root());
        writeFakePicker(bin(), tool, picker.state);
        fs::create_directories(root());
        shelltest::writeFile(root() / "brackenfold.ini", "[launcher]\ngame_directory=" + preselected.string() + "\n");
        picker.answer(1, chosen); // relative to the program's folder, leading "-" and all

        const RunResult r = run();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, kRunNeedsDisplay);
        ASSERT_EQ(picker.calls(), 1);
        if (tool == "zenity") {
            EXPECT_EQ(picker.arguments(1),
                      (std::vector<std::string>{"--file-selection", "--directory", "--title=" + kTitle,
                                                "--filename=" + preselected.string() + "/"}));
        } else {
            EXPECT_EQ(picker.arguments(1),
                      (std::vector<std::string>{"--title", kTitle, "--getexistingdirectory", preselected.string()}));
        }
        EXPECT_NE(shelltest::readFile(root() / "brackenfold.ini").find("\ngame_directory=" + chosen + "\n"),
                  std::string::npos)
            << shelltest::readFile(root() / "brackenfold.ini");
    }
}

TEST(FolderPicker, TheAnswerKeepsEverythingButItsLineBreak) {
    brackenfold::test::TempDir tmp;
    Picker picker{tmp / "state"};
    writeFakePicker(tmp / "bin", "zenity", picker.state);
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    ::setenv("PATH", (tmp / "bin").c_str(), 1);
    shelltest::writeFile(picker.state / "answer1", " -lead  \\back\"q\" trail \n");
    const auto chosen = brackenfold::platform::pickFolderWithDesktopTool("T", "relative/-x");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->string(), " -lead  \\back\"q\" trail ");
    // A relative preselection is made absolute (never taken for an option).
    EXPECT_EQ(picker.arguments(1).back(), "--filename=" + (fs::current_path() / "relative/-x/").string());
}

// --- Real boxes on a display -------------------------------------------------

// One Xvfb display for the suite, started by the test itself.
using XvfbDisplay = runtest::PrivateDisplay;

class LauncherBoxesTest : public LauncherDesktopTest {
protected:
    static void SetUpTestSuite() { display_ = new XvfbDisplay(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        LauncherDesktopTest::SetUp();
        if (display_->name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    }

    std::optional<brackenfold::platform::ProcessOutput> x11(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + display_->name(), "timeout", "10"});
        return brackenfold::platform::runProgramCapturingOutput(argv);
    }

    // The ids of the shown (mapped) top-level windows captioned "Brackenfold".
    std::set<std::string> boxes() {
        std::set<std::string> ids;
        const auto tree = x11({"xwininfo", "-root", "-children"});
        if (!tree) return ids;
        std::istringstream lines(tree->standardOutput);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find(" \"Brackenfold\":") == std::string::npos) continue;
            std::istringstream words(line);
            std::string id;
            words >> id;
            const auto window = x11({"xwininfo", "-id", id});
            if (window && window->standardOutput.find("Map State: IsViewable") != std::string::npos) ids.insert(id);
        }
        return ids;
    }

    // Waits for the next shown box, focuses it and presses `key` until
    // `tookEffect` says the program acted on the answer. SDL shows each box
    // through an X connection of its own, and the server hands a new
    // connection the ids of the one just closed: the next box usually has the
    // same window id, so a box that vanished and one that is still there look
    // alike. The program's progress tells them apart: a box seen while the
    // effect is still missing is the one being answered, since the next box
    // only comes after the effect.
    bool answerBox(ProgramRun& program, const std::string& key, const std::function<bool()>& tookEffect) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const bool running = program.running();
            if (tookEffect()) {
                ++answered_;
                return true;
            }
            if (!running) return false;
            const auto shown = boxes();
            if (shown.empty() || tookEffect()) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            const std::string id = *shown.begin();
            x11({"xdotool", "windowfocus", "--sync", id});
            if (tookEffect()) continue;
            x11({"xdotool", "key", key});
            // A loaded machine may take seconds to act on the key: pressing
            // it again too soon could reach the next box.
            const auto patience = std::chrono::steady_clock::now() + 10s;
            while (!tookEffect() && program.running() && std::chrono::steady_clock::now() < patience) {
                std::this_thread::sleep_for(20ms);
            }
        }
        return false;
    }

    // The effects of the answers: Retry opens the picker once more, Cancel
    // ends the program.
    std::function<bool()> pickerCalled(int calls) {
        return [this, calls] { return picker.calls() >= calls; };
    }
    static std::function<bool()> ended(ProgramRun& program) {
        return [&program] { return !program.running(); };
    }

    ProgramRun start() { return ProgramRun({"--data-root", root().string()}, dir, bin(), display_->name()); }

    int answered_ = 0;
    static XvfbDisplay* display_;
};

XvfbDisplay* LauncherBoxesTest::display_ = nullptr;

TEST_F(LauncherBoxesTest, NoCueShowsABoxAndRetryOpensThePickerOnThatFolder) {
    writeFakePicker(bin(), "zenity", picker.state);
    const fs::path empty = dir / "empty";
    fs::create_directories(empty);
    const fs::path game = dir / "dump";
    launchertest::makeSupportedDumpThatStops(game);
    picker.answer(1, empty);
    picker.answer(2, game);

    ProgramRun program = start();
    ASSERT_TRUE(answerBox(program, "Return", pickerCalled(2))); // Retry
    // The game then plays in a window until its breakpoint.
    const RunResult r = program.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("guest_stop=breakpoint"), std::string::npos) << r.out;
    EXPECT_EQ(picker.calls(), 2);
    EXPECT_EQ(picker.arguments(2).back(), "--filename=" + empty.string() + "/");
    EXPECT_NE(shelltest::readFile(root() / "brackenfold.ini").find("\ngame_directory=" + game.string() + "\n"),
              std::string::npos);
}

TEST_F(LauncherBoxesTest, TwoCuesShowABoxAndCancelEndsWithStatusZero) {
    writeFakePicker(bin(), "zenity", picker.state);
    const fs::path two = dir / "two";
    launchertest::makeSupportedDump(two);
    shelltest::writeFile(two / "b.cue", "");
    picker.answer(1, two);

    ProgramRun program = start();
    ASSERT_TRUE(answerBox(program, "Escape", ended(program))); // Cancel
    const RunResult r = program.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(picker.calls(), 1);
    EXPECT_FALSE(fs::exists(root() / "brackenfold.ini"));
}

TEST_F(LauncherBoxesTest, AnotherReleaseThenNoFolderThenCancel) {
    writeFakePicker(bin(), "kdialog", picker.state);
    const fs::path other = dir / "other";
    launchertest::makeOtherReleaseDump(other);
    picker.answer(1, other); // the second call cancels

    ProgramRun program = start();
    ASSERT_TRUE(answerBox(program, "Return", pickerCalled(2))); // Retry after "not the supported release"
    ASSERT_TRUE(answerBox(program, "Escape", ended(program)));  // Cancel after "no game folder"
    const RunResult r = program.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(picker.calls(), 2);
    EXPECT_EQ(picker.arguments(2).back(), other.string());
    EXPECT_FALSE(fs::exists(root() / "brackenfold.ini"));
}

// Without a picker program on PATH the box is still shown (SDL's own) and
// says what is missing; Retry tries the pickers again, so the output holds
// the line once per attempt, and Cancel ends the program with status 0.
TEST_F(LauncherBoxesTest, WithoutAPickerTheBoxSaysSoAndRetryTriesAgain) {
    fs::create_directories(bin()); // no zenity, no kdialog
    const std::string line = std::string(brackenfold::app::kLauncherNoPickerLine) + "\n";
    const auto logged = [this, line](int times) {
        return [this, line, times] {
            const std::string err = shelltest::readFile(dir / "stderr.txt");
            int n = 0;
            for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
            return n >= times;
        };
    };
    ProgramRun program = start();
    // The first attempt is logged before its box appears.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!logged(1)() && program.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(logged(1)());
    ASSERT_TRUE(answerBox(program, "Return", logged(2)));      // Retry
    ASSERT_TRUE(answerBox(program, "Escape", ended(program))); // Cancel
    const RunResult r = program.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line + line);
    EXPECT_EQ(answered_, 2);
    EXPECT_FALSE(fs::exists(root() / "brackenfold.ini"));
}

} // namespace
