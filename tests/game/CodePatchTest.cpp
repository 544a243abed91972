/*
 * Checks how guest code is patched in memory and put back. Word patches swap single instructions
 * at listed sites, while a cave patch writes extra code into a reserved area and replaces one
 * instruction with a jump to it. Both compare what is in place before they write, and a refused or
 * failed patch must leave memory as it was. The journal underneath is tested alone: it remembers
 * overwritten words and restores them unless committed. The last test runs a routine before,
 * during and after a cave patch to show that the processor sees the new code.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "RetimeTestRig.hpp"
#include "brackenfold/game/CodePatches.hpp"

namespace {

using brackenfold::game::applyCavePatch;
using brackenfold::game::applyWordPatches;
using brackenfold::game::CavePatchSite;
using brackenfold::game::encodeJump;
using brackenfold::game::readPatchSiteWord;
using brackenfold::game::revertCavePatch;
using brackenfold::game::revertWordPatches;
using brackenfold::game::WordPatchSite;
using retime_test::Rig;

// Reads of the BIOS range answer 0 but writes there fail: a site that passes
// its check and then cannot be written.
constexpr std::uint32_t kUnwritable = 0xBFC00100;

std::vector<std::uint32_t> ramWords(Rig& rig, std::uint32_t address, std::size_t count) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i < count; ++i) words.push_back(rig.peek(address + 4 * static_cast<std::uint32_t>(i)));
    return words;
}

// A call succeeds only if both sites hold the word it expects: the original for apply, the
// replacement for revert. In the mixed cases one site would qualify by itself, and its unchanged
// word afterwards proves that nothing is written before the whole list has been checked.
TEST(CodePatchWords, ApplyAndRevertCheckEveryWordFirst) {
    Rig rig;
    const WordPatchSite sites[] = {
        {"a", 0x80020000, 0x11111111, 0xAAAAAAAA},
        {"b", 0x80020010, 0x22222222, 0xBBBBBBBB},
    };
    struct Case {
        const char* what;
        std::uint32_t first, second; // words in place
        bool apply;                  // apply, else revert
        bool answer;
        std::uint32_t firstAfter, secondAfter;
    };
    const Case cases[] = {
        {"apply on original", 0x11111111, 0x22222222, true, true, 0xAAAAAAAA, 0xBBBBBBBB},
        {"apply on patched", 0xAAAAAAAA, 0xBBBBBBBB, true, false, 0xAAAAAAAA, 0xBBBBBBBB},
        {"apply with one foreign word", 0x11111111, 0x33333333, true, false, 0x11111111, 0x33333333},
        {"apply half patched", 0x11111111, 0xBBBBBBBB, true, false, 0x11111111, 0xBBBBBBBB},
        {"revert on patched", 0xAAAAAAAA, 0xBBBBBBBB, false, true, 0x11111111, 0x22222222},
        {"revert on original", 0x11111111, 0x22222222, false, false, 0x11111111, 0x22222222},
        {"revert half patched", 0xAAAAAAAA, 0x22222222, false, false, 0xAAAAAAAA, 0x22222222},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.poke(sites[0].address, c.first);
        rig.poke(sites[1].address, c.second);
        EXPECT_EQ(c.apply ? applyWordPatches(*rig.cpu, sites) : revertWordPatches(*rig.cpu, sites), c.answer);
        EXPECT_EQ(rig.peek(sites[0].address), c.firstAfter);
        EXPECT_EQ(rig.peek(sites[1].address), c.secondAfter);
    }
    // An empty list has nothing to refuse, so it succeeds.
    EXPECT_TRUE(applyWordPatches(*rig.cpu, std::span<const WordPatchSite>{}));
    // The original word is 0 on purpose: a failed read taken for a zero would wrongly pass the
    // check.
    const WordPatchSite unreadable{"u", 0x70000000, 0, 1};
    EXPECT_FALSE(applyWordPatches(*rig.cpu, std::span(&unreadable, 1)));
}

TEST(CodePatchWords, ALateWriteFailureUndoesTheEarlierSites) {
    Rig rig;
    rig.poke(0x80020000, 0x11111111);
    // The second site reads 0 and so passes the check, but its write fails after the first site
    // has already been changed. The first must then be put back.
    const WordPatchSite sites[] = {
        {"a", 0x80020000, 0x11111111, 0xAAAAAAAA},
        {"rom", kUnwritable, 0x00000000, 0xBBBBBBBB},
    };
    EXPECT_FALSE(applyWordPatches(*rig.cpu, sites));
    EXPECT_EQ(rig.peek(0x80020000), 0x11111111u);

    rig.poke(0x80020000, 0xAAAAAAAA);
    // Here the replacement word is the zero one, because revert compares against that. The failure
    // again comes at the write, and the first site must return to its patched word.
    const WordPatchSite revertSites[] = {
        {"a", 0x80020000, 0x11111111, 0xAAAAAAAA},
        {"rom", kUnwritable, 0xBBBBBBBB, 0x00000000},
    };
    EXPECT_FALSE(revertWordPatches(*rig.cpu, revertSites));
    EXPECT_EQ(rig.peek(0x80020000), 0xAAAAAAAAu);
    EXPECT_EQ(readPatchSiteWord(*rig.cpu, 0x80020000), 0xAAAAAAAAu);
    EXPECT_FALSE(readPatchSiteWord(*rig.cpu, 0x70000000).has_value());
}

constexpr std::uint32_t kCode[] = {0x24420001, 0x24630002}; // addiu v0,v0,1; addiu v1,v1,2

// Builds a site whose original word is 0, which matches memory the tests have not touched. A
// returnAddress of 0 stands for the instruction right after the site.
CavePatchSite cave(std::uint32_t site, std::uint32_t caveAddress, const std::uint32_t* code = kCode,
                   std::uint64_t count = 2, std::uint32_t returnAddress = 0) {
    return CavePatchSite{"test_cave", site, 0x00000000, caveAddress, returnAddress ? returnAddress : site + 4, code,
                         count};
}

TEST(CodePatchCave, ApplyWritesTheCaveThenTheJumpAndRevertClearsIt) {
    Rig rig;
    const CavePatchSite site = cave(0x80020000, 0x80003100);
    ASSERT_TRUE(applyCavePatch(*rig.cpu, site));
    EXPECT_EQ(rig.peek(0x80020000), encodeJump(0x80003100));
    // A MIPS J instruction holds opcode 2 in its top six bits and the target's word index below:
    // 0x3100 / 4 = 0xC40, giving 0x08000C40.
    EXPECT_EQ(encodeJump(0x80003100), 0x08000C40u);
    // After the code come the jump back and a NOP for its delay slot, so a cave takes two words
    // more than its code.
    EXPECT_EQ(ramWords(rig, 0x80003100, 4),
              (std::vector<std::uint32_t>{kCode[0], kCode[1], encodeJump(0x80020004), 0}));
    // Applied twice: the site no longer holds its original word.
    EXPECT_FALSE(applyCavePatch(*rig.cpu, site));
    ASSERT_TRUE(revertCavePatch(*rig.cpu, site));
    EXPECT_EQ(rig.peek(0x80020000), 0u);
    EXPECT_EQ(ramWords(rig, 0x80003100, 4), (std::vector<std::uint32_t>(4, 0)));
    EXPECT_FALSE(revertCavePatch(*rig.cpu, site));
}

TEST(CodePatchCave, RefusesCavesThatDoNotFitOrCannotReach) {
    // The area runs from 0x80003000 to 0x80004000, or 1,024 words. With the jump and NOP added,
    // 1,022 code words fill it exactly and 1,023 need one word too many.
    static const std::vector<std::uint32_t> big(1023, 0x24420001);
    static const std::vector<std::uint32_t> fits(1022, 0x24420001);
    struct Case {
        const char* what;
        CavePatchSite site;
        bool answer;
    };
    // Two code words make a 16-byte cave, so one at 0x80003FF0 ends on the boundary and one at
    // 0x80003FF4 passes it by four bytes. A J instruction keeps the top four address bits, so
    // neither a return to 0x9... nor a site at 0x0... can be linked with a cave at 0x8...
    const Case cases[] = {
        {"below the cave area", cave(0x80020000, 0x80002FF8), false},
        {"ends beyond the area", cave(0x80020000, 0x80003FF4), false},
        {"ends exactly at the area's end", cave(0x80020000, 0x80003FF0), true},
        {"1023 code words", cave(0x80020000, 0x80003000, big.data(), big.size()), false},
        {"1022 code words fill the area", cave(0x80020000, 0x80003000, fits.data(), fits.size()), true},
        {"return out of the jump's reach", cave(0x80020000, 0x80003100, kCode, 2, 0x90020004), false},
        {"site out of the jump's reach", cave(0x00020000, 0x80003100), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, since an accepted patch leaves its jump and cave behind.
        Rig rig;
        EXPECT_EQ(applyCavePatch(*rig.cpu, c.site), c.answer);
        EXPECT_EQ(rig.peek(0x80020000), c.answer ? encodeJump(c.site.cave) : 0u);
    }
}

TEST(CodePatchCave, AcceptsItsOwnCodeButNoForeignWord) {
    Rig rig;
    const CavePatchSite site = cave(0x80020000, 0x80003100);
    // A partly written cave: each word is either zero or already what the patch would put there,
    // so applying it is allowed.
    rig.place(0x80003100, {kCode[0], 0, encodeJump(0x80020004)});
    EXPECT_TRUE(applyCavePatch(*rig.cpu, site));
    ASSERT_TRUE(revertCavePatch(*rig.cpu, site));
    rig.poke(0x8000310C, 0x12345678); // where the closing NOP goes
    EXPECT_FALSE(applyCavePatch(*rig.cpu, site));
    EXPECT_EQ(rig.peek(0x80020000), 0u);
    // The foreign word is the last of the four, yet the three before it are still zero: the whole
    // cave is checked before writing starts.
    EXPECT_EQ(ramWords(rig, 0x80003100, 4), (std::vector<std::uint32_t>{0, 0, 0, 0x12345678}));
}

TEST(CodePatchJournal, RollsBackNewestFirstAndRecordsOnlyWhatWasWritten) {
    Rig rig;
    rig.poke(0x80020000, 1);
    {
        brackenfold::game::PatchJournal journal(*rig.cpu);
        EXPECT_TRUE(journal.write(0x80020000, 2));
        // The same address is written twice, so the saved words are 1 and then 2. Undoing the
        // newest first restores 2 and then 1; the other order would leave 2.
        EXPECT_TRUE(journal.write(0x80020000, 3));
        EXPECT_TRUE(journal.write(0x80020004, 4));
        // Failed writes return false and must add nothing for the rollback to restore.
        EXPECT_FALSE(journal.write(kUnwritable, 5));
        EXPECT_FALSE(journal.write(0x70000000, 6));
        EXPECT_EQ(rig.peek(0x80020000), 3u);
        journal.rollback();
        EXPECT_EQ(rig.peek(0x80020000), 1u);
        EXPECT_EQ(rig.peek(0x80020004), 0u);
        // The journal can be used again after a rollback, and commit makes the 7 outlive it.
        EXPECT_TRUE(journal.write(0x80020000, 7));
        journal.commit();
    }
    EXPECT_EQ(rig.peek(0x80020000), 7u);
    {
        brackenfold::game::PatchJournal journal(*rig.cpu);
        EXPECT_TRUE(journal.write(0x80020000, 8));
    } // not committed
    // Leaving the scope without a commit undid the 8.
    EXPECT_EQ(rig.peek(0x80020000), 7u);
}

// A routine that ran before the patch runs the cave afterwards: the
// interpreter fetches the new words, and the page's code generation moves so
// cached decodings of it are dropped.
TEST(CodePatchCave, CodeThatRanBeforeRunsTheCaveAfter) {
    Rig rig;
    constexpr std::uint32_t kRoutine = 0x80020000;
    rig.place(kRoutine, {
                            mips::addiu(mips::v0, mips::zero, 5),  // the site
                            mips::addiu(mips::v1, mips::zero, 7),  // runs in the jump's delay slot
                            mips::jr(mips::ra),
                            mips::nop(),
                        });
    ASSERT_TRUE(rig.call(kRoutine));
    EXPECT_EQ(rig.reg(mips::v0), 5u);
    EXPECT_EQ(rig.reg(mips::v1), 7u);

    // The displaced addiu, then v0 += 10.
    static const std::uint32_t code[] = {mips::addiu(mips::v0, mips::zero, 5), mips::addiu(mips::v0, mips::v0, 10)};
    // The cave returns to the third instruction, not the second: the second has already run in the
    // delay slot of the jump placed at the site. The cave repeats the displaced addiu, so v0
    // becomes 5 and then 15 while v1 stays 7.
    const CavePatchSite site{"late", kRoutine, mips::addiu(mips::v0, mips::zero, 5), 0x80003200, kRoutine + 8, code, 2};
    // Folds the address into the 2 MB of RAM and divides by 4 KB pages: 0x20000 >> 12 is page 32.
    const std::uint32_t page = (kRoutine & 0x1FFFFF) >> 12;
    rig.cpu->pageHasCode()[page] = 1; // as if the block cache had decoded it
    const std::uint32_t generation = rig.cpu->pageGeneration()[page];
    ASSERT_TRUE(applyCavePatch(*rig.cpu, site));
    EXPECT_GT(rig.cpu->pageGeneration()[page], generation);

    ASSERT_TRUE(rig.call(kRoutine));
    EXPECT_EQ(rig.reg(mips::v0), 15u);
    EXPECT_EQ(rig.reg(mips::v1), 7u);

    ASSERT_TRUE(revertCavePatch(*rig.cpu, site));
    ASSERT_TRUE(rig.call(kRoutine));
    EXPECT_EQ(rig.reg(mips::v0), 5u);
}

} // namespace
