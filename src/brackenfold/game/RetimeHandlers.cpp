/*
 * Host code run at hooked points of the guest game so that logic written for one frame rate keeps
 * its pace when frames come m times as often. A handler gets the guest registers, the shared
 * HookContext, the machine, the pc to resume at and optional per-hook data, and returns the pc
 * where the guest goes on. The menu, title and clock handlers count a frame and set tick on every
 * m-th one, so they have to run before that frame's other handlers, which read tick or the
 * multiplier. Work is then either divided over the m frames or done on the tick alone. With no
 * context, each frame is a tick and m is 1.
 */
#include "brackenfold/game/RetimeHandlers.hpp"

#include <algorithm>
#include <optional>

#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::game {

namespace {

using Regs = psx::CpuRegisterBlock;

// MIPS register numbers used by the game's routines.
enum : std::uint32_t {
    kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT2 = 10, kT3 = 11,
    kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19, kGp = 28, kSp = 29, kS8 = 30, kRa = 31,
};

// Guest addresses inside the retimed routines.
constexpr std::uint32_t kPoleSwingSkip = 0x80033114;
// The skip and exit addresses are returned as the next pc with ra untouched, while the climb and
// collision routine addresses are entered through callRoutine, so that they come back to the
// hook's resume pc.
constexpr std::uint32_t kLadderClimbSkip = 0x80069FD4;
constexpr std::uint32_t kLadderClimbRoutine = 0x80071300;
constexpr std::uint32_t kPushableHoldExit = 0x80019178;
constexpr std::uint32_t kPlayerObjectPointer = 0x800DD6B4;
// Compared with a guest object's think pointer to recognise this kind of platform; it is not
// called from here.
constexpr std::uint32_t kDescendingPlatformThink = 0x80025F08;
constexpr std::uint32_t kObstacleCollisionRoutine = 0x8007C178;

// Neither a null context nor a stored 0 gets through, so callers may divide by the result or take
// a remainder with it.
std::uint32_t multiplier(const HookContext* c) { return (c != nullptr && c->retimeMultiplier != 0) ? c->retimeMultiplier : 1; }
std::uint32_t rawMultiplier(const HookContext* c) { return c != nullptr ? c->retimeMultiplier : 0; }
bool isTick(const HookContext* c) { return c == nullptr || c->tick != 0; }

std::uint32_t gpr(const Regs* r, std::uint32_t n) { return r->gpr[n & 31]; }
void setReg(Regs* r, std::uint32_t n, std::uint32_t value) { setGuestRegister(*r, n, value); }

// A failed read counts as 0.
std::uint32_t word(psx::R3000Cpu& m, std::uint32_t address) {
    std::uint32_t v = 0;
    return m.read32(address, &v) ? v : 0;
}
// Unlike word(), this tells a failed read from a stored 0, which matters where a handler must
// change nothing unless all its reads succeed.
bool tryWord(psx::R3000Cpu& m, std::uint32_t address, std::uint32_t& out) {
    out = 0;
    return m.read32(address, &out);
}
// The outcome of the write is dropped: a handler returns a pc and has no way to report a failed
// access.
void store(psx::R3000Cpu& m, std::uint32_t address, std::uint32_t value) { m.write32(address, value); }

// data is read as an array of 32-bit words, so a hook that calls a routine must supply its address
// here; null gives 0.
std::uint32_t dataWord(const void* data, std::size_t index = 0) {
    return data != nullptr ? static_cast<const std::uint32_t*>(data)[index] : 0;
}

// Acts as a jal would: the routine returned becomes the next pc, and its jump through ra lands on
// resumePc.
std::uint32_t callRoutine(Regs* r, std::uint32_t resumePc, std::uint32_t routine) {
    setReg(r, kRa, resumePc);
    return routine;
}

std::int32_t s32(std::uint32_t v) { return static_cast<std::int32_t>(v); }
std::uint32_t u32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

// One instruction word, split into its fields.
struct Fields {
    std::uint32_t word;
    std::uint32_t op() const { return word >> 26; }
    std::uint32_t rs() const { return (word >> 21) & 31; }
    std::uint32_t rt() const { return (word >> 16) & 31; }
    std::uint32_t rd() const { return (word >> 11) & 31; }
    std::uint32_t funct() const { return word & 63; }
    // Sign-extends the low half, so 0xFFFC gives -4, as loads, stores, addiu and branch offsets
    // need.
    std::int32_t simm() const { return static_cast<std::int16_t>(word & 0xFFFF); }
    std::uint32_t index() const { return word & 0x03FFFFFF; }
};

constexpr std::uint32_t kOpSpecial = 0x00, kOpRegimm = 0x01, kOpJ = 0x02, kOpJal = 0x03, kOpBeq = 0x04,
                        kOpBne = 0x05, kOpBlez = 0x06, kOpBgtz = 0x07, kOpAddiu = 0x09, kOpSlti = 0x0A,
                        kOpSltiu = 0x0B, kOpLw = 0x23, kOpSw = 0x2B;
constexpr std::uint32_t kFunctAddu = 0x21, kFunctSlt = 0x2A, kFunctSltu = 0x2B;

// A jump keeps the top four bits of its delay slot's address: index 0x2000 with a slot at
// 0x80020004 gives 0x80008000.
std::uint32_t jumpTarget(std::uint32_t delaySlotPc, Fields f) { return (delaySlotPc & 0xF0000000u) | (f.index() << 2); }

// frameCounter += 1; tick on every m-th guest frame.
void advanceFrame(HookContext* c) {
    if (c == nullptr) return;
    c->frameCounter += 1;
    // With m = 2, counts 1, 2, 3, 4 give tick 0, 1, 0, 1, so the tick is the last frame of each
    // group.
    c->tick = (c->frameCounter % multiplier(c)) == 0 ? 1 : 0;
}

// The sub-frame number within the current tick, 1..m.
std::int64_t subFrame(const HookContext* c) {
    const std::uint32_t m = multiplier(c);
    const std::uint32_t k = (c != nullptr ? c->frameCounter : 0) % m;
    // A remainder of 0 is the tick frame, which closes the group and so counts as m. With m = 3,
    // counts 1, 2, 3 give 1, 2, 3.
    return k == 0 ? m : k;
}

} // namespace

