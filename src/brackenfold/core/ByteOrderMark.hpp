#pragma once

#include <string_view>

namespace brackenfold::core {

// The text without the UTF-8 byte-order mark that some editors put at the
// start of a file.
inline std::string_view skipByteOrderMark(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text;
}

} // namespace brackenfold::core
