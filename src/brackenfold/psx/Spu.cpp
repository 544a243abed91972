/*
 * Turns guest bus accesses into 16-bit register reads and writes, keeps the voice, transfer and
 * reverb state they change, and saves and restores that state. Accesses of 1, 2 or 4 bytes are
 * reduced to aligned halfword offsets, so the register decoding sits in one read switch and one
 * write switch. Some writes act at once: key registers restart or release voices, and the transfer
 * address sets a pointer that the data port and DMA share and advance. A saved section is a flat
 * run of fields without tags or lengths, so writer and reader must keep the same order and widths.
 */
#include "brackenfold/psx/Spu.hpp"

#include <bit>

namespace brackenfold::psx {

namespace {
// The byte path in write tests these two as one closed range, which works because the key on pair
// (0x188, 0x18A) is directly followed by the key off pair (0x18C, 0x18E).
constexpr std::uint32_t kKeyOnLow = 0x188;
constexpr std::uint32_t kKeyOffHigh = 0x18E;
} // namespace

// The size set here also fixes how many bytes writeState emits and readState expects, so the
// vector must keep this length.
Spu::Spu() : soundRam_(kSoundRamSize, 0) {}

bool Spu::read(std::uint32_t physicalAddress, std::uint8_t width, std::uint32_t* out) {
    // The lower bound is tested first so that the unsigned subtraction cannot wrap. False tells
    // the caller that the address is outside this window.
    if (physicalAddress < kSpuBase || physicalAddress - kSpuBase >= kSpuRegisterSpan) return false;
    const std::uint32_t offset = physicalAddress - kSpuBase;
    switch (width) {
    case 1: {
        // An odd offset selects the upper byte of its halfword: 0x181 reads register 0x180 and
        // returns bits 8 to 15.
        const std::uint16_t half = readRegister(offset & ~1u);
        *out = (offset & 1) ? (half >> 8) : (half & 0xFF);
        return true;
    }
    case 2:
        *out = readRegister(offset & ~1u);
        return true;
    case 4: {
        // Aligned to 2 rather than 4, so a word read at offset 0x02 joins registers 0x02 and 0x04.
        // At the last halfword, 0x27E, the upper half reads as 0.
        const std::uint32_t base = offset & ~1u;
        const std::uint32_t high = base + 2 < kSpuRegisterSpan ? readRegister(base + 2) : 0;
        *out = (high << 16) | readRegister(base);
        return true;
    }
    default:
        return false;
    }
}

bool Spu::write(std::uint32_t physicalAddress, std::uint8_t width, std::uint32_t value) {
    if (physicalAddress < kSpuBase || physicalAddress - kSpuBase >= kSpuRegisterSpan) return false;
    const std::uint32_t offset = physicalAddress - kSpuBase;
    // Counts bus accesses, not registers: a 32-bit write that reaches two registers adds one.
    ++registerWrites_;
    switch (width) {
    case 1: {
        const std::uint32_t even = offset & ~1u;
        const std::uint32_t shift = (offset & 1) * 8;
        const std::uint16_t byte = static_cast<std::uint16_t>((value & 0xFF) << shift);
        // The key registers read back the accumulated masks: merging a byte
        // into that would key again every voice ever keyed through the other
        // byte, so a byte write there carries only its own byte.
        if (even >= kKeyOnLow && even <= kKeyOffHigh) {
            writeRegister(even, byte);
        } else {
            // The other byte is kept by reading the register back. With 0x3F80 in 0x180, writing
            // 0x12 to 0x181 keeps 0x0080 and stores 0x1280.
            const std::uint16_t keep = static_cast<std::uint16_t>(readRegister(even) & ~(0xFFu << shift));
            writeRegister(even, static_cast<std::uint16_t>(keep | byte));
        }
        return true;
    }
    case 2:
        writeRegister(offset & ~1u, static_cast<std::uint16_t>(value));
        return true;
    case 4: {
        const std::uint32_t base = offset & ~1u;
        // The low half must go first, because the second write can depend on it: a word written at
        // 0x1A6 sets the transfer pointer, then sends its upper half through the data port at
        // 0x1A8 to that new address.
        writeRegister(base, static_cast<std::uint16_t>(value));
        if (base + 2 < kSpuRegisterSpan) writeRegister(base + 2, static_cast<std::uint16_t>(value >> 16));
        return true;
    }
    default:
        return false;
    }
}

// Expects an even offset below kSpuRegisterSpan, as read and write pass it. Offsets without a
// case, such as the data port 0x1A8, read as 0.
std::uint16_t Spu::readRegister(std::uint32_t offset) const {
    if (offset < 0x180) {
        // Each voice owns 16 bytes, so 0x180 bytes cover the 24 voices. Offset 0x2C gives voice 2,
        // register 6.
        const std::uint32_t v = offset >> 4;
        const std::uint32_t reg = (offset & 0xF) >> 1;
        // Register 6 reports the voice's current envelope level, not the value last written to
        // voiceRegisters_.
        if (reg == 6) return static_cast<std::uint16_t>(voices_[v].envelopeLevel);
        return voiceRegisters_[v * 8 + reg];
    }
    if (offset >= 0x1C0 && offset < 0x200) return reverbRegisters_[(offset - 0x1C0) >> 1];
    switch (offset) {
    case 0x180: return mainVolumeLeft_;
    case 0x182: return mainVolumeRight_;
    case 0x184: return reverbVolumeLeft_;
    case 0x186: return reverbVolumeRight_;
    case 0x188: return static_cast<std::uint16_t>(keyOnMask_);
    case 0x18A: return static_cast<std::uint16_t>(keyOnMask_ >> 16);
    case 0x18C: return static_cast<std::uint16_t>(keyOffMask_);
    case 0x18E: return static_cast<std::uint16_t>(keyOffMask_ >> 16);
    case 0x190: return static_cast<std::uint16_t>(pitchModMask_);
    case 0x192: return static_cast<std::uint16_t>(pitchModMask_ >> 16);
    case 0x194: return static_cast<std::uint16_t>(noiseMask_);
    case 0x196: return static_cast<std::uint16_t>(noiseMask_ >> 16);
    case 0x198: return static_cast<std::uint16_t>(reverbVoiceMask_);
    case 0x19A: return static_cast<std::uint16_t>(reverbVoiceMask_ >> 16);
    // Voices keyed on and not keyed off since. This can differ from activeVoiceMask, because
    // keyOff clears the bit here while the voice stays active.
    case 0x19C: return static_cast<std::uint16_t>(keyedVoiceMask_);
    case 0x19E: return static_cast<std::uint16_t>(keyedVoiceMask_ >> 16);
    case 0x1A2: return reverbBase_;
    case 0x1A4: return irqAddressRegister_;
    case 0x1A6: return transferAddress_;
    case 0x1AA: return control_;
    case 0x1AC: return transferControl_;
    // The low six bits follow the control register: control 0x8035 reads here as 0x35. Writes to
    // this offset do nothing.
    case 0x1AE: return static_cast<std::uint16_t>(control_ & 0x3F);
    case 0x1B0: return cdVolumeLeft_;
    case 0x1B2: return cdVolumeRight_;
    case 0x1B4: return externalVolumeLeft_;
    case 0x1B6: return externalVolumeRight_;
    default: return 0;
    }
}

// Plain masks are replaced one half at a time, unlike the key masks, which accumulate. Mask
// 0x00120034 with high set and value 0x0056 becomes 0x00560034.
static void replaceHalf(std::uint32_t& mask, bool high, std::uint16_t value) {
    if (high) mask = (mask & 0x0000FFFFu) | (std::uint32_t{value} << 16);
    else mask = (mask & 0xFFFF0000u) | value;
}

void Spu::writeRegister(std::uint32_t offset, std::uint16_t value) {
    if (offset < 0x180) {
        const std::uint32_t v = offset >> 4;
        const std::uint32_t reg = (offset & 0xF) >> 1;
        // The raw value is kept even for registers 6 and 7, so voice() shows what the guest wrote
        // and keyOn can later fetch the start address from register 3.
        voiceRegisters_[v * 8 + reg] = value;
        // Masking to 15 bits keeps the level within 0..0x7FFF, the range readState insists on.
        // Register 7 counts in units of 8 bytes, so 0x0200 means byte 0x1000.
        if (reg == 6) voices_[v].envelopeLevel = value & 0x7FFF;
        else if (reg == 7) voices_[v].repeatAddress = std::uint32_t{value} * 8;
        return;
    }
    if (offset >= 0x1C0 && offset < 0x200) {
        reverbRegisters_[(offset - 0x1C0) >> 1] = value;
        return;
    }
    switch (offset) {
    case 0x180: mainVolumeLeft_ = value; break;
    case 0x182: mainVolumeRight_ = value; break;
    case 0x184: reverbVolumeLeft_ = value; break;
    case 0x186: reverbVolumeRight_ = value; break;
    case 0x188: keyOn(value); break;
    case 0x18A: keyOn(std::uint32_t{value} << 16); break;
    case 0x18C: keyOff(value); break;
    case 0x18E: keyOff(std::uint32_t{value} << 16); break;
    case 0x190: replaceHalf(pitchModMask_, false, value); break;
    case 0x192: replaceHalf(pitchModMask_, true, value); break;
    case 0x194: replaceHalf(noiseMask_, false, value); break;
    case 0x196: replaceHalf(noiseMask_, true, value); break;
    case 0x198: replaceHalf(reverbVoiceMask_, false, value); break;
    case 0x19A: replaceHalf(reverbVoiceMask_, true, value); break;
    case 0x1A2:
        reverbBase_ = value;
        // Writing the base also restarts the moving reverb address. It is held at half the scale
        // of reverbWorkAddress(): base 0x1000 gives 0x4000 here and 0x8000 there.
        reverbAddress_ = std::uint32_t{value} * 4;
        break;
    case 0x1A4: irqAddressRegister_ = value; break;
    case 0x1A6:
        // The register keeps the address as written while the pointer moves on with each halfword,
        // so reading 0x1A6 gives the start of a transfer, not its progress.
        transferAddress_ = value;
        transferPointer_ = std::uint32_t{value} * 8;
        break;
    case 0x1A8:
        // The data port stops at the end of sound RAM.
        if (std::uint64_t{transferPointer_} + 1 < kSoundRamSize) {
            // Stored low byte first. The last accepted pointer is 0x7FFFE; it then becomes 0x80000
            // and further port writes are dropped until the address is set again or DMA wraps it.
            // The 64-bit sum in the test keeps a restored pointer of 0xFFFFFFFF from wrapping to 0
            // and passing.
            soundRam_[transferPointer_] = static_cast<std::uint8_t>(value);
            soundRam_[transferPointer_ + 1] = static_cast<std::uint8_t>(value >> 8);
            transferPointer_ += 2;
            soundRamBytes_ += 2;
        }
        break;
    case 0x1AA: control_ = value; break;
    case 0x1AC: transferControl_ = value; break;
    case 0x1B0: cdVolumeLeft_ = value; break;
    case 0x1B2: cdVolumeRight_ = value; break;
    case 0x1B4: externalVolumeLeft_ = value; break;
    case 0x1B6: externalVolumeRight_ = value; break;
    default: break; // 0x19C, 0x19E, 0x1A0, 0x1AE, 0x1B8..0x1BE, 0x200.. are ignored
    }
}

void Spu::keyOn(std::uint32_t bits) {
    keyOnMask_ |= bits;
    keyedVoiceMask_ |= bits;
    keyOnCount_ += static_cast<std::uint64_t>(std::popcount(bits));
    for (std::uint32_t n = 0; n < kSpuVoiceCount; ++n) {
        if (!(bits & (1u << n))) continue;
        SpuVoice& v = voices_[n];
        // Clearing the whole record drops the old filter history, decoded block and pitch
        // position, so keying a voice that is already playing restarts it from the beginning.
        v = SpuVoice{};
        v.active = 1;
        v.envelopePhase = kEnvelopeAttack;
        v.envelopeLevel = 0;
        // The start address is in units of 8 bytes: 0x0202 begins at byte 0x1010. The repeat
        // address is overwritten too, so a guest value in register 7 takes effect only if written
        // after key on.
        v.currentAddress = v.repeatAddress = std::uint32_t{voiceRegisters_[n * 8 + 3]} * 8;
    }
}

void Spu::keyOff(std::uint32_t bits) {
    keyOffMask_ |= bits;
    keyedVoiceMask_ &= ~bits;
    keyOffCount_ += static_cast<std::uint64_t>(std::popcount(bits));
    for (std::uint32_t n = 0; n < kSpuVoiceCount; ++n) {
        // Key off changes only the phase and leaves active set, so the voice can still fade out.
        // An inactive voice keeps its phase.
        if ((bits & (1u << n)) && voices_[n].active) voices_[n].envelopePhase = kEnvelopeRelease;
    }
}

// Continues from wherever register 0x1A6 or earlier transfers left the shared pointer. The wrap is
// tested before each store, so a transfer that ends exactly at the end leaves the pointer at
// 0x80000 and the next DMA halfword goes to 0.
void Spu::dmaWrite(std::span<const std::uint16_t> halfwords) {
    for (std::uint16_t h : halfwords) {
        // DMA wraps at the end of sound RAM, unlike the data port.
        if (std::uint64_t{transferPointer_} + 1 > kSoundRamSize - 1) transferPointer_ = 0;
        soundRam_[transferPointer_] = static_cast<std::uint8_t>(h);
        soundRam_[transferPointer_ + 1] = static_cast<std::uint8_t>(h >> 8);
        transferPointer_ += 2;
        soundRamBytes_ += 2;
    }
}

std::uint32_t Spu::activeVoiceMask() const {
    std::uint32_t mask = 0;
    for (std::uint32_t n = 0; n < kSpuVoiceCount; ++n)
        if (voices_[n].active) mask |= 1u << n;
    return mask;
}

// ---------------------------------------------------------------------------
// State section

void Spu::writeState(std::vector<std::uint8_t>& out) const {
    using namespace core;
    // Beyond the voices and sound RAM, the remaining fields take 1,316 bytes, so the 2048 spare
    // avoids a reallocation. Enlarging the histories or adding fields uses up that margin.
    out.reserve(out.size() + kSpuVoiceCount * kSpuVoiceRecordBytes + kSoundRamSize + 2048);
    for (const SpuVoice& v : voices_) {
        // Fields are written one by one so that the record does not depend on struct padding: 4
        // bytes for the flag and its padding, 36 for nine words, 2 flags, 56 for the samples and 2
        // of padding make 100.
        writeU8(out, v.active);
        for (int i = 0; i < 3; ++i) writeU8(out, 0);
        writeU32(out, v.envelopePhase);
        writeU32(out, static_cast<std::uint32_t>(v.envelopeLevel));
        writeU32(out, v.envelopeCounter);
        writeU32(out, v.currentAddress);
        writeU32(out, v.repeatAddress);
        writeU32(out, v.sampleIndex);
        writeU32(out, v.pitchCounter);
        writeU32(out, static_cast<std::uint32_t>(v.previous1));
        writeU32(out, static_cast<std::uint32_t>(v.previous2));
        writeU8(out, v.blockFlags);
        writeU8(out, v.blockDecoded);
        for (std::int16_t s : v.decoded) writeU16(out, static_cast<std::uint16_t>(s));
        writeU8(out, 0);
        writeU8(out, 0);
    }
    writeBytes(out, soundRam_.data(), soundRam_.size());
    for (std::uint16_t r : voiceRegisters_) writeU16(out, r);
    writeU16(out, mainVolumeLeft_);
    writeU16(out, mainVolumeRight_);
    writeU16(out, reverbVolumeLeft_);
    writeU16(out, reverbVolumeRight_);
    writeU32(out, keyOnMask_);
    writeU32(out, keyOffMask_);
    writeU32(out, pitchModMask_);
    writeU32(out, noiseMask_);
    writeU32(out, reverbVoiceMask_);
    writeU32(out, keyedVoiceMask_);
    writeU16(out, reverbBase_);
    writeU16(out, irqAddressRegister_);
    writeU16(out, transferAddress_);
    // Saved apart from transferAddress_, because the pointer cannot be recomputed from it once a
    // transfer has begun.
    writeU32(out, transferPointer_);
    writeU16(out, control_);
    writeU16(out, transferControl_);
    writeU16(out, cdVolumeLeft_);
    writeU16(out, cdVolumeRight_);
    writeU16(out, externalVolumeLeft_);
    writeU16(out, externalVolumeRight_);
    for (std::uint16_t r : reverbRegisters_) writeU16(out, r);
    // Both copies of each doubled history are saved, so the reader can fill the arrays directly.
    // The unsigned cast keeps the bit pattern, and readI16 reverses it.
    for (std::int16_t s : reverbInputHistory_) writeU16(out, static_cast<std::uint16_t>(s));
    for (std::int16_t s : reverbOutputHistory_) writeU16(out, static_cast<std::uint16_t>(s));
    writeU32(out, reverbAddress_);
    writeU8(out, reverbPhase_);
    writeU64(out, registerWrites_);
    writeU64(out, keyOnCount_);
    writeU64(out, keyOffCount_);
    writeU64(out, soundRamBytes_);
    writeU64(out, irqRaisedCount_);
    writeU8(out, irqPending_);
}

namespace {
bool readI16(core::StateReader& r, std::int16_t& v) {
    std::uint16_t u = 0;
    const bool ok = r.readU16(u);
    v = static_cast<std::int16_t>(u);
    return ok;
}
bool readI32(core::StateReader& r, std::int32_t& v) {
    std::uint32_t u = 0;
    const bool ok = r.readU32(u);
    v = static_cast<std::int32_t>(u);
    return ok;
}
// Consumes the filler bytes without checking their values; it only keeps the cursor in step with
// writeState.
bool readPadding(core::StateReader& r, int count) {
    std::uint8_t ignored = 0;
    for (int i = 0; i < count; ++i)
        if (!r.readU8(ignored)) return false;
    return true;
}
// The filter history is held in 32 bits but must fit a sample: 32767 passes, 32768 does not.
bool inSample16(std::int32_t v) { return v >= -0x8000 && v <= 0x7FFF; }
} // namespace

bool Spu::readState(core::StateReader& r) {
    // Read into a scratch copy so a refused section changes nothing.
    Spu s;
    // Results of the single reads are ignored here; the code relies on the reader remembering a
    // failure, and asks ok() once per voice before judging the values.
    for (SpuVoice& v : s.voices_) {
        r.readU8(v.active);
        readPadding(r, 3);
        r.readU32(v.envelopePhase);
        readI32(r, v.envelopeLevel);
        r.readU32(v.envelopeCounter);
        r.readU32(v.currentAddress);
        r.readU32(v.repeatAddress);
        r.readU32(v.sampleIndex);
        r.readU32(v.pitchCounter);
        readI32(r, v.previous1);
        readI32(r, v.previous2);
        r.readU8(v.blockFlags);
        r.readU8(v.blockDecoded);
        for (std::int16_t& d : v.decoded) readI16(r, d);
        readPadding(r, 2);
        if (!r.ok()) return false;
        // Values that rendering uses as indexes, loop bounds or 16-bit
        // quantities must be ones rendering itself could have produced. A
        // voice that stopped at the end of its sample keeps what was left of
        // its pitch counter, unused until key on clears the record.
        const bool pitchOutOfRange = v.active && v.pitchCounter >= 4096;
        // The limits follow the data: phases end at kEnvelopeRelease, and decoded has 28 entries,
        // so 27 is the last usable sampleIndex. A bad value marks the reader failed, just as a
        // short section does.
        if (v.envelopePhase > kEnvelopeRelease || v.envelopeLevel < 0 || v.envelopeLevel > 0x7FFF ||
            v.sampleIndex > 27 || pitchOutOfRange || !inSample16(v.previous1) ||
            !inSample16(v.previous2)) {
            r.fail();
            return false;
        }
    }
    if (!r.readBytes(s.soundRam_.data(), s.soundRam_.size())) return false;
    for (std::uint16_t& reg : s.voiceRegisters_) r.readU16(reg);
    r.readU16(s.mainVolumeLeft_);
    r.readU16(s.mainVolumeRight_);
    r.readU16(s.reverbVolumeLeft_);
    r.readU16(s.reverbVolumeRight_);
    // Masks and addresses are assigned directly rather than through writeRegister, which would run
    // keyOn and reset the voices just read, or move the transfer pointer.
    r.readU32(s.keyOnMask_);
    r.readU32(s.keyOffMask_);
    r.readU32(s.pitchModMask_);
    r.readU32(s.noiseMask_);
    r.readU32(s.reverbVoiceMask_);
    r.readU32(s.keyedVoiceMask_);
    r.readU16(s.reverbBase_);
    r.readU16(s.irqAddressRegister_);
    r.readU16(s.transferAddress_);
    r.readU32(s.transferPointer_);
    r.readU16(s.control_);
    r.readU16(s.transferControl_);
    r.readU16(s.cdVolumeLeft_);
    r.readU16(s.cdVolumeRight_);
    r.readU16(s.externalVolumeLeft_);
    r.readU16(s.externalVolumeRight_);
    for (std::uint16_t& reg : s.reverbRegisters_) r.readU16(reg);
    for (std::int16_t& h : s.reverbInputHistory_) readI16(r, h);
    for (std::int16_t& h : s.reverbOutputHistory_) readI16(r, h);
    r.readU32(s.reverbAddress_);
    r.readU8(s.reverbPhase_);
    r.readU64(s.registerWrites_);
    r.readU64(s.keyOnCount_);
    r.readU64(s.keyOffCount_);
    r.readU64(s.soundRamBytes_);
    r.readU64(s.irqRaisedCount_);
    r.readU8(s.irqPending_);
    // One check covers all reads since the sound RAM. Nothing in the live object has changed up to
    // this point.
    if (!r.ok()) return false;
    if (s.reverbPhase_ > 63) {
        r.fail();
        return false;
    }
    *this = std::move(s);
    // The move replaces the sound RAM buffer as well, so data pointers or spans taken from
    // soundRam() before a successful load must be fetched again.
    return true;
}

} // namespace brackenfold::psx
