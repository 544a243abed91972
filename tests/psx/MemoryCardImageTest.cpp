#include "brackenfold/psx/MemoryCardImage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestFiles.hpp"

namespace fs = std::filesystem;
using brackenfold::psx::MemoryCardFileInfo;
using brackenfold::psx::MemoryCardImage;
using brackenfold::test::readFile;
using brackenfold::test::writeFile;

namespace {

constexpr std::size_t kFrame = 128;

class MemoryCardImageTest : public brackenfold::test::TempDirFixture<> {
protected:
    static std::string errorOf(const fs::path& p) {
        try {
            MemoryCardImage card(p.string());
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
};

// Hand-made directory frame i: state, size, next field, optional name.
void setFrame(std::vector<std::uint8_t>& image, std::size_t i, std::uint8_t state, std::uint32_t size,
              std::uint16_t next, const std::string& name = "") {
    std::uint8_t* f = image.data() + i * kFrame;
    std::fill(f, f + kFrame, 0);
    f[0] = state;
    for (int b = 0; b < 4; ++b) f[4 + b] = static_cast<std::uint8_t>(size >> (8 * b));
    f[8] = static_cast<std::uint8_t>(next);
    f[9] = static_cast<std::uint8_t>(next >> 8);
    std::copy(name.begin(), name.end(), f + 10);
    MemoryCardImage::updateFrameChecksum(f);
}

TEST_F(MemoryCardImageTest, MissingFileInMissingFolderIsFormattedFrameByFrame) {
    const fs::path path = dir / "saves" / "deeper" / "SLUS-07193.mcr";
    MemoryCardImage card(path.string());
    const auto bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 131072u);
    EXPECT_EQ(bytes, card.bytes());

    // Every frame of the directory block is described on its own.
    for (std::size_t frame = 0; frame < 64; ++frame) {
        const std::uint8_t* f = bytes.data() + frame * kFrame;
        std::uint8_t x = 0;
        for (std::size_t i = 0; i < kFrame; ++i) x ^= f[i];
        EXPECT_EQ(x, 0) << "frame " << frame;
        std::vector<std::uint8_t> expected(kFrame, 0);
        if (frame == 0) {
            expected[0] = 'M';
            expected[1] = 'C';
            expected[127] = 0x0E;
        } else if (frame <= 15) {
            expected[0] = 0xA0;
            expected[8] = expected[9] = 0xFF;
            expected[127] = 0xA0;
        } else if (frame <= 35) {
            expected[0] = expected[1] = expected[2] = expected[3] = 0xFF;
        }
        EXPECT_EQ(std::vector<std::uint8_t>(f, f + kFrame), expected) << "frame " << frame;
    }
    EXPECT_TRUE(std::all_of(bytes.begin() + 8192, bytes.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(bytes[2048], 0xFF);
    EXPECT_EQ(bytes[2051], 0xFF);
    EXPECT_TRUE(card.listFiles().empty());
}

TEST_F(MemoryCardImageTest, BadFilesAreRefusedWithTheExactText) {
    struct Case {
        const char* label;
        std::size_t size;
        const char* header;
        const char* message;
    };
    const Case cases[] = {
        {"short", 131071, "MC", "memory-card image must be exactly 131072 bytes: "},
        {"long", 131073, "MC", "memory-card image must be exactly 131072 bytes: "},
        {"empty", 0, "", "memory-card image must be exactly 131072 bytes: "},
        {"header", 131072, "MB", "memory-card image has no MC header: "},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / c.label;
        std::vector<std::uint8_t> bytes(c.size, 0);
        std::copy(c.header, c.header + std::string(c.header).size(), bytes.begin());
        writeFile(path, bytes);
        EXPECT_EQ(errorOf(path), c.message + path.string()) << c.label;
        EXPECT_EQ(readFile(path), bytes) << "a refused file must not be touched: " << c.label;
    }
    // A folder, or a file that cannot be read, is said to be one, not given
    // the size message. /proc/self/mem is a regular file whose first byte
    // cannot be read (the page at address 0 is never mapped).
    fs::create_directory(dir / "folder.mcr");
    EXPECT_EQ(errorOf(dir / "folder.mcr"), "memory-card image is a folder: " + (dir / "folder.mcr").string());
    EXPECT_EQ(errorOf("/proc/self/mem"), "memory-card image cannot be read: /proc/self/mem: Input/output error");
    if (::geteuid() != 0) { // permissions do not stop root
        writeFile(dir / "locked.mcr", std::vector<std::uint8_t>(131072, 0));
        fs::permissions(dir / "locked.mcr", fs::perms::none);
        EXPECT_EQ(errorOf(dir / "locked.mcr"),
                  "memory-card image cannot be read: " + (dir / "locked.mcr").string() + ": Permission denied");
    }
    // A plain file where a folder must be, and a folder that is a link to
    // itself: the message names the card, and the folder and the system's
    // reason.
    writeFile(dir / "plain", {1});
    EXPECT_EQ(errorOf(dir / "plain" / "card.mcr"),
              "unable to write memory-card image: " + (dir / "plain" / "card.mcr").string() +
                  ": unable to create folder " + (dir / "plain").string() + ": Not a directory");
    fs::create_directory_symlink("loop", dir / "loop");
    EXPECT_EQ(errorOf(dir / "loop" / "card.mcr"),
              "memory-card image cannot be read: " + (dir / "loop" / "card.mcr").string() +
                  ": Too many levels of symbolic links");
}

TEST_F(MemoryCardImageTest, OnlySizeAndHeaderAreChecked) {
    std::vector<std::uint8_t> bytes(131072, 0x5A);
    bytes[0] = 'M';
    bytes[1] = 'C';
    const fs::path path = dir / "odd.mcr";
    writeFile(path, bytes);
    MemoryCardImage card(path.string());
    EXPECT_EQ(card.bytes(), bytes);
    EXPECT_TRUE(card.listFiles().empty());
}

TEST_F(MemoryCardImageTest, EmptyPathFormatsInMemoryOnly) {
    MemoryCardImage card("");
    EXPECT_EQ(card.bytes(), MemoryCardImage::formattedImage());
    EXPECT_TRUE(card.createFile("MEMORY", 1));
    EXPECT_EQ(card.listFiles().size(), 1u);
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(MemoryCardImageTest, CreateTakesTheFirstFreeBlocksAndChainsThem) {
    const fs::path path = dir / "card.mcr";
    MemoryCardImage card(path.string());
    ASSERT_TRUE(card.createFile("A", 1));           // block 1
    ASSERT_TRUE(card.createFile("B", 1));           // block 2
    ASSERT_TRUE(card.createFile("C", 1));           // block 3
    card.eraseFile(*card.findFile("B"));            // frees block 2
    ASSERT_TRUE(card.createFile("SAVE01", 3));      // blocks 2, 4, 5

    const auto& img = card.bytes();
    struct Expect {
        std::size_t frame;
        std::uint8_t state;
        std::uint16_t next;
    };
    for (const Expect e : {Expect{2, 0x51, 3}, Expect{4, 0x52, 4}, Expect{5, 0x53, 0xFFFF}}) {
        const std::uint8_t* f = img.data() + e.frame * kFrame;
        EXPECT_EQ(f[0], e.state) << e.frame;
        EXPECT_EQ(f[8] | (f[9] << 8), e.next) << e.frame;
        EXPECT_EQ(f[4] | (f[5] << 8) | (f[6] << 16), 3 * 8192) << "size in every frame " << e.frame;
        std::uint8_t x = 0;
        for (std::size_t i = 0; i < kFrame; ++i) x ^= f[i];
        EXPECT_EQ(x, 0) << e.frame;
    }
    const auto file = card.findFile("SAVE01");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, (MemoryCardFileInfo{"SAVE01", 3 * 8192, 2, {2, 4, 5}, 0x51}));
    EXPECT_EQ(readFile(path), img) << "every change is saved";

    // Listing order is directory order.
    std::vector<std::string> names;
    for (const auto& f : card.listFiles()) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "SAVE01", "C"}));
}

TEST_F(MemoryCardImageTest, CreateRefusesWithoutWriting) {
    const fs::path path = dir / "card.mcr";
    MemoryCardImage card(path.string());
    ASSERT_TRUE(card.createFile("TAKEN", 10));
    const auto before = card.bytes();
    struct Case {
        std::string name;
        std::uint32_t blocks;
    };
    const Case cases[] = {
        {"", 1},                        // empty name
        {std::string(21, 'N'), 1},      // 21 bytes
        {"NEW", 0},                     // no blocks
        {"NEW", 16},                    // more than the card has
        {"NEW", 6},                     // only 5 free
        {"TAKEN", 1},                   // exists
        {std::string("A\0B", 3), 1},    // would be found under another name
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(card.createFile(c.name, c.blocks)) << c.name << " " << c.blocks;
        EXPECT_EQ(card.bytes(), before);
    }
    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(card.createFile("NEW", 5));
}

TEST_F(MemoryCardImageTest, TwentyByteNameHasNoTerminatorAndReadsBackWhole) {
    MemoryCardImage card("");
    const std::string name = "BASLUS-07193GAMESAVE";
    ASSERT_EQ(name.size(), 20u);
    ASSERT_TRUE(card.createFile(name, 1));
    const std::uint8_t* f = card.bytes().data() + kFrame;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f + 10), 20), name);
    ASSERT_TRUE(card.findFile(name));
    EXPECT_EQ(card.listFiles().at(0).name, name);
    EXPECT_FALSE(card.findFile(name.substr(0, 19)));
}

