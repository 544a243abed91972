// libFuzzer target: PS-X EXE header.
#include "brackenfold/core/Error.hpp"
#include "brackenfold/disc/BootExecutable.hpp"

#include <cstddef>
#include <cstdint>

// Short or malformed headers may be refused with core::Error; anything else thrown escapes to the
// fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        brackenfold::disc::parsePsxExe(std::span<const std::uint8_t>(data, size));
    } catch (const brackenfold::core::Error&) {
    }
    return 0;
}