std::int64_t floorDivide(std::int64_t x, std::int64_t m) {
    std::int64_t q = x / m;
    // C++ division truncates toward zero, so an inexact quotient with operands of unlike sign is
    // one too high: -7 / 2 gives -3 and becomes -4. m must not be 0.
    if ((x % m != 0) && ((x < 0) != (m < 0))) --q;
    return q;
}

std::int32_t roundHalfEvenDivide(std::int32_t x, std::uint32_t m) {
    if (m == 0) m = 1;
    const std::int64_t q = floorDivide(x, m);
    // Because q is floored, r lies in 0..m-1 for negative x too, and one comparison of 2r with m
    // settles the rounding.
    const std::int64_t r = std::int64_t{x} - q * m;
    std::int64_t result = q;
    if (2 * r > std::int64_t{m}) result = q + 1;
    else if (2 * r == std::int64_t{m}) result = q + (q & 1);
    // Ties go to the even neighbour: with m = 2, 5 gives 2, 7 gives 4 and -5 gives -2 (q is -3,
    // which is odd, so one is added).
    return static_cast<std::int32_t>(result);
}

namespace {
// Takes the register's bits as a signed number; dividing them as unsigned would turn small
// negative speeds into huge positive ones.
std::uint32_t rhe(std::uint32_t x, const HookContext* c) {
    return static_cast<std::uint32_t>(roundHalfEvenDivide(s32(x), multiplier(c)));
}
} // namespace

// --- Calls ------------------------------------------------------------------

std::uint32_t hookCallUnlessFrozen(Regs* r, HookContext* c, psx::R3000Cpu&, std::uint32_t resumePc, const void* data) {
    // Skipping the call leaves ra and the result registers as they were, so the guest code after
    // it sees the values from before the call.
    if (c != nullptr && c->simulationFrozen) return resumePc;
    return callRoutine(r, resumePc, dataWord(data));
}

std::uint32_t hookCallUnlessHudHidden(Regs* r, HookContext* c, psx::R3000Cpu&, std::uint32_t resumePc, const void* data) {
    if (c != nullptr && c->hudHidden) return resumePc;
    return callRoutine(r, resumePc, dataWord(data));
}

std::uint32_t hookCallOnTick(Regs* r, HookContext* c, psx::R3000Cpu&, std::uint32_t resumePc, const void* data) {
    // The routine is entered once in m frames; on the others the guest goes on as if the call were
    // not there.
    if (!isTick(c)) return resumePc;
    return callRoutine(r, resumePc, dataWord(data));
}

// --- Frame decisions ---------------------------------------------------------

std::uint32_t hookMenuFrameDecision(Regs* r, HookContext* c, psx::R3000Cpu&, std::uint32_t resumePc, const void*) {
    advanceFrame(c);
    // The register copy is made on every frame, tick or not, since the guest goes on from resumePc
    // either way.
    setReg(r, kS0, gpr(r, kA0));
    return resumePc;
}