TEST_F(MemoryCardImageTest, DamagedDirectoriesListOnlyWholeFiles) {
    struct Case {
        const char* label;
        void (*build)(std::vector<std::uint8_t>&);
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"two first frames share a chain",
         [](std::vector<std::uint8_t>& img) {
             setFrame(img, 1, 0x51, 16384, 2, "FIRST"); // 1 -> 3
             setFrame(img, 2, 0x51, 8192, 2, "SECOND"); // 2 -> 3 (already taken)
             setFrame(img, 3, 0x53, 16384, 0xFFFF);
         },
         {"FIRST"}},
        {"chain loops back on itself",
         [](std::vector<std::uint8_t>& img) {
             setFrame(img, 1, 0x51, 16384, 1, "LOOP"); // 1 -> 2
             setFrame(img, 2, 0x53, 16384, 0);         // 2 -> 1
             setFrame(img, 4, 0x51, 8192, 0xFFFF, "AFTER");
         },
         {"AFTER"}},
        {"next points past the card",
         [](std::vector<std::uint8_t>& img) { setFrame(img, 1, 0x51, 8192, 15, "FAR"); },
         {}},
        {"empty name",
         [](std::vector<std::uint8_t>& img) {
             setFrame(img, 1, 0x51, 8192, 0xFFFF, "");
             setFrame(img, 2, 0x51, 8192, 0xFFFF, "OK");
         },
         {"OK"}},
        {"middle and last frames alone are not files",
         [](std::vector<std::uint8_t>& img) {
             setFrame(img, 1, 0x52, 8192, 0xFFFF, "MID");
             setFrame(img, 2, 0x53, 8192, 0xFFFF, "LAST");
         },
         {}},
    };
    for (const Case& c : cases) {
        MemoryCardImage card("");
        c.build(card.bytes());
        std::vector<std::string> names;
        for (const auto& f : card.listFiles()) {
            names.push_back(f.name);
            EXPECT_LE(f.chain.size(), 15u);
        }
        EXPECT_EQ(names, c.names) << c.label;
    }
}

