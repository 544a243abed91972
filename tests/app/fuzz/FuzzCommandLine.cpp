// libFuzzer target: the command-line parser on arbitrary argument lists
// (NUL-separated), with a fixed screen and no settings file.
#include "brackenfold/app/CommandLine.hpp"
#include "brackenfold/platform/ScreenSize.hpp"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool providerSet = [] {
        brackenfold::platform::setScreenSizeProvider(
            [] { return std::optional<brackenfold::platform::ScreenSize>({1920, 1080}); });
        return true;
    }();
    (void)providerSet;

    std::vector<std::string> args{"brackenfold"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty()) {
        args.push_back(current);
    }
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    // "--data-root" would read a settings file below whatever folder the input
    // names; keep the parser on the arguments alone.
    for (const auto& a : args) {
        if (a == "--data-root") {
            return 0;
        }
    }
    (void)brackenfold::app::parseOptions(static_cast<int>(argv.size()), argv.data(), std::nullopt);
    std::vector<brackenfold::app::ScriptInputEvent> events;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    for (const auto& a : args) {
        (void)brackenfold::app::parseScriptInput(a, events);
        (void)brackenfold::app::parseDimensions(a, w, h);
    }
    return 0;
}
