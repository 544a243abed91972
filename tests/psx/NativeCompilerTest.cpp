// The x86-64 block compiler: how blocks are cut into regions, what each
// emitted region leaves in the register block and RAM (compared, region by
// region, with the interpreter stepping the same instructions), its side
// exits, and where its code lives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brackenfold/psx/DecodedBlock.hpp"
#include "brackenfold/psx/NativeBlock.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"
#include "support/MipsEncode.hpp"

namespace {

using brackenfold::psx::CpuBackend;
using brackenfold::psx::CpuRegisterBlock;
using brackenfold::psx::DecodedBlock;
using brackenfold::psx::GuestAddressSet;
using brackenfold::psx::NativeBlock;
using brackenfold::psx::R3000Cpu;
using namespace mips;

constexpr std::uint32_t kCode = 0x80010000;

struct Region {
    std::uint32_t position, count, storeWidth, branchPos;
    bool operator==(const Region&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Region& r) {
    return os << "{" << r.position << ", " << r.count << ", " << r.storeWidth << ", " << r.branchPos << "}";
}

std::vector<Region> regionsOf(const std::vector<std::uint32_t>& words) {
    R3000Cpu cpu;
    EXPECT_TRUE(brackenfold::test::placeWords(cpu, kCode, words));
    const DecodedBlock* block = cpu.lookupBlock(kCode);
    EXPECT_NE(block, nullptr);
    const brackenfold::psx::NativeCode code = brackenfold::psx::emitNativeCode(*block);
    std::vector<Region> out;
    for (std::uint32_t i = 0; i < 64; ++i) {
        const auto& e = code.entries[i];
        if (e.count != 0) out.push_back({i, e.count, e.storeWidth, e.branchPos});
    }
    return out;
}

TEST(NativeCompiler, RegionsFormAsTheRulesSay) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
        std::vector<Region> regions;
    };
    const std::vector<Case> cases = {
        {"ALU, load, ALU, store: one region ending in a word store",
         {addiu(t0, t0, 1), lw(t1, 0, s0), addu(t2, t0, t1), sw(t2, 4, s0), syscall()}, {{0, 4, 4, 0}}},
        {"a branch with an ALU delay slot", {bne(t0, zero, 4), addiu(t1, t1, 1)}, {{0, 2, 0, 1}}},
        {"a branch whose delay slot is a MULT ends the region before it",
         {addiu(t0, t0, 1), addiu(t1, t1, 1), bne(t0, zero, 4), mult(t0, t1)}, {{0, 2, 0, 0}}},
        {"a single ALU instruction between uncompiled ones gets no entry",
         {mult(t0, t1), addiu(t0, t0, 1), mflo(t2), syscall()}, {}},
        {"a single store gets one", {mult(t0, t1), sw(t0, 0, s0), mflo(t2), syscall()}, {{1, 1, 4, 0}}},
        {"stores end regions; a branch may take a store as its delay slot",
         {addiu(t0, t0, 1), sb(t0, 0, s0), addiu(t0, t0, 1), addiu(t1, t1, 1), sh(t0, 2, s0), lw(t2, 0, s0),
          lhu(t3, 2, s0), jr(ra), sb(t3, 1, s0)},
         {{0, 2, 1, 0}, {2, 3, 2, 0}, {5, 4, 1, 3}}},
        {"a branch in a delay slot: the block ends with it, and neither branch is compiled",
         {beq(t0, t1, 4), bne(t0, zero, 4), addiu(t1, t1, 1)}, {}},
        {"ADD, ADDI, SUB, variable shifts, HI/LO, partial words and coprocessors are interpreted",
         {add(t0, t1, t2), addi(t0, t0, 1), sub(t0, t0, t1), sllv(t0, t0, t1), mfhi(t3), mthi(t3),
          lwl(t0, 0, s0), swr(t0, 0, s0), 0x48020000u, 0x40026000u, syscall()},
         {}},
        {"every compilable ALU form joins",
         {sll(t0, t1, 3), srl(t0, t0, 1), sra(t0, t0, 2), addu(t0, t0, t1), subu(t0, t0, t2), and_(t0, t0, t3),
          or_(t0, t0, t4), xor_(t0, t0, t5), nor(t0, t0, t6), slt(t1, t0, t2), sltu(t1, t0, t2), addiu(t2, t2, -1),
          slti(t3, t2, -5), sltiu(t3, t2, -5), andi(t4, t4, 0xFF), ori(t4, t4, 0xF0), xori(t4, t4, 0x0F),
          lui(t5, 0x1234), lb(t6, 0, s0), lh(t6, 0, s0), lbu(t6, 0, s0), lhu(t6, 0, s0), lw(t6, 0, s0),
          jal(kCode + 0x100), sh(t6, 0, s0)},
         {{0, 25, 2, 24}}},
        {"REGIMM branches with and without link; another REGIMM code is not compiled",
         {bltz(t0, 2), nop(), bgezal(t0, 2), nop(), itype(0x01, t0, 0x02, 2), nop(), syscall()},
         {{0, 2, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(regionsOf(c.words), c.regions);
    }
}

// One machine set up for a case: code at kCode, registers, and a little data.
void prepare(R3000Cpu& cpu, const std::vector<std::uint32_t>& words,
             const std::function<void(CpuRegisterBlock&)>& setup) {
    ASSERT_TRUE(brackenfold::test::placeWords(cpu, kCode, words));
    brackenfold::test::setPc(cpu, kCode);
    auto& r = cpu.registers();
    for (std::uint32_t i = 1; i < 32; ++i) r.gpr[i] = 0x01010101u * i;
    r.gpr[s0] = 0x80020000;
    for (std::uint32_t i = 0; i < 64; i += 4) ASSERT_TRUE(cpu.write32(0x80020000 + i, 0x8899AABBu ^ (i * 0x01020304u)));
    ASSERT_TRUE(cpu.write32(0x1F800010, 0x5555AAAA));
    if (setup) setup(r);
}

bool isBranch(std::uint32_t word) {
    const std::uint32_t op = word >> 26;
    const std::uint32_t funct = word & 0x3F;
    return (op >= 1 && op <= 7) || (op == 0 && (funct == 0x08 || funct == 0x09));
}

struct EntryResult {
    std::uint32_t count;
    std::uint32_t storeOffset;
};

// Compiles the block at kCode and calls the region at position 0.
EntryResult callRegion(R3000Cpu& cpu) {
    const DecodedBlock* block = cpu.lookupBlock(kCode);
    EXPECT_NE(block, nullptr);
    std::unique_ptr<NativeBlock> native = brackenfold::psx::compileNativeBlock(cpu, *block);
    EXPECT_NE(native, nullptr);
    if (!native || native->entries[0].code == nullptr) return {0xFFFFFFFF, 0};
    brackenfold::psx::NativeChain alone; // no budget to go on with: the region returns
    const std::uint64_t result =
        brackenfold::psx::callNativeEntry(native->entries[0].code, &cpu.registers(), cpu.ram().data(), &alone);
    return {static_cast<std::uint32_t>(result), static_cast<std::uint32_t>(result >> 32)};
}

void expectSameMachine(R3000Cpu& native, R3000Cpu& interpreted) {
    const CpuRegisterBlock& a = native.registers();
    const CpuRegisterBlock& b = interpreted.registers();
    for (int i = 0; i < 32; ++i) EXPECT_EQ(a.gpr[i], b.gpr[i]) << "r" << i;
    EXPECT_EQ(a.pc, b.pc);
    EXPECT_EQ(a.npc, b.npc);
    EXPECT_EQ(a.branchPc, b.branchPc);
    EXPECT_EQ(a.inDelaySlot, b.inDelaySlot);
    EXPECT_EQ(a.currentLoad.valid, b.currentLoad.valid);
    EXPECT_EQ(a.currentLoad.reg, b.currentLoad.reg);
    EXPECT_EQ(a.currentLoad.value, b.currentLoad.value);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "the whole register block";
    EXPECT_TRUE(native.ram() == interpreted.ram());
}

struct RegionCase {
    const char* name;
    std::vector<std::uint32_t> words;
    std::function<void(CpuRegisterBlock&)> setup;
    std::uint32_t count;            // what the region returns
    std::int64_t storeOffset = -1;  // the RAM offset it reports, when it finished a store
    std::function<void(const CpuRegisterBlock&)> check = {};
};

// Each region against the interpreter stepping as many instructions as the
// region reports: the register blocks and RAM must be byte for byte equal.
void runRegionCases(const std::vector<RegionCase>& cases) {
    for (const RegionCase& c : cases) {
        SCOPED_TRACE(c.name);
        R3000Cpu native;
        R3000Cpu interpreted;
        prepare(native, c.words, c.setup);
        prepare(interpreted, c.words, c.setup);
        const EntryResult result = callRegion(native);
        ASSERT_EQ(result.count, c.count);
        for (std::uint32_t k = 0; k < c.count; ++k) ASSERT_EQ(interpreted.step().reason, 0u);
        expectSameMachine(native, interpreted);
        // Above the count: the store's RAM offset, else where a branch that
        // ran with its delay slot went (the interpreter's pc), else nothing.
        const bool branched = c.storeOffset < 0 && c.count >= 2 && isBranch(c.words[c.count - 2]);
        EXPECT_EQ(result.storeOffset, c.storeOffset >= 0 ? static_cast<std::uint32_t>(c.storeOffset)
                                      : branched         ? interpreted.registers().pc
                                                         : 0u);
        if (c.check) c.check(native.registers());
    }
}

TEST(NativeCompiler, RegionsLeaveWhatTheInterpreterLeaves) {
    const auto neg = [](std::uint32_t reg, std::uint32_t value) {
        return [=](CpuRegisterBlock& r) { r.gpr[reg] = value; };
    };
    std::vector<RegionCase> cases = {
        {"ADDIU, LW, ADDU, SW",
         {addiu(t0, t0, 1), lw(t1, 4, s0), addu(t2, t0, t1), sw(t2, 8, s0), syscall()},
         {},
         4,
         0x20008},
        {"BNE taken with an ADDIU delay slot",
         {bne(t0, zero, 10), addiu(t1, t1, 1), syscall()},
         {},
         2,
         -1,
         [](const CpuRegisterBlock& r) {
             EXPECT_EQ(r.pc, kCode + 44);
             EXPECT_EQ(r.inDelaySlot, 0);
         }},
        {"BNE not taken",
         {bne(t0, zero, 10), addiu(t1, t1, 1), syscall()},
         neg(t0, 0),
         2,
         -1,
         [](const CpuRegisterBlock& r) { EXPECT_EQ(r.pc, kCode + 8); }},
        {"LW last: the load is still in flight",
         {addiu(t0, t0, 1), lw(t1, 0, s0), mult(t0, t0)},
         {},
         2,
         -1,
         [](const CpuRegisterBlock& r) {
             EXPECT_EQ(r.currentLoad.valid, 1);
             EXPECT_EQ(r.currentLoad.reg, t1);
             EXPECT_EQ(r.gpr[t1], 0x01010101u * t1);
         }},
        {"LW r2 then ADDU r2: the loaded value never lands", {lw(v0, 0, s0), addu(v0, t0, t1), mult(t0, t0)}, {}, 2},
        {"a load sees the old value of the register loaded just before",
         {lw(t0, 0, s0), addu(t1, t0, t0), lw(t0, 4, s0), lw(t2, 8, s0), addu(t3, t0, t2), syscall()},
         {},
         5},
        {"two loads into one register: the second wins",
         {lw(t0, 0, s0), lw(t0, 4, s0), addiu(t1, t0, 1), syscall()},
         {},
         3},
        {"a load into r0 lets the load before it land",
         {lw(t0, 0, s0), lw(zero, 4, s0), addu(t1, t0, zero), syscall()},
         {},
         3},
        {"a load followed by a branch on its register",
         {lw(t0, 0, s0), beq(t0, t1, 5), addu(t2, t0, t0), syscall()},
         neg(t1, 0x01010101u * t0),
         3,
         -1,
         [](const CpuRegisterBlock& r) { EXPECT_EQ(r.pc, kCode + 28); }},
        {"JAL links past its delay slot",
         {jal(kCode + 0x200), addiu(ra, ra, 4), syscall()},
         {},
         2,
         -1,
         [](const CpuRegisterBlock& r) {
             EXPECT_EQ(r.pc, kCode + 0x200);
             EXPECT_EQ(r.gpr[ra], kCode + 12);
         }},
        {"a load in flight into the link register is dropped by JAL",
         {lw(ra, 0, s0), jal(kCode + 0x80), nop(), syscall()},
         {},
         3},
        {"JALR reads its target before linking into the same register",
         {jalr(t0, t0), nop(), syscall()},
         neg(t0, kCode + 0x40),
         2,
         -1,
         [](const CpuRegisterBlock& r) { EXPECT_EQ(r.pc, kCode + 0x40); }},
        {"JR",
         {jr(t3), addiu(t3, t3, 4), syscall()},
         neg(t3, 0x80030000),
         2,
         -1,
         [](const CpuRegisterBlock& r) { EXPECT_EQ(r.pc, 0x80030000u); }},
        {"BLTZAL not taken still links", {bltzal(t0, 4), nop(), syscall()}, {}, 2},
        {"BGEZAL taken", {bgezal(t0, 4), nop(), syscall()}, {}, 2},
        {"BLTZ, BGEZ, BLEZ, BGTZ on a negative value", {bltz(t0, 1), nop(), syscall()}, neg(t0, 0x80000000u), 2},
        {"BLEZ on zero", {blez(t0, 3), nop(), syscall()}, neg(t0, 0), 2},
        {"BGTZ on a negative value", {bgtz(t0, 3), nop(), syscall()}, neg(t0, 0xFFFFFFFFu), 2},
        {"J keeps the segment of its delay slot",
         {j(0x00012340), nop(), syscall()},
         {},
         2,
         -1,
         [](const CpuRegisterBlock& r) { EXPECT_EQ(r.pc, 0x80012340u); }},
        // t0 and t1 are named most and live in host registers: results go
        // straight into them, whichever operand they also are.
        {"ALU results into cached registers that are also operands",
         {subu(t0, t1, t0), or_(t4, t0, zero), nor(t1, t2, t1), or_(t5, t1, zero), addu(t0, t0, t0), subu(t1, t1, t1),
          xor_(t0, t3, t0), and_(t1, t0, t3), or_(t0, t0, t1), sll(t1, t0, 5), sra(t0, t0, 3), srl(t0, t1, 2),
          addiu(t1, t0, -7), ori(t0, t1, 0x8001), xori(t1, t1, 0xFFFF), andi(t0, t0, 0x7F7F), addu(t1, t1, t0),
          subu(t0, t0, t1), syscall()},
         neg(t0, 0x89ABCDEFu),
         18},
        {"signed and unsigned compares, shifts, logic and immediates",
         {slt(t0, t1, t2), sltu(t3, t1, t2), slti(t4, t1, -1), sltiu(t5, t1, -1), sra(t6, t1, 4), srl(t7, t1, 4),
          sll(t8, t1, 31), nor(t9, t1, t2), xori(a0, t1, 0xFFFF), andi(a1, t1, 0x8001), ori(a2, zero, 0xFFFF),
          lui(a3, 0xFFFF), subu(v0, t2, t1), addiu(v1, t1, -32768), syscall()},
         [](CpuRegisterBlock& r) {
             r.gpr[t1] = 0xFFFFFFF0u;
             r.gpr[t2] = 5;
         },
         14},
        {"r0 is read as 0 and never written",
         {addiu(zero, t0, 5), addu(t1, zero, zero), or_(zero, t1, t2), ori(t2, zero, 7), syscall()},
         {},
         4},
        {"sign and zero extension of narrow loads",
         {lb(t0, 0, s0), lbu(t1, 0, s0), lh(t2, 2, s0), lhu(t3, 2, s0), lb(t4, 1, s0), nop(), syscall()},
         {},
         6},
        {"byte and halfword stores write only their bytes", {sb(t0, 3, s0), syscall()}, {}, 1, 0x20003},
        {"a halfword store", {addiu(t0, t0, 1), sh(t0, 6, s0), syscall()}, {}, 2, 0x20006},
        {"RAM through KSEG1 and a kuseg mirror",
         {lw(t0, 0, s1), lw(t1, 4, s2), addu(t2, t0, t1), sw(t2, 0, s2), syscall()},
         [](CpuRegisterBlock& r) {
             r.gpr[s1] = 0xA0020000;
             r.gpr[s2] = 0x00620010; // the fourth mirror
         },
         4,
         0x20010},
        {"a branch whose delay slot is a store", {bne(t0, zero, 3), sw(t0, 12, s0), syscall()}, {}, 2, 0x2000C},
        {"a branch whose delay slot is a load",
         {beq(t0, t0, 3), lw(t1, 12, s0), syscall()},
         {},
         2,
         -1,
         [](const CpuRegisterBlock& r) { EXPECT_EQ(r.currentLoad.valid, 1); }},
    };
    runRegionCases(cases);
}

// Every access the region cannot make itself leaves through that
// instruction's side exit: the count is its position, the instructions
// before it are done, and the interpreter then performs it.
TEST(NativeCompiler, SideExitsReturnTheAccessPositionAndState) {
    struct Target {
        const char* name;
        std::uint32_t address;
    };
    const Target targets[] = {
        {"scratchpad", 0x1F800010}, {"I/O window", 0x1F801810}, {"BIOS range", 0xBFC00010},
        {"KSEG2", 0xC0000010},      {"unmapped", 0x30000010},   {"past the RAM window", 0x80800010},
        {"scratchpad through KSEG0", 0x9F800010},
    };
    std::vector<RegionCase> cases;
    for (const Target& t : targets) {
        const std::uint32_t a = t.address;
        auto setA = [a](CpuRegisterBlock& r) { r.gpr[s3] = a; };
        cases.push_back({t.name, {addiu(t0, t0, 1), lw(t1, 0, s0), addu(t2, t0, t0), lw(t3, 0, s3), addu(t4, t3, t1), syscall()},
                         setA, 3, -1, [](const CpuRegisterBlock& r) { EXPECT_EQ(r.pc, kCode + 12); }});
        cases.push_back({t.name, {addiu(t0, t0, 1), sw(t0, 0, s3), syscall()}, setA, 1});
        // A load in flight when the exit is taken is handed over.
        cases.push_back({t.name, {addiu(t0, t0, 1), lw(t1, 0, s0), lbu(t3, 0, s3), syscall()}, setA, 2, -1,
                         [](const CpuRegisterBlock& r) {
                             EXPECT_EQ(r.currentLoad.valid, 1);
                             EXPECT_EQ(r.currentLoad.reg, t1);
                         }});
        // In a delay slot the branch's state is already in place.
        cases.push_back({t.name, {addiu(t0, t0, 1), bne(t0, zero, 5), lh(t3, 0, s3), syscall()}, setA, 2, -1,
                         [](const CpuRegisterBlock& r) {
                             EXPECT_EQ(r.inDelaySlot, 1);
                             EXPECT_EQ(r.pc, kCode + 8);
                             EXPECT_EQ(r.npc, kCode + 28);
                             EXPECT_EQ(r.branchPc, kCode + 4);
                         }});
    }
    // Misaligned RAM addresses.
    for (const std::uint32_t offset : {1u, 2u, 3u}) {
        auto setA = [offset](CpuRegisterBlock& r) { r.gpr[s3] = 0x80020000 + offset; };
        cases.push_back({"misaligned word load", {addiu(t0, t0, 1), lw(t1, 0, s3), syscall()}, setA, 1});
        cases.push_back({"misaligned word store", {addiu(t0, t0, 1), sw(t1, 0, s3), syscall()}, setA, 1});
        if (offset == 1) {
            cases.push_back({"misaligned halfword load", {addiu(t0, t0, 1), lhu(t1, 0, s3), syscall()}, setA, 1});
            cases.push_back({"misaligned halfword store", {addiu(t0, t0, 1), sh(t1, 0, s3), syscall()}, setA, 1});
        }
    }
    runRegionCases(cases);
    // After the exit the interpreter performs the access: a misaligned load
    // is its alignment fault, a scratchpad load its value.
    R3000Cpu cpu;
    prepare(cpu, {addiu(t0, t0, 1), lw(t1, 0, s3), addu(t2, t1, t1), syscall()},
            [](CpuRegisterBlock& r) { r.gpr[s3] = 0x1F800010; });
    ASSERT_EQ(callRegion(cpu).count, 1u);
    ASSERT_EQ(cpu.step().reason, 0u);
    ASSERT_EQ(cpu.step().reason, 0u);
    EXPECT_EQ(cpu.registers().gpr[t1], 0x5555AAAAu);
}

// A write watch sees every store, so regions that end in one run through the
// interpreter while it is installed; the block's other regions stay native.
TEST(NativeCompiler, WriteWatchKeepsStoreRegionsInterpreted) {
    for (const bool watched : {false, true}) {
        R3000Cpu cpu;
        std::vector<std::uint32_t> seen;
        ASSERT_TRUE(brackenfold::test::placeCode(cpu, kCode, {
            lui(s0, 0x8002), addiu(t0, t0, 1), sw(t0, 0, s0),      // region [0+3], ends in a store
            mult(t0, t0),                                           // interpreted
            addiu(t1, t1, 1), addiu(t2, t2, 2), j(kCode), nop(),    // region [4+4]
        }));
        if (watched) cpu.setWriteWatch([&](std::uint32_t a, std::uint32_t, std::uint32_t, std::uint32_t) { seen.push_back(a); });
        GuestAddressSet none;
        cpu.run(8 * 40, none);
        const auto& s = cpu.statistics();
        EXPECT_EQ(cpu.registers().gpr[t0], 40u);
        EXPECT_EQ(seen.size(), watched ? 40u : 0u);
        // Native from the 17th pass on: 24 passes.
        EXPECT_EQ(s.guest_native_instructions, watched ? 24u * 4 : 24u * 7);
        EXPECT_EQ(s.guest_native_stores, watched ? 0u : 24u);
        EXPECT_EQ(s.fallbackOpcodes[0x2B], watched ? 40u : 16u);
    }
}

// Every conditional branch on values either side of zero, at zero and at
// the extremes (and BEQ/BNE on equal and unequal pairs): the region goes
// where the interpreter goes and links as it does.
TEST(NativeCompiler, EveryConditionalBranchDecidesAsTheInterpreter) {
    struct Branch {
        const char* name;
        std::uint32_t (*make)(std::int32_t);
    };
    static const Branch kBranches[] = {
        {"BLTZ", [](std::int32_t o) { return bltz(t0, o); }},
        {"BGEZ", [](std::int32_t o) { return bgez(t0, o); }},
        {"BLTZAL", [](std::int32_t o) { return bltzal(t0, o); }},
        {"BGEZAL", [](std::int32_t o) { return bgezal(t0, o); }},
        {"BLEZ", [](std::int32_t o) { return blez(t0, o); }},
        {"BGTZ", [](std::int32_t o) { return bgtz(t0, o); }},
        {"BEQ", [](std::int32_t o) { return beq(t0, t1, o); }},
        {"BNE", [](std::int32_t o) { return bne(t0, t1, o); }},
    };
    static const std::uint32_t kValues[] = {0x80000000u, 0xFFFFFFFFu, 0, 1, 0x7FFFFFFFu};
    std::vector<std::string> names;
    names.reserve(std::size(kBranches) * std::size(kValues) * 2);
    std::vector<RegionCase> cases;
    for (const Branch& branch : kBranches) {
        for (std::uint32_t value : kValues) {
            for (bool equal : {false, true}) {
                names.push_back(std::string(branch.name) + " on " + std::to_string(value) +
                                (equal ? " (t1 equal)" : ""));
                cases.push_back({names.back().c_str(),
                                 {branch.make(5), addiu(t2, t2, 1), syscall()},
                                 [=](CpuRegisterBlock& r) {
                                     r.gpr[t0] = value;
                                     r.gpr[t1] = equal ? value : value + 3;
                                     r.gpr[ra] = 0;
                                 },
                                 2});
            }
        }
    }
    runRegionCases(cases);
}

} // namespace

namespace executable_memory {

// Mappings of compiled code that break "never writable and executable at
// once", from /proc/self/maps: any mapping both writable and executable, and
// every mapping of a code memory file (matched by its inode, whatever its
// views) of which one view is writable while another is executable.
std::vector<std::string> writableAndExecutableMappings() {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> out;
    struct Views {
        std::vector<std::string> lines;
        bool writable = false;
        bool executable = false;
    };
    std::map<std::string, Views> files; // by device and inode
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode;
        fields >> range >> perms >> offset >> device >> inode;
        if (perms.size() < 3) continue;
        const bool w = perms[1] == 'w';
        const bool x = perms[2] == 'x';
        if (w && x) out.push_back(line);
        if (line.find("memfd:brackenfold-code") == std::string::npos) continue;
        Views& views = files[device + " " + inode];
        views.lines.push_back(line);
        views.writable = views.writable || w;
        views.executable = views.executable || x;
    }
    for (const auto& [file, views] : files) {
        if (views.writable && views.executable)
            for (const std::string& l : views.lines) out.push_back(l);
    }
    return out;
}

// Mappings of the code memory files.
std::vector<std::string> codeMappings() {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(maps, line))
        if (line.find("memfd:brackenfold-code") != std::string::npos) out.push_back(line);
    return out;
}

// `mov eax, value; ret`: a function that returns value.
std::vector<std::uint8_t> returning(std::uint32_t value, std::size_t padTo = 0) {
    std::vector<std::uint8_t> code(padTo > 6 ? padTo : 6, 0xCC);
    code[0] = 0xB8;
    for (int i = 0; i < 4; ++i) code[1 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    code[5] = 0xC3;
    return code;
}

// Memory held by the code memory files, as the kernel counts their
// allocated blocks (mapped into this process or not).
std::uint64_t codeResidentBytes() {
    std::uint64_t bytes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (linkError || target.find("memfd:brackenfold-code") == std::string::npos) continue;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    return bytes;
}

} // namespace executable_memory

TEST(NativeCompiler, CodeArenaPacksCodeIntoSharedChunksAndFreesThem) {
    using brackenfold::psx::CodeArena;
    using brackenfold::psx::ExecutableMemory;
    using executable_memory::returning;
    CodeArena arena;
    std::vector<std::unique_ptr<ExecutableMemory>> placed;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        placed.push_back(arena.place(returning(0x1000 + i)));
        ASSERT_NE(placed.back(), nullptr);
    }
    EXPECT_EQ(arena.chunksMade(), 1u);
    EXPECT_EQ(arena.mappedBytes(), CodeArena::kChunkBytes);
    EXPECT_TRUE(executable_memory::writableAndExecutableMappings().empty());
    // Every piece runs as itself, also after later pieces were copied in.
    for (std::uint32_t i = 0; i < placed.size(); ++i) {
        ASSERT_EQ(placed[i]->base[0], 0xB8);
        EXPECT_EQ(brackenfold::psx::callNativeEntry(placed[i]->base, nullptr, nullptr, nullptr), 0x1000u + i);
    }
    // A piece that does not fit opens a new chunk; the old one stays mapped
    // while its pieces live, and goes with the last of them.
    auto big = arena.place(returning(7, CodeArena::kChunkBytes - 64));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(arena.chunksMade(), 2u);
    EXPECT_EQ(arena.mappedBytes(), 2 * CodeArena::kChunkBytes);
    EXPECT_EQ(brackenfold::psx::callNativeEntry(placed[1999]->base, nullptr, nullptr, nullptr), 0x1000u + 1999);
    EXPECT_EQ(brackenfold::psx::callNativeEntry(big->base, nullptr, nullptr, nullptr), 7u);
    placed.clear();
    EXPECT_EQ(arena.mappedBytes(), CodeArena::kChunkBytes);
    EXPECT_EQ(arena.place(std::vector<std::uint8_t>(CodeArena::kChunkBytes + 1, 0xCC)), nullptr);
    big.reset();
    EXPECT_EQ(arena.mappedBytes(), CodeArena::kChunkBytes); // still the current chunk
    arena.release();
    EXPECT_EQ(arena.mappedBytes(), 0u);
}

