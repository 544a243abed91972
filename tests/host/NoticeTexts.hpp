#pragma once

// The licence and notice texts the program embeds (the files of resources/,
// which tests/app checks are the embedded bytes), and the check that a page
// laid out from them leaves no word stranded on a line of its own.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "brackenfold/host/NoticeViewer.hpp"

namespace noticetest {

inline std::vector<brackenfold::host::NoticeDocument> embeddedNotices() {
    const char* files[][2] = {{"Third-party notices", "notice-provenance.md"},
                              {"Brackenfold PC (Apache 2.0)", "notice-apache-2.0.txt"},
                              {"SDL2", "notice-sdl2.txt"},
                              {"OpenAL Soft", "notice-openal-soft.txt"},
                              {"fmt", "notice-fmt.txt"}};
    std::vector<brackenfold::host::NoticeDocument> documents;
    for (const auto& f : files) {
        std::ifstream in(std::filesystem::path(BRACKENFOLD_SOURCE_DIR) / "resources" / f[1], std::ios::binary);
        documents.push_back({f[0], std::string(std::istreambuf_iterator<char>(in), {})});
    }
    return documents;
}

inline std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    for (const char c : line + " ") {
        if (c != ' ') {
            word.push_back(c);
        } else if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    }
    return out;
}

// Lines of one word that the text's author did not write as a line of their
// own (the word was the tail of a longer line) and that could have shared a
// line: the word fits on the line above, or the next line's first word fits
// after it and that line does not start an item of its own (a list bullet,
// a comment's frame). Each is returned with its neighbours.
inline std::vector<std::string> strandedWords(const std::vector<std::string>& lines, std::size_t columns,
                                              const std::string& source) {
    std::set<std::string> sourceLines; // upper case, blanks collapsed
    std::string current;
    for (const char c : brackenfold::host::noticeTextForFont(source) + "\n") {
        if (c == '\n') {
            std::string collapsed;
            for (const std::string& w : words(current)) collapsed += (collapsed.empty() ? "" : " ") + w;
            sourceLines.insert(collapsed);
            current.clear();
        } else if (c != '\r') {
            current.push_back(static_cast<char>(brackenfold::host::asciiUpper(static_cast<std::uint8_t>(c))));
        }
    }
    std::vector<std::string> stranded;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> here = words(lines[i]);
        if (here.size() != 1 || sourceLines.count(here[0]) != 0) continue;
        const std::size_t length = here[0].size();
        const bool fitsAbove = i > 0 && !lines[i - 1].empty() && words(lines[i - 1]).size() > 0 &&
                               lines[i - 1].size() + 1 + length <= columns;
        bool fitsBelow = false;
        if (i + 1 < lines.size() && !words(lines[i + 1]).empty()) {
            const std::string next = words(lines[i + 1])[0];
            const char first = next[0];
            const bool plain = (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9');
            fitsBelow = plain && length + 1 + next.size() <= columns;
        }
        if (fitsAbove || fitsBelow) {
            stranded.push_back((i > 0 ? lines[i - 1] : "") + " | " + lines[i] + " | " +
                               (i + 1 < lines.size() ? lines[i + 1] : ""));
        }
    }
    return stranded;
}

} // namespace noticetest
