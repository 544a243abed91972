// The built program refuses, at start-up and with one clear error line,
// inputs that would otherwise hang it, grow without bound or be found only
// after the whole run: a cue sheet that is a FIFO or a device, a memory card
// held by another copy, an audio capture path that cannot be written. A
// settings file that is not a regular file is skipped with a warning. An
// output that is another file of the run (the card, the disc, the quick save
// being loaded, under any of their names) ends the start before anything is
// written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session/QuickSaveTestSupport.hpp"
#include "support/ShellTestSupport.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"

namespace {

namespace fs = std::filesystem;

using ProgramRun = shelltest::RunResult;

// The program in `directory`, its output in files; a run that has not ended
// after 60 seconds is killed, so a hang fails the test instead of stalling it.
ProgramRun runProgram(const std::vector<std::string>& arguments, const fs::path& directory) {
    shelltest::RunOptions options;
    options.timeoutSeconds = 60;
    return shelltest::runProgram(arguments, directory, options);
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

// The track binary is opened once without waiting and examined through that
// descriptor: a FIFO in its place (put there while the program starts, or
// before) or a device ends the start at once with one line, never a hang.
TEST_F(StartUpRefusalTest, TrackBinaryThatIsNotARegularFileIsRefusedAtOnce) {
    const std::string cue = "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    const fs::path fifo = temp.path() / "fifo" / "game.bin";
    const fs::path device = temp.path() / "device" / "game.bin";
    fs::create_directories(fifo.parent_path());
    fs::create_directories(device.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", device);
    for (const fs::path& bin : {fifo, device}) {
        shelltest::writeFile(bin.parent_path() / "game.cue", cue);
        shelltest::RunOptions options;
        options.timeoutSeconds = 10; // a start that waits on the FIFO is killed and fails here
        const ProgramRun run =
            shelltest::runProgram({"--game", (bin.parent_path() / "game.cue").string(), "--data-root", root().string()},
                                  temp.path(), options);
        EXPECT_EQ(run.status, 1) << bin;
        EXPECT_EQ(run.err, "brackenfold: error: Track binary is not a regular file: " + bin.string() + "\n");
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

    // A hard link is the same card under another name.
    const fs::path link = temp.path() / "link.mcr";
    fs::create_hard_link(card, link);
    const ProgramRun linked = probe({"--memory-card", link.string()});
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.err,
              "brackenfold: error: memory card is in use by another copy of the program: " + link.string() + "\n");

    // Until the holder saves: the save puts a new file in the card's place,
    // and the hard link keeps the old one, a card of its own now.
    const std::string beforeSave = shelltest::readFile(card);
    ASSERT_TRUE(held->createFile("SAVE01", 1));
    EXPECT_EQ(shelltest::readFile(link), beforeSave);
    const ProgramRun split = probe({"--memory-card", link.string()});
    EXPECT_EQ(split.status, 0) << split.err;
    EXPECT_NE(split.out.find("memory_card=" + link.string()), std::string::npos);

    held.reset();
    const ProgramRun free = probe({"--memory-card", card.string()});
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_NE(free.out.find("memory_card=" + card.string()), std::string::npos);
}

// A card that no save could reach (here a file-size limit stands in for a
// full disk) ends the start with the system's reason, before the guest runs,
// instead of at the game's first save.
TEST_F(StartUpRefusalTest, AMemoryCardThatCouldNotBeSavedEndsTheStart) {
    const fs::path card = temp.path() / "cards" / "card.mcr";
    { brackenfold::psx::MemoryCardImage make(card.string()); }
    shelltest::RunOptions options;
    options.timeoutSeconds = 60;
    // Files of at most 32 KiB; the signal that would end the writer is ignored
    // (an ignored signal stays ignored in the program), so the write fails.
    options.wrapper = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" \"$@\""};
    const ProgramRun run = shelltest::runProgram({"--game", BRACKENFOLD_SAMPLE_CUE, "--probe-guest", "--data-root",
                                                  root().string(), "--memory-card", card.string()},
                                                 temp.path(), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "brackenfold: error: unable to write memory-card image: " + card.string() +
                           ": unable to write 131072 bytes in " + card.parent_path().string() + ": File too large\n");
    EXPECT_EQ(run.out.find("guest_stop"), std::string::npos) << "the guest must not run";
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(card.parent_path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{"card.mcr", "card.mcr.lock"}));
}

TEST_F(StartUpRefusalTest, UnwritableAudioCaptureFailsBeforeTheGuestRuns) {
    struct Case {
        const char* label;
        fs::path path;
        const char* reason;
    };
    fs::create_directory(temp.path() / "folder.wav");
    const Case cases[] = {
        {"missing folder", temp.path() / "missing" / "capture.wav", "No such file or directory"},
        {"a folder in the file's place", temp.path() / "folder.wav", "Is a directory"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = probe({"--audio-capture", c.path.string()});
        EXPECT_EQ(run.status, 1) << c.label;
        EXPECT_EQ(run.err,
                  "brackenfold: error: unable to write audio capture: " + c.path.string() + ": " + c.reason + "\n")
            << c.label;
        EXPECT_EQ(run.out.find("cpu_backend="), std::string::npos) << c.label << ": set-up must stop first";
        EXPECT_EQ(run.out.find("guest_stop"), std::string::npos) << c.label;
    }
}

// Every regular file below `folder` with its bytes, but the program's output
// that the test runner keeps there.
std::map<fs::path, std::string> filesBelow(const fs::path& folder) {
    std::map<fs::path, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const fs::path name = entry.path().filename();
        if (!entry.is_regular_file() || entry.is_symlink() || name == "stdout.txt" || name == "stderr.txt") continue;
        files[entry.path()] = shelltest::readFile(entry.path());
    }
    return files;
}

TEST_F(StartUpRefusalTest, AnOutputAtAFileOfTheRunEndsTheStartAndKeepsEveryFile) {
    // A quick save of the game, copied into each case's folder.
    const fs::path save = temp.path() / "saved.qvrs";
    {
        brackenfold::app::Options options = qsavetest::probeOptions(temp.path() / "saver");
        options.guest_budget = 100'000;
        qsavetest::SampleSession saving(options);
        saving->runGuest();
        saving->performQuickSave(save);
    }

    // Each case in a folder of its own, the working folder of its run: a disc
    // with a link to its track, a card with a hard link, the quick save, and
    // the transfer log of "--frame-trace" made a name of the card.
    struct Files {
        fs::path cue, bin, binLink, card, cardLink, save;
    };
    const auto filesIn = [&](const fs::path& folder) {
        const Files f{folder / "game" / "brackenfold-sample.cue",
                      folder / "game" / "brackenfold-sample.bin",
                      folder / "disc-link.bin",
                      folder / "card.mcr",
                      folder / "link.mcr",
                      folder / "saved.qvrs"};
        fs::create_directories(f.cue.parent_path());
        fs::copy_file(BRACKENFOLD_SAMPLE_CUE, f.cue);
        fs::copy_file(fs::path(BRACKENFOLD_SAMPLE_CUE).parent_path() / "brackenfold-sample.bin", f.bin);
        fs::create_symlink(f.bin, f.binLink);
        { brackenfold::psx::MemoryCardImage make(f.card.string()); }
        fs::remove(folder / "card.mcr.lock");
        fs::create_hard_link(f.card, f.cardLink);
        fs::copy_file(save, f.save);
        fs::create_directories(folder / "build");
        fs::create_hard_link(f.card, folder / "build" / "LIVE_GPU_TRANSFERS.log");
        return f;
    };

    struct Case {
        const char* label;
        std::function<std::vector<std::string>(const Files&)> options;
        std::function<std::string(const Files&)> error;
    };
    const auto same = [](const fs::path& output, const std::string& role, const fs::path& file) {
        return "the audio capture " + output.string() + " is the same file as the " + role + " " + file.string();
    };
    const auto captureAt = [](fs::path Files::*output) {
        return [output](const Files& f) {
            return std::vector<std::string>{"--memory-card", f.card.string(), "--audio-capture", (f.*output).string()};
        };
    };
    const Case cases[] = {
        {"the card", captureAt(&Files::card), [&](const Files& f) { return same(f.card, "memory card", f.card); }},
        {"a hard link to the card", captureAt(&Files::cardLink),
         [&](const Files& f) { return same(f.cardLink, "memory card", f.card); }},
        {"the disc's track", captureAt(&Files::bin),
         [&](const Files& f) { return same(f.bin, "track binary", f.bin); }},
        {"a link to the disc's track", captureAt(&Files::binLink),
         [&](const Files& f) { return same(f.binLink, "track binary", f.bin); }},
        {"the cue sheet", captureAt(&Files::cue), [&](const Files& f) { return same(f.cue, "cue sheet", f.cue); }},
        {"the quick save it loads",
         [](const Files& f) {
             return std::vector<std::string>{"--memory-card", f.card.string(),   "--load-quick-save",
                                             f.save.string(), "--audio-capture", f.save.string()};
         },
         [&](const Files& f) { return same(f.save, "quick save to load", f.save); }},
        {"the transfer log at the card",
         [](const Files& f) {
             return std::vector<std::string>{"--memory-card", f.card.string(), "--frame-trace"};
         },
         [](const Files& f) {
             return "the GPU transfer log build/LIVE_GPU_TRANSFERS.log is the same file as the memory card " +
                    f.card.string();
         }},
    };
    int index = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        const fs::path folder = temp.path() / std::to_string(index++);
        const Files f = filesIn(folder);
        const std::map<fs::path, std::string> before = filesBelow(folder);
        std::vector<std::string> args = {"--game", f.cue.string(), "--probe-guest",           "--guest-budget",
                                         "200000", "--data-root",  (folder / "data").string()};
        const std::vector<std::string> more = k.options(f);
        args.insert(args.end(), more.begin(), more.end());
        const ProgramRun run = runProgram(args, folder);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "brackenfold: error: " + k.error(f) + "\n");
        EXPECT_EQ(run.out.find("cpu_backend="), std::string::npos) << "the session must not start";
        for (const auto& [path, bytes] : before) EXPECT_TRUE(shelltest::readFile(path) == bytes) << path;
        EXPECT_EQ(fs::hard_link_count(f.card), 3u) << "every name of the card stays the card";
    }
}

