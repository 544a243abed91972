// The notices viewer's text work: wrapping, the page with its header, the
// layout for a window size (tiny windows included) and the controls on a
// controlled clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NoticeTexts.hpp"
#include "brackenfold/host/NoticeViewer.hpp"
#include "brackenfold/host/TextRender.hpp"

namespace {

using namespace brackenfold::host;
using Lines = std::vector<std::string>;

// Each case lists the whole result of wrapNoticeText, so an extra or missing line fails as surely
// as a wrong one. Width 0 gives no lines at all, while an empty text still gives one empty line.
TEST(NoticeViewer, WrappingRules) {
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t width;
        Lines lines;
    };
    // In the "long word after a short one" case at width 5, AB ends its line because the twelve
    // letters do not fit after it. The long word is cut into 5, 5 and 2, and the 2 left over count
    // as an ordinary start of a line: CC, a blank and D make 4, which still fits.
    const std::vector<Case> cases = {
        {"blanks collapse, tab is a blank, exact fit", "hello   world\tagain", 11, {"HELLO WORLD", "AGAIN"}},
        {"long word is cut", std::string(25, 'x'), 10, {"XXXXXXXXXX", "XXXXXXXXXX", "XXXXX"}},
        {"long word after a short one", "ab " + std::string(12, 'c') + " d", 5,
         {"AB", "CCCCC", "CCCCC", "CC D"}},
        {"blank line survives", "A\n\nB", 10, {"A", "", "B"}},
        {"trailing line feed", "A\n", 10, {"A", ""}},
        {"carriage returns dropped", "one\r\ntwo\r\n", 10, {"ONE", "TWO", ""}},
        {"leading and trailing blanks", "   x y   ", 10, {"X Y"}},
        {"line of blanks is empty", "a\n \t \nb", 10, {"A", "", "B"}},
        {"greedy fill", "aa bb cc dd ee", 5, {"AA BB", "CC DD", "EE"}},
        {"only upper-cases a to z", "{fmt} \xC3\xA9", 20, {"{FMT} \xC3\xA9"}},
        {"empty text", "", 10, {""}},
        {"width 0", "anything", 0, {}},
        {"width 1", "ab c", 1, {"A", "B", "C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrapNoticeText(c.text, c.width), c.lines);
    }
    EXPECT_EQ(asciiUpper('a'), 'A');
    EXPECT_EQ(asciiUpper('z'), 'Z');
    // The back quote is the byte just before 'a' and the brace the one just after 'z', so a range
    // check that is off by one at either end fails here.
    EXPECT_EQ(asciiUpper('`'), '`');
    EXPECT_EQ(asciiUpper('{'), '{');
    // A byte above 127 may be part of a UTF-8 sequence, and changing it would break the character.
    EXPECT_EQ(asciiUpper(0xE9), 0xE9);
}

// Declared ahead because two tests above the definition already build their viewers with it.
NoticeViewer viewerWith(std::vector<NoticeDocument> documents, std::uint64_t columns, std::uint64_t rows);

// The author's line breaks inside a paragraph are undone before the page
// wraps; what the author laid out by hand stays.
TEST(NoticeViewer, JoinsOnlyTheLinesTheAuthorWrapped) {
    struct Case {
        const char* name;
        std::string text;
        std::string joined;
    };
    // The first line has 69 characters and the second 63. The word that opens the third has 12,
    // and 63 + 1 + 12 = 76 is longer than the first line, so the short second line still looks
    // like one broken for want of room.
    const std::string para = "Permission is hereby granted, free of charge, to any person obtaining\n"
                             "a copy of this software and associated documentation files (the\n"
                             "\"Software\"), to deal in the Software without restriction.";
    const std::string paraJoined = "Permission is hereby granted, free of charge, to any person obtaining a copy of "
                                   "this software and associated documentation files (the \"Software\"), to deal in "
                                   "the Software without restriction.";
    // Cases whose joined text equals the input guard against joining too much. In the one where
    // the next word would have fit, the first line has 61 characters and the next starts with a
    // word of two: 61 + 1 + 2 = 64 is well within the 73 of the line below, so the break counts as
    // deliberate. Elsewhere, indents, list marks and the comment's leading star appear once per
    // joined line, and a line holding only "." comes out as an empty one.
    const std::vector<Case> cases = {
        {"a paragraph becomes one line", para, paraJoined},
        {"indented the same, CR LF line ends",
         "  one two three four five six seven eight nine ten eleven twelve x\r\n"
         "  thirteen fourteen",
         "  one two three four five six seven eight nine "
         "ten eleven twelve x thirteen fourteen"},
        {"blank lines and Debian's \".\" stay paragraph breaks", para + "\n\n" + para + "\n .\n" + para,
         paraJoined + "\n\n" + paraJoined + "\n\n" + paraJoined},
        {"list items stay apart, their continuations join",
         "- SDL 2 (zlib licence; Debian package libsdl2-2.0-0): the window, the OpenGL\n"
         "  context, keyboard and game controllers.\n"
         "- OpenAL Soft (GNU Library General Public License, version 2 or later; Debian\n"
         "  package libopenal1): sound output.",
         "- SDL 2 (zlib licence; Debian package libsdl2-2.0-0): the window, the OpenGL context, keyboard and game "
         "controllers.\n- OpenAL Soft (GNU Library General Public License, version 2 or later; Debian package "
         "libopenal1): sound output."},
        {"numbered and lettered items",
         "   4. Redistribution. You may reproduce and distribute copies of the\n"
         "      Work or Derivative Works thereof in any medium, with or without\n"
         "      (a) You must give any other recipients of the Work or a copy\n"
         "          Derivative Works a copy of this License; and",
         "   4. Redistribution. You may reproduce and distribute copies of the Work or Derivative Works thereof in any "
         "medium, with or without\n      (a) You must give any other recipients of the Work or a copy Derivative "
         "Works a copy of this License; and"},
        {"a centred title stays",
         "                                 Apache License\n"
         "                           Version 2.0, January 2004\n"
         "                        http://www.apache.org/licenses/",
         "                                 Apache License\n                           Version 2.0, January 2004\n"
         "                        http://www.apache.org/licenses/"},
        {"short lines laid out by hand stay",
         "Copyright:\n 1997-2023 Sam Lantinga <slouken@libsdl.org>\n 2012 Raspberry Pi Foundation\n"
         "License: zlib/libpng and zlib-libpng-like-permissive",
         "Copyright:\n 1997-2023 Sam Lantinga <slouken@libsdl.org>\n 2012 Raspberry Pi Foundation\n"
         "License: zlib/libpng and zlib-libpng-like-permissive"},
        {"a line the next word would have fit on stays",
         "This line was ended by its author on purpose, before the end.\nAs the next word is short, the author meant "
         "the break that is found here.",
         "This line was ended by its author on purpose, before the end.\nAs the next word is short, the author meant "
         "the break that is found here."},
        {"a comment's frame",
         "  * IN NO EVENT SHALL THE UNIVERSITY OF CALIFORNIA BE LIABLE TO ANY PARTY FOR\n"
         "  * DIRECT, INDIRECT, SPECIAL, INCIDENTAL, OR CONSEQUENTIAL DAMAGES\n  *\n  * Next.",
         "  * IN NO EVENT SHALL THE UNIVERSITY OF CALIFORNIA BE LIABLE TO ANY PARTY FOR DIRECT, INDIRECT, SPECIAL, "
         "INCIDENTAL, OR CONSEQUENTIAL DAMAGES\n  *\n  * Next."},
        {"headings stay",
         "# Brackenfold PC: third-party notices and provenance, a long heading line\n"
         "The program's own code and more words to fill the line up to its end.",
         "# Brackenfold PC: third-party notices and provenance, a long heading line\n"
         "The program's own code and more words to fill the line up to its end."},
        {"rows of a table stay",
         "      2.1             2.0+1.6.1   2001        PSF         no and more words\n"
         "      2.0.1           2.0+1.6.1   2001        PSF         yes",
         "      2.1             2.0+1.6.1   2001        PSF         no and more words\n"
         "      2.0.1           2.0+1.6.1   2001        PSF         yes"},
        {"empty text", "", ""},
        {"a trailing line feed stays", "a\n", "a\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joinWrappedParagraphs(c.text), c.joined);
    }
}

TEST(NoticeViewer, EveryCharacterDrawsWithTheFont) {
    EXPECT_EQ(noticeTextForFont("\xC2\xA9 2013 Anis A. Hireche\tx"), "(C) 2013 Anis A. Hireche x");
    EXPECT_EQ(noticeTextForFont("J\xC3\xB8rgen M\xC3\xBCller \xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x94"),
              "Jorgen Muller \"q\" -");
    // Characters the font cannot show, and malformed bytes, become "?".
    EXPECT_EQ(noticeTextForFont("\xE6\x97\xA5|\xC3|\xFF|\xC3\xA9"), "?|?|?|e");
    // A sequence cut off by the end of the text gives one "?" for each of its bytes, whereas the
    // complete three-byte character above gives a single one.
    EXPECT_EQ(noticeTextForFont("\xE2\x80"), "??");
    // Line ends pass through unchanged because later steps split on them. The form feed and the
    // DEL byte each become a blank.
    EXPECT_EQ(noticeTextForFont("a\r\n\f\x7F\n"), "a\r\n  \n");

    // Every character of every embedded notice, as the viewer lays it out,
    // has a glyph: "LGPL-2.1+" reads so, not "LGPL-2.1 ".
    for (const NoticeDocument& document : noticetest::embeddedNotices()) {
        SCOPED_TRACE(document.title);
        // embeddedNotices() does not report a file it could not open; the text just comes back
        // empty. Without this check the glyph loop would have nothing to look at and the test
        // would pass.
        ASSERT_FALSE(document.text.empty());
        NoticeViewer viewer = viewerWith({document}, 70, 26);
        // Even an empty text is laid out as one line, so only a count above one shows that the
        // notice reached the viewer.
        ASSERT_GT(viewer.lines.size(), 1u);
        for (const std::string& line : viewer.lines) {
            for (const char c : line) {
                // A blank draws nothing, so all-zero rows are right for it and must not count as a
                // missing glyph.
                if (c == ' ') continue;
                const auto rows = glyph5x7(static_cast<std::uint8_t>(c));
                // Seven zero rows would leave a hole in the text, which is what the test takes as
                // "no glyph". The message goes through unsigned char so that a high byte prints as
                // 128 to 255 and not as a negative number.
                EXPECT_NE(rows, (std::array<std::uint8_t, 7>{}))
                    << "no glyph for byte " << int(static_cast<unsigned char>(c)) << " in " << line;
            }
        }
    }
}

// The page at 960 x 540 holds 70 columns: the licence texts, wrapped by their
// authors at 72 to 80, must not leave a word of their own on a line.
TEST(NoticeViewer, NoWordIsStrandedOnALineOfItsOwnAt960By540) {
    const NoticeLayout layout = noticeViewerLayout(960, 540);
    // The rest of the test means something only at this width. A source line of 75 characters,
    // wrapped at 70 without being joined to the next, would leave its last word or two on a line
    // of their own.
    ASSERT_EQ(layout.columns, 70u);
    for (const NoticeDocument& document : noticetest::embeddedNotices()) {
        SCOPED_TRACE(document.title);
        NoticeViewer viewer = viewerWith({document}, layout.columns, layout.rows);
        // The unwrapped source goes in as well, so that a one-word line the author wrote as such
        // is not reported as stranded.
        const auto stranded = noticetest::strandedWords(viewer.lines, layout.columns, document.text);
        // The message is evaluated only when the expectation fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(stranded.empty()) << stranded.size() << " stranded, the first: " << stranded.front();
        for (const std::string& line : viewer.lines) EXPECT_LE(line.size(), layout.columns);
    }
}

// The size is set before the documents because the tests read viewer.lines straight after this
// returns, with no other layout call in between. Setting columns later would leave lines wrapped
// for another width.
NoticeViewer viewerWith(std::vector<NoticeDocument> documents, std::uint64_t columns, std::uint64_t rows) {
    NoticeViewer viewer;
    viewer.columns = columns;
    viewer.rows = rows;
    viewer.setDocuments(std::move(documents));
    return viewer;
}

std::string numbered(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
    text.pop_back();
    return text;
}

// The header is one of the rows, so 4 rows leave 3 for the body. Every line is filled with blanks
// to the full column count, and body rows past the end of the text are all blanks.
TEST(NoticeViewer, PageHeaderAndPadding) {
    // An empty document still has one empty line, hence 1-1/1 and not 0/0.
    NoticeViewer empty = viewerWith({{"Empty", ""}}, 24, 4);
    EXPECT_EQ(empty.pageLines(), (Lines{"EMPTY  LINE 1-1/1       ", std::string(24, ' '), std::string(24, ' '),
                                        std::string(24, ' ')}));

    NoticeViewer two = viewerWith({{"fmt", numbered(10)}, {"SDL2", "x"}}, 30, 5);
    EXPECT_EQ(two.pageLines(), (Lines{"FMT  DOC 1/2  LINE 1-4/10     ", "LINE 1" + std::string(24, ' '),
                                      "LINE 2" + std::string(24, ' '), "LINE 3" + std::string(24, ' '),
                                      "LINE 4" + std::string(24, ' ')}));
    two.scroll = 100;
    two.clampScroll();
    EXPECT_EQ(two.scroll, 6u);
    EXPECT_EQ(two.pageLines()[0], "FMT  DOC 1/2  LINE 7-10/10    ");
    // A header longer than the page is cut.
    NoticeViewer narrow = viewerWith({{"Third-party notices", numbered(3)}}, 24, 3);
    // The title takes 19 characters and the gap 2, which leaves 3 of the 24 for the rest of the
    // header.
    EXPECT_EQ(narrow.pageLines()[0], "THIRD-PARTY NOTICES  LIN");

    // With no documents or no rows there is not even a header, so a caller must not read the first
    // line without checking.
    EXPECT_TRUE(viewerWith({}, 24, 6).pageLines().empty());
    EXPECT_TRUE(viewerWith({{"a", "b"}}, 24, 0).pageLines().empty());
    // One row: the header and one body line.
    EXPECT_EQ(viewerWith({{"a", "b"}}, 24, 1).pageLines().size(), 2u);
}

// The three 16:9 sizes in the table give the same page of 80 by 35, with the scale growing from 1
// to 3. Small, zero and negative sizes still give a scale of 1 and at least 24 columns and 6 rows,
// so the layout does not reach zero or wrap round.
TEST(NoticeViewer, LayoutForTheWindowSize) {
    struct Case {
        std::int32_t w, h;
        std::uint32_t scale;
        std::uint64_t columns, rows;
    };
    const Case cases[] = {
        {1280, 720, 2, 80, 35},  {640, 360, 1, 80, 35},  {320, 240, 1, 46, 23},  {1920, 1080, 3, 80, 35},
        {800, 400, 2, 58, 19},   {1, 1, 1, 24, 6},        {200, 3, 1, 28, 6},     {0, 0, 1, 24, 6},
        {-5, -5, 1, 24, 6},      {100, 60, 1, 24, 6},     {100, 90, 1, 24, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const NoticeLayout layout = noticeViewerLayout(c.w, c.h);
        EXPECT_EQ(layout.scale, c.scale);
        EXPECT_EQ(layout.columns, c.columns);
        EXPECT_EQ(layout.rows, c.rows);
    }
}

// Holds the state that applyViewerControls needs from one call to the next, so each test starts
// with nothing pressed. Document A has 100 lines and the page 9 body rows, which makes 91 its
// largest scroll.
struct Controls {
    NoticeViewer viewer = viewerWith({{"A", numbered(100)}, {"B", numbered(5)}, {"C", "c"}}, 40, 10);
    std::int32_t direction = 0;
    std::int64_t next = 0;
    // What was down at the last call; a control that is still down is then not taken for a new
    // press.
    std::array<bool, 5> held{};

    // Takes milliseconds for readable tests and passes nanoseconds on. The result is true on the
    // call in which close is pressed.
    bool step(ViewerControls controls, std::int64_t nowMs) {
        return applyViewerControls(viewer, controls, nowMs * 1'000'000, direction, next, held);
    }
};

TEST(NoticeViewer, ScrollRepeatsAfterItsDelay) {
    Controls c;
    ViewerControls down;
    down.down = true;
    // Pairs of time and expected scroll with down held throughout. The press scrolls 3 lines at
    // once, then nothing happens until 350 ms. After that the steps are at least 35 ms apart: 385
    // is exactly 35 after 350, 400 is too soon, and 421 and 456 come 36 and 35 after the step
    // before.
    const std::vector<std::pair<std::int64_t, std::uint64_t>> calls = {
        {0, 3}, {16, 3}, {349, 3}, {350, 6}, {370, 6}, {385, 9}, {400, 9}, {421, 12}, {456, 15},
    };
    for (const auto& [ms, scroll] : calls) {
        c.step(down, ms);
        EXPECT_EQ(c.viewer.scroll, scroll) << ms << " ms";
    }
    // Both directions: nothing scrolls and the repeat ends.
    ViewerControls both = down;
    both.up = true;
    c.step(both, 500);
    EXPECT_EQ(c.viewer.scroll, 15u);
    EXPECT_EQ(c.direction, 0);
    // Up at once, clamped at 0 from a scroll of 2.
    c.viewer.scroll = 2;
    ViewerControls up;
    up.up = true;
    // Only 10 ms after the last call, yet a new direction acts without waiting for the delay. A
    // full step of 3 from 2 would go below 0, so it has to stop there.
    c.step(up, 510);
    EXPECT_EQ(c.viewer.scroll, 0u);
    // Down at the end stays at the largest scroll (100 lines, 9 visible).
    c.viewer.scroll = 90;
    // Goes from up to down with no release between, and that too scrolls at once: 90 + 3 = 93 is
    // cut to 91.
    c.step(down, 520);
    EXPECT_EQ(c.viewer.scroll, 91u);
}

TEST(NoticeViewer, PagingSwitchingAndClosingActOnPresses) {
    Controls c;
    ViewerControls pageDown;
    pageDown.pageDown = true;
    // A page moves one line less than the 9 visible, so the last line read stays on screen as the
    // first.
    c.step(pageDown, 0);
    EXPECT_EQ(c.viewer.scroll, 8u); // rows - 2
    c.step(pageDown, 1000);         // still held: no second page
    EXPECT_EQ(c.viewer.scroll, 8u);
    // A call with nothing pressed is the release; without it the next page down would still count
    // as held.
    c.step({}, 1001);
    // Twenty separate presses from 8 would reach 168, so this runs well past the end and must stop
    // at 91.
    for (int i = 0; i < 20; ++i) {
        c.step(pageDown, 1002 + 2 * i);
        c.step({}, 1003 + 2 * i);
    }
    EXPECT_EQ(c.viewer.scroll, 91u);
    ViewerControls pageUp;
    pageUp.pageUp = true;
    c.viewer.scroll = 5;
    c.step(pageUp, 2000);
    EXPECT_EQ(c.viewer.scroll, 0u);
    c.step({}, 2001);

    ViewerControls next;
    next.nextDocument = true;
    // A scroll other than 0, so that the return to the top on switching can be seen.
    c.viewer.scroll = 7;
    c.step(next, 2002);
    EXPECT_EQ(c.viewer.documentIndex, 1u);
    EXPECT_EQ(c.viewer.scroll, 0u);
    // The lines must be those of the new document, not the 100 of the one before.
    EXPECT_EQ(c.viewer.lines.size(), 5u);
    c.step(next, 2003);
    EXPECT_EQ(c.viewer.documentIndex, 1u);
    ViewerControls previous;
    previous.previousDocument = true;
    // This call has only previous down, so it also releases next. It goes from document 1 back to
    // 0, and the press at 2006 then wraps from 0 to 2.
    c.step(previous, 2004);
    c.step({}, 2005);
    c.step(previous, 2006);
    EXPECT_EQ(c.viewer.documentIndex, 2u); // wraps round from the first
    c.step({}, 2007);
    // The same wrap the other way, from the last document to the first.
    c.step(next, 2008);
    EXPECT_EQ(c.viewer.documentIndex, 0u);

    ViewerControls close;
    close.close = true;
    EXPECT_TRUE(c.step(close, 3000));
    EXPECT_FALSE(c.step(close, 3001)); // held, not pressed again

    // One document: left and right do nothing, and the header has no DOC part.
    Controls one;
    one.viewer.setDocuments({{"Only", numbered(50)}});
    // Set after setDocuments and away from 0, so that a switch to the same document, which would
    // go back to the top, shows up as a change.
    one.viewer.scroll = 9;
    one.step(next, 0);
    one.step(previous, 1);
    EXPECT_EQ(one.viewer.scroll, 9u);
    EXPECT_EQ(one.viewer.pageLines()[0].rfind("ONLY  LINE 10-18/50", 0), 0u);
}

} // namespace
