// A refused CPU state section leaves the live CPU as it was: memory,
// registers and the pending hook. (The quick load reads into a separate
// snapshot, but the section reader must not rely on its caller for that.)

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace {

using brackenfold::core::StateBytes;
using brackenfold::core::StateReader;
using brackenfold::psx::R3000Cpu;

StateBytes stateOf(const R3000Cpu& cpu) {
    StateBytes bytes;
    cpu.writeState(bytes);
    return bytes;
}

TEST(CpuStateRefusal, RefusedSectionChangesNothing) {
    R3000Cpu source;
    for (std::size_t i = 0; i < source.ram().size(); i += 4096) source.ram()[i] = 0x5A;
    source.registers().gpr[2] = 0x11111111;
    StateBytes good = stateOf(source);
    const std::size_t blockAt = good.size() - 8 - sizeof(brackenfold::psx::CpuRegisterBlock);

    StateBytes badRegister = good;
    badRegister.at(blockAt + 424) = 32; // a pending load into register 32
    struct Case {
        const char* label;
        StateBytes bytes;
    };
    const Case cases[] = {
        {"cut in the register block", StateBytes(good.begin(), good.begin() + static_cast<long>(blockAt) + 100)},
        {"cut before the last word", StateBytes(good.begin(), good.end() - 1)},
        {"pending load register out of range", badRegister},
    };
    for (const Case& c : cases) {
        R3000Cpu target;
        target.ram()[0] = 0xC3;
        target.scratchpad()[5] = 0x77;
        target.registers().gpr[2] = 0x22222222;
        target.setPendingHook(nullptr, 0x80040000, 0x80040004);
        const StateBytes before = stateOf(target);
        StateReader reader(c.bytes);
        EXPECT_FALSE(target.readState(reader)) << c.label;
        EXPECT_FALSE(reader.ok()) << c.label;
        EXPECT_TRUE(stateOf(target) == before) << c.label << ": the refused section was partly taken";
    }
}

} // namespace
