#pragma once

// The guest's sound processor: 24 ADPCM voices with ADSR envelopes, a reverb
// unit and 512 KiB of sound RAM, on the bus at 0x1F801C00..0x1F801E7F, mixed
// on request to interleaved signed 16-bit stereo at 44,100 Hz.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/psx/MmioBus.hpp"

namespace brackenfold::psx {

inline constexpr std::uint32_t kSpuBase = 0x1F801C00;
inline constexpr std::uint32_t kSpuRegisterSpan = 0x280;
inline constexpr std::uint32_t kSoundRamSize = 0x80000;
inline constexpr std::uint32_t kSpuVoiceCount = 24;
inline constexpr std::size_t kSpuVoiceRecordBytes = 100;

enum SpuEnvelopePhase : std::uint32_t {
    kEnvelopeOff = 0,
    kEnvelopeAttack = 1,
    kEnvelopeDecay = 2,
    kEnvelopeSustain = 3,
    kEnvelopeRelease = 4,
};

// Per-voice playback state. Its state-section record is 100 bytes: three
// padding bytes after `active` and two after `decoded` keep the u32 fields on
// their natural alignment.
struct SpuVoice {
    std::uint8_t active = 0;
    std::uint32_t envelopePhase = 0;
    std::int32_t envelopeLevel = 0;
    std::uint32_t envelopeCounter = 0;
    std::uint32_t currentAddress = 0;
    std::uint32_t repeatAddress = 0;
    std::uint32_t sampleIndex = 0;
    std::uint32_t pitchCounter = 0;
    std::int32_t previous1 = 0;
    std::int32_t previous2 = 0;
    std::uint8_t blockFlags = 0;
    std::uint8_t blockDecoded = 0;
    std::array<std::int16_t, 28> decoded{};
};

// Decodes one 16-byte ADPCM block into 28 samples, carrying the two-sample
// filter history in previous1/previous2.
void decodeSpuAdpcmBlock(const std::uint8_t* block, std::int32_t& previous1,
                         std::int32_t& previous2, std::int16_t* out);

// Volume register value to signed gain: sweep mode plays at full volume.
inline std::int32_t spuVolumeGain(std::uint16_t v) {
    if (v & 0x8000) return 0x7FFF;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((v & 0x7FFF) << 1));
}

class Spu final : public R3000MmioBus {
public:
    Spu();
    ~Spu() override = default;
    Spu(const Spu&) = default;
    Spu& operator=(const Spu&) = default;
    Spu(Spu&&) = default;
    Spu& operator=(Spu&&) = default;

    // Bus device: only offsets 0..0x27F from 0x1F801C00 are ours.
    bool read(std::uint32_t physicalAddress, std::uint8_t width, std::uint32_t* out) override;
    bool write(std::uint32_t physicalAddress, std::uint8_t width, std::uint32_t value) override;

    // DMA4 data: halfwords stored at the transfer pointer, wrapping at the end
    // of sound RAM.
    void dmaWrite(std::span<const std::uint16_t> halfwords);

    // Fills floor(size / 2) stereo frames, left then right.
    void render(std::span<std::int16_t> out);
    std::uint32_t activeVoiceMask() const;

    // Report and overlay accessors.
    std::span<const std::uint16_t, 8> voice(std::uint32_t n) const {
        return std::span<const std::uint16_t, 8>(voiceRegisters_.data() + 8 * (n % kSpuVoiceCount), 8);
    }
    const SpuVoice& voiceState(std::uint32_t n) const { return voices_[n % kSpuVoiceCount]; }
    std::uint16_t control() const { return control_; }
    std::uint16_t mainVolumeLeft() const { return mainVolumeLeft_; }
    std::uint16_t mainVolumeRight() const { return mainVolumeRight_; }
    std::uint16_t reverbVolumeLeft() const { return reverbVolumeLeft_; }
    std::uint16_t reverbVolumeRight() const { return reverbVolumeRight_; }
    std::uint32_t reverbVoiceMask() const { return reverbVoiceMask_ & 0xFFFFFF; }
    std::uint32_t reverbWorkAddress() const { return std::uint32_t{reverbBase_} * 8; }
    std::span<const std::uint16_t, 32> reverbRegisters() const { return reverbRegisters_; }
    std::uint32_t irqAddress() const { return std::uint32_t{irqAddressRegister_} * 8; }
    bool irqEnabled() const { return (control_ & 0x40) != 0; }
    std::uint32_t keyOnMask() const { return keyOnMask_; }
    std::uint32_t keyOffMask() const { return keyOffMask_; }
    std::uint32_t keyedVoiceMask() const { return keyedVoiceMask_; }
    std::uint32_t transferPointer() const { return transferPointer_; }
    std::uint32_t reverbAddress() const { return reverbAddress_; }
    std::uint8_t reverbPhase() const { return reverbPhase_; }
    std::uint64_t registerWrites() const { return registerWrites_; }
    std::uint64_t keyOnCount() const { return keyOnCount_; }
    std::uint64_t keyOffCount() const { return keyOffCount_; }
    std::uint64_t soundRamBytes() const { return soundRamBytes_; }
    std::uint64_t irqRaisedCount() const { return irqRaisedCount_; }

