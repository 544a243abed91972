// The report's movie rows: one token per path whatever bytes the game wrote,
// every request counted, the first 64 listed.

#include "brackenfold/session/MovieRequestLog.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace brackenfold::app;

// Rows end at a newline and fields are parted by a space, so bytes outside '!' to '~' become '%'
// and two uppercase hex digits. '%' is escaped too, which keeps an escape distinct from the same
// text in a path: "100%" gives "100%25". A raw newline would let the rest of the path pass for a
// row of its own.
TEST(MovieRequestLog, PathsBecomeOneReportTokenEach) {
    struct Case {
        std::string path;
        std::string token;
    };
    // The explicit length of 3 keeps the zero byte and what follows it; built from the bare
    // literal, the string would end at "a".
    const Case cases[] = {
        {"/FE/MOVIES/SAMPLE.STR;1", "/FE/MOVIES/SAMPLE.STR;1"},
        {"FE/MOVIES/A B.STR", "FE/MOVIES/A%20B.STR"},
        {"X\nguest_stop=breakpoint", "X%0Aguest_stop=breakpoint"},
        {"100%", "100%25"},
        {std::string("\x7F\x80\xFF", 3), "%7F%80%FF"},
        {std::string("a\0b", 3), "a%00b"},
        {"~!", "~!"},
    };
    for (const Case& c : cases) EXPECT_EQ(reportToken(c.path), c.token) << c.path;
}

TEST(MovieRequestLog, EveryRequestIsCountedAndTheFirstOnesListed) {
    MovieRequestLog log;
    std::ostringstream none;
    printMovieRequests(none, log);
    EXPECT_EQ(none.str(), "movie_requests=0\n");

    log.record("FE/MOVIES/A.STR", MovieOutcome::Played);
    log.record("FE/MOVIES/B.STR", MovieOutcome::Skipped);
    log.record("FE/MOVIES/C.STR", MovieOutcome::Failed);
    log.record("FE/MOVIES/D.STR", MovieOutcome::NotPlayedHeadless);
    std::ostringstream four;
    printMovieRequests(four, log);
    EXPECT_EQ(four.str(), "movie_requests=4\n"
                          "movie_request=FE/MOVIES/A.STR outcome=played\n"
                          "movie_request=FE/MOVIES/B.STR outcome=skipped\n"
                          "movie_request=FE/MOVIES/C.STR outcome=failed\n"
                          "movie_request=FE/MOVIES/D.STR outcome=not_played_headless\n");

    // A game that asks again and again: all counted, the report stays short.
    for (int i = 0; i < 1000; ++i) log.record("FE/MOVIES/LOOP.STR", MovieOutcome::NotPlayedHeadless);
    EXPECT_EQ(log.total(), 1004u);
    EXPECT_EQ(log.listed().size(), MovieRequestLog::kListed);
    // The list keeps the earliest requests, so index 3 is still the fourth one recorded after 1000
    // more.
    EXPECT_EQ(log.listed()[3].path, "FE/MOVIES/D.STR");
}

} // namespace
