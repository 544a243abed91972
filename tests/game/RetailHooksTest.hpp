#pragma once

// Shared pieces of the retail hook tests: a machine with the pc at a hook
// address, and small discs written by genisoimage.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brackenfold/disc/DiscImage.hpp"
#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/game/RetailHooks.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/TestFiles.hpp"

namespace hookstest {

namespace fs = std::filesystem;
using brackenfold::game::HookAction;
using brackenfold::game::HookResult;
using brackenfold::game::RetailHooks;
using brackenfold::psx::R3000Cpu;
using brackenfold::test::randomBytes;
using brackenfold::test::TempDir;
using brackenfold::test::writeFile;

enum Reg : std::uint32_t { v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, s0 = 16, s1 = 17, s2 = 18, ra = 31 };

inline constexpr std::uint32_t kCaller = 0x80020100; // an ordinary return address
inline constexpr std::uint32_t kVblankCounter = 0x800D8974;

// Puts the machine at a hook address with the given registers (everything
// else zero, no load in flight) and dispatches.
inline HookResult callHook(R3000Cpu& cpu, RetailHooks& hooks, std::uint32_t pc,
                           std::initializer_list<std::pair<Reg, std::uint32_t>> regs = {},
                           std::uint32_t returnAddress = kCaller) {
    auto& r = cpu.registers();
    for (auto& g : r.gpr) g = 0;
    r.currentLoad = {};
    r.nextLoad = {};
    r.pc = pc;
    r.npc = pc + 4;
    r.branchPc = 0;
    r.inDelaySlot = 0;
    r.gpr[ra] = returnAddress;
    for (const auto& [reg, value] : regs) r.gpr[reg] = value;
    return hooks.dispatch(cpu);
}

inline std::uint32_t word(R3000Cpu& cpu, std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(cpu.read32(address, &v)) << std::hex << address;
    return v;
}
inline std::uint8_t byte(R3000Cpu& cpu, std::uint32_t address) {
    std::uint8_t v = 0;
    EXPECT_TRUE(cpu.read8(address, &v)) << std::hex << address;
    return v;
}

// A MODE1/2048 disc written by genisoimage from the given files, with its cue
// sheet; opened through the project's reader.
class GenisoDisc {
public:
    explicit GenisoDisc(const std::map<std::string, std::vector<std::uint8_t>>& files) {
        const fs::path src = dir_ / "src";
        fs::create_directories(src);
        for (const auto& [path, bytes] : files) writeFile(src / path, bytes);
        const fs::path iso = dir_ / "image.iso";
        const std::string command = "genisoimage -quiet -V SLUS-07193 -o '" + iso.string() + "' '" +
                                    src.string() + "' 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("genisoimage failed: " + command);
        const std::string cue = "FILE \"image.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n";
        writeFile(dir_ / "image.cue", std::vector<std::uint8_t>(cue.begin(), cue.end()));
        image_.emplace(brackenfold::disc::DiscImage::open(dir_ / "image.cue"));
        isoSize_ = fs::file_size(iso);
    }
    const brackenfold::disc::DiscImage& image() const { return *image_; }
    std::uint64_t sectors() const { return isoSize_ / 2048; }
    std::uint32_t lbaOf(const std::string& path) const { return image_->findFile(path).extentLba; }

private:
    TempDir dir_;
    std::optional<brackenfold::disc::DiscImage> image_;
    std::uint64_t isoSize_ = 0;
};

// Packed decimal of 0..99.
inline std::uint8_t bcd(std::uint32_t v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

// Positions the drive at a logical sector through the game's Setloc command.
inline void setloc(R3000Cpu& cpu, RetailHooks& hooks, std::uint32_t lba) {
    const std::uint32_t sector = lba + 150;
    const std::uint32_t params = 0x80180000;
    cpu.write8(params, bcd(sector / 75 / 60));
    cpu.write8(params + 1, bcd(sector / 75 % 60));
    cpu.write8(params + 2, bcd(sector % 75));
    ASSERT_EQ(callHook(cpu, hooks, 0x800C6E50, {{a0, 2}, {a1, params}}).action, HookAction::Handled);
    ASSERT_EQ(hooks.cdLba(), lba);
}

} // namespace hookstest
