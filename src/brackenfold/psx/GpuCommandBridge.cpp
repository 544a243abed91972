/*
 * Answers 32-bit accesses to the GPU ports and the registers of DMA channels 2, 4 and 6. Setting
 * the start bit in a control register runs the whole transfer inside that write, reading or
 * writing guest RAM through the CPU. GPU words, whether written directly or fetched by DMA2, pass
 * through sendWord to one sink; DMA4 gathers halfwords for the SPU sink, and DMA6 builds an empty
 * linked list in RAM. A chained handler in next_ gets the first chance at each access.
 */
#include "brackenfold/psx/GpuCommandBridge.hpp"

#include <array>

#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::psx {

namespace {
constexpr std::uint32_t kKseg0 = 0x80000000;
// Keeps an address word-aligned and inside 2 MB, so a transfer that runs off the end of RAM
// continues at its start.
constexpr std::uint32_t kRamWordMask = 0x1FFFFC;
constexpr std::uint32_t kListEnd = 0x00FFFFFF;
constexpr std::uint32_t kChcrStartMask = 0x01000000;
// Clears bit 24 in the stored control value. The transfer is over when the write returns, so a
// guest polling this bit sees the channel idle.
constexpr std::uint32_t kChcrStored = 0xFEFFFFFF;
constexpr std::uint32_t kMadrMask = 0x00FFFFFF;
} // namespace

// The CPU and the callbacks may be empty: transfers do nothing without a CPU, and the callbacks
// are tested before use.
GpuCommandBridge::GpuCommandBridge(GpWordSink sink, R3000Cpu* cpu, Dma2ListStart listStart,
                                   Dma2Trace trace)
    : gpWordSink_(std::move(sink)),
      dma2ListStart_(std::move(listStart)),
      dma2Trace_(std::move(trace)),
      cpu_(cpu) {}

bool GpuCommandBridge::read(std::uint32_t physicalAddress, std::uint8_t width,
                            std::uint32_t* value) {
    if (next_ != nullptr && next_->read(physicalAddress, width, value)) return true;
    // Narrower accesses that next_ did not take are reported as not handled.
    if (width != 4) return false;
    std::uint32_t v = 0;
    switch (physicalAddress) {
    case kDma2Madr: v = dma2Madr_; break;
    case kDma2Bcr: v = dma2Bcr_; break;
    case kDma2Chcr: v = dma2Chcr_; break;
    case kDma4Madr: v = dma4Madr_; break;
    case kDma4Bcr: v = dma4Bcr_; break;
    case kDma4Chcr: v = dma4Chcr_; break;
    case kDma6Madr: v = dma6Madr_; break;
    case kDma6Bcr: v = dma6Bcr_; break;
    case kDma6Chcr: v = dma6Chcr_; break;
    case kGp0: v = 0; break; // VRAM is never read back
    case kGp1: v = gpuStatus_; break;
    default: return false;
    }
    // A null pointer is accepted here, so a caller can ask only whether the address is handled.
    if (value != nullptr) *value = v;
    return true;
}

bool GpuCommandBridge::write(std::uint32_t physicalAddress, std::uint8_t width,
                             std::uint32_t value) {
    if (next_ != nullptr && next_->write(physicalAddress, width, value)) return true;
    if (width != 4) return false;
    switch (physicalAddress) {
    case kDma2Madr: dma2Madr_ = value & kMadrMask; return true;
    case kDma2Bcr: dma2Bcr_ = value; return true;
    case kDma2Chcr:
        dma2Chcr_ = value & kChcrStored;
        // Needs the start bit and bit 0, the direction from RAM to the device. The written value
        // is tested because the stored one has already lost its start bit.
        if ((value & 0x01000001) == 0x01000001) runDma2();
        return true;
    case kDma4Madr: dma4Madr_ = value & kMadrMask; return true;
    case kDma4Bcr: dma4Bcr_ = value; return true;
    case kDma4Chcr:
        dma4Chcr_ = value & kChcrStored;
        // Set before the transfer runs, so it already holds while the SPU sink is called.
        dma4Pending_ = (value & kChcrStartMask) ? 1 : 0;
        if (value & kChcrStartMask) runDma4();
        return true;
    case kDma6Madr: dma6Madr_ = value & kMadrMask; return true;
    case kDma6Bcr: dma6Bcr_ = value; return true;
    case kDma6Chcr:
        dma6Chcr_ = value & kChcrStored;
        // A RAM write that fails during the clear makes this register write report false as well.
        if (value & kChcrStartMask) return runDma6();
        return true;
    case kGp0: sendWord(false, value); return true;
    case kGp1: writeGp1(value); return true;
    default: return false;
    }
}

// The last word and the count are updated before the sink runs, so a sink that queries the bridge
// sees the word it is being given.
void GpuCommandBridge::sendWord(bool isGp1, std::uint32_t word) {
    lastWord_ = word;
    lastWasGp1_ = isGp1 ? 1 : 0;
    ++commandCount_;
    if (gpWordSink_) gpWordSink_(isGp1, word);
}

