// The R3000A interpreter: one guest instruction at a time, with the load and
// branch delay slots, the few COP0 registers the game uses, the GTE glue and
// the retail-hook entry. Faults end the instruction with a GuestStop reason;
// nothing here raises a guest exception except a pending interrupt.
//
// Speed: the session runs the guest through this file at several times the
// console's rate. One function, executeWord, holds the rules of every
// instruction; it decodes straight from the word (no decoded record is
// built) and is compiled twice:
// - the general form, used by step and execute, follows every rule;
// - the burst form, used by run's inner loop, handles the common case (RAM
//   accesses, ALU, branches) and hands everything else back untouched: any
//   instruction that would fault, reach a device, store into a page with
//   code or under a write watch, or touch COP0, COP2 or the partial-word
//   forms, returns kBail with nothing changed, and run then steps it by the
//   general rules.
// The burst form therefore calls no outside code, which is what lets its
// loop keep its state in registers and skip the per-instruction checks that
// only outside code or COP0 could make necessary.

#include <bit>
#include <cstring>

#include "brackenfold/hooks/HookTable.hpp"
#include "brackenfold/psx/DecodedBlock.hpp"
#include "brackenfold/psx/Gte.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::psx {

static_assert(std::endian::native == std::endian::little, "guest RAM is accessed as host words");

