#pragma once

// The machine side of a guest session for tests that drive the guest loop
// and publication directly: the machine, its devices, kernel and retail
// hooks, and the loop's state, owned as the session owns them.

#include <sstream>
#include <vector>

#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/FramePublication.hpp"
#include "brackenfold/session/GpuFrame.hpp"
#include "brackenfold/session/GuestAudioRing.hpp"
#include "brackenfold/session/GuestLoop.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/game/RetailHooks.hpp"
#include "brackenfold/psx/BiosKernel.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "brackenfold/psx/Spu.hpp"

namespace brackenfold::test {

struct GuestMachineRig {
    app::Options options;
    psx::R3000Cpu machine;
    app::Gp0PacketRecorder recorder;
    app::GpuFrame frame;
    app::GuestLoopState state;
    app::PublicationState publication;
    std::vector<std::int16_t> capture;
    app::GuestAudioRing ring;
    psx::Gp0Assembler assembler{[this](std::span<const std::uint32_t> p) { recorder.record(p); }};
    psx::GpuCommandBridge bridge{[this](bool isGp1, std::uint32_t word) {
                                     if (!isGp1) assembler.writeGp0(word);
                                 },
                                 &machine};
    psx::Spu spu;
    game::RetailHooks hooks;
    app::PacingState pacing;
    game::HookTable table;
    psx::MemoryCardImage card{""};
    psx::BiosKernel kernel{{}, {}, &card};
    psx::GuestAddressSet stops;
    app::FrameMailbox mailbox;
    app::RequestAtomics requests;
    app::GuestLoopCounters counters;
    std::ostringstream out, err;

    // Every device, the retail hooks and the stop points wired as the
    // session wires them, on the interpreter, paced by `profile`.
    void wireAsSession(const app::PacingProfile& profile = app::defaultPacingProfile()) {
        bridge.setSpuDmaSink([this](std::span<const std::uint16_t> h) { spu.dmaWrite(h); });
        bridge.setNextDevice(&spu);
        machine.attachDevice(&bridge);
        machine.setHookTable(&table);
        machine.setBackend(psx::CpuBackend::Interpreter);
        recorder.setAssembler(&assembler);
        stops.insertAll(game::retailHookAddresses);
        stops.insertAll(psx::biosHleTrapAddresses());
        app::applyPacingProfile(profile, 1, pacing);
        hooks.setVblankRate(pacing.retailVblankRate);
    }

    // A probe's context: no host requests, no stop request.
    app::GuestLoopContext loopContext() {
        return app::GuestLoopContext{options,     false,    machine,  stops,   bridge, assembler, spu,    kernel,
                                     hooks,       recorder, frame,    mailbox, ring,   capture,   pacing, requests,
                                     publication, state,    counters, out,     err,    {},        nullptr};
    }
};

} // namespace brackenfold::test
