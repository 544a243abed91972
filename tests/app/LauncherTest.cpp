// The launcher's decisions with a scripted desktop: which folder the picker
// opens on, which message each failure shows, Retry and Cancel, the settings
// file it writes and the options it completes.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LauncherTestSupport.hpp"
#include "support/ShellTestSupport.hpp"
#include "brackenfold/app/DataPaths.hpp"
#include "brackenfold/app/Launcher.hpp"
#include "brackenfold/app/LauncherSettings.hpp"
#include "brackenfold/app/CommandLine.hpp"
#include "brackenfold/app/CueSearch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brackenfold::app;

// A desktop that answers from scripts and records what it was asked.
struct ScriptedDesktop {
    std::deque<std::optional<fs::path>> picks; // an empty queue cancels the picker
    std::deque<bool> retries;                  // an empty queue answers Cancel
    std::vector<fs::path> preselections;
    std::vector<std::string> warnings; // Retry/Cancel boxes, in order
    std::vector<std::string> notices;  // OK boxes

    LauncherDesktop desktop() {
        LauncherDesktop d;
        d.pickFolder = [this](const fs::path& preselect) -> std::optional<fs::path> {
            preselections.push_back(preselect);
            if (picks.empty()) return std::nullopt;
            auto next = picks.front();
            picks.pop_front();
            return next;
        };
        d.askRetry = [this](const std::string& text) {
            warnings.push_back(text);
            if (retries.empty()) return false;
            const bool retry = retries.front();
            retries.pop_front();
            return retry;
        };
        d.tell = [this](const std::string& text) { notices.push_back(text); };
        return d;
    }
};

class LauncherTest : public brackenfold::test::TempDirFixture<> {
protected:
    shelltest::FixedScreen screen{brackenfold::platform::ScreenSize{1920, 1080}};

    // The options of a start without arguments and without a settings file.
    Options firstRunOptions(const fs::path& root) const {
        Options o;
        o.data_root = root;
        o.data_root_set = true;
        o.settings_path = makeDataPaths(root).settings;
        o.settings_path_set = true;
        return o;
    }
    fs::path root() const { return dir / "new" / "data"; }
};

TEST_F(LauncherTest, ASupportedDumpIsRecordedAndSelectsAWindowedRun) {
    // Capital extension; the data root does not exist yet (a first run).
    const fs::path game = dir / "dump";
    const fs::path cue = launchertest::makeSupportedDump(game, "GAME.CUE");
    Options o = firstRunOptions(root());
    o.debug_overlay = true;     // stays
    o.window_width = 800;       // replaced
    o.window_height = 600;
    o.window_size_set = true;

    ScriptedDesktop desk;
    desk.picks = {game};
    ASSERT_TRUE(runLauncher(o, desk.desktop()));

    EXPECT_TRUE(desk.warnings.empty());
    EXPECT_TRUE(desk.notices.empty()) << desk.notices.front();
    ASSERT_EQ(desk.preselections.size(), 1u);
    EXPECT_TRUE(desk.preselections[0].empty());

    // The folders were made first, so the very first write succeeds.
    EXPECT_TRUE(fs::is_directory(root() / "saves"));
    EXPECT_TRUE(fs::is_directory(root() / "logs"));
    EXPECT_EQ(shelltest::readFile(root() / "brackenfold.ini"),
              "[launcher]\ngame_directory=" + game.string() +
                  "\nsixty_hz=1\nwidescreen=1\nfullscreen=1\ndiscord_rich_presence=1\n"
                  "render_width=0\nrender_height=0\nwindow_width=0\nwindow_height=0\n");

    EXPECT_EQ(o.game, cue);
    EXPECT_TRUE(o.run);
    EXPECT_TRUE(o.debug_overlay);
    EXPECT_TRUE(o.widescreen_cull);
    EXPECT_TRUE(o.fullscreen);
    EXPECT_TRUE(o.discord_rich_presence);
    EXPECT_EQ(o.window_width, 1280u); // two thirds of 1920 x 1080
    EXPECT_EQ(o.window_height, 720u);
    EXPECT_TRUE(o.window_size_set);
    EXPECT_EQ(o.render_width, 1920u);
    EXPECT_EQ(o.render_height, 1080u);
    EXPECT_TRUE(o.render_size_set);
    EXPECT_TRUE(o.retime_motion);
    EXPECT_TRUE(o.retime_clock);
    EXPECT_EQ(o.presentation_rate, 60u);
    EXPECT_TRUE(o.presentation_rate_set);
    EXPECT_EQ(o.guest_update_rate, 60u);
    EXPECT_TRUE(o.guest_update_rate_set);
    EXPECT_EQ(o.input_config, root() / "input.ini");
    EXPECT_TRUE(o.input_config_set);
    EXPECT_TRUE(validateOptions(o, true));
}

