// A quick load brings back the save's 60 Hz swap gate: the session's own
// record of the gate and the profile in force follow the loaded schedule,
// whatever the session had switched to since the save.

#include <gtest/gtest.h>

#include "QuickSaveTestSupport.hpp"
#include "brackenfold/session/GuestLoop.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/session/QuickSave.hpp"
#include "brackenfold/session/RequestAtomics.hpp"

namespace {

using namespace qsavetest;

TEST(QuickLoadSwapGate, ALoadRestoresTheGateAndTheProfileOfTheSave) {
    shelltest::TempDir temp;
    app::Options o = probeOptions(temp.path() / "data");
    o.retime_motion = o.retime_clock = true;
    o.eager_high_rate = true; // the gate opens at start, loads included
    o.guest_update_rate = 60;
    o.guest_update_rate_set = true;
    o.guest_budget = 200'000;
    SampleSession s(o);
    s->runGuest();
    ASSERT_EQ(s->loopState().highRateOn, 1u);
    ASSERT_EQ(s->activeProfile().guestUpdateRate, 60u);
    const fs::path save = app::defaultQuickSavePath(s->savesFolder());
    s->performQuickSave(save);

    // Back to 30 Hz: the gate closes.
    s->requests().requestRateToggle();
    s->applyHostRequests();
    ASSERT_EQ(s->loopState().highRateOn, 0u);

    s->performQuickLoad(save);
    EXPECT_EQ(s->loopState().highRateOn, 1u);
    EXPECT_EQ(s->activeProfile(), app::makePacingProfile(60)) << "the session kept the gate it had before the load";
    EXPECT_EQ(s->requests().currentGuestRate(), 60u);
}

} // namespace
