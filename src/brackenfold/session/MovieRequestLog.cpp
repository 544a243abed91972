/*
 * Counts movie requests, keeps the earliest ones with their outcomes, and prints them as key=value
 * lines, escaping each path so that it stays one token.
 */
#include "brackenfold/session/MovieRequestLog.hpp"

#include <ostream>

namespace brackenfold::app {

std::string_view movieOutcomeText(MovieOutcome outcome) {
    switch (outcome) {
    case MovieOutcome::Played: return "played";
    case MovieOutcome::Skipped: return "skipped";
    case MovieOutcome::Failed: return "failed";
    case MovieOutcome::NotPlayedHeadless: return "not_played_headless";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown";
}

void MovieRequestLog::record(std::string path, MovieOutcome outcome) {
    ++total_;
    // Once the list is full, later requests raise only the total, so memory stays bounded.
    if (listed_.size() < kListed) listed_.push_back(MovieRequestRecord{std::move(path), outcome});
}

std::string reportToken(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string token;
    token.reserve(text.size());
    for (const char c : text) {
        // Bytes from 0x80 up may be negative as char, which would break the comparisons and the
        // table index.
        const auto byte = static_cast<unsigned char>(c);
        // A space becomes "%20", and '%' itself becomes "%25" so that an escape can't be confused
        // with literal text.
        if (byte > 0x20 && byte < 0x7F && byte != '%') {
            token.push_back(c);
        } else {
            token.push_back('%');
            token.push_back(kHex[byte >> 4]);
            token.push_back(kHex[byte & 0xF]);
        }
    }
    return token;
}

void printMovieRequests(std::ostream& out, const MovieRequestLog& log) {
    out << "movie_requests=" << log.total() << '\n';
    for (const MovieRequestRecord& record : log.listed())
        out << "movie_request=" << reportToken(record.path) << " outcome=" << movieOutcomeText(record.outcome) << '\n';
}

} // namespace brackenfold::app
