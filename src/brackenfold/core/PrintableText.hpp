#pragma once

#include <string>
#include <string_view>

namespace brackenfold::core {

// Bytes taken from a file, made safe for a one-line message: printable ASCII
// stays as it is; control bytes, DEL, bytes above 0x7F and the backslash
// itself are written as \xHH, so the text can neither break the line nor
// drive the terminal, and every byte can still be read back.
inline std::string printableText(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

} // namespace brackenfold::core
