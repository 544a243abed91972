// The quick-save file on its own: the names, the header byte for byte (the
// payload digest checked with sha256sum), the size limits and the container
// checks that need no machine.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "support/ShellTestSupport.hpp"
#include "brackenfold/session/QuickSave.hpp"
#include "brackenfold/core/Error.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brackenfold;

std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const core::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Local time is UTC for the duration of a test.
class UtcZone {
public:
    UtcZone() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~UtcZone() {
        if (had_) ::setenv("TZ", saved_.c_str(), 1); else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST(QuickSaveFile, Names) {
    UtcZone utc;
    using namespace std::chrono;
    const fs::path folder = "/saves";
    EXPECT_EQ(app::defaultQuickSavePath(folder), fs::path("/saves/quick-save.qvrs"));
    // 2026-03-15 14:25:01 UTC is 1,773,584,701 s after 1970 (date -u -d '2026-03-15 14:25:01' +%s).
    const system_clock::time_point at = system_clock::time_point(seconds(1'773'584'701));
    EXPECT_EQ(app::timestampedQuickSavePath(folder, at + milliseconds(7)),
              fs::path("/saves/quick-save-20260315-142501-007.qvrs"));
    EXPECT_EQ(app::timestampedQuickSavePath(folder, at), fs::path("/saves/quick-save-20260315-142501-000.qvrs"));
    EXPECT_EQ(app::timestampedQuickSavePath(folder, at + microseconds(999'999)),
              fs::path("/saves/quick-save-20260315-142501-999.qvrs"));
}

TEST(QuickSaveFile, TheHeaderByteForByte) {
    shelltest::TempDir temp;
    core::Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
    const app::QuickSaveHostWords words = {60, 1, 1280, 720, 2, 2 | 4 | 8 | 32};
    std::vector<std::uint8_t> payload(1000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const fs::path target = temp.path() / "deeper" / "folder" / "quick-save.qvrs";
    app::writeQuickSave(target, digest, words, payload);
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    const std::string file = shelltest::readFile(target);
    ASSERT_EQ(file.size(), 108u + payload.size());
    EXPECT_EQ(file.substr(0, 8), "QORVSAVE");
    EXPECT_EQ(file.substr(8, 4), std::string("\x02\x00\x00\x00", 4));
    EXPECT_EQ(file.substr(12, 32), std::string(digest.begin(), digest.end()));
    EXPECT_EQ(file.substr(44, 24), std::string("\x3C\0\0\0\x01\0\0\0\x00\x05\0\0\xD0\x02\0\0\x02\0\0\0\x2E\0\0\0", 24));
    EXPECT_EQ(file.substr(68, 8), std::string("\xE8\x03\0\0\0\0\0\0", 8));
    EXPECT_EQ(file.substr(108), std::string(payload.begin(), payload.end()));
    // The payload digest, by an outside tool.
    const fs::path payloadFile = temp.path() / "payload.bin";
    shelltest::writeFile(payloadFile, file.substr(108));
    std::string hex;
    if (FILE* pipe = ::popen(("sha256sum " + payloadFile.string()).c_str(), "r")) {
        char line[200] = {};
        if (std::fgets(line, sizeof line, pipe) != nullptr) hex = std::string(line).substr(0, 64);
        ::pclose(pipe);
    }
    ASSERT_EQ(hex.size(), 64u);
    std::string stored;
    for (unsigned char c : file.substr(76, 32)) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        stored += two;
    }
    EXPECT_EQ(stored, hex);

    const app::QuickSaveContainer read = app::readQuickSave(target);
    EXPECT_EQ(read.executableDigest, digest);
    EXPECT_EQ(read.hostWords, words);
    EXPECT_EQ(read.payload, payload);
}

TEST(QuickSaveFile, SizeLimits) {
    shelltest::TempDir temp;
    // A header with payload size 0 and the digest of nothing is a whole file.
    const std::vector<std::uint8_t> empty = app::buildQuickSave({}, {}, {});
    ASSERT_EQ(empty.size(), 108u);
    EXPECT_TRUE(app::parseQuickSave(empty, "e").payload.empty());
    // A payload size above 128 MiB is refused from the header alone.
    std::vector<std::uint8_t> huge = empty;
    huge[68 + 3] = 0x08;
    huge[68] = 1; // 0x8000001
    EXPECT_EQ(errorOf([&] { app::parseQuickSave(huge, "h"); }),
              "unsupported or corrupt quick save: h: the header declares a payload of 134217729 bytes, above the "
              "128 MiB limit");
    // A file above 128 MiB + 4 KiB is refused before it is read (sparse here).
    const fs::path big = temp.path() / "big.qvrs";
    shelltest::writeFile(big, "");
    fs::resize_file(big, 0x8001001);
    EXPECT_EQ(errorOf([&] { app::readQuickSave(big); }), "quick save has an invalid size: " + big.string());
    // Writing more than 128 MiB of payload is refused before anything is written.
    const std::vector<std::uint8_t> tooMuch(0x8000001);
    const fs::path target = temp.path() / "quick-save.qvrs";
    EXPECT_EQ(errorOf([&] { app::writeQuickSave(target, {}, {}, tooMuch); }),
              "quick save exceeds the 128 MiB limit: " + target.string());
    EXPECT_FALSE(fs::exists(target));
}

TEST(QuickSaveFile, WriteFailuresKeepTheOldFile) {
    shelltest::TempDir temp;
    const fs::path target = temp.path() / "quick-save.qvrs";
    const std::vector<std::uint8_t> first(10, 1);
    app::writeQuickSave(target, {}, {}, first);
    const std::string before = shelltest::readFile(target);
    // A regular file where the folder should be.
    shelltest::writeFile(temp.path() / "file", "x");
    const fs::path underFile = temp.path() / "file" / "quick-save.qvrs";
    EXPECT_EQ(errorOf([&] { app::writeQuickSave(underFile, {}, {}, first); }).rfind(
                  "could not create quick-save directory " + (temp.path() / "file").string() + ": ", 0),
              0u);
    // A folder in the target's place: the rename fails and the temporary goes.
    const fs::path folderTarget = temp.path() / "taken.qvrs";
    fs::create_directories(folderTarget / "inside");
    const std::string replaceError = errorOf([&] { app::writeQuickSave(folderTarget, {}, {}, first); });
    EXPECT_EQ(replaceError.rfind("could not replace quick save " + folderTarget.string() + " (error ", 0), 0u)
        << replaceError;
    EXPECT_FALSE(fs::exists(folderTarget.string() + ".tmp"));
    EXPECT_EQ(shelltest::readFile(target), before);
}

} // namespace

namespace {

// A link planted at the temporary name earlier builds used is never written
// through: the user's file it points at keeps its bytes and the save becomes
// a regular file that reads back. A FIFO or a device named as a save is
// refused without waiting on it.
TEST(QuickSaveFile, PlantedLinksAreNotFollowedAndOnlyRegularFilesAreRead) {
    shelltest::TempDir temp;
    const fs::path target = temp.path() / "quick-save.qvrs";
    const fs::path victim = temp.path() / "victim.txt";
    shelltest::writeFile(victim, "the user's own file");
    fs::create_symlink(victim, target.string() + ".tmp");
    const std::vector<std::uint8_t> payload(5000, 7);
    app::writeQuickSave(target, {}, {}, payload);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(shelltest::readFile(victim), "the user's own file");
    EXPECT_EQ(app::readQuickSave(target).payload, payload);
    EXPECT_TRUE(fs::is_symlink(target.string() + ".tmp"));

    const fs::path fifo = temp.path() / "fifo.qvrs";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
        EXPECT_EQ(errorOf([&] { app::readQuickSave(path); }), "quick save is not a regular file: " + path.string());
    }
}

} // namespace
