/*
 * Resolves guest addresses to host storage and performs the aligned 8, 16 and 32-bit accesses on
 * it. An access is checked for alignment, translated to a physical address and then matched
 * against RAM first; reads also know the BIOS range. Addresses in the I/O window go to the
 * attached device, and what it declines falls through to the plain backing bytes found by
 * hostPointer. RAM stores also report to noteRamWrite, which marks cached code on the written
 * pages as out of date.
 */
#include "brackenfold/psx/R3000Cpu.hpp"

#include "brackenfold/psx/DecodedBlock.hpp"

namespace brackenfold::psx {

// The views refer to string literals, so they never dangle, and a number without a case yields
// "unknown" instead of failing.
std::string_view guestStopReasonName(std::uint32_t reason) {
    switch (reason) {
    case 0: return "running";
    case 1: return "returned";
    case 2: return "instruction budget";
    case 3: return "unsupported instruction";
    case 4: return "memory fault";
    case 5: return "alignment fault";
    case 6: return "arithmetic overflow";
    case 7: return "syscall";
    case 8: return "breakpoint";
    default: return "unknown";
    }
}

R3000Cpu::R3000Cpu()
    : ram_(kRamSize, 0), scratchpad_(kScratchpadSize, 0), ioBacking_(kIoBackingSize, 0),
      codeArena_(std::make_unique<CodeArena>()) {}

// Defined here because the header only forward-declares DecodedBlock and CodeArena, and unique_ptr
// needs the complete types to delete them.
R3000Cpu::~R3000Cpu() = default;

namespace {
constexpr std::uint32_t kRamMirrorEnd = 0x00800000;
constexpr std::uint32_t kScratchBase = 0x1F800000;
constexpr std::uint32_t kBiosBase = 0x1FC00000;
constexpr std::uint32_t kBiosEnd = 0x1FC80000;

inline bool isIoWindow(std::uint32_t physical) {
    return physical >= kIoWindowBase && physical < kIoWindowBase + kIoBackingSize;
}
} // namespace

bool R3000Cpu::translate(std::uint32_t address, std::uint32_t& physical) {
    if (address < 0x20000000) {
        physical = address;
        return true;
    }
    if (address >= 0x80000000 && address < 0xA0000000) {
        // Dropping the top three bits gives the physical address: 0x80010000 becomes 0x00010000.
        physical = address & 0x1FFFFFFF;
        return true;
    }
    if (address >= 0xA0000000 && address < 0xC0000000) {
        physical = address & 0x1FFFFFFF;
        // The scratchpad is not reachable through the uncached segment.
        return !(physical >= kScratchBase && physical < kScratchBase + kScratchpadSize);
    }
    return false;
}

// The pointer vouches for a single byte, so a caller touching more must stay inside the region.
// Stores made through it bypass noteRamWrite and the write watch.
std::uint8_t* R3000Cpu::hostPointer(std::uint32_t address) {
    std::uint32_t physical = 0;
    if (!translate(address, physical)) return nullptr;
    // RAM repeats every 2 MiB below kRamMirrorEnd, so 0x00200010 lands on offset 0x10.
    if (physical < kRamMirrorEnd) return ram_.data() + (physical & (kRamSize - 1));
    if (physical >= kScratchBase && physical < kScratchBase + kScratchpadSize)
        return scratchpad_.data() + (physical - kScratchBase);
    if (isIoWindow(physical)) return ioBacking_.data() + (physical - kIoWindowBase);
    return nullptr;
}

void R3000Cpu::noteRamWrite(std::uint32_t ramOffset, std::uint32_t size) {
    if (size == 0) return;
    const std::uint32_t first = (ramOffset & (kRamSize - 1)) >> 12;
    // The last byte decides the end page: four bytes at offset 0xFFE cover pages 0 and 1. A range
    // running past the end of RAM is cut off at the last page, not wrapped.
    const std::uint32_t last = ((ramOffset & (kRamSize - 1)) + size - 1) >> 12;
    for (std::uint32_t page = first; page <= last && page < kCodePageCount; ++page) {
        // Pages without code keep their generation, so ordinary data writes invalidate nothing.
        if (pageHasCode_[page]) {
            ++pageGeneration_[page];
            ++stats_.guest_recompiler_invalidations;
            ++codeWrites_;
        }
    }
}

template <typename T>
bool R3000Cpu::readValue(std::uint32_t address, T* out) {
    constexpr std::uint32_t size = sizeof(T);
    // Works because size is a power of two: a 4-byte read at 0x80010002 leaves 2 and is refused.
    if ((address & (size - 1)) != 0) return false;
    std::uint32_t physical = 0;
    if (!translate(address, physical)) return false;
    if (physical < kRamMirrorEnd) {
        const std::uint8_t* p = ram_.data() + (physical & (kRamSize - 1));
        T v = 0;
        // Builds the value little-endian whatever the host's byte order: bytes 78 56 34 12 give
        // 0x12345678.
        for (std::uint32_t i = 0; i < size; ++i) v = static_cast<T>(v | (static_cast<T>(p[i]) << (8 * i)));
        *out = v;
        return true;
    }
    // BIOS reads succeed with zero. writeValue has no matching case, so a store there fails.
    if (physical >= kBiosBase && physical < kBiosEnd) {
        *out = 0;
        return true;
    }
    if (firstDevice_ && isIoWindow(physical)) {
        std::uint32_t value = 0;
        // The device sees the physical address, and the touched flag is set only if it accepts the
        // access.
        if (firstDevice_->read(physical, static_cast<std::uint8_t>(size), &value)) {
            mmioTouched_ = 1;
            *out = static_cast<T>(value);
            return true;
        }
    }
    // An aligned access never straddles the scratchpad or the I/O backing
    // (both are whole words at word-aligned bases), so one lookup covers it.
    const std::uint8_t* p = hostPointer(address);
    if (!p) return false;
    T v = 0;
    for (std::uint32_t i = 0; i < size; ++i) v = static_cast<T>(v | (static_cast<T>(p[i]) << (8 * i)));
    *out = v;
    return true;
}

bool R3000Cpu::writeValue(std::uint32_t address, std::uint32_t size, std::uint32_t value) {
    if ((address & (size - 1)) != 0) return false;
    std::uint32_t physical = 0;
    if (!translate(address, physical)) return false;
    // Size 4 is handled apart because shifting a 32-bit value by 32 is undefined; size 1 gives
    // 0xFF.
    const std::uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
    value &= mask;
    if (physical < kRamMirrorEnd) {
        const std::uint32_t offset = physical & (kRamSize - 1);
        std::uint8_t* p = ram_.data() + offset;
        for (std::uint32_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
        noteRamWrite(offset, size);
        // Called after the bytes are stored, with the guest address as issued and the masked
        // value. Stores a device accepts return before reaching a watch call.
        if (writeWatch_) writeWatch_(address, size, value, registers_.pc);
        return true;
    }
    if (firstDevice_ && isIoWindow(physical)) {
        if (firstDevice_->write(physical, static_cast<std::uint8_t>(size), value)) {
            mmioTouched_ = 1;
            return true;
        }
    }
    // Aligned, so the whole access lies in one region (see readValue).
    std::uint8_t* p = hostPointer(address);
    if (!p) return false;
    for (std::uint32_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    if (writeWatch_) writeWatch_(address, size, value, registers_.pc);
    return true;
}

bool R3000Cpu::read8(std::uint32_t address, std::uint8_t* out) { return readValue(address, out); }
bool R3000Cpu::read16(std::uint32_t address, std::uint16_t* out) { return readValue(address, out); }
bool R3000Cpu::read32(std::uint32_t address, std::uint32_t* out) { return readValue(address, out); }
bool R3000Cpu::write8(std::uint32_t address, std::uint32_t value) { return writeValue(address, 1, value); }
bool R3000Cpu::write16(std::uint32_t address, std::uint32_t value) { return writeValue(address, 2, value); }
bool R3000Cpu::write32(std::uint32_t address, std::uint32_t value) { return writeValue(address, 4, value); }


} // namespace brackenfold::psx
