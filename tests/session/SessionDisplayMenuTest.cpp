// The display menu on the sample's own front end: the "menu" test disc visits
// the option menu before the level (sample/frontend.c). With the host menu on,
// the menu script and label overlays give it the Display page, the host
// relabels its selectors as Frame Rate, Widescreen and Resolution, each
// change reaches the session's requests at a vertical blank and changes the
// rate, render size and widescreen with their toasts, and the Licenses entry
// opens the notices viewer; the page shows what it holds in guest text lines
// ("guest_tty=sample: menu <page>: <label>[=<value>] | ...").

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/ShellTestSupport.hpp"
#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/session/Session.hpp"
#include "brackenfold/session/ToastCode.hpp"
#include "brackenfold/game/FreeCamera.hpp"

#ifdef BRACKENFOLD_SAMPLE_DIR

namespace {

using namespace brackenfold;

const std::string kMenuCue = std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-menu.cue";

app::LoadedGame& menuGame() {
    static app::LoadedGame game = [] {
        std::ostringstream report;
        return app::loadGame(kMenuCue, report);
    }();
    return game;
}

std::vector<std::string> menuLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const std::string prefix = "guest_tty=sample: ";
        if (line.rfind(prefix + "menu ", 0) == 0 && line.find("menu pages=") == std::string::npos)
            lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

// What the session did at each vertical-blank step that changed something.
struct Change {
    std::uint8_t toast;
    std::uint32_t rate;
    std::uint32_t width, height;
    bool widescreen;
    bool notices;
    bool operator==(const Change&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Change& c) {
    return o << "{toast " << int(c.toast) << ", " << c.rate << " Hz, " << c.width << "x" << c.height
             << (c.widescreen ? " wide" : "") << (c.notices ? ", notices" : "") << "}";
}

struct MenuRun {
    shelltest::TempDir temp;
    app::Options options;
    std::ostringstream out, err;
    std::vector<Change> changes;

    MenuRun(std::uint32_t width, std::uint32_t height) {
        options.probe_guest = true;
        options.data_root = temp.path();
        options.render_width = width;
        options.render_height = height;
        options.retime_motion = options.retime_clock = true;
        options.guest_budget = 200'000;
    }
    // Runs the front end's visit to its end (the level), serving the requests
    // after every slice as the vertical-blank step would.
    void run() {
        app::GuestSession s(options, &menuGame().disc, menuGame().executable, out, err);
        app::RequestAtomics& q = s.requests();
        Change last{0, q.currentGuestRate(), s.renderSize().width, s.renderSize().height, s.widescreenActive(), false};
        for (int slice = 0; slice < 2000 && !game::photoModeAvailable(s.machine()); ++slice) {
            s.runGuest();
            ASSERT_NO_THROW(s.rethrowGuestFailure()) << err.str();
            s.applyHostRequests();
            const Change now{q.takeToast(),         q.currentGuestRate(), s.renderSize().width,
                             s.renderSize().height, s.widescreenActive(), q.takeNoticeViewerRequest()};
            if (!(now == last) || now.toast != 0 || now.notices) changes.push_back(now);
            last = now;
            last.toast = 0;
            last.notices = false;
        }
        ASSERT_TRUE(game::photoModeAvailable(s.machine())) << "the visit did not end: " << out.str() << err.str();
    }
};

std::uint8_t toast(app::ToastCode t) { return static_cast<std::uint8_t>(t); }

TEST(SessionDisplayMenu, TheSamplesDisplayPageChangesRateSizeAndWidescreenAndLicensesOpensTheNotices) {
    MenuRun r(960, 720);
    r.run();
    EXPECT_NE(r.out.str().find("experimental_host_menu=enabled\n"), std::string::npos);
    const std::vector<std::string> expected = {
        // "Credits" reads "Display" and leads to the host's page; the Licenses
        // entry is added once.
        "menu Option: Controller | Sound | Display | Licenses",
        "menu HostDSP: Frame Rate=30 HZ | Widescreen=OFF | Resolution=960x720",
        // After 60 Hz, 1440 x 1080, widescreen on (the same index in the wide
        // table) and a resolution value of 7 (the last size).
        "menu HostDSP: Frame Rate=60 HZ | Widescreen=ON | Resolution=2560x1440",
        // The Sound page keeps its own items, labels and handlers.
        "menu Sound: Sound Effects=6 | Music=6 | Voice Over=6 | Stereo=OFF",
        "menu Sound: Sound Effects=3 | Music=6 | Voice Over=6 | Stereo=OFF",
        "menu Option: Controller | Sound | Display | Licenses",
        "menu Option: Controller | Sound | Display | Licenses",
    };
    EXPECT_EQ(menuLines(r.out.str()), expected) << r.out.str();

    using app::ToastCode;
    const std::vector<Change> changes = {
        {toast(ToastCode::SixtyHzRetimingOn), 60, 960, 720, false, false},
        {0, 60, 1440, 1080, false, false},
        {toast(ToastCode::WidescreenCullOn), 60, 1920, 1080, true, false},
        {0, 60, 2560, 1440, true, false},
        {0, 60, 2560, 1440, true, true},
        {0, 60, 2560, 1440, true, true},
    };
    EXPECT_EQ(r.changes, changes);
}

// Render sizes in neither table (with widescreen culling asked for, which
// the wide one gets): index 1, of the wide table unless the size is exactly
// 4:3.
TEST(SessionDisplayMenu, ASizeInNeitherTableShowsTheSecondSizeOfTheTableOfItsShape) {
    struct Case {
        std::uint32_t width, height;
        const char* shown;
    };
    for (const Case& c : {Case{1024, 768, "Widescreen=OFF | Resolution=960x720"},
                          Case{1280, 800, "Widescreen=ON | Resolution=1280x720"}}) {
        SCOPED_TRACE(c.shown);
        MenuRun r(c.width, c.height);
        r.options.widescreen_cull = true;
        r.run();
        const std::vector<std::string> lines = menuLines(r.out.str());
        ASSERT_GE(lines.size(), 2u) << r.out.str();
        EXPECT_NE(lines[1].find(c.shown), std::string::npos) << lines[1];
    }
}

// Without the host menu the sample's front end is its own: the Credits page,
// no Display page, no Licenses entry, and its items keep their handlers.
TEST(SessionDisplayMenu, OffTheFrontEndIsTheGamesOwn) {
    MenuRun r(960, 720);
    r.options.experimental_host_menu = false;
    r.run();
    const std::vector<std::string> lines = menuLines(r.out.str());
    ASSERT_FALSE(lines.empty()) << r.out.str();
    EXPECT_EQ(lines.front(), "menu Option: Controller | Sound | Credits");
    EXPECT_NE(r.out.str().find("menu Sound: Sound Effects=3 | Music=6 | Voice=6 | Stereo=OFF"), std::string::npos)
        << r.out.str();
    EXPECT_TRUE(r.changes.empty());
}

} // namespace

#endif
