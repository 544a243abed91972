#pragma once

// Coprocessor 2: the fixed-point vector unit behind perspective transformation,
// lighting, depth cueing and polygon sorting. It keeps no state of its own and
// works directly on the gteData and gteControl arrays of the register block, so
// guest calls, snapshots and the CPU state section carry it for free.

#include <cstdint>

#include "brackenfold/psx/CpuRegisterBlock.hpp"

namespace brackenfold::psx {

class Gte {
public:
    explicit Gte(CpuRegisterBlock& regs);

    // Runs one command word (MIPS COP2 with bit 25 set). Returns false, with
    // nothing changed, for a function code this unit does not implement.
    bool execute(std::uint32_t commandWord);

    // What MFC2 and SWC2 see for data register reg (0..31).
    std::uint32_t readData(std::uint32_t reg);

    // What MTC2 and LWC2 do to data register reg (0..31).
    void writeData(std::uint32_t reg, std::uint32_t value);

    // CTC2: a few registers are sign-extended from 16 bits; FLAG keeps bits
    // 12..30 and recomputes its summary bit.
    static void writeControl(CpuRegisterBlock& regs, std::uint32_t reg, std::uint32_t value);

private:
    CpuRegisterBlock& regs_;
};

} // namespace brackenfold::psx
