/*
 * Turns raw notice text into pages of fixed size in upper-case ASCII and moves a reader through
 * them. Text goes through noticeTextForFont, then joinWrappedParagraphs, then wrapNoticeText; the
 * order matters, because the joiner measures line lengths in bytes and knows only spaces as
 * blanks, which holds once the font step has run. relayout runs this chain into `lines`, and
 * pageLines cuts the visible part out at `scroll`. After a change of documents, documentIndex or
 * columns, relayout has to run before the next page is drawn. applyViewerControls keeps its repeat
 * and press state in the caller's variables, so successive pad reads must pass the same ones.
 */
#include "brackenfold/host/NoticeViewer.hpp"

#include <algorithm>

namespace brackenfold::host {

// Compares byte ranges instead of asking the C locale, so bytes from 0x80 up pass unchanged.
std::uint8_t asciiUpper(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

std::vector<std::string> wrapNoticeText(std::string_view text, std::uint64_t width) {
    std::vector<std::string> out;
    // A width of 0 would keep the word-cutting loop below running for ever, since it would erase
    // nothing per turn.
    if (width == 0) return out;

    // Starts with one empty line so that back() is valid from the first character; an empty text
    // therefore gives one empty line, and a final line feed gives an empty last line.
    std::vector<std::string> raw(1);
    for (const char ch : text) {
        if (ch == '\r') continue;
        if (ch == '\n') {
            raw.emplace_back();
            continue;
        }
        raw.back().push_back(ch == '\t' ? ' ' : static_cast<char>(asciiUpper(static_cast<std::uint8_t>(ch))));
    }

    for (const std::string& line : raw) {
        // Splitting into words drops indentation and squeezes runs of blanks to one, so columns
        // lined up with spaces do not survive the wrap.
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            const std::size_t start = i;
            while (i < line.size() && line[i] != ' ') ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.empty()) {
            out.emplace_back();
            continue;
        }
        std::string current;
        // Taken by value because an overlong word is cut down in place.
        for (std::string word : words) {
            // With width 10, a word of 23 letters goes out as 10 and 10, and the last 3 stay in
            // `word` to share a line with what follows. A word of exactly 10 is not cut.
            while (word.size() > width) {
                if (!current.empty()) {
                    // The pending line goes out before the pieces to keep the reading order;
                    // clear() is needed because a moved-from string has no guaranteed content.
                    out.push_back(std::move(current));
                    current.clear();
                }
                out.push_back(word.substr(0, width));
                word.erase(0, width);
            }
            if (word.empty()) continue;
            if (current.empty()) {
                current = std::move(word);
            } else if (current.size() + 1 + word.size() <= width) {
                // The 1 in the test is the blank between the words: at width 10, "GNU" and
                // "PUBLIC" make 3 + 1 + 6 = 10 and still share a line.
                current += ' ';
                current += word;
            } else {
                out.push_back(std::move(current));
                current = std::move(word);
            }
        }
        if (!current.empty()) out.push_back(std::move(current));
    }
    return out;
}

namespace {

// What a UTF-8 character of the licence texts draws as in the ASCII font.
std::string_view asciiFor(std::uint32_t codePoint) {
    // Indexed by code point minus 0xC0, so the 64 entries must stay in code order: U+00E9 is entry
    // 41, "e". An entry may hold two letters.
    static constexpr std::string_view kLatin1[] = {
        "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I",  "I",  // U+00C0
        "D", "N", "O", "O", "O", "O", "O",  "x", "O", "U", "U", "U", "U", "Y", "TH", "ss", // U+00D0
        "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",  // U+00E0
        "d", "n", "o", "o", "o", "o", "o",  "/", "o", "u", "u", "u", "u", "y", "th", "y",  // U+00F0
    };
    if (codePoint >= 0xC0 && codePoint <= 0xFF) return kLatin1[codePoint - 0xC0];
    switch (codePoint) {
    case 0xA0: return " ";
    case 0xA9: return "(C)";
    case 0xAE: return "(R)";
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014: return "-";
    case 0x2018:
    case 0x2019: return "'";
    case 0x201C:
    case 0x201D: return "\"";
    default: return "?";
    }
}

bool isBlank(char c) { return c == ' '; }

// A line of nothing but blanks returns its whole length, which makes trimmed() give an empty view.
std::size_t indentOf(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && isBlank(line[n])) ++n;
    return n;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view line) {
    const std::size_t begin = indentOf(line);
    std::size_t end = line.size();
    while (end > begin && isBlank(line[end - 1])) --end;
    return line.substr(begin, end - begin);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlphanumeric(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A line that starts an item of its own: a list bullet ("-", "*", "+"), a
// numbered or lettered item ("1.", "2)", "(a)", "b)"), a heading ("#"), a
// table row ("|") or a quotation (">").
bool startsItem(std::string_view text) {
    if (text.empty()) return false;
    // The end of the text counts as a blank, so a bare "1." is still an item.
    const auto blankAt = [&text](std::size_t i) { return i >= text.size() || isBlank(text[i]); };
    if (text[0] == '#' || text[0] == '|' || text[0] == '>') return true;
    if ((text[0] == '-' || text[0] == '*' || text[0] == '+') && blankAt(1)) return true;
    std::size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) ++digits;
    // For "12. Terms" digits is 2, the dot is at 2 and the blank at 3. "2.0 or later" fails
    // because a digit follows the dot.
    if (digits > 0 && digits < text.size() && (text[digits] == '.' || text[digits] == ')') && blankAt(digits + 1)) {
        return true;
    }
    if (text.size() >= 2 && isAlphanumeric(text[0]) && (text[1] == '.' || text[1] == ')') && blankAt(2)) return true;
    if (text[0] == '(') {
        const std::size_t close = text.find(')');
        if (close != std::string_view::npos && close >= 2 && close <= 4 && blankAt(close + 1)) {
            bool inner = true;
            for (std::size_t i = 1; i < close; ++i) inner = inner && isAlphanumeric(text[i]);
            if (inner) return true;
        }
    }
    return false;
}

// A paragraph break: an empty line, or the "." that stands for one in
// Debian copyright files.
bool breaksParagraph(std::string_view text) { return text.empty() || text == "."; }

// Three blanks inside a line align columns (a table, a boxed comment): a
// layout made by hand.
bool alignsColumns(std::string_view text) { return text.find("   ") != std::string_view::npos; }

// A lone sign ("*" of a comment's frame, a "," of its own) joins nothing.
bool isLoneSign(std::string_view text) { return text.size() == 1 && !isAlphanumeric(text[0]); }

std::size_t firstWordLength(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && !isBlank(text[n])) ++n;
    return n;
}

} // namespace

