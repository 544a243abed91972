// Every file the program is pointed at, through the built program: a FIFO
// (which would block a read for ever) or a device such as /dev/zero (which
// never ends) ends the start with one error line; an empty "--game" is a cue
// sheet that cannot be opened; the temporaries of copies that were killed
// mid-write are removed at start-up; and a file-size limit fails a capture
// with its error instead of killing the program, leaving the older file.
// Each run is killed after 60 seconds, so a hang fails instead of stalling.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/PrivateDisplay.hpp"
#include "support/ShellTestSupport.hpp"
#include "brackenfold/host/Gp0Capture.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the program with a 60-second limit and with its display variables settled here, so that the
// desktop the tests run on cannot change the result. An empty `display` means a run without a
// window system; otherwise it is the name of an X server for the child. `wrapper` is a command
// placed in front of the program.
shelltest::RunResult runProgram(const std::vector<std::string>& arguments, const fs::path& directory,
                                const std::string& display = "", std::vector<std::string> wrapper = {}) {
    shelltest::RunOptions options;
    options.timeoutSeconds = 60;
    options.wrapper = std::move(wrapper);
    if (display.empty()) {
        options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    } else {
        // Software rendering lets the windowed cases run on an X server that has no graphics
        // hardware behind it.
        options.set = {{"DISPLAY", display}, {"SDL_NO_SIGNAL_HANDLERS", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    }
    return shelltest::runProgram(arguments, directory, options);
}

// Gives each test its own temporary folder holding a data root and a FIFO. The two argument
// builders start from a valid command line on the sample, so the options a test appends are what
// makes the run fail.
class PathOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root());
        // A fatal failure in SetUp keeps the test body from running, so no test starts without its
        // FIFO.
        ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    }
    fs::path root() const { return temp.path() / "data"; }
    fs::path fifo() const { return temp.path() / "fifo"; }
    std::vector<std::string> probe(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--game", BRACKENFOLD_SAMPLE_CUE, "--probe-guest", "--guest-budget",
                                         "200000", "--data-root",          root().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // The windowed counterpart of probe(): without "--probe-guest" the run needs a display, so
    // callers pass one to runProgram.
    std::vector<std::string> run(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--game",        BRACKENFOLD_SAMPLE_CUE,
                                         "--data-root",   root().string(),
                                         "--run",         "--interpreter-cpu",
                                         "--window-size", "640x480",
                                         "--render-size", "640x480"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    shelltest::TempDir temp;
};

// The last line of standard error, and that it is the only error line.
void expectOneErrorLine(const shelltest::RunResult& run, const std::string& line) {
    // Expects exit status 1 and a single line with the error prefix. Standard error may hold other
    // lines, since those without the prefix are not counted.
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<std::string> errors = shelltest::linesStartingWith(run.err, "brackenfold: error: ");
    // The fatal check returns from this helper before errors[0] could index an empty vector. The
    // calling test goes on with its next case.
    ASSERT_EQ(errors.size(), 1u) << run.err;
    EXPECT_EQ(errors[0], line);
}

TEST_F(PathOptionsTest, AFifoOrADeviceAtAPathOptionEndsTheStartWithOneLine) {
    // A whole dump whose VRAM companion is the FIFO.
    const fs::path dump = temp.path() / "frame.GP0";
    brackenfold::host::writeGp0Dump(dump, {0, 0, 320, 240}, {}, std::vector<std::uint16_t>(512 * 1024, 0));
    // The dump is written whole first, then its companion is swapped. The removal has to come
    // before mkfifo, which fails when the name already exists.
    fs::remove(temp.path() / "frame.VRAM");
    ASSERT_EQ(::mkfifo((temp.path() / "frame.VRAM").c_str(), 0600), 0);
    const fs::path emptyRoot = temp.path() / "empty-root";
    fs::create_directories(emptyRoot);

    for (const fs::path& path : {fifo(), fs::path("/dev/zero")}) {
        const std::string p = path.string();
        struct Case {
            std::vector<std::string> args;
            std::string line;
        };
        // The table is built anew for each path because the expected lines contain it. Each option
        // has its own wording: the quick save and the replay are read, while the audio capture is
        // an output file and is still refused before the guest runs.
        const Case cases[] = {
            {probe({"--load-quick-save", p}), "brackenfold: error: quick save is not a regular file: " + p},
            {probe({"--audio-capture", p}),
             "brackenfold: error: unable to write audio capture: " + p + ": it is not a regular file"},
            {{"--replay-capture", p, "--data-root", emptyRoot.string()},
             "brackenfold: error: not a regular file: " + p},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args[c.args.size() - 2] + " " + p);
            const shelltest::RunResult r = runProgram(c.args, temp.path());
            expectOneErrorLine(r, c.line);
            // A probe that ran its guest would report a guest_stop line, so its absence shows that
            // the refusal came before emulation and not after it.
            EXPECT_EQ(r.out.find("guest_stop"), std::string::npos) << "the guest must not run";
        }
    }
    // The file named on the command line is a regular one here; the error has to name the
    // companion, which the replay finds by itself.
    expectOneErrorLine(runProgram({"--replay-capture", dump.string(), "--data-root", emptyRoot.string()}, temp.path()),
                       "brackenfold: error: not a regular file: " + (temp.path() / "frame.VRAM").string());
    // An output written to a temporary and renamed over its target would leave a regular file
    // here, so this catches an audio capture that skipped the check on the path.
    EXPECT_TRUE(fs::is_fifo(fifo())) << "the FIFO was replaced";
}