void GpuCommandBridge::writeGp1(std::uint32_t word) {
    const std::uint32_t command = word >> 24;
    if (command == 0x05) {
        // X is in bits 0..9 and Y in bits 10..18: 0x0503C000 gives x = 0 and y = 240.
        displayX_ = word & 0x3FF;
        displayY_ = (word >> 10) & 0x1FF;
    } else if (command == 0x08) {
        displayMode_ = word & 0xFF;
    }
    // The sink runs between the two groups: it sees the new display settings but the status from
    // before this command.
    sendWord(true, word);
    if (command == 0x04) {
        // The DMA direction goes into status bits 29 and 30, so 0x04000002 sets them to
        // 0x40000000.
        gpuStatus_ = (gpuStatus_ & ~0x60000000u) | ((word & 3u) << 29);
    } else if (command == 0x00) {
        gpuStatus_ = kStatusReset;
    }
}

// Returns the transfer length in words, where a field of 0 counts as 0x10000. In block mode,
// 0x00100010 means 16 blocks of 16 words, 256 in all. The product is 64-bit because two zero
// fields give 2^32, which would become 0 in 32 bits; the cap applies afterwards.
std::uint32_t GpuCommandBridge::blockWordCount(std::uint32_t bcr, std::uint32_t chcr) {
    std::uint64_t words = bcr & 0xFFFF;
    if (words == 0) words = 0x10000;
    if ((chcr & 0x600) == 0x200) {
        std::uint64_t blocks = bcr >> 16;
        if (blocks == 0) blocks = 0x10000;
        words *= blocks;
    }
    if (words > kMaxBlockWords) words = kMaxBlockWords;
    return static_cast<std::uint32_t>(words);
}

void GpuCommandBridge::runDma2() {
    if (cpu_ == nullptr) return;
    ++dma2Transfers_;
    if (dma2Trace_) dma2Trace_(dma2Madr_, dma2Bcr_, dma2Chcr_);
    // Bits 9 and 10 select the mode: 2 walks a linked list, and other values send one contiguous
    // run.
    if ((dma2Chcr_ & 0x600) == 0x400) {
        runDma2List();
    } else {
        runDma2Block();
    }
    dma2Started_ = 1;
}

// Each node is a header followed by its words: the top byte is the word count, the rest the next
// address. 0x03001000 means three words, then the node at 0x1000. The guest controls the links, so
// the walk is bounded by the visited map, the node and word limits and failed reads. Words already
// sent stay sent when it stops early.
void GpuCommandBridge::runDma2List() {
    ++dma2LinkedListTransfers_;
    if (dma2ListStart_) dma2ListStart_();
    // One bit per word of RAM: a node met twice ends the walk.
    std::vector<std::uint64_t> visited(kRamSize / 4 / 64, 0);
    std::uint32_t address = dma2Madr_ & kRamWordMask;
    std::uint32_t nodes = 0;
    std::uint32_t sent = 0;
    for (;;) {
        const std::uint32_t index = address >> 2;
        std::uint64_t& bits = visited[index >> 6];
        const std::uint64_t bit = 1ull << (index & 63);
        if (bits & bit) return;
        bits |= bit;
        std::uint32_t header = 0;
        if (!cpu_->read32(address | kKseg0, &header)) return;
        const std::uint32_t count = header >> 24;
        for (std::uint32_t j = 0; j < count; ++j) {
            // Counted over the whole list, not per node, and before the read.
            if (++sent > kMaxListWords) return;
            std::uint32_t word = 0;
            if (!cpu_->read32(((address + 4 + 4 * j) & kRamWordMask) | kKseg0, &word)) return;
            sendWord(false, word);
            ++dma2LinkedCommands_;
        }
        // Tested after the payload, so the words of the last node are sent too: 0x01FFFFFF sends
        // one word and ends the list.
        if ((header & kListEnd) == kListEnd) return;
        const std::uint32_t nextAddress = header & kRamWordMask;
        if (nextAddress == address) return;
        if (++nodes >= kMaxListNodes) return;
        address = nextAddress;
    }
}

// Sends words from rising addresses and stops at the first failed read. The address register keeps
// its starting value.
void GpuCommandBridge::runDma2Block() {
    ++dma2BlockTransfers_;
    const std::uint32_t words = blockWordCount(dma2Bcr_, dma2Chcr_);
    std::uint32_t address = dma2Madr_ & kRamWordMask;
    for (std::uint32_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        if (!cpu_->read32(address | kKseg0, &word)) return;
        sendWord(false, word);
        ++dma2BlockCommands_;
        address = (address + 4) & kRamWordMask;
    }
}

