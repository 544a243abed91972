// The sample disc's boot executable runs on the guest machine: it calls the
// kernel's print function (A0 3Fh) with its greeting; with nothing answering
// its retail routines it then stops at the first one's `break`.

#include "DiscTestUtil.hpp"

#include "brackenfold/disc/BootExecutable.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace {

using namespace disctest;
using brackenfold::psx::GuestStopReason;

TEST(SampleProgram, PrintsItsGreetingThroughTheKernelAndStopsAtBreak) {
    const auto exe = brackenfold::disc::parsePsxExe(readFile(BRACKENFOLD_SAMPLE_EXE));
    auto cpu = std::make_unique<brackenfold::psx::R3000Cpu>();
    cpu->setBackend(brackenfold::psx::CpuBackend::Interpreter);
    cpu->loadExecutable(exe);
    brackenfold::psx::GuestAddressSet stops;
    stops.insert(0xA0);

    brackenfold::psx::GuestStop stop{};
    for (int slice = 0; slice < 100 && cpu->registers().pc != 0xA0; ++slice) {
        stop = cpu->run(10000, stops);
        ASSERT_TRUE(stop.stopReason() == GuestStopReason::Running ||
                    stop.stopReason() == GuestStopReason::InstructionBudget)
            << brackenfold::psx::guestStopReasonName(stop.reason) << " at " << std::hex << stop.pc;
    }
    ASSERT_EQ(cpu->registers().pc, 0xA0u);
    EXPECT_EQ(cpu->registers().gpr[9], 0x3Fu); // t1: the print function
    std::string text;
    for (std::uint32_t a = cpu->registers().gpr[4]; text.size() < 200; ++a) {
        std::uint8_t c = 0;
        ASSERT_TRUE(cpu->read8(a, &c));
        if (c == 0) break;
        text.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(text, "Brackenfold sample disc: hello from the guest");

    // Answer the call (return to ra) and run on to the end.
    cpu->returnFromHook();
    for (int slice = 0; slice < 100; ++slice) {
        stop = cpu->run(10000, stops);
        if (stop.stopReason() != GuestStopReason::Running && stop.stopReason() != GuestStopReason::InstructionBudget) break;
    }
    EXPECT_EQ(stop.stopReason(), GuestStopReason::Breakpoint) << brackenfold::psx::guestStopReasonName(stop.reason);
}

} // namespace