// Every refusal of a file says which file, and why: the system's reason, or
// for a cue sheet or a bindings file the line at fault.
TEST_F(PathOptionsTest, EachRefusalNamesItsFileAndTheReason) {
    const fs::path cues = temp.path() / "cues";
    const std::string bin = (fs::path(BRACKENFOLD_SAMPLE_CUE).parent_path() / "brackenfold-sample.bin").string();
    shelltest::writeFile(cues / "audio.cue", "FILE \"" + bin + "\" BINARY\n  TRACK 01 AUDIO\n  INDEX 01 00:00:00\n");
    shelltest::writeFile(cues / "unindexed.cue", "FILE \"" + bin + "\" BINARY\n  TRACK 01 MODE2/2352\n");
    shelltest::writeFile(cues / "folder.cue",
                         "FILE \"folder.bin\" BINARY\n  TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    // The sheet's relative FILE name is looked up beside the sheet, so this folder is what the
    // program finds where the track binary should be.
    fs::create_directories(cues / "folder.bin");
    shelltest::writeFile(temp.path() / "plain-file", "");
    const fs::path bindings = temp.path() / "bindings.ini";
    shelltest::writeFile(bindings, "# pad\nkeyboard.cross = Spacebar\n");
    const fs::path dump = temp.path() / "frame.GP0";
    brackenfold::host::writeGp0Dump(dump, {0, 0, 320, 240}, {}, std::vector<std::uint16_t>(512 * 1024, 0));

    // Its parent folder is never created. Reading a quick save there and writing a capture there
    // both fail with "No such file or directory".
    const std::string missing = (temp.path() / "absent" / "x").string();
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string line;
        // Set for rows that need a display to get as far as their error. Rows that leave it out
        // run without one.
        bool window = false;
    } cases[] = {
        {"a folder as the cue sheet",
         {"--game", cues.string(), "--data-root", root().string()},
         "Cannot open CUE file: " + cues.string() + ": Is a directory"},
        {"an audio track",
         {"--game", (cues / "audio.cue").string(), "--data-root", root().string()},
         "Unsupported CUE track mode: AUDIO (line 2 of " + (cues / "audio.cue").string() + ")"},
        {"no INDEX 01 line",
         {"--game", (cues / "unindexed.cue").string(), "--data-root", root().string()},
         "Expected one indexed data track in CUE file (no INDEX 01 line in " + (cues / "unindexed.cue").string() + ")"},
        {"a folder as the track binary",
         {"--game", (cues / "folder.cue").string(), "--data-root", root().string()},
         "Track binary is not a regular file: " + (cues / "folder.bin").string()},
        {"a quick save that is not there", probe({"--load-quick-save", missing}),
         "could not open quick save: " + missing + ": No such file or directory"},
        {"an audio capture in a missing folder", probe({"--audio-capture", missing}),
         "unable to write audio capture: " + missing + ": No such file or directory"},
        {"a memory card below a file", probe({"--memory-card", (temp.path() / "plain-file" / "card.mcr").string()}),
         "unable to write memory-card image: " + (temp.path() / "plain-file" / "card.mcr").string() +
             ": unable to create folder " + (temp.path() / "plain-file").string() + ": Not a directory"},
        {"a bindings file with a wrong key name", run({"--input-config", bindings.string()}),
         "invalid keyboard binding on line 2 of " + bindings.string(), true},
        {"a replay whose screenshot name is a folder",
         {"--replay-capture", dump.string(), "--data-root", root().string()},
         "unable to write SCREENSHOT.BMP: Is a directory",
         true},
    };
    // Started once and shared by the windowed rows. Without Xvfb those rows are passed over and
    // the others are still checked, so the test as a whole is not skipped.
    std::optional<runtest::PrivateDisplay> display;
    if (::access("/usr/bin/Xvfb", X_OK) == 0) display.emplace();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.window && (!display || display->x() == nullptr)) continue; // no X server here
        // The program runs in this folder and writes its screenshot under this fixed name, so a
        // folder of the same name makes the write fail. Creating it again on later rounds changes
        // nothing.
        fs::create_directories(temp.path() / "SCREENSHOT.BMP");
        const shelltest::RunResult r = runProgram(c.args, temp.path(), c.window ? display->name() : "");
        // The common prefix is added here, which is why the table's lines start after it.
        expectOneErrorLine(r, "brackenfold: error: " + c.line);
        EXPECT_EQ(r.out.find("guest_stop"), std::string::npos) << "the guest must not run";
    }
}

