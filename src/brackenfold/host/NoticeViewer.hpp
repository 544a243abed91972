#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brackenfold::host {

// One embedded notice as the viewer shows it.
struct NoticeDocument {
    std::string title;
    std::string text;
};

// The notices viewer's documents and page position.
struct NoticeViewer {
    std::vector<NoticeDocument> documents;
    std::vector<std::string> lines; // the current document wrapped to `columns`
    std::uint64_t documentIndex = 0;
    std::uint64_t scroll = 0; // first wrapped line shown
    std::uint64_t columns = 40;
    std::uint64_t rows = 20; // lines per page, header included

    // Replaces the documents and returns to the first line of the first one.
    void setDocuments(std::vector<NoticeDocument> replacement);
    // Re-wraps the current document to `columns` and clamps the scroll.
    void relayout();
    // The page to draw: a header, then the visible body lines, each exactly
    // `columns` characters.
    std::vector<std::string> pageLines() const;

    std::uint64_t visibleBodyLines() const { return rows > 1 ? rows - 1 : rows; }
    std::uint64_t largestScroll() const;
    void clampScroll();
};

// The page's font scale and size for a window of W x H pixels.
struct NoticeLayout {
    std::uint32_t scale = 1;
    std::uint64_t columns = 24;
    std::uint64_t rows = 6;
};
NoticeLayout noticeViewerLayout(std::int32_t windowWidth, std::int32_t windowHeight);

std::uint8_t asciiUpper(std::uint8_t c);
// The text with every UTF-8 character replaced by what the ASCII font can
// draw ("(C)" for the copyright sign, the base letter for an accented one,
// "?" for anything else or a malformed byte) and other control bytes than
// line ends (tabs, form feeds) by blanks.
std::string noticeTextForFont(std::string_view text);
// Undoes the line breaks the text's author made inside paragraphs, so that
// the viewer wraps once, at its own width. Paragraph breaks (empty lines, a
// "." line), list items, headings, indented blocks and short hand-made lines
// stay as they are.
std::string joinWrappedParagraphs(std::string_view text);
// Upper-cased lines of at most `width` characters, filled word by word; words
// longer than a line are cut; blank lines survive as empty lines.
std::vector<std::string> wrapNoticeText(std::string_view text, std::uint64_t width);

} // namespace brackenfold::host

namespace brackenfold::host {

// The viewer's controls as read at one pad read.
struct ViewerControls {
    bool up = false;
    bool down = false;
    bool pageUp = false;
    bool pageDown = false;
    bool previousDocument = false;
    bool nextDocument = false;
    bool close = false;
};

inline constexpr std::int64_t kViewerRepeatDelayNs = 350'000'000;
inline constexpr std::int64_t kViewerRepeatIntervalNs = 35'000'000;
inline constexpr std::uint64_t kViewerScrollStep = 3;

// One pad read's worth of viewer input at `now`; true when the viewer closes.
bool applyViewerControls(NoticeViewer& viewer, const ViewerControls& controls, std::int64_t now,
                         std::int32_t& scrollRepeatDirection, std::int64_t& nextScrollRepeat,
                         std::array<bool, 5>& held);

} // namespace brackenfold::host