TEST_F(MemoryCardImageTest, EraseFreesEveryBlockOfTheChain) {
    MemoryCardImage card("");
    ASSERT_TRUE(card.createFile("GONE", 3));
    ASSERT_TRUE(card.createFile("KEPT", 1));
    card.eraseFile(*card.findFile("GONE"));
    for (std::size_t frame = 1; frame <= 3; ++frame) {
        const std::uint8_t* f = card.bytes().data() + frame * kFrame;
        std::vector<std::uint8_t> expected(kFrame, 0);
        expected[0] = 0xA0;
        expected[8] = expected[9] = 0xFF;
        expected[127] = 0xA0;
        EXPECT_EQ(std::vector<std::uint8_t>(f, f + kFrame), expected) << frame;
    }
    ASSERT_EQ(card.listFiles().size(), 1u);
    EXPECT_EQ(card.listFiles()[0].name, "KEPT");
    EXPECT_TRUE(card.createFile("AGAIN", 3));
    EXPECT_EQ(card.findFile("AGAIN")->chain, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(MemoryCardImageTest, FailedSaveLeavesTheOldImageByteForByte) {
    const fs::path path = dir / "card.mcr";
    MemoryCardImage card(path.string());
    ASSERT_TRUE(card.createFile("OLD", 1));
    const auto old = readFile(path);

    {
        brackenfold::test::FileSizeLimit noRoom(4096); // the temporary cannot be written whole
        try {
            card.createFile("NEW", 1);
            FAIL() << "expected the save to fail";
        } catch (const std::runtime_error& e) {
            // The system's reason follows the card's path.
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("unable to write memory-card image: " + path.string() + ": ", 0), 0u) << what;
            EXPECT_NE(what.find("File too large"), std::string::npos) << what;
        }
    }
    EXPECT_EQ(readFile(path), old);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_TRUE(entry.path() == path || entry.path().extension() == ".lock") << "left behind: " << entry.path();

    card.save(); // the change made in memory reaches the file once saving works again
    EXPECT_EQ(readFile(path), card.bytes());
    EXPECT_TRUE(card.findFile("NEW"));
}

TEST_F(MemoryCardImageTest, SaveCreatesMissingParentFolders) {
    const fs::path path = dir / "a" / "b" / "card.mcr";
    MemoryCardImage card(path.string());
    fs::remove_all(dir / "a");
    ASSERT_TRUE(card.createFile("X", 1));
    EXPECT_EQ(readFile(path), card.bytes());

    // A plain file where the folder must be.
    MemoryCardImage blocked((dir / "c" / "card.mcr").string());
    fs::remove_all(dir / "c");
    writeFile(dir / "c", {0});
    try {
        blocked.createFile("X", 1);
        ADD_FAILURE() << "the save must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "unable to write memory-card image: " + (dir / "c" / "card.mcr").string() +
                                                 ": unable to create folder " + (dir / "c").string() +
                                                 ": Not a directory");
    }
}

