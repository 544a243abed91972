// run takes shortcuts that step does not (a burst loop that skips preStep and
// the device bookkeeping while nothing can need them, a load pipeline it
// does not retire when it is empty, decoded blocks, native regions). Its
// result must still be exactly the session's step loop: the same stops and
// the same machine, under every back-end. Random programs reach every path of
// the interpreter with hooks, a write watch, a device, code pages and
// interrupts in play; four machines, three driven by run (one per back-end)
// and one by the step loop, must agree after every call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "brackenfold/hooks/HookTable.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/MipsEncode.hpp"

namespace {

using brackenfold::psx::CpuBackend;
using brackenfold::psx::CpuRegisterBlock;
using brackenfold::psx::GuestAddressSet;
using brackenfold::psx::GuestStop;
using brackenfold::psx::R3000Cpu;
using namespace mips;

constexpr std::uint32_t kCode = 0x80010000;
constexpr std::uint32_t kCodeWords = 384;
constexpr std::uint32_t kVector = 0x80000080; // where interrupts go
constexpr std::uint32_t kVectorWords = 24;
constexpr std::uint32_t kSentinel = brackenfold::psx::kGuestCallReturnSentinel;

// Answers reads and writes in 0x1F801100..0x1F8011FF and remembers them.
struct Device : brackenfold::psx::R3000MmioBus {
    std::vector<std::uint32_t> log;
    std::uint32_t counter = 0;
    bool read(std::uint32_t a, std::uint8_t width, std::uint32_t* out) override {
        if (a < 0x1F801100 || a >= 0x1F801200) return false;
        *out = (++counter * 0x9E3779B9u) >> (32 - 8 * width);
        log.insert(log.end(), {0, a, width});
        return true;
    }
    bool write(std::uint32_t a, std::uint8_t width, std::uint32_t value) override {
        if (a < 0x1F801100 || a >= 0x1F801200) return false;
        log.insert(log.end(), {1, a, width, value});
        return true;
    }
};

struct HookCalls {
    std::uint64_t count = 0;
};

// A handler that changes registers, memory and the table's activity, and
// sometimes returns to the caller instead of the resume pc.
std::uint32_t hookHandler(CpuRegisterBlock* regs, brackenfold::game::HookContext* context, R3000Cpu& machine,
                          std::uint32_t resumePc, const void* data) {
    auto* calls = static_cast<HookCalls*>(const_cast<void*>(data));
    ++calls->count;
    // A handler's register write cancels a load still in flight into it.
    regs->gpr[v0] += 1;
    if (regs->currentLoad.reg == v0) regs->currentLoad.valid = 0;
    if (regs->nextLoad.reg == v0) regs->nextLoad.valid = 0;
    machine.write32(0x80020100 + 4 * (calls->count & 7), regs->gpr[v0]);
    if (context != nullptr && calls->count % 5 == 0) context->hudHidden ^= 1;
    if (calls->count % 7 == 0) {
        machine.returnFromHook();
        return machine.registers().pc;
    }
    return resumePc;
}

struct Options {
    bool hooks = false;
    bool watch = false;
    bool device = false;
    bool codePages = false;
    bool common = false;
};

// One random instruction from a mix that reaches every path: ALU, loads and
// stores through RAM, its mirrors, the scratchpad, the device, the BIOS range
// and unmapped space (aligned or not), branches and jumps inside the code,
// COP0 (raising interrupts), COP2, partial-word forms and faults.
// With `common`, only ALU, loads, stores and branches: long native regions.
std::uint32_t randomInstruction(std::mt19937& rng, std::uint32_t index, bool common = false) {
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    static const Reg work[] = {at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, ra, zero};
    static const Reg bases[] = {s0, s0, s0, s0, s1, s5, s7, s2, s3, s3, s4, s6};
    auto w = [&] { return work[pick(std::size(work))]; };
    auto anyReg = [&] { return static_cast<Reg>(pick(32)); };
    auto base = [&] { return bases[pick(std::size(bases))]; };
    auto offset = [&](std::uint32_t align) {
        std::int32_t o = static_cast<std::int32_t>(pick(64)) * 4 - 64;
        if (pick(8) == 0) o += static_cast<std::int32_t>(pick(4));
        else if (align < 4) o += static_cast<std::int32_t>(pick(4) & ~(align - 1));
        return o;
    };
    auto branchOffset = [&] {
        std::int32_t o = static_cast<std::int32_t>(pick(33)) - 16;
        const std::int32_t target = static_cast<std::int32_t>(index) + 1 + o;
        if (target < 0 || target >= static_cast<std::int32_t>(kCodeWords)) o = -static_cast<std::int32_t>(index) / 2;
        return o;
    };
    auto cop0 = [](std::uint32_t rs, Reg rt, std::uint32_t rd) {
        return (0x10u << 26) | (rs << 21) | (static_cast<std::uint32_t>(rt) << 16) | (rd << 11);
    };
    auto cop2 = [](std::uint32_t rs, Reg rt, std::uint32_t rd) {
        return (0x12u << 26) | (rs << 21) | (static_cast<std::uint32_t>(rt) << 16) | (rd << 11);
    };
    const std::uint32_t r = pick(common ? 880 : 1000);
    if (r < 300) {
        static const std::uint32_t functs[] = {0x00, 0x02, 0x03, 0x04, 0x06, 0x07, 0x10, 0x11, 0x12, 0x13,
                                               0x18, 0x19, 0x1A, 0x1B, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                               0x26, 0x27, 0x2A, 0x2B, 0x21, 0x21, 0x25};
        return rtype(anyReg(), anyReg(), w(), pick(32), functs[pick(std::size(functs))]);
    }
    if (r < 480) {
        static const std::uint32_t ops[] = {0x08, 0x09, 0x09, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
        return itype(ops[pick(std::size(ops))], anyReg(), w(), static_cast<std::int32_t>(rng() & 0xFFFF));
    }
    if (r < 640) {
        static const std::uint32_t ops[] = {0x20, 0x21, 0x22, 0x23, 0x23, 0x23, 0x24, 0x25, 0x26, 0x32};
        const std::uint32_t op = ops[pick(std::size(ops))];
        const std::uint32_t align = (op == 0x21 || op == 0x25) ? 2 : (op == 0x23 || op == 0x32) ? 4 : 1;
        return itype(op, base(), op == 0x32 ? anyReg() : w(), offset(align));
    }
    if (r < 760) {
        static const std::uint32_t ops[] = {0x28, 0x29, 0x2A, 0x2B, 0x2B, 0x2B, 0x2E, 0x3A};
        const std::uint32_t op = ops[pick(std::size(ops))];
        const std::uint32_t align = op == 0x29 ? 2 : (op == 0x2B || op == 0x3A) ? 4 : 1;
        return itype(op, base(), anyReg(), offset(align));
    }
    if (r < 880) {
        switch (pick(10)) {
        case 0: return beq(w(), w(), branchOffset());
        case 1: return bne(w(), w(), branchOffset());
        case 2: return blez(w(), branchOffset());
        case 3: return bgtz(w(), branchOffset());
        case 4: return itype(0x01, w(), pick(4) == 0 ? pick(32) : (pick(2) ? 0x10 + pick(2) : pick(2)), branchOffset());
        case 5: return j(kCode + 4 * pick(kCodeWords));
        case 6: return jal(kCode + 4 * pick(kCodeWords));
        case 7: return jr(pick(3) == 0 ? w() : (pick(2) ? k0 : k1));
        case 8: return jalr(w(), pick(3) == 0 ? w() : k0);
        default: return bne(zero, zero, branchOffset());
        }
    }
    if (r < 930) {
        switch (pick(6)) {
        case 0: return rfe();
        case 1: return cop0(4, pick(2) ? gp : w(), 12); // gp holds a value that enables interrupts
        case 2: return cop0(4, pick(2) ? gp : w(), 13); // and raises them
        case 3: return cop0(0, w(), pick(5) == 0 ? pick(32) : 12 + pick(3));
        case 4: return cop0(4, w(), 14);
        default: return (0x10u << 26) | (pick(32) << 21) | (rng() & 0x1FFFFF);
        }
    }
    if (r < 975) {
        switch (pick(5)) {
        case 0: return cop2(0, w(), pick(32));
        case 1: return cop2(2, w(), pick(32));
        case 2: return cop2(4, anyReg(), pick(32));
        case 3: return cop2(6, anyReg(), pick(32));
        default: return (0x12u << 26) | (1u << 25) | (rng() & 0x1FFFFFF); // a GTE command, known or not
        }
    }
    if (r < 985) return pick(2) ? syscall(pick(100)) : brk(pick(100));
    return rng(); // anything, mostly unsupported
}

class Machine {
public:
    Machine(std::uint32_t seed, const Options& options, CpuBackend backend = CpuBackend::Interpreter) {
        cpu.setBackend(backend);
        std::mt19937 rng(seed);
        for (std::uint32_t i = 0; i < kCodeWords; ++i) cpu.write32(kCode + 4 * i, randomInstruction(rng, i, options.common));
        // The interrupt vector: a few harmless instructions, then back to k1.
        for (std::uint32_t i = 0; i < kVectorWords; ++i) {
            const std::uint32_t word = i + 2 == kVectorWords   ? jr(k1)
                                       : i + 1 == kVectorWords ? rfe()
                                                               : randomInstruction(rng, 0) & 0x03FFFFFFu;
            cpu.write32(kVector + 4 * i, word);
        }
        for (std::uint32_t i = 0; i < 0x400; i += 4) cpu.write32(0x80020000 + i, rng());
        for (std::uint32_t i = 0; i < 0x400; i += 4) cpu.write32(0x1F800000 + i, rng());
        auto& r = cpu.registers();
        for (std::uint32_t i = 1; i < 32; ++i) r.gpr[i] = rng();
        r.gpr[s0] = 0x80020040; // RAM
        r.gpr[s1] = 0xA0020080; // RAM through kseg1
        r.gpr[s2] = 0x1F800100; // scratchpad
        r.gpr[s3] = 0x1F801140; // the device
        r.gpr[s4] = 0xBFC00040; // BIOS range
        r.gpr[s5] = 0x00620040; // a RAM mirror
        r.gpr[s6] = 0x30000040; // nothing
        r.gpr[s7] = kCode + 0x200; // the program itself
        r.gpr[gp] = 0x0000FF01;
        r.gpr[k0] = kCode + 4 * (rng() % kCodeWords);
        r.gpr[k1] = kCode + 4 * (rng() % kCodeWords);
        if (rng() % 4 == 0) r.gpr[ra] = kSentinel;
        r.pc = kCode + 4 * (rng() % 16);
        r.npc = r.pc + 4;
        for (std::uint32_t i = 0; i < 24; ++i) stops.insert(kCode + 4 * (rng() % kCodeWords));
        stops.insert(0x1F800000);
        if (options.codePages) {
            cpu.pageHasCode()[(kCode & 0x1FFFFF) >> 12] = 1;
            cpu.pageHasCode()[0x20] = 1;
        }
        if (options.device) cpu.attachDevice(&device);
        if (options.watch) {
            cpu.setWriteWatch([this](std::uint32_t a, std::uint32_t size, std::uint32_t value, std::uint32_t pc) {
                watchLog.insert(watchLog.end(), {a, size, value, pc});
                // Outside code that changes the machine under the interpreter.
                if ((value & 0xFF) == 0x5A) cpu.registers().gpr[t0] ^= 0x100;
            });
        }
        if (options.hooks) {
            for (std::uint32_t i = 0; i < 6; ++i) {
                const std::uint32_t pc = kCode + 4 * (rng() % kCodeWords);
                hooks.push_back({"equivalence", pc, pc + 8, &hookHandler, &hookCalls});
            }
            std::sort(hooks.begin(), hooks.end(), [](const auto& a, const auto& b) { return a.pc < b.pc; });
            hooks.erase(std::unique(hooks.begin(), hooks.end(), [](const auto& a, const auto& b) { return a.pc == b.pc; }),
                        hooks.end());
            table.rebuild(hooks);
            table.highRate = rng() % 2;
            cpu.setHookTable(&table);
        }
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // After a stop the program cannot go on from, back into its code.
    void recover(std::mt19937& rng) {
        auto& r = cpu.registers();
        const bool inCode = r.pc >= kCode && r.pc < kCode + 4 * kCodeWords && (r.pc & 3) == 0;
        const bool inVector = r.pc >= kVector && r.pc < kVector + 4 * kVectorWords && (r.pc & 3) == 0;
        if (!inCode && !inVector) {
            r.pc = kCode + 4 * (rng() % kCodeWords);
            r.npc = r.pc + 4;
            r.inDelaySlot = 0;
        }
    }

    R3000Cpu cpu;
    Device device;
    HookCalls hookCalls;
    std::vector<brackenfold::game::GuestHook> hooks;
    brackenfold::game::HookTable table;
    std::vector<std::uint32_t> watchLog;
    GuestAddressSet stops;
};

// The session's interpreter loop, the rule run follows.
GuestStop stepLoop(R3000Cpu& cpu, std::uint64_t budget, const GuestAddressSet& stops) {
    GuestStop result{0, 0, cpu.registers().pc, 0};
    std::uint64_t count = 0;
    while (count < budget) {
        const std::uint32_t pc = cpu.registers().pc;
        if (pc == kSentinel || (count > 0 && stops.contains(pc))) return GuestStop{0, count, pc, 0};
        cpu.clearMmioTouched();
        result = cpu.step();
        ++count;
        if (result.reason != 0 || cpu.mmioTouched()) break;
    }
    result.executed = count;
    return result;
}

// b is the step loop's machine; the code-page bookkeeping is compared only
// when a builds no blocks either.
void expectSameMachine(Machine& a, Machine& b) {
    EXPECT_EQ(0, std::memcmp(&a.cpu.registers(), &b.cpu.registers(), sizeof(CpuRegisterBlock)));
    EXPECT_TRUE(a.cpu.ram() == b.cpu.ram());
    EXPECT_TRUE(a.cpu.scratchpad() == b.cpu.scratchpad());
    EXPECT_TRUE(a.cpu.ioBacking() == b.cpu.ioBacking());
    EXPECT_EQ(a.cpu.pendingHook() != nullptr, b.cpu.pendingHook() != nullptr);
    EXPECT_EQ(a.cpu.pendingHookPc(), b.cpu.pendingHookPc());
    EXPECT_EQ(a.cpu.pendingHookDelayPc(), b.cpu.pendingHookDelayPc());
    EXPECT_EQ(a.cpu.mmioTouched(), b.cpu.mmioTouched());
    if (a.cpu.backend() == CpuBackend::Interpreter) {
        EXPECT_TRUE(a.cpu.pageGeneration() == b.cpu.pageGeneration());
        EXPECT_EQ(a.cpu.statistics().guest_recompiler_invalidations, b.cpu.statistics().guest_recompiler_invalidations);
    }
    EXPECT_EQ(a.device.log, b.device.log);
    EXPECT_EQ(a.watchLog, b.watchLog);
    EXPECT_EQ(a.hookCalls.count, b.hookCalls.count);
    EXPECT_EQ(0, std::memcmp(&a.table.context, &b.table.context, sizeof a.table.context));
}

TEST(InterpreterRunEquivalence, EveryBackendMatchesTheStepLoopOnRandomPrograms) {
    std::uint64_t executed = 0;
    std::uint64_t faults = 0;
    std::uint64_t hookCalls = 0;
    std::uint64_t nativeInstructions = 0;
    std::uint64_t sideExits = 0;
    std::uint64_t nativeStores = 0;
    std::uint64_t blockInstructions = 0;
    constexpr CpuBackend kBackends[] = {CpuBackend::Interpreter, CpuBackend::CachedRecompiler,
                                        CpuBackend::NativeRecompiler};
    for (std::uint32_t seed = 1; seed <= 120; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Options options;
        options.hooks = seed % 3 == 0;
        options.watch = seed % 4 == 1;
        options.device = seed % 2 == 0;
        options.codePages = seed % 5 < 2;
        options.common = seed % 7 < 3 && !options.hooks;
        Machine viaInterpreter(seed, options, CpuBackend::Interpreter);
        Machine viaCached(seed, options, CpuBackend::CachedRecompiler);
        Machine viaNative(seed, options, CpuBackend::NativeRecompiler);
        Machine* viaRun[] = {&viaInterpreter, &viaCached, &viaNative};
        Machine viaSteps(seed, options);
        std::mt19937 rng(seed * 7 + 1);
        for (int call = 0; call < 40; ++call) {
            SCOPED_TRACE(testing::Message() << "call " << call);
            // Small budgets too, so that budget stops land everywhere.
            const std::uint64_t budget = rng() % 4 == 0 ? rng() % 5 : rng() % 3000;
            const GuestStop b = stepLoop(viaSteps.cpu, budget, viaSteps.stops);
            for (std::size_t m = 0; m < std::size(kBackends); ++m) {
                SCOPED_TRACE(testing::Message() << "backend " << m);
                Machine& machine = *viaRun[m];
                const GuestStop a = machine.cpu.run(budget, machine.stops);
                ASSERT_EQ(a.reason, b.reason);
                ASSERT_EQ(a.executed, b.executed);
                ASSERT_EQ(a.pc, b.pc);
                ASSERT_EQ(a.instruction, b.instruction);
                expectSameMachine(machine, viaSteps);
                if (testing::Test::HasFailure()) return;
            }
            executed += b.executed;
            faults += b.reason != 0 ? 1 : 0;
            const std::uint32_t recoverSeed = seed * 31 + static_cast<std::uint32_t>(call);
            for (Machine* machine : viaRun) {
                std::mt19937 recoverRng(recoverSeed);
                machine->recover(recoverRng);
            }
            std::mt19937 recoverRng(recoverSeed);
            viaSteps.recover(recoverRng);
        }
        hookCalls += viaSteps.hookCalls.count;
        const auto& stats = viaNative.cpu.statistics();
        nativeInstructions += stats.guest_native_instructions;
        sideExits += stats.guest_native_side_exits;
        nativeStores += stats.guest_native_stores;
        blockInstructions += viaCached.cpu.statistics().guest_recompiler_instructions;
    }
    // The mix really went everywhere, native regions and their side exits
    // included.
    EXPECT_GT(executed, 100000u);
    EXPECT_GT(faults, 500u);
    EXPECT_GT(hookCalls, 10u);
    EXPECT_GT(blockInstructions, executed / 2);
    EXPECT_GT(nativeInstructions, executed / 5);
    EXPECT_GT(sideExits, 200u);
    EXPECT_GT(nativeStores, 50u);
}

} // namespace
