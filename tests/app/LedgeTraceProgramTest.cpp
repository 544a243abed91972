// "--ledge-trace" through the program on the sample: its level grabs a ledge
// every frame and lets go from the latch every fourth frame and from the
// ticket every sixth, so the run prints let-go lines of both kinds with their
// counts growing by one at a time.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/ShellTestSupport.hpp"

#ifdef BRACKENFOLD_SAMPLE_DIR

namespace {

std::uint64_t field(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    EXPECT_NE(at, std::string::npos) << line;
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + key.size() + 2));
}

TEST(LedgeTraceProgram, TheSamplesLetGosPrintTheirLines) {
    shelltest::TempDir temp("brackenfold-ledge");
    const shelltest::RunResult r = shelltest::runProgram(
        {"--game", std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue", "--probe-guest", "--guest-budget",
         "400000000", "--data-root", (temp.path() / "data").string(), "--ledge-trace"},
        temp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ledge_trace=on inputs=off\n"), std::string::npos) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ledge_letgo=", 0) == 0) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 20u) << r.err;
    std::uint64_t latch = 0, ticket = 0;
    bool latchLine = false, ticketLine = false;
    for (const std::string& line : lines) {
        const std::uint64_t l = field(line, "from_latch"), t = field(line, "from_ticket");
        // A line for each publication after a let-go: the counts move on by
        // at most one each, and a ticket let-go names the line.
        EXPECT_TRUE(l - latch <= 1 && t - ticket <= 1 && l + t > latch + ticket) << line;
        if (t != ticket) {
            ticketLine = true;
            EXPECT_EQ(line.rfind("ledge_letgo=no_ticket_reissued ", 0), 0u) << line;
        } else {
            latchLine = true;
            EXPECT_EQ(line.rfind("ledge_letgo=latch_read_input_as_away ", 0), 0u) << line;
        }
        latch = l;
        ticket = t;
    }
    EXPECT_TRUE(latchLine);
    EXPECT_TRUE(ticketLine);
    // 90 frames: a latch let-go every fourth, a ticket one every sixth.
    EXPECT_GE(latch, 20u);
    EXPECT_GE(ticket, 13u);
}

} // namespace

#endif
