#pragma once

#include <cstdint>

namespace brackenfold::psx {

// One guest instruction split into its fields, shared by the interpreter and
// the decoded-block cache so that decoding happens once per block build.
struct DecodedInstruction {
    std::uint32_t pc;
    std::uint32_t word;
    std::uint32_t imm16; // bits 0..15, zero-extended
    std::uint8_t op;     // bits 26..31
    std::uint8_t rs;     // bits 21..25
    std::uint8_t rt;     // bits 16..20
    std::uint8_t rd;     // bits 11..15
    std::uint8_t shamt;  // bits 6..10
    std::uint8_t funct;  // bits 0..5
    std::uint8_t isStore; // SB, SH, SWL, SW, SWR, SWC2
    std::uint8_t key;     // the interpreter's dispatch: opcode 1..63, or 0x40 + funct for opcode 0
};
static_assert(sizeof(DecodedInstruction) == 20);

inline constexpr bool isStoreOpcode(std::uint32_t op) {
    return op == 0x28 || op == 0x29 || op == 0x2A || op == 0x2B || op == 0x2E || op == 0x3A;
}

// REGIMM (any rt), J, JAL, BEQ, BNE, BLEZ, BGTZ, JR, JALR: the next
// instruction is its delay slot.
inline constexpr bool isBranchOrJump(const DecodedInstruction& in) {
    if (in.op == 0) return in.funct == 0x08 || in.funct == 0x09;
    return in.op >= 0x01 && in.op <= 0x07;
}

inline constexpr DecodedInstruction decodeInstruction(std::uint32_t pc, std::uint32_t word) {
    const std::uint32_t op = word >> 26;
    return DecodedInstruction{
        pc,
        word,
        word & 0xFFFFu,
        static_cast<std::uint8_t>(op),
        static_cast<std::uint8_t>((word >> 21) & 31),
        static_cast<std::uint8_t>((word >> 16) & 31),
        static_cast<std::uint8_t>((word >> 11) & 31),
        static_cast<std::uint8_t>((word >> 6) & 31),
        static_cast<std::uint8_t>(word & 63),
        static_cast<std::uint8_t>(isStoreOpcode(op) ? 1 : 0),
        static_cast<std::uint8_t>(op != 0 ? op : 0x40u | (word & 63)),
    };
}

} // namespace brackenfold::psx
