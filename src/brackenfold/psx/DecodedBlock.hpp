#pragma once

#include <cstdint>
#include <vector>

namespace brackenfold::psx {

// An entry of the decoded-block cache: the pages it was built over and the
// generations they had then. The cached back-end fills in the rest.
struct DecodedBlock {
    std::uint32_t startPc = 0;
    std::vector<std::uint32_t> pages;
    std::vector<std::uint32_t> generations;
};

} // namespace brackenfold::psx
