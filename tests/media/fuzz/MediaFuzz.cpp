// libFuzzer target for the movie codecs: the MDEC frame decoder, the XA
// sector decoder and the STR demultiplexer with the whole movie decoder.
// The first byte picks the decoder; some modes repair the fields that random
// bytes almost never get right so that the fuzzer reaches the deeper code.

#include "brackenfold/core/Error.hpp"
#include "brackenfold/media/MdecDecoder.hpp"
#include "brackenfold/media/StrMovieDecoder.hpp"
#include "brackenfold/media/XaDecoder.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace brackenfold::media;

namespace {

void fuzzMdec(std::vector<uint8_t> input, bool repairHeader) {
    if (repairHeader && input.size() >= 8) {
        input[2] = 0x00;
        input[3] = 0x38;
        input[4] = static_cast<uint8_t>(input[4] % 63 + 1);
        input[5] = 0;
        input[6] = 2;
        input[7] = 0;
        input.resize(input.size() & ~size_t{3});
    }
    static MdecDecoder decoder;
    static std::vector<uint8_t> output(MdecDecoder::kOutputSize);
    (void)decoder.decodeFrame(output, input);
}

void fuzzXa(const uint8_t* data, size_t size) {
    if (size < 1) {
        return;
    }
    static XaDecoder decoder;
    std::vector<uint8_t> output(XaDecoder::kOutputSize);
    (void)decoder.decodeSector(output, std::span<const uint8_t>(data + 1, size - 1), data[0] % 8);
}

void fuzzStr(std::vector<uint8_t> input, bool repairSectors) {
    if (repairSectors) {
        static constexpr uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        input.resize((input.size() + kStrSectorSize - 1) / kStrSectorSize * kStrSectorSize);
        for (size_t s = 0; s < input.size(); s += kStrSectorSize) {
            uint8_t* sector = &input[s];
            std::copy(kSync, kSync + 12, sector);
            sector[15] = 2;
            std::copy(sector + 16, sector + 20, sector + 20);
            sector[17] = 1;
            sector[21] = 1;
        }
    }
    try {
        auto decoder = StrMovieDecoder::create(std::move(input));
        while (decoder->nextPacket()) {
        }
    } catch (const brackenfold::core::Error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0] % 5;
    std::vector<uint8_t> rest(data + 1, data + size);
    switch (mode) {
    case 0: fuzzMdec(std::move(rest), false); break;
    case 1: fuzzMdec(std::move(rest), true); break;
    case 2: fuzzXa(data + 1, size - 1); break;
    case 3: fuzzStr(std::move(rest), false); break;
    default: fuzzStr(std::move(rest), true); break;
    }
    return 0;
}
