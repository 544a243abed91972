// Shared pieces of the run-mode tests: the program started in a window on a
// private Xvfb display, OpenAL Soft's wave driver as the sound card, WAV and
// report readers, picture helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/SoundFrames.hpp"
#include "support/PrivateDisplay.hpp"
#include "support/ShellTestSupport.hpp"
#include "brackenfold/app/EmbeddedNotices.hpp"
#include "brackenfold/host/NoticeViewer.hpp"
#include "brackenfold/host/TextRender.hpp"
#include "support/TestFiles.hpp"

namespace runmode {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brackenfold::test::TempDir;
using runtest::PrivateDisplay;

inline const std::string kBreakAfter90 = std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue";
// The same without the sample's movie, which would otherwise fade the game's
// sound and play its own at the start.
inline const std::string kBreakAfter90NoMovie =
    std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90-no-movie.cue";

// The program running in `directory`, with its output in files there (or
// standard output on `standardOutput`, such as "/dev/full"); `environment` is
// set in the child on top of the test's own.
class Program {
public:
    Program(const std::vector<std::string>& arguments, const fs::path& directory, const std::string& display,
            const fs::path& alsoftConf, const std::string& executable = BRACKENFOLD_EXECUTABLE,
            const std::vector<std::pair<std::string, std::string>>& environment = {},
            const std::string& standardOutput = "stdout.txt")
        : directory_(directory) {
        std::vector<std::string> argv = {executable};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(directory.c_str()) != 0) ::_exit(127);
            const int out = ::open(standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (display.empty()) {
                ::unsetenv("DISPLAY");
                ::unsetenv("WAYLAND_DISPLAY");
            } else {
                ::setenv("DISPLAY", display.c_str(), 1);
            }
            ::setenv("ALSOFT_CONF", alsoftConf.c_str(), 1);
            ::setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
            ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
            shelltest::prepareGraphicsChild();
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> pointers;
            for (std::string& a : argv) pointers.push_back(a.data());
            pointers.push_back(nullptr);
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, or nothing when it is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }
    bool running() { return !wait(0ms).has_value(); }
    pid_t pid() const { return pid_; }
    std::string out() const { return shelltest::readFile(directory_ / "stdout.txt"); }
    std::string err() const { return shelltest::readFile(directory_ / "stderr.txt"); }

private:
    fs::path directory_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// OpenAL Soft's wave driver: what the program plays goes to `wav`, bit-exact.
inline fs::path writeWaveConfig(const fs::path& directory, const fs::path& wav) {
    const fs::path conf = directory / "alsoft-test.conf";
    shelltest::writeFile(conf, "[general]\ndrivers=wave\nfrequency=44100\nchannels=stereo\n"
                               "sample-type=int16\ndither=false\noutput-limiter=false\nhrtf=false\n"
                               "[wave]\nfile=" +
                                   wav.string() + "\n");
    return conf;
}

// The 16-bit values of a WAV file's data chunk (plain or extensible header).
inline std::vector<std::int16_t> wavSamples(const fs::path& path) { return soundframes::wavValues(path); }

// The values of a WAV file's data chunk up to the end of the file, whatever
// its header says (a process ended by closing its window leaves the sizes
// the driver wrote when it opened the file).
inline std::vector<std::int16_t> wavSamplesToEnd(const fs::path& path) { return soundframes::wavValues(path, true); }

// Stereo frames that are not silent, in order: what the guest mixed, with
// the driver's silence (before playback and in underruns) left out.
inline std::vector<std::int32_t> soundingFrames(const std::vector<std::int16_t>& samples) {
    std::vector<std::int32_t> frames;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        if (samples[i] != 0 || samples[i + 1] != 0)
            frames.push_back(static_cast<std::int32_t>(static_cast<std::uint16_t>(samples[i])) |
                             static_cast<std::int32_t>(samples[i + 1]) << 16);
    }
    return frames;
}

inline std::uint64_t reportValue(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key + "=");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(text.substr(at + key.size() + 1));
}

