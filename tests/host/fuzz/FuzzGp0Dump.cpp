// libFuzzer target for the GP0 dump reader's checks: the input is the dump's
// words. Besides the sanitizers it checks what a replay would be handed: a
// display area inside VRAM and no packet shorter than its command.

#include "brackenfold/core/Error.hpp"
#include "brackenfold/host/Gp0Capture.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint32_t> words(size / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = std::uint32_t{data[4 * i]} | std::uint32_t{data[4 * i + 1]} << 8 |
                   std::uint32_t{data[4 * i + 2]} << 16 | std::uint32_t{data[4 * i + 3]} << 24;
    }
    try {
        const brackenfold::host::Gp0Capture capture = brackenfold::host::parseGp0DumpWords(words, "fuzz.GP0");
        if (capture.x < 0 || capture.y < 0 || capture.width <= 0 || capture.height <= 0 ||
            capture.x + capture.width > 1024 || capture.y + capture.height > 512)
            std::abort();
        std::size_t total = 6;
        for (const auto& packet : capture.packets) {
            if (!packet.empty() && packet.size() < brackenfold::host::minimumPacketWords(packet.front())) std::abort();
            total += 1 + packet.size();
        }
        if (total > words.size()) std::abort();
    } catch (const brackenfold::core::Error&) {
    }
    return 0;
}
