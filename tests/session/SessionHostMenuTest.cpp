// The display menu in a session on the sample: announced only when on, and
// each item change becomes the matching request for the vertical-blank step.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/ShellTestSupport.hpp"
#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Session.hpp"

#ifdef BRACKENFOLD_SAMPLE_CUE

namespace {

using namespace brackenfold;

using shelltest::sampleGame;

// Scratch guest RAM for the item built by hand: the link to the next item at offset 0, its id at
// 24 and its 16-bit value at 48.
constexpr std::uint32_t kItem = 0x80180000;
constexpr std::uint32_t kNext = 0x80180100;

// The change handler called for an item with id and value.
game::HookResult changeItem(app::GuestSession& s, std::uint32_t id, std::uint16_t value, std::uint32_t next = 0) {
    auto& m = s.machine();
    m.write32(kItem, next);
    m.write32(kItem + 24, id);
    m.write16(kItem + 48, value);
    auto& r = m.registers();
    // The dispatch works from the register state alone, so no guest code has to run first; npc
    // follows pc directly, as with no branch pending.
    r.pc = 0x80002FF0;
    r.npc = r.pc + 4;
    // By the MIPS calling convention register 4 holds the first argument, here the item, and
    // register 31 the return address.
    r.gpr[4] = kItem;
    r.gpr[31] = 0x80020100;
    return s.retailHooks().dispatch(m);
}

TEST(SessionHostMenu, ItemChangesBecomeRequests) {
    shelltest::TempDir temp;
    std::ostringstream out, err;
    app::Options o;
    o.probe_guest = true;
    o.data_root = temp.path();
    o.render_width = 960;
    o.render_height = 720;
    app::GuestSession session(o, &sampleGame().disc, sampleGame().executable, out, err);
    // The option is left at its default here, and the line is already out once the constructor
    // returns.
    EXPECT_NE(out.str().find("experimental_host_menu=enabled\n"), std::string::npos);
    auto& requests = session.requests();

    EXPECT_EQ(changeItem(session, 0x1B5DD3F5, 1).action, game::HookAction::Handled);
    // Taking the rate also clears it, which the last check of this test relies on.
    EXPECT_EQ(requests.takeMenuRate(), 60u);
    EXPECT_EQ(changeItem(session, 0xB47983DE, 2).action, game::HookAction::Handled);
    const auto size = requests.takeMenuResolution();
    // Must stop the test when empty, because the next lines dereference it.
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1440u);
    EXPECT_EQ(size->height, 1080u);
    // The widescreen item is linked to a second one carrying the resolution item's id, so this
    // must be in RAM before the handler runs.
    session.machine().write32(kNext + 24, 0xB47983DE);
    EXPECT_EQ(changeItem(session, 0xB3DA1CE9, 1, kNext).action, game::HookAction::Handled);
    EXPECT_EQ(requests.takeMenuWidescreen(), app::RequestAtomics::kMenuWidescreenOn);
    EXPECT_EQ(changeItem(session, 0x4C494345, 0).action, game::HookAction::Handled);
    EXPECT_TRUE(requests.takeNoticeViewerRequest());
    EXPECT_EQ(requests.takeMenuRate(), 0u); // each change is one request
}

TEST(SessionHostMenu, OffIsNotAnnouncedAndTheHandlerPassesThrough) {
    shelltest::TempDir temp;
    std::ostringstream out, err;
    app::Options o;
    o.probe_guest = true;
    o.data_root = temp.path();
    o.experimental_host_menu = false;
    app::GuestSession session(o, &sampleGame().disc, sampleGame().executable, out, err);
    // Searches for the bare name, so a line reporting any other state would fail too.
    EXPECT_EQ(out.str().find("experimental_host_menu"), std::string::npos);
    // Same id and value that gave 60 in the test above, so only the option makes the difference.
    EXPECT_EQ(changeItem(session, 0x1B5DD3F5, 1).action, game::HookAction::PassThrough);
    EXPECT_EQ(session.requests().takeMenuRate(), 0u);
}

} // namespace

#endif
