#include "brackenfold/platform/AtomicFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brackenfold/core/Error.hpp"
#include "support/TestFiles.hpp"

namespace fs = std::filesystem;
using brackenfold::platform::replaceFileAtomically;
using brackenfold::platform::temporaryPathFor;
using brackenfold::test::readFile;

namespace {

class AtomicFileTest : public brackenfold::test::TempDirFixture<> {};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

TEST_F(AtomicFileTest, CreatesAndReplacesWithoutLeavingTheTemporary) {
    const fs::path target = dir / "card.mcr";
    struct Case {
        std::size_t size;
        std::uint8_t seed;
    };
    // A new file, a bigger replacement, a smaller one (no stale tail), an empty one.
    for (const Case c : {Case{1000, 1}, Case{300000, 9}, Case{17, 3}, Case{0, 0}}) {
        const auto bytes = pattern(c.size, c.seed);
        replaceFileAtomically(target, bytes);
        EXPECT_EQ(readFile(target), bytes) << c.size;
        EXPECT_FALSE(fs::exists(temporaryPathFor(target)));
    }
    replaceFileAtomically(target, std::string_view("[launcher]\nwidth=640\n"));
    const auto text = readFile(target);
    EXPECT_EQ(std::string(text.begin(), text.end()), "[launcher]\nwidth=640\n");
}

TEST_F(AtomicFileTest, TemporaryIsTheTargetNameWithTmpAppended) {
    EXPECT_EQ(temporaryPathFor(dir / "saves" / "quick-save.qvrs"), dir / "saves" / "quick-save.qvrs.tmp");
    EXPECT_EQ(temporaryPathFor("card"), fs::path("card.tmp"));
}

TEST_F(AtomicFileTest, AStaleTemporaryFileIsOverwritten) {
    const fs::path target = dir / "settings.ini";
    {
        std::ofstream stale(temporaryPathFor(target), std::ios::binary);
        stale << std::string(5000, 'x');
    }
    const auto bytes = pattern(10, 4);
    replaceFileAtomically(target, bytes);
    EXPECT_EQ(readFile(target), bytes);
    EXPECT_FALSE(fs::exists(temporaryPathFor(target)));
}

TEST_F(AtomicFileTest, FailureLeavesTheOldFileByteForByte) {
    const fs::path target = dir / "card.mcr";
    const auto old = pattern(4096, 42);
    replaceFileAtomically(target, old);

    // A folder where the temporary must go: the create step fails even as root.
    fs::create_directory(temporaryPathFor(target));
    try {
        replaceFileAtomically(target, pattern(4096, 1));
        FAIL() << "expected an error";
    } catch (const brackenfold::core::Error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("unable to create"), std::string::npos) << message;
        EXPECT_NE(message.find(temporaryPathFor(target).string()), std::string::npos) << message;
    }
    EXPECT_EQ(readFile(target), old);
    EXPECT_TRUE(fs::is_directory(temporaryPathFor(target))) << "someone else's folder must not be removed";
}

TEST_F(AtomicFileTest, FailingRenameRemovesTheTemporary) {
    // The target is a non-empty folder: the data is written, the rename fails.
    const fs::path target = dir / "occupied";
    fs::create_directories(target / "inside");
    try {
        replaceFileAtomically(target, pattern(100, 5));
        FAIL() << "expected an error";
    } catch (const brackenfold::core::Error& e) {
        EXPECT_NE(std::string(e.what()).find("unable to replace " + target.string()), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(temporaryPathFor(target)));
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST_F(AtomicFileTest, MissingFolderOrAFileInThePathIsAnError) {
    const fs::path notAFolder = dir / "plain";
    replaceFileAtomically(notAFolder, pattern(3, 3));
    for (const fs::path& target : {dir / "missing" / "x.bin", notAFolder / "x.bin"}) {
        EXPECT_THROW(replaceFileAtomically(target, pattern(3, 3)), brackenfold::core::Error) << target;
    }
    EXPECT_EQ(readFile(notAFolder), pattern(3, 3));
}

} // namespace

namespace {

// Writers racing on one user file (two copies of the program on one card,
// had the lock been bypassed): each write has its own temporary, so every
// write either lands whole or is replaced whole by a later one, and none fails.
TEST_F(AtomicFileTest, UserFileWritersNeverShareATemporary) {
    const fs::path target = dir / "card.mcr";
    constexpr int kWriters = 4;
    constexpr int kRounds = 60;
    std::vector<std::vector<std::uint8_t>> contents;
    for (int w = 0; w < kWriters; ++w) contents.push_back(pattern(131072, static_cast<std::uint8_t>(w * 50 + 1)));
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                try {
                    brackenfold::platform::replaceUserFileAtomically(target, contents[w]);
                } catch (const brackenfold::core::Error&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    const auto final = readFile(target);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end()) << "a mixed or cut file";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "a temporary was left";
}

TEST_F(AtomicFileTest, ResolveFinalLinkFollowsChainsAndStopsAtLoops) {
    fs::create_directory(dir / "sub");
    fs::create_symlink("target", dir / "sub" / "one");    // relative: beside the link
    fs::create_symlink(dir / "sub" / "one", dir / "two"); // absolute
    EXPECT_EQ(brackenfold::platform::resolveFinalLink(dir / "two"), dir / "sub" / "target") << "dangling is fine";
    EXPECT_EQ(brackenfold::platform::resolveFinalLink(dir / "plain"), dir / "plain");
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    EXPECT_THROW(brackenfold::platform::resolveFinalLink(dir / "a"), brackenfold::core::Error);
}

} // namespace
