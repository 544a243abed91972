#pragma once

// A machine with a hook table for retime and patch tests: guest routines are
// placed as encoded words, called as guest functions and run by the
// interpreter until they return.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"
#include "support/MipsEncode.hpp"

namespace retime_test {

using brackenfold::game::GuestHook;
using brackenfold::game::HookTable;
using brackenfold::psx::R3000Cpu;

inline constexpr std::uint32_t kStackTop = 0x801FFF00;

struct Rig {
    std::unique_ptr<R3000Cpu> cpu = std::make_unique<R3000Cpu>();
    HookTable table;
    std::vector<GuestHook> hooks;

    Rig() {
        cpu->setBackend(brackenfold::psx::CpuBackend::Interpreter);
        cpu->registers().gpr[mips::sp] = kStackTop;
    }

    void place(std::uint32_t address, std::initializer_list<std::uint32_t> words) {
        ASSERT_TRUE(brackenfold::test::placeWords(*cpu, address,
                                                  std::span<const std::uint32_t>(words.begin(), words.size())));
    }
    void poke(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(cpu->write32(address, value)); }
    std::uint32_t peek(std::uint32_t address) {
        std::uint32_t v = 0;
        EXPECT_TRUE(cpu->read32(address, &v));
        return v;
    }

    // Installs the hooks and sets the rate: multiplier 0 leaves the table
    // inactive (the unhooked game).
    void install(std::vector<GuestHook> list, std::uint32_t multiplier) {
        hooks = std::move(list);
        brackenfold::game::sortGuestHookRecords(hooks);
        table.rebuild(hooks);
        table.context = {};
        table.context.retimeMultiplier = multiplier;
        table.highRate = multiplier != 0 ? 1 : 0;
        cpu->setHookTable(&table);
    }

    // Calls a guest routine and steps until it returns; false on a stop.
    bool call(std::uint32_t entry, std::initializer_list<std::uint32_t> args = {}) {
        const std::vector<std::uint32_t> a(args);
        if (!cpu->callGuest(entry, a)) return false;
        for (int i = 0; i < 100000; ++i) {
            if (cpu->registers().pc == brackenfold::psx::kGuestCallReturnSentinel) return true;
            const auto stop = cpu->step();
            if (stop.reason != static_cast<std::uint32_t>(brackenfold::psx::GuestStopReason::Running)) {
                ADD_FAILURE() << "guest stopped with reason " << stop.reason << " at 0x" << std::hex << stop.pc;
                return false;
            }
        }
        ADD_FAILURE() << "guest routine did not return";
        return false;
    }

    std::uint32_t& reg(std::uint32_t r) { return cpu->registers().gpr[r]; }
};

} // namespace retime_test
