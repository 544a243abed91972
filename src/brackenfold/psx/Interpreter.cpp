// The R3000A interpreter: one guest instruction at a time, with the load and
// branch delay slots, the few COP0 registers the game uses, the GTE glue and
// the retail-hook entry. Faults end the instruction with a GuestStop reason;
// nothing here raises a guest exception except a pending interrupt.

#include <bit>
#include <cstring>

#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/psx/Gte.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::psx {

static_assert(std::endian::native == std::endian::little, "guest RAM is accessed as host words");

namespace {

constexpr std::uint32_t kRunning = static_cast<std::uint32_t>(GuestStopReason::Running);

inline std::uint32_t signExtend16(std::uint32_t v) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(v & 0xFFFF)));
}
inline std::uint32_t signExtend8(std::uint32_t v) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v & 0xFF)));
}

// RAM offset behind a guest address (any mirror, any segment that reaches
// RAM), or false.
inline bool ramOffsetOf(std::uint32_t address, std::uint32_t& offset) {
    std::uint32_t physical = address;
    if (address >= 0x80000000u) {
        if (address >= 0xC0000000u) return false;
        physical = address & 0x1FFFFFFFu;
    }
    if (physical >= 0x800000u) return false;
    offset = physical & (kRamSize - 1);
    return true;
}

inline GuestStop makeStop(GuestStopReason reason, std::uint64_t executed, std::uint32_t pc,
                          std::uint32_t instruction) {
    GuestStop s;
    s.reason = static_cast<std::uint32_t>(reason);
    s.executed = executed;
    s.pc = pc;
    s.instruction = instruction;
    return s;
}

} // namespace

// ---------------------------------------------------------------------------
// Load-delay pipeline

inline void R3000Cpu::retireInline() {
    CpuRegisterBlock& r = registers_;
    if (r.currentLoad.valid) r.gpr[r.currentLoad.reg & 31] = r.currentLoad.value;
    r.currentLoad.reg = r.nextLoad.reg;
    r.currentLoad.value = r.nextLoad.value;
    r.currentLoad.valid = r.nextLoad.valid;
    r.nextLoad.reg = 0;
    r.nextLoad.value = 0;
    r.nextLoad.valid = 0;
    r.gpr[0] = 0;
}

void R3000Cpu::retireLoadDelay() { retireInline(); }

void R3000Cpu::flushLoadDelay() {
    retireInline();
    retireInline();
    CpuRegisterBlock& r = registers_;
    r.currentLoad.reg = 0;
    r.currentLoad.value = 0;
    r.currentLoad.valid = 0;
    r.nextLoad.reg = 0;
    r.nextLoad.value = 0;
    r.nextLoad.valid = 0;
}

// ---------------------------------------------------------------------------
// Memory fast paths: RAM straight from the vector, everything else through
// the bus accessors.

inline bool R3000Cpu::loadWordFast(std::uint32_t address, std::uint32_t& out) {
    std::uint32_t offset = 0;
    if (ramOffsetOf(address, offset)) [[likely]] {
        std::memcpy(&out, ram_.data() + offset, 4);
        return true;
    }
    return read32(address, &out);
}

inline bool R3000Cpu::storeWordFast(std::uint32_t address, std::uint32_t value) {
    std::uint32_t offset = 0;
    if (ramOffsetOf(address, offset)) [[likely]] {
        std::memcpy(ram_.data() + offset, &value, 4);
        if (pageHasCode_[offset >> 12]) noteRamWrite(offset, 4);
        if (writeWatch_) writeWatch_(address, 4, value, registers_.pc);
        return true;
    }
    return write32(address, value);
}

// ---------------------------------------------------------------------------
// Before each instruction: interrupts and hooks.

