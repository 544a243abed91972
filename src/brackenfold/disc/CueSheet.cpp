/*
 * Turns a cue sheet into the binary path, mode and start sector of its one data track.
 * parseCueFields tries the line matchers on each line in turn and checks the totals after the last
 * one. parseCueText only joins the binary's name to the cue's folder, while parseCueSheet also
 * reads the cue file under a size cap, resolves the name on disk and checks what it finds there.
 * Input that is refused ends in an Error.
 */
#include "brackenfold/disc/CueSheet.hpp"

#include "brackenfold/core/ByteOrderMark.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/core/PrintableText.hpp"
#include "brackenfold/core/RegularFile.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

namespace brackenfold::disc {

namespace {

using core::Error;

// A cue sheet is a few lines; the cap keeps a wrong file from filling memory.
constexpr std::size_t kMaxCueSheetBytes = 1u << 20;

// The white-space class of the cue grammar: space, \t, \n, \v, \f, \r.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A forward-only cursor over one line; every matcher below is linear and
// never backtracks, so a hostile line costs only its length.
class LineCursor {
public:
    // Keeps only a view, and the matchers return views into the same text, so the line must
    // outlive both.
    explicit LineCursor(std::string_view line) : line_(line) {}

    void skipSpaces() {
        while (pos_ < line_.size() && isSpace(line_[pos_])) ++pos_;
    }
    bool spaces() { // one or more
        const std::size_t start = pos_;
        skipSpaces();
        return pos_ > start;
    }
    // Case-sensitive, and a mismatch leaves the position alone. pos_ never passes the line's end,
    // so substr cannot throw; near the end it gives a shorter piece that fails the comparison.
    bool literal(std::string_view text) {
        if (line_.substr(pos_, text.size()) != text) return false;
        pos_ += text.size();
        return true;
    }
    std::optional<std::string_view> digits() {
        const std::size_t start = pos_;
        while (pos_ < line_.size() && isDigit(line_[pos_])) ++pos_;
        if (pos_ == start) return std::nullopt;
        return line_.substr(start, pos_ - start);
    }
    std::optional<std::string_view> nonSpaces() {
        const std::size_t start = pos_;
        while (pos_ < line_.size() && !isSpace(line_[pos_])) ++pos_;
        if (pos_ == start) return std::nullopt;
        return line_.substr(start, pos_ - start);
    }
    // Leaves the stop character for the caller to consume. If there is none, it takes the rest of
    // the line and the caller's next literal fails.
    std::optional<std::string_view> until(char stop) { // one or more bytes other than stop
        const std::size_t start = pos_;
        while (pos_ < line_.size() && line_[pos_] != stop) ++pos_;
        if (pos_ == start) return std::nullopt;
        return line_.substr(start, pos_ - start);
    }
    std::string_view rest() const { return line_.substr(pos_); }
    // The spaces are consumed even when the answer is false. They include \r, so lines ending in
    // \r\n match although the text is split at \n alone.
    bool endAfterSpaces() {
        skipSpaces();
        return pos_ == line_.size();
    }

private:
    std::string_view line_;
    std::size_t pos_ = 0;
};

// \s*FILE\s+"([^"]+)"\s+BINARY\s*
std::optional<std::string_view> matchFileLine(std::string_view line) {
    LineCursor c(line);
    c.skipSpaces();
    if (!c.literal("FILE") || !c.spaces() || !c.literal("\"")) return std::nullopt;
    // Spaces inside the quotes belong to the name; an empty pair of quotes does not match.
    const auto name = c.until('"');
    if (!name || !c.literal("\"") || !c.spaces() || !c.literal("BINARY") || !c.endAfterSpaces())
        return std::nullopt;
    return name;
}

// \s*TRACK\s+([0-9]+)\s+([^\s]+)\s*
std::optional<std::string_view> matchTrackLine(std::string_view line) {
    LineCursor c(line);
    c.skipSpaces();
    // The track number must be digits, but its value is not used.
    if (!c.literal("TRACK") || !c.spaces() || !c.digits() || !c.spaces()) return std::nullopt;
    // Takes any word as the mode, so that parseCueFields can name an unsupported one in its
    // message.
    const auto mode = c.nonSpaces();
    if (!mode || !c.endAfterSpaces()) return std::nullopt;
    return mode;
}

// Digit runs viewed in the line, not yet checked for range.
struct IndexTime {
    std::string_view minutes, seconds, frames;
};

// \s*INDEX\s+01(\s.*)?: the line gives the start whether or not its time
// can be read, so a time that cannot is refused at its line rather than
// taken for a missing INDEX 01.
std::optional<std::string_view> matchIndex01Keyword(std::string_view line) {
    LineCursor c(line);
    c.skipSpaces();
    if (!c.literal("INDEX") || !c.spaces() || !c.literal("01")) return std::nullopt;
    // Taken before endAfterSpaces moves the cursor.
    const std::size_t afterKeyword = line.size() - c.rest().size();
    // When endAfterSpaces is false something follows the keyword, so this index is valid. "INDEX
    // 012" is refused here because '2' is no space, "INDEX 01 xx" gives "xx", and a bare "INDEX
    // 01" gives an empty view.
    if (!c.endAfterSpaces() && !isSpace(line[afterKeyword])) return std::nullopt;
    std::string_view time = line.substr(afterKeyword);
    while (!time.empty() && isSpace(time.front())) time.remove_prefix(1);
    while (!time.empty() && isSpace(time.back())) time.remove_suffix(1);
    return time;
}

// \s*INDEX\s+01\s+([0-9]+):([0-9]+):([0-9]+)\s*
std::optional<IndexTime> matchIndex01Line(std::string_view line) {
    LineCursor c(line);
    c.skipSpaces();
    if (!c.literal("INDEX") || !c.spaces() || !c.literal("01") || !c.spaces()) return std::nullopt;
    IndexTime t;
    const auto m = c.digits();
    if (!m || !c.literal(":")) return std::nullopt;
    const auto s = c.digits();
    if (!s || !c.literal(":")) return std::nullopt;
    const auto f = c.digits();
    if (!f || !c.endAfterSpaces()) return std::nullopt;
    t.minutes = *m;
    t.seconds = *s;
    t.frames = *f;
    return t;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (!isDigit(ch)) return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
        // Tests before multiplying, so value * 10 + digit cannot wrap. With value
        // 1844674407370955161, digit 5 reaches exactly the 64-bit maximum and is accepted, while 6
        // is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Changes only a to z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string upperAscii(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && upperAscii(a) == upperAscii(b);
}

} // namespace

// There are 75 frames to a second: 00:02:00 gives (0 * 60 + 2) * 75 + 0 = 150.
std::uint32_t parseCueIndexTime(std::string_view minutes, std::string_view seconds, std::string_view frames) {
    const auto m = parseDecimal(minutes);
    const auto s = parseDecimal(seconds);
    const auto f = parseDecimal(frames);
    if (!m || !s || !f || *s >= 60 || *f >= 75) throw Error("Invalid CUE INDEX timestamp");
    // The sector number must fit the 32-bit LBAs the rest of the disc code uses.
    constexpr std::uint64_t kMaxLba = std::numeric_limits<std::uint32_t>::max();
    // Bounds the minutes first so that the 64-bit arithmetic below cannot wrap. The limit is
    // 954437 minutes; the later check settles the rest, as 954437:10:45 is exactly the largest LBA
    // and 954437:10:46 is refused.
    if (*m > kMaxLba / (60 * 75)) throw Error("Invalid CUE INDEX timestamp");
    const std::uint64_t lba = (*m * 60 + *s) * 75 + *f;
    if (lba > kMaxLba) throw Error("Invalid CUE INDEX timestamp");
    return static_cast<std::uint32_t>(lba);
}

namespace {

// The name is kept as the cue writes it; the callers turn it into a path.
struct CueFields {
    std::string binaryName;
    TrackMode mode = TrackMode::Mode1Sector2048;
    std::uint32_t startLba = 0;
};

// Where a refusal points: " (line 3 of /x/game.cue)".
std::string lineOf(std::size_t lineNumber, const std::filesystem::path& cuePath) {
    return " (line " + std::to_string(lineNumber) + " of " + cuePath.string() + ")";
}

// Lines that no matcher takes, such as REM or INDEX 00, are passed over. A FILE line of a type
// other than BINARY is among them, so a sheet with only that ends in the "no FILE ... BINARY line"
// error.
CueFields parseCueFields(std::string_view text, const std::filesystem::path& cuePath) {
    text = core::skipByteOrderMark(text);
    CueFields fields;
    // Kept apart from the fields because a start of 0 is a valid value and cannot mean "not seen".
    bool haveFile = false;
    bool haveIndex = false;
    std::uint64_t trackLines = 0;
    std::size_t start = 0;
    for (std::size_t lineNumber = 1;; ++lineNumber) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a line feed. Its end then equals the text's size, which is what
        // stops the loop.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);

        if (const auto name = matchFileLine(line)) {
            if (haveFile) throw Error("Multi-file CUE sheets are not supported" + lineOf(lineNumber, cuePath));
            haveFile = true;
            fields.binaryName = std::string(*name);
        } else if (const auto mode = matchTrackLine(line)) {
            // The mode may be in either case, unlike the keywords, which must be upper case.
            const std::string upper = upperAscii(*mode);
            const auto parsed = trackModeFromText(upper);
            if (!parsed) throw Error("Unsupported CUE track mode: " + upper + lineOf(lineNumber, cuePath));
            fields.mode = *parsed;
            ++trackLines;
        } else if (const auto time = matchIndex01Line(line)) {
            // parseCueIndexTime knows neither the line nor the file, so its error is caught and
            // thrown again with the time as written and its place.
            try {
                fields.startLba = parseCueIndexTime(time->minutes, time->seconds, time->frames);
            } catch (const Error& e) {
                const std::string given =
                    std::string(time->minutes) + ":" + std::string(time->seconds) + ":" + std::string(time->frames);
                throw Error(e.what() + (": " + given) + lineOf(lineNumber, cuePath));
            }
            // If INDEX 01 appears again, the later time replaces the earlier one.
            haveIndex = true;
        } else if (const auto badTime = matchIndex01Keyword(line)) {
            // Must stay after matchIndex01Line, because the looser keyword matcher accepts
            // well-formed lines too.
            throw Error("Invalid CUE INDEX timestamp: " + (badTime->empty() ? "none" : core::printableText(*badTime)) +
                        lineOf(lineNumber, cuePath));
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    const std::string expected = "Expected one indexed data track in CUE file";
    // Closes the parenthesis that each message below opens.
    const std::string in = " in " + cuePath.string() + ")";
    if (!haveFile) throw Error(expected + " (no FILE ... BINARY line" + in);
    if (trackLines == 0) throw Error(expected + " (no TRACK line" + in);
    if (trackLines > 1) throw Error(expected + " (" + std::to_string(trackLines) + " TRACK lines" + in);
    if (!haveIndex) throw Error(expected + " (no INDEX 01 line" + in);
    return fields;
}

} // namespace

CueTrack parseCueText(std::string_view text, const std::filesystem::path& cuePath) {
    CueFields fields = parseCueFields(text, cuePath);
    // An absolute name replaces the folder, as the path operator / does.
    return CueTrack{cuePath.parent_path() / std::filesystem::path(fields.binaryName), fields.mode, fields.startLba};
}

std::filesystem::path resolveTrackBinaryPath(const std::filesystem::path& cueDirectory, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path direct = cueDirectory / fs::path(name);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as found here; parseCueSheet
    // reports it when it follows the link.
    if (fs::exists(fs::symlink_status(direct, ec))) return direct;

    // Walk the name part by part ('/' and '\' both separate parts, as in a cue
    // written on Windows), taking an exact entry first, else the first entry in
    // name order that differs only in ASCII letter case.
    fs::path current = cueDirectory;
    std::size_t pos = 0;
    // Keeps an absolute name absolute, in line with the direct path above.
    if (!name.empty() && name[0] == '/') current = "/";
    while (pos <= name.size()) {
        std::size_t next = name.find_first_of("/\\", pos);
        if (next == std::string::npos) next = name.size();
        const std::string part = name.substr(pos, next - pos);
        pos = next + 1;
        // Doubled, leading or trailing separators give empty parts, which add nothing to the path.
        if (!part.empty()) {
            fs::path candidate = current / part;
            // A directory listing never contains "." or "..", so these are joined as they stand.
            if (part != "." && part != ".." && !fs::exists(fs::symlink_status(candidate, ec))) {
                std::vector<std::string> matches;
                // A cue path without a folder leaves current empty, which cannot be listed; the
                // result is still joined to the empty path and stays relative.
                const fs::path listed = current.empty() ? fs::path(".") : current;
                // With ec passed in, a folder that cannot be read ends the loop instead of
                // throwing.
                for (fs::directory_iterator it(listed, ec), endIt; !ec && it != endIt; it.increment(ec)) {
                    const std::string entry = it->path().filename().string();
                    if (equalsIgnoringAsciiCase(entry, part)) matches.push_back(entry);
                }
                // Gives back the path as the cue spells it, so the caller's "not found" message
                // shows that name.
                if (matches.empty()) return direct;
                // Listing order is unspecified; sorting makes the choice repeatable. Byte order
                // puts "GAME.BIN" before "game.bin".
                std::sort(matches.begin(), matches.end());
                candidate = current / matches.front();
            }
            current = candidate;
        }
        if (next == name.size()) break;
    }
    return current;
}

CueTrack parseCueSheet(const std::filesystem::path& cuePath) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Examined through the open file before a byte is read: a FIFO or a
    // device (--game /dev/zero) would block the reader or never end.
    const core::FileReadResult read = core::readRegularFile(cuePath, kMaxCueSheetBytes);
    switch (read.status) {
    case core::FileReadStatus::Ok: break;
    case core::FileReadStatus::NotRegular: throw Error("CUE file is not a regular file: " + cuePath.string());
    case core::FileReadStatus::TooLarge: throw Error("CUE file is larger than 1 MiB: " + cuePath.string());
    default: throw Error("Cannot open CUE file: " + cuePath.string() + ": " + core::readFailureReason(read));
    }

    const fs::path directory = cuePath.parent_path();
    const CueFields fields = parseCueFields(read.bytes, cuePath);
    CueTrack track{resolveTrackBinaryPath(directory, fields.binaryName), fields.mode, fields.startLba};

    const fs::file_status status = fs::status(track.binaryPath, ec);
    // A missing file is left to the next check; other errors, such as a folder without search
    // permission, are reported with their cause.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw Error("Track binary cannot be examined: " + track.binaryPath.string() + ": " + ec.message());
    if (!fs::exists(status)) throw Error("Track binary was not found: " + track.binaryPath.string());
    // A folder, a FIFO or a device by that name is there but is no track;
    // the disc image checks again through the descriptor it reads from.
    if (!fs::is_regular_file(status)) throw Error("Track binary is not a regular file: " + track.binaryPath.string());
    return track;
}

} // namespace brackenfold::disc
