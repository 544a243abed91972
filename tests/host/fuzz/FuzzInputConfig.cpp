// libFuzzer target: the "input.ini" reader accepts a text or refuses it with
// one of its four messages and a line number inside the text; whatever it
// writes into the binding tables is a code the layer can read.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Vantoria/VantrPad.h"
#include "brackenfold/host/InputConfig.hpp"

namespace {

// Accepts 0xFFFFFFFF, the value the harness presets, or a code in one of two ranges. With bit
// 0x4000 set, bit 0x8000 may be set as well and the rest must be 0..5, so 0xC005 passes. Without
// it the whole code must be 0..20, so 0x8003 fails.
bool validControllerCode(std::uint32_t code) {
    if (code == 0xFFFFFFFFu) return true;
    if ((code & 0x4000u) != 0) return (code & ~0xC000u) <= 5;
    return code <= 20;
}

// An unterminated last line counts, and so does an empty text: "a\n" gives 1, "a\nb" gives 2 and
// "" gives 1.
std::size_t lineCount(std::string_view text) {
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines + (text.empty() || text.back() != '\n' ? 1 : 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The tables are globals that outlive a call, so codes left by the previous input must not
    // reach the checks below.
    for (auto& code : Vantr_KeyboardMapping) code = 0;
    for (auto& code : Vantr_ControllerMapping) code = 0xFFFFFFFFu;
    try {
        brackenfold::host::applyInputConfig(text, "input.ini");
    } catch (const std::runtime_error& e) {
        std::string message = e.what();
        constexpr std::string_view kFile = " of input.ini";
        if (!message.ends_with(kFile)) std::abort();
        message.resize(message.size() - kFile.size());
        const std::size_t digits = message.find_last_not_of("0123456789");
        if (digits == std::string::npos || digits + 1 == message.size()) std::abort();
        const std::string prefix = message.substr(0, digits + 1);
        if (prefix != "invalid input configuration line " && prefix != "invalid keyboard binding on line " &&
            prefix != "invalid gamepad binding on line " && prefix != "unknown input binding on line ") {
            std::abort();
        }
        const unsigned long line = std::stoul(message.substr(digits + 1));
        if (line == 0 || line > lineCount(text)) std::abort();
    }
    // Reached after a refusal too, so bindings written before the throw must also be valid.
    for (const auto code : Vantr_KeyboardMapping) {
        if (code >= 512) std::abort();
    }
    for (const auto code : Vantr_ControllerMapping) {
        if (!validControllerCode(code)) std::abort();
    }
    return 0;
}
