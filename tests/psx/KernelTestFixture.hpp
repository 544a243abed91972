#pragma once

// A machine with the high-level kernel, and helpers to make one kernel call
// the way a guest does: the arguments in a0..a3, the function in t1 (or the
// stub address), ra the caller's return address.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brackenfold/psx/BiosKernel.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::test {

class KernelFixture : public ::testing::Test {
protected:
    static constexpr std::uint32_t kReturnAddress = 0x80010100;
    static constexpr std::uint32_t kV0Sentinel = 0xDEADBEEF;

    explicit KernelFixture(psx::MemoryCardImage* card = nullptr)
        : kernel([this](std::string_view s) { printed.emplace_back(s); },
                 [this](bool gp1, std::uint32_t w) { gpWords.emplace_back(gp1, w); }, card) {}

    psx::CpuRegisterBlock& regs() { return cpu.registers(); }
    std::uint32_t v0() { return regs().gpr[2]; }

    // Calls table entry (0xA0, 0xB0, 0xC0) with the function in t1.
    psx::BiosCallResult call(std::uint32_t table, std::uint32_t function, std::initializer_list<std::uint32_t> args = {}) {
        regs().gpr[9] = function;
        return callAt(table, args);
    }
    // Stops at pc (a table entry or a stub) with the given arguments.
    psx::BiosCallResult callAt(std::uint32_t pc, std::initializer_list<std::uint32_t> args = {}) {
        auto& r = regs();
        unsigned i = 4;
        for (std::uint32_t a : args) r.gpr[i++] = a;
        r.gpr[2] = kV0Sentinel;
        r.gpr[31] = kReturnAddress;
        r.pc = pc;
        r.npc = pc + 4;
        return kernel.dispatch(cpu);
    }
    // A handled call: status 1 and the guest back at its caller.
    void expectAnswered(const psx::BiosCallResult& result, std::uint32_t table, std::uint32_t function) {
        EXPECT_EQ(result, (psx::BiosCallResult{1, table, function}));
        EXPECT_EQ(regs().pc, kReturnAddress);
        EXPECT_EQ(regs().npc, kReturnAddress + 4);
    }

    void putString(std::uint32_t address, std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) ASSERT_TRUE(cpu.write8(address + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(s[i])));
        ASSERT_TRUE(cpu.write8(address + static_cast<std::uint32_t>(s.size()), 0));
    }
    std::string getString(std::uint32_t address, std::size_t max = 4096) {
        std::string s;
        std::uint8_t c = 0;
        while (s.size() < max && cpu.read8(address + static_cast<std::uint32_t>(s.size()), &c) && c != 0) s.push_back(static_cast<char>(c));
        return s;
    }
    std::vector<std::uint8_t> getBytes(std::uint32_t address, std::size_t n) {
        std::vector<std::uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(cpu.read8(address + static_cast<std::uint32_t>(i), &v[i]));
        return v;
    }
    std::uint32_t word(std::uint32_t address) {
        std::uint32_t w = 0;
        EXPECT_TRUE(cpu.read32(address, &w));
        return w;
    }

    psx::R3000Cpu cpu;
    std::vector<std::string> printed;
    std::vector<std::pair<bool, std::uint32_t>> gpWords;
    psx::BiosKernel kernel;
};

} // namespace brackenfold::test
