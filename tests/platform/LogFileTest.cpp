// Log files: a new file takes the log's name (another name of the last log
// keeps its bytes), anything but a regular file there is left alone, and a
// write that fails is told, with its reason, when the log is closed.

#include "brackenfold/platform/LogFile.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TestFiles.hpp"

namespace {

namespace fs = std::filesystem;
using brackenfold::platform::LogFileBuffer;
using brackenfold::platform::openLogFile;

class LogFileTest : public brackenfold::test::TempDirFixture<> {};

TEST_F(LogFileTest, ANewFileTakesTheNameAndAnythingButARegularFileIsLeftAlone) {
    const fs::path log = dir / "run.log";
    const fs::path kept = dir / "card.mcr";
    const struct {
        const char* what;
        // Puts the case's object at the log's name. It returns void, which the ASSERT_EQ in the
        // FIFO case needs.
        std::function<void()> plant;
        const char* refusal; // empty: the log opens
    } cases[] = {
        {"nothing", [] {}, ""},
        {"the last log",
         [&] {
             brackenfold::test::writeFile(log, {'o', 'l', 'd'});
         },
         ""},
        {"a hard link", [&] { fs::create_hard_link(kept, log); }, ""},
        {"a link", [&] { fs::create_symlink(kept, log); }, "it is a symbolic link, which is not followed"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }, "it is not a regular file"},
        {"a folder", [&] { fs::create_directory(log); }, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears whatever the last case left, be it a file, a FIFO or a folder. Of a symbolic link
        // only the link goes, not the file it points to.
        fs::remove_all(log);
        brackenfold::test::writeFile(kept, {'c', 'a', 'r', 'd'});
        c.plant();
        const auto opened = openLogFile(log);
        EXPECT_EQ(opened.reason, c.refusal);
        // In these cases a refusal and a reason come together: refused is set exactly when a text
        // is expected.
        EXPECT_EQ(opened.refused, *c.refusal != '\0');
        if (opened.fd >= 0) {
            EXPECT_EQ(::write(opened.fd, "new", 3), 3);
            ::close(opened.fd);
            EXPECT_EQ(brackenfold::test::readFile(log), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
            // After the hard link case a count of 2 would mean that the log still shares its file
            // with card.mcr. A count of 1 shows that the name now belongs to a file of its own.
            EXPECT_EQ(fs::hard_link_count(log), 1u);
        } else {
            // A negative descriptor is accepted only where the table expects a refusal.
            EXPECT_NE(*c.refusal, '\0');
        }
        // Runs for refused cases too. Writing through either kind of link would have changed these
        // four bytes.
        EXPECT_EQ(brackenfold::test::readFile(kept), (std::vector<std::uint8_t>{'c', 'a', 'r', 'd'}));
    }
}

// /dev/full can be opened, but every write to it fails with ENOSPC, so the error arises after a
// successful open. The stream loop does not look at it; finish() is where it has to come out.
TEST_F(LogFileTest, AWriteThatFailsIsToldWithItsReasonWhenTheLogCloses) {
    const struct {
        const char* what;
        std::function<int()> open;
        int error;
    } cases[] = {
        {"a file", [&] { return ::open((dir / "run.log").c_str(), O_WRONLY | O_CREAT, 0644); }, 0},
        {"a device that takes nothing", [] { return ::open("/dev/full", O_WRONLY); }, ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = c.open();
        ASSERT_GE(fd, 0);
        LogFileBuffer buffer(fd);
        std::ostream out(&buffer);
        std::string expected;
        // The loop makes 208,890 bytes: 120,000 for "line " and the newline, and 88,890 digits.
        // With a buffer smaller than that, writes happen during the loop, and an early error must
        // be remembered until the end.
        for (int i = 0; i < 20000; ++i) {
            out << "line " << i << '\n';
            expected += "line " + std::to_string(i) + "\n";
        }
        // Comes before the file is read back, because the last lines may still sit in the buffer
        // until then. The result is 0 or the errno value of the failed write.
        EXPECT_EQ(buffer.finish(), c.error);
        if (c.error == 0) {
            const auto bytes = brackenfold::test::readFile(dir / "run.log");
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
        }
    }
}

} // namespace
