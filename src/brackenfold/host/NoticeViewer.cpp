#include "brackenfold/host/NoticeViewer.hpp"

#include <algorithm>

namespace brackenfold::host {

std::uint8_t asciiUpper(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

std::vector<std::string> wrapNoticeText(std::string_view text, std::uint64_t width) {
    std::vector<std::string> out;
    if (width == 0) return out;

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
        for (std::string word : words) {
            while (word.size() > width) {
                if (!current.empty()) {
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

void NoticeViewer::setDocuments(std::vector<NoticeDocument> replacement) {
    documents = std::move(replacement);
    documentIndex = 0;
    scroll = 0;
    relayout();
}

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
    documentIndex = std::min<std::uint64_t>(documentIndex, documents.size() - 1);
    lines = wrapNoticeText(documents[documentIndex].text, columns);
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
    for (std::uint64_t k = 0; k < visible; ++k) {
        page.push_back(scroll + k < lines.size() ? lines[scroll + k] : std::string());
    }
    for (std::string& line : page) line.resize(columns, ' ');
    return page;
}

NoticeLayout noticeViewerLayout(std::int32_t windowWidth, std::int32_t windowHeight) {
    // Signed throughout: a window a few pixels high (or minimised) must not
    // wrap the row count round to billions.
    const std::int64_t w = std::max<std::int64_t>(windowWidth, 0);
    const std::int64_t h = std::max<std::int64_t>(windowHeight, 0);
    NoticeLayout layout;
    layout.scale = h >= 1000 ? 3 : (h >= 400 ? 2 : 1);
    const std::int64_t s = layout.scale;
    const std::int64_t columns = ((9 * w / 10) / s - 8) / 6;
    const std::int64_t rows = ((9 * h / 10) / s - 8) / 9;
    const std::int64_t fitting = (h / s - 8) / 9;
    layout.columns = static_cast<std::uint64_t>(std::clamp<std::int64_t>(columns, 24, 80));
    layout.rows = static_cast<std::uint64_t>(std::clamp<std::int64_t>(rows, 6, std::max<std::int64_t>(6, fitting)));
    return layout;
}

} // namespace brackenfold::host

namespace brackenfold::host {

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
        scrollRepeatDirection = 0;
    } else if (direction != scrollRepeatDirection) {
        scrollRepeatDirection = direction;
        nextScrollRepeat = now + kViewerRepeatDelayNs;
        scrollBy(direction, kViewerScrollStep);
    } else if (now >= nextScrollRepeat) {
        nextScrollRepeat = now + kViewerRepeatIntervalNs;
        scrollBy(direction, kViewerScrollStep);
    }

    const std::array<bool, 5> now_held = {controls.pageUp, controls.pageDown, controls.previousDocument,
                                          controls.nextDocument, controls.close};
    const auto edge = [&](std::size_t i) { return now_held[i] && !held[i]; };
    const std::uint64_t page = viewer.rows >= 3 ? viewer.rows - 2 : 1;
    if (edge(0)) scrollBy(-1, page);
    if (edge(1)) scrollBy(1, page);
    const std::uint64_t n = viewer.documents.size();
    if (n >= 2 && (edge(2) || edge(3))) {
        if (edge(2)) viewer.documentIndex = (viewer.documentIndex + n - 1) % n;
        if (edge(3)) viewer.documentIndex = (viewer.documentIndex + 1) % n;
        viewer.scroll = 0;
        viewer.relayout();
    }
    const bool close = edge(4);
    held = now_held;
    return close;
}

} // namespace brackenfold::host