std::uint32_t hookTitleFrameDecision(Regs* r, HookContext* c, psx::R3000Cpu&, std::uint32_t resumePc, const void*) {
    advanceFrame(c);
    setReg(r, kA0, gpr(r, kS0) + 52);
    return resumePc;
}

std::uint32_t hookGameClock(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    // The frame has to be counted first, because held is taken from the tick this call sets.
    advanceFrame(c);
    const std::uint32_t held = isTick(c) ? 0 : 1;
    // Off the tick the value is handed over one lower, so a following add of one leaves it where
    // it stood: 100 becomes 99, then 100 again. Guest memory is not written here.
    setReg(r, kV0, word(m, gpr(r, kA0) + 28) - held);
    setReg(r, kV1, held);
    return resumePc;
}

// --- Dividing ----------------------------------------------------------------

std::uint32_t hookGravityAtUse(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    setReg(r, kA0, rhe(gpr(r, kA0), c));
    setReg(r, kV0, word(m, gpr(r, kSp) + 20));
    return resumePc;
}

std::uint32_t hookDynamicThingPositionStep(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc,
                                           const void*) {
    const std::uint32_t sp = gpr(r, kSp);
    const std::uint32_t first = word(m, sp + 36);
    const std::uint32_t second = word(m, sp + 40);
    setReg(r, kA0, rhe(gpr(r, kA0), c));
    // The parts held on the stack are divided in place, each rounded by itself like the one in a0,
    // so code that reads them later gets per-frame sizes.
    store(m, sp + 36, rhe(first, c));
    store(m, sp + 40, rhe(second, c));
    if (!isTick(c)) setReg(r, kA1, 0x10000);
    setReg(r, kV1, multiplier(c));
    setReg(r, kV0, word(m, gpr(r, kS1) + 124));
    return resumePc;
}

std::uint32_t hookDivideByMultiplier(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc,
                                     const void* data) {
    // data holds the byte offset of the field from v0. The result replaces v0, so the base address
    // is gone afterwards.
    setReg(r, kV0, rhe(word(m, gpr(r, kV0) + dataWord(data)), c));
    return resumePc;
}

std::uint32_t hookTeeterDamping(Regs* r, HookContext* c, psx::R3000Cpu&, std::uint32_t resumePc, const void*) {
    // With m = 2 the half of 4587 is a tie between 2293 and 2294, and the even 2294 is taken.
    setReg(r, kV1, rhe(4587, c));
    return resumePc;
}

std::uint32_t hookLadderSlideDown(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    // The step is -64 with m = 1, -32 with m = 2 and -21 with m = 3. The sum goes to both v0 and
    // memory so that the two agree.
    const std::uint32_t v0 = gpr(r, kV0) + rhe(static_cast<std::uint32_t>(-64), c);
    setReg(r, kV0, v0);
    store(m, gpr(r, kS2) + 4, v0);
    return resumePc;
}

std::uint32_t hookHumanoidTurnRate(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    std::uint16_t half = 0;
    if (!m.read16(gpr(r, kA0) + 342, &half)) half = 0;
    const std::int32_t t3 = static_cast<std::int16_t>(half);
    const std::int32_t mult = static_cast<std::int32_t>(multiplier(c));
    std::int32_t a2 = t3 / mult;
    // A small rate must not truncate to nothing, or the turn would never progress: 1 with m = 2
    // gives 0 and is raised to 1.
    if (a2 == 0 && t3 != 0) a2 = 1;
    setReg(r, kT3, static_cast<std::uint32_t>(t3));
    setReg(r, kT2, multiplier(c));
    setReg(r, kA2, static_cast<std::uint32_t>(a2));
    return resumePc;
}

std::uint32_t hookObstacleOverlapGate(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    const std::int64_t q = std::int64_t{s32(word(m, gpr(r, kGp) + 2124))} / std::int64_t{multiplier(c)};
    // When retimed, the quotient is lowered by one more but not below 0: 7 with m = 2 gives 3,
    // then 2. With m = 1 the guest's value passes unchanged.
    setReg(r, kV1, u32(multiplier(c) < 2 ? q : std::max<std::int64_t>(q - 1, 0)));
    return resumePc;
}

