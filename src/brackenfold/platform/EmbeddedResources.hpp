#pragma once

// Files built into the executable: the default input bindings (201) and the
// notices (101 to 108). The build turns the files of resources/ into byte
// arrays; a missing or empty file has no row.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brackenfold::platform {

struct EmbeddedResource {
    std::uint32_t id = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;

    std::string_view text() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

inline constexpr std::uint32_t kDefaultInputBindingsResource = 201;

// Every embedded resource, in id order.
std::span<const EmbeddedResource> embeddedResources();
// The resource with this id, or null.
const EmbeddedResource* findEmbeddedResource(std::uint32_t id);

} // namespace brackenfold::platform