namespace {

constexpr std::uint32_t kRunning = static_cast<std::uint32_t>(GuestStopReason::Running);
// executeWord's answer when its burst form leaves an instruction to step.
constexpr std::uint32_t kBail = 0xFFFFFFFFu;

inline std::uint32_t reasonCode(GuestStopReason reason) { return static_cast<std::uint32_t>(reason); }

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

// ramOffsetOf's test and a word-alignment test in one go: the address
// reaches RAM when bits 23..28 are clear and the segment (bits 29..31) is
// kuseg's first 512 MiB (0), kseg0 (4) or kseg1 (5). Its RAM offset is then
// address & (kRamSize - 4).
inline bool isAlignedRam(std::uint32_t address) {
    return (address & 0x1F800003u) == 0 && ((0x31u >> (address >> 29)) & 1u) != 0;
}

inline std::uint32_t loadRam32(const std::uint8_t* ram, std::uint32_t offset) {
    std::uint32_t word;
    std::memcpy(&word, ram + offset, 4);
    return word;
}

inline GuestStop makeStop(std::uint32_t reason, std::uint64_t executed, std::uint32_t pc,
                          std::uint32_t instruction) {
    GuestStop s;
    s.reason = reason;
    s.executed = executed;
    s.pc = pc;
    s.instruction = instruction;
    return s;
}

inline GuestStop makeStop(GuestStopReason reason, std::uint64_t executed, std::uint32_t pc,
                          std::uint32_t instruction) {
    return makeStop(reasonCode(reason), executed, pc, instruction);
}

// Instruction fields, taken from the word where a case needs them.
inline std::uint32_t fieldRs(std::uint32_t word) { return (word >> 21) & 31; }
inline std::uint32_t fieldRt(std::uint32_t word) { return (word >> 16) & 31; }
inline std::uint32_t fieldRd(std::uint32_t word) { return (word >> 11) & 31; }
inline std::uint32_t fieldShamt(std::uint32_t word) { return (word >> 6) & 31; }
inline std::uint32_t fieldImm16(std::uint32_t word) { return word & 0xFFFFu; }
inline std::uint32_t fieldSimm(std::uint32_t word) { return signExtend16(word); }

// One dispatch for both opcode tables: primary opcodes 1..63 as they are,
// SPECIAL's functions (opcode 0) as kSpecial + funct.
constexpr std::uint32_t kSpecial = 0x40;
inline std::uint32_t dispatchKey(std::uint32_t word) {
    const std::uint32_t op = word >> 26;
    return op != 0 ? op : kSpecial | (word & 63);
}

// A direct register write supersedes a load still in flight into it (with
// the pipeline clear there is none). r0 is never written.
[[gnu::always_inline]] inline void writeGpr(CpuRegisterBlock& r, std::uint32_t reg, std::uint32_t value,
                                            bool pipelineClear) {
    if (reg == 0) return;
    r.gpr[reg] = value;
    if (!pipelineClear && r.currentLoad.reg == reg) r.currentLoad.valid = 0;
}

// Loads land after the following instruction; a new load into the register
// still in flight cancels the older one.
[[gnu::always_inline]] inline void queueLoad(CpuRegisterBlock& r, std::uint32_t reg, std::uint32_t value,
                                             bool& loaded) {
    if (reg == 0) return;
    if (r.currentLoad.reg == reg) r.currentLoad.valid = 0;
    r.nextLoad.reg = static_cast<std::uint8_t>(reg);
    r.nextLoad.value = value;
    r.nextLoad.valid = 1;
    loaded = true;
}

// Every branch and jump makes the next instruction its delay slot; a taken
// one sends the instruction after that to the target.
template <bool kDeferred = false>
[[gnu::always_inline]] inline void takeBranch(CpuRegisterBlock& r, std::uint32_t pc, std::uint32_t& npc, bool taken,
                                              std::uint32_t target) {
    r.branchPc = pc;
    if constexpr (!kDeferred) r.inDelaySlot = 1;
    if (taken) {
        npc = target;
        if constexpr (!kDeferred) r.npc = target;
    }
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
// Memory fast paths: RAM straight from the vector with the same page and
// watch bookkeeping as the bus accessors, everything else through them. An
// aligned access of at most four bytes covers a single code page, so one
// flag test stands for noteRamWrite's page loop.

inline bool R3000Cpu::loadWordFast(std::uint32_t address, std::uint32_t& out) {
    std::uint32_t offset = 0;
    if (ramOffsetOf(address, offset)) [[likely]] {
        out = loadRam32(ram_.data(), offset);
        return true;
    }
    return read32(address, &out);
}

template <std::uint32_t kSize>
inline bool R3000Cpu::storeFast(std::uint32_t address, std::uint32_t value) {
    std::uint32_t offset = 0;
    if (ramOffsetOf(address, offset)) [[likely]] {
        constexpr std::uint32_t mask = kSize == 4 ? 0xFFFFFFFFu : (1u << (8 * kSize)) - 1;
        value &= mask;
        std::memcpy(ram_.data() + offset, &value, kSize);
        if (pageHasCode_[offset >> 12]) [[unlikely]]
            noteRamWrite(offset, kSize);
        if (writeWatch_) [[unlikely]]
            writeWatch_(address, kSize, value, registers_.pc);
        return true;
    }
    if constexpr (kSize == 1) return write8(address, value);
    else if constexpr (kSize == 2) return write16(address, value);
    else return write32(address, value);
}

// The burst form of a store: only a RAM store that needs no bookkeeping
// (no code on its page, no watch) is done here; false leaves it to step.
template <std::uint32_t kSize>
inline bool R3000Cpu::storeQuiet(std::uint32_t address, std::uint32_t value) {
    std::uint32_t offset = 0;
    if (!ramOffsetOf(address, offset) || pageHasCode_[offset >> 12] != 0 || writeWatch_) [[unlikely]]
        return false;
    std::memcpy(ram_.data() + offset, &value, kSize); // the low kSize bytes, little-endian
    return true;
}

// ---------------------------------------------------------------------------
// Before each instruction: interrupts and hooks.

inline bool R3000Cpu::interruptPending() const {
    return (registers_.sr & 1u) != 0 && (registers_.sr & registers_.cause & 0xFF00u) != 0;
}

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
    holdPendingHook(hook);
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
    if (interruptPending()) [[unlikely]]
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
void R3000Cpu::finishHook() {
    // A copy: the handler may enter or set another pending hook.
    const game::GuestHook hook = *pendingHook_;
    pendingHook_ = nullptr;
    pendingHookPc_ = 0;
    CpuRegisterBlock& r = registers_;
    std::uint32_t next = hook.resumePc;
    if (hook.handler != nullptr) {
        game::HookContext* context = hookTable_ != nullptr ? &hookTable_->context : nullptr;
        next = hook.handler(&r, context, *this, hook.resumePc, hook.data);
    }
    r.pc = next;
    r.npc = next + 4;
    r.branchPc = 0;
    r.inDelaySlot = 0;
}

// ---------------------------------------------------------------------------
// The rarer instructions, out of line; each returns the stop reason and
// writes nothing on a fault.

// LWL, LWR: the aligned word merged into rt, or into the value still in
// flight when the previous load targets the same register, so that an
// lw/lwl/lwr sequence composes. Delayed like every load.
std::uint32_t R3000Cpu::loadPartialWord(std::uint32_t word, std::uint32_t s, std::uint32_t t, bool& loaded) {
    CpuRegisterBlock& r = registers_;
    const std::uint32_t address = s + fieldSimm(word);
    const std::uint32_t rt = fieldRt(word);
    std::uint32_t memory = 0;
    if (!loadWordFast(address & ~3u, memory)) return reasonCode(GuestStopReason::MemoryFault);
    const std::uint32_t old = (r.currentLoad.valid && r.currentLoad.reg == rt) ? r.currentLoad.value : t;
    const std::uint32_t k = address & 3;
    std::uint64_t merged;
    if ((word >> 26) == 0x22) {
        merged = (std::uint64_t{memory} << (24 - 8 * k)) | (old & (0x00FFFFFFull >> (8 * k)));
    } else {
        merged = (std::uint64_t{memory} >> (8 * k)) | (old & (0xFFFFFF00ull << (24 - 8 * k)));
    }
    queueLoad(r, rt, static_cast<std::uint32_t>(merged), loaded);
    return kRunning;
}

// SWL, SWR: read the aligned word, merge rt's bytes in, write it back.
std::uint32_t R3000Cpu::storePartialWord(std::uint32_t word, std::uint32_t s, std::uint32_t t) {
    const std::uint32_t address = s + fieldSimm(word);
    const std::uint32_t aligned = address & ~3u;
    std::uint32_t memory = 0;
    if (!loadWordFast(aligned, memory)) return reasonCode(GuestStopReason::MemoryFault);
    const std::uint32_t k = address & 3;
    std::uint64_t merged;
    if ((word >> 26) == 0x2A) {
        merged = (std::uint64_t{t} >> (24 - 8 * k)) | (memory & (0xFFFFFF00ull << (8 * k)));
    } else {
        merged = (std::uint64_t{t} << (8 * k)) | (memory & (0x00FFFFFFull >> (24 - 8 * k)));
    }
    if (!storeFast<4>(aligned, static_cast<std::uint32_t>(merged))) return reasonCode(GuestStopReason::MemoryFault);
    return kRunning;
}

// LWC2: a word loaded straight into a GTE data register (no load delay).
std::uint32_t R3000Cpu::loadGteWord(std::uint32_t word, std::uint32_t s) {
    const std::uint32_t address = s + fieldSimm(word);
    if (address & 3) return reasonCode(GuestStopReason::AlignmentFault);
    std::uint32_t value = 0;
    if (!loadWordFast(address, value)) return reasonCode(GuestStopReason::MemoryFault);
    Gte(registers_).writeData(fieldRt(word), value);
    return kRunning;
}

// SWC2: the GTE data register rt, as MFC2 reads it, stored like SW.
std::uint32_t R3000Cpu::storeGteWord(std::uint32_t word, std::uint32_t s) {
    const std::uint32_t address = s + fieldSimm(word);
    if (address & 3) return reasonCode(GuestStopReason::AlignmentFault);
    const std::uint32_t value = Gte(registers_).readData(fieldRt(word));
    if (!storeFast<4>(address, value)) return reasonCode(GuestStopReason::MemoryFault);
    return kRunning;
}

// COP0: RFE, MFC0 (delayed like a load) and MTC0 on the four registers the
// system models.
std::uint32_t R3000Cpu::cop0(std::uint32_t word, std::uint32_t t, bool& loaded) {
    CpuRegisterBlock& r = registers_;
    constexpr std::uint32_t kUnsupported = static_cast<std::uint32_t>(GuestStopReason::UnsupportedInstruction);
    if (word == 0x42000010u) { // RFE
        r.sr = (r.sr & ~0xFu) | ((r.sr >> 2) & 0xFu);
        return kRunning;
    }
    if (word & 0x7FFu) return kUnsupported;
    const std::uint32_t rs = fieldRs(word);
    if (rs == 0) { // MFC0
        std::uint32_t value = 0;
        switch (fieldRd(word)) {
        case 8: value = r.badVaddr; break;
        case 12: value = r.sr; break;
        case 13: value = r.cause; break;
        case 14: value = r.epc; break;
        default: return kUnsupported;
        }
        queueLoad(r, fieldRt(word), value, loaded);
        return kRunning;
    }
    if (rs == 4) { // MTC0
        switch (fieldRd(word)) {
        case 12: r.sr = t; break;
        case 13: r.cause = (r.cause & ~0x300u) | (t & 0x300u); break;
        case 14: r.epc = t; break;
        default: return kUnsupported;
        }
        return kRunning;
    }
    return kUnsupported;
}

// COP2: register moves and GTE commands. MFC2 and CFC2 are delayed like
// loads; MTC2 and CTC2 take effect at once.
std::uint32_t R3000Cpu::cop2(std::uint32_t word, std::uint32_t t, bool& loaded) {
    CpuRegisterBlock& r = registers_;
    constexpr std::uint32_t kUnsupported = static_cast<std::uint32_t>(GuestStopReason::UnsupportedInstruction);
    Gte gte(r);
    const std::uint32_t rs = fieldRs(word);
    const std::uint32_t rd = fieldRd(word);
    if (rs >= 16) return gte.execute(word) ? kRunning : kUnsupported;
    switch (rs) {
    case 0: queueLoad(r, fieldRt(word), gte.readData(rd), loaded); return kRunning;
    case 2: queueLoad(r, fieldRt(word), r.gteControl[rd], loaded); return kRunning;
    case 4: gte.writeData(rd, t); return kRunning;
    case 6: Gte::writeControl(r, rd, t); return kRunning;
    default: return kUnsupported;
    }
}

// ---------------------------------------------------------------------------
// One instruction

// Executes `word`, the instruction at `pc`, and returns its stop reason
// (Running on success). registers_.pc names the instruction on entry and npc
// holds registers_.npc; npc is kept equal to registers_.npc, so a caller can
// follow the pc without reading it back from the register block.
//
// kBurst selects run's burst form (see the top of the file): every fault and
// every path that would call outside this function returns kBail instead,
// after restoring the only state changed by then (pc, npc, inDelaySlot: no
// case writes anything else before its last chance to bail).
//
// `pipelineClear` (burst form only) on entry says that both pending loads
// are all zero and r0 is 0. The retire at the end of the instruction then
// changes nothing unless the instruction queued a load: it would copy zeros
// over zeros and set r0, still 0, to 0 (writeGpr and queueLoad never write
// r0). So it is skipped. On return the flag says the same for the next
// instruction. The general form always retires.
template <bool kBurst, bool kDeferred>
[[gnu::always_inline]] inline std::uint32_t R3000Cpu::executeWord(std::uint32_t pc, std::uint32_t word,
                                                                  std::uint32_t& npc, bool& pipelineClear,
                                                                  std::uint32_t key) {
    CpuRegisterBlock& r = registers_;
    // The operands are read by each case, before it writes anything, rather
    // than here, so that they occupy no registers where they are not needed.
    auto rsValue = [&r, word] { return r.gpr[fieldRs(word)]; };
    auto rtValue = [&r, word] { return r.gpr[fieldRt(word)]; };
    const std::uint8_t delaySlotBefore = kDeferred ? 0 : r.inDelaySlot;
    const std::uint32_t next = npc; // pc names the next instruction while this one runs
    if constexpr (!kDeferred) {
        r.inDelaySlot = 0;
        r.pc = next;
        npc = next + 4;
        r.npc = npc;
    } else {
        npc = next + 4;
    }

    std::uint32_t fault = kRunning;
    bool loaded = false;
    const bool clear = kBurst && pipelineClear;

#define BF_FAULT(reason)                \
    do {                                \
        fault = reasonCode(reason);     \
        goto faulted;                   \
    } while (0)
// The burst form leaves the rest of this instruction to step.
#define BF_BAIL()                       \
    do {                                \
        fault = kBail;                  \
        goto faulted;                   \
    } while (0)

    switch (kDeferred ? key : dispatchKey(word)) {
    // SPECIAL
    case kSpecial | 0x00: writeGpr(r, fieldRd(word), rtValue() << fieldShamt(word), clear); break;
    case kSpecial | 0x02: writeGpr(r, fieldRd(word), rtValue() >> fieldShamt(word), clear); break;
    case kSpecial | 0x03:
        writeGpr(r, fieldRd(word), static_cast<std::uint32_t>(static_cast<std::int32_t>(rtValue()) >> fieldShamt(word)),
                 clear);
        break;
    case kSpecial | 0x04: writeGpr(r, fieldRd(word), rtValue() << (rsValue() & 31), clear); break;
    case kSpecial | 0x06: writeGpr(r, fieldRd(word), rtValue() >> (rsValue() & 31), clear); break;
    case kSpecial | 0x07:
        writeGpr(r, fieldRd(word), static_cast<std::uint32_t>(static_cast<std::int32_t>(rtValue()) >> (rsValue() & 31)),
                 clear);
        break;
    case kSpecial | 0x08: takeBranch<kDeferred>(r, pc, npc, true, rsValue()); break; // JR
    case kSpecial | 0x09: // JALR: the link is written after the target was read
        takeBranch<kDeferred>(r, pc, npc, true, rsValue());
        writeGpr(r, fieldRd(word), pc + 8, clear);
        break;
    case kSpecial | 0x0C: BF_FAULT(GuestStopReason::Syscall);
    case kSpecial | 0x0D: BF_FAULT(GuestStopReason::Breakpoint);
    case kSpecial | 0x10: writeGpr(r, fieldRd(word), r.hi, clear); break;
    case kSpecial | 0x11: r.hi = rsValue(); break;
    case kSpecial | 0x12: writeGpr(r, fieldRd(word), r.lo, clear); break;
    case kSpecial | 0x13: r.lo = rsValue(); break;
    case kSpecial | 0x18: { // MULT
        const std::int64_t p = static_cast<std::int64_t>(static_cast<std::int32_t>(rsValue())) *
                               static_cast<std::int64_t>(static_cast<std::int32_t>(rtValue()));
        const auto u = static_cast<std::uint64_t>(p);
        r.lo = static_cast<std::uint32_t>(u);
        r.hi = static_cast<std::uint32_t>(u >> 32);
        break;
    }
    case kSpecial | 0x19: { // MULTU
        const std::uint64_t p = static_cast<std::uint64_t>(rsValue()) * static_cast<std::uint64_t>(rtValue());
        r.lo = static_cast<std::uint32_t>(p);
        r.hi = static_cast<std::uint32_t>(p >> 32);
        break;
    }
    case kSpecial | 0x1A: { // DIV
        const std::uint32_t s = rsValue();
        const auto n = static_cast<std::int32_t>(s);
        const auto m = static_cast<std::int32_t>(rtValue());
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
    case kSpecial | 0x1B: { // DIVU
        const std::uint32_t s = rsValue();
        const std::uint32_t t = rtValue();
        if (t == 0) {
            r.hi = s;
            r.lo = 0xFFFFFFFFu;
        } else {
            r.lo = s / t;
            r.hi = s % t;
        }
        break;
    }
    case kSpecial | 0x20: case kSpecial | 0x22: { // ADD, SUB
        const std::int64_t a = static_cast<std::int32_t>(rsValue());
        const std::int64_t b = static_cast<std::int32_t>(rtValue());
        const std::int64_t v = (word & 63) == 0x20 ? a + b : a - b;
        if (v < INT32_MIN || v > INT32_MAX) BF_FAULT(GuestStopReason::ArithmeticOverflow);
        writeGpr(r, fieldRd(word), static_cast<std::uint32_t>(v), clear);
        break;
    }
    case kSpecial | 0x21: writeGpr(r, fieldRd(word), rsValue() + rtValue(), clear); break;
    case kSpecial | 0x23: writeGpr(r, fieldRd(word), rsValue() - rtValue(), clear); break;
    case kSpecial | 0x24: writeGpr(r, fieldRd(word), rsValue() & rtValue(), clear); break;
    case kSpecial | 0x25: writeGpr(r, fieldRd(word), rsValue() | rtValue(), clear); break;
    case kSpecial | 0x26: writeGpr(r, fieldRd(word), rsValue() ^ rtValue(), clear); break;
    case kSpecial | 0x27: writeGpr(r, fieldRd(word), ~(rsValue() | rtValue()), clear); break;
    case kSpecial | 0x2A:
        writeGpr(r, fieldRd(word),
                 static_cast<std::int32_t>(rsValue()) < static_cast<std::int32_t>(rtValue()) ? 1u : 0u, clear);
        break;
    case kSpecial | 0x2B: writeGpr(r, fieldRd(word), rsValue() < rtValue() ? 1u : 0u, clear); break;

    case 0x01: { // REGIMM
        const bool negative = static_cast<std::int32_t>(rsValue()) < 0;
        const std::uint32_t target = pc + 4 + (fieldSimm(word) << 2);
        switch (fieldRt(word)) {
        case 0x00: takeBranch<kDeferred>(r, pc, npc, negative, target); break;  // BLTZ
        case 0x01: takeBranch<kDeferred>(r, pc, npc, !negative, target); break; // BGEZ
        case 0x10: // BLTZAL
            takeBranch<kDeferred>(r, pc, npc, negative, target);
            writeGpr(r, 31, pc + 8, clear);
            break;
        case 0x11: // BGEZAL
            takeBranch<kDeferred>(r, pc, npc, !negative, target);
            writeGpr(r, 31, pc + 8, clear);
            break;
        default: BF_FAULT(GuestStopReason::UnsupportedInstruction);
        }
        break;
    }
    // J and JAL keep the top four bits of the old npc.
    case 0x02: takeBranch<kDeferred>(r, pc, npc, true, ((word & 0x03FFFFFFu) << 2) | (next & 0xF0000000u)); break;
    case 0x03:
        takeBranch<kDeferred>(r, pc, npc, true, ((word & 0x03FFFFFFu) << 2) | (next & 0xF0000000u));
        writeGpr(r, 31, pc + 8, clear);
        break;
    case 0x04: takeBranch<kDeferred>(r, pc, npc, rsValue() == rtValue(), pc + 4 + (fieldSimm(word) << 2)); break;
    case 0x05: takeBranch<kDeferred>(r, pc, npc, rsValue() != rtValue(), pc + 4 + (fieldSimm(word) << 2)); break;
    case 0x06:
        takeBranch<kDeferred>(r, pc, npc, static_cast<std::int32_t>(rsValue()) <= 0, pc + 4 + (fieldSimm(word) << 2));
        break;
    case 0x07:
        takeBranch<kDeferred>(r, pc, npc, static_cast<std::int32_t>(rsValue()) > 0, pc + 4 + (fieldSimm(word) << 2));
        break;
    case 0x08: { // ADDI
        const std::int64_t v = static_cast<std::int64_t>(static_cast<std::int32_t>(rsValue())) +
                               static_cast<std::int64_t>(static_cast<std::int32_t>(fieldSimm(word)));
        if (v < INT32_MIN || v > INT32_MAX) BF_FAULT(GuestStopReason::ArithmeticOverflow);
        writeGpr(r, fieldRt(word), static_cast<std::uint32_t>(v), clear);
        break;
    }
    case 0x09: writeGpr(r, fieldRt(word), rsValue() + fieldSimm(word), clear); break;
    case 0x0A:
        writeGpr(r, fieldRt(word),
                 static_cast<std::int32_t>(rsValue()) < static_cast<std::int32_t>(fieldSimm(word)) ? 1u : 0u, clear);
        break;
    case 0x0B: writeGpr(r, fieldRt(word), rsValue() < fieldSimm(word) ? 1u : 0u, clear); break;
    case 0x0C: writeGpr(r, fieldRt(word), rsValue() & fieldImm16(word), clear); break;
    case 0x0D: writeGpr(r, fieldRt(word), rsValue() | fieldImm16(word), clear); break;
    case 0x0E: writeGpr(r, fieldRt(word), rsValue() ^ fieldImm16(word), clear); break;
    case 0x0F: writeGpr(r, fieldRt(word), fieldImm16(word) << 16, clear); break;

    case 0x10: // COP0
        if constexpr (kBurst) BF_BAIL(); // it may unmask an interrupt
        else {
            fault = cop0(word, rtValue(), loaded);
            if (fault != kRunning) goto faulted;
        }
        break;
    case 0x12: // COP2
        if constexpr (kBurst) BF_BAIL();
        else {
            fault = cop2(word, rtValue(), loaded);
            if (fault != kRunning) goto faulted;
        }
        break;

    case 0x20: case 0x24: { // LB, LBU
        const std::uint32_t a = rsValue() + fieldSimm(word);
        std::uint32_t offset = 0;
        std::uint32_t value = 0;
        if (ramOffsetOf(a, offset)) [[likely]] {
            value = ram_[offset];
        } else if constexpr (kBurst) {
            BF_BAIL();
        } else {
            std::uint8_t b = 0;
            if (!read8(a, &b)) BF_FAULT(GuestStopReason::MemoryFault);
            value = b;
        }
        queueLoad(r, fieldRt(word), (word >> 26) == 0x20 ? signExtend8(value) : value, loaded);
        break;
    }
    case 0x21: case 0x25: { // LH, LHU
        const std::uint32_t a = rsValue() + fieldSimm(word);
        if (a & 1) BF_FAULT(GuestStopReason::AlignmentFault);
        std::uint32_t offset = 0;
        std::uint32_t value = 0;
        if (ramOffsetOf(a, offset)) [[likely]] {
            std::uint16_t h;
            std::memcpy(&h, ram_.data() + offset, 2);
            value = h;
        } else if constexpr (kBurst) {
            BF_BAIL();
        } else {
            std::uint16_t h = 0;
            if (!read16(a, &h)) BF_FAULT(GuestStopReason::MemoryFault);
            value = h;
        }
        queueLoad(r, fieldRt(word), (word >> 26) == 0x21 ? signExtend16(value) : value, loaded);
        break;
    }
    case 0x23: { // LW
        const std::uint32_t a = rsValue() + fieldSimm(word);
        if (a & 3) BF_FAULT(GuestStopReason::AlignmentFault);
        std::uint32_t offset = 0;
        std::uint32_t value = 0;
        if (ramOffsetOf(a, offset)) [[likely]] {
            value = loadRam32(ram_.data(), offset);
        } else if constexpr (kBurst) {
            BF_BAIL();
        } else {
            if (!read32(a, &value)) BF_FAULT(GuestStopReason::MemoryFault);
        }
        queueLoad(r, fieldRt(word), value, loaded);
        break;
    }
    case 0x28: { // SB
        const std::uint32_t a = rsValue() + fieldSimm(word);
        if constexpr (kBurst) {
            if (!storeQuiet<1>(a, rtValue())) BF_BAIL();
        } else {
            if (!storeFast<1>(a, rtValue())) BF_FAULT(GuestStopReason::MemoryFault);
        }
        break;
    }
    case 0x29: { // SH
        const std::uint32_t a = rsValue() + fieldSimm(word);
        if (a & 1) BF_FAULT(GuestStopReason::AlignmentFault);
        if constexpr (kBurst) {
            if (!storeQuiet<2>(a, rtValue())) BF_BAIL();
        } else {
            if (!storeFast<2>(a, rtValue())) BF_FAULT(GuestStopReason::MemoryFault);
        }
        break;
    }
    case 0x2B: { // SW
        const std::uint32_t a = rsValue() + fieldSimm(word);
        if (a & 3) BF_FAULT(GuestStopReason::AlignmentFault);
        if constexpr (kBurst) {
            if (!storeQuiet<4>(a, rtValue())) BF_BAIL();
        } else {
            if (!storeFast<4>(a, rtValue())) BF_FAULT(GuestStopReason::MemoryFault);
        }
        break;
    }
    case 0x22: case 0x26: // LWL, LWR
        if constexpr (kBurst) BF_BAIL();
        else {
            fault = loadPartialWord(word, rsValue(), rtValue(), loaded);
            if (fault != kRunning) goto faulted;
        }
        break;
    case 0x2A: case 0x2E: // SWL, SWR
        if constexpr (kBurst) BF_BAIL();
        else {
            fault = storePartialWord(word, rsValue(), rtValue());
            if (fault != kRunning) goto faulted;
        }
        break;
    case 0x32: // LWC2
        if constexpr (kBurst) BF_BAIL();
        else {
            fault = loadGteWord(word, rsValue());
            if (fault != kRunning) goto faulted;
        }
        break;
    case 0x3A: // SWC2
        if constexpr (kBurst) BF_BAIL();
        else {
            fault = storeGteWord(word, rsValue());
            if (fault != kRunning) goto faulted;
        }
        break;
    // Every other primary opcode, and every other SPECIAL function.
    default: BF_FAULT(GuestStopReason::UnsupportedInstruction);
    }
#undef BF_BAIL
#undef BF_FAULT

    if constexpr (kBurst) {
        // No outside code ran (that would have bailed), so the pipeline, r0
        // and the pending hook are as this instruction left them.
        if (!pipelineClear || loaded) {
            retireInline();
            // nextLoad and r0 are now zero; currentLoad holds what this
            // instruction queued.
            pipelineClear = (r.currentLoad.reg | r.currentLoad.value | r.currentLoad.valid) == 0;
        }
    } else {
        retireInline();
        if (pendingHook_ != nullptr) [[unlikely]]
            finishHook();
    }
    return kRunning;

faulted:
    if constexpr (kBurst) {
        // Nothing but the pc advance happened yet: undo it.
        if constexpr (!kDeferred) {
            r.inDelaySlot = delaySlotBefore;
            r.pc = pc;
            r.npc = next;
        }
        npc = next;
        return kBail;
    } else {
        // The faulting instruction writes nothing; a load that was already
        // in flight from the instruction before still lands.
        r.nextLoad.reg = 0;
        r.nextLoad.value = 0;
        r.nextLoad.valid = 0;
        pendingHook_ = nullptr;
        pendingHookPc_ = 0;
        retireInline();
        return fault;
    }
}

GuestStop R3000Cpu::execute(const DecodedInstruction& instruction) {
    // Every field of a decoded instruction is a slice of its word, so the
    // word alone carries the instruction.
    std::uint32_t npc = registers_.npc;
    bool unused = false;
    const std::uint32_t reason = executeWord<false>(instruction.pc, instruction.word, npc, unused);
    return makeStop(reason, reason == kRunning ? 1 : 0, instruction.pc, instruction.word);
}

GuestStop R3000Cpu::step() {
    GuestStop out;
    if (!preStepInline(out)) return out;
    const std::uint32_t pc = registers_.pc;
    if (pc & 3) [[unlikely]]
        return makeStop(GuestStopReason::AlignmentFault, 0, pc, 0);
    std::uint32_t word = 0;
    std::uint32_t offset = 0;
    if (ramOffsetOf(pc, offset)) [[likely]] {
        word = loadRam32(ram_.data(), offset);
    } else if (!read32(pc, &word)) {
        return makeStop(GuestStopReason::MemoryFault, 0, pc, 0);
    }
    std::uint32_t npc = registers_.npc;
    bool unused = false;
    const std::uint32_t reason = executeWord<false>(pc, word, npc, unused);
    return makeStop(reason, reason == kRunning ? 1 : 0, pc, word);
}

// ---------------------------------------------------------------------------
// run
//
// By the rules, run is this loop over step: stop before executing when pc is
// the guest-call return sentinel or (after the first instruction) a stop
// point; clear mmioTouched, step, count one; return the step's result with
// the count when its reason is not Running or a device was touched; return
// {Running, count, last pc, last word} when the budget is spent. Every
// back-end leaves the same guest state.
//
// Under the interpreter back-end run does exactly that, except that while
// nothing calls for preStep (no hook pending, no interrupt to take, and
// either the hook table inactive or no hook at the pc), runBurst executes the
// instructions it can by the burst form, which needs neither the mmioTouched
// bookkeeping (it never reaches a device) nor step's fetch from anywhere but
// RAM. The block back-ends walk decoded blocks instead (runBlocks, below).

// Executes instructions from cursor.pc (a word-aligned RAM address, past its
// stop-point test) by the burst form until one of them bails, the budget is
// spent, or the next pc is a stop point, outside RAM, or (kHooks) hooked.
// No outside code runs in here, so preStep stays a no-op throughout.
template <bool kHooks>
R3000Cpu::BurstEnd R3000Cpu::runBurst(RunCursor& cursor, std::uint64_t budget, const std::uint64_t* stopBits) {
    const std::uint8_t* ram = ram_.data();
    std::uint32_t pc = cursor.pc;
    std::uint32_t npc = cursor.npc;
    std::uint64_t executed = cursor.executed;
    std::uint32_t lastPc = cursor.lastPc;
    std::uint32_t lastWord = cursor.lastWord;
    bool pipelineClear = cursor.pipelineClear;
    BurstEnd end;
    for (;;) {
        const std::uint32_t word = loadRam32(ram, pc & (kRamSize - 4));
        const std::uint32_t next = npc;
        if (executeWord<true>(pc, word, npc, pipelineClear) == kBail) [[unlikely]] {
            end = BurstEnd::Bail;
            break;
        }
        ++executed;
        lastPc = pc;
        lastWord = word;
        pc = next;
        if (executed >= budget) [[unlikely]] {
            end = BurstEnd::Budget;
            break;
        }
        if (!isAlignedRam(pc)) [[unlikely]] {
            end = BurstEnd::LeftRam;
            break;
        }
        const std::uint32_t offset = pc & (kRamSize - 4);
        // The stop-point bitmap is indexed by bits 2..20 of a RAM address,
        // which are the RAM offset's.
        if ((stopBits[offset >> 8] >> ((offset >> 2) & 63)) & 1) [[unlikely]] {
            end = BurstEnd::StopPoint;
            break;
        }
        if (kHooks && hookTable_->find(pc) != nullptr) [[unlikely]] {
            end = BurstEnd::Hook;
            break;
        }
    }
    cursor.pc = pc;
    cursor.npc = npc;
    cursor.executed = executed;
    cursor.lastPc = lastPc;
    cursor.lastWord = lastWord;
    cursor.pipelineClear = pipelineClear;
    return end;
}

GuestStop R3000Cpu::runInterpreted(std::uint64_t budget, const GuestAddressSet& stopPoints) {
    CpuRegisterBlock& r = registers_;
    if (budget == 0 || r.pc == kGuestCallReturnSentinel) return makeStop(GuestStopReason::Running, 0, r.pc, 0);
    const std::uint64_t* stopBits = stopPoints.bitmap();
    // pipelineClear starts false: the first instruction retires in full.
    RunCursor c{r.pc, r.npc, 0, r.pc, 0, false};
    // The first step's clear; bursts never set it.
    mmioTouched_ = 0;
    for (;;) {
        // Here c.pc is the next instruction, past its sentinel and stop-point
        // tests, and c.npc equals r.npc.
        if (isAlignedRam(c.pc)) [[likely]] {
            const bool mustStep = pendingHook_ != nullptr || interruptPending();
            const bool hooks = hookTable_ != nullptr && hookTable_->active();
            if (!mustStep && !(hooks && hookTable_->find(c.pc) != nullptr)) {
                const BurstEnd end = hooks ? runBurst<true>(c, budget, stopBits) : runBurst<false>(c, budget, stopBits);
                switch (end) {
                case BurstEnd::StopPoint: return makeStop(GuestStopReason::Running, c.executed, c.pc, 0);
                case BurstEnd::Budget:
                    return makeStop(GuestStopReason::Running, c.executed, c.lastPc, c.lastWord);
                case BurstEnd::LeftRam:
                    if (c.pc == kGuestCallReturnSentinel || stopPoints.contains(c.pc))
                        return makeStop(GuestStopReason::Running, c.executed, c.pc, 0);
                    break;
                case BurstEnd::Hook: // step enters it
                case BurstEnd::Bail: // step runs it by the general rules
                    break;
                }
            }
        }
        mmioTouched_ = 0;
        GuestStop done = step();
        ++c.executed;
        if (done.reason != kRunning || mmioTouched_ != 0) {
            done.executed = c.executed;
            return done;
        }
        if (c.executed >= budget) return makeStop(GuestStopReason::Running, c.executed, done.pc, done.instruction);
        c = RunCursor{r.pc, r.npc, c.executed, done.pc, done.instruction, false};
        if (c.pc == kGuestCallReturnSentinel || stopPoints.contains(c.pc))
            return makeStop(GuestStopReason::Running, c.executed, c.pc, 0);
    }
}

// ---------------------------------------------------------------------------
// run under the block back-ends
//
// The same rules walked block by block: at each instruction of a decoded
// block, leave the block when the pc is no longer that instruction's
// (control left the straight line) or the budget is spent, stop before a stop
// point, and otherwise run a native region starting there (NativeRecompiler,
// when nothing forbids it) or interpret the instruction: by the burst form
// while nothing calls for preStep, else by preStep and the general form, after
// which a device access ends the call and a write to the block's own pages
// (or outside code resetting the cache) makes the walk look the block up
// again.

namespace {

// True when a stop point lies on one of count words from word index first
// (the bitmap is linear in bits 2..20 of a RAM address).
inline bool anyStopPoint(const std::uint64_t* stopBits, std::uint32_t first, std::uint32_t count) {
    std::uint32_t w = first & 0x7FFFFu;
    if (count == 0) return false;
    // Up to 64 words lie in the bitmap words of the first and the last one;
    // both empty is the usual case.
    if (count <= 64 && (stopBits[w >> 6] | stopBits[((w + count - 1) & 0x7FFFFu) >> 6]) == 0) return false;
    while (count > 0) {
        const std::uint32_t bit = w & 63;
        const std::uint32_t take = count < 64 - bit ? count : 64 - bit;
        const std::uint64_t mask = (take == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << take) - 1) << bit;
        if (stopBits[w >> 6] & mask) return true;
        w = (w + take) & 0x7FFFFu;
        count -= take;
    }
    return false;
}

inline bool stopPointAt(const std::uint64_t* stopBits, std::uint32_t pc) {
    return (stopBits[(pc >> 8) & 0x1FFF] >> ((pc >> 2) & 63)) & 1;
}

} // namespace

// Native regions back to back, from the position just after a region that
// finished in full (chain.block, chain.index): while the next region starts
// right where control is, in this block or in one the block links to, and
// every check the walk would make lets it run at once (budget, no load in
// flight, none of its words a stop point by the mark the walk left on it;
// the caller does not chain under a write watch), it runs here without going
// round the walk. Leaves the chain just after a region (or at
// a side exit) in the block it ran in; true when a native store made that
// block stale.
// This loop and the walk start on a cache line of their own: where they fall
// otherwise moved their speed by about 10 % with unrelated edits elsewhere in
// the file.
__attribute__((aligned(64))) bool R3000Cpu::chainRegions(ChainCursor& chain, std::uint32_t stopVersion) {
    CpuRegisterBlock& r = registers_;
    DecodedBlock* block = chain.block;
    std::uint32_t index = chain.index;
    std::uint32_t pc = chain.pc;
    std::uint32_t npc = chain.npc;
    std::uint64_t left = chain.left;
    bool clean = true;
    bool stale = false;
    bool afterBranch = chain.afterBranch;
    // Counted here and added once: the loop keeps them in registers.
    std::uint64_t nativeInstructions = 0;
    std::uint64_t controlFlows = 0;
    std::uint64_t stores = 0;
    // Links between regions hold while nothing changed a code page, dropped a
    // block or changed the stop points since they were made: a new epoch
    // otherwise.
    NativeChain& links = chain_;
    // While hooks are live, a block's regions run only under the hook set
    // they were checked against; links made without hooks live, or under
    // another set, are not followed.
    const bool hooks = hookTable_ != nullptr && hookTable_->active();
    const std::uint64_t hookVersion = hooks ? hookTable_->version() : 0;
    const std::uint64_t hookKey = hooks ? hookVersion + 1 : 0;
    if (codeWrites_ != chainCodeWrites_ || blocksDropped_ != chainBlocksDropped_ || stopVersion != chainStopVersion_ ||
        hookKey != chainHookKey_) [[unlikely]] {
        chainCodeWrites_ = codeWrites_;
        chainBlocksDropped_ = blocksDropped_;
        chainStopVersion_ = stopVersion;
        chainHookKey_ = hookKey;
        if (++links.epoch == 0) [[unlikely]] {
            // The count came round: a link made under an old epoch may lead
            // into a block dropped since, so none made before is kept.
            dropRegionLinks();
            links.epoch = 1;
        }
    }
    links.controlFlows = 0;
    links.stores = 0;
    // The link pair of the region that just finished, when it may get one
    // to the region run next.
    NativeLink* from = nullptr;
    const DecodedInstruction* fromLast = &block->instructions[index - 1];
    if (chain.fromEntry != nullptr && chain.fromEntry->linkPair != kNoLinks)
        from = &block->native->links[2u * chain.fromEntry->linkPair];
    // A block linked to and found current once stays current while the chain
    // lasts: only a native store that hits a code page changes a page's
    // generation, and that ends the chain.
    const DecodedBlock* checked = block;
    for (;;) {
        // Where control is: the next position of this block, or the start of
        // a linked block (this one again, for a loop).
        const DecodedInstruction* ins = block->instructions.data();
        const NativeEntry* entry;
        DecodedBlock* into = block;
        std::uint32_t at = index;
        // A region that ends in a branch ends its block (the delay slot is a
        // block's last instruction); any other region went on in a straight
        // line, so index < 64 holds the pc when it is inside the block.
        if (!afterBranch && index < 64 && ((block->native->regionStarts >> index) & 1) != 0) {
            entry = &block->native->entries[index];
        } else if (!afterBranch && index < block->instructions.size()) {
            break; // the next instruction is interpreted
        } else if (pc == ins[0].pc) {
            // A loop to this block's own start.
            if ((block->native->regionStarts & 1) == 0) break;
            entry = &block->native->entries[0];
            at = 0;
        } else {
            const auto& successors = block->successors;
            const int slot = successors[0].pc == pc ? 0 : successors[1].pc == pc ? 1 : -1;
            if (slot < 0) break;
            into = successors[slot].block;
            if (into == nullptr || successors[slot].blocksDropped != blocksDropped_) break;
            // This block is current: a store that changed a code page ends
            // the chain.
            if (into != checked) {
                if (!blockCurrent(*into, pageGeneration_)) break;
                checked = into;
            }
            NativeBlock* native = into->native.get();
            if (native == nullptr || (native->regionStarts & 1) == 0) break;
            if (hooks && native->hookVersion != hookVersion && !nativeHooksCurrent(*native, *into, hookVersion)) break;
            entry = &native->entries[0];
            at = 0;
        }
        // The mark covers every word of the region, its first one included.
        std::uint32_t n = entry->count;
        if (left < n || entry->stopFreeFor != stopVersion) break;
        if (from != nullptr) {
            // Every check for this step is made: the last region may take it
            // by itself from now on. A branch region keeps one link per
            // place it goes to (taken or not); a second JR target replaces
            // the older one.
            NativeLink* link = from;
            if (afterBranch && from[0].pc != pc && from[0].epoch == links.epoch) link = &from[1];
            *link =
                NativeLink{pc, links.epoch, n, entry->code + kChainEntryOffset, into, at, fromLast->pc, fromLast->word};
        }
        links.left = left - n;
        links.last = nullptr;
        const std::uint64_t result = callNativeEntry(entry->code, &r, ram_.data(), &links);
        // Regions went on into others by their links, or a loop region ran
        // itself again: every entry before the last one finished in full,
        // and the budget left holds them all and the last one's count.
        {
            const std::uint64_t leftAtLast = links.left + (links.last != nullptr ? links.last->count : n);
            nativeInstructions += left - leftAtLast;
            left = leftAtLast;
        }
        if (links.last != nullptr) {
            const NativeLink* last = links.last;
            into = last->block;
            at = last->index;
            checked = into;
            entry = &into->native->entries[at];
            n = entry->count;
            pc = into->instructions[at].pc;
            afterBranch = false;
        }
        const auto count = static_cast<std::uint32_t>(result);
        // 0: the region gave its first instruction back untouched; the walk
        // takes it from here.
        if (count == 0 || count > n) [[unlikely]] {
            // (A loop region that runs itself again never gives its first
            // instruction back: it does not start with a load or a store.)
            if (links.last != nullptr) {
                block = into;
                index = at;
                npc = pc + 4;
                clean = false;
                chain.lastPc = links.last->fromPc;
                chain.lastWord = links.last->fromWord;
            }
            break;
        }
        block = into;
        ins = block->instructions.data();
        nativeInstructions += count;
        left -= count;
        index = at + count;
        from = nullptr;
        if (entry->branchPos != 0 && count >= entry->branchPos) ++controlFlows;
        if (count < n) {
            ++stats_.guest_native_side_exits;
            pc = ins[index].pc;
            npc = entry->branchPos != 0 && count == entry->branchPos ? r.npc : pc + 4;
            clean = false;
            break;
        }
        afterBranch = false;
        if (entry->branchPos != 0) {
            // A branch region without a store returns its target above the
            // count.
            pc = entry->storeWidth == 0 ? static_cast<std::uint32_t>(result >> 32) : r.pc;
            afterBranch = true;
        } else {
            // The region started where control was.
            pc += 4 * count;
        }
        npc = pc + 4;
        if (entry->storeWidth != 0) {
            ++stores;
            const std::uint32_t offset = static_cast<std::uint32_t>(result >> 32) & (kRamSize - 1);
            if (pageHasCode_[offset >> 12] != 0) [[unlikely]] {
                noteRamWrite(offset, entry->storeWidth);
                stale = !blockCurrent(*block, pageGeneration_);
                clean = r.currentLoad.valid == 0;
                break;
            }
        }
        if (r.currentLoad.valid != 0) {
            clean = false;
            break;
        }
        if (left == 0) break;
        if (entry->linkPair != kNoLinks) from = &block->native->links[2u * entry->linkPair];
        fromLast = &ins[index - 1];
    }
    links.left = 0;
    stats_.guest_native_instructions += nativeInstructions;
    stats_.guest_native_control_flows += controlFlows + links.controlFlows;
    stats_.guest_native_stores += stores + links.stores;
    chain.pc = pc;
    chain.npc = npc;
    chain.left = left;
    chain.block = block;
    chain.index = index;
    chain.clean = clean;
    return stale;
}

void R3000Cpu::dropRegionLinks() {
    for (auto& [pc, block] : blocks_) {
        NativeBlock* native = block->native.get();
        if (native == nullptr || native->links == nullptr) continue;
        for (std::uint64_t starts = native->regionStarts; starts != 0; starts &= starts - 1) {
            const std::uint8_t pair = native->entries[std::countr_zero(starts)].linkPair;
            if (pair == kNoLinks) continue;
            native->links[2u * pair] = NativeLink{};
            native->links[2u * pair + 1] = NativeLink{};
        }
    }
}

// The walk along decoded blocks from cursor.index of cursor.block, whose
// stop-point and hook checks the caller has made for the first instruction,
// while nothing calls for preStep. At each instruction it runs the native
// region that starts there (kNative), when nothing forbids it, or the burst
// form. When control leaves a block for one that the recent-block table holds,
// still current, the walk goes on there (under the compiler only into blocks
// whose promotion is decided, so that every lookup that counts towards one is
// made by run). Ends when an instruction bails, the budget is spent, control
// goes elsewhere, a native store made the block stale, or the next
// instruction is a stop point or (kHooks) hooked.
// The block control goes to at `pc` when it leaves `block`: the block's own
// successor links first (in cache with it), then the recent-block table; a
// block found there becomes a link. Null when neither holds one.
[[gnu::always_inline]] inline DecodedBlock* R3000Cpu::successorAt(DecodedBlock& block, std::uint32_t pc) {
    auto& links = block.successors;
    const int slot = links[0].pc == pc ? 0 : links[1].pc == pc ? 1 : -1;
    if (slot >= 0 && links[slot].block != nullptr && links[slot].blocksDropped == blocksDropped_)
        return links[slot].block;
    const RecentBlock& recent = recentBlocks_[(pc >> 2) & (kRecentBlocks - 1)];
    if (recent.pc != pc || recent.block == nullptr) return nullptr;
    const int into = slot >= 0 ? slot : (links[0].block == nullptr || links[0].blocksDropped != blocksDropped_) ? 0 : 1;
    links[into] = DecodedBlock::Successor{pc, recent.block, blocksDropped_};
    return recent.block;
}

// Whether the block's regions may run under the hook set of this version:
// its hooked positions are still the ones it was compiled with (the version
// is then noted). Otherwise the block is marked to be compiled again.
bool R3000Cpu::nativeHooksCurrent(NativeBlock& native, const DecodedBlock& block, std::uint64_t hookVersion) {
    if (hookedPositionsOf(*this, block) != native.hookedPositions) {
        native.hooksChanged = true;
        return false;
    }
    native.hookVersion = hookVersion;
    return true;
}

template <bool kNative, bool kHooks>
__attribute__((aligned(64))) R3000Cpu::WalkEnd R3000Cpu::walkBlock(std::uint64_t budget, const std::uint64_t* stopBits,
                                                                   bool watched, WalkCursor& cursor) {
    CpuRegisterBlock& r = registers_;
    // Few live values, so that the loop keeps them in registers: the
    // instruction pointer stands for the index, and the last instruction is
    // the one before it.
    std::uint32_t pc = cursor.pc;
    std::uint32_t npc = cursor.npc;
    std::uint64_t executed = cursor.executed;
    bool clear = cursor.pipelineClear;
    bool clean = cursor.clean;
    DecodedBlock* block = cursor.block;
    const DecodedInstruction* first = block->instructions.data();
    const DecodedInstruction* cur = first + cursor.index;
    const DecodedInstruction* last = first + block->instructions.size();
    NativeBlock* native = kNative ? block->native.get() : nullptr;
    // Only outside code changes the hook table, and it never runs in here.
    const std::uint64_t hookVersion = kHooks ? hookTable_->version() : 0;
    // Region starts as one mask, so that positions without one touch no entry.
    std::uint64_t regionStarts = kNative && native != nullptr ? native->regionStarts : 0;
    bool moved = false;
    WalkEnd end;
    for (;;) {
        bool ranNative = false;
        if constexpr (kNative) {
            if (((regionStarts >> (cur - first)) & 1) != 0) {
                NativeEntry& entry = native->entries[cur - first];
                if (budget - executed >= entry.count && (entry.storeWidth == 0 || !watched)) {
                    if (!clean) {
                        clean = r.inDelaySlot == 0 && r.npc == pc + 4 && r.gpr[0] == 0 &&
                                (r.currentLoad.reg | r.currentLoad.value | r.currentLoad.valid | r.nextLoad.reg |
                                 r.nextLoad.value | r.nextLoad.valid) == 0;
                    }
                    bool allowed = clean;
                    if (allowed && entry.stopFreeFor != walkStopVersion_) {
                        // The mark means no stop point on any of the region's
                        // words, so a chained entry needs no test of its own.
                        if (!anyStopPoint(stopBits, pc >> 2, entry.count)) entry.stopFreeFor = walkStopVersion_;
                        else allowed = !anyStopPoint(stopBits, (pc >> 2) + 1, entry.count - 1u);
                    }
                    // Regions hold no hooked instruction as long as the
                    // block's hooked positions are the ones it was compiled
                    // with.
                    if (kHooks && allowed && native->hookVersion != hookVersion) [[unlikely]]
                        allowed = nativeHooksCurrent(*native, *block, hookVersion);
                    if (allowed) {
                        const std::uint64_t result = callNativeEntry(entry.code, &r, ram_.data(), &chain_);
                        const auto count = static_cast<std::uint32_t>(result);
                        if (count != 0 && count <= entry.count) [[likely]] {
                            // Where the region left pc and npc is known from
                            // its shape; only a branch target is read back.
                            if (count < entry.count) {
                                ++stats_.guest_native_side_exits;
                                pc = cur[count].pc;
                                npc = entry.branchPos != 0 && count == entry.branchPos ? r.npc : pc + 4;
                                clean = false;
                            } else {
                                pc = entry.branchPos != 0 ? r.pc : cur->pc + 4 * count;
                                npc = pc + 4;
                                clean = r.currentLoad.valid == 0;
                            }
                            stats_.guest_native_instructions += count;
                            if (entry.branchPos != 0 && count >= entry.branchPos) ++stats_.guest_native_control_flows;
                            executed += count;
                            cur += count;
                            moved = true;
                            clear = false;
                            if (entry.storeWidth != 0 && count == entry.count) {
                                ++stats_.guest_native_stores;
                                const std::uint32_t offset = static_cast<std::uint32_t>(result >> 32) & (kRamSize - 1);
                                if (pageHasCode_[offset >> 12] != 0) [[unlikely]] {
                                    noteRamWrite(offset, entry.storeWidth);
                                    if (!blockCurrent(*block, pageGeneration_)) {
                                        end = WalkEnd::Stale;
                                        break;
                                    }
                                }
                            }
                            ranNative = true;
                            {
                                // Under a write watch store regions stay with the walk's
                                // own checks.
                                if (clean && count == entry.count && executed < budget && !watched) {
                                    ChainCursor chain{pc,
                                                      npc,
                                                      budget - executed,
                                                      block,
                                                      static_cast<std::uint32_t>(cur - first),
                                                      clean,
                                                      entry.branchPos != 0,
                                                      &entry,
                                                      0,
                                                      0};
                                    const bool stale = chainRegions(chain, walkStopVersion_);
                                    if (chain.block != block) {
                                        block = chain.block;
                                        first = block->instructions.data();
                                        last = first + block->instructions.size();
                                        native = block->native.get();
                                        regionStarts = native->regionStarts;
                                    }
                                    cur = first + chain.index;
                                    if (chain.index == 0) {
                                        // The chain ended where a region gave
                                        // its first instruction back, at a
                                        // block's start.
                                        cursor.lastPc = chain.lastPc;
                                        cursor.lastWord = chain.lastWord;
                                        moved = false;
                                    }
                                    pc = chain.pc;
                                    npc = chain.npc;
                                    executed = budget - chain.left;
                                    clean = chain.clean;
                                    if (stale) {
                                        end = WalkEnd::Stale;
                                        break;
                                    }
                                }
                            }
                        } else {
                            clean = false;
                        }
                    }
                }
            }
        }
        if (!ranNative) {
            const std::uint32_t next = npc;
            if (executeWord<true>(pc, cur->word, npc, clear) == kBail) [[unlikely]] {
                end = WalkEnd::Bail;
                break;
            }
            if constexpr (kNative) {
                ++stats_.fallbackOpcodes[cur->op];
                if (cur->op == 0) ++stats_.fallbackFunctions[cur->funct];
            }
            ++executed;
            moved = true;
            pc = next;
            ++cur;
            if constexpr (kNative) clean = clear && npc == pc + 4 && r.inDelaySlot == 0;
        }
        if (executed >= budget) [[unlikely]] {
            end = WalkEnd::Budget;
            break;
        }
        if (cur == last || pc != cur->pc) {
            DecodedBlock* other = successorAt(*block, pc);
            if (other == nullptr || !blockCurrent(*other, pageGeneration_) ||
                (kNative && other->native == nullptr && other->runCount <= 16)) {
                end = WalkEnd::Left;
                break;
            }
            // The last instruction stays readable: blocks are only dropped by
            // lookups and resets, never during a walk.
            cursor.lastPc = cur[-1].pc;
            cursor.lastWord = cur[-1].word;
            moved = false;
            block = other;
            first = other->instructions.data();
            cur = first;
            last = first + other->instructions.size();
            if constexpr (kNative) {
                native = other->native.get();
                regionStarts = native != nullptr ? native->regionStarts : 0;
            }
        }
        if (stopPointAt(stopBits, pc)) [[unlikely]] {
            end = WalkEnd::StopPoint;
            break;
        }
        if (kHooks && hookTable_->find(pc) != nullptr) [[unlikely]] {
            end = WalkEnd::Hook;
            break;
        }
    }
    if (moved) {
        cursor.lastPc = cur[-1].pc;
        cursor.lastWord = cur[-1].word;
    }
    cursor.pc = pc;
    cursor.npc = npc;
    cursor.executed = executed;
    cursor.index = static_cast<std::uint32_t>(cur - first);
    cursor.pipelineClear = clear;
    cursor.clean = clean;
    cursor.block = block;
    return end;
}

// The cached back-end's walk (no hook table active): walkBlock's rules with
// the per-instruction checks taken out of the straight line. A block marked
// free of stop points under the set's version, entered with npc = pc + 4,
// runs from the cursor to its end (or to where the budget ends) with nothing
// between its instructions but the burst form: a branch or jump sits only in
// a block's last two places, with its delay slot last, so control stays on
// the straight line until the block's last instruction has run, and the
// burst form never writes a page with code, so the block stays current.
// There the burst form runs deferred (pc, npc and the delay-slot flag are
// written back once per block) and dispatches on the key decoded with the
// block. Anything else (a block with a stop point, a walk that starts in a
// delay slot) goes one instruction at a time with walkBlock's checks.
//
// With the hook table active (kHooks), a block also needs the mark that none
// of its words is hooked under the table's version for the straight run;
// otherwise every instruction is looked up in the table.
template <bool kHooks>
__attribute__((aligned(64))) R3000Cpu::WalkEnd R3000Cpu::walkCached(std::uint64_t budget, const std::uint64_t* stopBits,
                                                                    std::uint32_t stopVersion, WalkCursor& cursor) {
    CpuRegisterBlock& r = registers_;
    std::uint32_t pc = cursor.pc;
    std::uint32_t npc = cursor.npc;
    std::uint64_t left = budget - cursor.executed; // budget not yet spent
    bool clear = cursor.pipelineClear;
    DecodedBlock* block = cursor.block;
    const DecodedInstruction* cur = block->instructions.data() + cursor.index;
    const DecodedInstruction* last = block->instructions.data() + block->instructions.size();
    // The last instruction run, if any: it stays readable, as blocks are only
    // dropped by lookups and resets, never during a walk.
    const DecodedInstruction* ran = nullptr;
    auto markStopFree = [stopBits, stopVersion](DecodedBlock& b) {
        const std::uint32_t words = static_cast<std::uint32_t>(b.instructions.size());
        if (!anyStopPoint(stopBits, b.instructions[0].pc >> 2, words)) b.stopFreeFor = stopVersion;
    };
    // Only outside code changes the hook table, and it never runs in here.
    const std::uint64_t hookKey = kHooks ? hookTable_->version() + 1 : 0;
    auto markHookFree = [this, hookKey](DecodedBlock& b) {
        for (const DecodedInstruction& in : b.instructions)
            if (hookTable_->mayHook(in.pc)) return;
        b.hookFreeFor = hookKey;
    };
    if (block->stopFreeFor != stopVersion) markStopFree(*block);
    if (kHooks && block->hookFreeFor != hookKey) markHookFree(*block);
    WalkEnd end;
    for (;;) {
        // Here pc is cur's, its stop-point test is made and budget is left.
        if (npc == pc + 4 && block->stopFreeFor == stopVersion && (!kHooks || block->hookFreeFor == hookKey))
            [[likely]] {
            bool bailed = false;
            bool ranAny = false;
            const DecodedInstruction* stop =
                left < kMaxBlockInstructions && left < static_cast<std::uint64_t>(last - cur) ? cur + left : last;
            const DecodedInstruction* from = cur;
            do {
                const std::uint32_t next = npc;
                if (executeWord<true, true>(pc, cur->word, npc, clear, cur->key) == kBail) [[unlikely]] {
                    bailed = true;
                    break;
                }
                pc = next;
                ++cur;
            } while (cur != stop);
            if (cur != from) {
                left -= static_cast<std::uint64_t>(cur - from);
                ran = cur - 1;
                ranAny = true;
            }
            // What the deferred form left to the walk; after a branch or jump
            // the next instruction is its delay slot.
            r.pc = pc;
            r.npc = npc;
            if (ranAny) r.inDelaySlot = isBranchOrJump(*ran) ? 1 : 0;
            if (bailed) [[unlikely]] {
                end = WalkEnd::Bail;
                break;
            }
            if (left == 0) [[unlikely]] {
                end = WalkEnd::Budget;
                break;
            }
        } else {
            const std::uint32_t next = npc;
            if (executeWord<true>(pc, cur->word, npc, clear) == kBail) [[unlikely]] {
                end = WalkEnd::Bail;
                break;
            }
            ran = cur;
            --left;
            pc = next;
            ++cur;
            if (left == 0) [[unlikely]] {
                end = WalkEnd::Budget;
                break;
            }
            if (cur != last && pc == cur->pc) {
                if (stopPointAt(stopBits, pc)) [[unlikely]] {
                    end = WalkEnd::StopPoint;
                    break;
                }
                if (kHooks && hookTable_->find(pc) != nullptr) [[unlikely]] {
                    end = WalkEnd::Hook;
                    break;
                }
                continue;
            }
        }
        // Control left the block (or the straight line): follow it as
        // walkBlock does, through the block's links, then the recent-block
        // table.
        DecodedBlock* other = successorAt(*block, pc);
        if (other == nullptr || !blockCurrent(*other, pageGeneration_)) {
            end = WalkEnd::Left;
            break;
        }
        block = other;
        cur = other->instructions.data();
        last = cur + other->instructions.size();
        if (other->stopFreeFor != stopVersion) {
            markStopFree(*other);
            if (other->stopFreeFor != stopVersion && stopPointAt(stopBits, pc)) [[unlikely]] {
                end = WalkEnd::StopPoint;
                break;
            }
        }
        if (kHooks && other->hookFreeFor != hookKey) {
            markHookFree(*other);
            if (other->hookFreeFor != hookKey && hookTable_->find(pc) != nullptr) [[unlikely]] {
                end = WalkEnd::Hook;
                break;
            }
        }
    }
    if (ran != nullptr) {
        cursor.lastPc = ran->pc;
        cursor.lastWord = ran->word;
    }
    cursor.pc = pc;
    cursor.npc = npc;
    cursor.executed = budget - left;
    cursor.index = static_cast<std::uint32_t>(cur - block->instructions.data());
    cursor.pipelineClear = clear;
    cursor.block = block;
    return end;
}

template <bool kNative>
GuestStop R3000Cpu::runBlocks(std::uint64_t budget, const GuestAddressSet& stopPoints) {
    CpuRegisterBlock& r = registers_;
    if (budget == 0 || r.pc == kGuestCallReturnSentinel) return makeStop(GuestStopReason::Running, 0, r.pc, 0);
    mmioTouched_ = 0; // the first instruction's clear; the burst form and native code never set it
    const std::uint64_t* stopBits = stopPoints.bitmap();
    std::uint64_t executed = 0;
    std::uint64_t blockInstructions = 0; // added to guest_recompiler_instructions on the way out
    std::uint32_t lastPc = r.pc;
    std::uint32_t lastWord = 0;
    bool clear = false; // the burst form's pipeline flag; false asks for a full retire
    bool clean = false; // see WalkCursor
    // Only outside code (a hook handler, the write watch, a device) or a
    // COP0 instruction changes these, and both run by the general form only:
    // they are read again after each general step.
    bool hooks = false;   // the hook table is active
    bool quiet = false;   // no hook pending and no interrupt to take
    bool watched = false; // a write watch is installed
    auto refresh = [&] {
        hooks = hookTable_ != nullptr && hookTable_->active();
        quiet = pendingHook_ == nullptr && !interruptPending();
        watched = static_cast<bool>(writeWatch_);
    };
    refresh();
    auto finish = [&](GuestStop stop) {
        stats_.guest_recompiler_instructions += blockInstructions;
        return stop;
    };
    for (;;) {
        if (executed >= budget) return finish(makeStop(GuestStopReason::Running, executed, lastPc, lastWord));
        std::uint32_t start = r.pc;
        if (start == kGuestCallReturnSentinel || (executed > 0 && stopPoints.contains(start)))
            return finish(makeStop(GuestStopReason::Running, executed, start, 0));
        if ((kNative && codeSpaceFull_) || blockMemoryFull_) [[unlikely]] {
            // No block is held here: drop them all and compile afresh.
            codeSpaceFull_ = false;
            resetCodeCaches();
            if constexpr (kNative) ++stats_.guest_native_code_resets;
            else ++stats_.guest_recompiler_cache_resets;
        }
        DecodedBlock* block;
        const RecentBlock& recent = recentBlocks_[(start >> 2) & (kRecentBlocks - 1)];
        if (recent.pc == start && recent.block != nullptr && blockCurrent(*recent.block, pageGeneration_)) [[likely]]
            block = recent.block;
        else
            block = lookupBlock(start);
        if (block == nullptr) {
            mmioTouched_ = 0;
            GuestStop done = step();
            ++executed;
            if (done.reason != kRunning || mmioTouched_ != 0) {
                done.executed = executed;
                return finish(done);
            }
            lastPc = done.pc;
            lastWord = done.instruction;
            clear = false;
            clean = false;
            refresh();
            continue;
        }
        // Each time run obtains a block counts towards its promotion.
        auto promote = [&] {
            if constexpr (kNative) {
                if (block->native != nullptr && block->native->hooksChanged) [[unlikely]] {
                    // Compiled again at once for the new hook set; links into
                    // the old code are not followed any more.
                    noteBlockBytes(-static_cast<std::int64_t>(nativeFootprint(*block->native)));
                    block->native.reset();
                    ++blocksDropped_;
                    block->runCount = 16;
                }
                if (block->native == nullptr && block->runCount <= 16) {
                    if (block->runCount++ == 16) {
                        block->native = compileNativeBlock(*this, *block);
                        if (block->native) {
                            noteBlockBytes(static_cast<std::int64_t>(nativeFootprint(*block->native)));
                            ++stats_.guest_native_blocks;
                            for (const NativeEntry& entry : block->native->entries)
                                if (entry.code != nullptr) ++stats_.guest_native_regions;
                        } else if (codeArena_->full()) {
                            codeSpaceFull_ = true;
                        }
                    }
                }
            }
        };
        promote();
        const std::uint64_t epoch = cacheEpoch_;
        const DecodedInstruction* ins = block->instructions.data();
        auto n = static_cast<std::uint32_t>(block->instructions.size());
        std::uint32_t i = 0;
        std::uint32_t pc = start;  // r.pc, kept in a register
        std::uint32_t npc = r.npc; // r.npc, likewise
        while (i < n) {
            if (executed >= budget) break;
            if (pc != ins[i].pc) {
                // A loop that branches back to the start of this block: the
                // block is still current (every write that could have made
                // it stale ended the walk), so it is obtained again without
                // a lookup.
                if (pc != start) break;
                promote();
                i = 0;
            }
            if (executed > 0 && stopPointAt(stopBits, pc))
                return finish(makeStop(GuestStopReason::Running, executed, pc, 0));
            if (quiet && !(hooks && hookTable_->find(pc) != nullptr)) [[likely]] {
                WalkCursor c{pc, npc, executed, lastPc, lastWord, i, clear, clean, block};
                // Read per walk: outside code between walks may add stop points.
                WalkEnd end;
                if constexpr (kNative) {
                    walkStopVersion_ = stopPoints.version();
                    end = hooks ? walkBlock<true, true>(budget, stopBits, watched, c)
                                : walkBlock<true, false>(budget, stopBits, watched, c);
                } else {
                    end = hooks ? walkCached<true>(budget, stopBits, stopPoints.version(), c)
                                : walkCached<false>(budget, stopBits, stopPoints.version(), c);
                }
                blockInstructions += c.executed - executed;
                pc = c.pc;
                npc = c.npc;
                executed = c.executed;
                lastPc = c.lastPc;
                lastWord = c.lastWord;
                i = c.index;
                clear = c.pipelineClear;
                clean = c.clean;
                if (c.block != block) {
                    block = c.block;
                    start = block->instructions[0].pc;
                    ins = block->instructions.data();
                    n = static_cast<std::uint32_t>(block->instructions.size());
                }
                if (end == WalkEnd::StopPoint)
                    return finish(makeStop(GuestStopReason::Running, executed, pc, 0));
                if (end == WalkEnd::Stale) break;
                // An instruction that bailed runs by the general form below;
                // anything else is decided at the top of the loop.
                if (end != WalkEnd::Bail) continue;
            }
            const DecodedInstruction& in = ins[i];
            mmioTouched_ = 0;
            GuestStop done;
            const bool hookPending = pendingHook_ != nullptr;
            if (preStepInline(done)) {
                if constexpr (kNative) {
                    ++stats_.fallbackOpcodes[in.op];
                    if (in.op == 0) ++stats_.fallbackFunctions[in.funct];
                }
                npc = r.npc;
                bool unused = false;
                const std::uint32_t reason = executeWord<false>(pc, in.word, npc, unused);
                done = makeStop(reason, reason == kRunning ? 1 : 0, pc, in.word);
                ++blockInstructions;
            }
            ++executed;
            clear = false;
            clean = false;
            if (done.reason != kRunning || mmioTouched_ != 0) {
                done.executed = executed;
                return finish(done);
            }
            lastPc = done.pc;
            lastWord = done.instruction;
            pc = r.pc;
            npc = r.npc;
            refresh();
            // Outside code may have written the block's pages or dropped
            // every block; either way the walk looks the pc up again.
            if (epoch != cacheEpoch_ || !blockCurrent(*block, pageGeneration_)) break;
            // After a hook's handler the game goes on at its resume pc,
            // mostly in the middle of a block: the block that starts there is
            // looked up, so that it can be compiled (regions are entered at
            // their start only).
            if (hookPending && pendingHook_ == nullptr) [[unlikely]]
                break;
            ++i;
        }
    }
}

GuestStop R3000Cpu::run(std::uint64_t budget, const GuestAddressSet& stopPoints) {
    switch (backend_) {
    case CpuBackend::Interpreter: return runInterpreted(budget, stopPoints);
    case CpuBackend::NativeRecompiler:
        if constexpr (kNativeCodeAvailable) return runBlocks<true>(budget, stopPoints);
        else return runBlocks<false>(budget, stopPoints); // no native code on this host
    default: return runBlocks<false>(budget, stopPoints);
    }
}

} // namespace brackenfold::psx
