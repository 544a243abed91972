/*
 * Turns a toast code into its text by indexing a fixed table, so the entries must stay in the
 * order of the ToastCode values.
 */
#include "brackenfold/session/ToastCode.hpp"

#include <array>

namespace brackenfold::app {

std::string_view toastText(std::uint8_t code) {
    static constexpr std::array<std::string_view, 18> kTexts = {
        "",
        "QUICK SAVE CREATED",
        "TIMESTAMPED SAVE CREATED",
        "QUICK SAVE LOADED",
        "QUICK SAVE FAILED",
        "QUICK LOAD FAILED",
        "30 HZ MODE",
        "60 HZ RETIMING ON",
        "60 HZ NEEDS RETIME FLAGS",
        "WIDESCREEN CULL ON",
        "WIDESCREEN CULL OFF",
        "F8 NEEDS WIDESCREEN VANTORIA",
        "PHOTO MODE: SIMULATION FROZEN",
        "PHOTO MODE OFF",
        "PHOTO MODE UNAVAILABLE",
        "PHOTO SIMULATION FROZEN",
        "PHOTO SIMULATION RUNNING",
        "MEMORY CARD WRITE FAILED",
    };
    // The bounds check covers codes from outside the enum: 17 gives the last text, 18 an empty
    // view.
    return code < kTexts.size() ? kTexts[code] : std::string_view{};
}

} // namespace brackenfold::app
