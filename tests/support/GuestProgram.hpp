#pragma once

// Guest programs for tests: the raw images built from tests/<folder>/guest/*.s
// (and brackenfold_guest_program) live in BRACKENFOLD_GUEST_DIR as <name>.bin,
// linked to run at 0x80010000.
//
//   brackenfold::psx::R3000Cpu cpu;
//   ASSERT_TRUE(brackenfold::test::loadGuestProgram(cpu, "cpu_hazards"));
//   auto stop = brackenfold::test::runUntilStop(cpu);   // e.g. its final break
//
// placeCode puts a few encoded words (see MipsEncode.hpp) into guest memory.

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::test {

inline constexpr std::uint32_t kGuestLoadAddress = 0x80010000;
inline constexpr std::uint32_t kGuestStackTop = 0x801FFFF0;

inline std::string guestBinaryPath(std::string_view name) {
    return std::string(BRACKENFOLD_GUEST_DIR) + "/" + std::string(name) + ".bin";
}

// The image's bytes, or empty when it was not built.
inline std::vector<std::uint8_t> readGuestBinary(std::string_view name) {
    std::ifstream in(guestBinaryPath(name), std::ios::binary);
    if (!in) return {};
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Points pc at address (npc follows) with no branch or load in flight.
inline void setPc(psx::R3000Cpu& cpu, std::uint32_t address) {
    auto& r = cpu.registers();
    r.pc = address;
    r.npc = address + 4;
    r.branchPc = 0;
    r.inDelaySlot = 0;
}

// Places the program at address, sets pc there and sp to kGuestStackTop.
// False when the image is missing or does not fit.
inline bool loadGuestProgram(psx::R3000Cpu& cpu, std::string_view name,
                             std::uint32_t address = kGuestLoadAddress) {
    const std::vector<std::uint8_t> image = readGuestBinary(name);
    if (image.empty() || !cpu.writeBlock(address, image)) return false;
    setPc(cpu, address);
    cpu.registers().gpr[29] = kGuestStackTop;
    return true;
}

// Writes instruction words from address on (no devices, no pc change).
inline bool placeWords(psx::R3000Cpu& cpu, std::uint32_t address, std::span<const std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(words.size() * 4);
    for (std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    return cpu.writeBlock(address, bytes);
}

// Writes the words and points pc at the first one.
inline bool placeCode(psx::R3000Cpu& cpu, std::uint32_t address, std::initializer_list<std::uint32_t> words) {
    if (!placeWords(cpu, address, std::span<const std::uint32_t>(words.begin(), words.size()))) return false;
    setPc(cpu, address);
    return true;
}

// Steps until an instruction stops with a reason other than Running, and
// returns that stop; after maxSteps, a stop with reason InstructionBudget.
inline psx::GuestStop runUntilStop(psx::R3000Cpu& cpu, std::uint64_t maxSteps = 10'000'000) {
    for (std::uint64_t i = 0; i < maxSteps; ++i) {
        const psx::GuestStop stop = cpu.step();
        if (stop.reason != static_cast<std::uint32_t>(psx::GuestStopReason::Running)) return stop;
    }
    psx::GuestStop stop;
    stop.reason = static_cast<std::uint32_t>(psx::GuestStopReason::InstructionBudget);
    stop.pc = cpu.registers().pc;
    return stop;
}

} // namespace brackenfold::test
