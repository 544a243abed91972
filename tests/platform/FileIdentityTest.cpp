// Telling whether two paths are one file: through hard links, symbolic links
// (also one whose target is not there yet) and other spellings of a path,
// for files that exist and files about to be written (through folders the
// writer makes on the way).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brackenfold/platform/FileIdentity.hpp"
#include "support/TestFiles.hpp"

namespace {

namespace fs = std::filesystem;
using brackenfold::platform::fileIdentity;

class FileIdentityTest : public brackenfold::test::TempDirFixture<> {};

TEST_F(FileIdentityTest, AFileIsKnownUnderEveryNameThatReachesIt) {
    const fs::path card = dir / "card.mcr";
    const fs::path other = dir / "other.mcr";
    brackenfold::test::writeFile(card, std::vector<std::uint8_t>(16, 1));
    brackenfold::test::writeFile(other, std::vector<std::uint8_t>(16, 1)); // equal bytes, another file
    fs::create_hard_link(card, dir / "hard.mcr");
    fs::create_symlink(card, dir / "soft.mcr");
    fs::create_symlink("soft.mcr", dir / "chain.mcr");
    fs::create_directories(dir / "sub");
    fs::create_symlink(dir / "new" / "later.wav", dir / "dangling.wav"); // its target's folder is missing too
    fs::create_symlink("nodir/../card.mcr", dir / "climbing.mcr");       // the writer makes "nodir"
    fs::create_symlink("again/../back.mcr", dir / "back.mcr");           // and finds the link again
    fs::create_symlink(dir / "loop-b", dir / "loop-a");
    fs::create_symlink(dir / "loop-a", dir / "loop-b");

    struct Case {
        const char* label;
        fs::path one;
        fs::path other;
        bool same;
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
        // The writer makes the missing folder, and ".." leads back out of it.
        {"a file through a missing folder and back", card, dir / "nodir" / ".." / "card.mcr", true},
        {"a file through two missing folders and back", card, dir / "a" / "b" / ".." / ".." / "card.mcr", true},
        {"a file above the folder, through a missing one", card, dir / "sub" / "nodir" / ".." / ".." / "card.mcr",
         true},
        {"a folder that exists, through a missing one", dir / "sub" / "x.wav", dir / "nodir" / ".." / "sub" / "x.wav",
         true},
        {"a missing file through a missing folder and back", dir / "new.wav", dir / "nodir" / ".." / "new.wav", true},
        {"another file through a missing folder and back", other, dir / "nodir" / ".." / "card.mcr", false},
        {"a dangling link that climbs back out of its missing folder", card, dir / "climbing.mcr", true},
        {"a folder", dir / "sub", dir / "sub", false},
        {"a folder spelt two ways", dir / "sub", dir / "sub" / ".", false},
        {"a folder through a missing one", dir / "sub", dir / "nodir" / ".." / "sub", false},
        {"a loop of links", dir / "loop-a", dir / "loop-a", false},
        {"a link that keeps climbing back to itself", dir / "back.mcr", dir / "back.mcr", false},
        {"an empty path", fs::path(), fs::path(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto one = fileIdentity(c.one);
        const auto other = fileIdentity(c.other);
        EXPECT_EQ(one.has_value() && one == other, c.same);
    }
    EXPECT_FALSE(fs::exists(dir / "nodir")) << "nothing is made to find out";
}

} // namespace