// Pages whose code is all gone go back to the system while a piece on
// another page of the chunk lives on; past its limit the arena refuses and
// says it is full until released.
TEST(NativeCompiler, CodeArenaGivesBackPagesOfDeadCodeAndFillsUp) {
    using brackenfold::psx::CodeArena;
    using brackenfold::psx::ExecutableMemory;
    using executable_memory::returning;
    CodeArena arena;
    arena.setLimit(2 * CodeArena::kChunkBytes);
    constexpr std::size_t kPiece = 16 * 1024; // four pages each
    std::vector<std::unique_ptr<ExecutableMemory>> placed;
    for (std::uint32_t i = 0; i < 64; ++i) {
        placed.push_back(arena.place(returning(i, kPiece)));
        ASSERT_NE(placed.back(), nullptr);
    }
    EXPECT_EQ(arena.residentBytes(), 64 * kPiece);
    EXPECT_GE(executable_memory::codeResidentBytes(), 64 * kPiece);
    for (const std::string& line : executable_memory::codeMappings())
        EXPECT_NE(line.find(" r-xs "), std::string::npos) << line;
    // Keep the first and the last; the 62 between go.
    for (std::size_t i = 1; i + 1 < placed.size(); ++i) placed[i].reset();
    EXPECT_EQ(arena.residentBytes(), 2 * kPiece);
    // Pages go back in batches of 32: at most 31 dead ones are still held.
    EXPECT_LE(executable_memory::codeResidentBytes(), 2 * kPiece + 31 * 4096);
    EXPECT_EQ(arena.mappedBytes(), CodeArena::kChunkBytes);
    EXPECT_EQ(brackenfold::psx::callNativeEntry(placed.front()->base, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(brackenfold::psx::callNativeEntry(placed.back()->base, nullptr, nullptr, nullptr), 63u);
    // Code placed after the holes were punched runs too.
    auto later = arena.place(returning(99));
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(brackenfold::psx::callNativeEntry(later->base, nullptr, nullptr, nullptr), 99u);
    // Two chunks at most: the third big piece is refused.
    auto big1 = arena.place(returning(1, CodeArena::kChunkBytes - 64));
    ASSERT_NE(big1, nullptr);
    EXPECT_FALSE(arena.full());
    EXPECT_EQ(arena.place(returning(2, CodeArena::kChunkBytes - 64)), nullptr);
    EXPECT_TRUE(arena.full());
    EXPECT_TRUE(executable_memory::writableAndExecutableMappings().empty());
    arena.release();
    EXPECT_FALSE(arena.full());
}

// A chunk the host refuses (here no descriptor left for the memory file, then
// the test's refusal) costs only the code being placed then: it gets a
// mapping of its own, never writable and executable at once, and the next
// code goes into the arena again.
TEST(NativeCompiler, CodeArenaAsksAgainForEachChunkAfterARefusal) {
    using brackenfold::psx::CodeArena;
    using brackenfold::psx::ExecutableMemory;
    using executable_memory::returning;
    CodeArena arena;
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own to check a call
    // (it probes memory through a pipe), so a process without any is tried
    // only in the plain build; the seam below refuses the arena in both.
    {
        // Descriptors end below the lowest free one.
        rlimit files{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
        const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowest, 0);
        close(lowest);
        rlimit none = files;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        auto refused = arena.place(returning(1));
        auto own = ExecutableMemory::create(returning(2));
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
        EXPECT_EQ(refused, nullptr);
        EXPECT_FALSE(arena.available());
        ASSERT_NE(own, nullptr);
        EXPECT_TRUE(own->ownMapping());
        EXPECT_EQ(brackenfold::psx::callNativeEntry(own->base, nullptr, nullptr, nullptr), 2u);
    }
    auto placed = arena.place(returning(3));
    ASSERT_NE(placed, nullptr);
    EXPECT_FALSE(placed->ownMapping());
    EXPECT_TRUE(arena.available());
    EXPECT_EQ(arena.chunksMade(), 1u);
    EXPECT_EQ(arena.chunksRefused(), 1u);
    EXPECT_EQ(brackenfold::psx::callNativeEntry(placed->base, nullptr, nullptr, nullptr), 3u);
#endif

    // Under the compiler: the block compiled while the arena is refused
    // maps its own code; every later block is in the arena, and the program
    // runs as the interpreter runs it.
    R3000Cpu native;
    native.setBackend(CpuBackend::NativeRecompiler);
    R3000Cpu interpreted;
    interpreted.setBackend(CpuBackend::Interpreter);
    ASSERT_TRUE(brackenfold::test::loadGuestProgram(native, "cpu_bound"));
    ASSERT_TRUE(brackenfold::test::loadGuestProgram(interpreted, "cpu_bound"));
    native.codeArena().refuseNextChunks(1);
    GuestAddressSet none;
    ASSERT_EQ(native.run(3'000'000, none).executed, 3'000'000u);
    ASSERT_EQ(interpreted.run(3'000'000, none).executed, 3'000'000u);
    std::uint64_t own = 0;
    std::uint64_t inArena = 0;
    for (const auto& [pc, block] : native.blocks()) {
        if (block->native == nullptr) continue;
        if (block->native->memory->ownMapping()) ++own;
        else ++inArena;
    }
    EXPECT_EQ(own, 1u);
    EXPECT_GT(inArena, 10u);
    EXPECT_EQ(native.codeArena().chunksRefused(), 1u);
    EXPECT_EQ(native.codeArena().chunksMade(), 1u);
    EXPECT_TRUE(executable_memory::writableAndExecutableMappings().empty());
    EXPECT_EQ(std::memcmp(&native.registers(), &interpreted.registers(), sizeof(CpuRegisterBlock)), 0);
    EXPECT_TRUE(native.ram() == interpreted.ram());
}

// A program that keeps rewriting a function and keeps a compiled copy of it
// every 100 rounds, run by the compiler with a code space of one chunk: the
// space fills up again and again, each time every block is dropped and
// compiling goes on; the code's resident memory stays within the space and
// the program ends exactly where the interpreter ends.
TEST(NativeCompiler, CodeChurnKeepsCompilingInABoundedCodeSpace) {
    using brackenfold::psx::CodeArena;
    R3000Cpu native;
    native.setBackend(CpuBackend::NativeRecompiler);
    native.codeArena().setLimit(CodeArena::kChunkBytes);
    R3000Cpu interpreted;
    interpreted.setBackend(CpuBackend::Interpreter);
    ASSERT_TRUE(brackenfold::test::loadGuestProgram(native, "code_churn"));
    ASSERT_TRUE(brackenfold::test::loadGuestProgram(interpreted, "code_churn"));
    GuestAddressSet none;
    constexpr std::uint64_t kSlice = 2'000'000;
    std::uint64_t resetsSeen = 0;
    std::uint64_t compiledAfterAReset = 0;
    std::uint64_t peakResident = 0;
    for (int slice = 0; slice < 40 && (resetsSeen < 3 || compiledAfterAReset == 0); ++slice) {
        const auto before = native.statistics();
        ASSERT_EQ(native.run(kSlice, none).executed, kSlice);
        ASSERT_EQ(interpreted.run(kSlice, none).executed, kSlice);
        const auto& after = native.statistics();
        if (resetsSeen > 0) compiledAfterAReset += after.guest_native_blocks - before.guest_native_blocks;
        resetsSeen = after.guest_native_code_resets;
        peakResident = std::max(peakResident, executable_memory::codeResidentBytes());
        EXPECT_LE(native.codeArena().mappedBytes(), CodeArena::kChunkBytes);
        EXPECT_TRUE(executable_memory::writableAndExecutableMappings().empty());
    }
    EXPECT_GE(resetsSeen, 3u);
    EXPECT_GT(compiledAfterAReset, 100u);
    EXPECT_LE(peakResident, CodeArena::kChunkBytes);
    EXPECT_EQ(std::memcmp(&native.registers(), &interpreted.registers(), sizeof(CpuRegisterBlock)), 0);
    EXPECT_TRUE(native.ram() == interpreted.ram());
    EXPECT_GT(native.statistics().guest_native_instructions, 1'000'000u);
}

TEST(NativeCompiler, CompiledBlocksShareTheCpusArenaUntilTheCacheIsReset) {
    R3000Cpu cpu;
    ASSERT_TRUE(brackenfold::test::loadGuestProgram(cpu, "cpu_bound"));
    cpu.setBackend(CpuBackend::NativeRecompiler);
    GuestAddressSet none;
    cpu.run(3'000'000, none);
    ASSERT_GT(cpu.statistics().guest_native_blocks, 10u);
    EXPECT_EQ(cpu.codeArena().chunksMade(), 1u);
    EXPECT_EQ(cpu.codeArena().mappedBytes(), brackenfold::psx::CodeArena::kChunkBytes);
    EXPECT_TRUE(executable_memory::writableAndExecutableMappings().empty());
    cpu.resetCodeCaches();
    EXPECT_EQ(cpu.codeArena().mappedBytes(), 0u);
    // Compiling again after the reset makes a fresh chunk and runs the same.
    cpu.run(3'000'000, none);
    EXPECT_EQ(cpu.codeArena().chunksMade(), 2u);
    EXPECT_GT(cpu.statistics().guest_native_instructions, 0u);
}
