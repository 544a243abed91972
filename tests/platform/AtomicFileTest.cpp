#include "brackenfold/platform/AtomicFile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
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
