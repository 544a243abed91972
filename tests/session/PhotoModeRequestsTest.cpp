// Photo mode driven through the request atomics as the main thread fills
// them: the toggle, the mouse and keys, the freeze key; the answers the main
// thread reads back (availability, free camera on, toast).

#include <gtest/gtest.h>

#include "brackenfold/session/PhotoModeRequests.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace {

using namespace brackenfold;

constexpr std::uint32_t kCamera = 0x80100000;

std::uint32_t word(psx::R3000Cpu& cpu, std::uint32_t a) {
    std::uint32_t v = 0;
    EXPECT_TRUE(cpu.read32(a, &v));
    return v;
}

TEST(PhotoModeRequests, TheMainThreadsRequestsReachTheCameraAndComeBackAsAnswers) {
    psx::R3000Cpu cpu;
    cpu.write32(0x800DD734, kCamera);
    cpu.write32(kCamera + 8, 0x800CCCB8);
    cpu.write32(kCamera + 36, 500);
    cpu.write32(0x800DD668, 0x80101000);
    cpu.write32(0x80101000 + 28, 0x80029C6C);
    app::RequestAtomics requests;
    game::PhotoModeState photo;
    game::HookContext context;

    // Keys and mouse before photo mode: nothing moves, no toast.
    requests.setFreeCameraKeys(game::FreeCameraInput::kForward);
    app::applyPhotoModeRequests(requests, cpu, photo, context, 60);
    EXPECT_TRUE(requests.photoAvailable());
    EXPECT_FALSE(requests.freeCameraActive());
    EXPECT_EQ(requests.takeToast(), 0);

    // F11 with W held and the mouse moved: entered, frozen, flown the same blank.
    requests.requestPhotoToggle();
    requests.addFreeCameraMouse(10, 0);
    app::applyPhotoModeRequests(requests, cpu, photo, context, 60);
    EXPECT_TRUE(requests.freeCameraActive());
    EXPECT_EQ(requests.takeToast(), 12);
    EXPECT_EQ(context.simulationFrozen, 1);
    EXPECT_EQ(context.hudHidden, 1);
    EXPECT_EQ(word(cpu, kCamera + 384), 200u);
    EXPECT_NE(static_cast<std::int32_t>(word(cpu, kCamera + 36)), 500);
    // The mouse motion was taken: the next blank turns nothing.
    app::applyPhotoModeRequests(requests, cpu, photo, context, 60);
    EXPECT_EQ(word(cpu, kCamera + 384), 200u);

    // P: running; F11: left.
    requests.requestPhotoFreeze();
    app::applyPhotoModeRequests(requests, cpu, photo, context, 60);
    EXPECT_EQ(requests.takeToast(), 16);
    EXPECT_EQ(context.simulationFrozen, 0);
    requests.requestPhotoToggle();
    app::applyPhotoModeRequests(requests, cpu, photo, context, 60);
    EXPECT_EQ(requests.takeToast(), 13);
    EXPECT_FALSE(requests.freeCameraActive());
    EXPECT_EQ(context.hudHidden, 0);

    // Outside gameplay: unavailable, toast 14.
    cpu.write32(0x80101000 + 28, 0x80029EF8);
    requests.requestPhotoToggle();
    app::applyPhotoModeRequests(requests, cpu, photo, context, 60);
    EXPECT_FALSE(requests.photoAvailable());
    EXPECT_EQ(requests.takeToast(), 14);
}

} // namespace
