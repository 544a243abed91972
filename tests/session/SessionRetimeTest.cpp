// The session's start-up wiring of the high rate, the retime hooks and the
// widescreen culling, on the sample's boot executable: what each option
// combination patches in guest RAM, which hooks it installs, the pacing it
// applies, and the refusals when the game's words are not in place.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/ShellTestSupport.hpp"
#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Session.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/disc/RetailIdentity.hpp"

#ifdef BRACKENFOLD_SAMPLE_CUE

namespace {

using namespace brackenfold;
namespace words = disc::retail_identity::words;

constexpr std::uint32_t kGate = 0x800A015C;
constexpr std::uint32_t kGateOpen = 0x2C420001;
constexpr std::uint32_t kVisibilityLimit = 0x8002A198;
constexpr std::uint32_t kBlockLimitA = 0x800A0E54;
constexpr std::uint32_t kBlockLeft0 = 0x800A0FD4;

using shelltest::sampleGame;

// Changes one word of the executable's text, as a different program would hold it.
void changeWord(disc::PsxExecutable& exe, std::uint32_t address) {
    const std::size_t at = 2048 + (address - exe.textAddress);
    ASSERT_LT(at + 3, exe.bytes.size());
    exe.bytes[at] ^= 0x01;
}

std::uint32_t guestWord(app::GuestSession& session, std::uint32_t address) {
    std::uint32_t word = 0;
    EXPECT_TRUE(session.machine().read32(address, &word)) << std::hex << address;
    return word;
}

class SessionRetimeTest : public ::testing::Test {
protected:
    shelltest::TempDir temp;
    std::ostringstream out, err;

