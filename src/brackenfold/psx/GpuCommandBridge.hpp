/*
 * Declares a bus device that holds the register words of three DMA channels, a GPU status word,
 * display values and running counts, next to the callbacks through which words leave it. Guest
 * accesses enter by the read and write overrides, and the private run functions stand for the
 * transfers that a write can start. The owner wires it up with the sinks, the CPU and the next
 * device, and can then read the counts and take the pending DMA4 flag.
 */
#pragma once

// The device at the GPU ports and DMA channels 2 (GPU), 4 (SPU) and 6
// (ordering-table clear). It draws and decodes nothing: every GP0/GP1 word,
// stored or sent by DMA, goes straight to the word sink; DMA4 data is gathered
// into halfwords for the sound processor's sink. Every transfer completes
// inside the register write that starts it, so the guest never sees a busy
// channel.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/psx/MmioBus.hpp"

namespace brackenfold::psx {

class R3000Cpu;

class GpuCommandBridge : public R3000MmioBus {
public:
    using GpWordSink = std::function<void(bool isGp1, std::uint32_t word)>;
    using Dma2ListStart = std::function<void()>;
    using Dma2Trace = std::function<void(std::uint32_t madr, std::uint32_t bcr, std::uint32_t chcr)>;
    using SpuDmaSink = std::function<void(std::span<const std::uint16_t>)>;

    // Physical addresses, as read and write receive them. Each channel has its three words in a
    // row at 0x1F801080 + 16 * channel: channel 2 gives 0x1F8010A0 and channel 6 gives 0x1F8010E0.
    static constexpr std::uint32_t kDma2Madr = 0x1F8010A0;
    static constexpr std::uint32_t kDma2Bcr = 0x1F8010A4;
    static constexpr std::uint32_t kDma2Chcr = 0x1F8010A8;
    static constexpr std::uint32_t kDma4Madr = 0x1F8010C0;
    static constexpr std::uint32_t kDma4Bcr = 0x1F8010C4;
    static constexpr std::uint32_t kDma4Chcr = 0x1F8010C8;
    static constexpr std::uint32_t kDma6Madr = 0x1F8010E0;
    static constexpr std::uint32_t kDma6Bcr = 0x1F8010E4;
    static constexpr std::uint32_t kDma6Chcr = 0x1F8010E8;
    static constexpr std::uint32_t kGp0 = 0x1F801810;
    static constexpr std::uint32_t kGp1 = 0x1F801814;

    static constexpr std::uint32_t kStatusReset = 0x1C000000;
    // Block and DMA4 transfers are capped so a broken guest count cannot hang the host.
    static constexpr std::uint32_t kMaxBlockWords = 0x80000;
    static constexpr std::uint32_t kMaxListWords = 0x100000;
    // Nodes need a limit besides the word limit: a list of empty nodes that links back to itself
    // would not use up a single word.
    static constexpr std::uint32_t kMaxListNodes = 65536;
    // Two halfwords per gathered DMA4 word.
    static constexpr std::uint64_t kMaxSpuHalfwords = 2ull * kMaxBlockWords;

    // The list-start and trace callbacks default to empty functions. Calling an empty
    // std::function throws, so each needs a test before it is called.
    GpuCommandBridge(GpWordSink sink, R3000Cpu* cpu, Dma2ListStart listStart = {},
                     Dma2Trace trace = {});
    ~GpuCommandBridge() override = default;
    // A copy takes its own registers, counts and callbacks but points at the same CPU and next
    // device as its source.
    GpuCommandBridge(const GpuCommandBridge&) = default;
    GpuCommandBridge& operator=(const GpuCommandBridge&) = default;
    GpuCommandBridge(GpuCommandBridge&&) = default;
    GpuCommandBridge& operator=(GpuCommandBridge&&) = default;

    void setSpuDmaSink(SpuDmaSink sink) { spuDmaSink_ = std::move(sink); }
    void setNextDevice(R3000MmioBus* next) { next_ = next; }
    R3000MmioBus* nextDevice() const { return next_; }
    void setCpu(R3000Cpu* cpu) { cpu_ = cpu; }
    R3000Cpu* cpu() const { return cpu_; }