// The first notices page as the viewer lays it out for a window of
// `width` x `height`, in the viewer's colours.
inline brackenfold::host::TextImage firstNoticePage(std::uint32_t width, std::uint32_t height) {
    using namespace brackenfold;
    host::NoticeViewer viewer;
    viewer.setDocuments(app::noticeDocuments(app::loadEmbeddedNotices()));
    const host::NoticeLayout layout = host::noticeViewerLayout(width, height);
    viewer.columns = layout.columns;
    viewer.rows = layout.rows;
    viewer.relayout();
    if (viewer.documents.empty()) return {};
    return rasterizeTextLines(viewer.pageLines(), layout.scale, host::Rgb{8, 12, 28}, host::Rgb{224, 232, 255});
}

class RunModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
        display.emplace();
        ASSERT_NE(display->x(), nullptr) << "Xvfb did not start";
        fs::create_directories(temp.path() / "root");
    }
    std::vector<std::string> runArguments(const std::string& cue) const {
        return {"--game",        cue,
                "--data-root",   (temp.path() / "root").string(),
                "--run",         "--interpreter-cpu",
                "--window-size", "640x480",
                "--render-size", "640x480"};
    }
    std::optional<Window> waitForWindow(Program& program) const {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end && program.running()) {
            if (auto window = display->findWindow("Brackenfold PC")) return window;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // The sample plays its movie right after start-up (after a sound fade of
    // up to 3 s); the game takes no pad input until it has ended. Waits by
    // deadline for the player's last line; false when it never came.
    static bool waitForMovieEnd(Program& program) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end && program.running()) {
            const std::string out = program.out();
            if (out.find("movie: completed ") != std::string::npos ||
                out.find("movie: skipped ") != std::string::npos ||
                program.err().find("; continuing without playback") != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Gives `window` the keyboard focus and lets the server settle.
    void focus(Window window, std::chrono::milliseconds settle = 300ms) const {
        XSetInputFocus(display->x(), window, RevertToParent, CurrentTime);
        XFlush(display->x());
        std::this_thread::sleep_for(settle);
    }
    // Waits for the window and the end of the sample's movie (the game takes
    // no keys while it plays), then gives the window the keyboard focus.
    std::optional<Window> startPlaying(Program& program) const {
        std::optional<Window> window = waitForWindow(program);
        if (!window || !waitForMovieEnd(program)) return std::nullopt;
        focus(*window, 500ms);
        return window;
    }

    // Holds `key` on the focused window long enough for several pad reads.
    void holdKey(const std::string& key) const {
        const std::string command =
            "DISPLAY=" + display->name() + " xdotool keydown " + key + " sleep 0.2 keyup " + key;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Waits until a read-back of the 640 x 480 window satisfies `check`.
    template <typename Check>
    bool waitForPicture(Program& program, Window window, Check check) const {
        // A bound for failure only: a software-rendered frame can take seconds
        // on a busy machine, so the picture is awaited, not counted in tries.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (program.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(30ms);
            int width = 0, height = 0;
            const auto pixels = display->grab(window, width, height);
            if (width == 640 && height == 480 && !pixels.empty() && check(pixels)) return true;
        }
        return false;
    }

    TempDir temp{"brackenfold-run"};
    std::optional<PrivateDisplay> display;
};

using Pixels = std::vector<PrivateDisplay::Rgb>;

inline bool samePixel(const PrivateDisplay::Rgb& p, brackenfold::host::Rgb c) {
    return p.red == c.r && p.green == c.g && p.blue == c.b;
}
inline PrivateDisplay::Rgb pixelAt(const Pixels& pixels, int x, int y) {
    return pixels[static_cast<std::size_t>(y) * 640 + x];
}

// Pixels of `image` placed with its top left corner at (left, top) of the
// 640 x 480 window that differ from the read-back.
inline std::size_t imageMismatches(const Pixels& pixels, const brackenfold::host::TextImage& image, int left, int top) {
    std::size_t mismatches = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* want = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
            const auto got = pixelAt(pixels, left + static_cast<int>(x), top + static_cast<int>(y));
            if (got.red != want[0] || got.green != want[1] || got.blue != want[2]) ++mismatches;
        }
    }
    return mismatches;
}

} // namespace runmode
