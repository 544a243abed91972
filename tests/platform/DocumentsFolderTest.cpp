/*
 * Checks how the user's documents folder is found, first with the parser of user-dirs.dirs text
 * alone and then end to end against a scratch home folder, and checks that the source of the
 * screen size can be swapped. The environment case rewrites HOME and XDG_CONFIG_HOME for the whole
 * process, so it saves both first and puts them back at its end. Its steps build on one another:
 * an expectation holds only with the files and variables left by the lines before it.
 */
#include "brackenfold/platform/DocumentsFolder.hpp"
#include "brackenfold/platform/ScreenSize.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using brackenfold::platform::parseUserDirsDocuments;

TEST(DocumentsFolder, UserDirsEntries) {
    struct Case {
        const char* text;
        std::optional<fs::path> expected;
    };
    // When the key is repeated the last line wins, so "a" then "b" gives /home/p/b. A value has to
    // be quoted and absolute once $HOME is filled in, and $HOME counts only as a whole word:
    // $HOMEWORK is not $HOME plus "WORK".
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", fs::path("/home/p/Documents")},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         fs::path("/home/p/Dokumente")},
        {"  XDG_DOCUMENTS_DIR=\"/srv/docs\"\r\n", fs::path("/srv/docs")},
        {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", fs::path("/home/p/My \"Docs\"")},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", fs::path("/home/p")},
        {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", fs::path("/home/p/b")},
        {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=$HOME/Documents\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"\n", std::nullopt},
        {"#XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseUserDirsDocuments(c.text, "/home/p"), c.expected) << c.text;
    }
    // With an empty home, $HOME has nothing to stand for, so the result is none rather than
    // /Documents at the root.
    EXPECT_EQ(parseUserDirsDocuments("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", ""), std::nullopt);
}

TEST(DocumentsFolder, FromTheEnvironment) {
    const fs::path tmp = fs::temp_directory_path() / ("bf-docs-" + std::to_string(::getpid()));
    fs::create_directories(tmp / "cfg");
    const char* oldHome = std::getenv("HOME");
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    // Copied before the first setenv, which may invalidate the pointers from getenv. After that
    // the pointers serve only as a test for "was set".
    const std::string savedHome = oldHome ? oldHome : "";
    const std::string savedConfig = oldConfig ? oldConfig : "";

    ::setenv("HOME", tmp.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // Neither the settings file nor the Documents folder exists here, so the fallback is a name
    // under HOME that need not be there yet.
    EXPECT_EQ(brackenfold::platform::documentsFolder(), tmp / "Documents");
    fs::create_directories(tmp / ".config");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next call reads it.
    std::ofstream(tmp / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    EXPECT_EQ(brackenfold::platform::documentsFolder(), tmp / "Docs");
    ::setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);  // a config folder without the file
    // The file in .config still names Docs. Getting Documents shows that a set XDG_CONFIG_HOME
    // replaces .config and is not merely searched before it.
    EXPECT_EQ(brackenfold::platform::documentsFolder(), tmp / "Documents");
    // A FIFO there would block the start for ever: it is passed over.
    ASSERT_EQ(::mkfifo((tmp / "cfg" / "user-dirs.dirs").c_str(), 0600), 0);
    EXPECT_EQ(brackenfold::platform::documentsFolder(), tmp / "Documents");
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(brackenfold::platform::documentsFolder(), std::nullopt);
    ::setenv("HOME", "", 1);
    EXPECT_EQ(brackenfold::platform::documentsFolder(), std::nullopt);

    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");
    // Needs no else branch, as the variable was already unset above.
    if (oldConfig) ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    fs::remove_all(tmp);
}

TEST(ScreenSize, ProviderCanBeReplacedAndRestored) {
    brackenfold::platform::setScreenSizeProvider(
        [] { return std::optional<brackenfold::platform::ScreenSize>({3440, 1440}); });
    EXPECT_EQ(brackenfold::platform::primaryScreenSize(), (brackenfold::platform::ScreenSize{3440, 1440}));
    brackenfold::platform::setScreenSizeProvider([] { return std::optional<brackenfold::platform::ScreenSize>(); });
    EXPECT_FALSE(brackenfold::platform::primaryScreenSize().has_value());
    // An empty function removes the replacement, unlike the provider above, which stays in place
    // and answers "no size".
    brackenfold::platform::setScreenSizeProvider({});
    // The desktop query works with or without a display; with none it says so.
    const auto desktop = brackenfold::platform::primaryScreenSize();
    if (desktop) {
        EXPECT_GT(desktop->width, 0);
        EXPECT_GT(desktop->height, 0);
    }
}

} // namespace
