// The sample disc's game, run on the machine with the retail hooks and the
// kernel answering its calls, by a small loop in the shape of the session's
// guest loop: stop points at the hook addresses, kernel traps and counted
// routines; guest calls for the VSync, DrawSync and sound callbacks; the
// vertical blank every 564,480 instructions; the idle-loop skip.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "brackenfold/disc/BootExecutable.hpp"
#include "brackenfold/disc/DiscImage.hpp"
#include "brackenfold/disc/RetailIdentityRoles.hpp"
#include "brackenfold/game/FreeCamera.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/game/LiveHookRefresher.hpp"
#include "brackenfold/game/RetailHooks.hpp"
#include "brackenfold/game/RetimeHooks.hpp"
#include "brackenfold/game/SwapGate.hpp"
#include "brackenfold/game/WidescreenCull.hpp"
#include "brackenfold/psx/BiosKernel.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/GuestAddressSet.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "brackenfold/psx/Spu.hpp"
#include "support/TestFiles.hpp"

namespace {

namespace fs = std::filesystem;
using brackenfold::game::HookAction;
using brackenfold::game::RetailMoviePlayRequest;
using brackenfold::psx::BiosCallStatus;
using brackenfold::psx::GuestStopReason;
using brackenfold::test::readFile;

const fs::path kSampleDir = BRACKENFOLD_SAMPLE_DIR;
constexpr std::uint32_t kStatus = 0x800D4000;  // the sample's status block
constexpr std::uint32_t kBreakHost = 0x0001000D; // `break 1`: a routine the host answers
constexpr std::uint32_t kVblankBudget = 564480;

std::uint32_t imageWord(const std::vector<std::uint8_t>& exe, std::uint32_t address) {
    const std::size_t offset = 2048 + (address - 0x80010000u);
    if (address < 0x80010000u || offset + 4 > exe.size()) return 0;
    return exe[offset] | (exe[offset + 1] << 8) | (exe[offset + 2] << 16) | (std::uint32_t{exe[offset + 3]} << 24);
}

// How the run ended.
struct RunEnd {
    GuestStopReason reason = GuestStopReason::Running;
    std::uint32_t pc = 0;
    std::uint32_t instruction = 0;
    std::optional<brackenfold::psx::BiosCallResult> kernelBoundary;
};

class SampleMachine {
public:
    explicit SampleMachine(const fs::path& cue)
        : disc_(brackenfold::disc::DiscImage::open(cue)), card_((cardFolder_ / "card.mcr").string()),
          bridge_(
              [this](bool isGp1, std::uint32_t word) {
                  if (isGp1 && (word >> 24) == 0x05) ++displayStarts;
              },
              &cpu_),
          hooks_(&disc_), kernel_([this](std::string_view text) { tty.emplace_back(text); }, {}, &card_) {
        cpu_.setBackend(brackenfold::psx::CpuBackend::Interpreter);
        const auto exe = brackenfold::disc::parsePsxExe(readFile(kSampleDir / "SLUS_071.93"));
        cpu_.loadExecutable(exe);
        bridge_.setSpuDmaSink([this](std::span<const std::uint16_t> halfwords) { spu_.dmaWrite(halfwords); });
        bridge_.setNextDevice(&spu_);
        cpu_.attachDevice(&bridge_);
        hooks_.setMoviePrepare([this](const RetailMoviePlayRequest& r) { prepared.push_back(r); });
        hooks_.setMoviePlay([this](const RetailMoviePlayRequest& r) { played.push_back(r); });
        stops_.insertAll(brackenfold::game::retailHookAddresses);
        stops_.insertAll(brackenfold::psx::biosHleTrapAddresses());
        for (std::uint32_t a : {0x8009FDECu, 0x8009FEE4u, 0x8009FF7Cu}) stops_.insert(a);
    }

    brackenfold::psx::R3000Cpu& cpu() { return cpu_; }
    // Runs also stop before the instruction at address (a run then ends
    // there when its frame count is reached).
    void stopAt(std::uint32_t address) { stops_.insert(address); }
    brackenfold::game::RetailHooks& hooks() { return hooks_; }
    const brackenfold::disc::DiscImage& disc() const { return disc_; }
    brackenfold::psx::MemoryCardImage& card() { return card_; }
    brackenfold::psx::Spu& spu() { return spu_; }

    std::uint32_t word(std::uint32_t address) {
        std::uint32_t v = 0;
        EXPECT_TRUE(cpu_.read32(address, &v)) << std::hex << address;
        return v;
    }
    std::uint32_t status(std::uint32_t offset) { return word(kStatus + offset); }

    // Runs until the guest stops, or until frames (the sample's frame count)
    // is reached, or the instruction limit is spent (the test then fails).
    // onVblank is called before each vertical blank with its number.
    RunEnd run(std::uint32_t frames, const std::function<void(std::uint64_t)>& onVblank = {}) {
        RunEnd end;
        for (std::uint64_t passes = 0; realInstructions_ < 30'000'000; ++passes) {
            auto& r = cpu_.registers();
            if (suspended_) {
                if (r.pc == brackenfold::psx::kGuestCallReturnSentinel) {
                    cpu_.flushLoadDelay();
                    r = *suspended_;
                    r.gpr[0] = 0;
                    suspended_.reset();
                    continue;
                }
            } else {
                if (status(0x04) >= frames) return end;
                if (!kernel_.pendingHandlers.empty()) {
                    const std::uint32_t h = kernel_.pendingHandlers.front();
                    kernel_.pendingHandlers.pop_front();
                    startCall(h);
                    continue;
                }
                if (!vsyncQueue_.empty()) {
                    const std::uint32_t h = vsyncQueue_.front();
                    vsyncQueue_.erase(vsyncQueue_.begin());
                    startCall(h);
                    ++vsyncCalls;
                    continue;
                }
                if (bridge_.dma2LinkedListTransfers() > drawSyncSeen_) {
                    drawSyncOwed_ += bridge_.dma2LinkedListTransfers() - drawSyncSeen_;
                    drawSyncSeen_ = bridge_.dma2LinkedListTransfers();
                }
                if (drawSyncOwed_ > 0 && r.pc == 0x80026C04 && word(0x800D51A0) != 0) {
                    --drawSyncOwed_;
                    startCall(word(0x800D51A0));
                    continue;
                }
                if (bridge_.takeDma4Pending() && word(0x800DBF18) != 0) {
                    startCall(word(0x800DBF18));
                    continue;
                }
                if (spu_.takeIrqPending() && word(0x800DBF1C) != 0) {
                    startCall(word(0x800DBF1C));
                    continue;
                }
                if (executed_ >= vblankTarget_) {
                    if (onVblank) onVblank(vblanks);
                    vblankTarget_ += kVblankBudget;
                    std::vector<std::int16_t> mix(1470);
                    spu_.render(mix);
                    EXPECT_TRUE(hooks_.onVblank(cpu_));
                    ++vblanks;
                    for (std::uint32_t slot : hooks_.callbackSlots()) {
                        if (slot != 0) vsyncQueue_.push_back(slot);
                    }
                    continue;
                }
                if (r.pc == 0x8009FDF0 && r.gpr[31] == 0x8009FDF0 && drawSyncOwed_ == 0) {
                    const std::uint64_t room = vblankTarget_ - executed_;
                    const std::uint64_t k =
                        room == 0 ? 0 : brackenfold::game::skipRetailIdleLoop(cpu_, (room - 1) / 42);
                    if (k > 0) {
                        executed_ += 42 * k;
                        skippedPasses += k;
                        continue;
                    }
                }
            }
            const auto hook = hooks_.dispatch(cpu_);
            if (hook.action == HookAction::Failed) {
                ADD_FAILURE() << "retail hook failed at 0x" << std::hex << hook.address;
                end.reason = GuestStopReason::MemoryFault;
                end.pc = hook.address;
                return end;
            }
            if (hook.action == HookAction::Handled) continue;
            const auto call = kernel_.dispatch(cpu_);
            if (call.status == static_cast<std::uint32_t>(BiosCallStatus::Handled)) continue;
            if (call.status != static_cast<std::uint32_t>(BiosCallStatus::NotATrap)) {
                end.kernelBoundary = call;
                end.pc = r.pc;
                return end;
            }
            if (r.pc == 0x8009FDEC) ++waitForLayerCalls;
            std::uint64_t budget = 65536;
            if (!suspended_) budget = std::min<std::uint64_t>(budget, vblankTarget_ - executed_);
            const auto stop = cpu_.run(budget, stops_);
            executed_ += stop.executed;
            realInstructions_ += stop.executed;
            if (stop.stopReason() != GuestStopReason::Running && stop.stopReason() != GuestStopReason::InstructionBudget) {
                end.reason = stop.stopReason();
                end.pc = stop.pc;
                end.instruction = stop.instruction;
                return end;
            }
        }
        ADD_FAILURE() << "the sample did not reach frame " << frames;
        end.reason = GuestStopReason::InstructionBudget;
        return end;
    }

