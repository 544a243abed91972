/*
 * Checks how the kernel answers the guest's memory-card calls, both through its file descriptors
 * and through direct sector access. A test puts names and data in guest RAM, issues a call by
 * table and function number, then compares v0, the events fired, the descriptor state, the card
 * image in memory and the image file on disk. The dispatch status tells three outcomes apart: 1 is
 * an answered call, even one that fails for the guest, 2 is a call the kernel does not know, and 3
 * is a fault on a guest address. Events stay marked until they are collected, so a test has to
 * drain them before it checks what the next call fires.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "KernelTestFixture.hpp"
#include "support/TestFiles.hpp"

namespace fs = std::filesystem;
using brackenfold::psx::BiosCallResult;
using brackenfold::psx::BiosEvent;
using brackenfold::psx::MemoryCardImage;
using brackenfold::psx::memoryCardNameMatches;
using brackenfold::psx::parseMemoryCardPath;

namespace {

// Scratch areas in guest RAM, 64 KiB apart, so the largest buffer used here (9,016 bytes at kBuf)
// cannot run into the listing entries at kEntry.
constexpr std::uint32_t kName = 0x80040000;
constexpr std::uint32_t kBuf = 0x80050000;
constexpr std::uint32_t kEntry = 0x80060000;
// The guest's -1, as it appears in the 32-bit result register.
constexpr std::uint32_t kFail = 0xFFFFFFFF;

using Fired = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Gives every test its own card image in a temporary folder. The kernel only holds a pointer to
// the card, so the image has to be constructed before its address is taken, and a test that swaps
// in another image must detach it before that image goes away.
class KernelMemoryCardTest : public brackenfold::test::TempDirFixture<brackenfold::test::KernelFixture> {
protected:
    KernelMemoryCardTest() {
        card.emplace((dir / "card.mcr").string());
        kernel.memoryCard = &*card;
        // Four ready-marking slots observe the card's events.
        const std::pair<std::uint32_t, std::uint32_t> watched[] = {
            {0xF4000001, 4}, {0xF4000001, 0x8000}, {0xF0000011, 4}, {0xF0000011, 0x8000}};
        // These overwrite the first four event slots, so a test that needs guest-opened events has
        // to leave them alone.
        for (std::size_t i = 0; i < 4; ++i)
            kernel.events[i] = BiosEvent{watched[i].first, watched[i].second, 0x2000, 0, 1, 1, 0, 0};
    }

    // The card events since the last look.
    Fired fired() {
        // Results come in slot order, not in the order of firing, and two firings of the same
        // event between looks show up as one. Clearing ready is what makes the next look start
        // from nothing.
        Fired out;
        for (std::size_t i = 0; i < 4; ++i) {
            if (kernel.events[i].ready) out.emplace_back(kernel.events[i].eventClass, kernel.events[i].spec);
            kernel.events[i].ready = 0;
        }
        return out;
    }
    // Returns the descriptor or kFail. It expects the call to be answered in both cases, so names
    // that should fault have to go through call() directly.
    std::uint32_t open(const std::string& name, std::uint32_t mode) {
        putString(kName, name);
        expectAnswered(call(0xB0, 0x32, {kName, mode}), 0xB0, 0x32);
        return v0();
    }
    // Reads the file afresh each time, so it shows what was really saved. A missing file gives an
    // empty vector, which never equals a card image.
    std::vector<std::uint8_t> onDisk() {
        std::ifstream in(dir / "card.mcr", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Patches the size straight into the directory: the frame of block n starts at n * 128 and
    // holds the size in bytes 4 to 7, low byte first, so 100 is stored as 64 00 00 00 in hex. The
    // frame checksum has to be renewed after the change. Only the image in memory is touched; the
    // disk file keeps the old size until something saves.
    void setFileSize(const std::string& name, std::uint32_t size) {
        const auto f = card->findFile(name);
        ASSERT_TRUE(f);
        std::uint8_t* frame = card->bytes().data() + f->firstBlock * 128;
        for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        MemoryCardImage::updateFrameChecksum(frame);
    }
    // Writes a pattern that steps by 13 and wraps at 256, so seed 1 gives 1, 14, 27 and so on.
    // Neighbouring bytes differ, which makes a shifted copy visible.
    void fill(std::uint32_t address, std::size_t n, std::uint8_t seed) {
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(cpu.write8(address + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(seed + i * 13)));
    }

    std::optional<MemoryCardImage> card;
};

TEST(MemoryCardNames, PathsAndPatterns) {
    struct PathCase {
        const char* path;
        std::optional<std::string> name;
    };
    // Only a leading "bu00:" is taken off, so a later colon belongs to the name. A bare "bu00:"
    // parses to an empty name, which is not the same as no result: it is open that turns the empty
    // name down. Any other text before the first colon, including upper case, gives no result.
    const PathCase paths[] = {
        {"SAVE01", "SAVE01"}, {"bu00:SAVE01", "SAVE01"}, {"bu00:", ""},        {"bu00:a:b", "a:b"},
        {"bu10:SAVE01", {}},  {"BU00:SAVE01", {}},       {"bu0:SAVE01", {}},   {":SAVE01", {}},
    };
    for (const PathCase& c : paths) EXPECT_EQ(parseMemoryCardPath(c.path), c.name) << c.path;

    struct MatchCase {
        const char* name;
        const char* pattern;
        bool match;
    };
    // Only the first star is a wildcard; what follows it is a literal ending. "A*X*B" therefore
    // needs a name that starts with "A" and ends in "X*B", which "AQX*B" does and "AXYB" does not.
    // The start and the ending may not share characters, so "A" fails "A*A", while the star may
    // stand for nothing, as in "AC". A question mark matches only itself, and case counts.
    const MatchCase matches[] = {
        {"BASLUS-07193", "BASLUS*", true}, {"BASLUS-07193", "*193", true},  {"X", "*", true},
        {"ABC", "A*C", true},              {"AC", "A*C", true},             {"A", "A*A", false},
        {"AQX*B", "A*X*B", true},          {"AXYB", "A*X*B", false},        {"basLUS", "BAS*", false},
        {"AB", "A?", false},               {"A?", "A?", true},              {"SAVE", "SAVE", true},
        {"SAVE1", "SAVE", false},          {"", "*", true},
    };
    for (const MatchCase& c : matches) EXPECT_EQ(memoryCardNameMatches(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

TEST_F(KernelMemoryCardTest, FirstCardCallInstallsTheDeviceBlockOnce) {
    EXPECT_EQ(kernel.cardDeviceInstalled, 0);
    ASSERT_TRUE(cpu.write32(0x80002840, 0xFFFFFFFF)); // inside the 80 zeroed bytes
    expectAnswered(call(0xB0, 0x50, {0}), 0xB0, 0x50);
    EXPECT_EQ(kernel.cardDeviceInstalled, 1);
    // The two strings lie directly behind the 80-byte block at 0x80002800, whose first and fourth
    // words point to them. The words at 0x80000150 and 0x80000154 publish the block's address and
    // length.
    EXPECT_EQ(getString(0x80002850), "bu");
    EXPECT_EQ(getString(0x80002858), "MEMORY CARD");
    EXPECT_EQ(word(0x80002800), 0x80002850u);
    EXPECT_EQ(word(0x80002804), 1u);
    EXPECT_EQ(word(0x80002808), 128u);
    EXPECT_EQ(word(0x8000280C), 0x80002858u);
    EXPECT_EQ(word(0x80002840), 0u);
    EXPECT_EQ(word(0x80000150), 0x80002800u);
    EXPECT_EQ(word(0x80000154), 80u);

    // A changed word serves as a marker: a second installation would put the 1 back.
    ASSERT_TRUE(cpu.write32(0x80002804, 7));
    call(0xB0, 0x50, {0});
    call(0xA0, 0x55);
    EXPECT_EQ(word(0x80002804), 7u) << "installed once per kernel";

    // Each of these calls must trigger the installation by itself, so each gets a kernel that has
    // not done it yet. The registers are set by hand because the dispatch runs on that kernel: the
    // function number goes in register 9 and the table address in pc. The sentinel in register 2
    // shows that these calls leave v0 alone.
    for (auto [table, function] : {std::pair{0xA0u, 0x55u}, {0xA0u, 0x70u}, {0xB0u, 0x4Au}, {0xB0u, 0x4Bu}, {0xB0u, 0x4Cu}}) {
        brackenfold::psx::BiosKernel fresh(nullptr, nullptr, nullptr);
        ASSERT_TRUE(cpu.write32(0x80000150, 0));
        regs().gpr[9] = function;
        regs().pc = table;
        regs().gpr[2] = kV0Sentinel;
        EXPECT_EQ(fresh.dispatch(cpu), (BiosCallResult{1, table, function}));
        EXPECT_EQ(fresh.cardDeviceInstalled, 1);
        EXPECT_EQ(word(0x80000150), 0x80002800u);
        EXPECT_EQ(v0(), kV0Sentinel);
    }
}

TEST_F(KernelMemoryCardTest, OpenCreatesAndHandsOutDescriptors) {
    // The upper half of the mode is the size in blocks and 0x200 is the create flag, so 0x00020200
    // asks for a new file of two blocks. Descriptors start at 2, which is slot 0 in
    // fileDescriptors.
    EXPECT_EQ(open("bu00:SAVE01", 0x00020200), 2u);
    const auto file = card->findFile("SAVE01");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->chain.size(), 2u);
    EXPECT_EQ(onDisk(), card->bytes()) << "the new file is saved at once";
    // The create flag on an existing name just opens that file again; no second file appears.
    EXPECT_EQ(open("bu00:SAVE01", 0x00020200), 3u);
    EXPECT_EQ(card->listFiles().size(), 1u);

    EXPECT_EQ(open("bu10:SAVE01", 0x00020200), kFail);
    EXPECT_EQ(open("bu10:OTHER", 0x00020200), kFail);
    EXPECT_FALSE(card->findFile("OTHER"));
    EXPECT_EQ(open("SAVE01", 0), 4u) << "no prefix means the first card";
    EXPECT_EQ(open("bu00:MISSING", 0x1), kFail) << "no create flag";
    EXPECT_EQ(open("bu00:", 0x200), kFail) << "empty name";
    EXPECT_EQ(open("bu00:BIG", 0x00100200), kFail) << "16 blocks";
    // A block count of zero still creates a file of one block. Getting 5 here also shows that the
    // failed opens above used up no descriptor.
    EXPECT_EQ(open("bu00:ONE", 0x200), 5u);
    EXPECT_EQ(card->findFile("ONE")->chain.size(), 1u);
    EXPECT_EQ(kernel.fileDescriptors[0], (brackenfold::psx::BiosFileDescriptor{"SAVE01", 0, 1}));
    EXPECT_TRUE(fired().empty()) << "open fires nothing";

    // Descriptors 2 to 5 are taken by now, so these twelve opens fill the remaining slots, up to
    // 17.
    for (std::uint32_t expected = 6; expected <= 17; ++expected) EXPECT_EQ(open("ONE", 0), expected);
    EXPECT_EQ(open("ONE", 0), kFail) << "all 16 descriptors open";

    // A name without its zero inside 256 bytes is a fault.
    putString(kName, std::string(255, 'N'));
    // 255 characters and the zero exactly fill the 256 bytes, so the name is readable and the call
    // is answered, although no descriptor is left to hand out.
    EXPECT_EQ(call(0xB0, 0x32, {kName, 0x200}).status, 1u);
    putString(kName, std::string(256, 'N'));
    EXPECT_EQ(call(0xB0, 0x32, {kName, 0x200}), (BiosCallResult{3, 0xB0, 0x32}));
    EXPECT_EQ(call(0xB0, 0x32, {0x1F000000, 0x200}).status, 3u);
}

TEST_F(KernelMemoryCardTest, SeekWithinAndOutsideTheFile) {
    ASSERT_EQ(open("SAVE", 0x200), 2u);
    setFileSize("SAVE", 100);
    struct Case {
        std::uint32_t fd;
        std::int32_t offset;
        std::uint32_t origin;
        std::uint32_t result;
        std::uint32_t position; // afterwards
    };
    // The rows run in order on one descriptor, and a refused seek must leave the position of the
    // row before. Origin 0 counts from the start, 1 from the current position and 2 from the size
    // field: -1 from the end of 100 bytes gives 99, and 10 from 5 gives 15. A negative target is
    // refused, but one past the end is accepted. Descriptor 3 is in range but not open; 1 and 18
    // are out of range.
    const Case cases[] = {
        {2, -1, 2, 99, 99},  {2, -200, 2, kFail, 99}, {2, 5, 0, 5, 5},          {2, 10, 1, 15, 15},
        {2, -16, 1, kFail, 15}, {2, 0, 3, kFail, 15}, {2, 100000, 0, 100000, 100000}, {3, 0, 0, kFail, 100000},
        {1, 0, 0, kFail, 100000}, {18, 0, 0, kFail, 100000},
    };
    for (const Case& c : cases) {
        call(0xB0, 0x33, {c.fd, static_cast<std::uint32_t>(c.offset), c.origin});
        EXPECT_EQ(v0(), c.result) << c.offset << " from " << c.origin;
        EXPECT_EQ(kernel.fileDescriptors[0].offset, c.position);
    }
    EXPECT_TRUE(fired().empty());
}

TEST_F(KernelMemoryCardTest, ReadsStopAtTheFileEnd) {
    ASSERT_EQ(open("SAVE", 0x200), 2u);
    const auto file = *card->findFile("SAVE");
    for (std::size_t i = 0; i < 8192; ++i) card->bytes()[file.firstBlock * 8192 + i] = static_cast<std::uint8_t>(i * 7);
    fill(kBuf, 600, 0xEE);
    const auto before = getBytes(kBuf, 600);

    // Only 8192 - 8000 = 192 of the 500 bytes exist. The call still succeeds with 0, not a byte
    // count, so the guest learns of completion from the event, and the other 308 bytes of its
    // buffer stay as they were.
    call(0xB0, 0x33, {2, 8000, 0});
    expectAnswered(call(0xB0, 0x34, {2, kBuf, 500}), 0xB0, 0x34);
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(fired(), (Fired{{0xF4000001, 4}}));
    const auto got = getBytes(kBuf, 600);
    for (std::size_t i = 0; i < 600; ++i) {
        const std::uint8_t expected = i < 192 ? static_cast<std::uint8_t>((8000 + i) * 7) : before[i];
        ASSERT_EQ(got[i], expected) << i;
    }
    EXPECT_EQ(kernel.fileDescriptors[0].offset, 8192u);

    call(0xB0, 0x34, {2, kBuf, 500}); // at the end: nothing, still done
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(fired(), (Fired{{0xF4000001, 4}}));

    // The size field limits reading below the chain's capacity.
    setFileSize("SAVE", 100);
    // From 90, only ten bytes remain before the size of 100, although the block holds 8,192.
    call(0xB0, 0x33, {2, 90, 0});
    call(0xB0, 0x34, {2, kBuf, 500});
    EXPECT_EQ(kernel.fileDescriptors[0].offset, 100u);
    // Drops the completion of the read above, so that the check after the fault sees only what the
    // fault fired.
    fired();

    // An unwritable destination: a fault, nothing moves, no event.
    call(0xB0, 0x33, {2, 0, 0});
    // The buffer starts 16 bytes before the end of the RAM mirrors, so part of it is writable. The
    // call must still fault as a whole instead of delivering those 16 bytes and advancing.
    EXPECT_EQ(call(0xB0, 0x34, {2, 0x807FFFF0, 100}), (BiosCallResult{3, 0xB0, 0x34}));
    EXPECT_EQ(kernel.fileDescriptors[0].offset, 0u);
    EXPECT_TRUE(fired().empty());

    // An answered failure, unlike the fault above: the guest gets -1 and the error event for
    // descriptors that are out of range or not open.
    for (std::uint32_t fd : {1u, 3u, 18u}) {
        call(0xB0, 0x34, {fd, kBuf, 10});
        EXPECT_EQ(v0(), kFail);
        EXPECT_EQ(fired(), (Fired{{0xF4000001, 0x8000}})) << fd;
    }
}

TEST_F(KernelMemoryCardTest, WritesFollowTheChainAndReachTheDisk) {
    ASSERT_TRUE(card->createFile("A", 1));
    ASSERT_TRUE(card->createFile("B", 1));
    // B keeps block 2, which leaves a gap in the chain. A write that treated the file as
    // contiguous would land in B's data.
    card->eraseFile(*card->findFile("A")); // SAVE gets blocks 1, 3, 4
    ASSERT_EQ(open("SAVE", 0x00030200), 2u);
    const auto file = *card->findFile("SAVE");
    ASSERT_EQ(file.chain, (std::vector<std::uint32_t>{1, 3, 4}));
    const std::vector<std::uint8_t> directory(card->bytes().begin(), card->bytes().begin() + 8192);

    fill(kBuf, 400, 1);
    // 8000 + 400 crosses the first block's end: 192 bytes finish block 1 and the other 208 begin
    // block 3, skipping B.
    call(0xB0, 0x33, {2, 8000, 0});
    expectAnswered(call(0xB0, 0x35, {2, kBuf, 400}), 0xB0, 0x35);
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(fired(), (Fired{{0xF4000001, 4}}));
    EXPECT_EQ(kernel.fileDescriptors[0].offset, 8400u);
    const auto src = getBytes(kBuf, 400);
    const auto& img = card->bytes();
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 192, img.begin() + 1 * 8192 + 8000));
    EXPECT_TRUE(std::equal(src.begin() + 192, src.end(), img.begin() + 3 * 8192));
    EXPECT_EQ(onDisk(), img);
    EXPECT_TRUE(std::equal(directory.begin(), directory.end(), img.begin())) << "the size field is not changed";

    // An empty write inside the chain still saves the image.
    fs::remove(dir / "card.mcr");
    expectAnswered(call(0xB0, 0x35, {2, kBuf, 0}), 0xB0, 0x35);
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(fired(), (Fired{{0xF4000001, 4}}));
    EXPECT_EQ(kernel.fileDescriptors[0].offset, 8400u);
    EXPECT_EQ(onDisk(), img);

    // Past the chain's capacity: nothing written, nothing saved, still done.
    std::optional<brackenfold::test::FileSizeLimit> noRoom(std::in_place, 4096); // any save would throw now
    const auto image = card->bytes();
    // Position 24,576 is exactly the capacity of three blocks, so no byte fits. Success under the
    // size limit proves that no save was attempted.
    call(0xB0, 0x33, {2, 3 * 8192, 0});
    expectAnswered(call(0xB0, 0x35, {2, kBuf, 400}), 0xB0, 0x35);
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(fired(), (Fired{{0xF4000001, 4}}));
    EXPECT_EQ(card->bytes(), image);
    EXPECT_EQ(kernel.fileDescriptors[0].offset, 3u * 8192);

    // A failing save is the guest's failed write: -1 and the error event,
    // the position where it was and the file on disk as it was.
    call(0xB0, 0x33, {2, 0, 0});
    const auto before = onDisk();
    expectAnswered(call(0xB0, 0x35, {2, kBuf, 4}), 0xB0, 0x35);
    EXPECT_EQ(v0(), kFail);
    EXPECT_EQ(fired(), (Fired{{0xF4000001, 0x8000}}));
    EXPECT_EQ(kernel.fileDescriptors[0].offset, 0u);
    // A count of one also confirms that the write past the capacity did not try to save.
    EXPECT_EQ(kernel.cardWriteFailures, 1u);
    EXPECT_EQ(onDisk(), before);
    noRoom.reset();

    // Up to the end of the chain only.
    call(0xB0, 0x33, {2, 3 * 8192 - 10, 0});
    call(0xB0, 0x35, {2, kBuf, 400});
    EXPECT_EQ(kernel.fileDescriptors[0].offset, 3u * 8192);
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 10, card->bytes().begin() + 5 * 8192 - 10));
    EXPECT_EQ(onDisk(), card->bytes());

    // The whole source must be readable, even the part that does not fit.
    fired();
    const auto saved = card->bytes();
    call(0xB0, 0x33, {2, 0, 0});
    // The range starts 256 bytes before the end of RAM and is 512 long, so its second half is
    // unreadable. The write faults before anything changes.
    EXPECT_EQ(call(0xB0, 0x35, {2, 0x807FFF00, 0x200}), (BiosCallResult{3, 0xB0, 0x35}));
    EXPECT_EQ(card->bytes(), saved);
    EXPECT_EQ(kernel.fileDescriptors[0].offset, 0u);
    EXPECT_TRUE(fired().empty());

    call(0xB0, 0x35, {9, kBuf, 4});
    EXPECT_EQ(v0(), kFail);
    EXPECT_EQ(fired(), (Fired{{0xF4000001, 0x8000}}));
}

// Every call that changes the card and then cannot save it (the disk full,
// the card's folder gone) is answered as a failed card write, with the error
// event where the call has one; the file stays as it was, the change stays in
// memory, the failure is counted and its reason reported. The next save that
// works brings the file up to date with everything in memory.
TEST_F(KernelMemoryCardTest, ChangesWhoseSaveFailsAreFailedCardWritesAndTheNextSaveCatchesUp) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::uint32_t result;
        Fired events;
    };
    // The failure value depends on the call: the sector write reports 0 where the file calls
    // report -1. Open has no event, so its row expects none.
    const Case calls[] = {
        {"write",
         [&] {
             call(0xB0, 0x35, {2, kBuf, 300});
         },
         kFail,
         {{0xF4000001, 0x8000}}},
        {"sector write",
         [&] {
             call(0xB0, 0x4E, {0, 700, kBuf});
         },
         0,
         {{0xF0000011, 0x8000}}},
        {"erase",
         [&] {
             putString(kName, "bu00:OLD");
             call(0xB0, 0x45, {kName});
         },
         kFail,
         {{0xF4000001, 0x8000}}},
        {"open with create",
         [&] {
             putString(kName, "bu00:NEW");
             call(0xB0, 0x32, {kName, 0x00020200});
         },
         kFail,
         {}},
    };
    // Each breaks the card's saves (even for root) and returns what mends them.
    const fs::path folder = dir / "cards";
    const fs::path path = folder / "card.mcr";
    // Calling make breaks the saves at once; the function it returns undoes the damage and has to
    // run before the next case.
    struct Breakage {
        const char* name;
        std::function<std::function<void()>()> make;
    };
    const Breakage breakages[] = {
        {"a full disk",
         [] {
             // The limit is held through a shared pointer because std::function needs a copyable
             // callable. Resetting the last owner destroys the limit and lets saves through again.
             auto limit = std::make_shared<brackenfold::test::FileSizeLimit>(4096);
             return std::function<void()>([limit]() mutable { limit.reset(); });
         }},
        {"the folder replaced by a file",
         [&] {
             // A plain file now stands where the folder was, so no path below it can be opened,
             // while the real card file waits untouched under "away".
             fs::rename(folder, dir / "away");
             brackenfold::test::writeFile(folder, std::vector<std::uint8_t>{'x'});
             return std::function<void()>([&] {
                 fs::remove(folder);
                 fs::rename(dir / "away", folder);
             });
         }},
    };
    // The fixture's onDisk reads a different path, so this test needs its own reader.
    const auto readOnDisk = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    for (const Breakage& breakage : breakages) {
        for (const Case& c : calls) {
            SCOPED_TRACE(std::string(breakage.name) + ", " + c.name);
            fs::remove_all(folder);
            fs::create_directories(folder);
            MemoryCardImage image(path.string());
            kernel.memoryCard = &image;
            // Clearing the descriptors makes the open below hand out 2 in each round, which the
            // write case relies on.
            kernel.fileDescriptors = {};
            kernel.cardWriteFailures = 0;
            std::vector<std::string> reasons;
            kernel.cardWriteFailureSink = [&](std::string_view reason) { reasons.emplace_back(reason); };
            ASSERT_TRUE(image.createFile("OLD", 1));
            ASSERT_EQ(open("bu00:OLD", 1), 2u);
            fill(kBuf, 300, 5);
            fired();
            const auto disk = readOnDisk();
            // Memory and disk must agree before the breakage; otherwise a difference found later
            // could not be put down to the failed save.
            ASSERT_EQ(disk, image.bytes());

            const std::function<void()> mend = breakage.make();
            c.call();
            EXPECT_EQ(v0(), c.result);
            EXPECT_EQ(fired(), c.events);
            EXPECT_EQ(kernel.fileDescriptors[0].offset, 0u);
            EXPECT_EQ(kernel.cardWriteFailures, 1u);
            ASSERT_EQ(reasons.size(), 1u);
            // Searching backwards from position 0 makes this a test for the prefix alone. The text
            // after it varies with the breakage.
            EXPECT_EQ(reasons[0].rfind("unable to write memory-card image: " + path.string() + ": ", 0), 0u)
                << reasons[0];
            // Mending comes before the disk is read, because with the folder replaced the card
            // file cannot be reached under its path.
            mend();
            EXPECT_EQ(readOnDisk(), disk) << "the file as it was";
            EXPECT_NE(image.bytes(), disk) << "the change is kept in memory";

            // A later save that works writes everything the card holds.
            auto expected = image.bytes();
            const auto sector = getBytes(kBuf, 128);
            std::copy(sector.begin(), sector.end(), expected.begin() + 1000 * 128);
            call(0xB0, 0x4E, {0, 1000, kBuf});
            EXPECT_EQ(v0(), 1u);
            EXPECT_EQ(fired(), (Fired{{0xF0000011, 4}}));
            EXPECT_EQ(readOnDisk(), expected);
            EXPECT_EQ(kernel.cardWriteFailures, 1u);
            // The image is local to this round, so the kernel must let go of it before it is
            // destroyed.
            kernel.memoryCard = nullptr;
        }
    }
}

TEST_F(KernelMemoryCardTest, CloseResetsTheSlot) {
    ASSERT_EQ(open("SAVE", 0x200), 2u);
    call(0xB0, 0x33, {2, 77, 0});
    struct Case {
        std::uint32_t fd;
        std::uint32_t result;
    };
    // The result depends on the number's range, not on whether it is open: 5 was never opened and
    // 2 is closed twice, yet both give 0. Only 1 and 18 fail.
    for (const Case c : {Case{1, kFail}, Case{18, kFail}, Case{5, 0}, Case{2, 0}, Case{2, 0}}) {
        call(0xB0, 0x36, {c.fd});
        EXPECT_EQ(v0(), c.result) << c.fd;
    }
    EXPECT_EQ(kernel.fileDescriptors[0], brackenfold::psx::BiosFileDescriptor{});
    call(0xB0, 0x34, {2, kBuf, 4});
    EXPECT_EQ(v0(), kFail) << "a closed descriptor reads nothing";
    EXPECT_EQ(open("SAVE", 0), 2u);
}

TEST_F(KernelMemoryCardTest, ListingWithAWildcard) {
    ASSERT_TRUE(card->createFile("BASLUS-07193A", 1));
    ASSERT_TRUE(card->createFile("OTHER", 1));
    ASSERT_TRUE(card->createFile("BASLUS-07193GAMESAVE", 2)); // 20 bytes
    // The filler covers two 40-byte entries. It shows that unused bytes in an entry are set to
    // zero and that the first search leaves the second entry alone.
    fill(kEntry, 80, 0x77);

    putString(kName, "bu00:BASLUS*");
    expectAnswered(call(0xB0, 0x42, {kName, kEntry}), 0xB0, 0x42);
    EXPECT_EQ(v0(), kEntry);
    EXPECT_TRUE(fired().empty());
    std::vector<std::uint8_t> first(40, 0);
    std::memcpy(first.data(), "BASLUS-07193A", 13);
    first[20] = 0x51;
    first[25] = 0x20; // 8,192
    first[32] = 1;
    EXPECT_EQ(getBytes(kEntry, 40), first);

    // The continuing call gets only a destination; the pattern and the place in the directory are
    // remembered by the kernel from the first call.
    expectAnswered(call(0xB0, 0x43, {kEntry + 40}), 0xB0, 0x43);
    EXPECT_EQ(v0(), kEntry + 40);
    const auto second = getBytes(kEntry + 40, 40);
    EXPECT_EQ(std::string(second.begin(), second.begin() + 20), "BASLUS-07193GAMESAVE");
    EXPECT_EQ(second[20], 0x51) << "no terminator after a 20-byte name";
    // 0x40 in the second size byte is 0x4000, or 16,384 bytes for two blocks. The file starts at
    // block 3 because the two before it took blocks 1 and 2.
    EXPECT_EQ(second[25], 0x40);
    EXPECT_EQ(second[32], 3);

    // After the last match the search stays exhausted, so asking again is harmless and gives 0
    // each time.
    call(0xB0, 0x43, {kEntry});
    EXPECT_EQ(v0(), 0u);
    call(0xB0, 0x43, {kEntry});
    EXPECT_EQ(v0(), 0u);

    putString(kName, "BA*");
    kernel.memoryCard = nullptr;
    call(0xB0, 0x42, {kName, kEntry});
    EXPECT_EQ(v0(), 0u) << "no card";
    kernel.memoryCard = &*card;
    card->eraseFile(*card->findFile("BASLUS-07193A"));
    card->eraseFile(*card->findFile("BASLUS-07193GAMESAVE"));
    // Empties the slots so that the next check sees only the event of a search that finds nothing
    // on a present card.
    fired();
    call(0xB0, 0x42, {kName, kEntry});
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(fired(), (Fired{{0xF0000011, 4}}));
    call(0xB0, 0x43, {kEntry});
    EXPECT_EQ(v0(), 0u);

    // OTHER is still on the card, so there is an entry to deliver and the bad destination matters.
    putString(kName, "OTHER");
    EXPECT_EQ(call(0xB0, 0x42, {kName, 0x1F000000}).status, 3u) << "unwritable entry";
    EXPECT_EQ(call(0xB0, 0x42, {0x1F000000, kEntry}).status, 3u) << "unreadable pattern";
}

TEST_F(KernelMemoryCardTest, EraseFreesTheFile) {
    ASSERT_TRUE(card->createFile("GONE", 2));
    putString(kName, "bu00:GONE");
    expectAnswered(call(0xB0, 0x45, {kName}), 0xB0, 0x45);
    EXPECT_EQ(v0(), 1u);
    EXPECT_EQ(fired(), (Fired{{0xF4000001, 4}}));
    EXPECT_FALSE(card->findFile("GONE"));
    EXPECT_EQ(onDisk(), card->bytes());
    // The frames of blocks 1 and 2 both change their first byte, so the whole chain is freed, not
    // just the first block.
    EXPECT_EQ(card->bytes()[128], 0xA0);
    EXPECT_EQ(card->bytes()[256], 0xA0);

    call(0xB0, 0x45, {kName});
    EXPECT_EQ(v0(), kFail);
    EXPECT_EQ(fired(), (Fired{{0xF4000001, 0x8000}}));
}

TEST_F(KernelMemoryCardTest, SectorCalls) {
    fill(kBuf, 128, 9);
    // Sector 1023 is the last one: 1,024 sectors of 128 bytes make up the 131,072-byte image.
    expectAnswered(call(0xB0, 0x4E, {0, 1023, kBuf}), 0xB0, 0x4E);
    EXPECT_EQ(v0(), 1u);
    EXPECT_EQ(fired(), (Fired{{0xF0000011, 4}}));
    const auto src = getBytes(kBuf, 128);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), card->bytes().begin() + 1023 * 128));
    EXPECT_EQ(onDisk(), card->bytes());

    expectAnswered(call(0xB0, 0x4F, {0, 0, kBuf}), 0xB0, 0x4F);
    EXPECT_EQ(v0(), 1u);
    EXPECT_EQ(fired(), (Fired{{0xF0000011, 4}}));
    EXPECT_EQ(getBytes(kBuf, 128), std::vector<std::uint8_t>(card->bytes().begin(), card->bytes().begin() + 128));

    struct Case {
        std::uint32_t function, port, sector;
    };
    const auto image = card->bytes();
    // Reads and writes are both tried just past the last sector and on the other port. These
    // failures are answered with 0 and the error event, and the image stays as it was.
    for (const Case c : {Case{0x4F, 0, 1024}, Case{0x4E, 0, 1024}, Case{0x4F, 0x10, 0}, Case{0x4E, 0x10, 0},
                         Case{0x4F, 0, 0xFFFFFFFF}}) {
        call(0xB0, c.function, {c.port, c.sector, kBuf});
        EXPECT_EQ(v0(), 0u) << c.function << " " << c.port << " " << c.sector;
        EXPECT_EQ(fired(), (Fired{{0xF0000011, 0x8000}}));
    }
    EXPECT_EQ(card->bytes(), image);

    EXPECT_EQ(call(0xB0, 0x4F, {0, 3, 0x1F000000}).status, 3u);
    // Only 64 of the 128 source bytes lie below the end of RAM, so the sector must not be written
    // in part.
    EXPECT_EQ(call(0xB0, 0x4E, {0, 3, 0x807FFFC0}).status, 3u);
    EXPECT_EQ(card->bytes(), image);
    EXPECT_TRUE(fired().empty());
}

TEST_F(KernelMemoryCardTest, PresenceQueries) {
    struct Case {
        std::uint32_t table, function, port;
        bool withCard;
        std::uint32_t result;
        Fired events;
    };
    // The function in table 0xB0 answers through v0 alone, while the two in table 0xA0 also fire a
    // completion or error event. A card counts as present only on port 0 and only when the kernel
    // has one.
    const Case cases[] = {
        {0xB0, 0x50, 0, true, 1, {}},
        {0xB0, 0x50, 0x10, true, 0, {}},
        {0xB0, 0x50, 0, false, 0, {}},
        {0xA0, 0xAB, 0, true, 1, {{0xF4000001, 4}}},
        {0xA0, 0xAC, 0x10, true, 0, {{0xF4000001, 0x8000}}},
        {0xA0, 0xAC, 0, false, 0, {{0xF4000001, 0x8000}}},
    };
    for (const Case& c : cases) {
        kernel.memoryCard = c.withCard ? &*card : nullptr;
        expectAnswered(call(c.table, c.function, {c.port}), c.table, c.function);
        EXPECT_EQ(v0(), c.result);
        EXPECT_EQ(fired(), c.events);
    }
}

TEST_F(KernelMemoryCardTest, WithoutACardEveryCallFailsGently) {
    kernel.memoryCard = nullptr;
    putString(kName, "bu00:SAVE");
    struct Case {
        std::uint32_t function;
        std::uint32_t a0, a1, a2;
        std::uint32_t result;
    };
    // Failure values follow each call's own convention: -1 for the file calls and 0 for the sector
    // calls. Closing still gives 0, since it only resets a slot and needs no card.
    const Case cases[] = {
        {0x32, kName, 0x200, 0, kFail}, {0x33, 2, 0, 0, kFail},  {0x34, 2, kBuf, 4, kFail}, {0x35, 2, kBuf, 4, kFail},
        {0x36, 2, 0, 0, 0},             {0x45, kName, 0, 0, kFail}, {0x4E, 0, 0, kBuf, 0}, {0x4F, 0, 0, kBuf, 0},
    };
    for (const Case& c : cases) {
        expectAnswered(call(0xB0, c.function, {c.a0, c.a1, c.a2}), 0xB0, c.function);
        EXPECT_EQ(v0(), c.result) << std::hex << c.function;
    }
}

TEST_F(KernelMemoryCardTest, RenameAndFormatAreNotAnswered) {
    // Unknown card functions end the run like any other unknown call.
    EXPECT_EQ(call(0xB0, 0x44, {kName, kName}), (BiosCallResult{2, 0xB0, 0x44}));
    EXPECT_EQ(call(0xB0, 0x41, {kName}), (BiosCallResult{2, 0xB0, 0x41}));
}

TEST_F(KernelMemoryCardTest, CopiesShareTheCardAndTheSinks) {
    ASSERT_EQ(open("SAVE", 0x200), 2u);
    // The copy is made after the open, so it starts with its own descriptor 2 at position 0 while
    // pointing to the same card image.
    brackenfold::psx::BiosKernel copy = kernel;
    putString(kBuf, "from the copy");
    regs().gpr[9] = 0x3F;
    regs().gpr[4] = kBuf;
    regs().pc = 0xA0;
    EXPECT_EQ(copy.dispatch(cpu).status, 1u);
    EXPECT_EQ(printed.back(), "from the copy");
    // The source is still the printed text, so the four bytes written are "from", which is why the
    // card's first byte is checked against 'f'.
    regs().gpr[9] = 0x35;
    regs().pc = 0xB0;
    regs().gpr[4] = 2;
    regs().gpr[5] = kBuf;
    regs().gpr[6] = 4;
    EXPECT_EQ(copy.dispatch(cpu).status, 1u);
    EXPECT_EQ(copy.fileDescriptors[0].offset, 4u);
    EXPECT_EQ(kernel.fileDescriptors[0].offset, 0u) << "descriptors are the copy's own";
    EXPECT_EQ(card->bytes()[card->findFile("SAVE")->firstBlock * 8192], 'f');
}

} // namespace

namespace {

// A size field that claims more than the chain holds: reads stop at the end
// of the chain (never index past it), wherever the read starts.
TEST_F(KernelMemoryCardTest, ReadsStopAtTheChainWhenTheSizeFieldClaimsMore) {
    struct Case {
        std::uint32_t blocks, sizeField, seek, length, delivered;
    };
    // The delivered count is the smaller of the request and what the chain has left: with two
    // blocks, 16,384 - 16,000 = 384 of 2,000 bytes, although the size field promises 24,576.
    const Case cases[] = {
        {1, 20000, 8000, 500, 192},     // runs into the missing second block
        {1, 0xFFFFFFFF, 0, 9000, 8192}, // the largest size there is
        {2, 3 * 8192, 16000, 2000, 384},
        {2, 3 * 8192, 16384, 100, 0}, // at the chain's end: nothing
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "SAVE" + std::to_string(n++);
        SCOPED_TRACE(name);
        ASSERT_EQ(open(name, (c.blocks << 16) | 0x200), 2u);
        const auto file = *card->findFile(name);
        ASSERT_EQ(file.chain.size(), c.blocks);
        for (std::size_t k = 0; k < file.chain.size(); ++k)
            for (std::size_t i = 0; i < 8192; ++i)
                card->bytes()[file.chain[k] * 8192 + i] = static_cast<std::uint8_t>(k * 8192 + i);
        setFileSize(name, c.sizeField);
        // The 16 extra bytes act as a guard zone behind the requested length, so a read that runs
        // over would be noticed.
        fill(kBuf, c.length + 16, 0xEE);
        const auto before = getBytes(kBuf, c.length + 16);
        fired();

        call(0xB0, 0x33, {2, c.seek, 0});
        expectAnswered(call(0xB0, 0x34, {2, kBuf, c.length}), 0xB0, 0x34);
        EXPECT_EQ(v0(), 0u);
        EXPECT_EQ(fired(), (Fired{{0xF4000001, 4}}));
        EXPECT_EQ(kernel.fileDescriptors[0].offset, c.seek + c.delivered);
        const auto got = getBytes(kBuf, c.length + 16);
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::uint8_t expected = i < c.delivered ? static_cast<std::uint8_t>(c.seek + i) : before[i];
            ASSERT_EQ(got[i], expected) << i;
        }
        // Closing frees descriptor 2, which the next round expects to get again, and erasing
        // returns the card to empty.
        call(0xB0, 0x36, {2});
        card->eraseFile(file);
    }
}

// A write needs every byte of its source range readable, also the bytes past
// what fits in the chain and when nothing fits; a range that ends on the
// last byte of RAM is fine, one byte more is not.
TEST_F(KernelMemoryCardTest, WritesCheckTheirWholeSourceRange) {
    ASSERT_EQ(open("SAVE", 0x00010200), 2u);
    constexpr std::uint32_t kEnd = 0x80800000; // the first address past RAM and its mirrors
    struct Case {
        const char* label;
        std::uint32_t seek, source, length;
        bool readable;
    };
    // In the third row 16 bytes fit and 32 are readable, so a check limited to the part that fits
    // would wrongly accept it. In the last row nothing fits, but with a readable source the write
    // still completes normally.
    const Case cases[] = {
        {"ends on RAM's last byte", 0, kEnd - 0x100, 0x100, true},
        {"one byte past RAM", 0, kEnd - 0xFF, 0x100, false},
        {"only the part that fits is readable", 8192 - 16, kEnd - 0x20, 0x200, false},
        {"nothing fits, source unreadable", 8192, kEnd - 0x10, 0x20, false},
        {"nothing fits, source readable", 8192, kBuf, 0x20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // These are copies taken before the call, so a fault can be shown to leave both the image
        // and the file unchanged.
        const auto image = card->bytes();
        const auto onDiskBefore = onDisk();
        call(0xB0, 0x33, {2, c.seek, 0});
        fired();
        const auto result = call(0xB0, 0x35, {2, c.source, c.length});
        if (c.readable) {
            expectAnswered(result, 0xB0, 0x35);
            EXPECT_EQ(v0(), 0u);
            EXPECT_EQ(fired(), (Fired{{0xF4000001, 4}}));
        } else {
            EXPECT_EQ(result, (BiosCallResult{3, 0xB0, 0x35}));
            EXPECT_EQ(card->bytes(), image);
            EXPECT_EQ(onDisk(), onDiskBefore);
            EXPECT_EQ(kernel.fileDescriptors[0].offset, c.seek);
            EXPECT_TRUE(fired().empty());
        }
    }
}

} // namespace