std::uint32_t hookPlatformMoveSpeed(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    const std::int64_t d = s32(word(m, gpr(r, kS1) + 184));
    const std::int64_t mult = multiplier(c);
    const std::int64_t q = floorDivide(d, mult);
    const std::int64_t rem = d - q * mult;
    // The remainder is paid out on the tick, so the m frames add up to exactly d: -7 with m = 2
    // moves -4 off the tick and -3 on it.
    setReg(r, kA1, u32(q + (isTick(c) ? rem : 0)));
    setReg(r, kV1, isTick(c) ? 0 : 1);
    return resumePc;
}

std::uint32_t hookScaleByMultiplier(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc,
                                    const void* data) {
    const std::uint32_t n = dataWord(data);
    // data names the target register. Register 0 and numbers above 31 are refused, which also
    // covers null data, as that reads as 0.
    if (n >= 1 && n <= 31) setReg(r, n, multiplier(c) * word(m, gpr(r, kS3) + 52));
    return resumePc;
}

std::uint32_t hookPlatformSnapshot(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    const std::uint32_t s0 = gpr(r, kS0);
    // Copies three words from offset 160 to offset 172, scaled up by m, which turns a per-frame
    // amount back into one for a whole tick. The two ranges do not overlap, so the sources stay
    // intact.
    for (std::uint32_t i = 0; i < 3; ++i) store(m, s0 + 172 + 4 * i, multiplier(c) * word(m, s0 + 160 + 4 * i));
    return resumePc;
}

std::uint32_t hookPlatformFallAccel(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    const std::int64_t e = s32(gpr(r, kV0));
    setReg(r, kV1, word(m, gpr(r, kS0) + 164));
    const std::int64_t k = subFrame(c);
    const std::int64_t mult = multiplier(c);
    // Sub-frame k gets the difference of two running totals, so the shares add up to e with no
    // rounding loss: 5 with m = 2 gives 2, then 3. With m = 1 the whole of e passes.
    setReg(r, kV0, u32(floorDivide(e * k, mult) - floorDivide(e * (k - 1), mult)));
    return resumePc;
}

std::uint32_t hookPlatformFallStep(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    const std::int64_t s = s32(word(m, gpr(r, kS0) + 164));
    const std::uint32_t p = word(m, gpr(r, kA1) - 0x294C);
    const std::int64_t q = s32(word(m, p + 196));
    const std::int64_t k = subFrame(c);
    const std::int64_t g = k - 1;
    const std::int64_t mult = multiplier(c);
    const std::int64_t half = (3 * q) / 2; // truncated
    // The speed used grows with the sub-frame: g is the number of frames already done in this
    // tick, and that share of half is added to s. With m = 1, g is 0 and h is just s.
    const std::int64_t h = s32(u32(floorDivide(g * half, mult) + s));
    // Takes the k-th share of h by the same difference of totals. For s = 10, q = 4 and m = 2,
    // half is 6: the first frame has h = 10 and gives 5, the second has h = 13 and gives 13 - 6 =
    // 7.
    setReg(r, kV1, u32(floorDivide(k * h, mult) - floorDivide(g * h, mult)));
    return resumePc;
}

// --- Tick-only work ----------------------------------------------------------

std::uint32_t hookPoleSwingTimeline(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    // Off the tick the guest goes to the skip address, and v1 keeps its old value because the load
    // is left out.
    if (!isTick(c)) return kPoleSwingSkip;
    setReg(r, kV1, word(m, gpr(r, kS1) + 424));
    return resumePc;
}

std::uint32_t hookLadderClimbUp(Regs* r, HookContext* c, psx::R3000Cpu&, std::uint32_t resumePc, const void*) {
    if (!isTick(c)) return kLadderClimbSkip;
    return callRoutine(r, resumePc, kLadderClimbRoutine);
}

std::uint32_t hookLedgeLatchVelocityReset(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc,
                                          const void*) {
    setReg(r, kV0, 31);
    store(m, gpr(r, kS2) + 100, 0);
    // Offset 100 is cleared on every frame, but offset 104 keeps its value between ticks.
    if (isTick(c)) store(m, gpr(r, kS2) + 104, 0);
    return resumePc;
}

std::uint32_t hookStackTimeline(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    const std::uint32_t value = word(m, gpr(r, kS1) + 136);
    // A value of 3 is passed on every frame; other values show as 0 until the tick, so the code
    // that tests a0 sees them once per tick.
    setReg(r, kA0, (isTick(c) || value == 3) ? value : 0);
    return resumePc;
}

std::uint32_t hookStackSound(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    setReg(r, kA0, isTick(c) ? word(m, gpr(r, kS1) + 156) : 0);
    return resumePc;
}

