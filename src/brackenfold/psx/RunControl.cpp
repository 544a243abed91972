// The CPU's outer surface besides run: host-initiated guest calls, returning
// from replaced routines, executable loading, bulk writes and the CPU's own
// state section.

#include <algorithm>
#include <cstring>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/hooks/HookTable.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::psx {

namespace {

constexpr std::uint32_t kExeHeaderSize = 2048;

// The host bytes that continue contiguously from a guest address: the
// pointer and how many bytes follow it in the same region (RAM up to the end
// of its 2 MiB mirror or of the RAM window, the scratchpad, the I/O backing).
struct HostRun {
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    bool ram = false;
    std::uint32_t ramOffset = 0;
};

HostRun hostRunAt(R3000Cpu& cpu, std::uint32_t address) {
    HostRun run;
    std::uint8_t* p = cpu.hostPointer(address);
    if (p == nullptr) return run;
    std::uint32_t physical = 0;
    R3000Cpu::translate(address, physical);
    if (physical < 0x800000u) {
        run.ram = true;
        run.ramOffset = physical & (kRamSize - 1);
        run.length = kRamSize - run.ramOffset; // to the end of this mirror
    } else if (physical >= 0x1F800000u && physical < 0x1F800000u + kScratchpadSize) {
        run.length = 0x1F800000u + kScratchpadSize - physical;
    } else {
        run.length = kIoWindowBase + kIoBackingSize - physical;
    }
    run.data = p;
    return run;
}

// Calls f(run, sourceOffset, chunkLength) for each contiguous host piece of
// [address, address + size); false when a byte has no host storage or the
// range wraps past the top of the address space.
template <typename F>
bool forEachHostRun(R3000Cpu& cpu, std::uint32_t address, std::uint64_t size, F&& f) {
    if (size == 0) return true;
    if (std::uint64_t{address} + size > 0x100000000ull) return false;
    std::uint64_t done = 0;
    while (done < size) {
        const auto a = static_cast<std::uint32_t>(address + done);
        const HostRun run = hostRunAt(cpu, a);
        if (run.data == nullptr) return false;
        const std::uint64_t chunk = std::min<std::uint64_t>(run.length, size - done);
        f(run, done, static_cast<std::uint32_t>(chunk));
        done += chunk;
    }
    return true;
}

} // namespace

bool R3000Cpu::callGuest(std::uint32_t entry, std::span<const std::uint32_t> arguments) {
    CpuRegisterBlock& r = registers_;
    const std::size_t n = arguments.size();
    const std::uint32_t sp = r.gpr[29];
    if (n > 4) {
        const std::uint64_t extra = 16 + 4 * std::uint64_t{n - 4};
        if (extra > kRamSize) return false;
        if ((sp & 3) != 0) return false;
        if ((sp & 0x1FFFFFu) > kRamSize - extra) return false;
        // The words must be storable exactly as the writes below store them,
        // and checking them must not reach a device: host storage is the
        // test (a write32 succeeds exactly where every byte has it).
        const std::uint64_t first = std::uint64_t{sp} + 16;
        const std::uint64_t last = std::uint64_t{sp} + 4 * std::uint64_t{n - 1};
        if (last + 3 > 0xFFFFFFFFull) return false;
        for (std::uint64_t a = first; a <= last; a += 4) {
            for (std::uint32_t b = 0; b < 4; ++b) {
                if (hostPointer(static_cast<std::uint32_t>(a + b)) == nullptr) return false;
            }
        }
    }
    r.currentLoad = {};
    r.nextLoad = {};
    for (std::size_t i = 0; i < 4; ++i) r.gpr[4 + i] = i < n ? arguments[i] : 0;
    for (std::size_t i = 4; i < n; ++i) {
        if (!write32(static_cast<std::uint32_t>(sp + 16 + 4 * (i - 4)), arguments[i])) return false;
    }
    r.gpr[31] = kGuestCallReturnSentinel;
    r.pc = entry;
    r.npc = entry + 4;
    r.branchPc = 0;
    r.inDelaySlot = 0;
    pendingHook_ = nullptr;
    return true;
}

void R3000Cpu::returnFromHook() {
    flushLoadDelay();
    CpuRegisterBlock& r = registers_;
    r.pc = r.gpr[31];
    r.npc = r.pc + 4;
    r.branchPc = 0;
    r.inDelaySlot = 0;
    pendingHook_ = nullptr;
}

