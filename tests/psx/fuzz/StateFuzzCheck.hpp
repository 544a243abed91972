#pragma once

// The contract every state reader keeps, checked on fuzzer input:
// - a refused section marks the reader failed and leaves the object exactly as
//   it was (its own written state is unchanged);
// - an accepted section writes back byte for byte what was read, apart from
//   the fields the reader derives itself (`derived` copies those from the
//   written state into the expected bytes).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brackenfold/core/StateIo.hpp"

namespace brackenfold::fuzz {

inline void noDerivedFields(std::vector<std::uint8_t>&, const std::vector<std::uint8_t>&) {}

template <typename Object, typename Derived>
void checkStateReader(Object& object, const std::uint8_t* data, std::size_t size, Derived derived) {
    // Kept across inputs: sections run to several MiB, and a fresh buffer
    // for each would cost more than the reader itself.
    static std::vector<std::uint8_t> before, after, expected;
    before.clear();
    object.writeState(before);
    core::StateReader reader(data, size);
    if (!object.readState(reader)) {
        if (reader.ok()) __builtin_trap(); // refused without saying so
        after.clear();
        object.writeState(after);
        if (after != before) __builtin_trap(); // a refused section changed the object
        return;
    }
    std::vector<std::uint8_t>& back = after;
    back.clear();
    object.writeState(back);
    if (back.size() != reader.position()) __builtin_trap();
    expected.assign(data, data + reader.position());
    derived(expected, back);
    if (back != expected) __builtin_trap(); // what was accepted is not what is written back
}

template <typename Object>
void checkStateReader(Object& object, const std::uint8_t* data, std::size_t size) {
    checkStateReader(object, data, size, noDerivedFields);
}

// Copies `count` bytes at `offset` from the written state into the expected
// bytes, when both hold them.
inline void takeDerived(std::vector<std::uint8_t>& expected, const std::vector<std::uint8_t>& written,
                        std::size_t offset, std::size_t count) {
    for (std::size_t i = offset; i < offset + count && i < expected.size() && i < written.size(); ++i)
        expected[i] = written[i];
}

} // namespace brackenfold::fuzz
