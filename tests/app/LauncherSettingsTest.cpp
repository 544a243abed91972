/*
 * Exercises the settings file's whole life: parsing text, loading from disk, writing, updating and
 * the save made at the end of a session. Parsing returns either a complete settings value or
 * nothing, so one bad line in the launcher section discards the good ones too, while size numbers
 * outside their range fall back to automatic. The writing tests compare exact bytes and messages
 * and then read the result back, so reader and writer have to change together. Failure tests also
 * check that the previous file, and unrelated files beside it, keep their contents. Tests that
 * touch the disk work in a temporary folder of their own.
 */
#include "brackenfold/app/LauncherSettings.hpp"
#include "brackenfold/session/Options.hpp"

#include "support/ShellTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <sys/stat.h>

namespace {

using brackenfold::app::LauncherSettings;
using brackenfold::app::loadLauncherSettings;
using brackenfold::app::parseLauncherSettings;
namespace fs = std::filesystem;

// Starts from the defaults and applies one change, so an expected value names only the fields that
// differ. The parameter is a plain function pointer, so the lambdas handed in cannot capture
// anything.
LauncherSettings settingsWith(void (*change)(LauncherSettings&)) {
    LauncherSettings s;
    change(s);
    return s;
}

// Table test for the parser alone, with no file involved. Each row pairs a text with the complete
// settings it must give, so a key that wrongly alters another field fails the comparison as well.
TEST(LauncherSettings, ReaderCases) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<LauncherSettings> expected;  // nothing: the file is refused
    };
    const LauncherSettings defaults;
    const auto withGame = settingsWith([](LauncherSettings& s) { s.game_directory = "/games/bf"; });
    // The rows separate two kinds of bad number. 4294967295 fits 32 bits, so it is read and then
    // treated as automatic for being out of range, which equals the defaults; 4294967296 does not
    // fit and refuses the file. Section matters in the same way: "sixty_hz=maybe" before the
    // header or "sixty_hz=yes" under [other] is skipped, but a bad boolean inside [launcher]
    // refuses everything.
    const Case cases[] = {
        {"empty file", "", defaults},
        {"header and folder only", "[launcher]\ngame_directory=/games/bf\n", withGame},
        {"every key", "[launcher]\ngame_directory=/g\nsixty_hz=0\nwidescreen=false\nfullscreen=1\n"
                      "discord_rich_presence=true\nrender_width=1920\nrender_height=1080\nwindow_width=1280\n"
                      "window_height=720\n",
         settingsWith([](LauncherSettings& s) {
             // fullscreen=1 and discord_rich_presence=true are in the text but not set here,
             // because both already match the defaults.
             s.game_directory = "/g";
             s.sixty_hz = false;
             s.widescreen = false;
             s.render_width = 1920;
             s.render_height = 1080;
             s.window_width = 1280;
             s.window_height = 720;
         })},
        {"CR LF line ends", "[launcher]\r\ngame_directory=/games/bf\r\nsixty_hz=0\r\n",
         settingsWith([](LauncherSettings& s) {
             // The expected path has no trailing carriage return; if the CR stayed on the line,
             // the folder would name a different path and "0\r" would not be a boolean.
             s.game_directory = "/games/bf";
             s.sixty_hz = false;
         })},
        {"blanks around key, = and value", "  [launcher] \n \t game_directory \t=  /games/bf \v\f\nfullscreen = 0\n",
         settingsWith([](LauncherSettings& s) {
             // Vertical tab and form feed count as blanks too, so the value " /games/bf \v\f"
             // shrinks to the bare path.
             s.game_directory = "/games/bf";
             s.fullscreen = false;
         })},
        {"value keeps further =", "[launcher]\ngame_directory=/a=b\n",
         settingsWith([](LauncherSettings& s) { s.game_directory = "/a=b"; })},
        {"empty folder is allowed", "[launcher]\ngame_directory=\n", defaults},
        {"last value of a key wins", "[launcher]\nsixty_hz=0\nsixty_hz=1\ngame_directory=/x\ngame_directory=/games/bf\n",
         withGame},
        {"comments and blank lines anywhere", "# top\n;x\n\n[launcher]\n# sixty_hz=nope\n; no equals\n\n"
                                              "game_directory=/games/bf\n",
         withGame},
        {"unknown keys ignored", "[launcher]\ncolour=blue\n=7\ngame_directory=/games/bf\n", withGame},
        {"junk before the first header", "no equals here\nsixty_hz=maybe\n[launcher]\ngame_directory=/games/bf\n",
         withGame},
        {"junk in another section", "[launcher]\ngame_directory=/games/bf\n[other]\nbad line\nsixty_hz=yes\n",
         withGame},
        {"capital L is another section", "[Launcher]\nsixty_hz=0\nbad line\n", defaults},
        {"blank inside the brackets is another section", "[ launcher ]\nsixty_hz=0\n", defaults},
        {"a section can be re-entered", "[launcher]\nsixty_hz=0\n[x]\n[launcher]\nwidescreen=0\n",
         settingsWith([](LauncherSettings& s) {
             // Both changes survive, so coming back to [launcher] adds to what was read before
             // instead of starting again from the defaults.
             s.sixty_hz = false;
             s.widescreen = false;
         })},
        {"no final line end", "[launcher]\ngame_directory=/games/bf", withGame},
        {"largest 32-bit number is read, then counts as automatic", "[launcher]\nrender_width=4294967295\n", defaults},
        {"window and render sizes outside the ranges count as automatic",
         "[launcher]\nwindow_width=319\nwindow_height=8641\nrender_width=16385\nrender_height=199\n", defaults},
        {"sizes at the limits are kept",
         "[launcher]\nwindow_width=320\nwindow_height=200\nrender_width=16384\nrender_height=8640\n",
         settingsWith([](LauncherSettings& s) {
             // These four values sit exactly on a limit, and the row above steps one past it: 320
             // is kept and 319 is not, 200 and 199, 16384 and 16385, 8640 and 8641. An off-by-one
             // in a range check fails one of the two rows.
             s.window_width = 320;
             s.window_height = 200;
             s.render_width = 16384;
             s.render_height = 8640;
         })},
        {"boolean yes", "[launcher]\nsixty_hz=yes\n", std::nullopt},
        {"boolean True", "[launcher]\nwidescreen=True\n", std::nullopt},
        {"boolean empty", "[launcher]\nfullscreen=\n", std::nullopt},
        {"boolean 2", "[launcher]\ndiscord_rich_presence=2\n", std::nullopt},
        {"empty number", "[launcher]\nrender_width=\n", std::nullopt},
        {"negative number", "[launcher]\nrender_height=-720\n", std::nullopt},
        {"plus sign", "[launcher]\nwindow_width=+720\n", std::nullopt},
        {"number beyond 32 bits", "[launcher]\nwindow_height=4294967296\n", std::nullopt},
        {"blank inside a number", "[launcher]\nwindow_height=7 20\n", std::nullopt},
        {"hexadecimal number", "[launcher]\nwindow_height=0x2D0\n", std::nullopt},
        {"line without =", "[launcher]\ngame_directory=/games/bf\nfullscreen\n", std::nullopt},
        {"bad line after good ones refuses everything", "[launcher]\ngame_directory=/games/bf\nsixty_hz=0\nnope\n",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseLauncherSettings(c.text);
        // This has to be an ASSERT: it stops before an empty optional could be dereferenced below.
        // It also ends the whole test, so rows after the first mismatch are not run.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        // Both sides are empty for a refused text, which leaves nothing more to compare.
        if (parsed) {
            EXPECT_EQ(*parsed, *c.expected);
        }
    }
}

