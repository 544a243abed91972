// CD reads through the retail hooks against discs written by genisoimage:
// the bytes that land in guest RAM, overlays, pacing, bad destinations and
// the host menu's overlays.

#include "RetailHooksTest.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

#include "brackenfold/core/Error.hpp"

namespace hookstest {
namespace {

// Hook address of the read call: a0 is the sector count, a1 the guest destination, and v0 comes
// back as 1 for a read done and 0 for nothing to read. The start sector is no argument; it is
// whatever `setloc` or the previous read left.
constexpr std::uint32_t kRead = 0x800B8724;
// Hook address of the completion query. With a0 = 1 it answers in v0 how many sectors are still
// due; with a0 = 0 it stands for waiting and finishes them.
constexpr std::uint32_t kCompletion = 0x800B88C0;

// Goes through guest addresses one byte at a time, so mirrors and segments resolve as they do for
// the guest, unlike `cpu.ram()`, which is the bare storage.
std::vector<std::uint8_t> guestBytes(R3000Cpu& cpu, std::uint32_t address, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = byte(cpu, address + static_cast<std::uint32_t>(i));
    return bytes;
}

// Gives the file the zero tail it has on disc, so it can be compared with whole sectors. A `size`
// below the file's length would cut it instead.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size, 0);
    return bytes;
}

// GoogleTest builds a new fixture object for each test, so `cpu` and `hooks` start fresh while the
// disc is shared. In sectors, kBig takes 6 (10940 bytes), kSmall 2, kAfter exactly 2 and kLarge
// 81.
struct RetailHooksCd : ::testing::Test {
    // Several files so that reads cross file boundaries; sizes not multiples
    // of a sector so the padding between them shows.
    static inline const std::vector<std::uint8_t> kBig = randomBytes(5 * 2048 + 700, 1);
    static inline const std::vector<std::uint8_t> kSmall = randomBytes(3000, 2);
    static inline const std::vector<std::uint8_t> kAfter = randomBytes(4096, 3);
    // Lengthens the track by 81 sectors, which the large read starting at sector 0 has to fit in.
    static inline const std::vector<std::uint8_t> kLarge = randomBytes(80 * 2048 + 5, 6);

    // A function-local static: the disc is built on first use and then serves the whole run. Tests
    // must leave its files alone and cut or alter copies instead.
    static GenisoDisc& disc() {
        static GenisoDisc d({{"DATA/BIG.BIN", kBig}, {"DATA/SMALL.BIN", kSmall}, {"DATA/ZAFTER.BIN", kAfter},
                             {"DATA/ZZLARGE.BIN", kLarge}});
        return d;
    }

    R3000Cpu cpu;
    // Holds a pointer to the image, which is valid for the fixture's life because `disc()` is
    // static.
    RetailHooks hooks{&disc().image()};
};

TEST_F(RetailHooksCd, ReadLandsTheFilesBytesInGuestRam) {
    struct Trace {
        std::uint32_t lba, count, destination, returnAddress;
    };
    std::vector<Trace> traces;
    // Captures the local `traces` by reference while `hooks` outlives the test body, so no read
    // may be made through `hooks` once the body has returned.
    hooks.setCdReadTrace([&](std::uint32_t l, std::uint32_t c, std::uint32_t d, std::uint32_t r) {
        traces.push_back({l, c, d, r});
    });
    const std::uint32_t lba = disc().lbaOf("DATA/BIG.BIN");
    setloc(cpu, hooks, lba);
    const HookResult result = callHook(cpu, hooks, kRead, {{a0, 6}, {a1, 0x80100000}});
    EXPECT_EQ(result, (HookResult{HookAction::Handled, kRead}));
    EXPECT_EQ(cpu.registers().gpr[v0], 1u);
    // A handled call is complete: execution resumes at the caller instead of entering the guest's
    // own routine.
    EXPECT_EQ(cpu.registers().pc, kCaller);
    EXPECT_EQ(guestBytes(cpu, 0x80100000, 6 * 2048), padded(kBig, 6 * 2048));
    EXPECT_EQ(hooks.cdLba(), lba + 6);
    EXPECT_EQ(hooks.cdReadCalls(), 1u);
    EXPECT_EQ(hooks.cdSectorsRead(), 6u);
    // The status is still 2 although nothing is pending, as this test makes no completion query;
    // in the pacing test the query that answers 0 is where it is seen to be 0.
    EXPECT_EQ(hooks.cdStatus(), 2u);
    EXPECT_EQ(hooks.pendingQuarterSectors(), 0u); // no pacing
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].lba, lba);
    EXPECT_EQ(traces[0].count, 6u);
    EXPECT_EQ(traces[0].destination, 0x80100000u);
    EXPECT_EQ(traces[0].returnAddress, kCaller);

    // The position moved on: the next read continues where this one ended.
    const std::uint32_t small = disc().lbaOf("DATA/SMALL.BIN");
    // One `setloc` serves both reads below. The second gets ZAFTER.BIN only if the first moved the
    // position on by two sectors.
    setloc(cpu, hooks, small);
    ASSERT_EQ(callHook(cpu, hooks, kRead, {{a0, 2}, {a1, 0x80140000}}).action, HookAction::Handled);
    ASSERT_EQ(callHook(cpu, hooks, kRead, {{a0, 2}, {a1, 0x80141000}}).action, HookAction::Handled);
    EXPECT_EQ(guestBytes(cpu, 0x80140000, kSmall.size()), kSmall);
    const std::uint32_t after = disc().lbaOf("DATA/ZAFTER.BIN");
    // A precondition on the disc, not on the hooks: 3000 bytes fill two sectors, so the next file
    // must start at `small + 2` for the continued read to hit its first byte.
    ASSERT_EQ(after, small + 2) << "genisoimage placed the files apart";
    EXPECT_EQ(guestBytes(cpu, 0x80141000, kAfter.size()), kAfter);
    // 6 from the first read plus 2 and 2 from the later ones.
    EXPECT_EQ(hooks.cdSectorsRead(), 10u);
}

