// A real guest program saves and loads a memory-card file through the
// kernel's file calls while the machine runs it; the kernel answers whenever
// the guest reaches one of its trap addresses.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brackenfold/psx/BiosKernel.hpp"
#include "brackenfold/psx/GuestAddressSet.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "support/GuestProgram.hpp"
#include "support/TestFiles.hpp"

namespace fs = std::filesystem;
using namespace brackenfold;

namespace {

constexpr std::uint32_t kResults = 0x8010A000;
constexpr std::uint32_t kSource = 0x80100000;
constexpr std::uint32_t kEntries = 0x80108000;

enum class Drive { Stepping, RunToStopPoints };

struct Outcome {
    psx::GuestStop stop;
    std::vector<psx::BiosCallResult> calls;
};

// Runs until the guest stops on its own, letting the kernel answer at every
// trap. Any kernel answer other than "handled" ends the run too.
Outcome drive(psx::R3000Cpu& cpu, psx::BiosKernel& kernel, Drive how) {
    Outcome out;
    psx::GuestAddressSet traps;
    traps.insertAll(psx::biosHleTrapAddresses());
    for (int pass = 0; pass < 2'000'000; ++pass) {
        const psx::BiosCallResult r = kernel.dispatch(cpu);
        if (r.status != 0) {
            out.calls.push_back(r);
            if (r.status != 1) return out;
            continue;
        }
        if (how == Drive::Stepping) {
            out.stop = cpu.step();
        } else {
            out.stop = cpu.run(65536, traps);
        }
        if (out.stop.reason != static_cast<std::uint32_t>(psx::GuestStopReason::Running)) return out;
    }
    out.stop.reason = static_cast<std::uint32_t>(psx::GuestStopReason::InstructionBudget);
    return out;
}

class KernelGuestProgramTest : public test::TempDirFixture<::testing::TestWithParam<Drive>> {};

TEST_P(KernelGuestProgramTest, SavesListsAndLoadsACardFile) {
    const fs::path cardPath = dir / "saves" / "SLUS-07193.mcr";
    std::optional<psx::MemoryCardImage> card(std::in_place, cardPath.string());
    std::vector<std::string> printed;
    psx::BiosKernel kernel([&](std::string_view s) { printed.emplace_back(s); }, nullptr, &*card);
    psx::R3000Cpu cpu;
    cpu.setBackend(GetParam() == Drive::Stepping ? psx::CpuBackend::Interpreter : psx::CpuBackend::CachedRecompiler);
    ASSERT_TRUE(test::loadGuestProgram(cpu, "kernel_card_files")) << test::guestBinaryPath("kernel_card_files");

    const Outcome outcome = drive(cpu, kernel, GetParam());
    ASSERT_EQ(outcome.stop.reason, static_cast<std::uint32_t>(psx::GuestStopReason::Breakpoint))
        << "stopped at 0x" << std::hex << outcome.stop.pc << " after " << std::dec << outcome.calls.size()
        << " kernel calls";
    for (const auto& c : outcome.calls) EXPECT_EQ(c.status, 1u) << std::hex << c.table << " " << c.function;
    ASSERT_EQ(outcome.calls.size(), 18u);
    EXPECT_EQ(outcome.calls.back(), (psx::BiosCallResult{1, 0xA0, 0x3F}));

    auto word = [&cpu](std::uint32_t index) {
        std::uint32_t w = 0;
        EXPECT_TRUE(cpu.read32(kResults + 4 * index, &w));
        return w;
    };
    const std::uint32_t expected[] = {
        0xF1000000, // event handle
        2,          // open (create)
        0,          // write
        1,          // completion after the write
        0,          // close
        kEntries,   // first file
        0,          // no second match
        2,          // open again
        0,          // read
        1,          // completion after the read
        0,          // consumed
        0,          // close
        0,          // bytes that differ
        0xFFFFFFFF, // read of a closed descriptor
        1,          // its error event
    };
    for (std::uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(word(i), expected[i]) << "result " << i;

    // The listing entry the guest received.
    std::string name;
    for (std::uint32_t i = 0; i < 20; ++i) {
        std::uint8_t c = 0;
        ASSERT_TRUE(cpu.read8(kEntries + i, &c));
        if (c == 0) break;
        name.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(name, "SAVE01");
    std::uint32_t size = 0, block = 0;
    ASSERT_TRUE(cpu.read32(kEntries + 24, &size));
    ASSERT_TRUE(cpu.read32(kEntries + 32, &block));
    EXPECT_EQ(size, 8192u);
    EXPECT_EQ(block, 1u);
    EXPECT_EQ(printed, (std::vector<std::string>{"kernel card files done"}));

    // The file on disk holds the bytes the guest wrote.
    std::ifstream in(cardPath, std::ios::binary);
    const std::vector<std::uint8_t> disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(disk.size(), 131072u);
    card.reset(); // the card is held for one user at a time
    psx::MemoryCardImage reopened(cardPath.string());
    const auto file = reopened.findFile("SAVE01");
    ASSERT_TRUE(file);
    ASSERT_EQ(file->chain, (std::vector<std::uint32_t>{1}));
    for (std::uint32_t i = 0; i < 8192; ++i) {
        std::uint8_t guestByte = 0;
        ASSERT_TRUE(cpu.read8(kSource + i, &guestByte));
        ASSERT_EQ(guestByte, static_cast<std::uint8_t>(i * 7 + 3));
        ASSERT_EQ(disk[8192 + i], guestByte) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, KernelGuestProgramTest, ::testing::Values(Drive::Stepping, Drive::RunToStopPoints),
                         [](const auto& info) { return info.param == Drive::Stepping ? "Stepping" : "RunToStopPoints"; });

} // namespace