std::uint32_t hookDecrementOnTick(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc,
                                  const void* data) {
    // Memory is touched on the tick alone, so the counter at s0 plus the offset in data loses one
    // per m frames.
    if (isTick(c)) {
        const std::uint32_t address = gpr(r, kS0) + dataWord(data);
        store(m, address, word(m, address) - 1);
    }
    return resumePc;
}

std::uint32_t hookPlatformCounter98(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    setReg(r, kV1, word(m, gpr(r, kS0) + 124));
    // On the tick v0 keeps what the guest computed; off it v0 is reloaded from memory, which drops
    // a change not yet stored.
    if (!isTick(c)) setReg(r, kV0, word(m, gpr(r, kS0) + 152));
    return resumePc;
}

std::uint32_t hookPlatformBobPathY(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    const std::uint32_t sp = gpr(r, kSp);
    setReg(r, kA3, word(m, sp + 32));
    std::uint32_t moving = 0, d = 0;
    // The reads come before the writes, so a failed one leaves both the stack word and t0 alone
    // instead of changing just one of them.
    if (!isTick(c) && tryWord(m, gpr(r, kS1) + 304, moving) && moving != 0 && tryWord(m, sp + 20, d)) {
        store(m, sp + 36, d);
        setReg(r, kT0, d);
    }
    return resumePc;
}

std::uint32_t hookArrowBob(Regs* r, HookContext* c, psx::R3000Cpu&, std::uint32_t resumePc, const void*) {
    const std::uint32_t step = isTick(c) ? 1 : 0;
    // v1 carries the step itself, so guest code that uses v1 sees 0 between ticks and 1 on a tick.
    setReg(r, kV1, step);
    setReg(r, kV0, gpr(r, kV0) + step);
    return resumePc;
}

std::uint32_t hookPushableCollisionHold(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc,
                                        const void*) {
    // On the tick this is a plain branch on v1. Off it the exit is taken regardless of v1, after
    // the counter is taken back by one and flag 4 is set.
    if (isTick(c)) return gpr(r, kV1) != 0 ? kPushableHoldExit : resumePc;
    const std::uint32_t counter = gpr(r, kS1) + 164;
    store(m, counter, word(m, counter) - 1);
    const std::uint32_t flags = gpr(r, kS2) + 368;
    store(m, flags, word(m, flags) | 4u);
    return kPushableHoldExit;
}

std::uint32_t hookFullscreenFade(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    std::uint8_t x = 0;
    if (!m.read8(gpr(r, kGp) + 3392, &x)) x = 0;
    std::uint32_t v1 = 0;
    std::uint32_t fade = 0;
    if (c != nullptr) {
        // A fade that begins steps at once.
        if (x == 0) c->fadeCounter = c->retimeMultiplier == 0 ? 0 : c->retimeMultiplier - 1;
        c->fadeCounter += 1;
        // The test is >= so that a count left over from a larger multiplier still steps and resets
        // after the multiplier is lowered.
        if (c->fadeCounter >= multiplier(c)) {
            c->fadeCounter = 0;
            std::uint8_t step = 0;
            v1 = m.read8(gpr(r, kGp) + 3388, &step) ? step : 0;
        }
        fade = c->fadeCounter;
    } else {
        std::uint8_t step = 0;
        v1 = m.read8(gpr(r, kGp) + 3388, &step) ? step : 0;
    }
    setReg(r, kV1, v1);
    setReg(r, kA0, fade);
    setReg(r, kV0, x);
    return resumePc;
}

std::uint32_t hookRunningPlayerVelocityStore(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc,
                                             const void*) {
    const std::uint32_t s1 = gpr(r, kS1);
    std::uint32_t player = 0, state = 0;
    const bool running = rawMultiplier(c) > 1 && tryWord(m, kPlayerObjectPointer, player) && s1 == player &&
                         tryWord(m, s1 + 356, state) && state == 10;
    // The zero is stored only when m is above 1 and s1 is the player object in state 10. A failed
    // read ends the chain and the guest's own value in v0 is stored.
    store(m, s1 + 104, running ? 0 : gpr(r, kV0));
    return resumePc;
}

