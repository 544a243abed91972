#pragma once

// Photo mode's share of the host requests at a vertical blank: availability,
// the photo toggle, the free camera's motion, the freeze toggle, the hook
// context's flags and the toast, taken from and answered through the request
// atomics. Runs on the guest thread with no guest call in flight.

#include <cstdint>

#include "brackenfold/game/FreeCamera.hpp"

namespace brackenfold::psx {
class R3000Cpu;
}
namespace brackenfold::game {
struct HookContext;
}

namespace brackenfold::app {

class RequestAtomics;

// vblankRate: the vertical-blank rate of the profile in force.
void applyPhotoModeRequests(RequestAtomics& requests, psx::R3000Cpu& machine, game::PhotoModeState& photo,
                            game::HookContext& context, std::uint32_t vblankRate);

} // namespace brackenfold::app
