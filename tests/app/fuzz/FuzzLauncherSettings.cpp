// libFuzzer target: the launcher settings reader must accept or refuse any
// text without crashing, and what it accepts must survive a write and read.
#include "brackenfold/app/LauncherSettings.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto settings = brackenfold::app::parseLauncherSettings(text);
    if (settings && !settings->game_directory.empty()) {
        const std::string written = brackenfold::app::formatLauncherSettings(*settings);
        const auto again = brackenfold::app::parseLauncherSettings(written);
        // A folder name with a line break is refused by the writer instead.
        const bool breaks = settings->game_directory.string().find_first_of("\r\n") != std::string::npos;
        if (!breaks && (!again || !(*again == *settings))) {
            std::abort();
        }
    }
    return 0;
}
