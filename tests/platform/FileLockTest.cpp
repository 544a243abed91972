// The lock beside the memory card: a file at the lock name is created when
// missing and locked; a symbolic link planted there is never followed, so a
// lock can neither create nor open a file elsewhere through it.

#include "brackenfold/platform/FileLock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "brackenfold/core/Error.hpp"
#include "support/TestFiles.hpp"

namespace {

namespace fs = std::filesystem;
using brackenfold::platform::FileLock;

class FileLockTest : public brackenfold::test::TempDirFixture<> {};

// Both attempts come from one process, so the lock has to conflict between two opens and not just
// between two processes.
TEST_F(FileLockTest, TheLockFileIsCreatedAndASecondOpenFindsItBusy) {
    const fs::path lock = dir / "card.mcr.lock";
    std::optional<FileLock> first;
    ASSERT_EQ(FileLock::tryLock(lock, first), FileLock::Result::Locked);
    EXPECT_TRUE(fs::is_regular_file(lock));
    std::optional<FileLock> second;
    EXPECT_EQ(FileLock::tryLock(lock, second), FileLock::Result::Busy);
    // A Busy result leaves the caller's optional empty, so a filled one means that the lock is
    // held.
    EXPECT_FALSE(second.has_value());
    // Destroying the held FileLock gives the lock up, and the same path can be locked again at
    // once.
    first.reset();
    EXPECT_EQ(FileLock::tryLock(lock, second), FileLock::Result::Locked);
}

TEST_F(FileLockTest, ALinkPlantedAtTheLockNameIsNeverFollowed) {
    fs::create_directory(dir / "elsewhere");
    const fs::path existing = dir / "elsewhere" / "precious";
    brackenfold::test::writeFile(existing, {1, 2, 3});
    struct Case {
        const char* name;
        fs::path target;
    };
    // A relative target is resolved from the folder that holds the link, so "elsewhere/relative"
    // would land in the same folder as the other two targets.
    const Case cases[] = {
        {"a link to a file that does not exist", dir / "elsewhere" / "created"},
        {"a link to an existing file", existing},
        {"a relative link", fs::path("elsewhere") / "relative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path lock = dir / "card.mcr.lock";
        fs::create_symlink(c.target, lock);
        std::optional<FileLock> held;
        try {
            // A planted link is reported by an exception and not as Busy, so a normal return with
            // whatever result fails the test.
            FileLock::tryLock(lock, held);
            ADD_FAILURE() << "the link was followed";
        } catch (const brackenfold::core::Error& e) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // The system's reason after the colon is left open.
            EXPECT_EQ(std::string(e.what()).rfind("unable to open lock file " + lock.string() + ": ", 0), 0u)
                << e.what();
        }
        EXPECT_FALSE(held.has_value());
        EXPECT_TRUE(fs::is_symlink(lock)) << "the link stays as it was";
        // Removes the link itself and not its target, which frees the lock name for the next case.
        fs::remove(lock);
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "created"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "relative"));
    EXPECT_EQ(brackenfold::test::readFile(existing), (std::vector<std::uint8_t>{1, 2, 3}));
    // The count also catches a file made under a name not checked above. The one entry expected is
    // "precious".
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "elsewhere")) ++entries;
    EXPECT_EQ(entries, 1u) << "nothing was created through a link";
}

} // namespace
