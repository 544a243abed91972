// The session around the guest loop: a run that ends at a kernel call the
// kernel cannot answer reports that call and still writes the audio capture,
// and the capture file's header.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "ShellTestSupport.hpp"
#include "brackenfold/app/Options.hpp"
#include "brackenfold/app/Session.hpp"
#include "brackenfold/disc/PsxExecutable.hpp"
#include "brackenfold/host/WavWriter.hpp"

namespace {

using namespace brackenfold;

// Drives a guest session with small prebuilt guest programs and checks what it leaves behind:
// report text, loop state and capture file. The helper wraps a raw binary as an executable loaded
// and entered at 0x80010000, and the two session tests hand that to the session. One runs the
// guest on the calling thread and prints the report afterwards; the other never runs it and
// exercises only the movie mailbox from a second thread. The last test needs no session and checks
// the WAV header bytes and the write error directly.
disc::PsxExecutable guestExecutable(const std::string& name) {
    std::ifstream in(std::string(BRACKENFOLD_GUEST_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::vector<std::uint8_t> text((std::istreambuf_iterator<char>(in)), {});
    // Rounds up to whole 2048-byte blocks: 2049 bytes become 4096, while 2048 stays as it is.
    // textSize is read after this, so it includes the padding.
    text.resize((text.size() + 2047) / 2048 * 2048, 0);
    disc::PsxExecutable exe;
    exe.initialPc = 0x80010000;
    exe.textAddress = 0x80010000;
    exe.textSize = static_cast<std::uint32_t>(text.size());
    exe.stackAddress = 0x801FFF00;
    // A zeroed 2048-byte block precedes the text, so bytes is 2048 longer than textSize.
    exe.bytes.assign(2048, 0);
    exe.bytes.insert(exe.bytes.end(), text.begin(), text.end());
    return exe;
}

TEST(GuestLoopSessionTest, AnUnansweredKernelCallEndsTheRunAndKeepsTheCapture) {
    struct Case {
        const char* how;
        std::uint32_t viaStub;
    };
    for (const Case c : {Case{"vector", 0}, Case{"table stub", 1}}) {
        SCOPED_TRACE(c.how);
        shelltest::TempDir temp;
        app::Options options;
        options.probe_guest = true;
        options.interpreter_cpu = true;
        options.experimental_host_menu = false;
        options.guest_budget = 5'000'000;
        options.data_root = temp.path();
        options.audio_capture_set = true;
        options.audio_capture = temp.path() / "capture.wav";
        std::filesystem::create_directories(temp.path() / "saves");
        std::ostringstream out, err;
        app::GuestSession session(options, nullptr, guestExecutable("loop_kernel_unanswered"), out, err);
        // The selector has to be in guest memory before runGuest starts. Both values must lead to
        // the same expectations below.
        ASSERT_TRUE(session.machine().write32(0x80100000, c.viaStub));
        session.runGuest();
        ASSERT_FALSE(session.guestFailed());
        std::ostringstream report;
        session.printReport(report);
        const std::string text = report.str();

        EXPECT_TRUE(session.loopState().kernelBoundary);
        // One search string for all three rows, so they must be adjacent and in this order.
        EXPECT_NE(text.find("guest_stop=bios_hle_boundary\nbios_vector=0x000000B0\nbios_function=0x00000003\n"),
                  std::string::npos)
            << text;
        // Only the first rows, then the capture the user asked for.
        EXPECT_EQ(text.find("guest_pc="), std::string::npos);
        const std::uint64_t vblanks = session.loopState().vblankCount;
        EXPECT_EQ(vblanks, 3u);
        // 44,100 frames a second at 60 vblanks a second gives 735 frames per vblank, so 3 vblanks
        // make 2,205.
        const std::string line = "audio_capture=" + options.audio_capture.string() + " frames=" +
                                 std::to_string(735 * vblanks) + "\n";
        EXPECT_NE(text.find(line), std::string::npos) << text;
        ASSERT_TRUE(std::filesystem::exists(options.audio_capture));
        // A 44-byte header plus 4 bytes per stereo 16-bit frame: 44 + 4 * 2,205 = 8,864 bytes.
        EXPECT_EQ(std::filesystem::file_size(options.audio_capture), 44 + 4 * 735 * vblanks);
    }
}

// A stop request ends a guest loop that is waiting for the main thread to
// play a movie, so the session can always join the guest thread.
TEST(GuestLoopSessionTest, AStopRequestWakesAMovieHandOff) {
    shelltest::TempDir temp;
    app::Options options;
    options.probe_guest = true;
    options.experimental_host_menu = false;
    options.memory_card_set = true;
    options.memory_card = temp.path() / "card.mcr";
    std::ostringstream out, err;
    app::GuestSession session(options, nullptr, guestExecutable("loop_spin"), out, err);
    // This thread plays the guest's part, because the hand-off blocks its caller.
    std::thread guest([&] {
        session.movieMailbox().onMoviePlay(game::RetailMoviePlayRequest{"FE/MOVIES/SAMPLE.STR", 0});
    });
    while (!session.movieMailbox().takePlayRequest()) std::this_thread::yield();
    // The loop above has already taken the request, so the stop arrives after the hand-off was
    // posted. If the stop did not release the waiting call, the join would hang.
    session.requestStop();
    guest.join();
    // A request made after the stop does not wait either.
    session.movieMailbox().onMovieFadeToBlack();
}

TEST(GuestLoopSessionTest, WavHeaderCarriesTheSizesAndFormat) {
    // The argument counts 16-bit samples over both channels: 88,200 samples are 44,100 stereo
    // frames, one second, or 176,400 bytes.
    const std::vector<std::uint8_t> h = host::audioCaptureWavHeader(88'200);
    ASSERT_EQ(h.size(), 44u);
    // Reads little-endian fields. Each byte is widened to unsigned before shifting, so a high top
    // byte cannot overflow a signed int.
    auto u32 = [&](std::size_t at) {
        return std::uint32_t{h[at]} | std::uint32_t{h[at + 1]} << 8 | std::uint32_t{h[at + 2]} << 16 |
               std::uint32_t{h[at + 3]} << 24;
    };
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(h[at] | h[at + 1] << 8); };
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 36 remaining header bytes + 176,400 data
    // bytes.
    EXPECT_EQ(u32(4), 176'436u);
    EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1u);
    EXPECT_EQ(u16(22), 2u);
    EXPECT_EQ(u32(24), 44'100u);
    // Bytes per second: 44,100 frames * 4 bytes.
    EXPECT_EQ(u32(28), 176'400u);
    EXPECT_EQ(u16(32), 4u);
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
    EXPECT_EQ(u32(40), 176'400u);

    shelltest::TempDir temp;
    EXPECT_THROW(host::writeAudioCaptureWav(temp.path() / "no-such-folder" / "a.wav", {}), std::exception);
    // The call is repeated to read the message. A call that did not throw would pass silently
    // here, so the expectation above covers that case.
    try {
        host::writeAudioCaptureWav(temp.path() / "no-such-folder" / "a.wav", {});
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "unable to write audio capture: " + (temp.path() / "no-such-folder" / "a.wav").string());
    }
}

} // namespace
