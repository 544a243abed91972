// libFuzzer target: the CPU's state reader. The section is over 2 MiB (RAM,
// scratchpad, I/O backing, then the register block and two words), far past
// the fuzzer's usual input length, so the first input byte chooses between
// the input as the whole section and the input as the tail after a memory
// image of fixed contents. The register block's flags and padding are
// normalised by the reader and so are taken from what it writes back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "StateFuzzCheck.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

using namespace brackenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static psx::R3000Cpu cpu;
    static const std::vector<std::uint8_t> memory = [] {
        std::vector<std::uint8_t> bytes(psx::kRamSize + psx::kScratchpadSize + psx::kIoBackingSize);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
        return bytes;
    }();
    if (size == 0) return 0;
    // Reused: only its length and the input's bytes change from input to input.
    static std::vector<std::uint8_t> section;
    section.clear();
    if (data[0] & 1) section.insert(section.end(), memory.begin(), memory.end());
    section.insert(section.end(), data + 1, data + size);

    const std::size_t block = memory.size();
    auto derived = [block](std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& written) {
        // In the register block the flags become 0 or 1 and the padding 0;
        // every register, the pc and the load values come back as read.
        for (std::size_t offset : {420u, 425u, 432u, 437u, 444u}) {
            const std::size_t count = (offset == 425 || offset == 437) ? 3 : 4;
            fuzz::takeDerived(expected, written, block + offset, count);
        }
    };
    fuzz::checkStateReader(cpu, section.data(), section.size(), derived);
    return 0;
}
