#pragma once

// Files for tests: a temporary folder removed with everything in it at the
// end, a fixture that gives each test one, whole-file reads and writes, and
// seeded random contents.
//
//   brackenfold::test::TempDir tmp;
//   brackenfold::test::writeFile(tmp / "a" / "b.bin", brackenfold::test::randomBytes(100, 1));
//
//   class CardTest : public brackenfold::test::TempDirFixture<> {};  // `dir` in each test

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brackenfold::test {

// A fresh folder "<prefix>-XXXXXX" in the system's temporary folder.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "brackenfold-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The id of a process that has ended and been reaped: a writer known to be
// dead, for the start-up clean-up of temporaries named after their writer.
inline pid_t deadProcessId() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child < 0 || ::waitpid(child, nullptr, 0) != child) throw std::runtime_error("no child process to reap");
    return child;
}

// A fixture (over `Base`) whose tests each get an empty temporary folder `dir`.
template <typename Base = ::testing::Test>
class TempDirFixture : public Base {
protected:
    TempDir temp_;
    const std::filesystem::path dir = temp_.path();
};

// Writes the bytes as the whole file, creating its folders; throws when it cannot.
inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The whole file; throws when it cannot be opened.
inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `size` bytes from a generator seeded with `seed`: the same bytes every run.
inline std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

// While it lives, no file of this process can grow past `bytes` (writes past
// it fail with EFBIG): a write failure that a test can cause even as root,
// where permission bits do not stop anything.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldSignal_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldSignal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t oldSignal_ = SIG_DFL;
};

} // namespace brackenfold::test
