// "--ledge-trace" and "--ledge-trace-inputs" on the sample: the caves go in at
// start-up, the sample's ledge routines run through them, the record in guest
// RAM follows the routines' registers and the let-go lines come at
// publication; a site that is not the game's refuses the start.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/ShellTestSupport.hpp"
#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Session.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/disc/RetailIdentity.hpp"
#include "brackenfold/game/FreeCamera.hpp"

#ifdef BRACKENFOLD_SAMPLE_CUE

namespace {

using namespace brackenfold;

using shelltest::sampleGame;

std::uint32_t guestWord(app::GuestSession& session, std::uint32_t address) {
    std::uint32_t word = 0;
    EXPECT_TRUE(session.machine().read32(address, &word)) << std::hex << address;
    return word;
}

constexpr std::uint32_t jumpTo(std::uint32_t target) { return 0x08000000u | ((target >> 2) & 0x03FFFFFFu); }

class SessionLedgeTest : public ::testing::Test {
protected:
    shelltest::TempDir temp;
    std::ostringstream out, err;

    app::Options options(bool inputs) const {
        app::Options o;
        o.probe_guest = true;
        o.data_root = temp.path();
        o.ledge_trace = true;
        o.ledge_trace_inputs = inputs;
        o.experimental_host_menu = false;
        return o;
    }
};

TEST_F(SessionLedgeTest, CavesRecordTheSamplesLedgeRoutines) {
    for (const bool inputs : {false, true}) {
        SCOPED_TRACE(inputs ? "with inputs" : "verdicts only");
        out.str("");
        err.str("");
        app::Options o = options(inputs);
        o.guest_budget = 60'000'000;
        app::GuestSession session(o, &sampleGame().disc, sampleGame().executable, out, err);
        EXPECT_NE(out.str().find(std::string("ledge_trace=on inputs=") + (inputs ? "on" : "off") + "\n"),
                  std::string::npos)
            << out.str();
        EXPECT_EQ(guestWord(session, 0x8007C010), jumpTo(0x80003940));
        EXPECT_EQ(guestWord(session, 0x80033788), jumpTo(0x800039C0));
        EXPECT_EQ(guestWord(session, 0x8007C648), jumpTo(0x80003A00));
        EXPECT_EQ(guestWord(session, 0x8007BE90),
                  inputs ? jumpTo(0x80003B00) : disc::retail_identity::words::ledge_humanoid_state.words[0]);
        EXPECT_EQ(guestWord(session, 0x8007BF7C),
                  inputs ? jumpTo(0x80003AC0) : disc::retail_identity::words::ledge_facing_inputs.words[0]);

        session.runGuest();
        session.rethrowGuestFailure();
        const std::uint32_t frames = guestWord(session, 0x800D4004);
        ASSERT_GT(frames, 30u);
        const std::uint32_t ledge = guestWord(session, 0x800D40C8);
        ASSERT_NE(ledge, 0u);
        const auto r = game::readLedgeTraceRecord(session.machine());
        ASSERT_TRUE(r.valid);
        // The last check's frame, from its contact height; the run ended
        // just before or just after the frame count went on.
        const std::uint32_t last = static_cast<std::uint32_t>(-1000 - static_cast<std::int32_t>(r.contactY));
        EXPECT_TRUE(last == frames || last + 1 == frames) << last << " " << frames;
        // One check a level frame from the level's first frame on.
        EXPECT_GE(r.ledgeChecks, last - 2);
        EXPECT_LE(r.ledgeChecks, last + 1);
        const std::uint32_t verdict =
            (last & 1) | (((last >> 1) & 1) << 1) | (((last >> 2) & 1) << 2) | (((last >> 3) & 1) << 3) |
            ((last % 5 == 0 ? 1u : 0u) << 4);
        EXPECT_EQ(r.lastVerdict, verdict);
        EXPECT_EQ(guestWord(session, ledge + 24), r.contactY);
        // The let-go counts of the caves and of the routines they called.
        EXPECT_EQ(r.letGoFromLatch, guestWord(session, ledge + 28));
        EXPECT_EQ(r.letGoFromTicket, guestWord(session, ledge + 32));
        EXPECT_GE(r.letGoFromLatch, last / 4 - 1);
        EXPECT_GE(r.letGoFromTicket, last / 6 - 1);
        if (inputs) {
            EXPECT_EQ(static_cast<std::int32_t>(r.facingDot), -static_cast<std::int32_t>(last));
            EXPECT_EQ(r.normal, (std::array<std::uint32_t, 3>{last, static_cast<std::uint32_t>(-4096), 7}));
            EXPECT_EQ(r.facing, (std::array<std::uint32_t, 2>{100 + last, static_cast<std::uint32_t>(-200)}));
            // Read before the routine's own update of this frame.
            EXPECT_EQ(r.humanoidState, 9u);
            EXPECT_EQ(r.humanoidWord104 + 3, guestWord(session, ledge + 48 + 104));
        } else {
            EXPECT_EQ(r.facingDot, 0u);
            EXPECT_EQ(r.humanoidWord104, 0u);
        }

        // Let-go lines: one per publication that saw a count change.
        const std::string log = err.str();
        // The fields in their order (no std::regex: its headers warn under the sanitizer build).
        auto wellFormed = [](const std::string& t) {
            std::size_t at = 0;
            for (const char* key : {" from_latch=", " from_ticket=", " ledge_checks=", " (+", ") last_verdict=",
                                    " contact_y=-", " facing_dot=", " normal=", ",", ",", " facing=", ","}) {
                at = t.find(key, at);
                if (at == std::string::npos) return false;
                at += std::string(key).size();
            }
            return t.rfind("ledge_letgo=no_ticket_reissued ", 0) == 0 ||
                   t.rfind("ledge_letgo=latch_read_input_as_away ", 0) == 0;
        };
        // Each line's verdict is its own frame's, the frame known from the
        // contact height: box, facing, handband and clearance are the
        // frame's bits 0 to 3, accepted every fifth frame.
        auto verdictOf = [](std::uint32_t frame) {
            static const char* const names[] = {"BOX", "FACING", "HANDBAND", "CLEARANCE", "ACCEPTED"};
            const bool bits[] = {(frame & 1) != 0, (frame & 2) != 0, (frame & 4) != 0, (frame & 8) != 0,
                                 frame % 5 == 0};
            std::string text;
            for (int i = 0; i < 5; ++i)
                if (bits[i]) text += (text.empty() ? "" : "|") + std::string(names[i]);
            return text.empty() ? std::string("none") : text;
        };
        std::istringstream lines(log);
        std::string text;
        int count = 0, ticket = 0;
        std::set<std::string> verdicts;
        while (std::getline(lines, text)) {
            if (text.rfind("ledge_letgo=", 0) != 0) continue;
            ++count;
            EXPECT_TRUE(wellFormed(text)) << text;
            if (text.find("no_ticket_reissued") != std::string::npos) ++ticket;
            const std::size_t v = text.find(" last_verdict="), y = text.find(" contact_y=-");
            if (v == std::string::npos || y == std::string::npos || y < v) continue;
            const std::string verdict = text.substr(v + 14, y - v - 14);
            const std::uint32_t frame = static_cast<std::uint32_t>(std::stoul(text.substr(y + 12)) - 1000);
            EXPECT_EQ(verdict, verdictOf(frame)) << text;
            verdicts.insert(verdict);
        }
        EXPECT_GT(verdicts.size(), 4u) << log;
        EXPECT_GT(count, 5) << log;
        EXPECT_GT(ticket, 2) << log;
        EXPECT_LT(ticket, count) << log;
    }
}

TEST_F(SessionLedgeTest, ASiteThatIsNotTheGamesRefusesTheStart) {
    for (const auto& [address, name] : {std::pair<std::uint32_t, const char*>{0x80033788, "ledge_letgo_from_latch"},
                                        {0x8007BF7C, "ledge_facing_inputs"}}) {
        disc::PsxExecutable exe = sampleGame().executable;
        exe.bytes[2048 + (address - exe.textAddress)] ^= 0x01;
        const app::Options o = options(true);
        try {
            app::GuestSession session(o, &sampleGame().disc, exe, out, err);
            ADD_FAILURE() << "started";
        } catch (const core::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("--ledge-trace refused: ") + name +
                                                 " did not match its fingerprint");
        }
    }
    // Without the inputs option the input caves are not checked.
    disc::PsxExecutable exe = sampleGame().executable;
    exe.bytes[2048 + (0x8007BF7C - exe.textAddress)] ^= 0x01;
    const app::Options o = options(false);
    EXPECT_NO_THROW(app::GuestSession(o, &sampleGame().disc, exe, out, err));
}

} // namespace

#endif