TEST_F(PathOptionsTest, BindingsThatAreAFifoOrADeviceEndARunWithOneLine) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
    runtest::PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr) << "Xvfb did not start";
    for (const fs::path& path : {fifo(), fs::path("/dev/zero")}) {
        SCOPED_TRACE(path);
        expectOneErrorLine(runProgram(run({"--input-config", path.string()}), temp.path(), display.name()),
                           "brackenfold: error: input config is not a regular file: " + path.string());
    }
    // The data root's own bindings file, read when no other is named.
    const fs::path own = root() / "input.ini";
    // mkfifo fails on an existing name, so the old file has to go first. Removing a file that is
    // not there is no error.
    fs::remove(own); // the default the runs above wrote
    ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0);
    expectOneErrorLine(runProgram(run({}), temp.path(), display.name()),
                       "brackenfold: error: input config is not a regular file: " + own.string());
    EXPECT_TRUE(fs::is_fifo(own)) << "an existing bindings file, of whatever kind, stays";
}

TEST_F(PathOptionsTest, AnEmptyGameIsACueSheetThatCannotBeOpened) {
    const std::vector<std::string> args = {"--game", "", "--data-root", root().string()};
    // The two colons in a row are correct: the file name that would stand between them is empty.
    const std::string line = "brackenfold: error: Cannot open CUE file: : No such file or directory";
    expectOneErrorLine(runProgram(args, temp.path()), line);
    // A plain return and not a skip, because the run without a display has already been checked.
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    runtest::PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr) << "Xvfb did not start";
    // With a display the launcher must not open in its place.
    expectOneErrorLine(runProgram(args, temp.path(), display.name()), line);
}

TEST_F(PathOptionsTest, TheTemporariesOfKilledCopiesAreRemovedAtStartUp) {
    const std::string dead = std::to_string(brackenfold::test::deadProcessId());
    // The test's own process is alive for the whole child run, so a temporary carrying its id must
    // count as still being written.
    const std::string live = std::to_string(::getpid());
    const fs::path saves = root() / "saves";
    // Names that must go: temporaries of quick saves, plain and dated, and of the two settings
    // files, each with a dead writer's id and a counter, such as "-0" or "-3". The one ending in a
    // bare ".tmp" carries no id and goes too.
    const std::vector<fs::path> removed = {
        saves / ("quick-save.qvrs.tmp-" + dead + "-0"),
        saves / ("quick-save-20261217-101010-007.qvrs.tmp-" + dead + "-3"), saves / "quick-save.qvrs.tmp",
        root() / ("brackenfold.ini.tmp-" + dead + "-1"), root() / ("input.ini.tmp-" + dead + "-0")};
    // Each of these breaks one condition for removal: the first has a living writer, and the other
    // two are not named after a file of the program, even though the last carries a dead id.
    const std::vector<fs::path> kept = {saves / ("quick-save.qvrs.tmp-" + live + "-0"), saves / "notes.txt.tmp",
                                        root() / ("other.tmp-" + dead + "-0")};
    for (const fs::path& p : removed) shelltest::writeFile(p, std::string(4096, 'q'));
    for (const fs::path& p : kept) shelltest::writeFile(p, "keep");
    const shelltest::RunResult r = runProgram(probe({}), temp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    for (const fs::path& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
    // Comparing the content also catches a file that was removed and written again, or emptied.
    for (const fs::path& p : kept) EXPECT_EQ(shelltest::readFile(p), "keep") << p;
}

// The program's files may not grow past 256 KiB (the shell in front sets the
// limit and the default action of SIGXFSZ, which would kill the process):
// the capture of three seconds of sound fails with its line and the older
// file of that name stays whole.
TEST_F(PathOptionsTest, AFileSizeLimitFailsTheCaptureAndKeepsTheOlderFile) {
    const fs::path wav = temp.path() / "capture.wav";
    shelltest::writeFile(wav, "an older capture");
    const std::vector<std::string> args = {
        "--game",        std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue",
        "--probe-guest", "--guest-budget",
        "400000000",     "--data-root",
        root().string(), "--audio-capture",
        wav.string()};
    // `ulimit -f` counts blocks of 512 bytes, so 512 blocks make 262,144 bytes. With `sh -c`, the
    // first word after the script becomes $0 and the rest "$@", which hands over the program and
    // its arguments unchanged. `exec` replaces the shell, so the limit stays in force and the exit
    // status is the program's own.
    const shelltest::RunResult r =
        runProgram(args, temp.path(), "", {"/bin/sh", "-c", "trap - XFSZ; ulimit -f 512; exec \"$0\" \"$@\""});
    // A write past the limit fails with "File too large" only in a process that does not die of
    // SIGXFSZ, so this line also shows that the program withstands the signal.
    expectOneErrorLine(r, "brackenfold: error: unable to write audio capture: " + wav.string() + ": File too large");
    // Opening the target itself for writing would have emptied it before the limit was reached;
    // the old content proves that the new capture was built elsewhere.
    EXPECT_EQ(shelltest::readFile(wav), "an older capture");
    // The failed capture must also clear away its partial file, which would otherwise stay beside
    // the target.
    for (const auto& entry : fs::directory_iterator(temp.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

} // namespace
