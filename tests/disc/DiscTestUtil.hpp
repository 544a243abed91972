#pragma once

// Helpers of the disc tests: temporary folders, files and shell commands.

#include "brackenfold/disc/TrackMode.hpp"
#include "support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace disctest {

namespace fs = std::filesystem;

using brackenfold::test::randomBytes;
using brackenfold::test::readFile;
using brackenfold::test::TempDir;
using brackenfold::test::writeFile;

inline void writeText(const fs::path& path, const std::string& text) {
    writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Runs a shell command (fixed text built by the test) and returns its output.
inline std::string run(const std::string& command, int* status = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    else if (rc != 0) throw std::runtime_error("command failed: " + command);
    return out;
}

inline std::string quote(const fs::path& path) {
    std::string quoted = "'";
    quoted.append(path.string()).append("'");
    return quoted;
}

// The first 64 hex digits sha256sum prints for a file.
inline std::string sha256sumOf(const fs::path& path) { return run("sha256sum " + quote(path)).substr(0, 64); }

// Expects `fn` to throw an exception whose what() is exactly `text`.
template <typename Fn>
void expectThrowText(Fn&& fn, const std::string& text) {
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

} // namespace disctest