inline bool R3000Cpu::takeInterrupt(GuestStop& out) {
    CpuRegisterBlock& r = registers_;
    const std::uint32_t interrupted = r.pc;
    r.cause &= 0x7FFFFF83u; // exception code 0 (interrupt), BD clear
    if (r.inDelaySlot) {
        r.epc = r.branchPc;
        r.cause |= 0x80000000u;
    } else {
        r.epc = r.pc;
    }
    r.sr = (r.sr & ~0x3Fu) | ((r.sr << 2) & 0x3Fu);
    flushLoadDelay();
    r.pc = (r.sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
    r.npc = r.pc + 4;
    r.branchPc = 0;
    r.inDelaySlot = 0;
    out = makeStop(GuestStopReason::Running, 0, interrupted, 0);
    return false;
}

bool R3000Cpu::enterHook(const game::GuestHook* hook, GuestStop& out) {
    CpuRegisterBlock& r = registers_;
    // The hooked instruction is skipped but still advances the load pipeline;
    // the one after it runs next as though it were a branch delay slot.
    retireInline();
    r.branchPc = r.pc;
    r.pc = hook->pc + 4;
    r.npc = hook->pc + 8;
    r.inDelaySlot = 1;
    pendingHook_ = hook;
    pendingHookPc_ = hook->pc;
    pendingHookDelayPc_ = hook->pc + 4;
    out = makeStop(GuestStopReason::Running, 1, hook->pc, 0);
    return false;
}

[[gnu::always_inline]] inline bool R3000Cpu::preStepInline(GuestStop& out) {
    CpuRegisterBlock& r = registers_;
    if (pendingHook_ != nullptr && r.pc != pendingHookDelayPc_) [[unlikely]] {
        pendingHook_ = nullptr;
        pendingHookPc_ = 0;
    }
    if ((r.sr & 1u) && (r.sr & r.cause & 0xFF00u)) [[unlikely]]
        return takeInterrupt(out);
    if (pendingHook_ != nullptr) [[unlikely]]
        return true;
    if (hookTable_ != nullptr && hookTable_->active()) [[unlikely]] {
        // Nearly always a miss: one bit test on the table's RAM bitmap.
        const game::GuestHook* hook = hookTable_->find(r.pc);
        if (hook != nullptr) [[unlikely]]
            return enterHook(hook, out);
    }
    return true;
}

bool R3000Cpu::preStep(GuestStop& out) { return preStepInline(out); }

// After a hook's delay slot: the handler decides where the game goes on.
inline void R3000Cpu::finishHook() {
    const game::GuestHook* hook = pendingHook_;
    pendingHook_ = nullptr;
    pendingHookPc_ = 0;
    CpuRegisterBlock& r = registers_;
    std::uint32_t next = hook->resumePc;
    if (hook->handler != nullptr) {
        game::HookContext* context = hookTable_ != nullptr ? &hookTable_->context : nullptr;
        next = hook->handler(&r, context, *this, hook->resumePc, hook->data);
    }
    r.pc = next;
    r.npc = next + 4;
    r.branchPc = 0;
    r.inDelaySlot = 0;
}

// ---------------------------------------------------------------------------
// One instruction

[[gnu::always_inline]] inline GuestStop R3000Cpu::executeInline(const DecodedInstruction& d) {
    CpuRegisterBlock& r = registers_;
    const std::uint32_t s = r.gpr[d.rs];
    const std::uint32_t t = r.gpr[d.rt];
    r.inDelaySlot = 0;
    r.pc = r.npc;
    r.npc += 4;

    GuestStopReason fault = GuestStopReason::Running;

    // A direct register write supersedes a load still in flight into it.
    auto setReg = [&r](std::uint32_t reg, std::uint32_t value) {
        if (reg == 0) return;
        r.gpr[reg] = value;
        if (r.currentLoad.reg == reg) r.currentLoad.valid = 0;
    };
    // Loads land after the following instruction.
    auto delayedLoad = [&r](std::uint32_t reg, std::uint32_t value) {
        if (reg == 0) return;
        if (r.currentLoad.reg == reg) r.currentLoad.valid = 0;
        r.nextLoad.reg = static_cast<std::uint8_t>(reg);
        r.nextLoad.value = value;
        r.nextLoad.valid = 1;
    };
    auto branch = [&r, &d](bool taken, std::uint32_t target) {
        r.branchPc = d.pc;
        r.inDelaySlot = 1;
        if (taken) r.npc = target;
    };
    const std::uint32_t imm = signExtend16(d.imm16);
    const std::uint32_t branchTarget = d.pc + 4 + (imm << 2);
    const std::uint32_t address = s + imm;

#define BF_FAULT(reason)        \
    do {                        \
        fault = (reason);       \
        goto faulted;           \
    } while (0)

    switch (d.op) {
    case 0x00: // SPECIAL
        switch (d.funct) {
        case 0x00: setReg(d.rd, t << d.shamt); break;
        case 0x02: setReg(d.rd, t >> d.shamt); break;
        case 0x03: setReg(d.rd, static_cast<std::uint32_t>(static_cast<std::int32_t>(t) >> d.shamt)); break;
        case 0x04: setReg(d.rd, t << (s & 31)); break;
        case 0x06: setReg(d.rd, t >> (s & 31)); break;
        case 0x07: setReg(d.rd, static_cast<std::uint32_t>(static_cast<std::int32_t>(t) >> (s & 31))); break;
        case 0x08: branch(true, s); break;
        case 0x09:
            branch(true, s);
            setReg(d.rd, d.pc + 8);
            break;
        case 0x0C: BF_FAULT(GuestStopReason::Syscall);
        case 0x0D: BF_FAULT(GuestStopReason::Breakpoint);
        case 0x10: setReg(d.rd, r.hi); break;
        case 0x11: r.hi = s; break;
        case 0x12: setReg(d.rd, r.lo); break;
        case 0x13: r.lo = s; break;
        case 0x18: {
            const std::int64_t p = static_cast<std::int64_t>(static_cast<std::int32_t>(s)) *
                                   static_cast<std::int64_t>(static_cast<std::int32_t>(t));
            const auto u = static_cast<std::uint64_t>(p);
            r.lo = static_cast<std::uint32_t>(u);
            r.hi = static_cast<std::uint32_t>(u >> 32);
            break;
        }
        case 0x19: {
            const std::uint64_t p = static_cast<std::uint64_t>(s) * static_cast<std::uint64_t>(t);
            r.lo = static_cast<std::uint32_t>(p);
            r.hi = static_cast<std::uint32_t>(p >> 32);
            break;
        }
        case 0x1A: {
            const auto n = static_cast<std::int32_t>(s);
            const auto m = static_cast<std::int32_t>(t);
            if (m == 0) {
                r.hi = s;
                r.lo = n < 0 ? 1u : 0xFFFFFFFFu;
            } else if (s == 0x80000000u && m == -1) {
                r.hi = 0;
                r.lo = 0x80000000u;
            } else {
                r.lo = static_cast<std::uint32_t>(n / m);
                r.hi = static_cast<std::uint32_t>(n % m);
            }
            break;
        }
        case 0x1B:
            if (t == 0) {
                r.hi = s;
                r.lo = 0xFFFFFFFFu;
            } else {
                r.lo = s / t;
                r.hi = s % t;
            }
            break;
        case 0x20: case 0x22: {
            const std::int64_t a = static_cast<std::int32_t>(s);
            const std::int64_t b = static_cast<std::int32_t>(t);
            const std::int64_t v = d.funct == 0x20 ? a + b : a - b;
            if (v < INT32_MIN || v > INT32_MAX) BF_FAULT(GuestStopReason::ArithmeticOverflow);
            setReg(d.rd, static_cast<std::uint32_t>(v));
            break;
        }
        case 0x21: setReg(d.rd, s + t); break;
        case 0x23: setReg(d.rd, s - t); break;
        case 0x24: setReg(d.rd, s & t); break;
        case 0x25: setReg(d.rd, s | t); break;
        case 0x26: setReg(d.rd, s ^ t); break;
        case 0x27: setReg(d.rd, ~(s | t)); break;
        case 0x2A: setReg(d.rd, static_cast<std::int32_t>(s) < static_cast<std::int32_t>(t) ? 1u : 0u); break;
        case 0x2B: setReg(d.rd, s < t ? 1u : 0u); break;
        default: BF_FAULT(GuestStopReason::UnsupportedInstruction);
        }
        break;

    case 0x01: { // REGIMM
        const bool negative = static_cast<std::int32_t>(s) < 0;
        switch (d.rt) {
        case 0x00: branch(negative, branchTarget); break;
        case 0x01: branch(!negative, branchTarget); break;
        case 0x10:
            branch(negative, branchTarget);
            setReg(31, d.pc + 8);
            break;
        case 0x11:
            branch(!negative, branchTarget);
            setReg(31, d.pc + 8);
            break;
        default: BF_FAULT(GuestStopReason::UnsupportedInstruction);
        }
        break;
    }
    case 0x02: branch(true, ((d.word & 0x03FFFFFFu) << 2) | (r.pc & 0xF0000000u)); break;
    case 0x03:
        branch(true, ((d.word & 0x03FFFFFFu) << 2) | (r.pc & 0xF0000000u));
        setReg(31, d.pc + 8);
        break;
    case 0x04: branch(s == t, branchTarget); break;
    case 0x05: branch(s != t, branchTarget); break;
    case 0x06: branch(static_cast<std::int32_t>(s) <= 0, branchTarget); break;
    case 0x07: branch(static_cast<std::int32_t>(s) > 0, branchTarget); break;
    case 0x08: {
        const std::int64_t v = static_cast<std::int64_t>(static_cast<std::int32_t>(s)) +
                               static_cast<std::int64_t>(static_cast<std::int32_t>(imm));
        if (v < INT32_MIN || v > INT32_MAX) BF_FAULT(GuestStopReason::ArithmeticOverflow);
        setReg(d.rt, static_cast<std::uint32_t>(v));
        break;
    }
    case 0x09: setReg(d.rt, s + imm); break;
    case 0x0A: setReg(d.rt, static_cast<std::int32_t>(s) < static_cast<std::int32_t>(imm) ? 1u : 0u); break;
    case 0x0B: setReg(d.rt, s < imm ? 1u : 0u); break;
    case 0x0C: setReg(d.rt, s & d.imm16); break;
    case 0x0D: setReg(d.rt, s | d.imm16); break;
    case 0x0E: setReg(d.rt, s ^ d.imm16); break;
    case 0x0F: setReg(d.rt, d.imm16 << 16); break;

    case 0x10: // COP0
        if (d.word == 0x42000010u) { // RFE
            r.sr = (r.sr & ~0xFu) | ((r.sr >> 2) & 0xFu);
            break;
        }
        if (d.word & 0x7FFu) BF_FAULT(GuestStopReason::UnsupportedInstruction);
        if (d.rs == 0) { // MFC0
            std::uint32_t value = 0;
            switch (d.rd) {
            case 8: value = r.badVaddr; break;
            case 12: value = r.sr; break;
            case 13: value = r.cause; break;
            case 14: value = r.epc; break;
            default: BF_FAULT(GuestStopReason::UnsupportedInstruction);
            }
            delayedLoad(d.rt, value);
            break;
        }
        if (d.rs == 4) { // MTC0
            switch (d.rd) {
            case 12: r.sr = t; break;
            case 13: r.cause = (r.cause & ~0x300u) | (t & 0x300u); break;
            case 14: r.epc = t; break;
            default: BF_FAULT(GuestStopReason::UnsupportedInstruction);
            }
            break;
        }
        BF_FAULT(GuestStopReason::UnsupportedInstruction);

    case 0x12: { // COP2
        Gte gte(r);
        if (d.rs >= 16) {
            if (!gte.execute(d.word)) BF_FAULT(GuestStopReason::UnsupportedInstruction);
            break;
        }
        switch (d.rs) {
        case 0: delayedLoad(d.rt, gte.readData(d.rd)); break;
        case 2: delayedLoad(d.rt, r.gteControl[d.rd]); break;
        case 4: gte.writeData(d.rd, t); break;
        case 6: Gte::writeControl(r, d.rd, t); break;
        default: BF_FAULT(GuestStopReason::UnsupportedInstruction);
        }
        break;
    }

    case 0x20: case 0x24: { // LB, LBU
        std::uint32_t offset = 0;
        std::uint32_t value = 0;
        if (ramOffsetOf(address, offset)) [[likely]] {
            value = ram_[offset];
        } else {
            std::uint8_t b = 0;
            if (!read8(address, &b)) BF_FAULT(GuestStopReason::MemoryFault);
            value = b;
        }
        delayedLoad(d.rt, d.op == 0x20 ? signExtend8(value) : value);
        break;
    }
    case 0x21: case 0x25: { // LH, LHU
        if (address & 1) BF_FAULT(GuestStopReason::AlignmentFault);
        std::uint32_t offset = 0;
        std::uint32_t value = 0;
        if (ramOffsetOf(address, offset)) [[likely]] {
            std::uint16_t h;
            std::memcpy(&h, ram_.data() + offset, 2);
            value = h;
        } else {
            std::uint16_t h = 0;
            if (!read16(address, &h)) BF_FAULT(GuestStopReason::MemoryFault);
            value = h;
        }
        delayedLoad(d.rt, d.op == 0x21 ? signExtend16(value) : value);
        break;
    }
    case 0x23: { // LW
        if (address & 3) BF_FAULT(GuestStopReason::AlignmentFault);
        std::uint32_t value = 0;
        if (!loadWordFast(address, value)) BF_FAULT(GuestStopReason::MemoryFault);
        delayedLoad(d.rt, value);
        break;
    }
    case 0x22: case 0x26: { // LWL, LWR
        std::uint32_t memory = 0;
        if (!loadWordFast(address & ~3u, memory)) BF_FAULT(GuestStopReason::MemoryFault);
        // Merge with the value still in flight when the previous load targets
        // the same register, so an lw/lwl/lwr sequence composes.
        const std::uint32_t old =
            (r.currentLoad.valid && r.currentLoad.reg == d.rt) ? r.currentLoad.value : t;
        const std::uint32_t k = address & 3;
        std::uint64_t merged;
        if (d.op == 0x22) {
            merged = (std::uint64_t{memory} << (24 - 8 * k)) | (old & (0x00FFFFFFull >> (8 * k)));
        } else {
            merged = (std::uint64_t{memory} >> (8 * k)) | (old & (0xFFFFFF00ull << (24 - 8 * k)));
        }
        delayedLoad(d.rt, static_cast<std::uint32_t>(merged));
        break;
    }
    case 0x28: // SB
        if (!write8(address, t)) BF_FAULT(GuestStopReason::MemoryFault);
        break;
    case 0x29: // SH
        if (address & 1) BF_FAULT(GuestStopReason::AlignmentFault);
        if (!write16(address, t)) BF_FAULT(GuestStopReason::MemoryFault);
        break;
    case 0x2B: // SW
        if (address & 3) BF_FAULT(GuestStopReason::AlignmentFault);
        if (!storeWordFast(address, t)) BF_FAULT(GuestStopReason::MemoryFault);
        break;
    case 0x2A: case 0x2E: { // SWL, SWR
        const std::uint32_t aligned = address & ~3u;
        std::uint32_t memory = 0;
        if (!loadWordFast(aligned, memory)) BF_FAULT(GuestStopReason::MemoryFault);
        const std::uint32_t k = address & 3;
        std::uint64_t merged;
        if (d.op == 0x2A) {
            merged = (std::uint64_t{t} >> (24 - 8 * k)) | (memory & (0xFFFFFF00ull << (8 * k)));
        } else {
            merged = (std::uint64_t{t} << (8 * k)) | (memory & (0x00FFFFFFull >> (24 - 8 * k)));
        }
        if (!storeWordFast(aligned, static_cast<std::uint32_t>(merged))) BF_FAULT(GuestStopReason::MemoryFault);
        break;
    }
    case 0x32: { // LWC2
        if (address & 3) BF_FAULT(GuestStopReason::AlignmentFault);
        std::uint32_t value = 0;
        if (!loadWordFast(address, value)) BF_FAULT(GuestStopReason::MemoryFault);
        Gte(r).writeData(d.rt, value);
        break;
    }
    case 0x3A: { // SWC2
        if (address & 3) BF_FAULT(GuestStopReason::AlignmentFault);
        const std::uint32_t value = Gte(r).readData(d.rt);
        if (!storeWordFast(address, value)) BF_FAULT(GuestStopReason::MemoryFault);
        break;
    }
    default: BF_FAULT(GuestStopReason::UnsupportedInstruction);
    }
#undef BF_FAULT

    retireInline();
    if (pendingHook_ != nullptr) [[unlikely]]
        finishHook();
    return makeStop(GuestStopReason::Running, 1, d.pc, d.word);

faulted:
    // The faulting instruction writes nothing; a load that was already in
    // flight from the instruction before still lands.
    r.nextLoad.reg = 0;
    r.nextLoad.value = 0;
    r.nextLoad.valid = 0;
    pendingHook_ = nullptr;
    pendingHookPc_ = 0;
    retireInline();
    return makeStop(fault, 0, d.pc, d.word);
}

GuestStop R3000Cpu::execute(const DecodedInstruction& instruction) { return executeInline(instruction); }

[[gnu::always_inline]] inline GuestStop R3000Cpu::stepInline() {
    GuestStop out;
    if (!preStepInline(out)) return out;
    const std::uint32_t pc = registers_.pc;
    if (pc & 3) [[unlikely]]
        return makeStop(GuestStopReason::AlignmentFault, 0, pc, 0);
    std::uint32_t word = 0;
    std::uint32_t offset = 0;
    if (ramOffsetOf(pc, offset)) [[likely]] {
        std::memcpy(&word, ram_.data() + offset, 4);
    } else if (!read32(pc, &word)) {
        return makeStop(GuestStopReason::MemoryFault, 0, pc, 0);
    }
    return executeInline(decodeInstruction(pc, word));
}

GuestStop R3000Cpu::step() { return stepInline(); }

// ---------------------------------------------------------------------------
// run: the interpreter path of the run loop. Every back-end leaves the same
// guest state; until decoded blocks exist every instruction is stepped.

GuestStop R3000Cpu::run(std::uint64_t budget, const GuestAddressSet& stopPoints) {
    CpuRegisterBlock& r = registers_;
    std::uint32_t pc = r.pc;
    if (budget == 0 || pc == kGuestCallReturnSentinel) return makeStop(GuestStopReason::Running, 0, pc, 0);
    const std::uint64_t* stopBits = stopPoints.bitmap();
    std::uint64_t executed = 0;
    std::uint32_t lastPc = pc;
    std::uint32_t lastWord = 0;
    // The RAM offset of pc, computed once for the stop-point test and the
    // fetch; a stop point never stops the first instruction of a call.
    std::uint32_t offset = 0;
    bool inRam = ramOffsetOf(pc, offset);
    for (;;) {
        mmioTouched_ = 0;
        GuestStop entry;
        if (!preStepInline(entry)) [[unlikely]] {
            // An interrupt or hook entry consumed this step.
            ++executed;
            lastPc = entry.pc;
            lastWord = entry.instruction;
        } else {
            ++executed;
            std::uint32_t word = 0;
            if ((pc & 3) != 0) [[unlikely]]
                return makeStop(GuestStopReason::AlignmentFault, executed, pc, 0);
            if (inRam) [[likely]] {
                std::memcpy(&word, ram_.data() + offset, 4);
            } else if (!read32(pc, &word)) {
                return makeStop(GuestStopReason::MemoryFault, executed, pc, 0);
            }
            GuestStop done = executeInline(decodeInstruction(pc, word));
            if (done.reason != kRunning || mmioTouched_ != 0) [[unlikely]] {
                done.executed = executed;
                return done;
            }
            lastPc = pc;
            lastWord = word;
        }
        if (mmioTouched_ != 0) [[unlikely]]
            return makeStop(GuestStopReason::Running, executed, lastPc, lastWord);
        if (executed >= budget) [[unlikely]]
            return makeStop(GuestStopReason::Running, executed, lastPc, lastWord);
        pc = r.pc;
        if (pc == kGuestCallReturnSentinel) [[unlikely]]
            return makeStop(GuestStopReason::Running, executed, pc, 0);
        inRam = ramOffsetOf(pc, offset);
        const bool stop = (inRam && (pc & 3) == 0)
                              ? ((stopBits[offset >> 8] >> ((offset >> 2) & 63)) & 1) != 0
                              : stopPoints.contains(pc);
        if (stop) [[unlikely]]
            return makeStop(GuestStopReason::Running, executed, pc, 0);
    }
}

} // namespace brackenfold::psx
