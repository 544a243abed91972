#pragma once

// Checks a trace line against its shape: literal text with placeholders
// {d} (decimal digits), {i} (digits with an optional minus), {h} and {H}
// (lower- and upper-case hexadecimal digits), {h8}, {H3}, ... (exactly that
// many). Simpler and quicker than a regular expression for key=value lines.

#include <cctype>
#include <cstddef>
#include <string_view>

namespace shelltest {

inline bool matchesShape(std::string_view line, std::string_view shape) {
    std::size_t at = 0;
    for (std::size_t s = 0; s < shape.size();) {
        if (shape[s] != '{') {
            if (at >= line.size() || line[at] != shape[s]) return false;
            ++at;
            ++s;
            continue;
        }
        const std::size_t close = shape.find('}', s);
        if (close == std::string_view::npos) return false;
        const std::string_view token = shape.substr(s + 1, close - s - 1);
        s = close + 1;
        if (token.empty()) return false;
        const char kind = token[0];
        std::size_t exact = 0;
        for (char c : token.substr(1)) exact = exact * 10 + static_cast<std::size_t>(c - '0');
        if (kind == 'i' && at < line.size() && line[at] == '-') ++at;
        auto fits = [kind](char c) {
            if (kind == 'd' || kind == 'i') return std::isdigit(static_cast<unsigned char>(c)) != 0;
            if (kind == 'h') return std::isdigit(static_cast<unsigned char>(c)) != 0 || (c >= 'a' && c <= 'f');
            if (kind == 'H') return std::isdigit(static_cast<unsigned char>(c)) != 0 || (c >= 'A' && c <= 'F');
            return false;
        };
        std::size_t count = 0;
        while (at < line.size() && fits(line[at]) && (exact == 0 || count < exact)) {
            ++at;
            ++count;
        }
        if (count == 0 || (exact != 0 && count != exact)) return false;
    }
    return at == line.size();
}

} // namespace shelltest