TEST_F(RetailHooksCd, LargeReadCrossesPiecesAndRamMirrors) {
    // More than one copy piece, landing across the end of the 2 MiB RAM into
    // its first mirror (the same storage as the start of RAM).
    const std::uint32_t sectors = brackenfold::game::kCdReadPieceSectors + 3;
    // Two sectors below the 2 MiB mark, so sectors 0 and 1 end the RAM and the third lands at
    // offset 0 of the same storage.
    const std::uint32_t destination = 0x80200000 - 2048 * 2;
    setloc(cpu, hooks, 0);
    ASSERT_EQ(callHook(cpu, hooks, kRead, {{a0, sectors}, {a1, destination}}).action, HookAction::Handled);
    const std::vector<std::uint8_t> expected = disc().image().readBytes(0, sectors * 2048);
    // Looks at the RAM storage itself: its last 4096 bytes followed by the remaining `sectors - 2`
    // sectors from its start. Reading back through the mirror address would not show where the
    // bytes were stored.
    std::vector<std::uint8_t> actual(cpu.ram().end() - 4096, cpu.ram().end());
    actual.insert(actual.end(), cpu.ram().begin(), cpu.ram().begin() + (sectors - 2) * 2048);
    EXPECT_TRUE(actual == expected);
}

// A read that reaches past the end of the track file (a dump cut short, or
// cut while the run goes on) hands the game nothing: the hook answers
// DiscFailed with the error the host's own reads give, naming the first
// missing sector and the track file, and changes no memory, position or
// counter. A read that ends with the track's last sector is whole.
TEST_F(RetailHooksCd, ReadsPastTheEndOfTheTrackFailWithTheDiscsError) {
    // Declared ahead of the images opened on files inside it, so they are destroyed before the
    // directory is.
    TempDir dir;
    const std::filesystem::path whole = disc().image().trackPath();
    // The first `bytes` of the track under a cue of its own.
    auto cutCopy = [&](const std::string& name, std::uint64_t bytes) {
        std::ifstream in(whole, std::ios::binary);
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
        // Shortens the copy. A `bytes` above the track's length would add zeros instead, and the
        // reads expected to fail could then succeed.
        data.resize(static_cast<std::size_t>(bytes));
        writeFile(dir / (name + ".iso"), data);
        // With 2048-byte sectors and index 01 at zero, sector n starts at byte n * 2048 of the
        // file, which is what makes the cut lengths below land on chosen sectors.
        const std::string cue = "FILE \"" + name + ".iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n";
        writeFile(dir / (name + ".cue"), std::vector<std::uint8_t>(cue.begin(), cue.end()));
        return brackenfold::disc::DiscImage::open(dir / (name + ".cue"));
    };
    // One past the last sector, so `end - 1` is the last that can be read.
    const auto end = static_cast<std::uint32_t>(disc().sectors());
    const std::uint32_t big = disc().lbaOf("DATA/BIG.BIN");
    // Keeps two whole sectors of the file and 100 bytes of the third. A partial sector counts as
    // missing, so the error must name `big + 2`.
    const brackenfold::disc::DiscImage cut = cutCopy("cut", std::uint64_t{big + 2} * 2048 + 100);
    // Full length when opened and shortened on the next line. A length remembered from opening
    // would still allow the read, so the failure has to come from the read itself.
    const brackenfold::disc::DiscImage later = cutCopy("later", std::uint64_t{end} * 2048);
    std::filesystem::resize_file(dir / "later.iso", std::uint64_t{big + 3} * 2048); // after it was opened

    struct Case {
        const char* name;
        const brackenfold::disc::DiscImage* image;
        // `firstMissing` is the sector the error must name: `end` for a read of 3 from `end - 1`,
        // but `end + 5` when the read starts there, since that is its own first sector.
        std::uint32_t lba, count, firstMissing;
    };
    const Case cases[] = {
        {"across the end", &disc().image(), end - 1, 3, end},
        {"wholly past the end", &disc().image(), end + 5, 1, end + 5},
        {"cut inside a file", &cut, big, 6, big + 2},
        {"cut after the disc was opened", &later, big, 6, big + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine and new hooks for each case, so the zero counters checked below belong to
        // this read alone.
        R3000Cpu machine;
        RetailHooks h{c.image};
        // A pattern that exposes partial copies. The two cut images still hold two or three good
        // sectors of the six, and even those must not arrive.
        const std::vector<std::uint8_t> fill(6 * 2048, 0xAB);
        ASSERT_TRUE(machine.writeBlock(0x80100000, fill));
        setloc(machine, h, c.lba);
        EXPECT_EQ(callHook(machine, h, kRead, {{a0, c.count}, {a1, 0x80100000}}),
                  (HookResult{HookAction::DiscFailed, kRead}));
        EXPECT_EQ(h.failure(), "Unexpected end of track while reading LBA " + std::to_string(c.firstMissing) + " of " +
                                   c.image->trackPath().string());
        EXPECT_EQ(guestBytes(machine, 0x80100000, 6 * 2048), fill) << "nothing reaches the guest";
        EXPECT_EQ(h.cdLba(), c.lba);
        EXPECT_EQ(h.cdReadCalls(), 0u);
        EXPECT_EQ(h.cdSectorsRead(), 0u);
    }

    // Up to the last sector of the track is a whole read.
    setloc(cpu, hooks, end - 2);
    ASSERT_EQ(callHook(cpu, hooks, kRead, {{a0, 2}, {a1, 0x80100000}}).action, HookAction::Handled);
    EXPECT_EQ(guestBytes(cpu, 0x80100000, 2 * 2048), disc().image().readBytes(end - 2, 2 * 2048));
    // The position may rest at `end`, one past the last sector; it is a further read from there
    // that would fail.
    EXPECT_EQ(hooks.cdLba(), end);
}

TEST_F(RetailHooksCd, NothingToReadAnswersZero) {
    setloc(cpu, hooks, 20);
    // A zero count with a good destination, then a good count with destination 0. Both are
    // answered as handled calls with v0 = 0, not as failures.
    for (auto regs : {std::pair<std::uint32_t, std::uint32_t>{0, 0x80100000}, {5, 0}}) {
        EXPECT_EQ(callHook(cpu, hooks, kRead, {{a0, regs.first}, {a1, regs.second}}),
                  (HookResult{HookAction::Handled, kRead}));
        EXPECT_EQ(cpu.registers().gpr[v0], 0u);
    }
    // Without a disc, even a well-formed request gets the same answer of zero.
    RetailHooks noDisc;
    EXPECT_EQ(callHook(cpu, noDisc, kRead, {{a0, 1}, {a1, 0x80100000}}).action, HookAction::Handled);
    EXPECT_EQ(cpu.registers().gpr[v0], 0u);
    EXPECT_EQ(hooks.cdReadCalls(), 0u);
    EXPECT_EQ(hooks.cdLba(), 20u);
}

TEST_F(RetailHooksCd, DestinationsThatCannotHoldTheReadFailAndChangeNothing) {
    struct Case {
        const char* name;
        std::uint32_t count, destination;
    };
    // The RAM window ends at 0x80800000: three sectors from 0x807FF000 would reach 0x80800800.
    // 0x1FFFFF sectors are 0xFFFFF800 bytes, the largest size that fits 32 bits, so the end
    // address must not be worked out with wrapping. The scratchpad is 1 KiB, half a sector, and
    // two sectors from 0xFFFFF800 would wrap round to 0x800.
    const Case cases[] = {
        {"past the RAM window", 3, 0x807FF000},
        {"the whole count into RAM", 0x1FFFFF, 0x80000000},
        {"beyond the scratchpad", 1, 0x1F800000},
        {"unmapped", 1, 0x60000000},
        {"wrapping past the top", 2, 0xFFFFF800},
        {"KSEG1 RAM end into I/O space", 2, 0xA07FF800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R3000Cpu machine;
        RetailHooks h{&disc().image()};
        int traced = 0;
        h.setCdReadTrace([&](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { ++traced; });
        setloc(machine, h, 20);
        // `auto` makes this a copy of the whole RAM, so the comparison below can see a change at
        // any address, mirrored or not.
        const auto ramBefore = machine.ram();
        EXPECT_EQ(callHook(machine, h, kRead, {{a0, c.count}, {a1, c.destination}}),
                  (HookResult{HookAction::Failed, kRead}));
        // The trace reports the request before the destination is refused, so a failed read still
        // shows up in it.
        EXPECT_EQ(traced, 1);
        EXPECT_TRUE(machine.ram() == ramBefore);
        EXPECT_EQ(h.cdLba(), 20u);
        EXPECT_EQ(h.cdReadCalls(), 0u);
        EXPECT_EQ(h.cdSectorsRead(), 0u);
        // A failed call does not return to the guest: pc stays on the hook address, where a
        // handled one would have moved it to the caller.
        EXPECT_EQ(machine.registers().pc, kRead);
    }
    // Exactly up to the end of the RAM window fits.
    setloc(cpu, hooks, 20);
    // 0x807FF000 plus 4096 bytes is 0x80800000, the first address outside, so the last byte
    // written is the window's last.
    EXPECT_EQ(callHook(cpu, hooks, kRead, {{a0, 2}, {a1, 0x807FF000}}).action, HookAction::Handled);
    EXPECT_EQ(hooks.cdLba(), 22u);
}

TEST_F(RetailHooksCd, TooLargeACountIsAnError) {
    // 0x200000 sectors of 2048 bytes make 2^32 bytes, the first size that no longer fits 32 bits.
    // One sector less is an ordinary failed read in the destination test; from here on the hook
    // throws.
    for (std::uint32_t count : {0x200000u, 0xFFFFFFFFu}) {
        try {
            callHook(cpu, hooks, kRead, {{a0, count}, {a1, 0x80100000}});
            // Inside the `try`, so a count that is accepted is recorded and the loop still goes on
            // to the next.
            ADD_FAILURE() << "no error for " << count;
        } catch (const brackenfold::core::Error& e) {
            EXPECT_STREQ(e.what(), "Disc sector request is too large");
        }
    }
}

// Speed 2 is 150 sectors, or 600 quarter sectors, a second; spread over the default 60 blanks that
// is 10 per blank.
TEST_F(RetailHooksCd, PacingAtSpeedTwoDrainsTenQuarterSectorsPerBlank) {
    hooks.setCdReadSpeed(2);
    setloc(cpu, hooks, disc().lbaOf("DATA/BIG.BIN"));
    ASSERT_EQ(callHook(cpu, hooks, kRead, {{a0, 10}, {a1, 0x80100000}}).action, HookAction::Handled);
    // Ten sectors of four quarters. The bytes are not held back by this: pacing governs what the
    // completion query answers.
    EXPECT_EQ(hooks.pendingQuarterSectors(), 40u);
    std::vector<std::uint32_t> answers;
    for (int blank = 0; blank < 5; ++blank) {
        ASSERT_EQ(callHook(cpu, hooks, kCompletion, {{a0, 1}}).action, HookAction::Handled);
        answers.push_back(cpu.registers().gpr[v0]);
        // The query comes before the blank in each round, so the fourth still finds 10 quarters
        // due and the fifth is the first to find none.
        EXPECT_EQ(hooks.cdStatus(), blank < 4 ? 2u : 0u);
        ASSERT_TRUE(hooks.onVblank(cpu));
    }
    // Pending quarters are 40, 30, 20, 10 and 0, answered in sectors rounded up: 7.5 gives 8 and
    // 2.5 gives 3. Rounding down would report a read as finished while up to three quarters were
    // still due.
    EXPECT_EQ(answers, (std::vector<std::uint32_t>{10, 8, 5, 3, 0}));

    // The waiting query completes at once.
    ASSERT_EQ(callHook(cpu, hooks, kRead, {{a0, 10}, {a1, 0x80100000}}).action, HookAction::Handled);
    ASSERT_EQ(callHook(cpu, hooks, kCompletion, {{a0, 0}}).action, HookAction::Handled);
    EXPECT_EQ(cpu.registers().gpr[v0], 0u);
    EXPECT_EQ(hooks.pendingQuarterSectors(), 0u);
    EXPECT_EQ(hooks.cdStatus(), 0u);
}

// 75 sectors are 300 quarters, which most of these rates do not divide. At 144 Hz and speed 1 a
// blank is worth 2.08 quarters; dropping the fraction would drain 288 in a second, so the
// remainder has to carry over from blank to blank.
TEST(RetailHooksPacing, OneSecondDrainsSeventyFiveSectorsPerSpeedAtEveryRate) {
    for (std::uint32_t rate : {60u, 90u, 120u, 144u, 240u, 7u}) {
        for (std::uint32_t speed : {1u, 2u, 4u}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, speed " << speed);
            R3000Cpu cpu;
            RetailHooks hooks;
            hooks.setVblankRate(rate);
            hooks.setCdReadSpeed(speed);
            // A pending read as a snapshot would carry it.
            brackenfold::core::StateBytes state;
            // Takes a valid state from the hooks and patches one field, so the rest of it is sure
            // to load.
            hooks.writeState(state);
            const std::uint64_t pending = 1000000;
            // Offset 28 is where the 64-bit pending count sits in the written state. A change to
            // the fields ahead of it in `writeState` must move this offset too.
            std::memcpy(state.data() + 28, &pending, 8);
            brackenfold::core::StateReader reader(state);
            ASSERT_TRUE(hooks.readState(reader));
            for (std::uint32_t i = 0; i < rate; ++i) ASSERT_TRUE(hooks.onVblank(cpu));
            // The largest drain here is 1200 of the million pending, so the count cannot run out
            // and hide an excess.
            EXPECT_EQ(pending - hooks.pendingQuarterSectors(), 300u * speed);
        }
    }
    RetailHooks hooks;
    hooks.setVblankRate(0); // never stored: the rate divides
    EXPECT_EQ(hooks.vblankRate(), 60u);
}

// --- Overlays -------------------------------------------------------------------

TEST_F(RetailHooksCd, OverlaysReplaceOnlyTheIntersectingBytes) {
    const std::uint32_t small = disc().lbaOf("DATA/SMALL.BIN");
    // Other random bytes at the file's exact length, which `addAssetOverlay` insists on.
    const std::vector<std::uint8_t> replacement = randomBytes(kSmall.size(), 9);
    hooks.addAssetOverlay("DATA/SMALL.BIN", replacement);
    ASSERT_EQ(hooks.assetOverlays().size(), 1u);
    EXPECT_EQ(hooks.assetOverlays()[0].firstSector, small);

    struct Case {
        const char* name;
        std::uint32_t firstSector, count;
    };
    // The overlay covers sector `small` and the first 952 bytes of the next. "Starts inside"
    // therefore changes 952 bytes and leaves the rest of its three sectors as on disc, and "before
    // it" changes nothing.
    const Case cases[] = {
        {"starts before, ends inside", small - 1, 2},
        {"starts inside, ends after", small + 1, 3},
        {"covers it", small - 2, 6},
        {"before it", small - 2, 2},
    };
    // Read straight from the image, which knows nothing of the overlays held by `hooks`. Eight
    // sectors from `small - 2` contain the range of each case.
    const std::vector<std::uint8_t> original =
        disc().image().readBytes(small - 2, 8 * 2048); // the disc around the file
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setloc(cpu, hooks, c.firstSector);
        ASSERT_EQ(callHook(cpu, hooks, kRead, {{a0, c.count}, {a1, 0x80100000}}).action, HookAction::Handled);
        // Expected: the disc's bytes with the overlay's bytes where they overlap.
        std::vector<std::uint8_t> expected(original.begin() + (c.firstSector - (small - 2)) * 2048,
                                           original.begin() + (c.firstSector - (small - 2) + c.count) * 2048);
        // Signed, because the overlay can begin before the read. With the read at `small + 1`,
        // overlay byte 0 falls at -2048 and is skipped, byte 2048 falls at 0, and the last, 2999,
        // at 951.
        const std::int64_t begin = std::int64_t{c.firstSector} * 2048;
        const std::int64_t overlayBegin = std::int64_t{small} * 2048;
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            const std::int64_t at = overlayBegin + static_cast<std::int64_t>(i) - begin;
            if (at >= 0 && at < static_cast<std::int64_t>(expected.size()))
                expected[static_cast<std::size_t>(at)] = replacement[i];
        }
        EXPECT_EQ(guestBytes(cpu, 0x80100000, expected.size()), expected);
    }
}

TEST_F(RetailHooksCd, LaterOverlaysWinAndBadOverlaysAreRefused) {
    hooks.addAssetOverlay("DATA/SMALL.BIN", std::vector<std::uint8_t>(kSmall.size(), 0x11));
    // Covers the same bytes as the overlay before it. Both stay in the list, and the one added
    // last must decide what the guest sees.
    hooks.addAssetOverlay("DATA/SMALL.BIN", std::vector<std::uint8_t>(kSmall.size(), 0x22));
    setloc(cpu, hooks, disc().lbaOf("DATA/SMALL.BIN"));
    ASSERT_EQ(callHook(cpu, hooks, kRead, {{a0, 1}, {a1, 0x80100000}}).action, HookAction::Handled);
    EXPECT_EQ(word(cpu, 0x80100000), 0x22222222u);

    auto message = [&](auto&& f) -> std::string {
        try {
            f();
        } catch (const brackenfold::core::Error& e) {
            return e.what();
        }
        return "no error";
    };
    const std::string in = " in " + disc().image().trackPath().string();
    EXPECT_EQ(message([&] { hooks.addAssetOverlay("DATA/SMALL.BIN", std::vector<std::uint8_t>(10)); }),
              "host menu asset overlay size mismatch: DATA/SMALL.BIN" + in);
    // The empty data does not matter here: the path is rejected as a directory before sizes are
    // compared.
    EXPECT_EQ(message([&] { hooks.addAssetOverlay("DATA", {}); }), "DATA is a directory" + in);
    RetailHooks noDisc;
    EXPECT_EQ(message([&] { noDisc.addAssetOverlay("DATA/SMALL.BIN", {}); }),
              "host menu asset overlay requires a disc image");
    // Refused overlays leave no entry behind; the two are those added at the top.
    EXPECT_EQ(hooks.assetOverlays().size(), 2u);
}

// --- Host menu overlays and the menu id row ----------------------------------------

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Catches just the project's own error type, so another exception still fails the test. "no error"
// matches none of the expected messages.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const brackenfold::core::Error& e) {
        return e.what();
    }
    return "no error";
}

