/*
 * Tests the answers a BiosKernel gives to guest calls on the A0, B0 and C0 tables, and the saving
 * and loading of its state. A call test puts strings, words or registers into the guest, makes a
 * call by table and function number, then checks the returned status, v0, guest memory and the
 * kernel's fields. Status 1 means answered, 2 a recognised call that is not answered, 3 a failed
 * guest access or an exceeded limit, and 0 a pc that is no entry point. Calls within a test build
 * on one another, since event slots, handler lists and variables persist in the kernel. The last
 * tests load states into fresh kernels to check round trips, size limits and truncation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "KernelTestFixture.hpp"
#include "brackenfold/psx/MmioBus.hpp"

using brackenfold::psx::BiosCallResult;
using brackenfold::psx::BiosEvent;
using brackenfold::psx::BiosKernel;
using brackenfold::psx::biosHleTrapAddresses;

namespace {

// A kernel must stay a copyable value. Adding a member that cannot be copied, such as a
// unique_ptr, breaks the build here rather than in some distant user.
static_assert(std::is_copy_constructible_v<BiosKernel> && std::is_copy_assignable_v<BiosKernel>);

constexpr std::uint32_t kBuf = 0x80040000;
constexpr std::uint32_t kBuf2 = 0x80041000;

class KernelCallsTest : public brackenfold::test::KernelFixture {};

// A GPU port that remembers what reached it.
class RecordingGpu : public brackenfold::psx::R3000MmioBus {
public:
    bool read(std::uint32_t, std::uint8_t, std::uint32_t*) override { return false; }
    bool write(std::uint32_t address, std::uint8_t width, std::uint32_t value) override {
        // Returning false tells the bus that the access was not taken. Only whole 32-bit writes to
        // the two GPU ports are recorded.
        if ((address != 0x1F801810 && address != 0x1F801814) || width != 4) return false;
        writes.emplace_back(address == 0x1F801814, value);
        return true;
    }
    // The flag is true for a write to 0x1F801814 (GP1) and false for 0x1F801810 (GP0); entries
    // keep the order of arrival.
    std::vector<std::pair<bool, std::uint32_t>> writes;
};

TEST_F(KernelCallsTest, TrapAddressesAreTheThreeTablesThenTheStubs) {
    const auto traps = biosHleTrapAddresses();
    // 3 table entries plus 256 stubs each for B0 and C0 make 515.
    ASSERT_EQ(traps.size(), 515u);
    EXPECT_EQ(traps[0], 0xA0u);
    EXPECT_EQ(traps[1], 0xB0u);
    EXPECT_EQ(traps[2], 0xC0u);
    // Indices 3 to 258 are the B0 stubs and 259 to 514 the C0 stubs, so the last address is
    // 0x80002000 + 4 * 511 = 0x800027FC.
    for (std::size_t i = 3; i < traps.size(); ++i) EXPECT_EQ(traps[i], 0x80002000u + 4 * (i - 3));
}

TEST_F(KernelCallsTest, FindsTheCallFromThePcOrFromT1) {
    struct Case {
        std::uint32_t pc;
        std::uint32_t t1;
        BiosCallResult expected;
    };
    // At a table entry the function number comes from t1; at a stub it comes from the address. For
    // example 0x8000200C is (0x200C - 0x2000) / 4 = 3 in the B0 block, and the C0 block starts 256
    // * 4 = 0x400 bytes later at 0x80002400. 0x80002800 is the first address past the stubs.
    const Case cases[] = {
        {0xA0, 0x1B, {1, 0xA0, 0x1B}},             // strlen through the table entry
        {0xA0, 0x1000001B, {2, 0xA0, 0x1000001B}}, // all 32 bits of t1 count
        {0xB0, 0x77, {2, 0xB0, 0x77}},
        {0xC0, 0x0A, {1, 0xC0, 0x0A}},
        {0x80002000 + 4 * 0x5B, 0x999, {1, 0xB0, 0x5B}}, // a stub: t1 is ignored
        {0x8000200C, 0x5B, {2, 0xB0, 0x03}},             // B0 03h is not answered
        {0x80002400 + 4 * 0x0A, 0, {1, 0xC0, 0x0A}},
        {0x800027FC, 0, {2, 0xC0, 0xFF}},
        {0x80002002, 0x1B, {0, 0, 0}}, // not a multiple of 4
        {0x80002800, 0x1B, {0, 0, 0}},
        {0x800000A0, 0x1B, {0, 0, 0}}, // only the exact entry addresses
        {0x80010000, 0x1B, {0, 0, 0}},
    };
    putString(kBuf, "abc");
    for (const Case& c : cases) {
        // Register 9 is t1. It is set for stub cases as well, to show that a stub does not look at
        // it.
        regs().gpr[9] = c.t1;
        const BiosCallResult r = callAt(c.pc, {kBuf});
        EXPECT_EQ(r, c.expected) << std::hex << c.pc << " t1=" << c.t1;
        // Anything but an answered call must leave the guest untouched, so pc has not moved to the
        // return address and v0 still holds the value planted before the call.
        if (c.expected.status != 1) {
            EXPECT_EQ(regs().pc, c.pc) << "the guest stays where it stopped";
            EXPECT_EQ(v0(), kV0Sentinel);
        }
    }
}

TEST_F(KernelCallsTest, StringCalls) {
    struct Case {
        const char* label;
        std::uint32_t function;
        std::string s1, s2; // at kBuf and kBuf2
        std::uint32_t a1;   // when s2 is not used as a1
        std::uint32_t a2;
        std::uint32_t v0;
        std::string after; // string at kBuf afterwards ("" = not checked)
    };
    // Marks rows whose second argument is the address of s2. It is a value no row passes as a real
    // a1, so plain characters and counts can share the same column.
    const std::uint32_t useS2 = 0xFFFFFFFF;
    // Negative results appear as 32-bit two's complement: -42 is 0xFFFFFFD6. strcmp returns the
    // difference of the first unequal bytes, taken as unsigned: 0xFF against 'a' gives 255 - 97 =
    // 158, and "ab" against "abc" gives 0 - 99. The bzero row must stay last, because the check
    // after the loop looks at the memory it leaves behind.
    const Case cases[] = {
        {"atoi sign and spaces", 0x10, "  -42x", "", 0, 0, 0xFFFFFFD6, ""},
        {"atoi plus", 0x10, "+7", "", 0, 0, 7, ""},
        {"atoi empty", 0x10, "", "", 0, 0, 0, ""},
        {"atoi control spaces", 0x11, "\t\n\v\f\r 123 4", "", 0, 0, 123, ""},
        {"atoi wraps in 32 bits", 0x10, "4294967297", "", 0, 0, 1, ""},
        {"atoi one sign only", 0x10, "--5", "", 0, 0, 0, ""},
        {"strcat", 0x15, "ab", "cde", useS2, 0, kBuf, "abcde"},
        {"strcat empty", 0x15, "", "x", useS2, 0, kBuf, "x"},
        {"strcmp less", 0x17, "abc", "abd", useS2, 0, 0xFFFFFFFF, ""},
        {"strcmp equal", 0x17, "abc", "abc", useS2, 0, 0, ""},
        {"strcmp bytes unsigned", 0x17, "\xFF", "a", useS2, 0, 0xFF - 'a', ""},
        {"strcmp shorter", 0x17, "ab", "abc", useS2, 0, static_cast<std::uint32_t>(-'c'), ""},
        {"strcpy", 0x19, "zzzzzz", "hey", useS2, 0, kBuf, "hey"},
        {"strlen", 0x1B, "hello", "", 0, 0, 5, ""},
        {"strlen empty", 0x1B, "", "", 0, 0, 0, ""},
        {"strchr", 0x1E, "hello", "", 'l', 0, kBuf + 2, ""},
        {"strchr low byte", 0x1E, "hello", "", 0x100 + 'o', 0, kBuf + 4, ""},
        {"strchr terminator", 0x1E, "hello", "", 0, 0, kBuf + 5, ""},
        {"strchr missing", 0x1E, "hello", "", 'z', 0, 0, ""},
        {"bzero", 0x28, "abcdef", "", 3, 0, kBuf, ""},
    };
    for (const Case& c : cases) {
        putString(kBuf, c.s1);
        putString(kBuf2, c.s2);
        // strchr rows pass a character here instead of an address. Only its low byte counts, so
        // 0x100 + 'o' finds the 'o' at offset 4, and 0 finds the terminator at offset 5.
        const std::uint32_t a1 = c.a1 == useS2 ? kBuf2 : c.a1;
        expectAnswered(call(0xA0, c.function, {kBuf, a1, c.a2}), 0xA0, c.function);
        EXPECT_EQ(v0(), c.v0) << c.label;
        if (!c.after.empty()) {
            EXPECT_EQ(getString(kBuf), c.after) << c.label;
        }
    }
    // bzero cleared 3 of the 6 letters, and the trailing 0 is the terminator written by putString.
    // A count that ran one too far would wipe the 'd'.
    EXPECT_EQ(getBytes(kBuf, 7), (std::vector<std::uint8_t>{0, 0, 0, 'd', 'e', 'f', 0})) << "bzero";
}

TEST_F(KernelCallsTest, StrncpyWritesExactlyTheCount) {
    struct Case {
        std::string source;
        std::uint32_t count;
        std::vector<std::uint8_t> expected; // 7 bytes at the destination
    };
    const Case cases[] = {
        {"ab", 5, {'a', 'b', 0, 0, 0, 'X', 'X'}},
        {"abcdef", 3, {'a', 'b', 'c', 'X', 'X', 'X', 'X'}}, // no terminator
        {"ab", 0, {'X', 'X', 'X', 'X', 'X', 'X', 'X'}},
    };
    for (const Case& c : cases) {
        // The X filler shows where writing stops. With "ab" and a count of 5, two letters and
        // three zeros are written and the last two X bytes survive.
        putString(kBuf, "XXXXXXX");
        putString(kBuf2, c.source);
        expectAnswered(call(0xA0, 0x1A, {kBuf, kBuf2, c.count}), 0xA0, 0x1A);
        EXPECT_EQ(v0(), kBuf);
        EXPECT_EQ(getBytes(kBuf, 7), c.expected) << c.source << " " << c.count;
    }
    // Bytes after the source's zero are not read: an unreadable tail is fine.
    ASSERT_TRUE(cpu.write8(0x807FFFFF, 0));
    // 0x807FFFFF is the last byte of the RAM window, so reading a second source byte would fault
    // and give status 3. The remaining three zeros have to come from padding alone.
    expectAnswered(call(0xA0, 0x1A, {kBuf, 0x807FFFFF, 4}), 0xA0, 0x1A);
    EXPECT_EQ(getBytes(kBuf, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(KernelCallsTest, SetjmpStoresTwelveRegisters) {
    // The register numbers in the order in which setjmp stores them: ra, sp, fp, s0 to s7, gp. The
    // slot for order[i] is at kBuf + 4 * i.
    const unsigned order[12] = {31, 29, 30, 16, 17, 18, 19, 20, 21, 22, 23, 28};
    for (unsigned i = 0; i < 12; ++i) {
        // Each register gets a value that encodes its slot, so a swapped pair shows up. Register
        // 31 is left out because the call itself needs it for the return address, which is checked
        // separately as word 0.
        if (order[i] != 31) regs().gpr[order[i]] = 0x1000 + i;
    }
    expectAnswered(call(0xA0, 0x13, {kBuf}), 0xA0, 0x13);
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(word(kBuf), kReturnAddress);
    for (unsigned i = 1; i < 12; ++i) EXPECT_EQ(word(kBuf + 4 * i), 0x1000 + i) << i;
}

TEST_F(KernelCallsTest, FailedGuestAccessStopsWithoutReturning) {
    struct Case {
        const char* label;
        std::uint32_t table, function;
        std::uint32_t a0, a1, a2;
    };
    // The rows cover both directions of access: sources that cannot be read and destinations that
    // cannot be written, plus a misaligned word store for setjmp.
    const Case cases[] = {
        {"atoi unmapped", 0xA0, 0x10, 0x1F000000, 0, 0},
        {"strlen unmapped", 0xA0, 0x1B, 0x60000000, 0, 0},
        {"strcpy into the BIOS", 0xA0, 0x19, 0xBFC00000, kBuf, 0},
        {"strcat source unmapped", 0xA0, 0x15, kBuf, 0x1F000000, 0},
        {"strcmp unmapped", 0xA0, 0x17, kBuf, 0xC0000000, 0},
        {"strncpy unmapped source", 0xA0, 0x1A, kBuf, 0x1F000000, 3},
        {"bzero past the RAM window", 0xA0, 0x28, 0x807FFFFE, 4, 0},
        {"setjmp misaligned", 0xA0, 0x13, kBuf + 2, 0, 0},
        {"GP0 list unreadable", 0xA0, 0x4A, 0x1F000000, 2, 0},
        {"puts unmapped", 0xA0, 0x3E, 0x1F000000, 0, 0},
        {"C0 push unwritable", 0xC0, 0x02, 1, 0xBFC00010, 0},
    };
    for (const Case& c : cases) {
        // The buffer is filled again for each row, since an earlier call may have altered it
        // before it stopped.
        putString(kBuf, "some text");
        const BiosCallResult r = call(c.table, c.function, {c.a0, c.a1, c.a2});
        EXPECT_EQ(r, (BiosCallResult{3, c.table, c.function})) << c.label;
        // pc still at the table entry means that the call did not return to its caller, so a
        // failure cannot pass for an answer.
        EXPECT_EQ(regs().pc, c.table) << c.label;
        EXPECT_EQ(v0(), kV0Sentinel) << c.label;
    }
    // What was written before the fault stays written.
    ASSERT_TRUE(cpu.write32(0x807FFFFC, 0xFFFFFFFF));
    // Two of the four bytes, at 0x807FFFFE and 0x807FFFFF, lie inside the window and are cleared;
    // the third faults. In little-endian order these are the upper half of the word, which leaves
    // 0x0000FFFF.
    call(0xA0, 0x28, {0x807FFFFE, 4});
    EXPECT_EQ(word(0x807FFFFC), 0x0000FFFFu);
}

TEST_F(KernelCallsTest, StringScansAreBounded) {
    // Every RAM byte non-zero: no string ends anywhere in the 8 MiB window.
    std::fill(cpu.ram().begin(), cpu.ram().end(), '1'); // digits keep atoi going too
    for (std::uint32_t f : {0x10u, 0x15u, 0x17u, 0x19u, 0x1Bu, 0x1Eu}) {
        // The third call argument is unused by these functions. For strchr the low byte of
        // 0x80100000 is 0, so it looks for a terminator that does not exist, and like the others
        // it must give up with status 3 instead of looping.
        EXPECT_EQ(call(0xA0, f, {0x80000000, 0x80100000, 0}).status, 3u) << std::hex << f;
    }
    // The longest string the limit allows.
    cpu.ram()[0x1FFFFF] = 0;
    expectAnswered(call(0xA0, 0x1B, {0x80000000}), 0xA0, 0x1B);
    EXPECT_EQ(v0(), 0x1FFFFFu);
}

TEST_F(KernelCallsTest, PrintCallsSendOneCleanedLine) {
    // The same behaviour is expected from three entries: A0 3Eh, A0 3Fh and B0 3Fh.
    for (auto [table, function] : {std::pair{0xA0u, 0x3Eu}, {0xA0u, 0x3Fu}, {0xB0u, 0x3Fu}}) {
        printed.clear();
        // The extra argument 5 is not formatted in, so "%d" comes out as it stands. Bytes 01h,
        // 7Fh, FFh and the newline each become a dot, while '~' (7Eh) is the last character that
        // stays.
        putString(kBuf, "Hi %d\x01\x7F\xFF~\n");
        expectAnswered(call(table, function, {kBuf, 5}), table, function);
        EXPECT_EQ(v0(), 0u);
        EXPECT_EQ(printed, (std::vector<std::string>{"Hi %d...~."}));
    }
    printed.clear();
    // 4095 characters is the longest line that is printed. One more makes the call fail with
    // status 3, and the sink then gets nothing at all, not even a shortened line.
    putString(kBuf, std::string(4095, 'x'));
    expectAnswered(call(0xA0, 0x3F, {kBuf}), 0xA0, 0x3F);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].size(), 4095u);

    printed.clear();
    putString(kBuf, std::string(4096, 'x'));
    EXPECT_EQ(call(0xB0, 0x3F, {kBuf}), (BiosCallResult{3, 0xB0, 0x3F}));
    EXPECT_TRUE(printed.empty());

    // A kernel without a sink prints nowhere.
    kernel.ttySink = nullptr;
    putString(kBuf, "quiet");
    // The call must still be answered when nobody listens, so the kernel has to test the sink
    // before using it.
    expectAnswered(call(0xA0, 0x3E, {kBuf}), 0xA0, 0x3E);
}

TEST_F(KernelCallsTest, GpuWordsReachTheBusAndAreCounted) {
    RecordingGpu gpu;
    cpu.attachDevice(&gpu);

    expectAnswered(call(0xA0, 0x48, {0x05000000}), 0xA0, 0x48);
    EXPECT_EQ(v0(), kV0Sentinel) << "GP1 has no result";
    // One GP1 call puts two words on the bus: the guest's word and then the follow word
    // 0x1C000000. The second is neither counted nor remembered as the last word, as the next
    // checks show.
    EXPECT_EQ(gpu.writes, (std::vector<std::pair<bool, std::uint32_t>>{{true, 0x05000000}, {true, 0x1C000000}}));
    EXPECT_EQ(kernel.gpWordCount, 1u);
    EXPECT_EQ(kernel.lastGpWord, 0x05000000u);
    EXPECT_EQ(kernel.lastWasGp1, 1);

    gpu.writes.clear();
    expectAnswered(call(0xA0, 0x49, {0xE1000123}), 0xA0, 0x49);
    EXPECT_EQ(v0(), 0u);

    // Three distinct words in guest memory, so that a list sent in the wrong order or with a
    // repeated word is noticed.
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(cpu.write32(kBuf + 4 * i, 0x28000000 + i));
    expectAnswered(call(0xA0, 0x4A, {kBuf, 3}), 0xA0, 0x4A);
    EXPECT_EQ(v0(), 0u);
    const std::vector<std::pair<bool, std::uint32_t>> gp0 = {
        {false, 0xE1000123}, {false, 0x28000000}, {false, 0x28000001}, {false, 0x28000002}};
    EXPECT_EQ(gpu.writes, gp0);
    // 1 GP1 word, 1 single GP0 word and 3 from the list give 5. The count runs on across calls and
    // does not include the follow word.
    EXPECT_EQ(kernel.gpWordCount, 5u);
    EXPECT_EQ(kernel.lastGpWord, 0x28000002u);
    EXPECT_EQ(kernel.lastWasGp1, 0);
    // The listener hears the guest's own words only, so the follow word seen on the bus is absent
    // from this list.
    std::vector<std::pair<bool, std::uint32_t>> told = {{true, 0x05000000}};
    told.insert(told.end(), gp0.begin(), gp0.end());
    EXPECT_EQ(gpWords, told);
}

TEST_F(KernelCallsTest, EventSlotsOpenTestAndClose) {
    std::vector<std::uint32_t> handles;
    for (int i = 0; i < 32; ++i) {
        // Identical arguments still take a new slot each time; opening does not look for
        // duplicates.
        expectAnswered(call(0xB0, 0x08, {0xF0000010, 0x20, 0x2000, 0}), 0xB0, 0x08);
        handles.push_back(v0());
    }
    // A handle is 0xF1000000 plus the slot index, handed out from slot 0 upwards.
    for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(handles[i], 0xF1000000 + i);
    call(0xB0, 0x08, {1, 2, 0x2000, 0});
    EXPECT_EQ(v0(), 0xFFFFFFFFu) << "all 32 in use";

    const BiosEvent opened = kernel.events[7];
    // The four call arguments are stored in order. The slot is marked as in use, but a new event
    // is neither enabled nor ready.
    EXPECT_EQ(opened, (BiosEvent{0xF0000010, 0x20, 0x2000, 0, 1, 0, 0, 0}));

    // Handles that name no slot in use change nothing and give 0.
    call(0xB0, 0x09, {0xF1000003});
    ASSERT_EQ(v0(), 1u);
    const auto before = kernel.events;
    // The slot is the handle's low 16 bits: 0xF1000107 names slot 0x107,
    // not slot 7.
    for (std::uint32_t bad : {0xF1000000u + 32, 0xF1000000u + 0xFFFF, 0xF1010007u, 0xF0FFFFFFu, 7u, 0xF1000003u,
                              0xF1000107u, 0xF1000507u, 0xF100FF07u}) {
        // Functions 09h to 0Dh are the ones that take a handle: close, the two tests, enable and
        // disable. Each is still answered, with 0 as its result.
        for (std::uint32_t f = 0x09; f <= 0x0D; ++f) {
            expectAnswered(call(0xB0, f, {bad}), 0xB0, f);
            EXPECT_EQ(v0(), 0u) << std::hex << bad << " " << f;
        }
    }
    EXPECT_EQ(kernel.events, before);

    // The closed slot is the next one opened.
    call(0xB0, 0x08, {5, 6, 0x1000, 0x80030000});
    EXPECT_EQ(v0(), 0xF1000003u);
}

TEST_F(KernelCallsTest, ReadyEventsAndTheirTests) {
    call(0xB0, 0x08, {0xF0000010, 0x20, 0x2000, 0});
    const std::uint32_t ready = v0();
    call(0xB0, 0x08, {0xF0000010, 0x20, 0x1000, 0x80030000});
    const std::uint32_t handled = v0();
    call(0xB0, 0x08, {0xF0000010, 0x20, 0x2000, 0});
    const std::uint32_t disabled = v0();
    // The third event is left as it was opened, to check that delivery skips events that were not
    // enabled.
    for (std::uint32_t h : {ready, handled}) {
        call(0xB0, 0x0C, {h});
        EXPECT_EQ(v0(), 1u);
    }

    // Delivery returns 1 even when no event matches, so the ready flags have to be tested for the
    // real effect. Spec 0x21 shares a bit with 0x20 and must still not match.
    call(0xB0, 0x07, {0xF0000010, 0x21}); // wrong spec
    EXPECT_EQ(v0(), 1u);
    call(0xB0, 0x0A, {ready});
    EXPECT_EQ(v0(), 0u);

    call(0xB0, 0x07, {0xF0000010, 0x20});
    EXPECT_EQ(kernel.events[0].ready, 1);
    EXPECT_EQ(kernel.events[1].ready, 0) << "mode 0x1000 is not touched by the guest's delivery";
    EXPECT_EQ(kernel.events[2].ready, 0) << "not enabled";
    EXPECT_TRUE(kernel.pendingHandlers.empty()) << "the guest's delivery calls no handler";

    for (int i = 0; i < 3; ++i) {
        call(0xB0, 0x0A, {ready});
        EXPECT_EQ(v0(), 1u) << "0Ah leaves it ready";
    }
    // The first 0Bh call reports the event and clears it, so the second one finds nothing.
    call(0xB0, 0x0B, {ready});
    EXPECT_EQ(v0(), 1u);
    call(0xB0, 0x0B, {ready});
    EXPECT_EQ(v0(), 0u) << "0Bh consumes it";
    call(0xB0, 0x0A, {ready});
    EXPECT_EQ(v0(), 0u);

    // Disabling comes before the second delivery here; the event is then passed over although its
    // class, spec and mode all match.
    call(0xB0, 0x0D, {ready});
    call(0xB0, 0x07, {0xF0000010, 0x20});
    call(0xB0, 0x0A, {ready});
    EXPECT_EQ(v0(), 0u) << "disabled events do not become ready";
    (void)disabled;
}

TEST_F(KernelCallsTest, HostDeliveryQueuesHandlersInSlotOrder) {
    struct Open {
        std::uint32_t cls, spec, mode, handler;
        bool enable;
    };
    // The delivery below is for class 0xF4000001 and spec 4. Only slots 0 and 6 match with mode
    // 0x1000, are enabled and have a handler; every other row breaks one of these conditions.
    const Open opens[] = {
        {0xF4000001, 4, 0x1000, 0x80031000, true},
        {0xF4000001, 4, 0x1000, 0x80032000, false}, // not enabled
        {0xF4000001, 4, 0x1000, 0, true},           // no handler
        {0xF4000001, 0x8000, 0x1000, 0x80033000, true},
        {0xF4000001, 4, 0x2000, 0x80034000, true},  // only becomes ready
        {0xF4000002, 4, 0x1000, 0x80035000, true},
        {0xF4000001, 4, 0x1000, 0x80036000, true},
    };
    for (const Open& o : opens) {
        call(0xB0, 0x08, {o.cls, o.spec, o.mode, o.handler});
        // The argument list reads v0 before the enabling call starts, so it holds the handle just
        // returned by the open.
        if (o.enable) call(0xB0, 0x0C, {v0()});
    }
    // This is delivery from the host's side. Unlike the guest's 07h call it queues the handlers of
    // mode 0x1000 events, in slot order, and it also marks mode 0x2000 events ready.
    kernel.deliverEvent(0xF4000001, 4);
    EXPECT_EQ(std::vector<std::uint32_t>(kernel.pendingHandlers.begin(), kernel.pendingHandlers.end()),
              (std::vector<std::uint32_t>{0x80031000, 0x80036000}));
    EXPECT_EQ(kernel.events[4].ready, 1);

    // The queue stops growing where a saved state could no longer hold it.
    for (int i = 0; i < 3000; ++i) kernel.deliverEvent(0xF4000001, 4);
    EXPECT_EQ(kernel.pendingHandlers.size(), 4096u);
}

TEST_F(KernelCallsTest, StubTablesLeadBackIntoTheKernel) {
    expectAnswered(call(0xB0, 0x57), 0xB0, 0x57);
    EXPECT_EQ(v0(), 0x80001000u);
    // The table holds one word per function, each the address of its stub: entry 3 leads to
    // 0x80002000 + 12 and entry 255 to 0x80002000 + 1020. A guest that reads an entry and jumps to
    // it lands on a trap address.
    EXPECT_EQ(word(0x80001000 + 4 * 3), 0x8000200Cu);
    EXPECT_EQ(word(0x80001000 + 4 * 255), 0x800023FCu);
    EXPECT_EQ(callAt(word(0x80001000 + 4 * 3)), (BiosCallResult{2, 0xB0, 0x03}));

    expectAnswered(call(0xB0, 0x56), 0xB0, 0x56);
    EXPECT_EQ(v0(), 0x80001400u);
    // The C0 table follows the 0x400 bytes of the B0 table, and its entry 0x0A leads to 0x80002400
    // + 40.
    EXPECT_EQ(word(0x80001400 + 4 * 0x0A), 0x80002428u);
    expectAnswered(callAt(word(0x80001400 + 4 * 0x0A), {2, 0x1234}), 0xC0, 0x0A);
    EXPECT_EQ(kernel.rootCounterClear[2], 0x1234u);
}

TEST_F(KernelCallsTest, KernelVariables) {
    call(0xB0, 0x19, {0x80050000});
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(kernel.interruptHookAddress, 0x80050000u);

    // B0 5Bh and C0 0Ah store a new value and return the old one, so each is called twice to see
    // the first value come back.
    call(0xB0, 0x5B, {7});
    EXPECT_EQ(v0(), 0u);
    call(0xB0, 0x5B, {9});
    EXPECT_EQ(v0(), 7u);
    EXPECT_EQ(kernel.padClearFlag, 9u);

    call(0xC0, 0x0A, {3, 0x55});
    EXPECT_EQ(v0(), 0u);
    call(0xC0, 0x0A, {3, 0x66});
    EXPECT_EQ(v0(), 0x55u);
    // Valid indices are 0 to 3. Index 4 returns 0 and must not write past the array.
    call(0xC0, 0x0A, {4, 0x77});
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(kernel.rootCounterClear, (std::array<std::uint32_t, 4>{0, 0, 0, 0x66}));

    expectAnswered(call(0xA0, 0x72), 0xA0, 0x72);
    EXPECT_EQ(v0(), 0u);
    expectAnswered(call(0xA0, 0x44), 0xA0, 0x44);
    EXPECT_EQ(v0(), kV0Sentinel);
}

TEST_F(KernelCallsTest, InterruptHandlerLists) {
    const std::uint32_t a = 0x80050000, b = 0x80050100, c = 0x80050200;
    // Walks a queue in guest memory: the first word of an element is the address of the next, and
    // 0 ends the list. The limit of 10 keeps a broken chain from hanging the test.
    auto list = [this](std::uint32_t queue) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t e = kernel.interruptQueues[queue]; e != 0 && out.size() < 10; e = word(e)) out.push_back(e);
        return out;
    };
    for (std::uint32_t e : {a, b, c}) {
        // The link word starts as garbage, so the list ends correctly only if the push writes the
        // link, including the 0 for the first element.
        ASSERT_TRUE(cpu.write32(e, 0xFFFFFFFF));
        expectAnswered(call(0xC0, 0x02, {1, e}), 0xC0, 0x02);
        EXPECT_EQ(v0(), kV0Sentinel);
    }
    // Elements are pushed at the head, so the last one added comes first.
    EXPECT_EQ(list(1), (std::vector<std::uint32_t>{c, b, a}));

    call(0xC0, 0x03, {1, 0x80050300}); // not in the list
    EXPECT_EQ(list(1), (std::vector<std::uint32_t>{c, b, a}));
    call(0xC0, 0x03, {1, b});
    EXPECT_EQ(list(1), (std::vector<std::uint32_t>{c, a}));
    // Here the element is the head, so the queue's own start value has to change, whereas removing
    // b only rewrote the link in c.
    call(0xC0, 0x03, {1, c});
    EXPECT_EQ(list(1), (std::vector<std::uint32_t>{a}));

    // Out-of-range queue numbers and null elements change nothing.
    const auto queues = kernel.interruptQueues;
    for (auto f : {0x02u, 0x03u}) {
        call(0xC0, f, {4, b});
        call(0xC0, f, {1, 0});
    }
    EXPECT_EQ(kernel.interruptQueues, queues);

    // A list longer than 64 links leaves an element past the end in place.
    kernel.interruptQueues[2] = 0;
    // Elements are 16 bytes apart and each push goes in front, so the head is element 69 and
    // element 0 is last.
    for (std::uint32_t i = 0; i < 70; ++i) call(0xC0, 0x02, {2, 0x80060000 + 16 * i});
    const std::uint32_t deep = 0x80060000; // the 70th from the head
    const std::uint32_t pointingAtDeep = 0x80060010;
    call(0xC0, 0x03, {2, deep});
    EXPECT_EQ(word(pointingAtDeep), deep);
    // Element 60 is the 10th from the head, well within the limit. Removing it makes element 61
    // (shallow + 16) point at element 59 (shallow - 16).
    const std::uint32_t shallow = 0x80060000 + 16 * 60;
    call(0xC0, 0x03, {2, shallow});
    EXPECT_EQ(word(shallow + 16), shallow - 16);
}

TEST_F(KernelCallsTest, ReturnCommitsPendingLoadsExceptIntoV0) {
    struct Case {
        std::uint32_t function; // A0 72h returns 0, A0 44h returns nothing
        std::uint8_t loadReg;
        std::uint32_t v0;
        std::uint32_t reg8;
    };
    const Case cases[] = {
        {0x72, 2, 0, 0},          // v0's result wins over a load in flight
        {0x72, 8, 0, 0x12345678}, // another register's load lands
        {0x44, 2, 0x12345678, 0}, // no result: the load lands in v0
    };
    for (const Case& c : cases) {
        regs().gpr[8] = 0;
        // A load of 0x12345678 is still in flight when the trap is reached. It has to be settled
        // before the guest resumes, or the register would keep its old value.
        regs().currentLoad = {c.loadReg, {}, 0x12345678, 1, {}};
        regs().inDelaySlot = 1;
        regs().branchPc = 0x80010000;
        const BiosCallResult r = call(0xA0, c.function);
        expectAnswered(r, 0xA0, c.function);
        EXPECT_EQ(v0(), c.v0);
        EXPECT_EQ(regs().gpr[8], c.reg8);
        // Nothing of the interrupted pipeline may survive the return. A load left valid would land
        // a second time, and stale branch state could affect the first instruction at the return
        // address.
        EXPECT_EQ(regs().currentLoad.valid, 0);
        EXPECT_EQ(regs().nextLoad.valid, 0);
        EXPECT_EQ(regs().inDelaySlot, 0);
        EXPECT_EQ(regs().branchPc, 0u);
    }
}

// ---------------------------------------------------------------------------
// State section

struct Listing {
    std::string name;
    std::vector<std::uint32_t> chain;
};

// A state section written by hand with the sizes under test.
std::vector<std::uint8_t> handMadeState(std::uint64_t nameLength, std::uint64_t listingCount, std::uint64_t chainLength,
                                        std::uint64_t cursor, std::uint64_t handlers) {
    namespace c = brackenfold::core;
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 4; ++i) c::writeU32(out, 0x100 + i);
    // Next come the 8-byte word count and two flag bytes, which with the four words before them
    // make 26 bytes, followed by eight more words.
    c::writeU64(out, 77);
    c::writeU8(out, 1);
    c::writeU8(out, 1);
    for (int i = 0; i < 8; ++i) c::writeU32(out, i);
    for (int i = 0; i < 32; ++i) {
        for (int f = 0; f < 4; ++f) c::writeU32(out, 0x10 * i + f);
        c::writeU8(out, 1);
        c::writeU8(out, 1);
        c::writeU8(out, 0);
        c::writeU8(out, 0xEE); // the reserved byte means nothing
    }
    for (int d = 0; d < 16; ++d) {
        const std::uint64_t n = d == 0 ? nameLength : 3;
        c::writeU64(out, n);
        // The loops write at most a fixed number of items, so a claimed size of 2^62 costs no
        // memory. The caps lie above the tested limits: a name of 257 bytes is written in full,
        // which means that it is refused for its length and not for missing data.
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(n, 300); ++i) c::writeU8(out, 'a');
        c::writeU32(out, 5);
        c::writeU8(out, 1);
    }
    c::writeU64(out, listingCount);
    for (std::uint64_t e = 0; e < std::min<std::uint64_t>(listingCount, 20); ++e) {
        c::writeU64(out, 2);
        c::writeU8(out, 'F');
        c::writeU8(out, static_cast<std::uint8_t>('0' + e));
        c::writeU32(out, 8192);
        c::writeU32(out, 1);
        c::writeU64(out, chainLength);
        for (std::uint64_t b = 0; b < std::min<std::uint64_t>(chainLength, 20); ++b) c::writeU32(out, 1 + b);
        c::writeU8(out, 0x51);
    }
    c::writeU64(out, cursor);
    c::writeU64(out, handlers);
    for (std::uint64_t h = 0; h < std::min<std::uint64_t>(handlers, 5000); ++h) c::writeU32(out, 0x80030000 + 4 * h);
    return out;
}

TEST_F(KernelCallsTest, StateRoundTripsEverything) {
    call(0xB0, 0x08, {0xF4000001, 4, 0x1000, 0x80031000});
    call(0xB0, 0x0C, {v0()});
    call(0xA0, 0x48, {0x03000001});
    call(0xC0, 0x02, {0, 0x80050000});
    call(0xC0, 0x0A, {1, 9});
    call(0xB0, 0x5B, {3});
    kernel.fileDescriptors[4] = {"BASLUS-07193SAVE", 1234, 1};
    kernel.directoryListing = {{"A", 8192, 1, {1}, 0x51}, {"BB", 24576, 2, {2, 5, 3}, 0x51}};
    kernel.listingCursor = 1;
    // Queues the handler of the event enabled above. Together with the one pushed by hand, two
    // entries have to keep their order through the state.
    kernel.deliverEvent(0xF4000001, 4);
    kernel.pendingHandlers.push_back(0x80099999);

    std::vector<std::uint8_t> bytes;
    kernel.writeState(bytes);

    BiosKernel restored(nullptr, nullptr, nullptr);
    brackenfold::core::StateReader reader(bytes);
    ASSERT_TRUE(restored.readState(reader));
    EXPECT_TRUE(reader.consumedAll());
    std::vector<std::uint8_t> again;
    restored.writeState(again);
    // Comparing the bytes of a second write covers every saved field at once; the comparisons that
    // follow show which part differs.
    EXPECT_EQ(again, bytes);
    EXPECT_EQ(restored.events, kernel.events);
    EXPECT_EQ(restored.fileDescriptors, kernel.fileDescriptors);
    EXPECT_EQ(restored.directoryListing, kernel.directoryListing);
    EXPECT_EQ(restored.pendingHandlers, kernel.pendingHandlers);
    EXPECT_EQ(restored.gpWordCount, 1u);
    EXPECT_EQ(restored.interruptQueues[0], 0x80050000u);

    // The fixed part: 16 + 10 + 32 + 640 bytes before the descriptors.
    BiosKernel fresh(nullptr, nullptr, nullptr);
    std::vector<std::uint8_t> freshBytes;
    fresh.writeState(freshBytes);
    // Each descriptor with an empty name takes 8 + 4 + 1 = 13 bytes. The three final 8s are the
    // listing count, the cursor and the handler count.
    EXPECT_EQ(freshBytes.size(), 698u + 16 * 13 + 8 + 8 + 8);
    EXPECT_EQ(freshBytes[12], 0x00);
    EXPECT_EQ(freshBytes[15], 0x1C) << "gp1FollowWord starts as 0x1C000000";
}

TEST_F(KernelCallsTest, StateReaderBoundsCountsBeforeAllocating) {
    struct Case {
        const char* label;
        std::uint64_t name, listing, chain, cursor, handlers;
        bool ok;
    };
    // The limits are 256 name bytes, 15 entries, 15 blocks in a chain and 4096 handlers. The
    // cursor may equal the number of entries, as 15 of 15 does, but may not exceed it.
    const Case cases[] = {
        {"largest allowed", 256, 15, 15, 15, 4096, true},
        {"empty", 0, 0, 0, 0, 0, true},
        {"name of 257 bytes", 257, 1, 1, 0, 0, false},
        {"huge name", 1ull << 62, 1, 1, 0, 0, false},
        {"16 listing entries", 3, 16, 1, 0, 0, false},
        {"huge listing", 3, ~0ull, 1, 0, 0, false},
        {"chain of 16 blocks", 3, 1, 16, 0, 0, false},
        {"huge chain", 3, 1, 1ull << 61, 0, 0, false},
        {"cursor past the entries", 3, 2, 1, 3, 0, false},
        {"4097 handlers", 3, 0, 0, 0, 4097, false},
        {"huge handler count", 3, 0, 0, 0, ~0ull, false},
    };
    for (const Case& c : cases) {
        const auto bytes = handMadeState(c.name, c.listing, c.chain, c.cursor, c.handlers);
        BiosKernel k(nullptr, nullptr, nullptr);
        // A marker that the hand-made state does not contain. If it is still there after a refused
        // read, the kernel was not partly overwritten.
        k.padClearFlag = 0xABCD;
        brackenfold::core::StateReader reader(bytes);
        EXPECT_EQ(k.readState(reader), c.ok) << c.label;
        if (c.ok) {
            EXPECT_TRUE(reader.consumedAll()) << c.label;
            EXPECT_EQ(k.fileDescriptors[0].name.size(), c.name);
            // The state carried 0xEE in this byte, so reading has to clear it; otherwise events
            // that are equal in meaning would compare as different.
            EXPECT_EQ(k.events[3].reserved, 0);
        } else {
            EXPECT_FALSE(reader.ok()) << c.label;
            EXPECT_EQ(k.padClearFlag, 0xABCDu) << "a refused section changes nothing: " << c.label;
        }
    }
}

TEST_F(KernelCallsTest, EveryTruncationOfAStateFails) {
    kernel.fileDescriptors[0] = {"NAME", 3, 1};
    kernel.directoryListing = {{"X", 8192, 4, {4, 6}, 0x51}};
    // Filling a name, a chain and the handler queue makes the cuts fall inside variable-length
    // data as well as between fields.
    kernel.pendingHandlers = {0x80031000, 0x80032000};
    std::vector<std::uint8_t> bytes;
    kernel.writeState(bytes);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        BiosKernel k(nullptr, nullptr, nullptr);
        // The reader sees only the first n bytes, from none up to one short of the whole. The
        // kernel must stay at its defaults even when the cut comes after the listing has been
        // read.
        brackenfold::core::StateReader reader(bytes.data(), n);
        EXPECT_FALSE(k.readState(reader)) << n;
        EXPECT_TRUE(k.directoryListing.empty());
        EXPECT_EQ(k.gp1FollowWord, 0x1C000000u);
    }
}

} // namespace
