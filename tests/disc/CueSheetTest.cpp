/*
 * Checks the cue sheet parser at three levels: parseCueIndexTime on the fields of one time,
 * parseCueText on a sheet in memory, and parseCueSheet on files. A table gives exact results and
 * refusals, and a model built from regular expressions is compared with the parser on generated
 * sheets. The file tests add what needs a disk: finding the track binary, letter case in names,
 * and refusing what is no regular file or is too large. The path handed to parseCueText only
 * places the binary and names the sheet in messages, so no file has to exist there.
 */
#include "DiscTestUtil.hpp"

#include "brackenfold/core/Error.hpp"
#include "brackenfold/disc/CueSheet.hpp"

#include <cstdio>
#include <optional>
#include <regex>

#include <sys/stat.h>

namespace {

using namespace disctest;
using brackenfold::disc::CueTrack;
using brackenfold::disc::parseCueIndexTime;
using brackenfold::disc::parseCueSheet;
using brackenfold::disc::parseCueText;
using brackenfold::disc::TrackMode;

// One row of the table. With a mode set, mode and startLba are compared and error is unused; with
// an empty mode, only the error text counts.
struct CueCase {
    const char* name;
    std::string text;
    std::optional<TrackMode> mode; // empty: an error is expected
    std::uint32_t startLba = 0;
    std::string error;
};

const std::string kFile = "FILE \"game.bin\" BINARY\n";
// Where the table's cue sheets stand, and how their refusals point there.
const std::string kCue = "/discs/game.cue";
// The ending of a refusal that belongs to one line. Lines count from 1.
std::string atLine(int line) { return " (line " + std::to_string(line) + " of " + kCue + ")"; }
// The refusal of a sheet that was read to its end but lacks a part or has too many tracks. It
// names the sheet but no line.
std::string expected(const std::string& what) {
    return "Expected one indexed data track in CUE file (" + what + " in " + kCue + ")";
}
// kCue has to stay above this constant: strings in one source file are initialised from top to
// bottom, and expected reads kCue.
const std::string kNoFile = expected("no FILE ... BINARY line");

TEST(CueSheet, TextCases) {
    // A time counts as (minutes * 60 + seconds) * 75 + frames, with no lead-in taken off, so
    // 00:02:00 is 150. The largest time, 954437:10:45, gives 57266230 * 75 + 45 = 4294967295, the
    // last 32-bit value; one frame more is refused instead of wrapping to 0. Keywords are
    // case-sensitive, so the lower-case index line is skipped, while the track mode is accepted in
    // either case.
    const CueCase cases[] = {
        {"mode2", kFile + "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n", TrackMode::Mode2Sector2352, 0, ""},
        {"mode1 raw", kFile + "TRACK 1 MODE1/2352\nINDEX 01 00:02:00\n", TrackMode::Mode1Sector2352, 150, ""},
        {"mode1 cooked", kFile + "TRACK 01 MODE1/2048\nINDEX 01 01:02:03\n", TrackMode::Mode1Sector2048, (62 * 75) + 3,
         ""},
        {"lower-case mode", kFile + "TRACK 01 mode2/2352\nINDEX 01 00:00:00\n", TrackMode::Mode2Sector2352, 0, ""},
        {"crlf", "FILE \"game.bin\" BINARY\r\nTRACK 01 MODE2/2352\r\nINDEX 01 00:02:00\r\n", TrackMode::Mode2Sector2352,
         150, ""},
        {"other white space", "\t FILE\t\"game.bin\"\tBINARY \v\n\fTRACK\t01\tMODE2/2352\nINDEX 01\t00:00:01",
         TrackMode::Mode2Sector2352, 1, ""},
        {"ignored lines",
         "REM hello\n" + kFile +
             "TRACK 01 MODE2/2352\nFLAGS DCP\nPREGAP 00:02:00\n"
             "INDEX 00 00:00:00\nindex 01 00:09:00\nINDEX 01 00:02:00\n",
         TrackMode::Mode2Sector2352, 150, ""},
        {"later index replaces", kFile + "TRACK 01 MODE2/2352\nINDEX 01 00:02:00\nINDEX 01 00:00:05\n",
         TrackMode::Mode2Sector2352, 5, ""},
        {"largest index", kFile + "TRACK 01 MODE2/2352\nINDEX 01 954437:10:45\n", TrackMode::Mode2Sector2352,
         0xFFFFFFFFu, ""},
        {"byte-order mark", "\xEF\xBB\xBF" + kFile + "TRACK 01 MODE2/2352\r\nINDEX 01 00:02:00\r\n",
         TrackMode::Mode2Sector2352, 150, ""},
        {"seconds 60", kFile + "TRACK 01 MODE2/2352\nINDEX 01 00:60:00\n", std::nullopt, 0,
         "Invalid CUE INDEX timestamp: 00:60:00" + atLine(3)},
        {"frames 75", kFile + "TRACK 01 MODE2/2352\nINDEX 01 00:00:75\n", std::nullopt, 0,
         "Invalid CUE INDEX timestamp: 00:00:75" + atLine(3)},
        {"index past 32-bit", kFile + "TRACK 01 MODE2/2352\nINDEX 01 954437:10:46\n", std::nullopt, 0,
         "Invalid CUE INDEX timestamp: 954437:10:46" + atLine(3)},
        {"minutes past 32-bit", kFile + "TRACK 01 MODE2/2352\nINDEX 01 954438:00:00\n", std::nullopt, 0,
         "Invalid CUE INDEX timestamp: 954438:00:00" + atLine(3)},
        {"minutes past 64-bit", kFile + "TRACK 01 MODE2/2352\nINDEX 01 99999999999999999999999:00:00\n", std::nullopt,
         0, "Invalid CUE INDEX timestamp: 99999999999999999999999:00:00" + atLine(3)},
        // An INDEX 01 line whose time cannot be read is refused at its line,
        // not taken for a missing one.
        {"letters in the time", kFile + "TRACK 01 MODE2/2352\nINDEX 01 00:00:xx\n", std::nullopt, 0,
         "Invalid CUE INDEX timestamp: 00:00:xx" + atLine(3)},
        {"two fields", kFile + "TRACK 01 MODE2/2352\nINDEX 01 00:02 \r\n", std::nullopt, 0,
         "Invalid CUE INDEX timestamp: 00:02" + atLine(3)},
        {"no time", kFile + "TRACK 01 MODE2/2352\nINDEX 01\n", std::nullopt, 0,
         "Invalid CUE INDEX timestamp: none" + atLine(3)},
        {"control bytes in the time", kFile + "TRACK 01 MODE2/2352\nINDEX 01 00:00:0\x1b[2J\\0\n", std::nullopt, 0,
         "Invalid CUE INDEX timestamp: 00:00:0\\x1b[2J\\x5c0" + atLine(3)},
        {"audio", kFile + "TRACK 01 audio\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n", std::nullopt, 0,
         "Unsupported CUE track mode: AUDIO" + atLine(2)},
        {"audio after a data track", "REM\n\n" + kFile + "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n",
         std::nullopt, 0, "Unsupported CUE track mode: AUDIO" + atLine(6)},
        {"two tracks", kFile + "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\nTRACK 02 MODE1/2048\n", std::nullopt, 0,
         expected("2 TRACK lines")},
        {"only index 00", kFile + "TRACK 01 MODE2/2352\nINDEX 00 00:00:00\n", std::nullopt, 0,
         expected("no INDEX 01 line")},
        {"no file", "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\n", std::nullopt, 0, kNoFile},
        {"file of another type", "FILE \"game.wav\" WAVE\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n", std::nullopt, 0,
         kNoFile},
        {"lower-case keyword", "file \"game.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n", std::nullopt, 0,
         kNoFile},
        {"trailing field", kFile + "TRACK 01 MODE2/2352 X\nINDEX 01 00:00:00\n", std::nullopt, 0,
         expected("no TRACK line")},
        {"byte-order mark after the start", kFile + "\xEF\xBB\xBFTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n",
         std::nullopt, 0, expected("no TRACK line")},
        {"two files", kFile + kFile + "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\n", std::nullopt, 0,
         "Multi-file CUE sheets are not supported" + atLine(2)},
        {"empty", "", std::nullopt, 0, kNoFile},
    };
    for (const CueCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode) {
            const CueTrack track = parseCueText(c.text, kCue);
            EXPECT_EQ(track.mode, *c.mode);
            EXPECT_EQ(track.startLba, c.startLba);
            // The name in the sheet is joined to the sheet's own folder.
            EXPECT_EQ(track.binaryPath, std::filesystem::path("/discs/game.bin"));
        } else {
            expectThrowText([&] { parseCueText(c.text, kCue); }, c.error);
        }
    }
}