std::string noticeTextForFont(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x80) {
            // Tabs and the licences' form feeds are blanks to the page.
            const bool control = (byte < 0x20 && byte != '\n' && byte != '\r') || byte == 0x7F;
            // Line feeds and carriage returns stay because the later steps split on them; a tab
            // becomes one blank and does not advance to a tab stop.
            out.push_back(control ? ' ' : static_cast<char>(byte));
            ++i;
            continue;
        }
        // One UTF-8 sequence; anything malformed is one "?" per byte.
        std::size_t length = byte >= 0xF0 && byte < 0xF8 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 && byte < 0xE0 ? 2 : 0;
        // Bytes from 0xF8 up fall into the three-byte arm of the choice above, so they are put
        // back to malformed here.
        if (byte >= 0xF8) length = 0;
        // Keeps the payload bits of the lead byte. For C3 A9 that is 3, and the loop makes (3 <<
        // 6) | 0x29 = 0xE9, drawn as "e".
        std::uint32_t codePoint = length == 2 ? byte & 0x1Fu : length == 3 ? byte & 0x0Fu : byte & 0x07u;
        for (std::size_t k = 1; k < length; ++k) {
            // Past the end a 0 is read, which is no continuation byte, so a sequence cut off by
            // the end counts as malformed.
            const auto next = i + k < text.size() ? static_cast<std::uint8_t>(text[i + k]) : 0;
            if ((next & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        if (length == 0) {
            out.push_back('?');
            ++i;
            continue;
        }
        out += asciiFor(codePoint);
        i += length;
    }
    return out;
}

// Works in three passes: split into lines, find the fill width of each paragraph, then decide for
// each line whether it continues the one above. Lines are compared as they stood in the source,
// not as joined so far, so a long paragraph joins link by link.
std::string joinWrappedParagraphs(std::string_view text) {
    std::vector<std::string_view> raw;
    for (std::size_t begin = 0;;) {
        const std::size_t end = text.find('\n', begin);
        std::string_view line =
            text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        while (!line.empty() && (line.back() == '\r' || isBlank(line.back()))) line.remove_suffix(1);
        // The stored lines are views into `text` with trailing blanks and carriage returns gone
        // but indentation kept, since the joining rules compare it.
        raw.push_back(line);
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }

    // The longest line of each run of lines between paragraph breaks: the
    // column the author filled to.
    std::vector<std::size_t> fill(raw.size(), 0);
    // Lengths include the indentation, and break lines keep a fill of 0. The inner loop passes at
    // least line i itself, so the outer one always advances.
    for (std::size_t i = 0; i < raw.size();) {
        if (breaksParagraph(trimmed(raw[i]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        std::size_t longest = 0;
        for (; j < raw.size() && !breaksParagraph(trimmed(raw[j])); ++j) longest = std::max(longest, raw[j].size());
        for (std::size_t k = i; k < j; ++k) fill[k] = longest;
        i = j;
    }

    std::string out;
    std::size_t runStart = 0; // the line that began the current output line
    for (std::size_t k = 0; k < raw.size(); ++k) {
        // The line feed is written before the decision, so a join can rely on it being the last
        // character when it takes it back.
        if (k > 0) out.push_back('\n');
        const std::string_view line = raw[k];
        const std::string_view body = trimmed(line);
        // A "." line adds no text of its own, which leaves an empty line in its place.
        if (breaksParagraph(body)) continue;
        bool join = false;
        std::string_view joined = body;
        if (k > 0 && !breaksParagraph(trimmed(raw[k - 1]))) {
            const std::string_view above = raw[k - 1];
            const std::string_view aboveBody = trimmed(above);
            // Both lines inside a comment's "* " frame: the text after it.
            const bool framed =
                aboveBody.substr(0, 2) == "* " && body.substr(0, 2) == "* " && indentOf(above) == indentOf(line);
            if (framed) joined = trimmed(body.substr(2));
            // True while the line above opened the current output line, that is, nothing has been
            // joined to it yet.
            const bool firstOfRun = runStart == k - 1;
            // The same indentation continues a paragraph; so does any deeper
            // indentation after an item's first line, and a paragraph whose
            // first line alone is indented a little.
            const bool continues =
                framed || indentOf(line) == indentOf(above) ||
                (firstOfRun && (startsItem(aboveBody) || (indentOf(above) <= 4 && indentOf(line) < indentOf(above))));
            // The author broke a full line: the next word would not have fit
            // on it. Short runs (titles, lists of names) are laid out by hand.
            const std::size_t width = fill[k];
            // With a fill of 72, a line of 68 before a 9-letter word passes: 68 + 20 >= 72 and 68
            // + 1 + 9 + 6 = 84 > 72. A line of 60 before a 4-letter word gives 71, so the word
            // would have fitted and the break stays.
            const bool full =
                width >= 60 && above.size() + 20 >= width && above.size() + 1 + firstWordLength(joined) + 6 > width;
            // Framed lines skip the item test because their "* " would read as a bullet. front()
            // is valid since a line that is no paragraph break is not empty.
            join = continues && full && !joined.empty() && !isLoneSign(body) && !isLoneSign(aboveBody) &&
                   !alignsColumns(body) && !alignsColumns(aboveBody) && (framed || !startsItem(body)) &&
                   aboveBody.front() != '#';
        }
        if (join) {
            out.pop_back(); // the line feed
            out.push_back(' ');
            out += joined;
        } else {
            out += line;
            runStart = k;
        }
    }
    return out;
}

// Index and scroll are reset before relayout, which would otherwise only clamp the old position
// into the new text.
void NoticeViewer::setDocuments(std::vector<NoticeDocument> replacement) {
    documents = std::move(replacement);
    documentIndex = 0;
    scroll = 0;
    relayout();
}

// With 50 lines and 20 rows, 19 body lines show and the largest scroll is 31. The comparison comes
// first because the unsigned difference would wrap for a short document.
std::uint64_t NoticeViewer::largestScroll() const {
    const std::uint64_t visible = visibleBodyLines();
    return lines.size() > visible ? lines.size() - visible : 0;
}

void NoticeViewer::clampScroll() { scroll = std::min(scroll, largestScroll()); }

void NoticeViewer::relayout() {
    if (documents.empty()) {
        lines.clear();
        return;
    }
    // Needs the empty check above: size() - 1 would wrap for no documents.
    documentIndex = std::min<std::uint64_t>(documentIndex, documents.size() - 1);
    // Wrapped once, at the page's width: the source's own line breaks inside
    // a paragraph are undone first.
    lines = wrapNoticeText(joinWrappedParagraphs(noticeTextForFont(documents[documentIndex].text)), columns);
    clampScroll();
}

std::vector<std::string> NoticeViewer::pageLines() const {
    std::vector<std::string> page;
    if (documents.empty() || rows == 0) return page;
    const std::uint64_t visible = visibleBodyLines();
    const std::uint64_t last = std::min<std::uint64_t>(lines.size(), scroll + visible);
    const NoticeDocument& document = documents[std::min<std::uint64_t>(documentIndex, documents.size() - 1)];

    std::string header;
    for (const char ch : document.title) header.push_back(static_cast<char>(asciiUpper(static_cast<std::uint8_t>(ch))));
    if (documents.size() >= 2) {
        header += "  DOC " + std::to_string(documentIndex + 1) + "/" + std::to_string(documents.size());
    }
    if (!lines.empty()) {
        header += "  LINE " + std::to_string(scroll + 1) + "-" + std::to_string(last) + "/" +
                  std::to_string(lines.size());
    }
    page.push_back(std::move(header));
    // Positions past the end give empty lines, so the page keeps its height for a short document.
    for (std::uint64_t k = 0; k < visible; ++k) {
        page.push_back(scroll + k < lines.size() ? lines[scroll + k] : std::string());
    }
    // Both pads and cuts: a header longer than `columns` loses its end.
    for (std::string& line : page) line.resize(columns, ' ');
    return page;
}

NoticeLayout noticeViewerLayout(std::int32_t windowWidth, std::int32_t windowHeight) {
    // Signed throughout: a window a few pixels high (or minimised) must not
    // wrap the row count round to billions.
    const std::int64_t w = std::max<std::int64_t>(windowWidth, 0);
    const std::int64_t h = std::max<std::int64_t>(windowHeight, 0);
    NoticeLayout layout;
    // The scale is settled first, as the sizes below are counted in scaled pixels. A 1280 x 720
    // window gets scale 2, (576 - 8) / 6 = 94 columns cut to 80, and (324 - 8) / 9 = 35 rows.
    layout.scale = h >= 1000 ? 3 : (h >= 400 ? 2 : 1);
    const std::int64_t s = layout.scale;
    const std::int64_t columns = ((9 * w / 10) / s - 8) / 6;
    const std::int64_t rows = ((9 * h / 10) / s - 8) / 9;
    const std::int64_t fitting = (h / s - 8) / 9;
    layout.columns = static_cast<std::uint64_t>(std::clamp<std::int64_t>(columns, 24, 80));
    // The upper bound is raised to 6 at least, because std::clamp is undefined when its upper
    // bound lies below the lower one, as a very low window would make it.
    layout.rows = static_cast<std::uint64_t>(std::clamp<std::int64_t>(rows, 6, std::max<std::int64_t>(6, fitting)));
    return layout;
}

} // namespace brackenfold::host

namespace brackenfold::host {

// Line scrolling repeats while held; paging, changing document and closing act once per press.
// Closing is only reported through the result, and the caller has to act on it.
bool applyViewerControls(NoticeViewer& viewer, const ViewerControls& controls, std::int64_t now,
                         std::int32_t& scrollRepeatDirection, std::int64_t& nextScrollRepeat,
                         std::array<bool, 5>& held) {
    const auto scrollBy = [&viewer](std::int32_t direction, std::uint64_t step) {
        if (direction < 0) {
            viewer.scroll = viewer.scroll <= step ? 0 : viewer.scroll - step;
        } else {
            viewer.scroll += step;
        }
        viewer.clampScroll();
    };

    std::int32_t direction = 0;
    if (controls.up && !controls.down) direction = -1;
    if (controls.down && !controls.up) direction = 1;
    if (direction == 0) {
        // Letting go, or holding both directions, forgets the repeat, so the next press scrolls at
        // once.
        scrollRepeatDirection = 0;
    } else if (direction != scrollRepeatDirection) {
        // A new press or a reversal moves immediately, then waits the longer delay before
        // repeating.
        scrollRepeatDirection = direction;
        nextScrollRepeat = now + kViewerRepeatDelayNs;
        scrollBy(direction, kViewerScrollStep);
    } else if (now >= nextScrollRepeat) {
        // Counted from this read and not from the time that was due, so a late read gives one step
        // and no burst to catch up. With reads 16 ms apart, a step comes at every third one.
        nextScrollRepeat = now + kViewerRepeatIntervalNs;
        scrollBy(direction, kViewerScrollStep);
    }

    // The order is fixed by the edge() indices below and by what `held` carries over from the last
    // read.
    const std::array<bool, 5> now_held = {controls.pageUp, controls.pageDown, controls.previousDocument,
                                          controls.nextDocument, controls.close};
    const auto edge = [&](std::size_t i) { return now_held[i] && !held[i]; };
    // One line less than the visible body, so a line of the old page stays in view: 20 rows show
    // 19 lines and move 18.
    const std::uint64_t page = viewer.rows >= 3 ? viewer.rows - 2 : 1;
    if (edge(0)) scrollBy(-1, page);
    if (edge(1)) scrollBy(1, page);
    const std::uint64_t n = viewer.documents.size();
    if (n >= 2 && (edge(2) || edge(3))) {
        // Adding n before subtracting keeps the unsigned index from wrapping: from 0 of 3 it goes
        // to (0 + 3 - 1) % 3 = 2.
        if (edge(2)) viewer.documentIndex = (viewer.documentIndex + n - 1) % n;
        if (edge(3)) viewer.documentIndex = (viewer.documentIndex + 1) % n;
        viewer.scroll = 0;
        viewer.relayout();
    }
    // Has to be read before `held` is overwritten, or no press would show.
    const bool close = edge(4);
    held = now_held;
    return close;
}

} // namespace brackenfold::host