    app::Options options() const {
        app::Options o;
        o.probe_guest = true;
        o.data_root = temp.path();
        return o;
    }
};

TEST_F(SessionRetimeTest, StartUpPatchesAndPacingFollowTheOptions) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        bool motion, clock, eager, cull;
        std::uint32_t width;
        // Expected.
        std::uint32_t gateWord;
        std::size_t baseHooks;
        std::uint32_t liveHooks;
        std::uint32_t activeRate;
        std::uint64_t budget;
        std::uint32_t multiplier; // the hook context's; 0 (read as 1) until the gate switches
        std::uint16_t limit;
    };
    const std::uint32_t closed = words::vscallback_swap_gate.words[0];
    const Case cases[] = {
        {"default", 30, false, false, false, false, 960, closed, 5, 5, 30, 564'480, 0, 512},
        {"motion only", 60, true, false, false, false, 960, closed, 11, 11, 30, 564'480, 0, 512},
        {"clock only", 60, false, true, false, false, 960, closed, 38, 85, 30, 564'480, 0, 512},
        {"both, following the game", 60, true, true, false, false, 960, closed, 44, 91, 30, 564'480, 0, 512},
        {"both, eager at 60", 60, true, true, true, false, 960, kGateOpen, 44, 91, 60, 564'480, 2, 512},
        {"both, eager at 120", 120, true, true, true, false, 960, kGateOpen, 44, 91, 120, 282'240, 4, 512},
        {"widescreen 16:9", 30, false, false, false, true, 1280, closed, 5, 5, 30, 564'480, 0, 597},
        {"widescreen asked at 4:3", 30, false, false, false, true, 960, closed, 5, 5, 30, 564'480, 0, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.str("");
        err.str("");
        app::Options o = options();
        o.guest_update_rate = c.rate;
        o.retime_motion = c.motion;
        o.retime_clock = c.clock;
        o.eager_high_rate = c.eager;
        o.widescreen_cull = c.cull;
        o.render_width = c.width;
        o.render_height = 720;
        app::GuestSession session(o, &sampleGame().disc, sampleGame().executable, out, err);

        EXPECT_EQ(guestWord(session, kGate), c.gateWord);
        EXPECT_EQ(session.baseHooks().size(), c.baseHooks);
        EXPECT_EQ(session.loopState().liveHookCount, c.liveHooks);
        EXPECT_EQ(session.hookTable().highRate, c.eager ? 1 : 0);
        EXPECT_EQ(session.loopState().highRateOn, c.eager ? 1 : 0);
        EXPECT_EQ(session.hookTable().context.retimeMultiplier, c.multiplier);
        EXPECT_EQ(session.loopState().highRateRequested, c.rate > 30);
        EXPECT_EQ(session.activeProfile().guestUpdateRate, c.activeRate);
        EXPECT_EQ(session.targetProfile(), app::makePacingProfile(c.rate));
        EXPECT_EQ(session.loopState().vblankBudget, c.budget);
        EXPECT_EQ(session.pacing().vblankBudget, c.budget);
        const std::uint32_t vblankRate = std::max<std::uint32_t>(c.activeRate, 60);
        EXPECT_EQ(session.loopState().vblankPeriodNs, static_cast<std::uint64_t>(1.0 / vblankRate * 1e9));
        EXPECT_EQ(session.retailHooks().vblankRate(), vblankRate);
        EXPECT_EQ(session.requests().currentGuestRate(), c.rate);

        // Widescreen: the five word sites and the caves, or the game's own words.
        const bool wide = c.limit > 512;
        EXPECT_EQ(session.widescreenLimit(), c.limit);
        EXPECT_EQ(session.widescreenActive(), wide);
        EXPECT_EQ(session.requests().widescreenActive(), wide);
        EXPECT_EQ(guestWord(session, kVisibilityLimit),
                  wide ? 0x34040000u | c.limit : words::widescreen_block_visibility_limit.words[0]);
        EXPECT_EQ(guestWord(session, kBlockLimitA),
                  wide ? 0x37180000u | c.limit : words::widescreen_block_limit_a.words[0]);
        EXPECT_EQ(guestWord(session, kBlockLeft0),
                  wide ? 0x08000000u | ((0x80003400u >> 2) & 0x03FFFFFFu) : words::widescreen_block_left_0.words[0]);

        // The start-up lines say exactly what was done.
        const std::string text = out.str();
        const std::string log = err.str();
        EXPECT_EQ(text.find("guest_update_rate=") != std::string::npos, c.rate > 30) << text;
        EXPECT_EQ(text.find("retail_patch=vscallback_swap_gate (eager") != std::string::npos, c.eager) << text;
        EXPECT_EQ(text.find("retail_patch=widescreen_lower_bounds x17\n") != std::string::npos, wide) << text;
        EXPECT_EQ(text.find("widescreen_x_limit=" + std::to_string(c.limit) + "\n") != std::string::npos, c.cull)
            << text;
        const bool retime = c.motion || c.clock;
        EXPECT_EQ(log.find("retime_hooks=on boot=" + std::to_string(c.baseHooks - 5) +
                           " overlay=" + (c.clock ? "47" : "0") + "\n") != std::string::npos,
                  retime)
            << log;
        EXPECT_EQ(log.find("retime_hooks_live=" + std::to_string(c.liveHooks - 5) + " of " +
                           std::to_string(c.liveHooks - 5) + "\n") != std::string::npos,
                  retime)
            << log;
        if (!retime) {
            EXPECT_EQ(log.find("retime_hooks"), std::string::npos) << log;
        }
    }
}

// The start-up refuses an option whose patch site holds other words; a
// fingerprinted hook whose words differ only stays out of the live list.
TEST_F(SessionRetimeTest, ForeignWordsRefuseTheOptionOrKeepTheHookOut) {
    struct Case {
        const char* name;
        std::uint32_t address;
        std::uint32_t rate;
        bool cull;
        const char* refusal; // empty: accepted
        std::uint32_t liveHooks;
    };
    const Case cases[] = {
        {"swap gate", kGate, 60, false, "--guest-update-rate refused: the retail swap gate fingerprint did not match",
         0},
        {"swap gate at 30 Hz", kGate, 30, false, "", 91},
        {"block limit", kBlockLimitA, 30, true,
         "--widescreen-cull refused: a retail screen-cull fingerprint did not match", 0},
        {"cave site", kBlockLeft0, 30, true,
         "--widescreen-cull refused: a retail screen-cull fingerprint did not match", 0},
        {"block limit without the option", kBlockLimitA, 30, false, "", 91},
        {"title frame fingerprint", words::title_frame_decision.address + 44, 60, false, "", 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        err.str("");
        app::Options o = options();
        o.guest_update_rate = c.rate;
        o.retime_motion = true;
        o.retime_clock = true;
        o.widescreen_cull = c.cull;
        o.render_width = 1280;
        o.render_height = 720;
        disc::PsxExecutable exe = sampleGame().executable;
        changeWord(exe, c.address);
        if (std::string(c.refusal).empty()) {
            app::GuestSession session(o, &sampleGame().disc, exe, out, err);
            EXPECT_EQ(session.loopState().liveHookCount, c.liveHooks);
            EXPECT_NE(err.str().find("retime_hooks_live=" + std::to_string(c.liveHooks - 5) + " of 86\n"),
                      std::string::npos)
                << err.str();
        } else {
            try {
                app::GuestSession session(o, &sampleGame().disc, exe, out, err);
                ADD_FAILURE() << "accepted";
            } catch (const core::Error& e) {
                EXPECT_STREQ(e.what(), c.refusal);
            }
        }
    }
}

// Following the game: the gate opens at the first publication in a level
// state, together with the hook table and the high-rate pacing; at the
// default rate nothing of this happens.
TEST_F(SessionRetimeTest, PublicationOpensTheGateInTheLevel) {
    for (const std::uint32_t rate : {30u, 60u, 90u}) {
        SCOPED_TRACE(rate);
        app::Options o = options();
        o.guest_update_rate = rate;
        o.retime_motion = rate > 30;
        o.retime_clock = rate > 30;
        o.guest_budget = 20'000'000;
        app::GuestSession session(o, &sampleGame().disc, sampleGame().executable, out, err);
        session.runGuest();
        ASSERT_FALSE(session.guestFailed());
        const bool high = rate > 30;
        EXPECT_GT(session.publication().sequence, 5u);
        EXPECT_EQ(session.publication().swapGateUnlocks, high ? 1u : 0u);
        EXPECT_EQ(session.publication().swapGateRelocks, 0u);
        EXPECT_EQ(guestWord(session, kGate), high ? kGateOpen : words::vscallback_swap_gate.words[0]);
        EXPECT_EQ(session.hookTable().highRate, high ? 1 : 0);
        EXPECT_EQ(session.hookTable().active(), high);
        // The context stays as it started (0, read as 1) until the gate switches.
        EXPECT_EQ(session.hookTable().context.retimeMultiplier, high ? rate / 30 : 0u);
        EXPECT_EQ(session.activeProfile(), app::makePacingProfile(rate));
        EXPECT_EQ(session.loopState().vblankBudget, app::makePacingProfile(rate).instructionsPerVblank);
        EXPECT_EQ(session.retailHooks().vblankRate(), std::max(rate, 60u));
        // The frame under construction carries the hook counts and the rate.
        const app::GpuFrame& frame = session.frameUnderConstruction();
        EXPECT_EQ(frame.highRate, high ? 1 : 0);
        EXPECT_EQ(frame.retimeHooksTotal, high ? 86u : 0u);
        EXPECT_EQ(frame.retimeHooksLive, high ? 86u : 0u);
    }
}

// The culling patch works on the game's code: with it the sample's
// screen-cull pass draws the objects that lie just beside the 4:3 picture.
TEST_F(SessionRetimeTest, WidescreenCullingDrawsObjectsBesideTheRetailPicture) {
    constexpr std::uint32_t kDrawnObjects = 0x800D40C4; // the sample's count of the last pass
    std::uint32_t drawn[2] = {};
    for (const bool cull : {false, true}) {
        SCOPED_TRACE(cull);
        app::Options o = options();
        o.widescreen_cull = cull;
        o.render_width = 1280;
        o.render_height = 720;
        o.guest_budget = 20'000'000;
        app::GuestSession session(o, &sampleGame().disc, sampleGame().executable, out, err);
        session.runGuest();
        ASSERT_FALSE(session.guestFailed());
        EXPECT_GT(session.publication().sequence, 5u); // the level has run
        drawn[cull] = guestWord(session, kDrawnObjects);
    }
    EXPECT_GT(drawn[0], 0u);
    EXPECT_GT(drawn[1], drawn[0]);
}

// The retail hooks get the game's menu words: the display page's id is put
// back to the Sound menu's at 0x80010E0C only while the game's own code is
// there and the display menu is on.
TEST_F(SessionRetimeTest, MenuIdRestoreActsOnlyOnTheGamesCode) {
    constexpr std::uint32_t kDisplayMenuId = 0xB1AF7E45;
    constexpr std::uint32_t kSoundMenuId = 0x061CD029;
    constexpr std::uint32_t kPage = 0x801E0000;
    struct Case {
        const char* name;
        bool hostMenu;
        bool foreignCode;
        std::uint32_t idAfter;
    };
    const Case cases[] = {
        {"the game's code", true, false, kSoundMenuId},
        {"display menu off", false, false, kDisplayMenuId},
        {"other code at the row", true, true, kDisplayMenuId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app::Options o = options();
        o.experimental_host_menu = c.hostMenu;
        disc::PsxExecutable exe = sampleGame().executable;
        if (c.foreignCode) changeWord(exe, words::host_menu_id_restore.address + 8);
        app::GuestSession session(o, &sampleGame().disc, exe, out, err);
        psx::R3000Cpu& m = session.machine();
        ASSERT_TRUE(m.write32(kPage + 12, kDisplayMenuId));
        m.registers().gpr[17] = kPage; // s1
        m.registers().pc = words::host_menu_id_restore.address;
        const game::HookResult result = session.retailHooks().dispatch(m);
        EXPECT_EQ(result.action, game::HookAction::PassThrough);
        EXPECT_EQ(guestWord(session, kPage + 12), c.idAfter);
    }
}

} // namespace

#endif
