// libFuzzer target: cue sheet text.
#include "brackenfold/core/Error.hpp"
#include "brackenfold/disc/CueSheet.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Only core::Error counts as a refusal; another exception type would escape and end the run as a
// finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        brackenfold::disc::parseCueText(std::string_view(reinterpret_cast<const char*>(data), size), "/cue");
    } catch (const brackenfold::core::Error&) {
    }
    return 0;
}
