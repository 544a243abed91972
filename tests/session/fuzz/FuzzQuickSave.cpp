// libFuzzer target: the quick-save container and the machine-state payload
// reader. The first byte chooses how the rest is read: as a whole file
// (container checks, then its payload), as a bare payload (which the checksum
// would otherwise shield), or as everything after the kernel section behind a
// valid machine and component head, so that short inputs reach the hook,
// pacer, frame-building, VSync and scheduler sections (given whole, or as
// changes to a valid tail).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/GuestLoop.hpp"
#include "brackenfold/session/MachineSnapshot.hpp"
#include "brackenfold/session/QuickSave.hpp"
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
    std::vector<std::uint8_t> head; // sections 1 to 11 of the captured machine
    std::vector<std::uint8_t> tail; // sections 12 to 24 of it

    Rig() {
        app::applyPacingProfile(app::defaultPacingProfile(), 1, pacing);
        app::MachineParts parts{machine, assembler, bridge, spu, retailHooks, kernel, hookTable, liveHooks,
                                loop,    pacing,    recorder, frame, nullptr, {}};
        snapshot = app::captureMachineSnapshot(parts);
        limits.vblankRates = {60, 120};
        limits.liveHookCapacity = liveHooks.size();
        const app::MachineCpuState& cpu = snapshot->cpu;
        core::writeBytes(head, cpu.ram.data(), cpu.ram.size());
        core::writeBytes(head, cpu.scratchpad.data(), cpu.scratchpad.size());
        core::writeBytes(head, cpu.ioBacking.data(), cpu.ioBacking.size());
        psx::writeCpuRegisterBlock(head, cpu.registers);
        core::writeU32(head, 0);
        core::writeU32(head, 0);
        snapshot->assembler.writeState(head);
        snapshot->bridge.writeState(head);
        snapshot->spu.writeState(head);
        snapshot->retailHooks.writeState(head);
        snapshot->kernel.writeState(head);
        const std::vector<std::uint8_t> whole = app::serializeMachineSnapshot(*snapshot);
        tail.assign(whole.begin() + static_cast<std::ptrdiff_t>(head.size()), whole.end());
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
    // Reused from input to input: the payloads run to several MiB.
    static std::vector<std::uint8_t> payload;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        try {
            const app::QuickSaveContainer container = app::parseQuickSave(input, "fuzz.qvrs");
            readPayload(rig, container.payload);
        } catch (const core::Error&) {
        }
        break;
    case 1: readPayload(rig, input); break;
    case 2: {
        payload.assign(rig.head.begin(), rig.head.end());
        payload.insert(payload.end(), input.begin(), input.end());
        readPayload(rig, payload);
        break;
    }
    default: {
        // The valid tail with the input's bytes XORed in from an offset the
        // first two give; bytes beyond the tail lengthen it.
        if (input.size() < 2) return 0;
        const std::size_t at =
            (static_cast<std::size_t>(input[0]) | (static_cast<std::size_t>(input[1]) << 8)) % (rig.tail.size() + 1);
        payload.assign(rig.head.begin(), rig.head.end());
        payload.insert(payload.end(), rig.tail.begin(), rig.tail.end());
        const std::size_t tailAt = rig.head.size();
        for (std::size_t i = 2; i < input.size(); ++i) {
            if (at + i - 2 < rig.tail.size()) {
                payload[tailAt + at + i - 2] ^= input[i];
            } else {
                payload.push_back(input[i]);
            }
        }
        readPayload(rig, payload);
        break;
    }
    }
    return 0;
}