    bool read(std::uint32_t physicalAddress, std::uint8_t width, std::uint32_t* value) override;
    bool write(std::uint32_t physicalAddress, std::uint8_t width, std::uint32_t value) override;

    std::uint64_t commandCount() const { return commandCount_; }
    std::uint64_t dma2Transfers() const { return dma2Transfers_; }
    std::uint64_t dma2LinkedCommands() const { return dma2LinkedCommands_; }
    std::uint64_t dma2BlockCommands() const { return dma2BlockCommands_; }
    std::uint64_t dma2LinkedListTransfers() const { return dma2LinkedListTransfers_; }
    std::uint64_t dma2BlockTransfers() const { return dma2BlockTransfers_; }
    std::uint32_t dma2Madr() const { return dma2Madr_; }
    std::uint32_t dma2Bcr() const { return dma2Bcr_; }
    std::uint32_t dma2Chcr() const { return dma2Chcr_; }
    std::uint32_t gpuStatus() const { return gpuStatus_; }
    std::uint32_t lastWord() const { return lastWord_; }
    bool lastWasGp1() const { return lastWasGp1_ != 0; }
    bool dma2Started() const { return dma2Started_ != 0; }
    std::uint32_t displayX() const { return displayX_; }
    std::uint32_t displayY() const { return displayY_; }
    std::uint32_t displayMode() const { return displayMode_; }
    bool dma4Pending() const { return dma4Pending_ != 0; }
    // The guest loop takes the flag to run the game's sound-transfer callback.
    bool takeDma4Pending() {
        // Read before the clear, so one raised flag is reported once: a second call gives false
        // until the flag is raised again.
        const bool was = dma4Pending_ != 0;
        dma4Pending_ = 0;
        return was;
    }
    // A view of the live buffer and not a copy; pointers into it become invalid when the vector
    // reallocates.
    const std::vector<std::uint16_t>& spuDmaBuffer() const { return spuDmaBuffer_; }

    void writeState(std::vector<std::uint8_t>& out) const;
    bool readState(core::StateReader& reader);

private:
    void sendWord(bool isGp1, std::uint32_t word);
    void writeGp1(std::uint32_t word);
    void runDma2();
    void runDma2List();
    void runDma2Block();
    void runDma4();
    bool runDma6();
    // Static, so the count comes from the two register words alone and not from the bridge's
    // state.
    static std::uint32_t blockWordCount(std::uint32_t bcr, std::uint32_t chcr);

    GpWordSink gpWordSink_;
    Dma2ListStart dma2ListStart_;
    Dma2Trace dma2Trace_;
    SpuDmaSink spuDmaSink_;
    std::vector<std::uint16_t> spuDmaBuffer_;
    std::uint32_t gpuStatus_ = kStatusReset;
    std::uint32_t lastWord_ = 0;
    std::uint32_t dma2Madr_ = 0, dma2Bcr_ = 0, dma2Chcr_ = 0;
    std::uint32_t dma4Madr_ = 0, dma4Bcr_ = 0, dma4Chcr_ = 0;
    std::uint32_t dma6Madr_ = 0, dma6Bcr_ = 0, dma6Chcr_ = 0;
    std::uint32_t displayX_ = 0, displayY_ = 0;
    std::uint32_t displayMode_ = 0;
    std::uint64_t commandCount_ = 0;
    std::uint64_t dma2Transfers_ = 0;
    std::uint64_t dma2LinkedCommands_ = 0;
    std::uint64_t dma2BlockCommands_ = 0;
    std::uint64_t dma2LinkedListTransfers_ = 0;
    std::uint64_t dma2BlockTransfers_ = 0;
    // Zero reads as false and anything else as true in the accessors.
    std::uint8_t lastWasGp1_ = 0;
    std::uint8_t dma2Started_ = 0;
    std::uint8_t dma4Pending_ = 0;
    // Neither pointer is owned, as the defaulted destructor shows; whatever they name must stay
    // alive while the bridge uses it.
    R3000MmioBus* next_ = nullptr;
    R3000Cpu* cpu_ = nullptr;
};

} // namespace brackenfold::psx