// Covers what the file adds on top of parsing: absent, wrong kind, empty, unparsable and
// oversized. Each of these gives nothing except the empty file, which is valid and yields the
// defaults.
TEST(LauncherSettings, LoadFromFile) {
    shelltest::TempDir tmp;
    EXPECT_FALSE(loadLauncherSettings(tmp / "missing.ini").has_value());
    // A folder where the file should be is not a settings file.
    fs::create_directories(tmp / "folder.ini");
    EXPECT_FALSE(loadLauncherSettings(tmp / "folder.ini").has_value());
    shelltest::writeFile(tmp / "empty.ini", "");
    // Comparing the optional directly with a value checks two things at once, since an empty
    // optional never equals a value.
    EXPECT_EQ(loadLauncherSettings(tmp / "empty.ini"), LauncherSettings{});
    shelltest::writeFile(tmp / "bad.ini", "[launcher]\nsixty_hz=on\n");
    EXPECT_FALSE(loadLauncherSettings(tmp / "bad.ini").has_value());
    // Embedded NUL bytes are plain text to the reader.
    shelltest::writeFile(tmp / "nul.ini", std::string("[launcher]\nwidescreen=0\n[x]\n\0\0\n", 27));
    const auto nul = loadLauncherSettings(tmp / "nul.ini");
    ASSERT_TRUE(nul.has_value());
    EXPECT_FALSE(nul->widescreen);
    // Something far larger than any settings file is refused rather than read whole.
    shelltest::writeFile(tmp / "huge.ini", std::string(2u << 20, '#'));
    // The reason is an optional out-parameter; the calls above leave it out and look only at the
    // result.
    std::string problem;
    EXPECT_FALSE(loadLauncherSettings(tmp / "huge.ini", &problem).has_value());
    // The file written above is 2 << 20 bytes, or 2 MiB, twice the limit. It is all '#', so read
    // whole it would be one comment line, and only the size check can refuse it.
    EXPECT_EQ(problem, "settings file is larger than 1 MiB: " + (tmp / "huge.ini").string());

    // A FIFO or a device is refused before it is read: either would block
    // the reader or never end.
    ASSERT_EQ(::mkfifo((tmp / "fifo.ini").c_str(), 0600), 0);
    for (const fs::path& path : {tmp / "fifo.ini", fs::path("/dev/zero")}) {
        // Cleared on each round so that the text checked below comes from this path and not from
        // the one before.
        problem.clear();
        EXPECT_FALSE(loadLauncherSettings(path, &problem).has_value()) << path;
        EXPECT_EQ(problem, "settings file is not a regular file: " + path.string());
    }
    // Still holds the /dev/zero message at this point; without clearing it, the check for an empty
    // reason would depend on the loader resetting the string.
    problem.clear();
    EXPECT_FALSE(loadLauncherSettings(tmp / "missing.ini", &problem).has_value());
    EXPECT_EQ(problem, "") << "a missing file is no problem";
}

