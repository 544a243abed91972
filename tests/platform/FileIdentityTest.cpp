// Telling whether two files of a run are one file: through hard links,
// symbolic links (also one whose target is not there yet) and other
// spellings of a path, for files that exist and files about to be written.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brackenfold/platform/FileIdentity.hpp"
#include "support/TestFiles.hpp"

namespace {

namespace fs = std::filesystem;
using brackenfold::platform::findSharedFile;
using brackenfold::platform::RunFile;

class FileIdentityTest : public brackenfold::test::TempDirFixture<> {};

TEST_F(FileIdentityTest, AWrittenFileIsFoundUnderEveryNameOfAnotherFileOfTheRun) {
    const fs::path card = dir / "card.mcr";
    const fs::path other = dir / "other.mcr";
    brackenfold::test::writeFile(card, std::vector<std::uint8_t>(16, 1));
    brackenfold::test::writeFile(other, std::vector<std::uint8_t>(16, 1)); // equal bytes, another file
    fs::create_hard_link(card, dir / "hard.mcr");
    fs::create_symlink(card, dir / "soft.mcr");
    fs::create_symlink("soft.mcr", dir / "chain.mcr");
    fs::create_directories(dir / "sub");
    fs::create_symlink(dir / "new" / "later.wav", dir / "dangling.wav"); // its target's folder is missing too
    fs::create_symlink(dir / "loop-b", dir / "loop-a");
    fs::create_symlink(dir / "loop-a", dir / "loop-b");

    struct Case {
        const char* label;
        fs::path held;    // read by the run
        fs::path written; // written by the run
        bool shared;
    };
    const Case cases[] = {
        {"the same path", card, card, true},
        {"a hard link", card, dir / "hard.mcr", true},
        {"a symbolic link", card, dir / "soft.mcr", true},
        {"a chain of links", card, dir / "chain.mcr", true},
        {"another spelling", card, dir / "sub" / ".." / "card.mcr", true},
        {"a file with the same bytes", card, other, false},
        {"a missing file spelt two ways", dir / "new.wav", dir / "sub" / ".." / "new.wav", true},
        {"two missing files", dir / "new.wav", dir / "newer.wav", false},
        {"a link to a missing file and that file", dir / "new" / "later.wav", dir / "dangling.wav", true},
        {"the same name in two missing folders", dir / "new" / "a.wav", dir / "old" / "a.wav", false},
        {"a missing file in a missing folder", dir / "new" / "deep" / "a.wav", dir / "new" / "deep" / "a.wav", true},
        {"a folder", dir / "sub", dir / "sub", false},
        {"a folder spelt two ways", dir / "sub", dir / "sub" / ".", false},
        {"a loop of links", dir / "loop-a", dir / "loop-a", false},
        {"an empty path", fs::path(), fs::path(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<RunFile> files = {{"memory card", c.held, false}, {"audio capture", c.written, true}};
        const std::optional<std::string> shared = findSharedFile(files);
        if (!c.shared) {
            EXPECT_EQ(shared, std::nullopt);
            continue;
        }
        EXPECT_EQ(shared, "the audio capture " + c.written.string() + " is the same file as the memory card " +
                              c.held.string());
        // Two files that are only read (or held) never clash.
        const std::vector<RunFile> read = {{"memory card", c.held, false}, {"audio capture", c.written, false}};
        EXPECT_EQ(findSharedFile(read), std::nullopt);
    }

    // The written file is named first, wherever it stands in the list; the
    // first clash is the one reported.
    const std::vector<RunFile> files = {{"audio capture", dir / "hard.mcr", true},
                                        {"memory card", card, false},
                                        {"screenshot", dir / "soft.mcr", true}};
    EXPECT_EQ(findSharedFile(files), "the audio capture " + (dir / "hard.mcr").string() +
                                         " is the same file as the memory card " + card.string());
}

} // namespace