void GpuCommandBridge::runDma4() {
    // Only transfers from RAM to the SPU are carried out, and only when there is a sink to receive
    // them.
    if (cpu_ == nullptr || !spuDmaSink_ || (dma4Chcr_ & 1) == 0) return;
    const std::uint32_t words = blockWordCount(dma4Bcr_, dma4Chcr_);
    spuDmaBuffer_.clear();
    spuDmaBuffer_.reserve(static_cast<std::size_t>(words) * 2);
    std::uint32_t address = dma4Madr_ & kRamWordMask;
    for (std::uint32_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        // Leaves the loop but not the method, so what was gathered before a failed read still
        // reaches the sink.
        if (!cpu_->read32(address | kKseg0, &word)) break;
        // The low halfword comes first, which is the order of the samples in little-endian RAM.
        spuDmaBuffer_.push_back(static_cast<std::uint16_t>(word));
        spuDmaBuffer_.push_back(static_cast<std::uint16_t>(word >> 16));
        address = (address + 4) & kRamWordMask;
    }
    // The whole transfer arrives in one call. The span points into a buffer that the next transfer
    // refills.
    spuDmaSink_(std::span<const std::uint16_t>(spuDmaBuffer_.data(), spuDmaBuffer_.size()));
}

// Writes a chain of empty nodes from the highest address down. Starting at 0x1000C with a count of
// 4, the words at 0x1000C, 0x10008 and 0x10004 each point 4 bytes lower, and 0x10000 gets the end
// mark. DMA2 can then walk it from the top.
bool GpuCommandBridge::runDma6() {
    if (cpu_ == nullptr) return true;
    std::uint32_t n = dma6Bcr_ & 0xFFFF;
    if (n == 0) n = 0x10000;
    std::uint32_t address = dma6Madr_ & kRamWordMask;
    for (std::uint32_t i = 1; i <= n; ++i) {
        // The 24-bit mask keeps the top byte 0, which the list walk reads as a node without words.
        const std::uint32_t value = (i == n) ? kListEnd : ((address - 4) & 0x00FFFFFF);
        if (!cpu_->write32(address | kKseg0, value)) return false;
        address = (address - 4) & kRamWordMask;
    }
    return true;
}

// Saves the registers, counters and SPU buffer in the order readState reads them. The sinks, the
// CPU pointer and next_ are not part of the state.
void GpuCommandBridge::writeState(std::vector<std::uint8_t>& out) const {
    core::writeVectorU16(out, spuDmaBuffer_);
    for (std::uint32_t v : {gpuStatus_, lastWord_, dma2Madr_, dma2Bcr_, dma2Chcr_, dma4Madr_,
                            dma4Bcr_, dma4Chcr_, dma6Madr_, dma6Bcr_, dma6Chcr_, displayX_,
                            displayY_, displayMode_})
        core::writeU32(out, v);
    for (std::uint64_t v : {commandCount_, dma2Transfers_, dma2LinkedCommands_, dma2BlockCommands_,
                            dma2LinkedListTransfers_, dma2BlockTransfers_})
        core::writeU64(out, v);
    core::writeU8(out, lastWasGp1_);
    core::writeU8(out, dma2Started_);
    core::writeU8(out, dma4Pending_);
}

bool GpuCommandBridge::readState(core::StateReader& reader) {
    // Read into a copy so a refused section leaves the live bridge untouched.
    GpuCommandBridge loaded(*this);
    // A DMA4 transfer gathers up to 0x80000 words, two halfwords each.
    if (!reader.readVectorU16(loaded.spuDmaBuffer_, kMaxSpuHalfwords)) return false;
    // Must list the same fields in the same order as writeState. The values are not range-checked
    // here; the transfers mask their addresses when they run.
    std::array<std::uint32_t*, 14> words = {
        &loaded.gpuStatus_, &loaded.lastWord_, &loaded.dma2Madr_, &loaded.dma2Bcr_,
        &loaded.dma2Chcr_,  &loaded.dma4Madr_, &loaded.dma4Bcr_,  &loaded.dma4Chcr_,
        &loaded.dma6Madr_,  &loaded.dma6Bcr_,  &loaded.dma6Chcr_, &loaded.displayX_,
        &loaded.displayY_,  &loaded.displayMode_};
    for (std::uint32_t* w : words)
        if (!reader.readU32(*w)) return false;
    std::array<std::uint64_t*, 6> counters = {
        &loaded.commandCount_,       &loaded.dma2Transfers_,
        &loaded.dma2LinkedCommands_, &loaded.dma2BlockCommands_,
        &loaded.dma2LinkedListTransfers_, &loaded.dma2BlockTransfers_};
    for (std::uint64_t* c : counters)
        if (!reader.readU64(*c)) return false;
    if (!reader.readU8(loaded.lastWasGp1_) || !reader.readU8(loaded.dma2Started_) ||
        !reader.readU8(loaded.dma4Pending_))
        return false;
    *this = std::move(loaded);
    // Loading only replaces values: no transfer is started, and the sinks and the CPU pointer are
    // those the bridge already had.
    return true;
}

} // namespace brackenfold::psx