// Pins the written format byte for byte, then reads it back. The values mix true and false and use
// four different sizes, so two swapped fields would show.
TEST(LauncherSettings, WriteThenReadGivesTheSameValues) {
    shelltest::TempDir tmp;
    const fs::path path = tmp / "brackenfold.ini";
    LauncherSettings s;
    // Blanks and brackets inside the path need no quoting, as the expected text below shows; only
    // blanks at the ends do.
    s.game_directory = tmp / "My Games" / "Brackenfold (USA)";
    s.sixty_hz = false;
    s.widescreen = true;
    s.fullscreen = false;
    s.discord_rich_presence = true;
    s.render_width = 1920;
    s.render_height = 1440;
    s.window_width = 1280;
    s.window_height = 960;
    std::string message;
    ASSERT_TRUE(brackenfold::app::writeLauncherSettings(path, s, message)) << message;
    // Key order and the 0/1 spelling of booleans are part of the check, although the reader also
    // accepts true and false.
    EXPECT_EQ(shelltest::readFile(path), "[launcher]\ngame_directory=" + s.game_directory.string() +
                                             "\nsixty_hz=0\nwidescreen=1\nfullscreen=0\ndiscord_rich_presence=1\n"
                                             "render_width=1920\nrender_height=1440\nwindow_width=1280\n"
                                             "window_height=960\n");
    EXPECT_EQ(loadLauncherSettings(path), s);
    EXPECT_FALSE(fs::exists(tmp / "brackenfold.ini.tmp"));
}

