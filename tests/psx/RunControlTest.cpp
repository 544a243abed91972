/*
 * Runs small hand-encoded MIPS programs on R3000Cpu and checks the registers, memory and stop
 * report it leaves. The run tests place code, call run with an instruction budget and a set of
 * stop addresses, and compare the returned GuestStop with counts worked out by hand or produced by
 * a step-by-step loop. The guest call tests prepare a call with callGuest and then let run carry
 * it to the return sentinel. The remaining tests cover bulk writes, executable loading and the
 * saved state, where refused input matters as much as accepted input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/hooks/HookTable.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"
#include "support/MipsEncode.hpp"

namespace {

using brackenfold::core::StateBytes;
using brackenfold::core::StateReader;
using brackenfold::disc::PsxExecutable;
using brackenfold::psx::CpuRegisterBlock;
using brackenfold::psx::GuestAddressSet;
using brackenfold::psx::GuestStop;
using brackenfold::psx::GuestStopReason;
using brackenfold::psx::R3000Cpu;
using brackenfold::psx::R3000MmioBus;
using namespace mips;

// A KSEG0 address, so the code sits at offset 0x1000 of emulated RAM and can also be reached
// through the other RAM mirrors.
constexpr std::uint32_t kCode = 0x80001000;
// The return address callGuest puts in ra. run ends when the pc reaches it, so it marks the end of
// a guest call.
constexpr std::uint32_t kSentinel = 0xFFFFFFF0;

std::uint32_t reasonOf(GuestStopReason r) { return static_cast<std::uint32_t>(r); }

// Claims each access by returning true and only counts it, so a test can tell whether the CPU
// reached a device at all. Reads yield zero.
class CountingDevice : public R3000MmioBus {
public:
    bool read(std::uint32_t, std::uint8_t, std::uint32_t* out) override {
        ++reads;
        *out = 0;
        return true;
    }
    bool write(std::uint32_t, std::uint8_t, std::uint32_t) override {
        ++writes;
        return true;
    }
    int reads = 0;
    int writes = 0;
};

// --- Stop-point set ----------------------------------------------------------------

TEST(GuestAddressSetTest, RamAddressesShareOneEntryAcrossMirrors) {
    GuestAddressSet set;
    set.insert(0x800000A0);
    // RAM repeats every 2 MiB and is visible through several segments. 0x802000A0 and 0x006000A0
    // both reduce to offset 0xA0 once the segment bits and the 2 MiB multiples are dropped.
    for (std::uint32_t a : {0x800000A0u, 0xA00000A0u, 0x000000A0u, 0x802000A0u, 0x006000A0u})
        EXPECT_TRUE(set.contains(a)) << std::hex << a;
    // These are the next word, an unaligned address, the scratchpad and a segment that does not
    // map RAM. Sharing low bits with the entry is not enough.
    for (std::uint32_t a : {0x800000A4u, 0x800000A2u, 0x1F8000A0u, 0xC00000A0u})
        EXPECT_FALSE(set.contains(a)) << std::hex << a;

    // Everything else is exact.
    const std::uint32_t others[] = {0x1F800000, 0xBFC00180, 0x1F800000, 0x80000002};
    // Four values go in but 0x1F800000 is there twice, so three remain. 0x80000002 is a RAM
    // address, yet it is unaligned and is therefore kept with the exact ones.
    set.insertAll(others);
    EXPECT_EQ(set.others().size(), 3u); // no duplicates
    EXPECT_TRUE(std::is_sorted(set.others().begin(), set.others().end()));
    EXPECT_TRUE(set.contains(0x1F800000));
    // 0x9F800000 differs from 0x1F800000 only in its segment bits. Outside RAM that is enough to
    // make it another address.
    EXPECT_FALSE(set.contains(0x9F800000));
    EXPECT_TRUE(set.contains(0xBFC00180));
    EXPECT_FALSE(set.contains(0x9FC00180));
    EXPECT_TRUE(set.contains(0x80000002));
}

// --- run -----------------------------------------------------------------------------

class Run : public ::testing::Test {
protected:
    // placeCode also leaves the pc at the placed code; the tests below call run without setting
    // it. One pass is four instructions, because the nop in the delay slot of j runs too.
    void SetUp() override {
        // A counting loop: t0 += 1 forever.
        ASSERT_TRUE(brackenfold::test::placeCode(
            cpu, kCode, {addiu(t0, t0, 1), addiu(t1, t1, 2), j(kCode), nop()}));
    }
    R3000Cpu cpu;
    GuestAddressSet stops;
};

TEST_F(Run, ZeroBudgetReturnsAtOnce) {
    const GuestStop stop = cpu.run(0, stops);
    EXPECT_EQ(stop.reason, 0u);
    EXPECT_EQ(stop.executed, 0u);
    EXPECT_EQ(stop.pc, kCode);
    // No instruction ran, so there is none to report, and the pc is that of the one that would
    // come next.
    EXPECT_EQ(stop.instruction, 0u);
    EXPECT_EQ(cpu.registers().gpr[t0], 0u);
}

TEST_F(Run, BudgetStopReportsTheLastInstruction) {
    const GuestStop stop = cpu.run(10, stops);
    EXPECT_EQ(stop.reason, 0u);
    EXPECT_EQ(stop.executed, 10u);
    // 10 instructions: two whole passes (8) and addiu t0, addiu t1.
    EXPECT_EQ(stop.pc, kCode + 4);
    EXPECT_EQ(stop.instruction, addiu(t1, t1, 2));
    // t0 is raised at the start of a pass, so the unfinished third pass already counts. The
    // registers hold the next pc, while the report holds the pc of the last instruction run.
    EXPECT_EQ(cpu.registers().gpr[t0], 3u);
    EXPECT_EQ(cpu.registers().pc, kCode + 8);
}

TEST_F(Run, StopPointsStopBeforeButNeverAtTheFirstInstruction) {
    stops.insert(kCode);
    // The stop set is not consulted for the first instruction. Otherwise a caller that resumes
    // from a stop point would stop there again without making progress.
    GuestStop stop = cpu.run(1000, stops); // starts at the stop point: runs it
    EXPECT_EQ(stop.reason, 0u);
    EXPECT_EQ(stop.executed, 4u);
    EXPECT_EQ(stop.pc, kCode);
    // The instruction at the stop point has not run yet, so the report names its pc but carries no
    // instruction word.
    EXPECT_EQ(stop.instruction, 0u);
    EXPECT_EQ(cpu.registers().gpr[t0], 1u);
    stop = cpu.run(1000, stops);
    EXPECT_EQ(stop.executed, 4u);
    EXPECT_EQ(cpu.registers().gpr[t0], 2u);

    // A stop point given in KSEG0 stops the same code run through a mirror.
    brackenfold::test::setPc(cpu, 0x00001000);
    // j takes the top four address bits from the pc, so the loop started at 0x00001000 stays in
    // the low mirror and never returns to KSEG0.
    ASSERT_TRUE(brackenfold::test::placeWords(cpu, kCode + 8, std::vector<std::uint32_t>{j(0x00001000)}));
    stop = cpu.run(1000, stops);
    EXPECT_EQ(stop.pc, 0x00001000u);
    EXPECT_EQ(stop.executed, 4u);
}

// Compiled code runs whole regions and goes from one to the next without the
// walk's per-instruction tests, so it remembers which regions it found free
// of stop points: a point added later, to the same set or in another set,
// must still stop inside a region that already ran many times.
TEST_F(Run, StopPointsAddedLaterStopInsideRegionsThatAlreadyRan) {
    // The same counts must hold for each back-end, as stop points are part of what run promises
    // and not a feature of the interpreter.
    for (auto backend : {brackenfold::psx::CpuBackend::Interpreter, brackenfold::psx::CpuBackend::CachedRecompiler,
                         brackenfold::psx::CpuBackend::NativeRecompiler}) {
        SCOPED_TRACE(static_cast<int>(backend));
        R3000Cpu c;
        c.setBackend(backend);
        ASSERT_TRUE(brackenfold::test::placeCode(c, kCode, {addiu(t0, t0, 1), addiu(t1, t1, 2), j(kCode), nop()}));
        GuestAddressSet set;
        GuestStop stop = c.run(100000, set); // 25,000 passes: compiled, chained
        EXPECT_EQ(stop.executed, 100000u);
        EXPECT_EQ(c.registers().pc, kCode);
        if (backend == brackenfold::psx::CpuBackend::NativeRecompiler) {
            // The margin of 10,000 leaves room for passes run before the loop is compiled, while
            // still proving that native code did nearly all the work.
            EXPECT_GT(c.statistics().guest_native_instructions, 90000u);
        }

        // The copy starts equal to the set already run with and then gains a point in the middle
        // of the loop. A result remembered for the old contents must not be applied to it.
        GuestAddressSet copy = set; // same contents so far
        copy.insert(kCode + 4);
        stop = c.run(100000, copy);
        EXPECT_EQ(stop.executed, 1u);
        EXPECT_EQ(stop.pc, kCode + 4);

        // The pc is now at kCode + 4, so a single addiu t1 leads to this new point.
        set.insert(kCode + 8); // the set the regions were first checked under
        stop = c.run(100000, set);
        EXPECT_EQ(stop.executed, 1u);
        EXPECT_EQ(stop.pc, kCode + 8);
        // Starting at the j, the run covers j, nop and both addiu before it meets the point again.
        // With the two partial runs before it, that makes 25,000 + 2 increments of each counter.
        stop = c.run(100000, set); // one whole pass, then the same point again
        EXPECT_EQ(stop.executed, 4u);
        EXPECT_EQ(stop.pc, kCode + 8);
        EXPECT_EQ(c.registers().gpr[t0], 25002u);
        EXPECT_EQ(c.registers().gpr[t1], 2u * 25002u);
    }
}

TEST_F(Run, ScratchpadStopPointIsExact) {
    // Bounce between RAM and the scratchpad.
    ASSERT_TRUE(brackenfold::test::placeCode(cpu, kCode, {addiu(t0, t0, 1), lui(t3, 0x1F80), jr(t3), nop()}));
    ASSERT_TRUE(brackenfold::test::placeWords(
        cpu, 0x1F800000,
        std::vector<std::uint32_t>{addiu(t2, t2, 1), lui(t4, 0x8000), ori(t4, t4, 0x1000), jr(t4), nop()}));
    // This entry names the scratchpad with other segment bits. The code runs at 0x1F800000, so the
    // first run must use up its whole budget.
    stops.insert(0x9F800000);
    GuestStop stop = cpu.run(100, stops);
    EXPECT_EQ(stop.executed, 100u); // 0x1F800000 is not 0x9F800000
    stops.insert(0x1F800000);
    // A round trip takes 4 + 5 = 9 instructions, so 100 steps end one instruction past kCode.
    // Going back to the start makes the expected count exactly the four instructions in RAM.
    brackenfold::test::setPc(cpu, kCode);
    stop = cpu.run(100, stops);
    EXPECT_EQ(stop.pc, 0x1F800000u);
    EXPECT_EQ(stop.executed, 4u);
}

TEST_F(Run, ReturnSentinelEndsTheRun) {
    brackenfold::test::setPc(cpu, kSentinel);
    // Unlike a stop point, the sentinel is tested before the first instruction as well. Nothing
    // can be fetched from there, so the count is zero.
    GuestStop stop = cpu.run(100, stops);
    EXPECT_EQ(stop.executed, 0u);
    EXPECT_EQ(stop.pc, kSentinel);
    // A callee returning through ra reaches it after its jr's delay slot.
    ASSERT_TRUE(brackenfold::test::placeCode(cpu, kCode, {addiu(v0, zero, 7), jr(ra), nop()}));
    cpu.registers().gpr[ra] = kSentinel;
    stop = cpu.run(100, stops);
    EXPECT_EQ(stop.reason, 0u);
    EXPECT_EQ(stop.executed, 3u);
    EXPECT_EQ(stop.pc, kSentinel);
    EXPECT_EQ(cpu.registers().gpr[v0], 7u);
}

TEST_F(Run, DeviceAccessEndsTheRunAfterThatInstruction) {
    CountingDevice device;
    cpu.attachDevice(&device);
    ASSERT_TRUE(brackenfold::test::placeCode(
        cpu, kCode, {addiu(t0, zero, 1), lui(s7, 0x1F80), sw(t0, 0x1810, s7), addiu(t1, zero, 1), nop()}));
    // The store goes to 0x1F800000 + 0x1810 = 0x1F801810. It completes and is counted, and the
    // addiu after it must wait for the next run.
    GuestStop stop = cpu.run(100, stops);
    EXPECT_EQ(stop.reason, 0u);
    EXPECT_EQ(stop.executed, 3u);
    EXPECT_EQ(stop.pc, kCode + 8);
    EXPECT_EQ(stop.instruction, sw(t0, 0x1810, s7));
    EXPECT_TRUE(cpu.mmioTouched());
    EXPECT_EQ(device.writes, 1);
    // t1 is still zero, which shows that run did not go on past the store.
    EXPECT_EQ(cpu.registers().gpr[t1], 0u);
    // The next run clears the flag before each instruction.
    stop = cpu.run(2, stops);
    EXPECT_EQ(stop.executed, 2u);
    EXPECT_FALSE(cpu.mmioTouched());

    // Without a device the same store is plain backing store and does not stop.
    R3000Cpu plain;
    ASSERT_TRUE(brackenfold::test::placeCode(
        plain, kCode, {lui(s7, 0x1F80), sw(t0, 0x1810, s7), nop(), nop()}));
    // t0 does not matter here. Only the count does: all four instructions fit in one run because
    // no device claimed the store.
    EXPECT_EQ(plain.run(4, stops).executed, 4u);
}

TEST_F(Run, FaultsEndTheRunCountingTheFaultingStep) {
    ASSERT_TRUE(brackenfold::test::placeCode(cpu, kCode, {addiu(t0, zero, 1), addiu(t0, t0, 1), syscall(), nop()}));
    const GuestStop stop = cpu.run(100, stops);
    EXPECT_EQ(stop.reason, reasonOf(GuestStopReason::Syscall));
    // The syscall is the third step. It counts as executed although it raised the stop, so a
    // caller can subtract the count from its budget without a special case.
    EXPECT_EQ(stop.executed, 3u);
    EXPECT_EQ(stop.pc, kCode + 8);
    EXPECT_EQ(stop.instruction, syscall());
    // The report points at the syscall itself while the registers have moved past it, so a caller
    // that handles the syscall can simply run on.
    EXPECT_EQ(cpu.registers().pc, kCode + 12);
}

// A loop the compiler takes whole (loads with their delay, a store, a branch
// with its delay slot), budgets that end inside its regions, a stop point and
// a side exit to the scratchpad: every back-end must leave exactly the step
// loop's machine, call after call.
TEST_F(Run, AllBackendsLeaveTheSameState) {
    // The first bne jumps to 0x20 + 6 * 4 = 0x38 unless t0 is a multiple of 8, and the last one
    // goes to 0x44 - 15 * 4 = 0x08. The loop ends when t0 reaches 0x400, after 1024 passes, 128 of
    // which take the scratchpad path.
    const std::vector<std::uint32_t> program = {
        lui(s0, 0x8002),          // 0x00
        lui(s2, 0x1F80),          // 0x04: the scratchpad
        lw(t2, 0, s0),            // 0x08 loop: a load ...
        addiu(t0, t0, 1),         // 0x0C ... whose value this does not see yet
        addu(t3, t3, t2),         // 0x10
        sw(t3, 4, s0),            // 0x14 a store ends a region
        andi(t4, t0, 7),          // 0x18
        bne(t4, zero, 6),         // 0x1C every eighth pass ...
        lw(t5, 8, s0),            // 0x20 (delay slot: a load)
        mult(t0, t0),             // 0x24 (interpreted: the load lands)
        addiu(t9, t9, 1),         // 0x28 ... a region that leaves at
        lw(t6, 0, s2),            // 0x2C ... a load from the scratchpad
        addiu(t6, t6, 1),         // 0x30
        sw(t6, 0, s2),            // 0x34
        addu(t7, t7, t5),         // 0x38
        sltiu(t8, t0, 0x400),     // 0x3C
        bne(t8, zero, -15),       // 0x40 back to the loop
        addiu(t1, t1, 2),         // 0x44
        brk(),                    // 0x48
    };
    // Each machine keeps its own stop set beside its CPU, so nothing one back-end remembers about
    // a set can affect another.
    struct Machine {
        R3000Cpu cpu;
        GuestAddressSet stops;
    };
    std::vector<std::unique_ptr<Machine>> machines;
    // The interpreter appears twice: once as the reference and once driven through run. The order
    // matters, because the statistics checks at the end pick the cached back-end as index 2 and
    // the native one as index 3.
    for (auto backend : {brackenfold::psx::CpuBackend::Interpreter, brackenfold::psx::CpuBackend::Interpreter,
                         brackenfold::psx::CpuBackend::CachedRecompiler, brackenfold::psx::CpuBackend::NativeRecompiler}) {
        auto m = std::make_unique<Machine>();
        m->cpu.setBackend(backend);
        ASSERT_TRUE(brackenfold::test::placeWords(m->cpu, kCode, program));
        // The word the loop loads into t2. t3 grows by it and is stored in the next word, so a
        // wrong load delay shows up in memory too.
        ASSERT_TRUE(m->cpu.write32(0x80020000, 3));
        brackenfold::test::setPc(m->cpu, kCode);
        // This point is met once in each pass, whichever way the first branch goes. Even the
        // largest budgets therefore end within one pass, and the machines are compared many times.
        m->stops.insert(kCode + 0x38);
        machines.push_back(std::move(m));
    }
    // machines[0] is driven by the step loop, the others by run.
    auto stepLoop = [](R3000Cpu& cpu, std::uint64_t budget, const GuestAddressSet& stops) {
        GuestStop result{0, 0, cpu.registers().pc, 0};
        std::uint64_t count = 0;
        while (count < budget) {
            const std::uint32_t pc = cpu.registers().pc;
            // Mirrors the rule of run: no stop test before the first instruction, and no
            // instruction word in the report of a stop point.
            if (count > 0 && stops.contains(pc)) return GuestStop{0, count, pc, 0};
            result = cpu.step();
            ++count;
            // The count was raised before this test, so a faulting step is included, as it is in
            // run.
            if (result.reason != 0) break;
        }
        result.executed = count;
        return result;
    };
    std::uint64_t budgets[] = {1, 2, 3, 5, 7, 11, 13, 1000, 4, 9, 100000, 6, 250000};
    for (int round = 0; round < 5000; ++round) {
        // The budgets repeat every 13 rounds. Their mixed lengths make runs end at many different
        // places in the loop, including between a load and the instruction after it and ahead of a
        // delay slot.
        const std::uint64_t budget = budgets[round % std::size(budgets)];
        const GuestStop want = stepLoop(machines[0]->cpu, budget, machines[0]->stops);
        for (std::size_t m = 1; m < machines.size(); ++m) {
            SCOPED_TRACE(testing::Message() << "round " << round << " machine " << m);
            const GuestStop got = machines[m]->cpu.run(budget, machines[m]->stops);
            ASSERT_EQ(got.reason, want.reason);
            ASSERT_EQ(got.executed, want.executed);
            ASSERT_EQ(got.pc, want.pc);
            ASSERT_EQ(got.instruction, want.instruction);
            // Compares the whole block, with pending loads, the delay slot flag and padding, so a
            // back-end may not leave any byte of it different.
            ASSERT_EQ(0, std::memcmp(&machines[m]->cpu.registers(), &machines[0]->cpu.registers(),
                                     sizeof(brackenfold::psx::CpuRegisterBlock)));
            // These 16 bytes hold the words the loop loads and stores. The full 2 MiB are compared
            // only once, after the loop.
            ASSERT_EQ(0, std::memcmp(machines[m]->cpu.ram().data() + 0x20000, machines[0]->cpu.ram().data() + 0x20000, 16));
            ASSERT_TRUE(machines[m]->cpu.scratchpad() == machines[0]->cpu.scratchpad());
        }
        // The brk ends the program. The check of t0 below proves that the rounds were enough to
        // get there.
        if (want.reason != 0) break;
    }
    for (std::size_t m = 1; m < machines.size(); ++m) EXPECT_TRUE(machines[m]->cpu.ram() == machines[0]->cpu.ram());
    EXPECT_EQ(machines[0]->cpu.registers().gpr[t0], 0x400u);
    const auto& s = machines[3]->cpu.statistics();
    // An average of more than four native instructions per pass, out of the 11 or 16 that a pass
    // takes. Without such a bound the test could succeed with native code hardly used.
    EXPECT_GT(s.guest_native_instructions, 0x400u * 4);
    // The scratchpad load is reached 128 times, and more than 64 of those must leave compiled code
    // by a side exit.
    EXPECT_GT(s.guest_native_side_exits, 0x400u / 16);
    EXPECT_GT(s.guest_native_stores, 0x400u / 2);
    // The cached back-end must not report native instructions, which also shows that the back-ends
    // really differ.
    EXPECT_EQ(machines[2]->cpu.statistics().guest_native_instructions, 0u);
}

// --- Guest calls ------------------------------------------------------------------------

class GuestCall : public ::testing::Test {
protected:
    // The callee reads its fifth and sixth arguments from the caller's frame. The nop lets the
    // second load land before t1 is used, and the last addu runs in the delay slot of jr.
    void SetUp() override {
        // sum(a0..a3, [sp+16], [sp+20]) -> v0
        ASSERT_TRUE(brackenfold::test::placeCode(cpu, kCode, {
            addu(v0, a0, a1), addu(v0, v0, a2), addu(v0, v0, a3),
            lw(t0, 16, sp), lw(t1, 20, sp), nop(),
            addu(v0, v0, t0), jr(ra), addu(v0, v0, t1),
        }));
        // Leaves room above sp for the stack arguments, which go to 0x801FFF10 and 0x801FFF14.
        cpu.registers().gpr[sp] = 0x801FFF00;
    }
    R3000Cpu cpu;
    GuestAddressSet stops;
};

TEST_F(GuestCall, ExtraArgumentsGoOnTheStack) {
    const std::uint32_t args[] = {1, 2, 3, 4, 50, 600};
    // A load into v0 is still pending from whatever the guest was doing. If callGuest left it
    // valid, it could land inside the callee.
    cpu.registers().currentLoad = {2, {}, 0xDEAD, 1, {}};
    ASSERT_TRUE(cpu.callGuest(kCode, args));
    auto& r = cpu.registers();
    EXPECT_EQ(r.gpr[a0], 1u);
    EXPECT_EQ(r.gpr[a3], 4u);
    EXPECT_EQ(r.gpr[ra], kSentinel);
    EXPECT_EQ(r.gpr[sp], 0x801FFF00u); // sp itself does not move
    EXPECT_EQ(r.pc, kCode);
    EXPECT_EQ(r.npc, kCode + 4);
    EXPECT_FALSE(r.currentLoad.valid);
    std::uint32_t w = 0;
    ASSERT_TRUE(cpu.read32(0x801FFF10, &w));
    EXPECT_EQ(w, 50u);
    ASSERT_TRUE(cpu.read32(0x801FFF14, &w));
    EXPECT_EQ(w, 600u);
    const GuestStop stop = cpu.run(1000, stops);
    EXPECT_EQ(stop.pc, kSentinel);
    // 1 + 2 + 3 + 4 + 50 + 600. Each argument has its own share of the sum, so a lost or doubled
    // one changes the result.
    EXPECT_EQ(r.gpr[v0], 660u);
}

TEST_F(GuestCall, MissingArgumentsAreZero) {
    // Nonzero leftovers make it visible that callGuest writes the unused argument registers and
    // does not merely skip them.
    cpu.registers().gpr[a1] = cpu.registers().gpr[a2] = cpu.registers().gpr[a3] = 9;
    const std::uint32_t args[] = {5};
    ASSERT_TRUE(cpu.callGuest(kCode, args));
    EXPECT_EQ(cpu.registers().gpr[a0], 5u);
    EXPECT_EQ(cpu.registers().gpr[a1], 0u);
    EXPECT_EQ(cpu.registers().gpr[a2], 0u);
    EXPECT_EQ(cpu.registers().gpr[a3], 0u);
}

TEST_F(GuestCall, RefusedCallChangesNothing) {
    CountingDevice device;
    cpu.attachDevice(&device);
    // Six arguments, so two of them need stack slots at sp + 16 and sp + 20. That is what makes
    // the value of sp matter.
    const std::uint32_t args[] = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        std::uint32_t sp;
    };
    // The slots decide each case, not sp alone. With sp at 0x801FFFF0 the fifth argument would go
    // to 0x80200000, just past the 2 MiB, and with 0xFFFFFFF0 the sum wraps to zero.
    const Case cases[] = {
        {"unaligned sp", 0x801FFF02},
        {"past the end of RAM", 0x801FFFF0},
        {"bios range reads but cannot be written", 0xBFC00000},
        {"unmapped", 0x20000000},
        {"scratchpad through kseg1", 0xBF800000},
        {"wraps the address space", 0xFFFFFFF0},
    };
    for (const Case& c : cases) {
        cpu.registers().gpr[sp] = c.sp;
        // Differs from kCode, so a pc changed by a refused call would show in the comparison.
        cpu.registers().pc = 0x80002000;
        const CpuRegisterBlock before = cpu.registers();
        const std::vector<std::uint8_t> ram = cpu.ram();
        EXPECT_FALSE(cpu.callGuest(kCode, args)) << c.name;
        EXPECT_EQ(std::memcmp(&before, &cpu.registers(), sizeof(CpuRegisterBlock)), 0) << c.name;
        EXPECT_TRUE(ram == cpu.ram()) << c.name;
    }
    // Finding out whether the stack can be written must not itself touch the device, since a
    // device access can have side effects.
    EXPECT_EQ(device.reads, 0);
    EXPECT_EQ(device.writes, 0);
}

TEST_F(GuestCall, ReturnFromHookGoesToRaWithLoadsCommitted) {
    auto& r = cpu.registers();
    r.gpr[ra] = 0x80004000;
    // One load is due now and one a step later. The hook stands in for a whole guest function, so
    // both must have landed by the time the caller continues.
    r.currentLoad = {8, {}, 0x88, 1, {}};
    r.nextLoad = {9, {}, 0x99, 1, {}};
    // The return starts afresh at ra, so npc is simply ra + 4 and the old delay slot state must
    // not survive.
    r.inDelaySlot = 1;
    cpu.returnFromHook();
    EXPECT_EQ(r.pc, 0x80004000u);
    EXPECT_EQ(r.npc, 0x80004004u);
    EXPECT_EQ(r.gpr[8], 0x88u);
    EXPECT_EQ(r.gpr[9], 0x99u);
    EXPECT_FALSE(r.currentLoad.valid);
    EXPECT_FALSE(r.nextLoad.valid);
    EXPECT_EQ(r.inDelaySlot, 0);
    EXPECT_EQ(cpu.pendingHook(), nullptr);
}

// --- Bulk writes and executables -------------------------------------------------------

TEST(WriteBlock, RangesAreAllOrNothing) {
    R3000Cpu cpu;
    struct Case {
        const char* name;
        std::uint32_t address;
        std::size_t size;
        bool ok;
    };
    // The limits follow from the sizes: 0x1F801F00 + 256 ends exactly at 0x1F802000, and
    // 0x807FFFF0 + 16 at 0x80800000, the end of the 8 MiB window. The mirror case must stay last,
    // because the checks after the loop look at the RAM it leaves.
    const Case cases[] = {
        {"whole scratchpad", 0x1F800000, 1024, true},
        {"one past the scratchpad", 0x1F800000, 1025, false},
        {"io backing", 0x1F801F00, 256, true},
        {"past the io window", 0x1F801F00, 257, false},
        {"bios refused", 0x1FC00000, 4, false},
        {"end of the RAM window", 0x807FFFF0, 16, true},
        {"past the RAM window", 0x807FFFF0, 17, false},
        {"wraps the address space", 0xFFFFFFFE, 4, false},
        {"crosses mirrors", 0x801FFFFE, 4, true},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes(c.size, 0xAB);
        int watchCalls = 0;
        cpu.setWriteWatch([&](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { ++watchCalls; });
        // Each case starts from zeroed memory, so a refused write that stored even part of its
        // bytes is caught below.
        std::fill(cpu.scratchpad().begin(), cpu.scratchpad().end(), 0);
        std::fill(cpu.ioBacking().begin(), cpu.ioBacking().end(), 0);
        std::fill(cpu.ram().begin(), cpu.ram().end(), 0);
        EXPECT_EQ(cpu.writeBlock(c.address, bytes), c.ok) << c.name;
        EXPECT_EQ(watchCalls, c.ok ? 1 : 0) << c.name;
        if (!c.ok) {
            for (auto* v : {&cpu.scratchpad(), &cpu.ioBacking(), &cpu.ram()})
                EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](std::uint8_t b) { return b == 0; })) << c.name;
        }
    }
    // Crossing the 2 MiB boundary wraps to the start of RAM.
    EXPECT_EQ(cpu.ram()[0x1FFFFE], 0xAB);
    EXPECT_EQ(cpu.ram()[1], 0xAB);
    EXPECT_EQ(cpu.ram()[2], 0);
    // An empty block is accepted: there is nothing that could fail to fit.
    EXPECT_TRUE(cpu.writeBlock(0x1F800000, {}));
}

TEST(WriteBlock, BumpsCodePagesAndCallsTheWatchOnce) {
    R3000Cpu cpu;
    // Pages are 4 KiB, 512 of them in RAM. Page 1 is left unmarked and page 2 is marked but not
    // written, which separates pages that are touched from pages that hold code.
    cpu.pageHasCode()[0] = 1;
    cpu.pageHasCode()[2] = 1;
    cpu.pageHasCode()[511] = 1;
    cpu.registers().pc = 0x80012345;
    std::vector<std::uint32_t> seen;
    cpu.setWriteWatch([&](std::uint32_t a, std::uint32_t s, std::uint32_t v, std::uint32_t pc) {
        seen.insert(seen.end(), {a, s, v, pc});
    });
    const std::vector<std::uint8_t> bytes(0x2000, 1);
    ASSERT_TRUE(cpu.writeBlock(0x801FF800, bytes)); // pages 511, 0 and 1
    EXPECT_EQ(cpu.pageGeneration()[511], 1u);
    EXPECT_EQ(cpu.pageGeneration()[0], 1u);
    EXPECT_EQ(cpu.pageGeneration()[2], 0u);
    // Three pages are written, but only 511 and 0 were marked as holding code, so two
    // invalidations are counted.
    EXPECT_EQ(cpu.statistics().guest_recompiler_invalidations, 2u);
    // One call describes the whole block by its start and size. The value is zero, since a block
    // has no single value, and the pc is the current one.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x801FF800, 0x2000, 0, 0x80012345}));
}

// Builds an image with a blank 2048-byte header followed by the text. The entry point stays
// 0x80010008 whatever the text address is, and callers change single fields afterwards to build
// odd cases.
PsxExecutable makeExe(std::uint32_t textAddress, std::vector<std::uint8_t> text) {
    PsxExecutable exe;
    exe.initialPc = 0x80010008;
    exe.initialGp = 0x80090000;
    exe.textAddress = textAddress;
    exe.textSize = static_cast<std::uint32_t>(text.size());
    exe.stackAddress = 0x801FFF00;
    exe.stackSize = 0xF0;
    exe.bytes.assign(2048, 0);
    exe.bytes.insert(exe.bytes.end(), text.begin(), text.end());
    return exe;
}

TEST(LoadExecutable, PlacesTextAndStartsAtItsEntry) {
    R3000Cpu cpu;
    // RAM, scratchpad, I/O backing, registers and code marks all start dirty, so the checks can
    // tell a full reset from a mere copy of the text.
    std::fill(cpu.ram().begin(), cpu.ram().end(), 0xEE);
    cpu.scratchpad()[5] = 1;
    cpu.ioBacking()[5] = 1;
    cpu.registers().gpr[5] = 5;
    cpu.registers().sr = 0x401;
    cpu.pageHasCode()[16] = 1;
    std::vector<std::uint8_t> text(0x1800);
    // The pattern does not repeat within 256 bytes, so text placed a few bytes off would not
    // compare equal.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i * 7);
    cpu.loadExecutable(makeExe(0x80010000, text));
    EXPECT_TRUE(std::equal(text.begin(), text.end(), cpu.ram().begin() + 0x10000));
    // The bytes just before and just after the text, which ends at 0x10000 + 0x1800 = 0x11800.
    // Both held 0xEE before the load.
    EXPECT_EQ(cpu.ram()[0x0FFFF], 0);
    EXPECT_EQ(cpu.ram()[0x11800], 0);
    EXPECT_EQ(cpu.scratchpad()[5], 0);
    EXPECT_EQ(cpu.ioBacking()[5], 0);
    EXPECT_EQ(cpu.pageHasCode()[16], 0);
    const auto& r = cpu.registers();
    EXPECT_EQ(r.pc, 0x80010008u);
    EXPECT_EQ(r.npc, 0x8001000Cu);
    EXPECT_EQ(r.gpr[28], 0x80090000u);
    // The stack pointer is the sum of address and size: 0x801FFF00 + 0xF0.
    EXPECT_EQ(r.gpr[29], 0x801FFFF0u);
    EXPECT_EQ(r.gpr[5], 0u);
    EXPECT_EQ(r.sr, 0u);

    PsxExecutable noStack = makeExe(0x80010000, text);
    // A stack address of zero means no stack is given. The size is still 0xF0 here and must not be
    // used by itself.
    noStack.stackAddress = 0;
    cpu.loadExecutable(noStack);
    EXPECT_EQ(cpu.registers().gpr[29], 0u);
}

TEST(LoadExecutable, TextMustFit) {
    R3000Cpu cpu;
    // Past the RAM window.
    try {
        // The text would end at 0x80800004, four bytes past the window.
        cpu.loadExecutable(makeExe(0x807FF000, std::vector<std::uint8_t>(0x1004, 1)));
        FAIL() << "expected an error";
    } catch (const brackenfold::core::Error& e) {
        EXPECT_EQ(std::string(e.what()), "PS-X EXE text does not fit emulated RAM");
    }
    // A text that crosses 0x80200000 lands in the mirror: the start of RAM.
    cpu.loadExecutable(makeExe(0x801FF000, std::vector<std::uint8_t>(0x2000, 3)));
    // The first 0x1000 bytes fill RAM up to its end and the other 0x1000 start again at offset 0,
    // so offset 0x1000 stays clear.
    EXPECT_EQ(cpu.ram()[0x1FF000], 3);
    EXPECT_EQ(cpu.ram()[0xFFF], 3);
    EXPECT_EQ(cpu.ram()[0x1000], 0);
    // A header that promises more text than the file holds.
    PsxExecutable truncated = makeExe(0x80010000, std::vector<std::uint8_t>(16, 1));
    // The size field is raised after the image was built, so it asks for 32 bytes where 16 follow
    // the header.
    truncated.textSize = 32;
    try {
        cpu.loadExecutable(truncated);
        FAIL() << "expected an error";
    } catch (const brackenfold::core::Error& e) {
        EXPECT_EQ(std::string(e.what()), "PS-X EXE text segment is truncated");
    }
}

// --- State section --------------------------------------------------------------------------

constexpr std::size_t kSectionSize = 2 * 1024 * 1024 + 1024 + 4096 + 448 + 8;

// Gives each part of the saved state recognisable content, so that a part left out or stored in
// the wrong place fails the comparison.
void dirty(R3000Cpu& cpu) {
    // The step is a little less than 4096, so each 4 KiB page of RAM gets at least one written
    // byte.
    for (std::size_t i = 0; i < cpu.ram().size(); i += 4093) cpu.ram()[i] = static_cast<std::uint8_t>(i);
    cpu.scratchpad()[1023] = 0x5C;
    cpu.ioBacking()[4095] = 0x10;
    auto& r = cpu.registers();
    // Starts at 1 because r0 is hardwired to zero on this CPU.
    for (int i = 1; i < 32; ++i) r.gpr[i] = 0x1000u * i;
    r.gteData[7] = 0x77;
    r.gteControl[31] = 0x80001000;
    r.sr = 0x401;
    r.cause = 0x300;
    r.epc = 0x80001234;
    r.hi = 1;
    r.lo = 2;
    r.pc = 0x80010010;
    // Not pc + 4: the state is taken in the delay slot of a taken branch, which a restore from the
    // pc alone could not rebuild.
    r.npc = 0x80010040;
    r.branchPc = 0x8001000C;
    r.inDelaySlot = 1;
    r.currentLoad = {7, {}, 0x70, 1, {}};
    // Carries a register and a value but is not valid. PendingLoadRegistersMustNameARegister later
    // switches it on.
    r.nextLoad = {31, {}, 0x31, 0, {}};
}

TEST(CpuState, RoundTrip) {
    R3000Cpu cpu;
    dirty(cpu);
    cpu.setPendingHook(nullptr, 0x80020000, 0x80020004);
    StateBytes bytes;
    bytes.push_back(0xAA); // sections are appended to what is there
    cpu.writeState(bytes);
    // One byte that was already there plus the section: RAM, scratchpad, I/O backing, the 448-byte
    // register block and 8 bytes for the two pending hook addresses.
    ASSERT_EQ(bytes.size(), 1 + kSectionSize);

    R3000Cpu copy;
    copy.pageHasCode()[3] = 1;
    StateReader reader(bytes.data() + 1, bytes.size() - 1);
    ASSERT_TRUE(copy.readState(reader));
    EXPECT_TRUE(reader.consumedAll());
    EXPECT_TRUE(copy.ram() == cpu.ram());
    EXPECT_TRUE(copy.scratchpad() == cpu.scratchpad());
    EXPECT_TRUE(copy.ioBacking() == cpu.ioBacking());
    EXPECT_EQ(std::memcmp(&copy.registers(), &cpu.registers(), sizeof(CpuRegisterBlock)), 0);
    EXPECT_EQ(copy.pendingHookPc(), 0x80020000u);
    EXPECT_EQ(copy.pendingHookDelayPc(), 0x80020004u);
    // Only the addresses travel in the state. A hook pointer means nothing in another process, so
    // it comes back null.
    EXPECT_EQ(copy.pendingHook(), nullptr);
    EXPECT_EQ(copy.pageHasCode()[3], 0); // caches reset

    // A pending hook is stored by its own pc.
    brackenfold::game::GuestHook hook{"h", 0x80030000, 0x80030008, nullptr, nullptr};
    // The pc argument is 0 here, so the stored value can only have come from the hook.
    cpu.setPendingHook(&hook, 0, 0x80030004);
    StateBytes again;
    cpu.writeState(again);
    std::uint32_t storedPc = 0;
    // The last 8 bytes of the section are the hook pc followed by its delay pc.
    std::memcpy(&storedPc, again.data() + kSectionSize - 8, 4);
    EXPECT_EQ(storedPc, 0x80030000u);
}

TEST(CpuState, ShortInputFailsAtEveryBoundary) {
    R3000Cpu cpu;
    dirty(cpu);
    StateBytes bytes;
    cpu.writeState(bytes);
    // Most of these sizes end one byte short of a part: RAM, scratchpad, I/O backing, register
    // block and the end of the section. kSectionSize - 4 loses just the second hook address.
    for (std::size_t size : {std::size_t{0}, std::size_t{2 * 1024 * 1024 - 1}, std::size_t{2 * 1024 * 1024 + 1023},
                             kSectionSize - 8 - 448 - 1, kSectionSize - 8 - 1, kSectionSize - 4, kSectionSize - 1}) {
        R3000Cpu target;
        StateReader reader(bytes.data(), size);
        EXPECT_FALSE(target.readState(reader)) << size;
        EXPECT_FALSE(reader.ok()) << size;
    }
}

TEST(CpuState, PendingLoadRegistersMustNameARegister) {
    R3000Cpu cpu;
    dirty(cpu);
    StateBytes good;
    cpu.writeState(good);
    // The register block comes before the 8 hook bytes. Within it, the register number of
    // currentLoad is at offset 424 and that of nextLoad at 436.
    const std::size_t blockAt = kSectionSize - 8 - 448;
    struct Case {
        std::size_t offset;
        std::uint8_t value;
        bool ok;
    };
    // 31 is the highest register there is. A larger number would index past the register array
    // when the load lands, so the reader has to refuse it.
    const Case cases[] = {
        {424, 31, true}, {424, 32, false}, {424, 0xFF, false}, {436, 32, false}, {436, 200, false},
    };
    for (const Case& c : cases) {
        StateBytes bytes = good;
        bytes[blockAt + c.offset] = c.value;
        R3000Cpu target;
        // A marker unlike the 0x1000 in the saved state, so it shows whether the registers were
        // replaced.
        target.registers().gpr[1] = 0xABCD;
        StateReader reader(bytes);
        EXPECT_EQ(target.readState(reader), c.ok) << c.offset << " " << int(c.value);
        if (!c.ok) {
            EXPECT_FALSE(reader.ok());
            EXPECT_EQ(target.registers().gpr[1], 0xABCDu); // the register block was not taken
        }
    }

    // Valid flags come back as 0 or 1, and padding as zero.
    StateBytes bytes = good;
    // Offsets 432 and 444 are the two valid flags and 425 is padding after a register number.
    // Normalising them keeps comparisons of whole register blocks meaningful.
    bytes[blockAt + 432] = 7;
    bytes[blockAt + 444] = 0x80;
    bytes[blockAt + 425] = 0xEE;
    CpuRegisterBlock block{};
    StateReader reader(bytes.data() + blockAt, 448);
    ASSERT_TRUE(brackenfold::psx::readCpuRegisterBlock(reader, block));
    EXPECT_EQ(block.currentLoad.valid, 1);
    EXPECT_EQ(block.nextLoad.valid, 1);
    EXPECT_EQ(block.currentLoad.padReg[0], 0);

    // A state with a pending load into r31 then runs normally.
    R3000Cpu target;
    StateReader full(good);
    ASSERT_TRUE(target.readState(full));
    target.registers().nextLoad.valid = 1;
    // dirty leaves the two words at kCode zero, and a zero word is a nop, so the steps change
    // nothing but the pending loads.
    brackenfold::test::setPc(target, kCode);
    target.step();
    target.step();
    // r31 was 0x1F000 in the saved state, so 0x31 can only have arrived through the pending load.
    EXPECT_EQ(target.registers().gpr[31], 0x31u);
}

} // namespace
