/*
 * Packs sizes and settings into single 64-bit words and holds the longer producers and consumers
 * of the request atomics. One-shot values are taken by swapping in 0, which unpacks as nothing
 * pending, while camera keys and sticks stay in place for later takes. Pack and unpack functions
 * must agree on their bit positions.
 */
#include "brackenfold/session/RequestAtomics.hpp"

namespace brackenfold::app {

namespace {
constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << 28) - 1;
constexpr std::uint64_t kChangeMarker = 4;
} // namespace

// A size of 0 by 0 packs to 0 and is therefore taken as no request. Width is widened first so that
// the shift keeps it.
std::uint64_t packRenderSize(RenderSize size) {
    return (static_cast<std::uint64_t>(size.width) << 32) | size.height;
}

RenderSize unpackRenderSize(std::uint64_t word) {
    return RenderSize{static_cast<std::uint32_t>(word >> 32), static_cast<std::uint32_t>(word & 0xFFFFFFFFu)};
}

std::uint64_t packSettingsChange(const SettingsChange& change) {
    // The 64-bit mask widens each size before its shift. For 1920x1080 with both flags on, the low
    // 36 bits hold 1080 * 256 + 7 = 276'487 and 1920 sits above them.
    return ((change.renderWidth & kSizeMask) << 36) | ((change.renderHeight & kSizeMask) << 8) | kChangeMarker |
           (change.widescreen ? 2u : 0u) | (change.sixtyHz ? 1u : 0u);
}

std::optional<SettingsChange> unpackSettingsChange(std::uint64_t word) {
    if ((word & kChangeMarker) == 0) {
        return std::nullopt;
    }
    SettingsChange change;
    change.renderWidth = static_cast<std::uint32_t>((word >> 36) & kSizeMask);
    change.renderHeight = static_cast<std::uint32_t>((word >> 8) & kSizeMask);
    change.widescreen = (word & 2) != 0;
    change.sixtyHz = (word & 1) != 0;
    return change;
}

RequestAtomics::RequestAtomics(bool widescreenActiveAtStart, std::uint32_t guestRateAtStart)
    : widescreenActive_(widescreenActiveAtStart), currentGuestRate_(guestRateAtStart) {}

// Adds, so moves of 3 and 4 between two takes arrive as 7. A take falling between the two
// additions gets dx now and dy next time.
void RequestAtomics::addFreeCameraMouse(std::int32_t dx, std::int32_t dy) {
    freeCameraMouseX_.fetch_add(dx);
    freeCameraMouseY_.fetch_add(dy);
}

void RequestAtomics::setFreeCameraAxes(const game::FreeCameraInput& sticks) {
    // The order must match the pointer list in takeFreeCameraInput. Flags and mouse fields of the
    // argument are ignored.
    const std::int16_t values[5] = {sticks.strafe, sticks.lift, sticks.forward, sticks.yawStick, sticks.pitchStick};
    for (std::size_t i = 0; i < 5; ++i) {
        freeCameraAxes_[i].store(static_cast<std::uint16_t>(values[i]), std::memory_order_release);
    }
}

// Mouse motion is cleared by the take; keys and sticks are not, so a held key counts again at the
// next take.
game::FreeCameraInput RequestAtomics::takeFreeCameraInput() {
    game::FreeCameraInput input;
    input.flags = freeCameraKeys_.load(std::memory_order_acquire);
    input.mouseX = freeCameraMouseX_.exchange(0);
    input.mouseY = freeCameraMouseY_.exchange(0);
    std::int16_t* sticks[5] = {&input.strafe, &input.lift, &input.forward, &input.yawStick, &input.pitchStick};
    for (std::size_t i = 0; i < 5; ++i) {
        *sticks[i] = static_cast<std::int16_t>(freeCameraAxes_[i].load(std::memory_order_acquire));
    }
    return input;
}

// Only the latest published size is kept, so an earlier one not yet taken is replaced.
std::optional<RenderSize> RequestAtomics::takeRenderSize() {
    const std::uint64_t word = appliedRenderSize_.exchange(0);
    if (word == 0) {
        return std::nullopt;
    }
    return unpackRenderSize(word);
}

std::optional<RenderSize> RequestAtomics::takeMenuResolution() {
    const std::uint64_t word = menuResolutionRequest_.exchange(0);
    if (word == 0) {
        return std::nullopt;
    }
    return unpackRenderSize(word);
}

} // namespace brackenfold::app
