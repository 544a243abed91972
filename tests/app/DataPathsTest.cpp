/*
 * Checks where the program keeps its data, how large its first window is and how it finds a cue
 * sheet in a chosen folder. makeDataPaths derives the paths from a root, defaultDataRoot picks
 * that root from the environment, and ensureDataDirectories creates the folders. Failures come
 * back as a false or empty result, with the wording in a message argument that the tests compare.
 * Environment variables belong to the whole process, so the test that changes them puts them back,
 * while the tests that touch files each work in a temporary folder of their own.
 */
#include "brackenfold/app/CueSearch.hpp"
#include "brackenfold/app/DataPaths.hpp"

#include "support/ShellTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using brackenfold::app::WindowSize;
using brackenfold::platform::ScreenSize;

TEST(DataPaths, PathsBelowTheRoot) {
    const auto paths = brackenfold::app::makeDataPaths("/data/Brackenfold");
    EXPECT_EQ(paths.root, fs::path("/data/Brackenfold"));
    EXPECT_EQ(paths.settings, fs::path("/data/Brackenfold/brackenfold.ini"));
    EXPECT_EQ(paths.saves, fs::path("/data/Brackenfold/saves"));
    EXPECT_EQ(paths.logs, fs::path("/data/Brackenfold/logs"));
    EXPECT_EQ(paths.input_bindings, fs::path("/data/Brackenfold/input.ini"));
    // A trailing slash on the root adds no element of its own, so "/data/" still gives
    // /data/brackenfold.ini.
    EXPECT_EQ(brackenfold::app::makeDataPaths("/data/").settings, fs::path("/data/brackenfold.ini"));
}

