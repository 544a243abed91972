// libFuzzer target: SYSTEM.CNF BOOT line.
#include "brackenfold/core/Error.hpp"
#include "brackenfold/disc/BootExecutable.hpp"

#include <cstddef>
#include <cstdint>

// The raw bytes go in with their length and no terminator, so the search must stop at size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        brackenfold::disc::findSystemCnfBootPath(std::span<const std::uint8_t>(data, size));
    } catch (const brackenfold::core::Error&) {
    }
    return 0;
}