std::uint32_t hookPassengerHold(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void* data) {
    if (rawMultiplier(c) > 1) {
        const std::uint32_t s8 = gpr(r, kS8);
        std::uint32_t state = 0, d = 0, e = 0, think = 0, velocity = 0, busy = 0;
        // The chain goes from s8 through its link at 188 and that object's link at 24 to the
        // platform, and holds only while the platform runs the expected think routine, has a
        // negative word at 164 and has 0 at 304. State 1 holds on every frame, state 10 only
        // between ticks. A null link or failed read breaks the chain, so the usual call is made.
        const bool hold = tryWord(m, s8 + 356, state) && (state == 1 || (state == 10 && !isTick(c))) &&
                          tryWord(m, s8 + 188, d) && d != 0 && tryWord(m, d + 24, e) && e != 0 &&
                          tryWord(m, e + 8, think) && think == kDescendingPlatformThink &&
                          tryWord(m, e + 164, velocity) && s32(velocity) < 0 && tryWord(m, e + 304, busy) &&
                          busy == 0;
        if (hold) return resumePc;
    }
    return callRoutine(r, resumePc, dataWord(data));
}

std::uint32_t hookObstacleCollisionPass(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc,
                                        const void* data) {
    // The tick runs the full guest routine. The other frames walk the object list here, pick at
    // most one object and run the collision routine for that one alone.
    if (isTick(c)) return callRoutine(r, resumePc, dataWord(data));
    std::uint32_t object = 0;
    if (!tryWord(m, gpr(r, kA0), object) || object == 0) return resumePc;
    std::uint32_t candidate = 0;
    // The limit of 64 ends the walk on a looped list. Reaching it still uses a candidate found so
    // far, while a failed read or an object linked to itself gives up without a call.
    for (int visited = 0; visited < 64; ++visited) {
        std::uint32_t flags = 0, state = 0;
        if (!tryWord(m, object + 88, flags) || !tryWord(m, object + 356, state)) return resumePc;
        if (flags & 0x40u) {
            switch (state) {
            case 6: case 8: case 10: case 13: case 14: case 19: case 25: case 26: case 27: case 28:
                // The first match in list order is kept. The walk goes on after it because objects
                // in state 30 further along still need their flag 8 set.
                if (candidate == 0) candidate = object;
                break;
            case 30: {
                const std::uint32_t address = object + 368;
                store(m, address, word(m, address) | 8u);
                break;
            }
            default: break;
            }
        }
        std::uint32_t next = 0;
        if (!tryWord(m, object, next) || next == object) return resumePc;
        if (next == 0) break;
        object = next;
    }
    if (candidate == 0) return resumePc;
    setReg(r, kA0, candidate);
    return callRoutine(r, resumePc, kObstacleCollisionRoutine);
}

// --- Think routines ----------------------------------------------------------

std::uint32_t hookThinkOnTick(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void* data) {
    if (data == nullptr) return resumePc;
    const EpilogueSpec& spec = *static_cast<const EpilogueSpec*>(data);
    if (isTick(c)) {
        // The hook replaced one instruction of the routine, so it is carried out here before the
        // body runs. Only lw and addu are replayed; another kind has no effect, so a hook that
        // needs its work must sit on one of these two.
        const Fields f{spec.displacedInstruction};
        if (f.op() == kOpLw) {
            setReg(r, f.rt(), word(m, gpr(r, f.rs()) + static_cast<std::uint32_t>(f.simm())));
        } else if (f.op() == kOpSpecial && f.funct() == kFunctAddu) {
            setReg(r, f.rd(), gpr(r, f.rs()) + gpr(r, f.rt()));
        }
        return resumePc;
    }
    // Return at once as if the body had run: restore the saved registers,
    // release the frame and go back to the caller.
    for (std::uint32_t load : spec.restoreLoads) {
        // A zero entry is an unused slot in the list.
        if (load == 0) continue;
        const Fields f{load};
        setReg(r, f.rt(), word(m, gpr(r, f.rs()) + static_cast<std::uint32_t>(f.simm())));
    }
    // The frame is released after the loads, since they address the saved registers from the
    // current sp. ra is read last so that a value just restored is the one returned to.
    setReg(r, kSp, gpr(r, kSp) + spec.frameSize);
    return gpr(r, kRa);
}

// --- Timers and counters -----------------------------------------------------