TEST(DataPaths, DefaultRootFollowsTheDocumentsFolder) {
    shelltest::TempDir tmp;
    const char* oldHome = std::getenv("HOME");
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    // The values are copied before the first setenv, because a later change to the environment may
    // invalidate what getenv returned. The old pointers then serve just to tell a variable that
    // was unset from one that was empty.
    const std::string savedHome = oldHome ? oldHome : "";
    const std::string savedConfig = oldConfig ? oldConfig : "";

    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
    // The cfg folder holds no user-dirs.dirs yet, so the root falls back to Documents below HOME.
    EXPECT_EQ(brackenfold::app::defaultDataRoot(), tmp / "Documents" / "Brackenfold");
    shelltest::writeFile(tmp / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    // The same call now follows the file: $HOME in the entry stands for the temporary folder, and
    // Papers replaces Documents.
    EXPECT_EQ(brackenfold::app::defaultDataRoot(), tmp / "Papers" / "Brackenfold");
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    // With neither variable set, the root is a relative path, which resolves against the working
    // directory.
    EXPECT_EQ(brackenfold::app::defaultDataRoot(), fs::path("Brackenfold"));

    // Both variables were unset just above, so one that had no value before the test needs no
    // restoring.
    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
    if (oldConfig) ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
}

TEST(DataPaths, EnsureDirectoriesCreatesAndReportsTheFirstFailure) {
    shelltest::TempDir tmp;
    std::string message;
    // Neither "a" nor "b" exists, so the missing parents have to be created along with the root.
    const auto paths = brackenfold::app::makeDataPaths(tmp / "a" / "b" / "root");
    ASSERT_TRUE(brackenfold::app::ensureDataDirectories(paths, message)) << message;
    EXPECT_TRUE(fs::is_directory(paths.saves));
    EXPECT_TRUE(fs::is_directory(paths.logs));
    EXPECT_TRUE(brackenfold::app::ensureDataDirectories(paths, message));  // existing folders are fine

    // A regular file in the way of the root: nothing below it is attempted.
    shelltest::writeFile(tmp / "fileroot", "x");
    const auto blocked = brackenfold::app::makeDataPaths(tmp / "fileroot");
    EXPECT_FALSE(brackenfold::app::ensureDataDirectories(blocked, message));
    // rfind with position 0 can match at the start alone, so this is a prefix test. The reason
    // after the colon is left open, and the streamed message shows it on a mismatch.
    EXPECT_EQ(message.rfind("could not create directory " + blocked.root.string() + ": ", 0), 0u) << message;

    // A regular file where "saves" should be: the message names it and "logs" is not made.
    const auto partly = brackenfold::app::makeDataPaths(tmp / "partly");
    shelltest::writeFile(partly.saves, "x");
    EXPECT_FALSE(brackenfold::app::ensureDataDirectories(partly, message));
    EXPECT_EQ(message.rfind("could not create directory " + partly.saves.string() + ": ", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(partly.logs));

    // Empty paths are skipped.
    brackenfold::app::DataPaths empty;
    EXPECT_TRUE(brackenfold::app::ensureDataDirectories(empty, message));
}

TEST(DataPaths, DefaultWindowSize) {
    struct Case {
        std::optional<ScreenSize> screen;
        WindowSize expected;
    };
    // Each side is two thirds of the screen, rounded down, and then raised to at least 640 x 480
    // side by side: 2560 gives 1706, 800 x 600 gives 533 x 400 and so 640 x 480, and 3840 x 600
    // keeps its 2560 while 400 becomes 480. A missing screen, or one with a zero or negative side,
    // gives 853 x 480.
    const Case cases[] = {
        {ScreenSize{1920, 1080}, {1280, 720}}, {ScreenSize{2560, 1440}, {1706, 960}},
        {ScreenSize{1280, 720}, {853, 480}},   {ScreenSize{800, 600}, {640, 480}},
        {ScreenSize{3840, 600}, {2560, 480}},  {ScreenSize{0, 1080}, {853, 480}},
        {ScreenSize{1920, -1}, {853, 480}},    {std::nullopt, {853, 480}},
    };
    for (const Case& c : cases) {
        // defaultWindowSize takes no argument, so the fixed screen has to be in place before the
        // call.
        shelltest::FixedScreen screen(c.screen);
        EXPECT_EQ(brackenfold::app::defaultWindowSize(), c.expected)
            << (c.screen ? std::to_string(c.screen->width) + "x" + std::to_string(c.screen->height) : "none");
    }
}

TEST(CueSearch, FindsExactlyOneCueSheet) {
    shelltest::TempDir tmp;
    struct Case {
        const char* name;
        std::vector<std::string> files;    // created as regular files
        std::vector<std::string> folders;  // created as folders
        std::optional<std::string> found;  // the file name expected, or nothing
        const char* message;
    };
    // The extension is compared without regard to case, and it must be the last one: "a.cue.bak"
    // ends in .bak, while ".cue" and "cue" are bare names without an extension.
    const Case cases[] = {
        {"one, capital extension", {"Brackenfold.CUE", "Brackenfold.bin"}, {}, "Brackenfold.CUE", ""},
        {"one, mixed case", {"game.Cue"}, {}, "game.Cue", ""},
        {"two", {"a.cue", "b.cue"}, {}, std::nullopt, "The selected folder contains more than one .cue file."},
        {"none", {"a.bin", "a.cue.bak", ".cue", "cue"}, {}, std::nullopt,
         "The selected folder does not contain a .cue file."},
        {"folder named like a cue does not count", {"real.cue"}, {"fake.cue"}, "real.cue", ""},
        {"empty folder", {}, {}, std::nullopt, "The selected folder does not contain a .cue file."},
        {"cue sheets in sub-folders do not count", {}, {"sub"}, std::nullopt,
         "The selected folder does not contain a .cue file."},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a numbered folder, so files left by one cannot add to another's count.
        const fs::path folder = tmp / ("case" + std::to_string(index++));
        fs::create_directories(folder);
        for (const auto& f : c.files) shelltest::writeFile(folder / f, "");
        for (const auto& d : c.folders) fs::create_directories(folder / d);
        // This case is recognised by its name, so the words "sub-folders" must stay in the table
        // for the nested cue sheet to be written.
        if (std::string(c.name).find("sub-folders") != std::string::npos) {
            shelltest::writeFile(folder / "sub" / "deep.cue", "");
        }
        std::string message;
        const auto result = brackenfold::app::findSingleCue(folder, message);
        if (c.found) {
            // The assertion guards the dereference below; when it fails it leaves the whole test,
            // so later cases do not run.
            ASSERT_TRUE(result.has_value()) << message;
            EXPECT_EQ(*result, folder / *c.found);
        } else {
            EXPECT_FALSE(result.has_value());
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST(CueSearch, FolderProblemsAndLinks) {
    shelltest::TempDir tmp;
    std::string message;
    EXPECT_FALSE(brackenfold::app::findSingleCue(tmp / "missing", message));
    EXPECT_EQ(message, "The selected game dump folder does not exist.");
    shelltest::writeFile(tmp / "file.cue", "");
    // A regular file is refused as the folder even though its own name ends in .cue, with the same
    // message as a missing or empty path.
    EXPECT_FALSE(brackenfold::app::findSingleCue(tmp / "file.cue", message));
    EXPECT_EQ(message, "The selected game dump folder does not exist.");
    EXPECT_FALSE(brackenfold::app::findSingleCue("", message));
    EXPECT_EQ(message, "The selected game dump folder does not exist.");

    // Links are followed: to a cue sheet it counts, dangling it does not, and
    // a link to the folder works as the folder.
    fs::create_directories(tmp / "links");
    // The target is the file written above, so that step has to come first for this link to
    // resolve.
    fs::create_symlink(tmp / "file.cue", tmp / "links" / "linked.cue");
    // If this dangling link counted, the folder would hold two cue sheets and the search would
    // find nothing.
    fs::create_symlink(tmp / "nowhere.cue", tmp / "links" / "dangling.cue");
    fs::create_directory_symlink(tmp / "links", tmp / "folder-link");
    const auto found = brackenfold::app::findSingleCue(tmp / "folder-link", message);
    ASSERT_TRUE(found.has_value()) << message;
    // The result keeps the link's own name and is not resolved to file.cue.
    EXPECT_EQ(found->filename(), "linked.cue");
}

} // namespace
