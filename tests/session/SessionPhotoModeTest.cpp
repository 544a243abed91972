// Photo mode served with the other host requests of a vertical blank, on
// in-process sessions of the sample: entering and leaving through the request
// atomics, the order of the photo steps within one blank, and the quick save
// and load around an active free camera.

#include <gtest/gtest.h>

#include "QuickSaveTestSupport.hpp"
#include "brackenfold/session/QuickSave.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/session/ToastCode.hpp"
#include "brackenfold/game/FreeCamera.hpp"

namespace {

using namespace qsavetest;
using app::RequestAtomics;
using app::ToastCode;

constexpr std::uint32_t kCameraPointer = 0x800DD734;

std::uint8_t code(ToastCode t) { return static_cast<std::uint8_t>(t); }

std::uint32_t word(app::GuestSession& s, std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(s.machine().read32(address, &v)) << std::hex << address;
    return v;
}

class SessionPhotoMode : public ::testing::Test {
protected:
    shelltest::TempDir temp;
    fs::path root() const { return temp.path() / "data"; }

    // Runs the sample until the game is in the state photo mode needs.
    static void runUntilAvailable(SampleSession& s, app::Options& o) {
        o.guest_budget = 500'000;
        for (int i = 0; i < 60 && !game::photoModeAvailable(s->machine()); ++i) s->runGuest();
        ASSERT_TRUE(game::photoModeAvailable(s->machine()));
    }
};

TEST_F(SessionPhotoMode, UnavailableOutsideTheGameplayState) {
    app::Options o = probeOptions(root());
    o.guest_budget = 50'000;
    SampleSession s(o);
    s->runGuest();
    ASSERT_FALSE(game::photoModeAvailable(s->machine()));
    s->requests().requestPhotoToggle();
    s->requests().requestPhotoFreeze(); // ignored with photo mode off
    EXPECT_FALSE(s->applyHostRequests());
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::PhotoModeUnavailable));
    EXPECT_FALSE(s->requests().freeCameraActive());
    EXPECT_FALSE(s->requests().photoAvailable());
    EXPECT_FALSE(s->photoMode().camera.active());
    EXPECT_EQ(s->hookTable().context.simulationFrozen, 0);
    EXPECT_EQ(s->hookTable().context.hudHidden, 0);
}

TEST_F(SessionPhotoMode, EnterFreezeAndLeaveThroughTheRequests) {
    app::Options o = probeOptions(root());
    SampleSession s(o);
    runUntilAvailable(s, o);
    const std::uint32_t camera = word(*s.session, kCameraPointer);
    const std::uint32_t steering = word(*s.session, camera + 368);

    // Toggle and freeze in the same blank: the freeze applies to the photo
    // mode just entered (it starts frozen, so it runs), and the entry toast
    // is the one shown.
    s->requests().requestPhotoToggle();
    s->requests().requestPhotoFreeze();
    EXPECT_FALSE(s->applyHostRequests());
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::PhotoModeFrozen));
    EXPECT_TRUE(s->requests().photoAvailable());
    EXPECT_TRUE(s->requests().freeCameraActive());
    EXPECT_FALSE(s->photoMode().frozen);
    EXPECT_EQ(s->hookTable().context.simulationFrozen, 0);
    EXPECT_EQ(s->hookTable().context.hudHidden, 1);

    // Freeze alone: toast 15, the world held.
    s->requests().requestPhotoFreeze();
    s->applyHostRequests();
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::PhotoSimulationFrozen));
    EXPECT_EQ(s->hookTable().context.simulationFrozen, 1);

    // The camera flies at the profile's rate: forward moves z down.
    const std::int32_t z = static_cast<std::int32_t>(word(*s.session, camera + 36));
    s->requests().setFreeCameraKeys(game::FreeCameraInput::kForward);
    s->applyHostRequests();
    s->requests().setFreeCameraKeys(0);
    EXPECT_LT(static_cast<std::int32_t>(word(*s.session, camera + 36)), z);

    // Leaving gives the game its camera back.
    s->requests().requestPhotoToggle();
    s->applyHostRequests();
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::PhotoModeOff));
    EXPECT_FALSE(s->requests().freeCameraActive());
    EXPECT_EQ(word(*s.session, camera + 368), steering);
    EXPECT_EQ(s->hookTable().context.simulationFrozen, 0);
    EXPECT_EQ(s->hookTable().context.hudHidden, 0);
}

TEST_F(SessionPhotoMode, AQuickSaveHoldsTheGamesCameraAndAQuickLoadEndsPhotoMode) {
    app::Options o = probeOptions(root());
    SampleSession s(o);
    runUntilAvailable(s, o);
    const std::uint32_t camera = word(*s.session, kCameraPointer);
    const std::uint32_t steering = word(*s.session, camera + 368);
    ASSERT_NE(steering & 0xFFFF, 0u);

    // Entered and saved in the same blank: the photo steps come first, so the
    // save is taken with the free camera active and normalised.
    s->requests().requestPhotoToggle();
    s->requests().requestQuickSave(RequestAtomics::kQuickSave);
    EXPECT_FALSE(s->applyHostRequests());
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::QuickSaveCreated));
    ASSERT_TRUE(s->photoMode().camera.active());
    // The live machine keeps the free camera.
    EXPECT_EQ(word(*s.session, camera + 368) & 0xFFFF, 0u);
    EXPECT_EQ(s->hookTable().context.simulationFrozen, 1);
    EXPECT_EQ(s->hookTable().context.hudHidden, 1);

    // Load: photo mode ends, and the loaded RAM has the game's camera.
    s->requests().requestQuickSave(RequestAtomics::kQuickLoad);
    EXPECT_TRUE(s->applyHostRequests());
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::QuickSaveLoaded));
    EXPECT_FALSE(s->photoMode().camera.active());
    EXPECT_FALSE(s->photoMode().frozen);
    EXPECT_FALSE(s->requests().freeCameraActive());
    EXPECT_EQ(word(*s.session, camera + 368), steering);
    EXPECT_EQ(s->hookTable().context.simulationFrozen, 0);
    EXPECT_EQ(s->hookTable().context.hudHidden, 0);

    // A toggle then leaves nothing to restore: it enters again.
    s->requests().requestPhotoToggle();
    s->applyHostRequests();
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::PhotoModeFrozen));
}

} // namespace