// A writer killed at random moments never leaves a cut image behind.
TEST_F(MemoryCardImageTest, KilledWriterAlwaysLeavesAWholeImage) {
    const fs::path path = dir / "card.mcr";
    { MemoryCardImage card(path.string()); }
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delayUs(0, 5000);
    int rounds = 0;
    int cutWhileWriting = 0; // rounds whose kill left a temporary behind
    const auto start = std::chrono::steady_clock::now();
    for (; rounds < 50 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30); ++rounds) {
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(started[0]);
            try {
                MemoryCardImage card(path.string());
                for (unsigned i = 0;; ++i) {
                    const std::string name = "F" + std::to_string(i % 7);
                    if (auto f = card.findFile(name)) card.eraseFile(*f);
                    else card.createFile(name, 1 + i % 3);
                    std::fill(card.bytes().begin() + 8192, card.bytes().end(), static_cast<std::uint8_t>(i));
                    card.save();
                    if (i == 0) {
                        // Saving has begun: the kill below lands among saves.
                        const char byte = 1;
                        if (::write(started[1], &byte, 1) != 1) ::_exit(4);
                        ::close(started[1]);
                    }
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        ::close(started[1]);
        char byte = 0;
        const ssize_t got = ::read(started[0], &byte, 1); // 0 when the writer ended before saving
        ::close(started[0]);
        if (got != 1) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            FAIL() << "the writer ended before its first save";
        }
        ::usleep(static_cast<useconds_t>(delayUs(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own, status " << status;

        // Whatever the save's temporary is called, a kill mid-save leaves it
        // beside the card and the lock file.
        bool leftover = false;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path() != path && entry.path() != dir / "card.mcr.lock") leftover = true;
        }
        if (leftover) ++cutWhileWriting;
        const auto bytes = readFile(path);
        ASSERT_EQ(bytes.size(), 131072u) << "round " << rounds;
        ASSERT_EQ(bytes[0], 'M');
        ASSERT_EQ(bytes[1], 'C');
        // Every image the writer saved has one fill value in all data blocks:
        // a mix of two would be a cut save.
        ASSERT_TRUE(std::all_of(bytes.begin() + 8192, bytes.end(), [&](std::uint8_t b) { return b == bytes[8192]; }))
            << "round " << rounds;
        MemoryCardImage card(path.string());
        for (const auto& f : card.listFiles()) ASSERT_EQ(f.name.size(), 2u);
        // The next user of the card clears what the killed writer left.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
        ASSERT_EQ(entries, 2u) << "round " << rounds;
    }
    EXPECT_GE(rounds, 10);
    // Kills land in saves often enough for the check above to matter.
    EXPECT_GE(cutWhileWriting, 1) << "no writer of " << rounds << " was killed mid-save";
    RecordProperty("cut_while_writing", cutWhileWriting);
    std::printf("killed writers: %d, of them mid-save: %d\n", rounds, cutWhileWriting);
}

} // namespace

