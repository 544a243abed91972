#pragma once

#include <cstdint>
#include <string>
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
    void setDocuments(std::vector<NoticeDocument> replacement) {
        documents = std::move(replacement);
        lines.clear();
        documentIndex = 0;
        scroll = 0;
    }
};

} // namespace brackenfold::host