// Folder names that the reader's trimming would change: blanks at either end
// (a folder the player may well have), and names that are themselves quoted.
// Each is written so that it reads back the same, and a name that needs
// nothing is written as it is.
TEST(LauncherSettings, FolderNamesWithBlanksOrQuotesReadBackTheSame) {
    shelltest::TempDir tmp;
    const fs::path path = tmp / "brackenfold.ini";
    struct Case {
        std::string folder;
        std::string line; // the game_directory line as written
    };
    // Quotes are added only where reading would otherwise lose something. A name already wrapped
    // in quotes gets a second pair, because the reader strips one; a lone quote or an opening
    // quote without a partner is not a pair and is written bare.
    const Case cases[] = {
        {" leading blank", "game_directory=\" leading blank\""},
        {"trailing blank ", "game_directory=\"trailing blank \""},
        {"\tboth\f", "game_directory=\"\tboth\f\""},
        {"/games/dump ", "game_directory=\"/games/dump \""},
        {"\"quoted\"", "game_directory=\"\"quoted\"\""},
        {"\"", "game_directory=\""},
        {"\"half", "game_directory=\"half"},
        {"in \"the\" middle", "game_directory=in \"the\" middle"},
        {"/games/a = b", "game_directory=/games/a = b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        LauncherSettings s;
        s.game_directory = c.folder;
        std::string message;
        ASSERT_TRUE(brackenfold::app::writeLauncherSettings(path, s, message)) << message;
        const std::string text = shelltest::readFile(path);
        // Searching with a line break on both sides matches the whole line, so a stray quote or
        // blank at the end would not slip through.
        EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << text;
        const auto back = loadLauncherSettings(path);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->game_directory.string(), c.folder);
    }
    // A quoted value written by hand, with blanks around it, reads the same way.
    shelltest::writeFile(path, "[launcher]\ngame_directory =  \" /games/dump \"  \n");
    // Order matters here: the outer blanks are trimmed first, then the quotes come off, and the
    // blanks inside them stay.
    EXPECT_EQ(loadLauncherSettings(path)->game_directory.string(), " /games/dump ");
}

// Each failure must return false with a message fit to show the player, and must leave the disk as
// it was. The same message string is reused throughout, so the exact comparisons also prove that
// each call replaces the earlier text.
TEST(LauncherSettings, WriteFailuresAreReportedAndKeepTheOldFile) {
    shelltest::TempDir tmp;
    LauncherSettings s;
    s.game_directory = "/games/bf";
    std::string message;

    // A regular file where the folder must be.
    shelltest::writeFile(tmp / "notafolder", "x");
    const fs::path underFile = tmp / "notafolder" / "brackenfold.ini";
    EXPECT_FALSE(brackenfold::app::writeLauncherSettings(underFile, s, message));
    EXPECT_EQ(message, "Could not open " + underFile.string() + " for writing.");

    // The folder is not created.
    const fs::path missing = tmp / "new-root" / "brackenfold.ini";
    EXPECT_FALSE(brackenfold::app::writeLauncherSettings(missing, s, message));
    EXPECT_EQ(message, "Could not open " + missing.string() + " for writing.");
    EXPECT_FALSE(fs::exists(tmp / "new-root"));

    // The file cannot take the new text's place: a failed write, nothing left behind.
    fs::create_directories(tmp / "blocked.ini" / "inside");
    EXPECT_FALSE(brackenfold::app::writeLauncherSettings(tmp / "blocked.ini", s, message));
    // EISDIR is what POSIX rename reports when a file is to replace a folder, so this failure
    // comes at the last step, after the new text has been written elsewhere.
    EXPECT_EQ(message, "Could not write " + (tmp / "blocked.ini").string() + ": " + std::strerror(EISDIR) + ".");
    EXPECT_FALSE(fs::exists(tmp / "blocked.ini.tmp"));

    // No game folder: refused before the file is touched.
    const fs::path path = tmp / "brackenfold.ini";
    shelltest::writeFile(path, "old");
    EXPECT_FALSE(brackenfold::app::writeLauncherSettings(path, LauncherSettings{}, message));
    EXPECT_EQ(message, "The settings are incomplete (no game folder).");
    EXPECT_EQ(shelltest::readFile(path), "old");

    // A line break in the folder would split the line; refused, old file kept.
    s.game_directory = "/games/a\nfullscreen=0";
    // Written as it stands, this folder would read back as "/games/a" followed by a separate
    // fullscreen=0 setting.
    EXPECT_FALSE(brackenfold::app::writeLauncherSettings(path, s, message));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(shelltest::readFile(path), "old");
}