namespace {

// The range takes in j and jal as well as the conditional branches, so callers must tell those two
// apart before they test a condition.
bool isBranchOpcode(std::uint32_t op) { return op >= kOpRegimm && op <= kOpBgtz; }

// A conditional branch decided on value (the counter) against its own second
// register where it has one.
bool branchTaken(const Regs* r, Fields d, std::int32_t value) {
    switch (d.op()) {
    case kOpRegimm: return d.rt() == 0 ? value < 0 : value >= 0;
    case kOpBeq: return static_cast<std::uint32_t>(value) == gpr(r, d.rt());
    case kOpBne: return static_cast<std::uint32_t>(value) != gpr(r, d.rt());
    case kOpBlez: return value <= 0;
    case kOpBgtz: return value > 0;
    default: return false;
    }
}

// The branch as the processor decides it, from its own registers.
bool branchTakenByRegisters(const Regs* r, Fields d) {
    const std::int32_t s = s32(gpr(r, d.rs()));
    switch (d.op()) {
    // The low bit of rt picks the test: 0x00 and 0x10 mean below zero, 0x01 and 0x11 mean zero or
    // above. The linking forms thus decide like the plain ones.
    case kOpRegimm: return (d.rt() & 1) == 0 ? s < 0 : s >= 0;
    case kOpBeq: return gpr(r, d.rs()) == gpr(r, d.rt());
    case kOpBne: return gpr(r, d.rs()) != gpr(r, d.rt());
    case kOpBlez: return s <= 0;
    case kOpBgtz: return s > 0;
    default: return false;
    }
}

// The hooked instruction, two words before the resume address, and the one
// behind it (its delay slot); an unreadable one behind reads as zero.
struct HookedPair {
    Fields h;
    Fields d;
    bool dReadable;
};

// nullopt when the hooked instruction cannot be read.
std::optional<HookedPair> readHookedPair(psx::R3000Cpu& m, std::uint32_t resumePc) {
    std::uint32_t hw = 0;
    if (!tryWord(m, resumePc - 8, hw)) return std::nullopt;
    std::uint32_t dw = 0;
    const bool dReadable = tryWord(m, resumePc - 4, dw);
    return HookedPair{Fields{hw}, Fields{dw}, dReadable};
}

} // namespace

std::uint32_t hookRetimedStore(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void*) {
    // The handler works from the instruction words in guest memory, so one handler serves many
    // sites. A sw is done on the tick only; an addiu keeps its old value off the tick; for other
    // instructions nothing changes.
    const auto pair = readHookedPair(m, resumePc);
    if (!pair) return resumePc;
    const auto [h, d, dReadable] = *pair;
    const bool dIsBranch = dReadable && isBranchOpcode(d.op());
    const bool tick = isTick(c);

    if (h.op() == kOpSw) {
        std::uint32_t next = resumePc;
        if (dIsBranch) {
            if (d.op() == kOpJ || d.op() == kOpJal) {
                // The jump stands at resumePc - 4, so its delay slot is at resumePc and a link
                // register value is resumePc + 4.
                next = jumpTarget(resumePc, d);
                if (d.op() == kOpJal) setReg(r, kRa, resumePc + 4);
            } else {
                // The branch behind the store decides on its own registers, as
                // the processor would. Falling through runs its delay slot; a
                // taken branch goes straight to its target, so that slot must
                // hold no work.
                next = branchTakenByRegisters(r, d) ? resumePc + static_cast<std::uint32_t>(d.simm() * 4) : resumePc;
                // Bit 0x10 marks the linking forms, which set ra whether or not they branch. The
                // branch is decided first, as it may test ra itself.
                if ((d.op() == kOpRegimm) && (d.rt() & 0x10)) setReg(r, kRa, resumePc + 4);
            }
        }
        // Only the store depends on the tick; the control flow chosen above is followed on every
        // frame.
        if (tick) store(m, gpr(r, h.rs()) + static_cast<std::uint32_t>(h.simm()), gpr(r, h.rt()));
        return next;
    }

    if (h.op() == kOpAddiu) {
        // Read before any write, because the source and target of the add are often the same
        // register.
        const std::uint32_t oldValue = gpr(r, h.rs());
        const std::uint32_t newValue = oldValue + static_cast<std::uint32_t>(h.simm());
        if (dIsBranch) {
            // The branch's delay slot must store the counter; it is emulated here.
            std::uint32_t ww = 0;
            // If the word at resumePc is not a store of this counter, the handler leaves before it
            // has changed a register or memory.
            if (!tryWord(m, resumePc, ww) || Fields{ww}.op() != kOpSw || Fields{ww}.rt() != h.rt()) return resumePc;
            const Fields slot{ww};
            // The branch below must judge the value the counter really has on this frame. A
            // countdown from 1 by -1 stays 1 between ticks and turns 0 only on the tick, so its
            // end is seen once.
            const std::uint32_t value = tick ? newValue : oldValue;
            setReg(r, h.rt(), value);
            if (tick) store(m, gpr(r, slot.rs()) + static_cast<std::uint32_t>(slot.simm()), newValue);
            if (d.op() == kOpJ || d.op() == kOpJal) {
                if (d.op() == kOpJal) setReg(r, kRa, resumePc + 4);
                return jumpTarget(resumePc, d);
            }
            // The store at resumePc has been dealt with already, so falling through goes one word
            // past it instead of running it again on every frame.
            return branchTaken(r, d, s32(value)) ? resumePc + static_cast<std::uint32_t>(d.simm() * 4) : resumePc + 4;
        }
        if (!tick) {
            // The target still has to receive the source's value when the two registers differ.
            setReg(r, h.rt(), oldValue);
            return resumePc;
        }
        setReg(r, h.rt(), newValue);
        // The instruction behind the hook ran before the new value was set, so if it used the
        // counter its result is stale and is worked out again. A counter going from 4 to 5 under
        // slti 5 had given 1 and now gives 0.
        if (dReadable && h.rt() != 0) {
            if (d.op() == kOpSw && d.rt() == h.rt()) {
                // The delay-slot store ran with the old value.
                store(m, gpr(r, d.rs()) + static_cast<std::uint32_t>(d.simm()), newValue);
            } else if (d.op() == kOpSpecial && (d.funct() == kFunctSlt || d.funct() == kFunctSltu) &&
                       (d.rs() == h.rt() || d.rt() == h.rt())) {
                const std::uint32_t a = gpr(r, d.rs()), b = gpr(r, d.rt());
                setReg(r, d.rd(), d.funct() == kFunctSlt ? (s32(a) < s32(b) ? 1 : 0) : (a < b ? 1 : 0));
            } else if ((d.op() == kOpSlti || d.op() == kOpSltiu) && d.rs() == h.rt()) {
                const std::uint32_t a = gpr(r, d.rs());
                const std::uint32_t imm = static_cast<std::uint32_t>(d.simm());
                // sltiu also sign-extends its immediate and then compares as unsigned, so an
                // immediate of 0xFFFF means 0xFFFFFFFF.
                setReg(r, d.rt(), d.op() == kOpSlti ? (s32(a) < s32(imm) ? 1 : 0) : (a < imm ? 1 : 0));
            }
        }
        return resumePc;
    }
    return resumePc;
}