namespace {

// A card that another program left inconsistent: frames marked free that a
// file's chain still runs through. The first frame of each case lists what
// the directory holds; a new save must never land on a reached block.
TEST_F(MemoryCardImageTest, CreateNeverTakesABlockThatAChainReaches) {
    struct Case {
        const char* label;
        void (*build)(std::vector<std::uint8_t>&);
        std::uint32_t blocks;
        std::vector<std::uint32_t> chain; // of the new file; empty: refused as a full card
    };
    const Case cases[] = {
        {"a listed file runs through a free frame",
         [](std::vector<std::uint8_t>& img) {
             setFrame(img, 1, 0x51, 16384, 1, "OLD"); // 1 -> 2
             setFrame(img, 2, 0xA0, 0, 0xFFFF);       // marked free, still on the chain
         },
         1,
         {3}},
        {"an unlisted file (no name) still holds its blocks",
         [](std::vector<std::uint8_t>& img) {
             setFrame(img, 1, 0x51, 16384, 2, ""); // 1 -> 3
             setFrame(img, 3, 0xA0, 0, 0xFFFF);
         },
         2,
         {2, 4}},
        {"a chain continues through a free frame's next field",
         [](std::vector<std::uint8_t>& img) {
             setFrame(img, 1, 0x51, 24576, 1, "OLD"); // 1 -> 2
             setFrame(img, 2, 0xA0, 0, 4);            // free, but -> 5
             setFrame(img, 5, 0xA0, 0, 0xFFFF);
         },
         2,
         {3, 4}},
        {"every free frame is reached: the card is full",
         [](std::vector<std::uint8_t>& img) {
             setFrame(img, 1, 0x51, 15 * 8192, 1, "ALL");
             for (std::size_t i = 2; i <= 15; ++i)
                 setFrame(img, i, 0xA0, 0, i == 15 ? 0xFFFF : static_cast<std::uint16_t>(i));
         },
         1,
         {}},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / "card.mcr";
        std::vector<std::uint8_t> img = MemoryCardImage::formattedImage();
        c.build(img);
        writeFile(path, img);
        MemoryCardImage card(path.string());
        const auto before = card.listFiles();
        const bool created = card.createFile("NEW", c.blocks);
        EXPECT_EQ(created, !c.chain.empty()) << c.label;
        EXPECT_EQ(card.listFiles().size(), before.size() + (created ? 1 : 0)) << c.label;
        for (const auto& file : before) EXPECT_EQ(card.findFile(file.name), file) << c.label << ": " << file.name;
        if (created) {
            const auto made = card.findFile("NEW");
            ASSERT_TRUE(made) << c.label << ": the new save must be found";
            EXPECT_EQ(made->chain, c.chain) << c.label;
        } else {
            EXPECT_EQ(card.bytes(), img) << c.label << ": a refused save changes nothing";
            EXPECT_EQ(readFile(path), img) << c.label;
        }
    }
}

// A card reached through symbolic links: the file they name gets the save,
// the links stay, and the file keeps its permission bits.
TEST_F(MemoryCardImageTest, SaveReplacesTheFileALinkNamesAndKeepsItsMode) {
    const fs::path real = dir / "real" / "card.mcr";
    { MemoryCardImage make(real.string()); }
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    fs::create_symlink("real/card.mcr", dir / "first.mcr"); // relative to the link's folder
    fs::create_symlink(dir / "first.mcr", dir / "second.mcr");

    MemoryCardImage card((dir / "second.mcr").string());
    ASSERT_TRUE(card.createFile("SAVE01", 2));
    EXPECT_TRUE(fs::is_symlink(dir / "second.mcr"));
    EXPECT_TRUE(fs::is_symlink(dir / "first.mcr"));
    EXPECT_EQ(readFile(real), card.bytes()) << "the linked file holds the save";
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // A link to a card not made yet: the card is made where the link points.
    fs::create_symlink(dir / "later" / "new.mcr", dir / "ahead.mcr");
    { MemoryCardImage ahead((dir / "ahead.mcr").string()); }
    EXPECT_TRUE(fs::is_symlink(dir / "ahead.mcr"));
    EXPECT_EQ(readFile(dir / "later" / "new.mcr"), MemoryCardImage::formattedImage());

    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir / "real")) entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<fs::path>{"card.mcr", "card.mcr.lock"})) << "no temporary is left";
}

