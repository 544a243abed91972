#pragma once

// What became of each movie the game asked to play, for the end-of-run
// report: played to the end, skipped with START, failed (the reason went to
// standard error), or not played because the run has no window. Written by
// the thread that serves the requests, read after the guest has stopped.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace brackenfold::app {

enum class MovieOutcome : std::uint8_t { Played, Skipped, Failed, NotPlayedHeadless };

std::string_view movieOutcomeText(MovieOutcome outcome);

struct MovieRequestRecord {
    std::string path; // as played: the normalised disc path
    MovieOutcome outcome = MovieOutcome::Played;
};

class MovieRequestLog {
public:
    // The first this many requests are listed; all are counted.
    static constexpr std::size_t kListed = 64;

    void record(std::string path, MovieOutcome outcome);
    std::uint64_t total() const { return total_; }
    const std::vector<MovieRequestRecord>& listed() const { return listed_; }

private:
    std::uint64_t total_ = 0;
    std::vector<MovieRequestRecord> listed_;
};

// The path as one report token: bytes outside '!'..'~' and '%' as "%XX", so
// that a path the game wrote can neither split nor add report lines.
std::string reportToken(std::string_view text);

// "movie_requests=" total, then "movie_request=" path " outcome=" text for
// each listed request.
void printMovieRequests(std::ostream& out, const MovieRequestLog& log);

} // namespace brackenfold::app
