// libFuzzer target: the kernel's state reader, then card calls made with the
// descriptors and listing the state brought in.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/psx/BiosKernel.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

using namespace brackenfold;

namespace {

void callKernel(psx::BiosKernel& kernel, psx::R3000Cpu& cpu, std::uint32_t table, std::uint32_t function,
                std::uint32_t a0, std::uint32_t a1, std::uint32_t a2) {
    auto& r = cpu.registers();
    r.pc = table;
    r.gpr[9] = function;
    r.gpr[4] = a0;
    r.gpr[5] = a1;
    r.gpr[6] = a2;
    r.gpr[31] = 0x80010000;
    const psx::BiosCallResult result = kernel.dispatch(cpu);
    if (result.status == 0 || result.status > 3) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static psx::R3000Cpu cpu;
    static psx::MemoryCardImage card("");
    psx::BiosKernel kernel(nullptr, nullptr, &card);
    core::StateReader reader(data, size);
    if (!kernel.readState(reader)) {
        // A refused section leaves the kernel as constructed.
        if (kernel.gp1FollowWord != 0x1C000000 || !kernel.pendingHandlers.empty()) __builtin_trap();
        return 0;
    }
    if (kernel.directoryListing.size() > 15 || kernel.listingCursor > kernel.directoryListing.size() ||
        kernel.pendingHandlers.size() > 4096)
        __builtin_trap();

    // What was read is written back the same length.
    std::vector<std::uint8_t> again;
    kernel.writeState(again);
    if (again.size() != reader.position()) __builtin_trap();

    if (!card.createFile("FUZZ", 2) && !card.findFile("FUZZ")) __builtin_trap();
    for (std::uint32_t fd = 0; fd < 19; ++fd) {
        callKernel(kernel, cpu, 0xB0, 0x33, fd, 100, 1);       // seek
        callKernel(kernel, cpu, 0xB0, 0x34, fd, 0x80100000, 300); // read
        callKernel(kernel, cpu, 0xB0, 0x35, fd, 0x80100000, 300); // write
    }
    callKernel(kernel, cpu, 0xB0, 0x43, 0x80100000, 0, 0); // next file
    for (std::uint32_t h = 0; h < 4; ++h) callKernel(kernel, cpu, 0xB0, 0x0A, 0xF1000000 + h, 0, 0);
    kernel.deliverEvent(0xF4000001, 4);
    return 0;
}
