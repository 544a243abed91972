/*
 * Fixes the byte layout of the CPU's registers and its loads in flight as one 448-byte record: the
 * struct lists the fields in order with its padding spelled out, and the assertions stop the build
 * when a checked offset moves.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace brackenfold::psx {


// All architectural state as one plain record. Guest calls, snapshots and the
// CPU state section copy it whole, so its layout is binding.
struct CpuRegisterBlock {
    // Indexed by MIPS register number, so a0 is gpr[4].
    std::uint32_t gpr[32];
    std::uint32_t gteData[32];
    std::uint32_t gteControl[32];
    std::uint32_t sr;
    std::uint32_t cause;
    std::uint32_t epc;
    std::uint32_t badVaddr;
    std::uint32_t hi;
    std::uint32_t lo;
    std::uint32_t pc;
    std::uint32_t npc;
    std::uint32_t branchPc;
    std::uint8_t inDelaySlot;
    // Brings the offset from 421 to 424, the 4-byte boundary the loads need. Naming the gap makes
    // these bytes members that can be set.
    std::uint8_t pad0[3];
    // A loaded value and its target register, 12 bytes with padding. Keeping loads here lets a
    // copy taken inside a load delay preserve them.
    struct Load {
        std::uint8_t reg;
        std::uint8_t padReg[3];
        std::uint32_t value;
        std::uint8_t valid;
        std::uint8_t padValid[3];
    };
    Load currentLoad;
    Load nextLoad;
};

static_assert(sizeof(CpuRegisterBlock) == 448);
static_assert(offsetof(CpuRegisterBlock, gpr) == 0);
static_assert(offsetof(CpuRegisterBlock, gteData) == 128);
static_assert(offsetof(CpuRegisterBlock, gteControl) == 256);
static_assert(offsetof(CpuRegisterBlock, sr) == 384);
static_assert(offsetof(CpuRegisterBlock, cause) == 388);
static_assert(offsetof(CpuRegisterBlock, epc) == 392);
static_assert(offsetof(CpuRegisterBlock, badVaddr) == 396);
static_assert(offsetof(CpuRegisterBlock, hi) == 400);
static_assert(offsetof(CpuRegisterBlock, lo) == 404);
static_assert(offsetof(CpuRegisterBlock, pc) == 408);
static_assert(offsetof(CpuRegisterBlock, npc) == 412);
static_assert(offsetof(CpuRegisterBlock, branchPc) == 416);
static_assert(offsetof(CpuRegisterBlock, inDelaySlot) == 420);
// The two offsets are added because the loads are nested: 424 + 4 = 428 for the value.
static_assert(offsetof(CpuRegisterBlock, currentLoad) + offsetof(CpuRegisterBlock::Load, reg) == 424);
static_assert(offsetof(CpuRegisterBlock, currentLoad) + offsetof(CpuRegisterBlock::Load, value) == 428);
static_assert(offsetof(CpuRegisterBlock, currentLoad) + offsetof(CpuRegisterBlock::Load, valid) == 432);
static_assert(offsetof(CpuRegisterBlock, nextLoad) + offsetof(CpuRegisterBlock::Load, reg) == 436);
static_assert(offsetof(CpuRegisterBlock, nextLoad) + offsetof(CpuRegisterBlock::Load, value) == 440);
static_assert(offsetof(CpuRegisterBlock, nextLoad) + offsetof(CpuRegisterBlock::Load, valid) == 444);

} // namespace brackenfold::psx
