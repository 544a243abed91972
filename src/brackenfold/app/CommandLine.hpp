#pragma once

// The command line: the usage text, the parser that turns arguments and the
// settings file into the run's options, and the value readers it shares with
// the settings reader.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "brackenfold/session/Options.hpp"

namespace brackenfold::app {

// The one-line usage text (without its newline).
std::string_view usageText();

// Builds the options from the command line, folds in the launcher settings
// file (the one below "--data-root", else `defaultSettingsFile`) and checks
// the combination. Nothing means the command line was rejected; the parser
// never prints.
std::optional<Options> parseOptions(int argc, const char* const* argv,
                                    const std::optional<std::filesystem::path>& defaultSettingsFile);

// The parser's final check of a complete record. `gameKnown` tells whether
// a game was named or found; the launcher's completed record is checked with
// true, so it is held to the same rules as a command line that named it.
bool validateOptions(const Options& options, bool gameKnown);

// Parses a "--script-input" list ("10:cross,20:start"). All or nothing: a
// list with any bad item adds no events and returns false. Otherwise appends
// the events and returns true when `events` is non-empty afterwards.
bool parseScriptInput(std::string_view text, std::vector<ScriptInputEvent>& events);

// Parses "<width>x<height>" (or "X") with the width in 320..16384 and the
// height in 200..8640. The outputs change only on success.
bool parseDimensions(std::string_view text, std::uint32_t& width, std::uint32_t& height);

// Limits of window and render sizes, shared by the settings reader.
inline constexpr std::uint32_t kMinSizeWidth = 320;
inline constexpr std::uint32_t kMaxSizeWidth = 16384;
inline constexpr std::uint32_t kMinSizeHeight = 200;
inline constexpr std::uint32_t kMaxSizeHeight = 8640;

// Strict unsigned decimal: one or more digits 0-9, nothing else, fitting the
// given maximum.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max);
// Strict hexadecimal without prefix, fitting 32 bits.
std::optional<std::uint32_t> parseHex32(std::string_view text);

} // namespace brackenfold::app
