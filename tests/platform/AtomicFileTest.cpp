#include "brackenfold/platform/AtomicFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brackenfold/core/Error.hpp"
#include "support/TestFiles.hpp"

namespace fs = std::filesystem;
using brackenfold::platform::DurabilityCalls;
using brackenfold::platform::replaceFileAtomically;
using brackenfold::platform::setDurabilityCalls;
using brackenfold::platform::temporaryPathFor;
using brackenfold::test::readFile;

namespace {

class AtomicFileTest : public brackenfold::test::TempDirFixture<> {};

// Installs durability calls for one scope.
class CallsInForce {
public:
    explicit CallsInForce(DurabilityCalls calls) : before_(setDurabilityCalls(calls)) {}
    ~CallsInForce() { setDurabilityCalls(before_); }
    CallsInForce(const CallsInForce&) = delete;
    CallsInForce& operator=(const CallsInForce&) = delete;

private:
    DurabilityCalls before_;
};

// What the calls saw, in order: "fsync file", "fsync folder", "close",
// "rename <from name> <to name>".
std::vector<std::string>& seenCalls() {
    static std::vector<std::string> seen;
    return seen;
}
int recordingFsync(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    seenCalls().push_back(S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file");
    return ::fsync(fd);
}
int recordingClose(int fd) {
    seenCalls().push_back("close");
    return ::close(fd);
}
int recordingRename(const char* from, const char* to) {
    seenCalls().push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
    return ::rename(from, to);
}

// The temporary name the next replace of target takes (one replace is made
// to see it).
std::string nextTemporaryName(const fs::path& target) {
    seenCalls().clear();
    {
        CallsInForce calls({nullptr, nullptr, recordingRename});
        replaceFileAtomically(target, std::string_view("probe"));
    }
    fs::remove(target);
    if (seenCalls().size() != 1) return "";
    const std::string name = seenCalls()[0].substr(7, seenCalls()[0].find(' ', 7) - 7);
    // The counter moved on by one.
    const std::size_t dash = name.rfind('-');
    return name.substr(0, dash + 1) + std::to_string(std::stoull(name.substr(dash + 1)) + 1);
}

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
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "a temporary was left";
    }
    replaceFileAtomically(target, std::string_view("[launcher]\nwidth=640\n"));
    const auto text = readFile(target);
    EXPECT_EQ(std::string(text.begin(), text.end()), "[launcher]\nwidth=640\n");
}

TEST_F(AtomicFileTest, TemporaryIsTheTargetNameWithTmpAppended) {
    EXPECT_EQ(temporaryPathFor(dir / "saves" / "quick-save.qvrs"), dir / "saves" / "quick-save.qvrs.tmp");
    EXPECT_EQ(temporaryPathFor("card"), fs::path("card.tmp"));
}

// The names a temporary might have are never written through: a leftover or
// a link planted at the old fixed name, or at the names this process would
// pick next, is passed over and left as it was; the target gets the bytes.
TEST_F(AtomicFileTest, AFileOrLinkAtATemporaryNameIsNeverWrittenThrough) {
    const fs::path target = dir / "quick-save.qvrs";
    const fs::path victim = dir / "victim.txt";
    brackenfold::test::writeFile(victim, pattern(64, 77));
    {
        std::ofstream stale(temporaryPathFor(target), std::ios::binary);
        stale << std::string(5000, 'x');
    }
    // The name the next replace would take, seen through the rename.
    const std::string next = nextTemporaryName(target);
    const std::string mine = "quick-save.qvrs.tmp-" + std::to_string(::getpid()) + "-";
    ASSERT_EQ(next.rfind(mine, 0), 0u) << next;
    const std::uint64_t n = std::stoull(next.substr(mine.size()));
    for (std::uint64_t i = n; i < n + 40; ++i) fs::create_symlink(victim, dir / (mine + std::to_string(i)));
    for (const fs::path& link : {dir / "x.tmp", dir / "quick-save.qvrs.tmp-1-0"}) fs::create_symlink(victim, link);
    const auto bytes = pattern(100000, 4);
    replaceFileAtomically(target, bytes);
    EXPECT_EQ(readFile(target), bytes);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(readFile(victim), pattern(64, 77)) << "a write went through a link";
    EXPECT_EQ(fs::file_size(temporaryPathFor(target)), 5000u) << "a leftover that is not ours is left alone";
    std::size_t links = 0;
    for (const auto& entry : fs::directory_iterator(dir)) links += entry.is_symlink() ? 1 : 0;
    EXPECT_EQ(links, 42u);
}