// A link put at the card's name during the run (the card moved away) is
// replaced by the next save, never written through: the file it points to
// (here a read-only copy of a cue sheet) keeps its bytes. A card opened
// through a link goes on being written where that link pointed then.
TEST_F(MemoryCardImageTest, ALinkPutAtTheCardsNameDuringTheRunIsReplacedNotFollowed) {
    const fs::path cue = dir / "game.cue";
    const std::string cueText = "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    const std::vector<std::uint8_t> cueBytes(cueText.begin(), cueText.end());
    struct Case {
        const char* label;
        fs::path opened;  // the name the card is opened by
        fs::path written; // where its saves go
        fs::path planted; // the name a link to the cue sheet takes during the run
    };
    const Case cases[] = {
        {"at the card's own name", dir / "a" / "card.mcr", dir / "a" / "card.mcr", dir / "a" / "card.mcr"},
        {"at the file a link named", dir / "b" / "link.mcr", dir / "b" / "real.mcr", dir / "b" / "real.mcr"},
        {"at the link the card was opened by", dir / "c" / "link.mcr", dir / "c" / "real.mcr", dir / "c" / "link.mcr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(c.written.parent_path());
        if (c.opened != c.written) fs::create_symlink(c.written.filename(), c.opened);
        fs::remove(cue);
        writeFile(cue, cueBytes);
        fs::permissions(cue, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

        MemoryCardImage card(c.opened.string());
        ASSERT_EQ(readFile(c.written), card.bytes());
        fs::rename(c.planted, c.written.parent_path() / "moved-away");
        fs::create_symlink(cue, c.planted);
        ASSERT_TRUE(card.createFile("SAVE01", 1));

        EXPECT_EQ(readFile(cue), cueBytes) << "the save went through the link";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.written)));
        EXPECT_EQ(readFile(c.written), card.bytes());
        EXPECT_NE(fs::status(c.written).permissions() & fs::perms::owner_write, fs::perms::none)
            << "the cue sheet's mode is not the card's";
    }
}

// Read-only means the write permission bits: the check must hold when the
// tests run as root too, for whom the system would allow the write anyway.
TEST_F(MemoryCardImageTest, ReadOnlyCardIsRefusedAndLeftAlone) {
    const fs::path path = dir / "card.mcr";
    { MemoryCardImage make(path.string()); }
    const auto formatted = readFile(path);
    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

    fs::permissions(path, readOnly);
    EXPECT_EQ(errorOf(path), "memory card is read-only: " + path.string());

    // A card made read-only during the run is refused at the save.
    fs::permissions(path, readOnly | fs::perms::owner_write);
    MemoryCardImage card(path.string());
    fs::permissions(path, readOnly);
    try {
        card.createFile("SAVE01", 1);
        FAIL() << "the save must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "memory card is read-only: " + path.string());
    }
    EXPECT_EQ(readFile(path), formatted);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, readOnly) << "still read-only";
}

