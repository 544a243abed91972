/*
 * Builds 32-bit machine words from plain constexpr functions, one per instruction, so a test can
 * spell out a program as an array of values. Most of them only choose an opcode or function code
 * and pass their operands, reordered into field order, to one of two packers: rtype for register
 * forms and itype for forms with a 16-bit immediate. The jumps, syscall, brk, rfe and cop2
 * assemble their words directly. Nothing keeps state or reports a bad operand: a value too wide
 * for its field loses its upper bits.
 */
#pragma once

// A tiny R3000A instruction encoder for one-line test cases:
//   mips::addiu(mips::v0, mips::zero, 5), mips::lw(mips::t0, 8, mips::sp),
//   mips::beq(mips::a0, mips::a1, -3) (offset in instructions, from pc + 4).
// Operand order follows the assembler's: destination first, then sources;
// loads and stores take (rt, offset, base).

#include <cstdint>

namespace mips {

// The order is the encoding: each name's value is its hardware register number, counted up from
// zero = 0, so a0 is 4, t0 is 8, s0 is 16 and ra is 31. Inserting or moving a name would renumber
// those after it. The enum is unscoped so that a Reg converts silently to the packers' integers,
// while a bare integer is not accepted as a Reg.
enum Reg : std::uint32_t {
    zero = 0, at, v0, v1, a0, a1, a2, a3,
    t0, t1, t2, t3, t4, t5, t6, t7,
    s0, s1, s2, s3, s4, s5, s6, s7,
    t8, t9, k0, k1, gp, sp, fp, ra,
};

// Leaves the top six bits zero, which is the SPECIAL opcode; the coprocessor moves OR their own
// opcode in. The masks keep a large operand from spilling into its neighbour. For example,
// addu(v0, a0, a1) packs rs 4, rt 5, rd 2 and function 0x21 into 0x00851021.
constexpr std::uint32_t rtype(std::uint32_t rs, std::uint32_t rt, std::uint32_t rd, std::uint32_t shamt,
                              std::uint32_t funct) {
    return ((rs & 31) << 21) | ((rt & 31) << 16) | ((rd & 31) << 11) | ((shamt & 31) << 6) | (funct & 63);
}
constexpr std::uint32_t itype(std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::int32_t imm) {
    // Going through unsigned keeps the two's complement bits, so -3 becomes 0xFFFD and its sign
    // bits never reach the rt field. An immediate of 0x12345 is cut to 0x2345.
    return ((op & 63) << 26) | ((rs & 31) << 21) | ((rt & 31) << 16) | (static_cast<std::uint32_t>(imm) & 0xFFFF);
}

// SPECIAL
constexpr std::uint32_t nop() { return 0; }
constexpr std::uint32_t sll(Reg rd, Reg rt, std::uint32_t sa) { return rtype(0, rt, rd, sa, 0x00); }
constexpr std::uint32_t srl(Reg rd, Reg rt, std::uint32_t sa) { return rtype(0, rt, rd, sa, 0x02); }
constexpr std::uint32_t sra(Reg rd, Reg rt, std::uint32_t sa) { return rtype(0, rt, rd, sa, 0x03); }
// The variable shifts take the value from rt and the amount from rs, so the operand order here is
// the reverse of the one in add and its kin.
constexpr std::uint32_t sllv(Reg rd, Reg rt, Reg rs) { return rtype(rs, rt, rd, 0, 0x04); }
constexpr std::uint32_t srlv(Reg rd, Reg rt, Reg rs) { return rtype(rs, rt, rd, 0, 0x06); }
constexpr std::uint32_t srav(Reg rd, Reg rt, Reg rs) { return rtype(rs, rt, rd, 0, 0x07); }
constexpr std::uint32_t jr(Reg rs) { return rtype(rs, 0, 0, 0, 0x08); }
constexpr std::uint32_t jalr(Reg rd, Reg rs) { return rtype(rs, 0, rd, 0, 0x09); }
constexpr std::uint32_t syscall(std::uint32_t code = 0) { return ((code & 0xFFFFF) << 6) | 0x0C; }
// The assembler puts a break code below 1024 in bits 16..25.
constexpr std::uint32_t brk(std::uint32_t code = 0) { return ((code & 0x3FF) << 16) | 0x0D; }
constexpr std::uint32_t mfhi(Reg rd) { return rtype(0, 0, rd, 0, 0x10); }
constexpr std::uint32_t mthi(Reg rs) { return rtype(rs, 0, 0, 0, 0x11); }
constexpr std::uint32_t mflo(Reg rd) { return rtype(0, 0, rd, 0, 0x12); }
constexpr std::uint32_t mtlo(Reg rs) { return rtype(rs, 0, 0, 0, 0x13); }
// There is no rd: the result goes to HI and LO and is fetched with mfhi and mflo. After a division
// LO holds the quotient and HI the remainder.
constexpr std::uint32_t mult(Reg rs, Reg rt) { return rtype(rs, rt, 0, 0, 0x18); }
constexpr std::uint32_t multu(Reg rs, Reg rt) { return rtype(rs, rt, 0, 0, 0x19); }
constexpr std::uint32_t div(Reg rs, Reg rt) { return rtype(rs, rt, 0, 0, 0x1A); }
constexpr std::uint32_t divu(Reg rs, Reg rt) { return rtype(rs, rt, 0, 0, 0x1B); }
constexpr std::uint32_t add(Reg rd, Reg rs, Reg rt) { return rtype(rs, rt, rd, 0, 0x20); }
constexpr std::uint32_t addu(Reg rd, Reg rs, Reg rt) { return rtype(rs, rt, rd, 0, 0x21); }
constexpr std::uint32_t sub(Reg rd, Reg rs, Reg rt) { return rtype(rs, rt, rd, 0, 0x22); }
constexpr std::uint32_t subu(Reg rd, Reg rs, Reg rt) { return rtype(rs, rt, rd, 0, 0x23); }
// The trailing underscore is needed because and, or and xor are reserved words in C++; nor is not.
constexpr std::uint32_t and_(Reg rd, Reg rs, Reg rt) { return rtype(rs, rt, rd, 0, 0x24); }
constexpr std::uint32_t or_(Reg rd, Reg rs, Reg rt) { return rtype(rs, rt, rd, 0, 0x25); }
constexpr std::uint32_t xor_(Reg rd, Reg rs, Reg rt) { return rtype(rs, rt, rd, 0, 0x26); }
constexpr std::uint32_t nor(Reg rd, Reg rs, Reg rt) { return rtype(rs, rt, rd, 0, 0x27); }
constexpr std::uint32_t slt(Reg rd, Reg rs, Reg rt) { return rtype(rs, rt, rd, 0, 0x2A); }
constexpr std::uint32_t sltu(Reg rd, Reg rs, Reg rt) { return rtype(rs, rt, rd, 0, 0x2B); }

// REGIMM and branches; offsets count instructions from the delay slot.
constexpr std::uint32_t bltz(Reg rs, std::int32_t offset) { return itype(0x01, rs, 0x00, offset); }
// REGIMM branches share opcode 0x01, and the rt field selects the condition; 0x10 added to it
// makes the linking form.
constexpr std::uint32_t bgez(Reg rs, std::int32_t offset) { return itype(0x01, rs, 0x01, offset); }
constexpr std::uint32_t bltzal(Reg rs, std::int32_t offset) { return itype(0x01, rs, 0x10, offset); }
constexpr std::uint32_t bgezal(Reg rs, std::int32_t offset) { return itype(0x01, rs, 0x11, offset); }
// With offset -3 at address 0x80010000, the target is 0x80010004 - 12 = 0x8000FFF8.
constexpr std::uint32_t beq(Reg rs, Reg rt, std::int32_t offset) { return itype(0x04, rs, rt, offset); }
constexpr std::uint32_t bne(Reg rs, Reg rt, std::int32_t offset) { return itype(0x05, rs, rt, offset); }
constexpr std::uint32_t blez(Reg rs, std::int32_t offset) { return itype(0x06, rs, 0, offset); }
constexpr std::uint32_t bgtz(Reg rs, std::int32_t offset) { return itype(0x07, rs, 0, offset); }
// Jumps take the absolute target; its top four bits come from the delay slot.
constexpr std::uint32_t j(std::uint32_t target) { return (0x02u << 26) | ((target >> 2) & 0x03FFFFFF); }
// The target is stored as a word index: 0x80010000 gives 0x0C004000. Its two lowest bits are
// dropped.
constexpr std::uint32_t jal(std::uint32_t target) { return (0x03u << 26) | ((target >> 2) & 0x03FFFFFF); }

// Immediate arithmetic
constexpr std::uint32_t addi(Reg rt, Reg rs, std::int32_t imm) { return itype(0x08, rs, rt, imm); }
constexpr std::uint32_t addiu(Reg rt, Reg rs, std::int32_t imm) { return itype(0x09, rs, rt, imm); }
constexpr std::uint32_t slti(Reg rt, Reg rs, std::int32_t imm) { return itype(0x0A, rs, rt, imm); }
// The processor sign-extends this immediate before comparing unsigned, so -1 compares against
// 0xFFFFFFFF.
constexpr std::uint32_t sltiu(Reg rt, Reg rs, std::int32_t imm) { return itype(0x0B, rs, rt, imm); }
// The logical immediates are zero-extended by the processor, hence the unsigned parameter; the
// cast only suits itype, and the low 16 bits pass unchanged.
constexpr std::uint32_t andi(Reg rt, Reg rs, std::uint32_t imm) { return itype(0x0C, rs, rt, static_cast<std::int32_t>(imm)); }
constexpr std::uint32_t ori(Reg rt, Reg rs, std::uint32_t imm) { return itype(0x0D, rs, rt, static_cast<std::int32_t>(imm)); }
constexpr std::uint32_t xori(Reg rt, Reg rs, std::uint32_t imm) { return itype(0x0E, rs, rt, static_cast<std::int32_t>(imm)); }
// Takes the upper half itself, not the full constant: 0x8001 loads 0x80010000, whereas passing
// 0x80010000 would encode 0.
constexpr std::uint32_t lui(Reg rt, std::uint32_t imm) { return itype(0x0F, 0, rt, static_cast<std::int32_t>(imm)); }

// Loads and stores: (rt, offset, base)
constexpr std::uint32_t lb(Reg rt, std::int32_t offset, Reg base) { return itype(0x20, base, rt, offset); }
constexpr std::uint32_t lh(Reg rt, std::int32_t offset, Reg base) { return itype(0x21, base, rt, offset); }
constexpr std::uint32_t lwl(Reg rt, std::int32_t offset, Reg base) { return itype(0x22, base, rt, offset); }
// The base lands in the rs field: lw(t0, 8, sp) gives 0x8FA80008.
constexpr std::uint32_t lw(Reg rt, std::int32_t offset, Reg base) { return itype(0x23, base, rt, offset); }
constexpr std::uint32_t lbu(Reg rt, std::int32_t offset, Reg base) { return itype(0x24, base, rt, offset); }
constexpr std::uint32_t lhu(Reg rt, std::int32_t offset, Reg base) { return itype(0x25, base, rt, offset); }
constexpr std::uint32_t lwr(Reg rt, std::int32_t offset, Reg base) { return itype(0x26, base, rt, offset); }
constexpr std::uint32_t sb(Reg rt, std::int32_t offset, Reg base) { return itype(0x28, base, rt, offset); }
constexpr std::uint32_t sh(Reg rt, std::int32_t offset, Reg base) { return itype(0x29, base, rt, offset); }
constexpr std::uint32_t swl(Reg rt, std::int32_t offset, Reg base) { return itype(0x2A, base, rt, offset); }
constexpr std::uint32_t sw(Reg rt, std::int32_t offset, Reg base) { return itype(0x2B, base, rt, offset); }
constexpr std::uint32_t swr(Reg rt, std::int32_t offset, Reg base) { return itype(0x2E, base, rt, offset); }
// GTE data register rt from/to memory.
constexpr std::uint32_t lwc2(std::uint32_t rt, std::int32_t offset, Reg base) { return itype(0x32, base, rt, offset); }
constexpr std::uint32_t swc2(std::uint32_t rt, std::int32_t offset, Reg base) { return itype(0x3A, base, rt, offset); }

// Coprocessors: (general register, coprocessor register)
constexpr std::uint32_t mfc0(Reg rt, std::uint32_t rd) { return (0x10u << 26) | rtype(0x00, rt, rd, 0, 0); }
// The rs field holds the direction, 0x00 from and 0x04 to the coprocessor. For moves to it, the
// destination is therefore the second operand.
constexpr std::uint32_t mtc0(Reg rt, std::uint32_t rd) { return (0x10u << 26) | rtype(0x04, rt, rd, 0, 0); }
constexpr std::uint32_t rfe() { return 0x42000010u; }
constexpr std::uint32_t mfc2(Reg rt, std::uint32_t rd) { return (0x12u << 26) | rtype(0x00, rt, rd, 0, 0); }
// 0x02 and 0x06 address the control registers, so the same rd names a different register than in
// mfc2 and mtc2.
constexpr std::uint32_t cfc2(Reg rt, std::uint32_t rd) { return (0x12u << 26) | rtype(0x02, rt, rd, 0, 0); }
constexpr std::uint32_t mtc2(Reg rt, std::uint32_t rd) { return (0x12u << 26) | rtype(0x04, rt, rd, 0, 0); }
constexpr std::uint32_t ctc2(Reg rt, std::uint32_t rd) { return (0x12u << 26) | rtype(0x06, rt, rd, 0, 0); }
// A GTE command: the 25-bit command field (function code in bits 0..5).
constexpr std::uint32_t cop2(std::uint32_t command) { return (0x12u << 26) | (1u << 25) | (command & 0x1FFFFFF); }

} // namespace mips