// A write cut by the file-size limit fails with its reason and leaves the old
// file and no temporary; a link planted at the temporary name of earlier
// builds is never written through.
TEST(LauncherSettings, ACutWriteOrAPlantedLinkLeavesEveryFileAsItWas) {
    shelltest::TempDir tmp;
    const fs::path path = tmp / "brackenfold.ini";
    const fs::path victim = tmp / "victim.txt";
    shelltest::writeFile(path, "old");
    shelltest::writeFile(victim, "the user's own file");
    // The link points at a file that must survive: a writer that simply opened this name would
    // follow the link and overwrite the victim.
    fs::create_symlink(victim, tmp / "brackenfold.ini.tmp");
    LauncherSettings s;
    // The folder is 307 characters long, so header and folder line alone come to 333 bytes, well
    // past the 64-byte limit set below.
    s.game_directory = "/games/" + std::string(300, 'g');
    std::string message;
    {
        // Lives in a block of its own so that the limit is gone before the second write, which
        // needs more than 64 bytes to succeed.
        brackenfold::test::FileSizeLimit limit(64);
        EXPECT_FALSE(brackenfold::app::writeLauncherSettings(path, s, message));
    }
    EXPECT_EQ(message, "Could not write " + path.string() + ": " + std::strerror(EFBIG) + ".");
    EXPECT_EQ(shelltest::readFile(path), "old");
    // The three entries are the old settings file, the victim and the link; a fourth would be a
    // leftover temporary.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 3) << "a temporary was left";

    ASSERT_TRUE(brackenfold::app::writeLauncherSettings(path, s, message)) << message;
    EXPECT_EQ(loadLauncherSettings(path)->game_directory, s.game_directory);
    EXPECT_EQ(shelltest::readFile(victim), "the user's own file");
    // The successful write must neither follow the link nor replace or remove it.
    EXPECT_TRUE(fs::is_symlink(tmp / "brackenfold.ini.tmp"));
}

// An update takes the display values from its arguments, but the folder argument counts only when
// no readable file supplies one. Three starting points are run in turn on the same path: no file,
// a valid file and a refused one.
TEST(LauncherSettings, UpdateKeepsFolderAndPresenceAndReplacesDisplayValues) {
    shelltest::TempDir tmp;
    const fs::path path = tmp / "brackenfold.ini";
    std::string message;

    // No file: a new one with the folder handed in and presence on.
    ASSERT_TRUE(brackenfold::app::updateLauncherSettings(path, "/games/new", 960, 720, 1280, 720, false, true, false,
                                                         message))
        << message;
    auto read = loadLauncherSettings(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->game_directory, fs::path("/games/new"));
    EXPECT_TRUE(read->discord_rich_presence);
    EXPECT_FALSE(read->sixty_hz);
    EXPECT_TRUE(read->widescreen);
    EXPECT_FALSE(read->fullscreen);
    // The first pair of numbers in the call is the render size and the second the window size; 960
    // here and 720 for the window height tie each pair to its fields.
    EXPECT_EQ(read->render_width, 960u);
    EXPECT_EQ(read->window_height, 720u);

    // An existing file keeps its folder and presence value.
    shelltest::writeFile(path, "[launcher]\ngame_directory=/games/old\ndiscord_rich_presence=0\n");
    // Passes a different folder and flips all three display switches from the first call, so a
    // value left over from either source would be noticed.
    ASSERT_TRUE(brackenfold::app::updateLauncherSettings(path, "/games/new", 1920, 1080, 1600, 900, true, false, true,
                                                         message));
    read = loadLauncherSettings(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->game_directory, fs::path("/games/old"));
    EXPECT_FALSE(read->discord_rich_presence);
    EXPECT_TRUE(read->sixty_hz);
    EXPECT_FALSE(read->widescreen);
    EXPECT_TRUE(read->fullscreen);
    EXPECT_EQ(read->render_width, 1920u);
    EXPECT_EQ(read->render_height, 1080u);
    EXPECT_EQ(read->window_width, 1600u);
    EXPECT_EQ(read->window_height, 900u);

    // A rejected file starts from the defaults.
    shelltest::writeFile(path, "[launcher]\ngame_directory=/games/old\ndiscord_rich_presence=0\nbroken\n");
    // The line "broken" has no equals sign, so the whole file is refused. The old folder and the
    // presence value of 0 go with it, although both lines were good, and the result has the new
    // folder and presence on.
    ASSERT_TRUE(brackenfold::app::updateLauncherSettings(path, "/games/new", 960, 720, 1280, 720, true, true, true,
                                                         message));
    read = loadLauncherSettings(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->game_directory, fs::path("/games/new"));
    EXPECT_TRUE(read->discord_rich_presence);
}