// One card, one user: a second open (in this process, in another, or through
// a link) ends with a clear message until the first lets go.
TEST_F(MemoryCardImageTest, SecondUserOfACardIsRefusedUntilTheFirstEnds) {
    const fs::path path = dir / "saves" / "card.mcr";
    const std::string busy = "memory card is in use by another copy of the program: ";
    std::optional<MemoryCardImage> first(std::in_place, path.string());
    EXPECT_EQ(errorOf(path), busy + path.string());
    fs::create_symlink(path, dir / "link.mcr");
    EXPECT_EQ(errorOf(dir / "link.mcr"), busy + (dir / "link.mcr").string());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(errorOf(path) == busy + path.string() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process must be refused too";

    // A hard link is the same card under another name.
    fs::create_hard_link(path, dir / "hard.mcr");
    EXPECT_EQ(errorOf(dir / "hard.mcr"), busy + (dir / "hard.mcr").string());
    const pid_t linked = ::fork();
    ASSERT_GE(linked, 0);
    if (linked == 0) ::_exit(errorOf(dir / "hard.mcr") == busy + (dir / "hard.mcr").string() ? 0 : 1);
    ASSERT_EQ(::waitpid(linked, &status, 0), linked);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process through a hard link too";
    // A save puts a new file in the card's place: the hard link keeps the old
    // file, the card as it was before the save, which is a card of its own
    // from then on, so a copy started on it is not refused. A link to the new
    // file is.
    const auto beforeSave = readFile(path);
    ASSERT_TRUE(first->createFile("SAVE01", 1));
    EXPECT_EQ(readFile(path), first->bytes());
    EXPECT_NE(first->bytes(), beforeSave);
    EXPECT_EQ(readFile(dir / "hard.mcr"), beforeSave);
    EXPECT_EQ(errorOf(dir / "hard.mcr"), "");
    fs::create_hard_link(path, dir / "after-save.mcr");
    EXPECT_EQ(errorOf(dir / "after-save.mcr"), busy + (dir / "after-save.mcr").string());

    first.reset();
    EXPECT_EQ(errorOf(path), "");
    EXPECT_EQ(errorOf(dir / "after-save.mcr"), "");
}

// Every save has its own temporary: writers never share one, an entry with
// the old fixed name is not in the way, and a dead writer's leftovers are
// cleared when the card is next opened.
TEST_F(MemoryCardImageTest, TemporariesAreUniqueAndLeftoversCleared) {
    const fs::path path = dir / "card.mcr";
    { MemoryCardImage make(path.string()); }
    fs::create_directory(dir / "card.mcr.tmp");
    const std::string killed = "card.mcr.tmp-" + std::to_string(brackenfold::test::deadProcessId()) + "-0";
    writeFile(dir / killed, {1, 2, 3});                  // a writer killed mid-save
    writeFile(dir / "card.mcr.tmp-mybackup", {4, 5, 6}); // the user's own copy
    MemoryCardImage card(path.string());
    EXPECT_FALSE(fs::exists(dir / killed));
    EXPECT_EQ(readFile(dir / "card.mcr.tmp-mybackup"), (std::vector<std::uint8_t>{4, 5, 6}));
    EXPECT_TRUE(card.createFile("SAVE01", 1));
    EXPECT_EQ(readFile(path), card.bytes());
    EXPECT_TRUE(fs::is_directory(dir / "card.mcr.tmp")) << "someone else's entry is not touched";
}

// Anything that is not a regular file is refused before it is read: a FIFO
// would block the open forever, /dev/zero would never end.
TEST_F(MemoryCardImageTest, FifoOrDeviceIsRefusedWithoutReading) {
    const fs::path fifo = dir / "fifo.mcr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
        EXPECT_EQ(errorOf(path), "memory-card image is not a regular file: " + path.string());
    }
    EXPECT_FALSE(fs::exists("/dev/zero.lock"));
}

} // namespace

namespace {

// A card in a place where no save could be written is refused when it is
// opened, with the system's reason, not at the game's first save; the card
// and its folder are left as they were.
TEST_F(MemoryCardImageTest, ACardThatCouldNotBeSavedIsRefusedAtOpen) {
    const fs::path path = dir / "card.mcr";
    { MemoryCardImage make(path.string()); }
    const auto formatted = readFile(path);
    {
        brackenfold::test::FileSizeLimit noRoom(4096); // as a full disk: no 131072-byte file fits
        EXPECT_EQ(errorOf(path), "unable to write memory-card image: " + path.string() +
                                     ": unable to write 131072 bytes in " + dir.string() + ": File too large");
        // A new card cannot be formatted either, and says why.
        const std::string fresh = errorOf(dir / "new.mcr");
        EXPECT_EQ(fresh.rfind("unable to write memory-card image: " + (dir / "new.mcr").string() + ": ", 0), 0u)
            << fresh;
        EXPECT_NE(fresh.find("File too large"), std::string::npos) << fresh;
    }
    EXPECT_EQ(readFile(path), formatted);
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<fs::path>{"card.mcr", "card.mcr.lock", "new.mcr.lock"}));
    EXPECT_EQ(errorOf(path), "") << "with room again the card opens";

    if (::geteuid() != 0) { // permissions do not stop root
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(errorOf(path), "unable to write memory-card image: " + path.string() +
                                     ": unable to create a file in " + dir.string() + ": Permission denied");
        fs::permissions(dir, fs::perms::owner_all);
    }
}

} // namespace
