#pragma once

// The roles of the retail identity file (see RetailIdentityRoles.def).

#include <cstdint>
#include <span>
#include <string_view>

namespace brackenfold::disc {

struct RetailIdentityRole {
    std::string_view name;
    std::uint32_t address;
    std::uint32_t wordCount;
};

inline std::span<const RetailIdentityRole> retailIdentityRoles() {
    static const RetailIdentityRole roles[] = {
#define BRACKENFOLD_IDENTITY_ROLE(role, address, words) {#role, address, words},
#include "brackenfold/disc/RetailIdentityRoles.def"
#undef BRACKENFOLD_IDENTITY_ROLE
        // Keeps the array non-empty while no role is listed; never returned.
        {"", 0, 0},
    };
    return std::span<const RetailIdentityRole>(roles, std::size(roles) - 1);
}

} // namespace brackenfold::disc
