/*
 * Turns the text of a bindings file into entries of the layer's keyboard and controller tables.
 * loadInputConfig reads the file and sorts the outcomes: some throw, some leave the tables alone
 * with a line on standard error, and a good read goes on to applyInputConfig. That function walks
 * the text line by line, finds the slot by name and writes the looked-up code straight into the
 * table, with no staging copy in between.
 */
#include "brackenfold/host/InputConfig.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "Vantoria/VantrPad.h"
#include "brackenfold/core/ByteOrderMark.hpp"
#include "brackenfold/core/RegularFile.hpp"

namespace brackenfold::host {

namespace {

// Binding names in table order (both tables share the first sixteen).
constexpr std::array<std::string_view, 20> kSlotNames = {
    "square", "circle", "triangle", "cross", "l1",    "l2",     "l3",      "r1",      "r2",    "r3",
    "start",  "select", "left",     "right", "up",    "down",   "left_x",  "left_y",  "right_x", "right_y",
};
// The keyboard search stops before the four stick axes, so "keyboard.left_x" finds no slot and
// ends as an unknown binding, while "gamepad.left_x" gives slot 16.
constexpr std::size_t kKeyboardSlots = 16;
// Passed to both lookups as the result for an unknown name; getting it back is how a bad value is
// recognised.
constexpr auto kNoSuchName = static_cast<std::int32_t>(0xC0000000u);

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The slot a name after "keyboard." or "gamepad." stands for, or -1.
int slotOf(std::string_view name, std::size_t slotCount) {
    // The index found is used directly as the index into the layer's table, so the order of
    // kSlotNames must match the order of those tables. The match is exact, including case.
    for (std::size_t i = 0; i < slotCount; ++i) {
        if (kSlotNames[i] == name) return static_cast<int>(i);
    }
    return -1;
}

// "invalid keyboard binding on line 4 of /x/input.ini"
[[noreturn]] void fail(const char* what, std::size_t lineNumber, const std::filesystem::path& path) {
    throw std::runtime_error(std::string(what) + std::to_string(lineNumber) + " of " + path.string());
}

} // namespace

std::string_view trimBlanks(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // For blank text both ends meet and the result is empty. It is a view into the caller's text
    // and must not outlive it.
    return text.substr(begin, end - begin);
}

void applyInputConfig(std::string_view text, const std::filesystem::path& path) {
    text = core::skipByteOrderMark(text);
    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t newline = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
        // A last line without a line feed moves `pos` to the end, which stops the loop after that
        // line has been handled.
        pos = newline == std::string_view::npos ? text.size() : newline + 1;
        ++lineNumber;

        // The comment is cut before the line is tested for being empty and before '=' is sought,
        // so "# a = b" is skipped and a value cannot contain '#'.
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trimBlanks(line);
        if (line.empty()) continue;
        // The first '=' splits the line; later ones stay in the value.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) fail("invalid input configuration line ", lineNumber, path);
        const std::string_view key = trimBlanks(line.substr(0, equals));
        // The lookups take C strings: a value with a NUL byte names nothing
        // rather than the text before the NUL.
        const std::string_view rawValue = trimBlanks(line.substr(equals + 1));
        const bool hasNul = rawValue.find('\0') != std::string_view::npos;
        // A view into the file's text has no terminator of its own, so the lookups get this copy.
        const std::string value(rawValue);

        constexpr std::string_view keyboardPrefix = "keyboard.";
        constexpr std::string_view gamepadPrefix = "gamepad.";
        if (key.starts_with(keyboardPrefix)) {
            const int slot = slotOf(key.substr(keyboardPrefix.size()), kKeyboardSlots);
            if (slot >= 0) {
                const std::int32_t code = hasNul ? kNoSuchName : Vantr_LookupKeyBinding(value.c_str(), kNoSuchName);
                if (code == kNoSuchName) fail("invalid keyboard binding on line ", lineNumber, path);
                Vantr_KeyboardMapping[slot] = static_cast<std::uint32_t>(code);
                continue;
            }
        } else if (key.starts_with(gamepadPrefix)) {
            const int slot = slotOf(key.substr(gamepadPrefix.size()), kSlotNames.size());
            if (slot >= 0) {
                const std::int32_t code =
                    hasNul ? kNoSuchName : Vantr_LookupControllerBinding(value.c_str(), kNoSuchName);
                if (code == kNoSuchName) fail("invalid gamepad binding on line ", lineNumber, path);
                Vantr_ControllerMapping[slot] = static_cast<std::uint32_t>(code);
                continue;
            }
        }
        // Reached by a key with neither prefix and by a prefixed key whose slot was not found; a
        // binding that was stored has already moved on to the next line.
        fail("unknown input binding on line ", lineNumber, path);
    }
}

void loadInputConfig(const std::filesystem::path& path) {
    if (path.empty()) return;
    // Opened without waiting: a FIFO would block the start for ever, and a
    // device such as /dev/zero would never end.
    core::FileReadResult file = core::readRegularFile(path, kMaxInputConfigBytes);
    switch (file.status) {
    case core::FileReadStatus::Ok: break;
    case core::FileReadStatus::NotRegular:
        throw std::runtime_error("input config is not a regular file: " + path.string());
    case core::FileReadStatus::TooLarge:
        throw std::runtime_error("input config is larger than 1 MiB: " + path.string());
    case core::FileReadStatus::CannotOpen:
        // ENOTDIR means that a parent in the path is not a folder, so it counts as a missing file
        // too; other errors print the system's reason.
        if (file.error == ENOENT || file.error == ENOTDIR) {
            std::cerr << "input config not found, using defaults: " << path.string() << '\n';
        } else {
            std::cerr << "input config cannot be opened, using defaults: " << path.string() << ": "
                      << std::strerror(file.error) << '\n';
        }
        return;
    case core::FileReadStatus::Directory:
        std::cerr << "input config is a folder, using defaults: " << path.string() << '\n';
        return;
    case core::FileReadStatus::ReadError:
        std::cerr << "input config cannot be read, using defaults: " << path.string() << ": "
                  << std::strerror(file.error) << '\n';
        return;
    }
    applyInputConfig(file.bytes, path);
}

} // namespace brackenfold::host