TEST_F(LauncherTest, TheSettingsFileGivesThePreselectionAndTheDisplayValues) {
    const fs::path game = dir / "dump";
    const fs::path cue = launchertest::makeSupportedDump(game);
    fs::create_directories(root());
    shelltest::writeFile(root() / "brackenfold.ini",
                         "[launcher]\ngame_directory=" + (dir / "elsewhere").string() +
                             "\nsixty_hz=0\nwidescreen=0\nfullscreen=0\ndiscord_rich_presence=0\n"
                             "render_width=640\nrender_height=0\nwindow_width=1024\nwindow_height=768\n");
    Options o = firstRunOptions(root());
    o.input_config = dir / "mine.ini"; // given on the command line: kept
    o.input_config_set = true;

    ScriptedDesktop desk;
    desk.picks = {game};
    ASSERT_TRUE(runLauncher(o, desk.desktop()));
    ASSERT_EQ(desk.preselections.size(), 1u);
    EXPECT_EQ(desk.preselections[0], dir / "elsewhere");

    const auto written = loadLauncherSettings(root() / "brackenfold.ini");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->game_directory, game);
    EXPECT_FALSE(written->sixty_hz);
    EXPECT_FALSE(written->discord_rich_presence);
    EXPECT_EQ(written->render_width, 640u);
    EXPECT_EQ(written->window_width, 1024u);

    EXPECT_EQ(o.game, cue);
    EXPECT_FALSE(o.widescreen_cull);
    EXPECT_FALSE(o.fullscreen);
    EXPECT_FALSE(o.discord_rich_presence);
    EXPECT_EQ(o.window_width, 1024u);
    EXPECT_EQ(o.window_height, 768u);
    EXPECT_EQ(o.render_width, 640u);
    EXPECT_EQ(o.render_height, 1080u); // 0: the screen's height
    EXPECT_EQ(o.presentation_rate, 0u);
    EXPECT_FALSE(o.presentation_rate_set);
    EXPECT_EQ(o.guest_update_rate, 30u);
    EXPECT_FALSE(o.guest_update_rate_set);
    EXPECT_EQ(o.input_config, dir / "mine.ini");
}

// A window size needs both sides: a settings file that gives one (the other
// 0, or missing) opens the window at the size for the screen, never with a
// side of 0.
TEST_F(LauncherTest, ASettingsFileWithOneWindowSideOpensTheDefaultWindow) {
    const fs::path game = dir / "dump";
    launchertest::makeSupportedDump(game);
    struct Case {
        const char* name;
        const char* lines;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"both sides", "window_width=1024\nwindow_height=768\n", 1024, 768},
        {"the width only", "window_width=1024\nwindow_height=0\n", 1280, 720},
        {"the height only", "window_width=0\nwindow_height=768\n", 1280, 720},
        {"the width alone in the file", "window_width=1024\n", 1280, 720},
        {"neither", "", 1280, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::create_directories(root());
        shelltest::writeFile(root() / "brackenfold.ini",
                             "[launcher]\ngame_directory=" + game.string() + "\n" + c.lines);
        Options o = firstRunOptions(root());
        ScriptedDesktop desk;
        desk.picks = {game};
        ASSERT_TRUE(runLauncher(o, desk.desktop()));
        EXPECT_EQ(o.window_width, c.width);
        EXPECT_EQ(o.window_height, c.height);
        EXPECT_TRUE(o.window_size_set);
        EXPECT_TRUE(validateOptions(o, true));
    }
}

