// The notices built into the executable: the bytes of the files in
// resources/, in table order, handed to the viewer unchanged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

namespace {

// Output of a fixed command line built by the test.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The Debian packages a section of the provenance names ("Debian package X").
std::vector<std::string> packagesIn(const std::string& text, const std::string& heading) {
    const std::size_t begin = text.find("## " + heading);
    if (begin == std::string::npos) return {};
    const std::size_t end = std::min(text.find("\n## ", begin + 3), text.size());
    // One blank between words, as the text reads when its lines are joined.
    std::string section;
    for (const char c : text.substr(begin, end - begin)) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank) section.push_back(c);
        else if (!section.empty() && section.back() != ' ') section.push_back(' ');
    }
    std::vector<std::string> packages;
    const std::string key = "Debian package ";
    for (std::size_t at = section.find(key); at != std::string::npos; at = section.find(key, at + 1)) {
        const std::size_t from = section.find_first_not_of(' ', at + key.size());
        const std::size_t to = section.find_first_of(" ,;):", from);
        packages.push_back(section.substr(from, to - from));
    }
    return packages;
}

// The provenance notice says which libraries the program links, and which
// library's notice it carries without linking it; the program's dynamic
// dependencies (ldd) and the packages' own file lists (dpkg -L) agree.
TEST(EmbeddedNotices, TheProvenanceNamesExactlyWhatTheProgramLinks) {
    if (std::system("command -v ldd >/dev/null 2>&1 && command -v dpkg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs ldd and dpkg";
    const std::string provenance = readResource("notice-provenance.md");
    const std::string linked = commandOutput(std::string("ldd '") + BRACKENFOLD_EXECUTABLE + "'");
    ASSERT_NE(linked.find("libc.so"), std::string::npos) << linked;
    // Whether any shared library of the package is among the program's.
    const auto programLinks = [&linked](const std::string& package) {
        const std::string files = commandOutput("dpkg -L '" + package + "' 2>/dev/null");
        bool any = false;
        std::size_t libraries = 0;
        for (std::size_t at = 0; at < files.size();) {
            const std::size_t end = std::min(files.find('\n', at), files.size());
            const std::string file = files.substr(at, end - at);
            at = end + 1;
            const std::string name = fs::path(file).filename().string();
            if (name.find(".so") == std::string::npos) continue;
            ++libraries;
            if (linked.find(name + " => ") != std::string::npos) any = true;
        }
        EXPECT_GT(libraries, 0u) << package << " lists no shared library";
        return any;
    };
    const auto linkedPackages = packagesIn(provenance, "Libraries linked into the program");
    EXPECT_EQ(linkedPackages, (std::vector<std::string>{"libsdl2-2.0-0", "libopenal1"}));
    for (const std::string& package : linkedPackages) EXPECT_TRUE(programLinks(package)) << package;
    const auto carried = packagesIn(provenance, "A notice for a library this build does not contain");
    EXPECT_EQ(carried, (std::vector<std::string>{"libfmt9"}));
    for (const std::string& package : carried) EXPECT_FALSE(programLinks(package)) << package;
}

} // namespace
