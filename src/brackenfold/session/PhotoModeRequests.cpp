/*
 * Takes the pending photo mode requests, runs one photo mode step on the guest machine with them,
 * and publishes the resulting availability, camera state and toast back through the same request
 * object.
 */
#include "brackenfold/session/PhotoModeRequests.hpp"

#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/game/HookTable.hpp"

namespace brackenfold::app {

void applyPhotoModeRequests(RequestAtomics& requests, psx::R3000Cpu& machine, game::PhotoModeState& photo,
                            game::HookContext& context, std::uint32_t vblankRate) {
    const bool toggle = requests.takePhotoToggle();
    const bool freeze = requests.takePhotoFreeze();
    const game::FreeCameraInput input = requests.takeFreeCameraInput();
    bool available = false;
    const std::uint8_t toast =
        game::stepPhotoMode(machine, photo, context, toggle, freeze, input, vblankRate, &available);
    requests.setPhotoAvailable(available);
    // Read after the step, which may have changed the camera.
    requests.setFreeCameraActive(photo.camera.active());
    // A 0 means no new toast, so one already set isn't overwritten.
    if (toast != 0) requests.setToast(static_cast<ToastCode>(toast));
}

} // namespace brackenfold::app