TEST(CueSheet, IndexTimeTable) {
    EXPECT_EQ(parseCueIndexTime("00", "02", "00"), 150u);
    EXPECT_EQ(parseCueIndexTime("1", "0", "0"), 4500u);
    // 59 seconds and 74 frames are the highest valid fields. They give 4499, one less than the
    // 4500 of a full minute.
    EXPECT_EQ(parseCueIndexTime("0", "59", "74"), 59u * 75 + 74);
    // Only the fields are known here, so the message carries neither the time nor a line; the
    // refusals of parseCueText have both.
    for (auto [m, s, f] : {std::tuple{"0", "60", "0"}, {"0", "0", "75"}, {"", "0", "0"}, {"0", "x", "0"}})
        expectThrowText([&] { parseCueIndexTime(m, s, f); }, "Invalid CUE INDEX timestamp");
}

// Long hostile lines cost only their length: nothing backtracks.
TEST(CueSheet, LongLinesAreCheap) {
    // The runs of four million spaces stand where a backtracking matcher would try each split. The
    // million zeros are a minutes field that still means 0, so an overflow check must go by value
    // and not by digit count. The last line opens a quote and never closes it, so it is skipped
    // and does not count as a second file.
    const std::string spaces(4 << 20, ' ');
    const std::string text = kFile + "TRACK 01" + spaces + "MODE2/2352" + spaces + "\nINDEX 01 " +
                             std::string(1 << 20, '0') + ":00:01\n" + "FILE \"" + std::string(1 << 20, 'a') + "\n";
    const CueTrack track = parseCueText(text, "/d/game.cue");
    EXPECT_EQ(track.startLba, 1u);
}