// Every failing folder shows its message with Retry; Retry opens the picker
// on that folder again, and Cancel there ends the launcher without writing.
TEST_F(LauncherTest, EachFailingFolderShowsItsMessageAndOffersRetry) {
    const fs::path twoCues = dir / "two";
    launchertest::makeSupportedDump(twoCues);
    shelltest::writeFile(twoCues / "second.Cue", "");
    const fs::path noCue = dir / "none";
    fs::create_directories(noCue / "folder.cue"); // a folder never counts
    shelltest::writeFile(noCue / ".cue", "");     // nor a name that is all extension
    const fs::path other = dir / "other";
    launchertest::makeOtherReleaseDump(other);
    const fs::path noBin = dir / "nobin";
    fs::create_directories(noBin);
    fs::copy_file(launchertest::kSampleCue, noBin / "game.cue");
    const fs::path file = dir / "a-file";
    shelltest::writeFile(file, "");

    struct Case {
        fs::path folder;
        std::string message;
    };
    const std::vector<Case> cases = {
        {twoCues, "The selected folder contains more than one .cue file."},
        {noCue, "The selected folder does not contain a .cue file."},
        {other, "The selected folder's disc image is not the supported release (NTSC-U, serial SLUS-07193)."},
        {noBin, ""}, // the disc code's own message, checked below
        {dir / "missing", "The selected game dump folder does not exist."},
        {file, "The selected game dump folder does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        Options o = firstRunOptions(root());
        ScriptedDesktop desk;
        desk.picks = {c.folder};       // then the picker is cancelled
        desk.retries = {true, false}; // Retry after the failure, Cancel after "no folder"
        EXPECT_FALSE(runLauncher(o, desk.desktop()));
        ASSERT_EQ(desk.warnings.size(), 2u);
        if (c.message.empty()) {
            EXPECT_NE(desk.warnings[0].find("brackenfold-sample.bin"), std::string::npos) << desk.warnings[0];
        } else {
            EXPECT_EQ(desk.warnings[0], c.message);
        }
        EXPECT_EQ(desk.warnings[1], kLauncherNoFolderText);
        ASSERT_EQ(desk.preselections.size(), 2u);
        EXPECT_EQ(desk.preselections[1], c.folder);
        EXPECT_TRUE(o.game.empty());
        EXPECT_FALSE(o.run);
        EXPECT_FALSE(fs::exists(root() / "brackenfold.ini"));
    }
}

TEST_F(LauncherTest, CancelAndRetryOfTheNoFolderBox) {
    const fs::path game = dir / "dump";
    launchertest::makeSupportedDump(game);
    {
        Options o = firstRunOptions(root());
        ScriptedDesktop desk; // the picker is cancelled, the box too
        EXPECT_FALSE(runLauncher(o, desk.desktop()));
        EXPECT_EQ(desk.warnings, std::vector<std::string>{kLauncherNoFolderText});
        EXPECT_EQ(std::string(kLauncherNoFolderText),
                  "No game folder was selected.\n\nBrackenfold needs your Orrin Kell Brackenfold BIN/CUE dump to run.");
        EXPECT_FALSE(fs::exists(root()));
    }
    {
        Options o = firstRunOptions(root());
        ScriptedDesktop desk;
        desk.picks = {std::nullopt, game};
        desk.retries = {true};
        EXPECT_TRUE(runLauncher(o, desk.desktop()));
        EXPECT_EQ(desk.warnings.size(), 1u);
        EXPECT_EQ(desk.preselections.size(), 2u);
        EXPECT_TRUE(fs::exists(root() / "brackenfold.ini"));
    }
}

// The README sends a newcomer to the build's sample game folder: the
// launcher accepts it as it stands (one cue sheet, its BIN file, the
// supported release), while the sample folder itself holds many cue sheets.
TEST_F(LauncherTest, TheBuildsSampleGameFolderIsAcceptedAsItStands) {
    const fs::path folder = BRACKENFOLD_SAMPLE_GAME_DIR;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"brackenfold-sample.bin", "brackenfold-sample.cue"}));

    std::string message;
    EXPECT_FALSE(findSingleCue(fs::path(BRACKENFOLD_SAMPLE_CUE).parent_path(), message));
    EXPECT_EQ(message, "The selected folder contains more than one .cue file.");

    Options o = firstRunOptions(root());
    ScriptedDesktop desk;
    desk.picks = {folder};
    ASSERT_TRUE(runLauncher(o, desk.desktop()));
    EXPECT_TRUE(desk.warnings.empty()) << desk.warnings.front();
    EXPECT_EQ(o.game, folder / "brackenfold-sample.cue");
    EXPECT_TRUE(o.run);
    EXPECT_NE(shelltest::readFile(root() / "brackenfold.ini").find("\ngame_directory=" + folder.string() + "\n"),
              std::string::npos);
}

