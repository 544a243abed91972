// libFuzzer target: the retail hooks' state reader.

#include <cstddef>
#include <cstdint>

#include "../../psx/fuzz/StateFuzzCheck.hpp"
#include "brackenfold/game/RetailHooks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static brackenfold::game::RetailHooks hooks;
    brackenfold::fuzz::checkStateReader(hooks, data, size);
    return 0;
}