// The hand-written matchers agree with the line grammar written as regular
// expressions, on generated lines.
TEST(CueSheet, MatchersAgreeWithTheGrammar) {
    const std::regex fileRe(R"re(^\s*FILE\s+"([^"]+)"\s+BINARY\s*$)re");
    const std::regex trackRe(R"(^\s*TRACK\s+([0-9]+)\s+([^\s]+)\s*$)");
    const std::regex indexRe(R"(^\s*INDEX\s+01\s+([0-9]+):([0-9]+):([0-9]+)\s*$)");
    // An INDEX 01 line whose time does not match the pattern above.
    const std::regex indexKeywordRe(R"(^\s*INDEX\s+01(\s[\s\S]*)?$)");
    // Models the whole parser. It goes through the lines in order, returns at the first refusal
    // tied to a line, and checks only afterwards that the parts are complete. A good sheet gives
    // name, mode and start sector joined by bars, which is the form built from the parser's result
    // below.
    auto reference = [&](const std::string& text) -> std::string {
        bool file = false, index = false;
        int tracks = 0;
        std::string mode, name;
        std::uint32_t lba = 0;
        std::size_t start = 0;
        for (int number = 1;; ++number) {
            const std::string at = " (line " + std::to_string(number) + " of x.cue)";
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            // Only the line feed is cut off. A carriage return stays in the line and is matched as
            // white space at its end.
            const std::string line = text.substr(start, end - start);
            std::smatch m;
            if (std::regex_match(line, m, fileRe)) {
                if (file) return "error: Multi-file CUE sheets are not supported" + at;
                file = true;
                name = m[1];
            } else if (std::regex_match(line, m, trackRe)) {
                std::string upper = m[2];
                // The cast to unsigned char comes first because toupper is undefined for negative
                // values other than EOF.
                for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                if (upper != "MODE1/2048" && upper != "MODE1/2352" && upper != "MODE2/2352")
                    return "error: Unsupported CUE track mode: " + upper + at;
                mode = upper;
                ++tracks;
            } else if (std::regex_match(line, m, indexRe)) {
                // stoull would throw above 64 bits and the cast below would wrap above 32. Neither
                // happens here: a line gets at most three edits and the plain number tokens have
                // at most two digits, so the minutes stay far too small.
                const auto mm = std::stoull(m[1]), ss = std::stoull(m[2]), ff = std::stoull(m[3]);
                if (ss >= 60 || ff >= 75)
                    return "error: Invalid CUE INDEX timestamp: " + std::string(m[1]) + ":" + std::string(m[2]) + ":" +
                           std::string(m[3]) + at;
                // A later INDEX 01 overwrites an earlier one, as in the table's row on replaced
                // indexes.
                lba = static_cast<std::uint32_t>((mm * 60 + ss) * 75 + ff);
                // This branch has to come before the keyword match, which would also accept a line
                // with a valid time and report it as an error.
                index = true;
            } else if (std::regex_match(line, m, indexKeywordRe)) {
                std::string time = m[1];
                const char* space = " \t\n\v\f\r";
                // When only white space follows 01, the first erase gets npos as its length and
                // empties the string. Then find_last_not_of returns npos, npos + 1 is 0, and the
                // second erase is valid on the empty string; the message says none.
                time.erase(0, time.find_first_not_of(space));
                time.erase(time.find_last_not_of(space) + 1);
                std::string shown;
                for (char ch : time) {
                    // Printable ASCII is shown as it is and other bytes as \x and two hex digits.
                    // The backslash is escaped too, as \x5c, so text that looks like an escape
                    // cannot be taken for one.
                    if (ch >= 0x20 && ch < 0x7F && ch != '\\') {
                        shown += ch;
                    } else {
                        char hex[8];
                        std::snprintf(hex, sizeof hex, "\\x%02x",
                                      static_cast<unsigned>(static_cast<unsigned char>(ch)));
                        shown += hex;
                    }
                }
                return "error: Invalid CUE INDEX timestamp: " + (time.empty() ? "none" : shown) + at;
            }
            // No line feed was left, so this was the last line. Text that ends in a line feed
            // gives one more empty line, which matches nothing.
            if (end == text.size()) break;
            start = end + 1;
        }
        const std::string expected = "error: Expected one indexed data track in CUE file (";
        // The order of these checks matters when several parts are missing: file first, then the
        // number of tracks, then the index. An empty sheet is therefore reported as having no FILE
        // line.
        if (!file) return expected + "no FILE ... BINARY line in x.cue)";
        if (tracks != 1)
            return expected + (tracks == 0 ? "no" : std::to_string(tracks)) + " TRACK line" + (tracks == 0 ? "" : "s") +
                   " in x.cue)";
        if (!index) return expected + "no INDEX 01 line in x.cue)";
        // x.cue has no folder part, so the parser's binary path is the bare name and can be
        // compared with this one.
        return name + "|" + mode + "|" + std::to_string(lba);
    };
    const std::vector<std::string> tokens = {" ", " ", "\t", "\r", "\v", "FILE", "TRACK", "INDEX", "01", "1",
                                             "\"a b.bin\"", "\"", "BINARY", "MODE1/2048", "mode2/2352",
                                             "MODE1/2352", "AUDIO", "00:02:00", "7:59:74", "0:60:0", ":", "x",
                                             "REM", "00"};
    std::mt19937 rng(7193);
    for (int iteration = 0; iteration < 4000; ++iteration) {
        std::string text;
        const int lines = 1 + static_cast<int>(rng() % 4);
        for (int l = 0; l < lines; ++l) {
            // Kind 3 sets no line to start from, so that line stays empty or consists only of
            // inserted tokens.
            const int kind = static_cast<int>(rng() % 4);
            // Mostly near-valid lines, with random tokens spliced in.
            std::vector<std::string> line;
            if (kind == 0) line = {"FILE", " ", "\"a b.bin\"", " ", "BINARY"};
            else if (kind == 1) line = {"TRACK", " ", "01", " ", "MODE1/2352"};
            else if (kind == 2) line = {"INDEX", " ", "01", " ", "7:59:74"};
            const int edits = static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = line.empty() ? 0 : rng() % (line.size() + 1);
                // Erasing needs a part at that position. An empty line, or a position at the end,
                // always gets an insertion.
                if (rng() % 2 && !line.empty() && at < line.size()) line.erase(line.begin() + static_cast<long>(at));
                else line.insert(line.begin() + static_cast<long>(at), tokens[rng() % tokens.size()]);
            }
            for (const auto& t : line) text += t;
            text += "\n";
        }
        std::string actual;
        try {
            const CueTrack track = parseCueText(text, "x.cue");
            actual = track.binaryPath.string() + "|" + std::string(brackenfold::disc::trackModeText(track.mode)) +
                     "|" + std::to_string(track.startLba);
        } catch (const brackenfold::core::Error& e) {
            // Refusals are compared as full text, so the parser must agree on the message and the
            // line number as well.
            actual = std::string("error: ") + e.what();
        }
        ASSERT_EQ(actual, reference(text)) << "cue text: " << text;
    }
}

TEST(CueSheet, FileLevelErrorsAndLookup) {
    TempDir dir;
    // The same sheet is used throughout this test. Only what stands at game.bin changes: nothing,
    // then a folder, then a regular file.
    writeText(dir / "game.cue", kFile + "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    expectThrowText([&] { parseCueSheet(dir / "missing.cue"); },
                    "Cannot open CUE file: " + (dir / "missing.cue").string() + ": No such file or directory");
    expectThrowText([&] { parseCueSheet(dir.path()); },
                    "Cannot open CUE file: " + dir.path().string() + ": Is a directory");
    expectThrowText([&] { parseCueSheet(dir / "game.cue"); }, "Track binary was not found: " + (dir / "game.bin").string());

    // A folder where the binary should be is there, but is no track.
    std::filesystem::create_directory(dir / "game.bin");
    expectThrowText([&] { parseCueSheet(dir / "game.cue"); },
                    "Track binary is not a regular file: " + (dir / "game.bin").string());
    // The folder has to go before a regular file can be written under the same name.
    std::filesystem::remove(dir / "game.bin");

    writeText(dir / "game.bin", "x");
    EXPECT_EQ(parseCueSheet(dir / "game.cue").binaryPath, dir / "game.bin");
}

TEST(CueSheet, BinaryNameThatDiffersInLetterCaseIsFound) {
    TempDir dir;
    writeText(dir / "Game Disc.BIN", "x");
    // The sheet differs from the name on disk in both parts, and the result must be the name as it
    // is on disk, since that is the path that can be opened.
    writeText(dir / "game.cue", "FILE \"GAME DISC.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    EXPECT_EQ(parseCueSheet(dir / "game.cue").binaryPath, dir / "Game Disc.BIN");

    // Through a folder too, with Windows separators.
    writeText(dir / "Data" / "Track01.bin", "x");
    writeText(dir / "sub.cue", "FILE \"DATA\\TRACK01.BIN\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    EXPECT_EQ(parseCueSheet(dir / "sub.cue").binaryPath, dir / "Data" / "Track01.bin");

    // An exact match wins over a case-insensitive one.
    writeText(dir / "x.bin", "x");
    // x.bin and X.BIN have to be two files, so the temporary folder must be on a file system that
    // tells letter case apart.
    writeText(dir / "X.BIN", "x");
    writeText(dir / "exact.cue", "FILE \"X.BIN\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    EXPECT_EQ(parseCueSheet(dir / "exact.cue").binaryPath, dir / "X.BIN");

    // No entry of that name in any case: the error names the path as written.
    writeText(dir / "none.cue", "FILE \"none.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    expectThrowText([&] { parseCueSheet(dir / "none.cue"); }, "Track binary was not found: " + (dir / "none.bin").string());
}

} // namespace

namespace {

// Anything but a regular file is refused before a byte is read (a FIFO would
// block the reader forever, /dev/zero would never end), and so is a cue sheet
// above 1 MiB.
TEST(CueSheet, NonRegularAndOversizedFilesAreRefusedUnread) {
    TempDir dir;
    const std::filesystem::path fifo = dir / "fifo.cue";
    // Nothing ever opens this FIFO for writing. A parser that opened it in blocking mode before
    // looking at its type would hang here and not fail a check.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")})
        expectThrowText([&] { parseCueSheet(path); }, "CUE file is not a regular file: " + path.string());

    // The binary has to exist, or the sheet of exactly 1 MiB would be refused for its missing
    // track.
    writeText(dir / "game.bin", "x");
    const std::string cue = kFile + "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\n";
    // The 5 covers the four bytes of the REM prefix and the line feed. The sheet has 61 bytes, so
    // 1048576 - 61 - 5 = 1048510 letters fill it up to exactly 1 MiB.
    const std::string padding = "REM " + std::string((1u << 20) - cue.size() - 5, 'x') + "\n";
    ASSERT_EQ(cue.size() + padding.size(), 1u << 20);
    writeText(dir / "game.cue", cue + padding);
    EXPECT_EQ(parseCueSheet(dir / "game.cue").binaryPath, dir / "game.bin") << "1 MiB is still read";
    // The one extra byte is an empty line, which is valid in a sheet, so only the size can be the
    // reason for the refusal.
    writeText(dir / "game.cue", cue + padding + "\n");
    expectThrowText([&] { parseCueSheet(dir / "game.cue"); },
                    "CUE file is larger than 1 MiB: " + (dir / "game.cue").string());
}

} // namespace
