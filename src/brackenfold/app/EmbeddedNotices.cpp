/*
 * Looks up a fixed table of notice texts among the executable's embedded resources and turns the
 * ones found into documents for the viewer. The table's order is the display order.
 */
#include "brackenfold/app/EmbeddedNotices.hpp"

#include "brackenfold/platform/EmbeddedResources.hpp"

namespace brackenfold::app {

namespace {

struct NoticeRow {
    std::uint32_t resource;
    const char* title;
};

constexpr NoticeRow kNotices[] = {
    {102, "Third-party notices"},
    {103, "Brackenfold PC (Apache 2.0)"},
    {106, "SDL2"},
    {107, "OpenAL Soft"},
    {108, "fmt"},
};

} // namespace

std::vector<EmbeddedNotice> loadEmbeddedNotices() {
    std::vector<EmbeddedNotice> notices;
    for (const NoticeRow& row : kNotices) {
        const platform::EmbeddedResource* resource = platform::findEmbeddedResource(row.resource);
        if (resource == nullptr || resource->size == 0) continue;
        // Only the title is copied; the data pointer still refers to the resource's own bytes.
        notices.push_back({row.title, resource->bytes, resource->size});
    }
    return notices;
}

std::vector<host::NoticeDocument> noticeDocuments(const std::vector<EmbeddedNotice>& notices) {
    std::vector<host::NoticeDocument> documents;
    documents.reserve(notices.size());
    for (const EmbeddedNotice& notice : notices) {
        // The size is passed because the bytes have no terminator; the document gets its own copy
        // of the text.
        documents.push_back({notice.title, std::string(reinterpret_cast<const char*>(notice.data), notice.size)});
    }
    return documents;
}

} // namespace brackenfold::app
