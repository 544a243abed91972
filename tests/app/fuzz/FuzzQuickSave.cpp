// libFuzzer target: the quick-save container and the machine-state payload
// reader. The input is tried as a whole file (container checks, then its
// payload) and as a bare payload, which the checksum would otherwise shield.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "brackenfold/app/FrameMailbox.hpp"
#include "brackenfold/app/GuestLoop.hpp"
#include "brackenfold/app/MachineSnapshot.hpp"
#include "brackenfold/app/QuickSave.hpp"
#include "brackenfold/core/Error.hpp"

namespace {

using namespace brackenfold;

// One machine with every component, captured once; inputs are read over it.
struct Rig {
    psx::R3000Cpu machine;
    psx::Gp0Assembler assembler;
    psx::GpuCommandBridge bridge{[](bool, std::uint32_t) {}, &machine};
    psx::Spu spu;
    game::RetailHooks retailHooks;
    psx::BiosKernel kernel{[](std::string_view) {}, {}, nullptr};
    game::HookTable hookTable;
    std::vector<game::GuestHook> liveHooks = std::vector<game::GuestHook>(8);
    app::GuestLoopState loop;
    app::PacingState pacing;
    app::Gp0PacketRecorder recorder;
    app::GpuFrame frame;
    std::unique_ptr<app::MachineSnapshot> snapshot;
    app::SnapshotLimits limits;

    Rig() {
        app::applyPacingProfile(app::defaultPacingProfile(), 1, pacing);
        app::MachineParts parts{machine, assembler, bridge, spu, retailHooks, kernel, hookTable, liveHooks,
                                loop,    pacing,    recorder, frame, nullptr, {}};
        snapshot = app::captureMachineSnapshot(parts);
        limits.vblankRates = {60, 120};
        limits.liveHookCapacity = liveHooks.size();
    }
};

void readPayload(Rig& rig, std::span<const std::uint8_t> payload) {
    try {
        app::readMachineSnapshot(payload, *rig.snapshot, rig.limits);
        (void)app::serializeMachineSnapshot(*rig.snapshot);
    } catch (const core::Error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig rig;
    const std::span<const std::uint8_t> input(data, size);
    try {
        const app::QuickSaveContainer container = app::parseQuickSave(input, "fuzz.qvrs");
        readPayload(rig, container.payload);
    } catch (const core::Error&) {
    }
    readPayload(rig, input);
    return 0;
}