bool R3000Cpu::writeBlock(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    // Check the whole range first so a refused block writes nothing.
    if (!forEachHostRun(*this, address, bytes.size(), [](const HostRun&, std::uint64_t, std::uint32_t) {}))
        return false;
    forEachHostRun(*this, address, bytes.size(), [&](const HostRun& run, std::uint64_t from, std::uint32_t length) {
        std::memcpy(run.data, bytes.data() + from, length);
    });
    std::uint32_t firstPhysical = 0;
    translate(address, firstPhysical);
    if (firstPhysical < 0x800000u) {
        // Every page the block covers, wrapping inside the 2 MiB, once.
        const std::uint32_t offset = firstPhysical & (kRamSize - 1);
        const std::uint64_t lastByte = std::uint64_t{offset} + bytes.size() - 1;
        const std::uint64_t pages = std::min<std::uint64_t>((lastByte >> 12) - (offset >> 12) + 1, kCodePageCount);
        for (std::uint64_t i = 0; i < pages; ++i) {
            const std::uint32_t page = static_cast<std::uint32_t>((offset >> 12) + i) & (kCodePageCount - 1);
            if (pageHasCode_[page]) {
                ++pageGeneration_[page];
                ++stats_.guest_recompiler_invalidations;
                ++codeWrites_;
            }
        }
    }
    if (writeWatch_) writeWatch_(address, static_cast<std::uint32_t>(bytes.size()), 0, registers_.pc);
    return true;
}

void R3000Cpu::loadExecutable(const disc::PsxExecutable& exe) {
    // The loader validated the header already; a record built elsewhere must
    // still not make the copy read past the file.
    if (exe.bytes.size() < kExeHeaderSize ||
        exe.bytes.size() - kExeHeaderSize < std::uint64_t{exe.textSize}) {
        throw core::Error("PS-X EXE text segment is truncated");
    }
    std::fill(ram_.begin(), ram_.end(), 0);
    std::fill(scratchpad_.begin(), scratchpad_.end(), 0);
    std::fill(ioBacking_.begin(), ioBacking_.end(), 0);
    resetCodeCaches();
    const std::span<const std::uint8_t> text(exe.bytes.data() + kExeHeaderSize, exe.textSize);
    if (!writeBlock(exe.textAddress, text)) throw core::Error("PS-X EXE text does not fit emulated RAM");
    registers_ = CpuRegisterBlock{};
    registers_.pc = exe.initialPc;
    registers_.npc = exe.initialPc + 4;
    registers_.gpr[28] = exe.initialGp;
    registers_.gpr[29] = exe.stackAddress != 0 ? exe.stackAddress + exe.stackSize : 0;
    pendingHook_ = nullptr;
}

// ---------------------------------------------------------------------------
// State section

void writeCpuRegisterBlock(core::StateBytes& out, const CpuRegisterBlock& registers) {
    core::writeBytes(out, &registers, sizeof(CpuRegisterBlock));
}

bool readCpuRegisterBlock(core::StateReader& reader, CpuRegisterBlock& out) {
    CpuRegisterBlock block{};
    if (!reader.readBytes(&block, sizeof(block))) return false;
    // The pending-load register numbers later index the 32 registers: a
    // crafted section must not reach past them.
    if (block.currentLoad.reg >= 32 || block.nextLoad.reg >= 32) {
        reader.fail();
        return false;
    }
    block.currentLoad.valid = block.currentLoad.valid != 0 ? 1 : 0;
    block.nextLoad.valid = block.nextLoad.valid != 0 ? 1 : 0;
    block.inDelaySlot = block.inDelaySlot != 0 ? 1 : 0;
    std::memset(block.pad0, 0, sizeof(block.pad0));
    for (CpuRegisterBlock::Load* load : {&block.currentLoad, &block.nextLoad}) {
        std::memset(load->padReg, 0, sizeof(load->padReg));
        std::memset(load->padValid, 0, sizeof(load->padValid));
    }
    out = block;
    return true;
}

void R3000Cpu::writeState(core::StateBytes& out) const {
    out.reserve(out.size() + kRamSize + kScratchpadSize + kIoBackingSize + sizeof(CpuRegisterBlock) + 8);
    core::writeBytes(out, ram_.data(), ram_.size());
    core::writeBytes(out, scratchpad_.data(), scratchpad_.size());
    core::writeBytes(out, ioBacking_.data(), ioBacking_.size());
    writeCpuRegisterBlock(out, registers_);
    core::writeU32(out, pendingHook_ != nullptr ? pendingHook_->pc : pendingHookPc_);
    core::writeU32(out, pendingHookDelayPc_);
}

bool R3000Cpu::readState(core::StateReader& reader) {
    // Everything after the memories is read and checked first, through a
    // copy of the cursor, so a refused section leaves the live CPU untouched
    // without a second copy of the memories.
    core::StateReader ahead = reader;
    CpuRegisterBlock registers{};
    std::uint32_t hookPc = 0;
    std::uint32_t delayPc = 0;
    if (!ahead.skip(ram_.size() + scratchpad_.size() + ioBacking_.size()) || !readCpuRegisterBlock(ahead, registers) ||
        !ahead.readU32(hookPc) || !ahead.readU32(delayPc)) {
        reader.fail();
        return false;
    }
    pendingHook_ = nullptr;
    // Copied into the existing storage: compiled code may hold its address.
    reader.readBytes(ram_.data(), ram_.size());
    reader.readBytes(scratchpad_.data(), scratchpad_.size());
    reader.readBytes(ioBacking_.data(), ioBacking_.size());
    reader = ahead;
    registers_ = registers;
    pendingHookPc_ = hookPc;
    pendingHookDelayPc_ = delayPc;
    resetCodeCaches();
    return true;
}

} // namespace brackenfold::psx