// The card's writer makes the folders on its way: a card path through a
// folder that does not exist yet and back out of it ("nodir/..") names the
// file beside that folder, here the disc's own cue sheet or BIN, and is
// refused before anything is made or written.
TEST_F(StartUpRefusalTest, ACardPathThroughAMissingFolderBackToTheDiscIsRefused) {
    const fs::path game = temp.path() / "game";
    const fs::path cue = game / "brackenfold-sample.cue";
    const fs::path bin = game / "brackenfold-sample.bin";
    fs::create_directories(game);
    fs::copy_file(BRACKENFOLD_SAMPLE_CUE, cue);
    fs::copy_file(fs::path(BRACKENFOLD_SAMPLE_CUE).parent_path() / "brackenfold-sample.bin", bin);
    const std::map<fs::path, std::string> before = filesBelow(game);
    const struct {
        fs::path file;
        const char* role;
    } cases[] = {{cue, "cue sheet"}, {bin, "track binary"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        const fs::path card = game / "nodir" / ".." / c.file.filename();
        const ProgramRun run = runProgram({"--game", cue.string(), "--probe-guest", "--guest-budget", "200000",
                                           "--data-root", root().string(), "--memory-card", card.string()},
                                          temp.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "brackenfold: error: the memory card " + card.string() + " is the same file as the " +
                               c.role + " " + c.file.string() + "\n");
        EXPECT_EQ(run.out.find("cpu_backend="), std::string::npos) << "the session must not start";
        EXPECT_FALSE(fs::exists(game / "nodir")) << "nothing is made on the way";
        EXPECT_TRUE(filesBelow(game) == before) << "the disc's files keep every byte";
    }
}

// An output whose name is a link to a device, a FIFO or a stream of the
// program (as /dev/stdout is) is refused at the start with one line, and the
// link stays a link: replacing it would put a file where the user meant the
// stream. (A log leaves a link at its name alone and goes on without it.)
TEST_F(StartUpRefusalTest, AnOutputThatIsALinkToADeviceOrAStreamIsRefusedAndStaysALink) {
    ASSERT_EQ(::mkfifo((temp.path() / "fifo").c_str(), 0600), 0);
    fs::create_directories(temp.path() / "build");
    const struct {
        const char* label;
        fs::path link; // relative to the working folder
        fs::path target;
        std::vector<std::string> options;
        std::string line;
    } cases[] = {
        {"an audio capture at a link to /dev/null",
         "dev.wav",
         "/dev/null",
         {"--audio-capture", "dev.wav"},
         "unable to write audio capture: dev.wav: it is a symbolic link to a device"},
        {"an audio capture at a link to /dev/stdout",
         "std.wav",
         "/dev/stdout",
         {"--audio-capture", "std.wav"},
         "unable to write audio capture: std.wav: it is a symbolic link to a file a process holds open "
         "(/proc/self/fd/1)"},
        {"a screenshot at a link to a FIFO",
         "SCREENSHOT.BMP",
         temp.path() / "fifo",
         {"--capture-frame"},
         "unable to write screenshot: SCREENSHOT.BMP: it is a symbolic link to a FIFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path link = temp.path() / c.link;
        fs::create_symlink(c.target, link);
        const ProgramRun run = probe(c.options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "brackenfold: error: " + c.line + "\n");
        EXPECT_EQ(run.out.find("cpu_backend="), std::string::npos) << "the session must not start";
        EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
        if (fs::is_symlink(link)) {
            EXPECT_EQ(fs::read_symlink(link), c.target);
        }
        fs::remove(link);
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
