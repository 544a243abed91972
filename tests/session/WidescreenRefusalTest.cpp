// Widescreen requests that the game's code does not allow: when a word the
// culling patch must find is not the game's own, F8, the display menu's
// widescreen switch and its render size are refused with their toast, and
// nothing changes: no culling, no render size, no settings change, the code
// as it was.

#include <gtest/gtest.h>

#include <cstdint>

#include "QuickSaveTestSupport.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/session/ToastCode.hpp"
#include "brackenfold/game/WidescreenCull.hpp"

namespace {

using namespace qsavetest;
using app::ToastCode;

constexpr std::uint32_t kCullCheckSite = 0x8002ADC8; // "jr ra" of the game's cull-pass reset

TEST(WidescreenRefusal, ACullSiteThatIsNotTheGamesRefusesEveryWidescreenChange) {
    shelltest::TempDir temp;
    app::Options o = probeOptions(temp.path() / "data");
    o.settings_path_set = true;
    o.guest_budget = 200'000;
    SampleSession s(o);
    s->runGuest();

    std::uint32_t original = 0;
    ASSERT_TRUE(s->machine().read32(kCullCheckSite, &original));
    // "jalr zero, ra": the same return, another word.
    ASSERT_TRUE(s->machine().write32(kCullCheckSite, 0x03E00009));
    const app::RenderSize sizeBefore = s->renderSize();

    using Post = void (*)(app::RequestAtomics&);
    const Post requests[] = {
        [](app::RequestAtomics& q) { q.requestWidescreenToggle(); },
        [](app::RequestAtomics& q) { q.postMenuWidescreen(true); },
        [](app::RequestAtomics& q) {
            q.postMenuResolution(app::RenderSize{1920, 1440});
        },
    };
    for (const Post post : requests) {
        post(s->requests());
        s->applyHostRequests();
        EXPECT_EQ(s->requests().takeToast(), static_cast<std::uint8_t>(ToastCode::F8NeedsWidescreen));
        EXPECT_FALSE(s->widescreenActive());
        EXPECT_FALSE(s->requests().widescreenActive());
        EXPECT_FALSE(s->requests().takeRenderSize().has_value());
        EXPECT_FALSE(s->requests().takeSettingsChange().has_value());
        EXPECT_EQ(s->renderSize(), sizeBefore);
        std::uint32_t word = 0;
        ASSERT_TRUE(s->machine().read32(kCullCheckSite, &word));
        EXPECT_EQ(word, 0x03E00009u);
    }

    // The game's own word back: the same key switches culling on.
    ASSERT_TRUE(s->machine().write32(kCullCheckSite, original));
    s->requests().requestWidescreenToggle();
    s->applyHostRequests();
    EXPECT_EQ(s->requests().takeToast(), static_cast<std::uint8_t>(ToastCode::WidescreenCullOn));
    EXPECT_TRUE(s->widescreenActive());
}

} // namespace
