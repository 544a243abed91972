#pragma once

// A complete second copy of the emulated console between two instructions:
// the machine, every device, the retail hooks, the kernel, the hook state and
// the guest loop's own schedule (a guest callback half-way done included).
// Quick save turns one into the state payload; quick load reads a payload
// into one, checks it whole, and only then copies it over the live machine.
// Everything here runs on the thread that runs the guest.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brackenfold/session/GpuFrame.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/game/RetailHooks.hpp"
#include "brackenfold/psx/BiosKernel.hpp"
#include "brackenfold/psx/CpuRegisterBlock.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/GuestStop.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "brackenfold/psx/Spu.hpp"

namespace brackenfold::app {

struct GuestLoopState;
class Gp0PacketRecorder;
class RequestAtomics;

// The machine without its caches: decoded blocks, code-page generations and
// execution statistics are never saved and are reset by a restore.
struct MachineCpuState {
    std::vector<std::uint8_t> ram;
    std::vector<std::uint8_t> scratchpad;
    std::vector<std::uint8_t> ioBacking;
    psx::CpuRegisterBlock registers{};
    psx::R3000MmioBus* firstDevice = nullptr;
    std::uint8_t mmioTouched = 0;
    psx::WriteWatch writeWatch;
    game::HookTable* hookTable = nullptr;
    std::optional<game::GuestHook> pendingHook; // a copy, as the CPU keeps it
    std::uint32_t pendingHookPc = 0;
    std::uint32_t pendingHookDelayPc = 0;
    psx::CpuBackend backend = psx::CpuBackend::NativeRecompiler;
};

// The guest loop's scheduler fields, in payload order and widths.
struct SchedulerFields {
    std::uint64_t vblankPeriodNs = 0;
    std::uint64_t vblankBudget = 0;
    std::uint64_t vblankTarget = 0;
    std::uint64_t vblankCount = 0;
    std::uint64_t drawSyncCompletionsSeen = 0;
    std::uint64_t drawSyncOutstanding = 0;
    std::uint32_t drawSyncCallback = 0;
    std::uint64_t lastImagePixels = 0;
    std::uint64_t lastPublishedVramGeneration = 0;
    std::uint32_t unchangedPublications = 0;
    std::uint32_t vblanksSinceDisplayStart = 0;
    std::uint32_t lastDisplayStart = 0;
    std::uint32_t liveHookCount = 0;
    std::uint8_t highRateOn = 0;
    std::uint8_t cdClampActive = 0;
    std::uint8_t displayStartPending = 0;
    std::uint8_t vblankSincePublication = 0;
};

struct MachineSnapshot {
    MachineCpuState cpu;
    psx::Gp0Assembler assembler;
    psx::GpuCommandBridge bridge;
    psx::Spu spu;
    game::RetailHooks retailHooks;
    psx::BiosKernel kernel;
    game::HookContext hookContext{};
    std::vector<game::GuestHook> liveHooks;
    SamplePacer samplePacer;
    psx::GuestStop stopRecord{};
    std::optional<psx::CpuRegisterBlock> suspendedRegisters;
    GpuPacketList framePackets;
    GpuPacketList previousFramePackets;
    std::vector<FrameSegment> segments;
    GpuPacketList pendingBatch;
    GpuFrame frame;
    std::array<GpuPacket, 5> environment;
    std::deque<std::uint32_t> vsyncQueue;
    SchedulerFields scheduler;
    std::uint8_t highRate = 0;
};

// The live objects a snapshot copies and a restore writes back; the session
// builds it over its members.
struct MachineParts {
    psx::R3000Cpu& machine;
    psx::Gp0Assembler& assembler;
    psx::GpuCommandBridge& bridge;
    psx::Spu& spu;
    game::RetailHooks& retailHooks;
    psx::BiosKernel& kernel;
    game::HookTable& hookTable;
    std::vector<game::GuestHook>& liveHooks;
    GuestLoopState& loop;
    PacingState& pacing;
    Gp0PacketRecorder& recorder;
    GpuFrame& frame;
    // Bumped by every restore; may be null where nobody watches.
    RequestAtomics* requests = nullptr;
    // Decides the live hooks again from the restored RAM and rebuilds the table.
    std::function<void()> refreshLiveHooks;
};

// What a payload may hold beyond the format's own limits: only values the
// running session could have produced are accepted.
struct SnapshotLimits {
    // The vertical-blank rates the session may be running at.
    std::vector<std::uint32_t> vblankRates{60};
    std::uint32_t guestCpuScale = 1;
    // Live hooks the loop can count (the live list's size).
    std::uint64_t liveHookCapacity = 0;
};

// The period of one vertical blank at a rate, as the pacing profile sets it.
std::uint64_t vblankPeriodForRate(std::uint32_t vblankRate);

std::unique_ptr<MachineSnapshot> captureMachineSnapshot(const MachineParts& live);
void restoreMachineSnapshot(MachineParts& live, const MachineSnapshot& snapshot);
core::StateBytes serializeMachineSnapshot(const MachineSnapshot& snapshot);
// A complete, checked snapshot or core::Error; the live machine is only read.
std::unique_ptr<MachineSnapshot> deserializeMachineSnapshot(std::span<const std::uint8_t> payload,
                                                            const MachineParts& live, const SnapshotLimits& limits);
// Reads a payload over a snapshot that already holds everything the payload
// does not carry. On core::Error the snapshot is half-read and must be dropped.
void readMachineSnapshot(std::span<const std::uint8_t> payload, MachineSnapshot& snapshot,
                         const SnapshotLimits& limits);

} // namespace brackenfold::app
