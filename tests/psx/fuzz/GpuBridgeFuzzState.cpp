// libFuzzer target: the GPU command bridge's state reader.

#include <cstddef>
#include <cstdint>

#include "StateFuzzCheck.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One bridge for the whole run: every input meets the state the last
    // accepted one left.
    static brackenfold::psx::GpuCommandBridge bridge({}, nullptr);
    brackenfold::fuzz::checkStateReader(bridge, data, size);
    return 0;
}
