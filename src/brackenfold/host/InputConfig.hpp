#pragma once

// The "input.ini" bindings file: lines of "key = value" that fill the layer's
// keyboard and controller binding tables.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace brackenfold::host {

// The text without leading and trailing spaces, tabs, carriage returns and
// line feeds.
std::string_view trimBlanks(std::string_view text);

// Applies the bindings of the text of the file at `path` to the layer's
// tables. Throws std::runtime_error naming the first malformed line and the
// file; slots written by the lines before it keep their new values.
void applyInputConfig(std::string_view text, const std::filesystem::path& path);

// The largest bindings file read: a few hundred lines are a whole one.
inline constexpr std::size_t kMaxInputConfigBytes = std::size_t{1} << 20;

// Reads the file at `path` into the layer's tables. An empty path does
// nothing; a file that cannot be opened prints one line on standard error
// and leaves the tables as they are. A FIFO, a device or a file above
// kMaxInputConfigBytes throws std::runtime_error without reading it.
void loadInputConfig(const std::filesystem::path& path);

} // namespace brackenfold::host