// Without a picker program nothing can be chosen: the box says what is
// missing and what to do (not that no folder was chosen), the output says it
// too, and Retry tries the picker again.
TEST_F(LauncherTest, WithoutAPickerProgramTheBoxAndTheOutputSaySo) {
    const fs::path game = dir / "dump";
    launchertest::makeSupportedDump(game);
    Options o = firstRunOptions(root());
    ScriptedDesktop desk;
    int pickerCalls = 0;
    std::vector<std::string> logged;
    LauncherDesktop d = desk.desktop();
    d.pickFolder = [&](const fs::path& preselect) -> FolderPick {
        desk.preselections.push_back(preselect);
        // The player installs a picker after the first box.
        return ++pickerCalls == 1 ? FolderPick::noPicker() : FolderPick(game);
    };
    d.log = [&](const std::string& line) { logged.push_back(line); };
    desk.retries = {true};
    EXPECT_TRUE(runLauncher(o, d));
    EXPECT_EQ(desk.warnings, std::vector<std::string>{kLauncherNoPickerText});
    EXPECT_EQ(std::string(kLauncherNoPickerText),
              "No folder picker could be started: neither zenity nor kdialog was found.\n\nInstall zenity or "
              "kdialog, or start Brackenfold with --game <path-to-cue> --run.");
    EXPECT_EQ(logged, std::vector<std::string>{kLauncherNoPickerLine});
    EXPECT_EQ(pickerCalls, 2);
    EXPECT_TRUE(o.run);

    // A picker that was started and cancelled is still "no folder", and
    // nothing is logged.
    Options cancelled = firstRunOptions(root());
    ScriptedDesktop cancelledDesk;
    LauncherDesktop c = cancelledDesk.desktop();
    logged.clear();
    c.log = [&](const std::string& line) { logged.push_back(line); };
    EXPECT_FALSE(runLauncher(cancelled, c));
    EXPECT_EQ(cancelledDesk.warnings, std::vector<std::string>{kLauncherNoFolderText});
    EXPECT_TRUE(logged.empty());
}

// A data root that cannot be made (a file stands in its place): the failed
// write is shown with OK alone and the game still starts.
TEST_F(LauncherTest, AFailedSettingsWriteIsShownAndTheGameStillStarts) {
    const fs::path game = dir / "dump";
    const fs::path cue = launchertest::makeSupportedDump(game);
    shelltest::writeFile(dir / "blocked", "");
    Options o = firstRunOptions(dir / "blocked" / "data");
    ScriptedDesktop desk;
    desk.picks = {game};
    EXPECT_TRUE(runLauncher(o, desk.desktop()));
    EXPECT_TRUE(desk.warnings.empty());
    ASSERT_EQ(desk.notices.size(), 1u);
    EXPECT_NE(desk.notices[0].find((dir / "blocked" / "data" / "brackenfold.ini").string()), std::string::npos)
        << desk.notices[0];
    EXPECT_EQ(o.game, cue);
    EXPECT_TRUE(o.run);
}

// A command line accepted only because no game was known is checked again
// once the launcher has supplied the game.
TEST_F(LauncherTest, TheCompletedRecordMeetsTheCommandLineRules) {
    const fs::path game = dir / "dump";
    launchertest::makeSupportedDump(game);
    struct Case {
        std::vector<std::string> args;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{"--debug-overlay", "--window-size", "800x600"}, true},
        {{"--guest-budget", "5"}, false},
        {{"--publication-trace"}, false},
        {{"--motion-trace", "--frame-trace"}, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        // A data root of its own: the launcher writes a settings file.
        const std::string rootText = (dir / ("root" + std::to_string(index++))).string();
        std::vector<const char*> argv = {"brackenfold", "--data-root", rootText.c_str()};
        for (const std::string& a : c.args) argv.push_back(a.c_str());
        auto parsed = parseOptions(static_cast<int>(argv.size()), argv.data(), std::nullopt);
        ASSERT_TRUE(parsed) << index; // no game yet: accepted unchecked
        ScriptedDesktop desk;
        desk.picks = {game};
        ASSERT_TRUE(runLauncher(*parsed, desk.desktop()));
        EXPECT_EQ(validateOptions(*parsed, true), c.accepted) << index;
    }
}

} // namespace