TEST_F(AtomicFileTest, FailureLeavesTheOldFileByteForByte) {
    const fs::path target = dir / "card.mcr";
    const auto old = pattern(4096, 42);
    replaceFileAtomically(target, old);

    // Someone else's folder at the old fixed name is no obstacle and stays.
    fs::create_directory(temporaryPathFor(target));
    replaceFileAtomically(target, pattern(4096, 1));
    EXPECT_EQ(readFile(target), pattern(4096, 1));
    EXPECT_TRUE(fs::is_directory(temporaryPathFor(target))) << "someone else's folder must not be removed";
    replaceFileAtomically(target, old);

    // The temporary cannot be created: its folder is missing.
    const fs::path inMissing = dir / "gone" / "card.mcr";
    try {
        replaceFileAtomically(inMissing, pattern(4096, 1));
        FAIL() << "expected an error";
    } catch (const brackenfold::core::Error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("unable to create " + (dir / "gone" / "card.mcr.tmp-").string()), std::string::npos)
            << message;
    }
    EXPECT_EQ(readFile(target), old);
}

TEST_F(AtomicFileTest, FailingRenameRemovesTheTemporary) {
    // The target is a non-empty folder: the data is written, the rename fails.
    const fs::path target = dir / "occupied";
    fs::create_directories(target / "inside");
    try {
        replaceFileAtomically(target, pattern(100, 5));
        FAIL() << "expected an error";
    } catch (const brackenfold::core::Error& e) {
        EXPECT_NE(std::string(e.what()).find("unable to replace " + target.string()), std::string::npos) << e.what();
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

namespace {

int failingFileSync(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) return ::fsync(fd);
    errno = EIO;
    return -1;
}
int failingFolderSync(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    if (!S_ISDIR(st.st_mode)) return ::fsync(fd);
    errno = EIO;
    return -1;
}
int failingClose(int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
}

// A replace is durable only when the file's data reaches the disk before the
// rename, the close is checked, and the folder (holding the new name) is
// synced after it: the calls are seen in that order, and a failure of each
// one is reported with its step, leaving no temporary.
TEST_F(AtomicFileTest, SyncCloseRenameAndFolderSyncAreMadeInOrderAndChecked) {
    const fs::path target = dir / "brackenfold.ini";
    replaceFileAtomically(target, std::string_view("old"));
    seenCalls().clear();
    {
        CallsInForce calls({recordingFsync, recordingClose, recordingRename});
        replaceFileAtomically(target, std::string_view("new"));
    }
    ASSERT_EQ(seenCalls().size(), 4u);
    EXPECT_EQ(seenCalls()[0], "fsync file");
    EXPECT_EQ(seenCalls()[1], "close");
    EXPECT_EQ(seenCalls()[2].rfind("rename brackenfold.ini.tmp-", 0), 0u) << seenCalls()[2];
    EXPECT_EQ(seenCalls()[2].substr(seenCalls()[2].rfind(' ')), " brackenfold.ini");
    EXPECT_EQ(seenCalls()[3], "fsync folder");
    const auto text = readFile(target);
    EXPECT_EQ(std::string(text.begin(), text.end()), "new");

    struct Case {
        const char* label;
        DurabilityCalls calls;
        const char* message; // begins the error
        const char* left;    // the target afterwards
    };
    const Case cases[] = {
        {"file sync", {failingFileSync, nullptr, nullptr}, "unable to sync ", "new"},
        {"close", {nullptr, failingClose, nullptr}, "unable to close ", "new"},
        // The rename has happened: the new file is in place, but not for sure
        // on the disk, and the caller hears of it.
        {"folder sync", {failingFolderSync, nullptr, nullptr}, "unable to sync folder ", "newer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        replaceFileAtomically(target, std::string_view("new"));
        std::string message;
        {
            CallsInForce calls(c.calls);
            try {
                replaceFileAtomically(target, std::string_view("newer"));
            } catch (const brackenfold::core::Error& e) {
                message = e.what();
            }
        }
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_NE(message.find(std::strerror(EIO)), std::string::npos) << message;
        const auto now = readFile(target);
        EXPECT_EQ(std::string(now.begin(), now.end()), c.left);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "a temporary was left";
    }
}

// Start-up clean-up: the temporaries of writers that died are removed, those
// of live processes (this one included), other files, links and names not of
// the form stay.
TEST_F(AtomicFileTest, OrphanedTemporariesOfDeadWritersAreRemoved) {
    const std::string dead = std::to_string(brackenfold::test::deadProcessId());
    const std::string self = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    const fs::path victim = dir / "victim";
    brackenfold::test::writeFile(victim, pattern(10, 1));
    const std::vector<std::string> removed = {"quick-save.qvrs.tmp-" + dead + "-0",
                                              "quick-save-20261217-101010-007.qvrs.tmp-" + dead + "-12",
                                              "quick-save.qvrs.tmp"};
    const std::vector<std::string> kept = {"quick-save.qvrs.tmp-" + self + "-3",
                                           "quick-save.qvrs.tmp-" + parent + "-1",
                                           "quick-save.qvrs.tmp-" + dead + "-x",
                                           "quick-save.qvrs.tmp-" + dead,
                                           "other.bin.tmp-" + dead + "-0",
                                           "quick-save.qvrs",
                                           "quick-save.qvrs.tmp-0-1"};
    for (const std::string& name : removed) brackenfold::test::writeFile(dir / name, pattern(100, 2));
    for (const std::string& name : kept) brackenfold::test::writeFile(dir / name, pattern(100, 2));
    fs::create_symlink(victim, dir / ("quick-save-1.qvrs.tmp-" + dead + "-4"));
    fs::create_directory(dir / ("quick-save-2.qvrs.tmp-" + dead + "-5"));

    brackenfold::platform::removeOrphanedTemporaries(
        dir, [](std::string_view name) { return name.starts_with("quick-save") && name.ends_with(".qvrs"); });
    for (const std::string& name : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_symlink(dir / ("quick-save-1.qvrs.tmp-" + dead + "-4")));
    EXPECT_TRUE(fs::is_directory(dir / ("quick-save-2.qvrs.tmp-" + dead + "-5")));
    EXPECT_EQ(readFile(victim), pattern(10, 1));
}

// Under the card's lock the start clears a dead writer's temporaries of the
// card, and only those: the names a writer gives them ("<name>.tmp-<pid>-<n>",
// plain decimal numbers) of a process that no longer runs. A file of the
// user's named like one, a live writer's temporary and a link stay.
TEST_F(AtomicFileTest, StaleTemporariesAreOnlyTheProgramsOwnNamesOfDeadWriters) {
    const std::string dead = std::to_string(brackenfold::test::deadProcessId());
    const std::string self = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    const std::string card = "SLUS-07193.mcr";
    const std::vector<std::string> removed = {card + ".tmp-" + dead + "-0", card + ".tmp-" + dead + "-17"};
    const std::vector<std::string> kept = {
        card + ".tmp-mybackup",
        card + ".tmp-" + dead,
        card + ".tmp-" + dead + "-",
        card + ".tmp-" + dead + "-x",
        card + ".tmp-" + dead + "-1-2",
        card + ".tmp-" + dead + "-01",
        card + ".tmp-0" + dead + "-1",
        card + ".tmp-+" + dead + "-1",
        card + ".tmp--" + dead + "-1",
        card + ".tmp- " + dead + "-1",
        card + ".tmp-" + dead + "-0.bak",
        card + ".tmp-" + self + "-1",
        card + ".tmp-" + parent + "-1",
        card + ".tmp-0-1",
        card + ".tmp",
        card + ".old",
        "other.mcr.tmp-" + dead + "-0",
        card,
    };
    for (const std::string& name : removed) brackenfold::test::writeFile(dir / name, pattern(100, 2));
    for (const std::string& name : kept) brackenfold::test::writeFile(dir / name, pattern(100, 3));
    const fs::path victim = dir / "victim";
    brackenfold::test::writeFile(victim, pattern(10, 1));
    fs::create_symlink(victim, dir / (card + ".tmp-" + dead + "-5"));

    brackenfold::platform::removeStaleTemporaries(dir / card);
    for (const std::string& name : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
    for (const std::string& name : kept) EXPECT_EQ(readFile(dir / name), pattern(100, 3)) << name;
    EXPECT_TRUE(fs::is_symlink(dir / (card + ".tmp-" + dead + "-5")));
    EXPECT_EQ(readFile(victim), pattern(10, 1));
}

// Creating a file only when its name is free, whole or not at all.
TEST_F(AtomicFileTest, CreateOnlyWhenTheNameIsFree) {
    using brackenfold::platform::createFileAtomically;
    const fs::path victim = dir / "victim";
    brackenfold::test::writeFile(victim, pattern(10, 1));
    EXPECT_TRUE(createFileAtomically(dir / "input.ini", pattern(3000, 5)));
    EXPECT_EQ(readFile(dir / "input.ini"), pattern(3000, 5));
    EXPECT_FALSE(createFileAtomically(dir / "input.ini", pattern(10, 6))) << "an existing file is never replaced";
    EXPECT_EQ(readFile(dir / "input.ini"), pattern(3000, 5));
    fs::create_symlink(victim, dir / "linked.ini");
    fs::create_symlink(dir / "nowhere", dir / "dangling.ini");
    EXPECT_FALSE(createFileAtomically(dir / "linked.ini", pattern(10, 6)));
    EXPECT_FALSE(createFileAtomically(dir / "dangling.ini", pattern(10, 6)));
    EXPECT_FALSE(fs::exists(dir / "nowhere")) << "a dangling link was followed";
    EXPECT_EQ(readFile(victim), pattern(10, 1));
    EXPECT_FALSE(createFileAtomically(dir / "missing" / "input.ini", pattern(10, 6)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4) << "a temporary was left";
}

} // namespace

namespace {

// Two copies of the program saving to one data root at once: each write has
// a temporary of its own, so none fails or finds its temporary cut by the
// other, and the target is always one whole write.
TEST_F(AtomicFileTest, TwoProcessesReplacingOneFileNeverShareATemporary) {
    const fs::path target = dir / "quick-save.qvrs";
    const std::vector<std::vector<std::uint8_t>> contents = {pattern(262144, 1), pattern(262144, 99)};
    std::vector<pid_t> children;
    for (const auto& bytes : contents) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int failures = 0;
            for (int r = 0; r < 60; ++r) {
                try {
                    replaceFileAtomically(target, bytes);
                } catch (const brackenfold::core::Error&) {
                    ++failures;
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed in " << pid;
    }
    const auto final = readFile(target);
    EXPECT_TRUE(final == contents[0] || final == contents[1]) << "a mixed or cut file";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "a temporary was left";
}

} // namespace

// The memory card is the user's file: a replace keeps every mode bit it had,
// the set-user-id, set-group-id and sticky bits included (a file's owner may
// set them, so this holds for root and for anyone else).
TEST(AtomicFileModes, AReplacedUserFileKeepsEveryModeBit) {
    brackenfold::test::TempDir temp;
    const fs::path target = temp / "card.mcr";
    for (const ::mode_t mode : {0600, 0644, 0640, 04755, 02750, 01644, 07755, 06700}) {
        SCOPED_TRACE(std::to_string(mode));
        brackenfold::test::writeFile(target, pattern(64, 1));
        ASSERT_EQ(::chmod(target.c_str(), mode), 0) << std::strerror(errno);
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        // Where the system itself refuses a bit (a set-group-id for a group
        // the user is not in), only what it kept can be kept.
        const ::mode_t wanted = before.st_mode & 07777;
        brackenfold::platform::replaceUserFileAtomically(target, pattern(128, 9));
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, wanted);
        EXPECT_EQ(readFile(target), pattern(128, 9));
        fs::remove(target);
    }
}
