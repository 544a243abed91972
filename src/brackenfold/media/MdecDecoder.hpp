#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace brackenfold::media {

// Decodes one 320 x 240 MDEC (version 2) frame into RGBA. Failures are
// reported as a status text; an empty status means success.
class MdecDecoder {
public:
    static constexpr uint32_t kWidth = 320;
    static constexpr uint32_t kHeight = 240;
    static constexpr uint32_t kChromaWidth = kWidth / 2;
    static constexpr uint32_t kChromaHeight = kHeight / 2;
    static constexpr size_t kOutputSize = size_t{kWidth} * kHeight * 4;
    static constexpr size_t kMaxInputSize = 32768;

    MdecDecoder();
    ~MdecDecoder();
    MdecDecoder(const MdecDecoder&) = delete;
    MdecDecoder& operator=(const MdecDecoder&) = delete;

    std::string decodeFrame(std::span<uint8_t> output, std::span<const uint8_t> input);

    // The planes of the last decoded frame, before colour conversion.
    std::span<const uint8_t> lumaPlane() const;
    std::span<const uint8_t> cbPlane() const;
    std::span<const uint8_t> crPlane() const;

    // The colour conversion on its own, from planes already in place; exposed
    // so it can be checked independently of the bitstream.
    static void convertToRgba(std::span<uint8_t> output, std::span<const uint8_t> luma,
                              std::span<const uint8_t> cb, std::span<const uint8_t> cr);

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace brackenfold::media