// Checks the save as a session uses it: the folder comes from the cue sheet's path, and the
// outcome is reported as one line on the output or error stream.
TEST(LauncherSettings, SessionSave) {
    shelltest::TempDir tmp;
    brackenfold::app::Options options;
    options.game = tmp / "game" / "Brackenfold.cue";
    options.settings_path = tmp / "brackenfold.ini";
    const brackenfold::app::LauncherDisplayValues values{1920, 1080, 1600, 900, true, true, false};
    std::ostringstream out;
    std::ostringstream err;

    // Without a settings file in use nothing happens.
    EXPECT_FALSE(brackenfold::app::saveLauncherSettings(options, values, out, err));
    EXPECT_FALSE(fs::exists(options.settings_path));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");

    options.settings_path_set = true;
    EXPECT_TRUE(brackenfold::app::saveLauncherSettings(options, values, out, err));
    // Both streams collect text over the whole test. This comparison runs after the first
    // successful save, so it expects exactly one line.
    EXPECT_EQ(out.str(), "launcher_settings=saved\n");
    const auto read = loadLauncherSettings(options.settings_path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->game_directory, tmp / "game");
    EXPECT_TRUE(read->discord_rich_presence);
    EXPECT_EQ(read->render_width, 1920u);

    // A relative cue sheet is made absolute.
    fs::remove(options.settings_path);
    options.game = "relative/Brackenfold.cue";
    EXPECT_TRUE(brackenfold::app::saveLauncherSettings(options, values, out, err));
    // Neither the cue sheet nor its folder is created here, so the path is completed from the
    // current directory without needing to exist.
    EXPECT_EQ(loadLauncherSettings(options.settings_path)->game_directory, fs::absolute("relative"));

    options.settings_path = tmp / "missing-folder" / "brackenfold.ini";
    EXPECT_FALSE(brackenfold::app::saveLauncherSettings(options, values, out, err));
    // The error stream is compared whole, which also shows that the two successful saves before
    // this wrote nothing to it.
    EXPECT_EQ(err.str(), "launcher_settings=save_failed: Could not open " + options.settings_path.string() +
                             " for writing.\n");
}

// All six blank characters are stripped from both ends, in either order, while the one inside
// stays. Input that is all blanks, or empty, gives an empty result.
TEST(LauncherSettings, TrimWhitespace) {
    EXPECT_EQ(brackenfold::app::trimWhitespace(" \t\n\v\f\rab c\r\f\v\n\t "), "ab c");
    EXPECT_EQ(brackenfold::app::trimWhitespace(" \t "), "");
    EXPECT_EQ(brackenfold::app::trimWhitespace(""), "");
}

} // namespace
