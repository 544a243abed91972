// The notices built into the executable: the bytes of the files in
// resources/, in table order, handed to the viewer unchanged.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "brackenfold/app/EmbeddedNotices.hpp"

namespace {

namespace fs = std::filesystem;
using brackenfold::app::loadEmbeddedNotices;

std::string readResource(const std::string& name) {
    std::ifstream in(fs::path(BRACKENFOLD_SOURCE_DIR) / "resources" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedNotices, EachNoticeIsItsFileAndSaysWhatItCovers) {
    struct Case {
        const char* title;
        const char* file;
        const char* mustContain; // a phrase of the licence the notice is meant to carry
    };
    const Case cases[] = {
        {"Third-party notices", "notice-provenance.md", "# Brackenfold PC"},
        {"Brackenfold PC (Apache 2.0)", "notice-apache-2.0.txt", "Apache License\n                           Version 2.0"},
        {"SDL2", "notice-sdl2.txt", "License: zlib/libpng"},
        {"OpenAL Soft", "notice-openal-soft.txt", "GNU LIBRARY GENERAL PUBLIC LICENSE\n                       Version 2"},
        {"fmt", "notice-fmt.txt", "Permission is hereby granted"},
    };
    const auto notices = loadEmbeddedNotices();
    ASSERT_EQ(notices.size(), std::size(cases));
    const auto documents = brackenfold::app::noticeDocuments(notices);
    ASSERT_EQ(documents.size(), notices.size());
    for (std::size_t i = 0; i < notices.size(); ++i) {
        SCOPED_TRACE(cases[i].title);
        const std::string file = readResource(cases[i].file);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(notices[i].title, cases[i].title);
        ASSERT_EQ(notices[i].size, file.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(notices[i].data), notices[i].size), file);
        EXPECT_NE(file.find(cases[i].mustContain), std::string::npos);
        // The viewer's text is exactly the notice's bytes, line ends included.
        EXPECT_EQ(documents[i].title, cases[i].title);
        EXPECT_EQ(documents[i].text, file);
    }
    // Nothing is cached: a second call finds the same bytes.
    const auto again = loadEmbeddedNotices();
    ASSERT_EQ(again.size(), notices.size());
    EXPECT_EQ(again[2].data, notices[2].data);
}

} // namespace
