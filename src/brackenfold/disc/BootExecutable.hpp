#pragma once

#include "brackenfold/disc/DiscImage.hpp"
#include "brackenfold/disc/PsxExecutable.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brackenfold::disc {

// The boot path named by the BOOT line of SYSTEM.CNF, with '/' separators
// and without the "cdrom:" prefix and ";n" version.
std::string findSystemCnfBootPath(std::span<const std::uint8_t> systemCnf);

// Checks the PS-X EXE header and keeps the whole file.
PsxExecutable parsePsxExe(std::span<const std::uint8_t> bytes);

struct BootFile {
    std::string path;               // as SYSTEM.CNF names it
    std::vector<std::uint8_t> bytes; // the whole boot executable
};

// Reads SYSTEM.CNF from the disc, then the boot executable it names.
BootFile readBootFile(const DiscImage& disc);

} // namespace brackenfold::disc