    // The guest loop takes the interrupt flag to run the game's SPU callback.
    bool irqPending() const { return irqPending_ != 0; }
    void clearIrqPending() { irqPending_ = 0; }
    bool takeIrqPending() {
        const bool was = irqPending_ != 0;
        irqPending_ = 0;
        return was;
    }

    std::vector<std::uint8_t>& soundRam() { return soundRam_; }
    const std::vector<std::uint8_t>& soundRam() const { return soundRam_; }

    void writeState(std::vector<std::uint8_t>& out) const;
    // Reads a section; on failure the reader is marked failed and this SPU
    // is left as it was.
    bool readState(core::StateReader& reader);

private:
    std::uint16_t readRegister(std::uint32_t offset) const;
    void writeRegister(std::uint32_t offset, std::uint16_t value);
    void keyOn(std::uint32_t bits);
    void keyOff(std::uint32_t bits);

    // Rendering (SpuRender.cpp).
    void decodeBlock(SpuVoice& v);
    void reverbStep(std::int32_t wetL, std::int32_t wetR, std::int32_t& outL, std::int32_t& outR);
    std::int32_t reverbSample(std::uint32_t offset) const;
    void reverbStore(std::uint32_t offset, std::int32_t value);

    std::array<SpuVoice, kSpuVoiceCount> voices_{};
    std::vector<std::uint8_t> soundRam_;

    std::array<std::uint16_t, kSpuVoiceCount * 8> voiceRegisters_{};
    std::uint16_t mainVolumeLeft_ = 0;
    std::uint16_t mainVolumeRight_ = 0;
    std::uint16_t reverbVolumeLeft_ = 0;
    std::uint16_t reverbVolumeRight_ = 0;
    std::uint32_t keyOnMask_ = 0;
    std::uint32_t keyOffMask_ = 0;
    std::uint32_t pitchModMask_ = 0;
    std::uint32_t noiseMask_ = 0;
    std::uint32_t reverbVoiceMask_ = 0;
    std::uint32_t keyedVoiceMask_ = 0;
    std::uint16_t reverbBase_ = 0;
    std::uint16_t irqAddressRegister_ = 0;
    std::uint16_t transferAddress_ = 0;
    std::uint32_t transferPointer_ = 0;
    std::uint16_t control_ = 0;
    std::uint16_t transferControl_ = 0;
    std::uint16_t cdVolumeLeft_ = 0;
    std::uint16_t cdVolumeRight_ = 0;
    std::uint16_t externalVolumeLeft_ = 0;
    std::uint16_t externalVolumeRight_ = 0;
    std::array<std::uint16_t, 32> reverbRegisters_{};
    // Each history holds every sample twice (at i and i + half) so that the
    // filter windows never wrap.
    std::array<std::int16_t, 2 * 128> reverbInputHistory_{};
    std::array<std::int16_t, 2 * 64> reverbOutputHistory_{};
    std::uint32_t reverbAddress_ = 0;
    std::uint8_t reverbPhase_ = 0;
    std::uint64_t registerWrites_ = 0;
    std::uint64_t keyOnCount_ = 0;
    std::uint64_t keyOffCount_ = 0;
    std::uint64_t soundRamBytes_ = 0;
    std::uint64_t irqRaisedCount_ = 0;
    std::uint8_t irqPending_ = 0;
};

} // namespace brackenfold::psx
