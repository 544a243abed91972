#pragma once

// The retail identity file: what the system takes from the supported boot
// executable.
//
//   volume SLUS-07193
//   boot SLUS_071.93
//   executable_sha256 <64 lower-case hex digits>
//   words <role> 0x<guest address> 0x<word> [0x<word> ...]
//
// The roles, their addresses and word counts are the code's own list
// (brackenfold/disc/RetailIdentityRoles.def).

#include "brackenfold/core/Sha256.hpp"
#include "brackenfold/disc/RetailIdentityRoles.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackenfold::tools {

struct IdentityWords {
    std::string role;
    std::uint32_t address = 0;
    std::vector<std::uint32_t> words;
};

struct RetailIdentity {
    std::string volume;
    std::string boot;
    core::Sha256Digest executableSha256{};
    std::vector<IdentityWords> words; // in role-list order
};

// Bytes placed in guest RAM at a load address (an overlay).
struct GuestImagePart {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

// Builds the guest RAM image (the executable's text at its address, then each
// overlay at its load address) and reads every role's words from it. Throws
// std::runtime_error when a role's words lie outside what was loaded, unless
// unloadedReadsZero is set: then such words read as the zeroed RAM they are
// (for the project's own sample while its layout does not reach every role).
RetailIdentity extractRetailIdentity(std::span<const std::uint8_t> executable,
                                     std::span<const GuestImagePart> overlays,
                                     std::span<const disc::RetailIdentityRole> roles, std::string volume,
                                     std::string boot, bool unloadedReadsZero = false);

std::string formatRetailIdentity(const RetailIdentity& identity);

// Reads and checks an identity file against the role list; throws
// std::runtime_error naming the line or the missing entry.
RetailIdentity parseRetailIdentity(std::string_view text, std::span<const disc::RetailIdentityRole> roles);

// The generated C++ header with the identity's constants.
std::string makeRetailIdentityHeader(const RetailIdentity& identity);

} // namespace brackenfold::tools