    std::vector<std::string> tty;
    std::vector<RetailMoviePlayRequest> prepared, played;
    std::uint64_t displayStarts = 0;
    std::uint64_t vblanks = 0;
    std::uint64_t vsyncCalls = 0;
    std::uint64_t skippedPasses = 0;
    std::uint64_t waitForLayerCalls = 0;
    std::uint64_t realInstructions() const { return realInstructions_; }

private:
    void startCall(std::uint32_t entry) {
        suspended_ = cpu_.registers();
        cpu_.registers().gpr[29] = 0x8000FFF0;
        ASSERT_TRUE(cpu_.callGuest(entry, {}));
    }

    brackenfold::psx::R3000Cpu cpu_;
    brackenfold::disc::DiscImage disc_;
    brackenfold::test::TempDir cardFolder_; // the card, its lock file and any temporary go with it
    brackenfold::psx::MemoryCardImage card_;
    brackenfold::psx::GpuCommandBridge bridge_;
    brackenfold::psx::Spu spu_;
    brackenfold::game::RetailHooks hooks_;
    brackenfold::psx::BiosKernel kernel_;
    brackenfold::psx::GuestAddressSet stops_;
    std::optional<brackenfold::psx::CpuRegisterBlock> suspended_;
    std::vector<std::uint32_t> vsyncQueue_;
    std::uint64_t executed_ = 0, realInstructions_ = 0;
    std::uint64_t vblankTarget_ = kVblankBudget;
    std::uint64_t drawSyncSeen_ = 0, drawSyncOwed_ = 0;
};

TEST(SampleLayout, RetailAddressesAndIdentitySitesHoldTheSamplesCode) {
    const auto exe = readFile(kSampleDir / "SLUS_071.93");
    // Routines the host answers hold `break 1`; the others are the game's own
    // code, which runs on after the hook.
    const std::vector<std::uint32_t> ownCode = {0x80010D08, 0x80010E0C, 0x80010E18, 0x8005F7DC, 0x8002C178, 0x8002BBF0};
    for (std::uint32_t address : brackenfold::game::retailHookAddresses) {
        if (address == 0x80002FF0) continue; // below the executable: checked once the program runs
        const bool own = std::find(ownCode.begin(), ownCode.end(), address) != ownCode.end();
        const std::uint32_t w = imageWord(exe, address);
        if (own) {
            EXPECT_NE(w, 0u) << std::hex << address;
            EXPECT_NE(w, kBreakHost) << std::hex << address;
        } else {
            EXPECT_EQ(w, kBreakHost) << std::hex << address;
        }
    }
    // The movie player's one caller and the swap gate compare.
    EXPECT_EQ(imageWord(exe, 0x8002BD04), 0x0C000000u | ((0x80014534u & 0x0FFFFFFFu) >> 2)); // jal 0x80014534
    EXPECT_EQ(imageWord(exe, 0x800A015C), 0x2C420002u);                                       // sltiu v0, v0, 2
    for (const auto& role : brackenfold::disc::retailIdentityRoles()) {
        for (std::uint32_t i = 0; i < role.wordCount; ++i) {
            EXPECT_NE(imageWord(exe, role.address + 4 * i), 0u) << role.name << " word " << i;
        }
    }
}

TEST(SampleGame, RunsWithTheHostAnsweringItsRoutines) {
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    // Cross is held from vertical blank 20 to 40.
    const RunEnd end = m.run(40, [&](std::uint64_t vblank) {
        m.hooks().setPadButtons(vblank >= 20 && vblank < 40 ? 0xBFFF : 0xFFFF);
    });
    ASSERT_EQ(end.reason, GuestStopReason::Running) << std::hex << end.pc << " " << end.instruction;
    ASSERT_FALSE(end.kernelBoundary) << "kernel call 0x" << std::hex << end.kernelBoundary->table << " function 0x"
                                     << end.kernelBoundary->function << " from 0x" << m.cpu().registers().gpr[31]
                                     << " at frame " << std::dec << m.status(0x04);
    EXPECT_LT(m.realInstructions(), 10'000'000u);

    ASSERT_FALSE(m.tty.empty());
    EXPECT_EQ(m.tty[0], "Brackenfold sample disc: hello from the guest");
    EXPECT_EQ(m.status(0x00), 0x4D534642u);
    EXPECT_EQ(m.word(0x80002FF0), kBreakHost);

    // Its CD reads loaded its own files, byte for byte.
    struct File {
        const char* path;
        std::uint32_t slot;
    };
    for (const File& f : {File{"XC/FE_MNU.TXT", 0}, File{"XC/FE.1", 1}, File{"XC/LEVELS.DAT", 2}}) {
        const auto record = m.disc().findFile(f.path);
        const std::uint32_t base = 0x40 + 12 * f.slot;
        EXPECT_EQ(m.status(base), record.extentLba) << f.path;
        ASSERT_EQ(m.status(base + 4), record.size) << f.path;
        const std::uint32_t address = m.status(base + 8);
        std::vector<std::uint8_t> loaded(record.size);
        for (std::uint32_t i = 0; i < record.size; ++i) ASSERT_TRUE(m.cpu().read8(address + i, &loaded[i]));
        EXPECT_EQ(loaded, m.disc().readBytes(record.extentLba, record.size)) << f.path;
    }
    EXPECT_EQ(m.status(0x38), 3u); // no SCENARIO.DAT on the default disc
    EXPECT_GE(m.hooks().cdReadCalls(), 6u);
    EXPECT_EQ(m.status(0x70), 8u); // menu pages of FE_MNU.TXT
    EXPECT_GT(m.status(0x74), 20u);

    // The movie request reached the callbacks with the movie's path.
    const RetailMoviePlayRequest movie{"\\FE\\MOVIES\\SAMPLE.STR;1", 0};
    EXPECT_EQ(m.prepared, std::vector<RetailMoviePlayRequest>{movie});
    EXPECT_EQ(m.played, std::vector<RetailMoviePlayRequest>{movie});
    EXPECT_GT(m.disc().findFile("FE/MOVIES/SAMPLE.STR").size, 0u);
    EXPECT_EQ(m.status(0x2C), 1u);

    // VSync waits return and the frames flip at 30 Hz: two blanks a frame.
    EXPECT_EQ(m.status(0x04), 40u);
    EXPECT_GE(m.displayStarts, 40u);
    EXPECT_GE(m.vblanks, 78u);
    EXPECT_LE(m.vblanks, 84u);
    EXPECT_GT(m.skippedPasses, 1000u); // the idle loop was skipped
    EXPECT_GE(m.status(0x1C), 39u);    // DrawSync callbacks
    EXPECT_GE(m.status(0x28), 78u);    // the second VSync callback
    EXPECT_EQ(m.status(0x20), 1u);     // the sound upload's DMA callback
    EXPECT_EQ(m.status(0x24), 1u);     // one sound interrupt
    EXPECT_GT(m.spu().keyOnCount(), 0u);
    EXPECT_EQ(m.spu().soundRam()[0x1001], 0x04); // the uploaded sound's loop-start flag

    // The pad word reached the pad buffer and the game's mirror of it.
    EXPECT_EQ(m.word(0x800DFA30) & 0xFFFF, 0x4100u);
    EXPECT_EQ(m.status(0x0C), 0u); // Cross released again
    EXPECT_GE(m.status(0x3C), 2u); // pressed, then released

    // Game words the session reads.
    const std::uint32_t state = m.word(0x800DD668);
    EXPECT_EQ(m.word(state + 28), 0x80029C6Cu);
    const std::uint32_t world = m.word(0x800DD718);
    EXPECT_EQ(m.word(world + 56), 4u);
    EXPECT_EQ(m.word(m.word(world + 36)), 0x1001u);
    EXPECT_EQ(m.word(0x800DD808), 30u);
    const std::uint32_t ticks = m.word(m.word(0x800DD714) + 28); // the first frame is the boot state's
    EXPECT_GE(ticks, 39u);
    EXPECT_LE(ticks, 40u);
    EXPECT_EQ(m.word(m.word(0x800DD6B4) + 692), 4u);

    // The memory card save after 30 frames.
    EXPECT_EQ(m.status(0x30), 1u);
    const auto saved = m.card().findFile("BRACKENFOLD");
    ASSERT_TRUE(saved.has_value());
}

TEST(SampleGame, PadWordReachesTheGamesMirror) {
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    std::uint32_t seen = 0;
    ASSERT_EQ(m.run(10, [&](std::uint64_t vblank) { m.hooks().setPadButtons(vblank >= 6 ? 0xDFFF : 0xFFFF); }).reason, GuestStopReason::Running);
    seen = m.status(0x0C);
    EXPECT_EQ(seen, 0x2000u); // Circle, active high
    EXPECT_EQ(m.word(0x800DFA30) & 0xFFFF0000u, 0xDFFF0000u);
    EXPECT_NE(m.word(0x800DC9D8), 0u); // Circle starts the rumble
}

// The scene's steered gem (status word 0xCC: x | y << 16): 2 pixels a frame
// while a direction is held, kept within x 124..296 and y 196..224.
TEST(SampleGame, ThePadSteersTheScenesGemWithinItsBand) {
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    auto x = [&] { return static_cast<int>(m.status(0xD4) & 0xFFFF); };
    auto y = [&] { return static_cast<int>(m.status(0xD4) >> 16); };
    ASSERT_EQ(m.run(5).reason, GuestStopReason::Running);
    EXPECT_EQ(x(), 200);
    EXPECT_EQ(y(), 208);
    // Right for ten frames.
    ASSERT_EQ(m.run(15, [&](std::uint64_t) { m.hooks().setPadButtons(0xFFDF); }).reason, GuestStopReason::Running);
    EXPECT_GT(x(), 200);
    EXPECT_LE(x(), 200 + 2 * 11);
    EXPECT_EQ(x() % 2, 0);
    EXPECT_EQ(y(), 208);
    // Left for longer than the band is wide, then down: held at the edges.
    ASSERT_EQ(m.run(70, [&](std::uint64_t) { m.hooks().setPadButtons(0xFF7F); }).reason, GuestStopReason::Running);
    EXPECT_EQ(x(), 124);
    ASSERT_EQ(m.run(82, [&](std::uint64_t) { m.hooks().setPadButtons(0xFFBF); }).reason, GuestStopReason::Running);
    EXPECT_EQ(x(), 124);
    EXPECT_EQ(y(), 224);
}

TEST(SampleGame, ScenarioDiscsEndTheRunAsTheyName) {
    {
        SampleMachine m(kSampleDir / "test-break-after-90.cue");
        const RunEnd end = m.run(1000);
        EXPECT_EQ(end.reason, GuestStopReason::Breakpoint);
        EXPECT_EQ(end.instruction, 0x0002000Du); // break 2
        EXPECT_EQ(m.status(0x08), 1u);
        EXPECT_EQ(m.status(0x04), 90u);
        EXPECT_EQ(m.status(0x38), 4u); // SCENARIO.DAT was read too
    }
    {
        SampleMachine m(kSampleDir / "test-kernel-boundary-10.cue");
        const RunEnd end = m.run(1000);
        ASSERT_TRUE(end.kernelBoundary);
        EXPECT_EQ(end.kernelBoundary->status, static_cast<std::uint32_t>(BiosCallStatus::Unhandled));
        EXPECT_EQ(end.kernelBoundary->table, 0xB0u);
        EXPECT_EQ(end.kernelBoundary->function, 0x03u);
        EXPECT_EQ(m.status(0x04), 10u);
    }
}

// --- The game logic at retail addresses under the 60 Hz retiming ---------------

constexpr std::uint32_t kStateInLevel = 0x80029C6C; // the frame's logic starts here
constexpr std::uint32_t kSwapGate = 0x800A015C;

// The sample's RetimeWorld (sample/retail.h), read through the status block.
struct WorldCounters {
    std::uint32_t frames = 0, clockTicks = 0, swaps = 0;
    std::uint64_t vblanks = 0;
    std::vector<std::uint32_t> think;    // 23 rows; conveyor: its belt position
    std::vector<std::uint32_t> calls;    // the nine called routines
    std::vector<std::uint32_t> timers;   // 21 countdowns
    std::vector<std::uint32_t> perTick;  // the other logic that steps once a tick
    std::vector<std::uint32_t> perFrame; // what runs once a frame whatever the rate
};

WorldCounters readWorld(SampleMachine& m) {
    const std::uint32_t w = m.status(0xC0);
    WorldCounters c;
    c.frames = m.word(w);
    c.clockTicks = m.word(m.word(0x800DD714) + 28);
    c.swaps = m.status(0x18);
    c.vblanks = m.vblanks;
    for (std::uint32_t row = 0; row < 23; ++row) c.think.push_back(m.word(w + 0x10 + 16 * row + (row == 11 ? 4 : 0)));
    for (std::uint32_t i = 0; i < 9; ++i) c.calls.push_back(m.word(w + 0x190 + 4 * i));
    for (std::uint32_t i = 0; i < 21; ++i) c.timers.push_back(m.word(w + 0x1C0 + 16 * i));
    c.perTick = {
        m.word(w + 0x180 + 8),   // conveyor collision hold: frames held
        m.word(w + 0x340 + 8),   // Selka's retargets
        m.word(w + 0x360),       // arrow bob phase
        m.word(w + 0x370 + 8),   // fade level, stepped by 2
        m.word(w + 0x380 + 144), // stack timeline, stepped by 5
        m.word(w + 0x380 + 140), // stack hit frames
        m.word(w + 0x380 + 160), // stack sounds played
        m.word(w + 0x440 + 188), // platform position (speed 3)
        m.word(w + 0x540 + 172), // pushable free frames
    };
    c.perFrame = {c.frames, m.word(w + 0x440 + 196) /* platform think calls */};
    return c;
}

std::vector<std::uint32_t> minus(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    std::vector<std::uint32_t> d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

// The hook table as the session builds it with --retime-motion and
// --retime-clock, and the swap gate controller that switches the rate.
struct RetimeRig {
    brackenfold::game::RetimeSwitches switches;
    std::vector<brackenfold::game::GuestHook> base;
    std::vector<brackenfold::game::GuestHook> live;
    std::unique_ptr<brackenfold::game::HookTable> table = std::make_unique<brackenfold::game::HookTable>();
    std::ostringstream report;
    brackenfold::game::LiveHookRefresher refresher;
    bool highRate = false;
    std::vector<bool> pacing;
    brackenfold::game::SwapGateController gate;

    // Both retime switches, or the clock's alone (motion = false).
    explicit RetimeRig(brackenfold::psx::R3000Cpu& cpu, bool motion = true)
        : switches{motion, true}, base(brackenfold::game::buildBaseHookList(motion, true)),
          refresher(switches, cpu, base, live, *table, report),
          gate(cpu, *table, 2, refresher, highRate, [this](bool on) { pacing.push_back(on); }) {
        refresher();
        cpu.setHookTable(table.get());
    }
};

TEST(SampleRetime, AtTwiceTheRateTheLogicStepsOnceATickAndTheGateSwapsEveryBlank) {
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    m.stopAt(kStateInLevel);
    ASSERT_EQ(m.run(6).reason, GuestStopReason::Running);
    RetimeRig rig(m.cpu());
    // Every fingerprinted hook found the sample's words: all 91 are live.
    EXPECT_EQ(rig.report.str(), "retime_hooks_live=86 of 86\n");
    EXPECT_EQ(rig.table->count(), 91u);

    // The retail rate: the table is not consulted, everything steps a frame.
    WorldCounters before = readWorld(m);
    ASSERT_EQ(m.run(16).reason, GuestStopReason::Running);
    WorldCounters after = readWorld(m);
    EXPECT_EQ(after.frames - before.frames, 10u);
    EXPECT_EQ(after.clockTicks - before.clockTicks, 10u);
    EXPECT_EQ(minus(after.think, before.think), std::vector<std::uint32_t>(23, 10));
    EXPECT_EQ(minus(after.calls, before.calls), std::vector<std::uint32_t>(9, 10));
    EXPECT_EQ(minus(before.timers, after.timers), std::vector<std::uint32_t>(21, 10));
    EXPECT_EQ(minus(after.perTick, before.perTick), (std::vector<std::uint32_t>{10, 10, 10, 20, 50, 10, 10, 30, 10}));
    EXPECT_NEAR(static_cast<double>(after.vblanks - before.vblanks), 20.0, 1.0); // 30 Hz: two blanks a frame

    // Open the gate: the compare swaps at every blank, two frames make a tick.
    ASSERT_EQ(m.word(kSwapGate), 0x2C420002u);
    ASSERT_TRUE(rig.gate(true));
    EXPECT_EQ(m.word(kSwapGate), 0x2C420001u);
    EXPECT_TRUE(rig.highRate);
    EXPECT_EQ(rig.table->context.retimeMultiplier, 2u);
    EXPECT_FALSE(rig.gate(true)); // already open: the word is not the game's
    before = readWorld(m);
    ASSERT_EQ(m.run(36).reason, GuestStopReason::Running);
    after = readWorld(m);
    EXPECT_EQ(minus(after.perFrame, before.perFrame), (std::vector<std::uint32_t>{20, 20}));
    EXPECT_EQ(after.clockTicks - before.clockTicks, 10u);
    // Each think routine ran every frame but counted once a tick.
    EXPECT_EQ(minus(after.think, before.think), std::vector<std::uint32_t>(23, 10));
    EXPECT_EQ(minus(before.timers, after.timers), std::vector<std::uint32_t>(21, 10));
    EXPECT_EQ(minus(after.perTick, before.perTick), (std::vector<std::uint32_t>{10, 10, 10, 20, 50, 10, 10, 30, 10}));
    // Calls on the tick only: vram, gameplay, scene, menu pulse, uv animation;
    // the photo-mode calls (effects, hud, score, world) run every frame.
    EXPECT_EQ(minus(after.calls, before.calls), (std::vector<std::uint32_t>{10, 20, 10, 10, 20, 20, 20, 10, 10}));
    EXPECT_NEAR(static_cast<double>(after.vblanks - before.vblanks), 20.0, 1.0); // a frame every blank
    EXPECT_NEAR(static_cast<double>(after.swaps - before.swaps), 20.0, 1.0);
    // Between ticks the pushable's hold time runs down and its flag is set.
    const std::uint32_t pushable = m.status(0xC0) + 0x540;
    EXPECT_EQ(m.word(pushable + 164), 0u - 10u);
    EXPECT_EQ(m.word(pushable + 368), 4u);

    // Close it: the game's word is back and the logic steps every frame again.
    ASSERT_TRUE(rig.gate(false));
    EXPECT_EQ(m.word(kSwapGate), 0x2C420002u);
    EXPECT_FALSE(rig.highRate);
    EXPECT_EQ(rig.pacing, (std::vector<bool>{true, false}));
    before = readWorld(m);
    ASSERT_EQ(m.run(42).reason, GuestStopReason::Running);
    after = readWorld(m);
    EXPECT_EQ(minus(after.think, before.think), std::vector<std::uint32_t>(23, 6));
    EXPECT_EQ(minus(after.calls, before.calls), std::vector<std::uint32_t>(9, 6));
    EXPECT_NEAR(static_cast<double>(after.vblanks - before.vblanks), 12.0, 1.0);
    EXPECT_LT(m.realInstructions(), 25'000'000u);
}

TEST(SampleRetime, WidescreenCullingDrawsTheObjectsJustOffTheEdges) {
    using brackenfold::game::WidescreenCullStateKind;
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    m.stopAt(kStateInLevel);
    ASSERT_EQ(m.run(4).reason, GuestStopReason::Running);
    auto caveAreaIsClear = [&] {
        for (std::uint32_t a = 0x80003000; a < 0x80004000; a += 4)
            if (m.word(a) != 0) return false;
        return true;
    };
    EXPECT_TRUE(caveAreaIsClear());
    EXPECT_EQ(m.status(0xC4), 5u);
    EXPECT_EQ(brackenfold::game::classifyWidescreenCulling(m.cpu()).kind, WidescreenCullStateKind::Original);

    struct Case {
        std::uint16_t limit, visibility;
        std::uint32_t drawn;
    };
    // 597 is 16:9. The sample's objects just off the edges lie within 40 of
    // them: 14 more are drawn, and 14 blocks that each show through one
    // vertex's left-edge test alone (one a block cave: a cave that did not
    // widen leaves its block out). The visibility test's two lie 10 left and
    // 3 right of the edges, so a visibility limit of 520 reaches only one;
    // the widest limit also reaches a sphere 390 left of the screen.
    for (const Case& c : {Case{640, 640, 33}, Case{597, 597, 33}, Case{597, 520, 32}, Case{1022, 1022, 34}}) {
        SCOPED_TRACE(c.limit);
        ASSERT_TRUE(brackenfold::game::applyWidescreenCulling(m.cpu(), c.limit, c.visibility, true));
        const auto state = brackenfold::game::classifyWidescreenCulling(m.cpu());
        EXPECT_EQ(state.kind, WidescreenCullStateKind::Patched);
        EXPECT_EQ(state.limit, c.limit);
        EXPECT_FALSE(caveAreaIsClear());
        ASSERT_EQ(m.run(m.status(0x04) + 2).reason, GuestStopReason::Running);
        EXPECT_EQ(m.status(0xC4), c.drawn);
    }

    // Off again: the game's code and the 4:3 count are back.
    ASSERT_TRUE(brackenfold::game::applyWidescreenCulling(m.cpu(), 640, 640, false));
    EXPECT_EQ(brackenfold::game::classifyWidescreenCulling(m.cpu()).kind, WidescreenCullStateKind::Original);
    EXPECT_TRUE(caveAreaIsClear());
    ASSERT_EQ(m.run(m.status(0x04) + 2).reason, GuestStopReason::Running);
    EXPECT_EQ(m.status(0xC4), 5u);
}

// The ladder, ledge-latch and pole rows on the sample's routines (sample/
// ladder_routines.s): at the retail rate each steps every frame; at twice the
// rate the climb call and the pole's timeline step once a tick, the slide
// moves half a step a frame, and the latch leaves the +104 velocity standing
// on the frames between ticks.
TEST(SampleRetime, LadderLedgeAndPoleRowsStepOnceATick) {
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    m.stopAt(kStateInLevel);
    ASSERT_EQ(m.run(6).reason, GuestStopReason::Running);
    RetimeRig rig(m.cpu());
    const std::uint32_t at = m.status(0xD0);
    ASSERT_NE(at, 0u);
    struct Counts {
        std::uint32_t climbs, pole, stood;
        std::int32_t slide;
        std::uint32_t frames; // counted beside the climb's and the slide's rows
    };
    auto read = [&] {
        return Counts{m.word(at), m.word(at + 144 + 424), m.word(at + 16 + 108),
                      static_cast<std::int32_t>(m.word(at + 4)), m.word(at + 8)};
    };
    Counts before = read();
    ASSERT_EQ(m.run(16).reason, GuestStopReason::Running);
    Counts after = read();
    EXPECT_EQ(after.climbs - before.climbs, 10u);
    EXPECT_EQ(after.pole - before.pole, 10u);
    EXPECT_EQ(after.stood - before.stood, 0u);
    EXPECT_EQ(after.slide - before.slide, -640);
    EXPECT_EQ(after.frames - before.frames, 20u);

    ASSERT_TRUE(rig.gate(true));
    before = read();
    ASSERT_EQ(m.run(36).reason, GuestStopReason::Running);
    after = read();
    EXPECT_EQ(after.climbs - before.climbs, 10u);
    EXPECT_EQ(after.pole - before.pole, 10u);
    EXPECT_EQ(after.stood - before.stood, 10u);
    EXPECT_EQ(after.slide - before.slide, -640); // -32 a frame
    EXPECT_EQ(after.frames - before.frames, 40u);
    EXPECT_EQ(m.word(at + 16 + 100), 0u);
}

// The motion rows on the sample's gravity and turning routines: at twice the
// rate the gravity in use is halved (rounded half to even: 7 gives 4) and a
// turn rate divided by the multiplier, a rate that would become 0 turning by 1.
TEST(SampleRetime, GravityAndTurnRatesAreDividedAtTwiceTheRate) {
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    m.stopAt(kStateInLevel);
    ASSERT_EQ(m.run(6).reason, GuestStopReason::Running);
    RetimeRig rig(m.cpu());
    const std::uint32_t at = m.status(0xD0);
    auto read = [&] {
        return std::vector<std::int32_t>{
            static_cast<std::int32_t>(m.word(at + 592 + 8)), static_cast<std::int32_t>(m.word(at + 608)),
            static_cast<std::int32_t>(m.word(at + 960)), static_cast<std::int32_t>(m.word(at + 1312))};
    };
    auto delta = [](const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
        std::vector<std::int32_t> d(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
        return d;
    };
    // The frame counts beside the rows (the body's, each turner's); each
    // turner keeps its rate's divisor and whether the rate is negative.
    auto frames = [&] {
        return std::vector<std::int32_t>{
            static_cast<std::int32_t>(m.word(at + 592 + 12)), static_cast<std::int32_t>(m.word(at + 608 + 8)),
            static_cast<std::int32_t>(m.word(at + 960 + 8)), static_cast<std::int32_t>(m.word(at + 1312 + 8))};
    };
    auto divisorsAndSigns = [&] {
        std::vector<std::uint32_t> v;
        for (std::uint32_t t : {608u, 960u, 1312u}) {
            v.push_back(m.word(at + t + 4));
            v.push_back(m.word(at + t + 12));
        }
        return v;
    };
    std::vector<std::int32_t> before = read(), framesBefore = frames();
    ASSERT_EQ(m.run(16).reason, GuestStopReason::Running);
    EXPECT_EQ(delta(read(), before), (std::vector<std::int32_t>{70, -60, 60, 10}));
    EXPECT_EQ(delta(frames(), framesBefore), std::vector<std::int32_t>(4, 10));
    EXPECT_EQ(divisorsAndSigns(), (std::vector<std::uint32_t>{1, 1, 1, 0, 1, 0}));
    ASSERT_TRUE(rig.gate(true));
    before = read();
    framesBefore = frames();
    ASSERT_EQ(m.run(36).reason, GuestStopReason::Running);
    EXPECT_EQ(delta(read(), before), (std::vector<std::int32_t>{80, -60, 60, 20}));
    EXPECT_EQ(delta(frames(), framesBefore), std::vector<std::int32_t>(4, 20));
    EXPECT_EQ(divisorsAndSigns(), (std::vector<std::uint32_t>{2, 1, 2, 0, 2, 0}));
}

// The running player's vertical speed is stored as 0 at twice the rate; any
// other body's is stored as it is.
TEST(SampleRetime, TheRunningPlayersVerticalSpeedIsHeldAtTwiceTheRate) {
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    m.stopAt(kStateInLevel);
    ASSERT_EQ(m.run(6).reason, GuestStopReason::Running);
    RetimeRig rig(m.cpu());
    const std::uint32_t player = m.word(0x800DD6B4);
    const std::uint32_t body = m.status(0xD0) + 592;
    EXPECT_EQ(m.word(player + 104), 0u - 20u);
    EXPECT_EQ(m.word(body + 104), 0u - 20u);
    ASSERT_TRUE(rig.gate(true));
    ASSERT_EQ(m.run(10).reason, GuestStopReason::Running);
    EXPECT_EQ(m.word(player + 104), 0u);
    EXPECT_EQ(m.word(body + 104), 0u - 20u);
}

// The platform rows on the sample's platform parts (ladder_routines.s):
// counters and the bob step once a tick, the snapshot and the teeter masses
// are scaled by the multiplier, the angular velocities divided by it
// (rounded half to even: 5 gives 2, -7 gives -4).
TEST(SampleRetime, PlatformRowsFollowTheMultiplier) {
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    m.stopAt(kStateInLevel);
    ASSERT_EQ(m.run(6).reason, GuestStopReason::Running);
    RetimeRig rig(m.cpu());
    const std::uint32_t p = m.status(0xD0) + 1664;
    const std::uint32_t idle = m.status(0xD0) + 1920;
    // Counters and sums: restart counter, idle counter, counter 98, bob steps, angle x, angle z.
    auto sums = [&] {
        return std::vector<std::int32_t>{
            static_cast<std::int32_t>(m.word(p + 148)), static_cast<std::int32_t>(m.word(idle + 148)),
            static_cast<std::int32_t>(m.word(p + 152)), static_cast<std::int32_t>(m.word(p + 200)),
            static_cast<std::int32_t>(m.word(p + 16)),  static_cast<std::int32_t>(m.word(p + 28))};
    };
    // Values: mass x, mass z, the snapshot's three words.
    auto values = [&] {
        return std::vector<std::uint32_t>{m.word(p + 56), m.word(p + 60), m.word(p + 172), m.word(p + 176),
                                          m.word(p + 180)};
    };
    auto delta = [](const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
        std::vector<std::int32_t> d(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
        return d;
    };
    std::vector<std::int32_t> before = sums();
    ASSERT_EQ(m.run(16).reason, GuestStopReason::Running);
    EXPECT_EQ(delta(sums(), before), (std::vector<std::int32_t>{-10, -10, 10, 10, 50, -70}));
    EXPECT_EQ(values(), (std::vector<std::uint32_t>{3, 3, 10, 20, 30}));
    ASSERT_TRUE(rig.gate(true));
    before = sums();
    ASSERT_EQ(m.run(36).reason, GuestStopReason::Running);
    EXPECT_EQ(delta(sums(), before), (std::vector<std::int32_t>{-10, -10, 10, 10, 40, -80}));
    EXPECT_EQ(m.word(p + 156), 9u); // the step it read
    EXPECT_EQ(values(), (std::vector<std::uint32_t>{6, 6, 20, 40, 60}));
}

// The motion, obstacle, passenger and fall rows on the sample's movers
// (ladder_routines.s, set up in ladder.c). Each routine reaches its object
// through the register the game's code keeps it in (s0, s1, s8, gp) and uses
// it after the hooked instruction, so a handler that disturbed a preserved
// register would move the wrong object; each routine also has work on both
// sides of its row, so a row moved by a word loses or repeats some of it, and
// a frame count steps in the instruction right after each row's own, so a
// resume address one word early counts twice.
TEST(SampleRetime, MoversObstaclesPassengersAndFallingPlatformsFollowTheMultiplier) {
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    m.stopAt(kStateInLevel);
    ASSERT_EQ(m.run(6).reason, GuestStopReason::Running);
    RetimeRig rig(m.cpu());
    const std::uint32_t at = m.status(0xD0);
    ASSERT_NE(at, 0u);
    const std::uint32_t thing = at + 2176, overlap = at + 2304, list = at + 2320, fall = at + 5728;
    auto obstacle = [&](std::uint32_t i) { return at + 2336 + 384 * i; };
    auto passenger = [&](std::uint32_t i) { return at + 3872 + 384 * i; };
    auto bob = [&](std::uint32_t i) { return at + 6240 + 320 * i; };
    auto s = [&](std::uint32_t address) { return static_cast<std::int32_t>(m.word(address)); };
    // Sums that advance: the thing's position x, y, z, its fraction sum and
    // steps; the overlap sum and frames; full passes and each obstacle's
    // collisions; each passenger's carries; the fall's height, speed and
    // frames; each bob path's y and weight.
    auto sums = [&] {
        return std::vector<std::int32_t>{
            s(thing + 16),         s(thing + 20),         s(thing + 24),         s(thing + 28),
            s(thing + 124),        s(overlap + 4),        s(overlap + 8),        s(list + 4),
            s(obstacle(0) + 372),  s(obstacle(1) + 372),  s(obstacle(2) + 372),  s(obstacle(3) + 372),
            s(passenger(0) + 376), s(passenger(1) + 376), s(passenger(2) + 376), s(fall + 184),
            s(fall + 164),         s(fall + 188),         s(bob(0) + 208),       s(bob(0) + 216),
            s(bob(1) + 208),       s(bob(1) + 216)};
    };
    auto delta = [](const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
        std::vector<std::int32_t> d(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
        return d;
    };
    // The frame counts next to the rows: the collision pass, each passenger,
    // the fall, its speed's steps, each bob path.
    auto frames = [&] {
        return std::vector<std::int32_t>{s(list + 8),           s(passenger(0) + 380), s(passenger(1) + 380),
                                         s(passenger(2) + 380), s(fall + 192),         s(bob(0) + 228),
                                         s(bob(1) + 228)};
    };
    auto copiesAgree = [&] {
        EXPECT_EQ(m.word(bob(0) + 224), m.word(bob(0) + 208));
        EXPECT_EQ(m.word(bob(1) + 224), m.word(bob(1) + 208));
    };

    // The retail rate: everything steps every frame. The fall drops by its
    // speed s, which then grows by 4: 10 frames drop 10 s + 4 (0 + ... + 9).
    std::vector<std::int32_t> before = sums(), framesBefore = frames();
    std::int32_t speed = s(fall + 164);
    ASSERT_EQ(m.run(16).reason, GuestStopReason::Running);
    EXPECT_EQ(delta(frames(), framesBefore), std::vector<std::int32_t>(7, 10));
    EXPECT_EQ(delta(sums(), before),
              (std::vector<std::int32_t>{50, -70, 90, 10 * 0x8000,         10, 70, 10, 10, 0,  0, 0, 0,
                                         10, 10,  10, -(10 * speed + 180), 40, 10, 30, 10, 30, 10}));
    EXPECT_EQ(m.word(thing + 32), 1u);        // the rate it moved at
    EXPECT_EQ(m.word(obstacle(1) + 368), 0u); // no pass marked it
    copiesAgree();

    // Twice the rate, 20 frames (10 ticks):
    // - the thing's velocity halves, rounded half to even (5 -> 2, -7 -> -4,
    //   9 -> 4), the fraction is a whole 0x10000 between ticks;
    // - the gate is 7 / 2 - 1 = 2 a frame;
    // - the full pass runs on ticks; between them the first flagged obstacle
    //   in a colliding state (the third; the first is not flagged, the last
    //   comes later) collides alone and the flagged one in state 30 is marked;
    // - the passenger standing on the descending platform is held, the
    //   running one is carried on ticks, the rising platform's every frame;
    // - the fall speed still grows by 4 a tick, 2 a frame; a tick's two
    //   frames drop s / 2 and then (s + 2 + 9 / 2) - (s + 2 + 9 / 2) / 2,
    //   s + 3 in all for an even s: 10 s + 180 + 30;
    // - the travelling bob path holds its y between ticks, the still one moves
    //   every frame.
    ASSERT_TRUE(rig.gate(true));
    before = sums();
    framesBefore = frames();
    speed = s(fall + 164);
    ASSERT_EQ(speed % 2, 0);
    ASSERT_EQ(m.run(36).reason, GuestStopReason::Running);
    EXPECT_EQ(delta(frames(), framesBefore), std::vector<std::int32_t>(7, 20));
    EXPECT_EQ(delta(sums(), before),
              (std::vector<std::int32_t>{40, -80, 80, 10 * 0x8000 + 10 * 0x10000, 20, 40, 20, 10, 0,  0, 10, 0,
                                         0,  10,  20, -(10 * speed + 210),        40, 20, 30, 20, 60, 20}));
    EXPECT_EQ(m.word(thing + 32), 2u);
    EXPECT_EQ(m.word(obstacle(1) + 368), 8u);
    EXPECT_EQ(m.word(obstacle(2) + 368), 0u);
    copiesAgree();

    // Closed again: every frame steps as at the retail rate.
    ASSERT_TRUE(rig.gate(false));
    before = sums();
    speed = s(fall + 164);
    ASSERT_EQ(m.run(42).reason, GuestStopReason::Running);
    EXPECT_EQ(delta(sums(), before),
              (std::vector<std::int32_t>{30, -42, 54, 6 * 0x8000,        6,  42, 6,  6, 0,  0, 0, 0,
                                         6,  6,   6,  -(6 * speed + 60), 24, 6,  18, 6, 18, 6}));
}

// The front end's screens decide their own frames: on the "menu" test disc
// the title and then the option menu run before the level, each with its
// frame routine (the title_frame_decision and menu_frame_decision rows) and
// the colour pulse that runs on tick frames only.
TEST(SampleRetime, TheTitleAndTheOptionMenuDecideTheirOwnFramesAtTwiceTheRate) {
    SampleMachine m(kSampleDir / "test-menu.cue");
    ASSERT_EQ(m.run(3).reason, GuestStopReason::Running);
    RetimeRig rig(m.cpu());
    ASSERT_TRUE(rig.gate(true));
    const std::uint32_t screens = m.status(0xCC);
    ASSERT_NE(screens, 0u);
    auto title = [&] { return m.word(screens + 52); };
    auto menu = [&] { return m.word(screens + 64); };
    auto pulses = [&] { return readWorld(m).calls[7]; };

    // The title (its first 16 frames): it counts every frame, the pulse once
    // a tick; nothing of the level runs.
    std::uint32_t titleBefore = title(), pulsesBefore = pulses();
    const std::uint32_t ticksBefore = readWorld(m).clockTicks;
    ASSERT_EQ(m.run(13).reason, GuestStopReason::Running);
    EXPECT_EQ(title() - titleBefore, 10u);
    EXPECT_EQ(pulses() - pulsesBefore, 5u);
    EXPECT_EQ(menu(), 0u);
    EXPECT_EQ(readWorld(m).clockTicks, ticksBefore);

    // The option menu.
    ASSERT_EQ(m.run(20).reason, GuestStopReason::Running);
    const std::uint32_t menuBefore = menu();
    titleBefore = title();
    pulsesBefore = pulses();
    ASSERT_EQ(m.run(40).reason, GuestStopReason::Running);
    EXPECT_EQ(menu() - menuBefore, 20u);
    EXPECT_EQ(pulses() - pulsesBefore, 10u);
    EXPECT_EQ(title(), titleBefore);
}

// Rows pinned by their neighbours: each hooked site has work right beside
// it that a row one word off would skip or repeat.
// - The teeter damping leaves (tilt x 4587) >> 12 a frame at the retail rate
//   and (tilt x 2294) >> 12 at twice it; the tilt differs from frame to frame,
//   so a damping that missed its multiply would show last frame's product.
// - The two tested countdowns count their passes in word 3 from the first
//   instruction of their way out (the skip address): every frame, at both
//   rates. They start at 1000, so none restarts (word 2 notes a restart,
//   right behind the load of the restart value where a not-taken branch
//   goes on).
// - The idle platform counts its frames right after its counter's row.
TEST(SampleRetime, TiltSpeedCountdownPassesAndIdleFramesAtBothRates) {
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    m.stopAt(kStateInLevel);
    ASSERT_EQ(m.run(6).reason, GuestStopReason::Running);
    RetimeRig rig(m.cpu());
    const std::uint32_t w = m.status(0xC0);
    const std::uint32_t platform = w + 0x440;
    const std::uint32_t ttlive = w + 0x1C0 + 16 * 11, worldHold = w + 0x1C0 + 16 * 12;
    const std::uint32_t idle = m.status(0xD0) + 1920;
    auto counts = [&] {
        return std::vector<std::uint32_t>{m.word(ttlive + 12), m.word(worldHold + 12), m.word(idle + 156)};
    };
    for (const bool high : {false, true}) {
        SCOPED_TRACE(high ? "twice the rate" : "retail rate");
        if (high) {
            ASSERT_TRUE(rig.gate(true));
        }
        const std::int64_t damping = high ? 2294 : 4587;
        std::vector<std::uint32_t> before = counts();
        std::set<std::int32_t> tilts;
        for (int frame = 0; frame < 8; ++frame) {
            ASSERT_EQ(m.run(m.status(0x04) + 1).reason, GuestStopReason::Running);
            const std::int32_t tilt = static_cast<std::int32_t>(m.word(platform + 28));
            tilts.insert(tilt);
            EXPECT_EQ(static_cast<std::int32_t>(m.word(platform + 24)),
                      static_cast<std::int32_t>((tilt * damping) >> 12))
                << "tilt " << tilt;
        }
        EXPECT_EQ(tilts.size(), 8u);
        EXPECT_EQ(minus(counts(), before), std::vector<std::uint32_t>(3, 8));
        for (const std::uint32_t countdown : {ttlive, worldHold}) {
            EXPECT_GT(m.word(countdown), 900u);
            EXPECT_EQ(m.word(countdown + 8), 0u);
        }
    }
}

// The player on the pad: Right runs 8 units a frame at the retail rate; at
// twice the rate with the motion rows the step is halved, so a second covers
// the same ground, and without them (the clock's rows alone) the player runs
// twice as fast. Cross (the bindings file's "Jump") jumps (up is negative y)
// and the player lands again; past x 600 the ground ends and it falls to the
// floor at 300.
TEST(SamplePlayer, RunsJumpsAndFallsUnderThePad) {
    constexpr std::uint16_t kRight = 0xFFDF, kCross = 0xBFFF, kSquare = 0x7FFF, kNone = 0xFFFF;
    struct Case {
        const char* name;
        bool gate, motion;
        std::int32_t step;
    };
    for (const Case& c : {Case{"retail rate", false, true, 8}, Case{"twice the rate, retimed", true, true, 4},
                          Case{"twice the rate, clock rows only", true, false, 8}}) {
        SCOPED_TRACE(c.name);
        SampleMachine m(kSampleDir / "brackenfold-sample.cue");
        m.stopAt(kStateInLevel);
        ASSERT_EQ(m.run(6).reason, GuestStopReason::Running);
        RetimeRig rig(m.cpu(), c.motion);
        if (c.gate) {
            ASSERT_TRUE(rig.gate(true));
        }
        const std::uint32_t player = m.word(0x800DD6B4);
        auto px = [&] { return static_cast<std::int32_t>(m.word(player + 124)); };
        auto py = [&] { return static_cast<std::int32_t>(m.word(player + 128)); };
        std::uint16_t pad = kNone;
        auto hold = [&](std::uint64_t) { m.hooks().setPadButtons(pad); };
        ASSERT_EQ(m.run(8, hold).reason, GuestStopReason::Running);
        EXPECT_EQ(px(), 0);
        EXPECT_EQ(py(), 0);

        // Run: the pad word reaches the game a frame after it is set, so
        // count from the first frame that moved.
        pad = kRight;
        ASSERT_EQ(m.run(10, hold).reason, GuestStopReason::Running);
        const std::int32_t x0 = px();
        const std::uint32_t f0 = m.status(0x04);
        ASSERT_EQ(m.run(f0 + 20, hold).reason, GuestStopReason::Running);
        EXPECT_EQ(px() - x0, 20 * c.step);
        EXPECT_EQ(static_cast<std::int32_t>(m.word(player + 100)), 8);
        EXPECT_EQ(py(), 0);

        // Jump in place: up, then down onto the ground again.
        pad = kNone;
        ASSERT_EQ(m.run(m.status(0x04) + 2, hold).reason, GuestStopReason::Running);
        pad = kCross;
        const std::int32_t xJump = px();
        std::int32_t top = 0;
        for (int i = 0; i < 80 && (i < 4 || py() < 0); ++i) {
            ASSERT_EQ(m.run(m.status(0x04) + 1, hold).reason, GuestStopReason::Running);
            pad = kNone;
            top = std::min(top, py());
        }
        EXPECT_LT(top, -200);
        EXPECT_EQ(py(), 0);
        EXPECT_EQ(px(), xJump);
        EXPECT_EQ(m.word(player + 584), 1u); // one jump
        EXPECT_EQ(m.word(player + 588), 1u); // one landing

        // Square plays its sound only: the player stays on the ground.
        pad = kSquare;
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(m.run(m.status(0x04) + 1, hold).reason, GuestStopReason::Running);
            pad = kNone;
            EXPECT_EQ(py(), 0);
        }
        EXPECT_EQ(m.word(player + 584), 1u);

        // Off the ledge: the player falls onto the lower floor.
        pad = kRight;
        for (int i = 0; i < 400 && py() < 300; ++i)
            ASSERT_EQ(m.run(m.status(0x04) + 1, hold).reason, GuestStopReason::Running);
        EXPECT_EQ(py(), 300);
        EXPECT_GT(px(), 600);
        EXPECT_EQ(m.word(player + 588), 2u);
    }
}

// Photo mode on the sample: the host flies the sample's camera (named at
// 0x800DD734) at every vertical blank, the photo-mode hooks hold the world and
// hide the HUD while the context flags say so, and leaving gives the game its
// camera back.
TEST(SamplePhoto, FreeCameraFliesWhileTheWorldHoldsAndTheHudIsHidden) {
    using brackenfold::game::FreeCameraInput;
    SampleMachine m(kSampleDir / "brackenfold-sample.cue");
    m.stopAt(kStateInLevel);
    ASSERT_EQ(m.run(6).reason, GuestStopReason::Running);
    // Only the five photo-mode hooks, as in a run without the retime options.
    brackenfold::game::RetimeSwitches switches{false, false};
    std::vector<brackenfold::game::GuestHook> base = brackenfold::game::buildBaseHookList(false, false);
    std::vector<brackenfold::game::GuestHook> live;
    auto table = std::make_unique<brackenfold::game::HookTable>();
    std::ostringstream report;
    brackenfold::game::LiveHookRefresher refresher(switches, m.cpu(), base, live, *table, report);
    refresher();
    m.cpu().setHookTable(table.get());
    ASSERT_EQ(table->count(), 5u);

    const std::uint32_t camera = m.word(0x800DD734);
    ASSERT_EQ(m.word(camera + 8), 0x800CCCB8u);
    brackenfold::game::PhotoModeState photo;
    bool toggle = false, freeze = false;
    FreeCameraInput input;
    std::vector<std::uint8_t> toasts;
    auto step = [&](std::uint64_t) {
        const std::uint8_t t = stepPhotoMode(m.cpu(), photo, table->context, toggle, freeze, input, 60);
        if (t != 0) toasts.push_back(t);
        toggle = freeze = false;
    };
    auto z = [&] { return static_cast<std::int32_t>(m.word(camera + 36)); };

    // Enter at the next blank: frozen, HUD hidden, the game stops steering.
    toggle = true;
    ASSERT_EQ(m.run(8, step).reason, GuestStopReason::Running);
    ASSERT_TRUE(photo.camera.active());
    EXPECT_EQ(toasts, std::vector<std::uint8_t>{12});
    EXPECT_EQ(table->context.simulationFrozen, 1);
    EXPECT_EQ(table->context.hudHidden, 1);
    EXPECT_EQ(m.word(camera + 368) & 0xFFFF, 0u);
    WorldCounters before = readWorld(m);
    const std::int32_t heldZ = z();
    ASSERT_EQ(m.run(14, step).reason, GuestStopReason::Running);
    WorldCounters after = readWorld(m);
    EXPECT_EQ(after.frames - before.frames, 6u); // the sample's own frame loop goes on
    EXPECT_EQ(after.clockTicks, before.clockTicks);
    // Effects, HUD, score and world calls hold; the others go on.
    EXPECT_EQ(minus(after.calls, before.calls), (std::vector<std::uint32_t>{6, 0, 6, 6, 0, 0, 0, 6, 6}));
    EXPECT_EQ(z(), heldZ); // nobody moved the camera

    // Forward at 60 Hz: 50 units a blank along -z in all three copies.
    input.flags = FreeCameraInput::kForward;
    const std::uint64_t blanksBefore = m.vblanks;
    ASSERT_EQ(m.run(20, step).reason, GuestStopReason::Running);
    const std::int64_t blanks = static_cast<std::int64_t>(m.vblanks - blanksBefore);
    EXPECT_GT(blanks, 0);
    EXPECT_EQ(z(), heldZ - 50 * blanks);
    EXPECT_EQ(static_cast<std::int32_t>(m.word(camera + 132)), z());
    EXPECT_EQ(static_cast<std::int32_t>(m.word(camera + 212)), z());
    input.flags = 0;

    // Freeze off: the world runs, the HUD stays hidden.
    freeze = true;
    ASSERT_EQ(m.run(21, step).reason, GuestStopReason::Running);
    EXPECT_EQ(table->context.simulationFrozen, 0);
    EXPECT_EQ(table->context.hudHidden, 1);
    before = readWorld(m);
    ASSERT_EQ(m.run(27, step).reason, GuestStopReason::Running);
    after = readWorld(m);
    EXPECT_EQ(after.clockTicks - before.clockTicks, 6u);
    EXPECT_EQ(minus(after.calls, before.calls), (std::vector<std::uint32_t>{6, 6, 6, 6, 0, 6, 6, 6, 6}));

    // Leave: the game's fields are back and it steers its camera again.
    toggle = true;
    ASSERT_EQ(m.run(28, step).reason, GuestStopReason::Running);
    EXPECT_FALSE(photo.camera.active());
    EXPECT_EQ(toasts, (std::vector<std::uint8_t>{12, 16, 13}));
    EXPECT_EQ(table->context.simulationFrozen, 0);
    EXPECT_EQ(table->context.hudHidden, 0);
    EXPECT_EQ(m.word(camera + 368), 0x00020001u); // follow 1, steer 2
    EXPECT_EQ(m.word(camera + 372), 0x00C0FFEEu);
    EXPECT_EQ(m.word(camera + 472), 7u);
    before = readWorld(m);
    ASSERT_EQ(m.run(32, step).reason, GuestStopReason::Running);
    after = readWorld(m);
    EXPECT_EQ(minus(after.calls, before.calls), std::vector<std::uint32_t>(9, 4));
    EXPECT_EQ(z(), 1000 + 8 * static_cast<std::int32_t>(m.status(0x04) - 1));
}

} // namespace
