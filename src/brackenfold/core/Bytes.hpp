#pragma once

// Little- and big-endian fields in byte buffers, packed-decimal bytes and the
// "0x%08X" text used for guest words: one definition for every file format.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace brackenfold::core {

inline std::uint16_t loadLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t loadLe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline std::uint16_t loadLe16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return loadLe16(bytes.data() + offset);
}
inline std::uint32_t loadLe32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return loadLe32(bytes.data() + offset);
}

inline void storeLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void storeBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void storeBe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Packed decimal of a value below 100, as CD sector addresses use it.
inline std::uint8_t toBcd(std::uint32_t value) {
    return static_cast<std::uint8_t>(((value / 10) << 4) | (value % 10));
}

// "0x" and eight upper-case hex digits.
inline std::string hex8(std::uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

} // namespace brackenfold::core
