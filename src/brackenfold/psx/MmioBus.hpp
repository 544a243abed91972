#pragma once

#include <cstdint>

namespace brackenfold::psx {

// A device on the guest bus. A false result means neither this device nor the
// devices it chains to own the (physical) address.
class R3000MmioBus {
public:
    virtual ~R3000MmioBus() = default;
    virtual bool read(std::uint32_t physicalAddress, std::uint8_t width, std::uint32_t* out) = 0;
    virtual bool write(std::uint32_t physicalAddress, std::uint8_t width, std::uint32_t value) = 0;
};

} // namespace brackenfold::psx
