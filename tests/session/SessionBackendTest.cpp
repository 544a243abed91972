// The three CPU back-ends on the sample disc, through the whole session: at
// the same budget they must leave the same machine (RAM, registers), the same
// VRAM, the same captured audio and the same end-of-run report apart from the
// back-end's own counters; and the compiler's counters show it really ran.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ShellTestSupport.hpp"
#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Session.hpp"

#ifdef BRACKENFOLD_SAMPLE_CUE

namespace {

using namespace brackenfold;

using shelltest::sampleGame;

std::uint64_t fnv1a(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

struct Outcome {
    std::string machineRows; // the report without the back-end's own counters
    std::string counterRows; // its statistics and the two fallback lines
    std::uint64_t vramHash = 0;
    std::uint64_t ramHash = 0;
    std::vector<std::uint8_t> registers;
    std::vector<std::int16_t> audio;
    psx::CpuStatistics statistics;
};

bool isCounterRow(const std::string& line) {
    return line.rfind("guest_recompiler_blocks=", 0) == 0 || line.rfind("guest_native_fallback_opcodes=", 0) == 0 ||
           line.rfind("guest_native_fallback_functions=", 0) == 0;
}

enum class Backend { Interpreter, Cached, Native };

Outcome runSample(const std::filesystem::path& root, Backend backend, std::uint32_t rate, std::uint64_t budget) {
    app::Options o;
    o.probe_guest = true;
    o.data_root = root;
    o.guest_budget = budget;
    o.interpreter_cpu = backend == Backend::Interpreter;
    o.cached_recompiler_cpu = backend == Backend::Cached;
    o.guest_update_rate = rate;
    o.retime_motion = rate > 30;
    o.retime_clock = rate > 30;
    o.audio_capture = root / "capture.wav";
    o.audio_capture_set = true;
    std::ostringstream out, err;
    app::GuestSession session(o, &sampleGame().disc, sampleGame().executable, out, err);
    session.runGuest();
    EXPECT_FALSE(session.guestFailed());
    std::ostringstream report;
    session.printReport(report);
    Outcome result;
    std::istringstream lines(report.str());
    std::string line;
    while (std::getline(lines, line)) (isCounterRow(line) ? result.counterRows : result.machineRows) += line + "\n";
    const auto vram = session.assembler().vramSpan();
    result.vramHash = fnv1a(vram.data(), vram.size_bytes());
    result.ramHash = fnv1a(session.machine().ram().data(), session.machine().ram().size());
    const auto* regs = reinterpret_cast<const std::uint8_t*>(&session.machine().registers());
    result.registers.assign(regs, regs + sizeof(psx::CpuRegisterBlock));
    result.audio = session.audioCapture();
    result.statistics = session.machine().statistics();
    return result;
}

TEST(SessionBackendTest, EveryBackendLeavesTheSameMachineVramAudioAndReport) {
    shelltest::TempDir temp;
    // The default rate, and the high rate where the hook table is consulted
    // before instructions and native regions must keep out of hooked code.
    for (const std::uint32_t rate : {30u, 60u}) {
        SCOPED_TRACE(rate);
        const std::uint64_t budget = 30'000'000;
        const Outcome interpreter = runSample(temp.path(), Backend::Interpreter, rate, budget);
        const Outcome cached = runSample(temp.path(), Backend::Cached, rate, budget);
        const Outcome native = runSample(temp.path(), Backend::Native, rate, budget);
        for (const Outcome* other : {&cached, &native}) {
            EXPECT_EQ(other->machineRows, interpreter.machineRows);
            EXPECT_EQ(other->vramHash, interpreter.vramHash);
            EXPECT_EQ(other->ramHash, interpreter.ramHash);
            EXPECT_EQ(other->registers, interpreter.registers);
            EXPECT_TRUE(other->audio == interpreter.audio);
        }
        EXPECT_FALSE(interpreter.audio.empty());
        EXPECT_NE(interpreter.machineRows.find("guest_stop=instruction budget"), std::string::npos);
        // The interpreter builds no blocks; the cached back-end builds and
        // walks them; the compiler runs most of the program natively.
        EXPECT_EQ(interpreter.statistics.guest_recompiler_blocks, 0u);
        EXPECT_GT(cached.statistics.guest_recompiler_blocks, 0u);
        EXPECT_GT(cached.statistics.guest_recompiler_instructions, budget / 4); // the rest is idle skip
        EXPECT_EQ(cached.statistics.guest_native_instructions, 0u);
        const psx::CpuStatistics& s = native.statistics;
        EXPECT_GT(s.guest_native_blocks, 10u);
        EXPECT_GT(s.guest_native_regions, s.guest_native_blocks);
        EXPECT_GT(s.guest_native_instructions, budget / 4);
        EXPECT_GT(s.guest_native_stores, 0u);
        EXPECT_GT(s.guest_native_control_flows, 0u);
        std::uint64_t fallbacks = 0;
        for (std::uint64_t n : s.fallbackOpcodes) fallbacks += n;
        EXPECT_GT(fallbacks, 0u);
        EXPECT_NE(native.counterRows.find("guest_native_fallback_opcodes=0:"), std::string::npos) << native.counterRows;
    }
}

} // namespace

#endif