TEST(RetailHooksHostMenu, OverlaysTheScriptAndTheDisplayLabel) {
    std::vector<std::uint8_t> labels = randomBytes(3000, 4);
    // Maps the bytes to lower-case letters, so neither a capital C nor a zero can occur and the
    // label placed below is the sole match.
    for (auto& b : labels) b = static_cast<std::uint8_t>('a' + b % 26); // no stray label
    // The explicit length keeps the closing zero, which a plain string literal would lose and
    // which is part of the label searched for.
    const std::string credits("Credits\0", 8);
    // Offset 2100 is in the file's second sector, so the search and the overlay must reach beyond
    // the first.
    std::copy(credits.begin(), credits.end(), labels.begin() + 2100);
    const std::vector<std::uint8_t> script = randomBytes(1500, 5);
    GenisoDisc disc({{"XC/FE_MNU.TXT", script}, {"XC/FE.1", labels}});

    RetailHooks hooks(&disc.image());
    EXPECT_EQ(brackenfold::game::hostMenuScript().size(), 808u);
    hooks.enableHostMenu();
    EXPECT_TRUE(hooks.hostMenuEnabled());

    R3000Cpu cpu;
    setloc(cpu, hooks, disc.lbaOf("XC/FE_MNU.TXT"));
    ASSERT_EQ(callHook(cpu, hooks, kRead, {{a0, 1}, {a1, 0x80100000}}).action, HookAction::Handled);
    const auto menu = guestBytes(cpu, 0x80100000, 2048);
    const std::string text(menu.begin(), menu.begin() + 808);
    EXPECT_EQ(text.substr(0, 22), "MENU Title Menu_Title\n");
    EXPECT_NE(text.find("GOTO CREDITS HostDSP\nEND MENU\nMENU HostDSP Menu_Sound\n"), std::string::npos);
    EXPECT_EQ(text.substr(800), "ENDTEXT\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 39);
    // The menu takes 808 bytes of a 1500-byte file. The remainder must be overwritten with zeros,
    // or the old random script would follow the new text.
    EXPECT_TRUE(std::all_of(menu.begin() + 808, menu.end(), [](std::uint8_t b) { return b == 0; }));

    setloc(cpu, hooks, disc.lbaOf("XC/FE.1"));
    ASSERT_EQ(callHook(cpu, hooks, kRead, {{a0, 2}, {a1, 0x80100000}}).action, HookAction::Handled);
    std::vector<std::uint8_t> expected = labels;
    // Eight bytes with its zero, like the label it replaces, so nothing after it moves.
    const std::string display("Display\0", 8);
    std::copy(display.begin(), display.end(), expected.begin() + 2100);
    EXPECT_EQ(guestBytes(cpu, 0x80100000, labels.size()), expected);
}

TEST(RetailHooksHostMenu, SetupErrors) {
    const std::vector<std::uint8_t> script(1024, 0);
    struct Case {
        const char* name;
        std::map<std::string, std::vector<std::uint8_t>> files;
        std::string error;
    };
    // The label must occur exactly once, closing zero included, and the script file must hold at
    // least 808 bytes; 807 is one short.
    const Case cases[] = {
        {"Credits twice",
         {{"XC/FE_MNU.TXT", script}, {"XC/FE.1", bytesOf(std::string("Credits\0Credits\0", 16))}},
         "experimental host menu could not uniquely find Credits label: XC/FE.1 holds it 2 times"},
        {"Credits without its zero",
         {{"XC/FE_MNU.TXT", script}, {"XC/FE.1", bytesOf("Credits!")}},
         "experimental host menu could not uniquely find Credits label: XC/FE.1 holds it 0 times"},
        {"script file too small",
         {{"XC/FE_MNU.TXT", std::vector<std::uint8_t>(807)}, {"XC/FE.1", bytesOf(std::string("Credits\0", 8))}},
         "experimental host menu exceeds retail file size: XC/FE_MNU.TXT (807 bytes; the menu needs 808)"},
        {"labels missing", {{"XC/FE_MNU.TXT", script}}, "File not found in disc image: XC/FE.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenisoDisc disc(c.files);
        RetailHooks hooks(&disc.image());
        EXPECT_EQ(errorOf([&] { hooks.enableHostMenu(); }), c.error + " in " + disc.image().trackPath().string());
        EXPECT_FALSE(hooks.hostMenuEnabled());
        // Setup is all or nothing. In three of the cases the script file is good and the labels
        // are at fault, and still no script overlay may remain.
        EXPECT_TRUE(hooks.assetOverlays().empty());
    }
    RetailHooks noDisc;
    EXPECT_EQ(errorOf([&] { noDisc.enableHostMenu(); }), "experimental host menu requires a disc image");
    // A script of exactly the retail size fits.
    EXPECT_EQ(brackenfold::game::buildHostMenuFile(brackenfold::game::hostMenuScript(), 808).size(), 808u);
}

TEST(RetailHooksHostMenu, MenuIdRowRestoresTheSoundMenuIdOnlyWhenGuarded) {
    GenisoDisc disc({{"XC/FE_MNU.TXT", std::vector<std::uint8_t>(1024)},
                     {"XC/FE.1", bytesOf(std::string("xCredits\0y", 10))}});
    const std::uint32_t code[3] = {0x8E220000, 0x00000000, 0x24420001};
    // Differs from `code` in the last word alone, so a check that stopped after the first words
    // would wrongly accept it.
    const std::uint32_t other[3] = {0x8E220000, 0x00000000, 0x24420002};
    constexpr std::uint32_t kMenu = 0x80120000;
    struct Case {
        const char* name;
        bool enabled;
        const std::uint32_t* fingerprint; // null: none given
        std::uint32_t idBefore, s1Value;
        std::uint32_t idAfter;
    };
    // The id is rewritten only when the menu is enabled, the fingerprint given matches the code in
    // guest RAM, s1 is not zero and the id is the expected one. The first row meets these
    // conditions and each later row breaks one.
    const Case cases[] = {
        {"guarded display id", true, code, 0xB1AF7E45, kMenu, 0x061CD029},
        {"other id", true, code, 0x12345678, kMenu, 0x12345678},
        {"s1 zero", true, code, 0xB1AF7E45, 0, 0xB1AF7E45},
        {"menu disabled", false, code, 0xB1AF7E45, kMenu, 0xB1AF7E45},
        {"code differs", true, other, 0xB1AF7E45, kMenu, 0xB1AF7E45},
        {"no fingerprint", true, nullptr, 0xB1AF7E45, kMenu, 0xB1AF7E45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R3000Cpu cpu;
        RetailHooks hooks(&disc.image());
        if (c.enabled) hooks.enableHostMenu();
        const std::uint32_t licenses[4] = {1, 2, 3, 4};
        if (c.fingerprint) hooks.setMenuFingerprints(std::span(c.fingerprint, 3), licenses);
        // Guest RAM gets `code` in each case; the mismatch comes from the fingerprint handed to
        // the hooks.
        for (int i = 0; i < 3; ++i) cpu.write32(0x80010E0C + 4 * i, code[i]);
        // The id lies 12 bytes into the block that s1 points to.
        cpu.write32(kMenu + 12, c.idBefore);
        // Passes through even when the id is rewritten: the hook only edits memory, pc stays put
        // and the guest's own instruction still runs.
        EXPECT_EQ(callHook(cpu, hooks, 0x80010E0C, {{s1, c.s1Value}}), (HookResult{HookAction::PassThrough, 0}));
        EXPECT_EQ(word(cpu, kMenu + 12), c.idAfter);
        EXPECT_EQ(cpu.registers().pc, 0x80010E0Cu);
    }
}

TEST(RetailHooksHostMenu, DisplayMenuRowsPassThrough) {
    R3000Cpu cpu;
    // No disc and no host menu enabled: these addresses must still be recognised and leave the
    // guest to carry on.
    RetailHooks hooks;
    for (std::uint32_t pc : {0x80002FF0u, 0x80010D08u, 0x80010E18u, 0x8005F7DCu}) {
        EXPECT_EQ(callHook(cpu, hooks, pc, {{a0, 0x80100000}}), (HookResult{HookAction::PassThrough, 0}));
        EXPECT_EQ(cpu.registers().pc, pc);
    }
}

TEST(RetailHooksHostMenu, SyncSettingsPicksTableAndIndex) {
    struct Case {
        std::uint32_t fps, width, height;
        bool widescreen;
        std::uint32_t menuFps, index;
        bool wideTable;
    };
    // Rates below 60 become 30, others 60. An exact size picks its table and index. A size in
    // neither table gets index 1 and the table its shape suggests: 1024x768 is 4:3, while 1000x700
    // is wider and selects the wide one. The widescreen flag is stored but does not choose the
    // table, as the last two rows show.
    const Case cases[] = {
        {30, 960, 720, false, 30, 1, false},   {60, 1280, 720, true, 60, 1, true},
        {59, 1440, 1080, false, 30, 2, false}, {120, 2560, 1440, true, 60, 3, true},
        {30, 640, 480, false, 30, 0, false},   {30, 1024, 768, false, 30, 1, false}, // 4:3, in neither table
        {30, 1000, 700, false, 30, 1, true},   {240, 0, 0, true, 60, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        RetailHooks hooks;
        hooks.syncHostMenuSettings(c.fps, c.width, c.height, c.widescreen);
        EXPECT_EQ(hooks.menuFps(), c.menuFps);
        EXPECT_EQ(hooks.menuResolutionIndex(), c.index);
        EXPECT_EQ(hooks.wideTable(), c.wideTable);
        EXPECT_EQ(hooks.widescreenOption(), c.widescreen);
    }
    RetailHooks hooks;
    EXPECT_EQ(hooks.fourThreeSizes()[3], (brackenfold::game::ResolutionSize{1920, 1440}));
    EXPECT_EQ(hooks.wideSizes()[0], (brackenfold::game::ResolutionSize{854, 480}));
    hooks.setResolutionTables({{{1, 2}, {3, 4}, {5, 6}, {7, 8}}}, {{{9, 10}, {11, 12}, {13, 14}, {15, 16}}});
    // 13x14 is the third entry of the second table passed in, hence index 2 and the wide table,
    // although the widescreen flag is false.
    hooks.syncHostMenuSettings(30, 13, 14, false);
    EXPECT_EQ(hooks.menuResolutionIndex(), 2u);
    EXPECT_TRUE(hooks.wideTable());
    // Unlike the sync above, setting the option directly also switches the table.
    hooks.setWidescreen(false);
    EXPECT_FALSE(hooks.wideTable());
    EXPECT_FALSE(hooks.widescreenOption());
}

} // namespace
} // namespace hookstest
