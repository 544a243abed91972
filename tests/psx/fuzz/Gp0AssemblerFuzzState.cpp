// libFuzzer target: the GP0 assembler's state reader. The packet lengths and
// the polyline flag are derived from the packet's first word, not taken from
// the section; everything else must write back as read. Accepted states also
// reach the upload observer, which must only ever see a rectangle inside VRAM.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "StateFuzzCheck.hpp"
#include "brackenfold/core/Bytes.hpp"
#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"

using brackenfold::psx::Gp0Assembler;

namespace {

// A section the reader can accept holds a whole VRAM shadow (1 MiB) and tile
// map, far past the fuzzer's usual input length. With the first input byte
// odd, the input supplies everything else and those two are spliced in:
// [1 byte][u16 n][n bytes: upload buffer and packet][129 bytes: the words,
// counters and rectangles][the rest: copy words and polyline flag]. The
// caller keeps `section` from input to input, so its storage is reused.
void sectionFrom(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& section) {
    section.clear();
    if (size == 0 || (data[0] & 1) == 0) {
        section.insert(section.end(), data + (size > 0 ? 1 : 0), data + size);
        return;
    }
    std::size_t at = 1;
    const std::size_t headLength = size >= 3 ? (data[1] | (data[2] << 8)) : 0;
    at = std::min(size, std::size_t{3});
    const std::size_t head = std::min(headLength, size - at);
    section.insert(section.end(), data + at, data + at + head);
    at += head;
    static const std::vector<std::uint8_t> vram = [] {
        std::vector<std::uint8_t> bytes;
        brackenfold::core::writeU64(bytes, Gp0Assembler::kVramHalfwords);
        for (std::uint32_t i = 0; i < Gp0Assembler::kVramHalfwords; ++i)
            brackenfold::core::writeU16(bytes, static_cast<std::uint16_t>(i * 2654435761u >> 16));
        return bytes;
    }();
    section.insert(section.end(), vram.begin(), vram.end());
    const std::size_t fields = std::min(size - at, std::size_t{129});
    section.insert(section.end(), data + at, data + at + fields);
    at += fields;
    static const std::vector<std::uint8_t> tiles = [] {
        std::vector<std::uint8_t> bytes;
        brackenfold::core::writeU64(bytes, 8192);
        bytes.insert(bytes.end(), 8192, 1);
        return bytes;
    }();
    section.insert(section.end(), tiles.begin(), tiles.end());
    section.insert(section.end(), data + at, data + size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Gp0Assembler assembler;
    static std::vector<std::uint8_t> section;
    sectionFrom(data, size, section);
    data = section.data();
    size = section.size();
    // The three vectors lead; their counts place the derived fields.
    auto derived = [](std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& written) {
        std::size_t at = 0;
        for (std::size_t element : {2u, 4u, 2u}) {
            if (at + 8 > written.size()) return;
            const std::uint64_t count = brackenfold::core::loadLe32(written.data() + at) |
                                        std::uint64_t{brackenfold::core::loadLe32(written.data() + at + 4)} << 32;
            at += 8 + element * static_cast<std::size_t>(count);
        }
        brackenfold::fuzz::takeDerived(expected, written, at, 8); // expectedWords, polylineMinWords
        if (!written.empty()) brackenfold::fuzz::takeDerived(expected, written, written.size() - 1, 1); // polylineOpen
    };
    brackenfold::fuzz::checkStateReader(assembler, data, size, derived);

    // Whatever was accepted drives the assembler on: finish an upload in flight.
    bool sane = true;
    assembler.setUploadObserver([&sane](const brackenfold::psx::VramRect& r, std::span<const std::uint16_t> pixels) {
        if (r.width > 1024 || r.height > 512 || pixels.size() != std::size_t{r.width} * r.height) sane = false;
    });
    for (std::uint32_t i = 0; i < 4 && assembler.uploadRemaining() > 0; ++i) assembler.writeGp0(0x12345678);
    if (assembler.uploadRemaining() > 0 && assembler.uploadRemaining() <= 4096)
        for (std::uint32_t i = 0; i < 2048; ++i) assembler.writeGp0(i);
    if (!sane) __builtin_trap();
    const auto& last = assembler.lastUpload();
    const auto& largest = assembler.largestUpload();
    if (last.width > 1024 || last.height > 512 || largest.width > 1024 || largest.height > 512) __builtin_trap();
    assembler.setUploadObserver({});
    return 0;
}