std::uint32_t hookBranchOnTick(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc, const void* data) {
    // Between ticks the branch is not evaluated; the guest goes to the address in data.
    if (!isTick(c)) return dataWord(data);
    const auto pair = readHookedPair(m, resumePc);
    if (!pair) return resumePc;
    const auto [h, d, dReadable] = *pair;
    // The delay slot has already changed the counter, so its step is subtracted again before the
    // test: a counter of 3 with a step of -1 reads 2 now, and 2 - (-1) gives back 3. If no such
    // add is found, a step of 1 is assumed.
    const std::int32_t k = (dReadable && d.op() == kOpAddiu && d.rs() == d.rt()) ? d.simm() : 1;
    // The counter as it was before the delay-slot add.
    const std::int32_t x = s32(gpr(r, h.rs()) - static_cast<std::uint32_t>(k));
    bool taken = false;
    switch (h.op()) {
    case kOpRegimm: taken = h.rt() == 0 ? x < 0 : x >= 0; break;
    case kOpBlez: taken = x <= 0; break;
    case kOpBgtz: taken = x > 0; break;
    default: return resumePc;
    }
    // Here the branch is the hooked instruction itself at resumePc - 8, so its offset counts from
    // the slot at resumePc - 4.
    return taken ? resumePc - 4 + static_cast<std::uint32_t>(h.simm() * 4) : resumePc;
}

std::uint32_t hookUndoIncrementOffTick(Regs* r, HookContext* c, psx::R3000Cpu& m, std::uint32_t resumePc,
                                       const void* data) {
    if (data == nullptr) return resumePc;
    const UndoIncrementSpec& spec = *static_cast<const UndoIncrementSpec*>(data);
    std::uint32_t sw = 0;
    // The address and source register come from the guest's own sw, so the hook must sit where
    // those registers still hold what they held at that store.
    if (!tryWord(m, spec.storeAddress, sw)) return resumePc;
    const Fields f{sw};
    // The store is repeated with delta added: a counter just stored as 8 is written back as 7 when
    // delta is -1. The register itself keeps 8, and on the tick the guest's store stands.
    if (f.op() == kOpSw && !isTick(c))
        store(m, gpr(r, f.rs()) + static_cast<std::uint32_t>(f.simm()), gpr(r, f.rt()) + static_cast<std::uint32_t>(spec.delta));
    return resumePc;
}

} // namespace brackenfold::game
