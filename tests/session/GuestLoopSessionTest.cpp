// The session around the guest loop: the sample's game words in the frames it
// publishes, a run that ends at a kernel call the kernel cannot answer
// reports that call and still writes the audio capture, and the capture
// file's header.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "support/ShellTestSupport.hpp"
#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Session.hpp"
#include "brackenfold/disc/PsxExecutable.hpp"
#include "brackenfold/host/WavWriter.hpp"
#include "brackenfold/platform/AtomicFile.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"
#include "brackenfold/session/ToastCode.hpp"

namespace {

using namespace brackenfold;

// A session refers to the options it was built with for its whole life: it
// takes them from a variable, and a temporary, gone after the constructor's
// line, does not compile.
template <typename OptionsArgument>
constexpr bool kSessionTakes = std::is_constructible_v<app::GuestSession, OptionsArgument, const disc::DiscImage*,
                                                       const disc::PsxExecutable&, std::ostream&, std::ostream&>;
static_assert(kSessionTakes<app::Options&> && kSessionTakes<const app::Options&>);
static_assert(!kSessionTakes<app::Options> && !kSessionTakes<app::Options&&> && !kSessionTakes<const app::Options&&>);

disc::PsxExecutable guestExecutable(const std::string& name) {
    std::ifstream in(std::string(BRACKENFOLD_GUEST_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::vector<std::uint8_t> text((std::istreambuf_iterator<char>(in)), {});
    text.resize((text.size() + 2047) / 2048 * 2048, 0);
    disc::PsxExecutable exe;
    exe.initialPc = 0x80010000;
    exe.textAddress = 0x80010000;
    exe.textSize = static_cast<std::uint32_t>(text.size());
    exe.stackAddress = 0x801FFF00;
    exe.bytes.assign(2048, 0);
    exe.bytes.insert(exe.bytes.end(), text.begin(), text.end());
    return exe;
}

// A probe with its data under `root`, the saves folder made.
app::Options probeOptions(const std::filesystem::path& root) {
    app::Options options;
    options.probe_guest = true;
    options.data_root = root;
    std::filesystem::create_directories(root / "saves");
    return options;
}

// A probe of a small guest program on the interpreter.
app::Options smallProbeOptions(const std::filesystem::path& root) {
    app::Options options = probeOptions(root);
    options.interpreter_cpu = true;
    options.experimental_host_menu = false;
    options.guest_budget = 5'000'000;
    return options;
}

// The sample's game words, as its level code sets them on purpose (sample/main.c,
// advanceLevel): a petal every 60 frames through the level table of
// "XC/LEVELS.DAT", a dragon every 90 frames (counted also for the current
// level's progress entry), a life lost every 900 frames, one clock tick per
// frame. A probe ends one instruction after its last publication, so the
// frame it keeps must match the game's clock at the end of the run.
TEST(GuestLoopSessionTest, TheSamplesPublishedFramesCarryItsGameWords) {
    std::ostringstream sink;
    const app::LoadedGame game = app::loadGame(BRACKENFOLD_SAMPLE_CUE, sink);
    shelltest::TempDir temp;
    app::Options options = probeOptions(temp.path());
    auto probe = [&](std::uint64_t budget, auto&& check) {
        options.guest_budget = budget;
        std::ostringstream out, err;
        app::GuestSession session(options, &game.disc, game.executable, out, err);
        session.runGuest();
        ASSERT_FALSE(session.guestFailed());
        check(session);
    };
    std::uint64_t published = 0;
    probe(1'100'000'000, [&](app::GuestSession& s) { published = s.frameUnderConstruction().guestInstructions; });
    ASSERT_GT(published, 1'000'000'000u);

    probe(published + 1, [&](app::GuestSession& s) {
        const app::GpuFrame& f = s.frameUnderConstruction();
        ASSERT_EQ(f.guestInstructions, published);
        std::uint32_t clock = 0, ticks = 0;
        ASSERT_TRUE(s.machine().read32(0x800DD714, &clock));
        ASSERT_TRUE(s.machine().read32(clock + 28, &ticks));
        ASSERT_GT(ticks, 900u) << "the run must pass a lost life";

        struct Level {
            std::uint32_t id, petals;
        };
        const Level levels[] = {{0x1001, 3}, {0x1002, 4}, {0x2001, 5}, {0x2002, 2}};
        std::uint32_t index = 0, slot = 0, petal = 0, dragons = 0, lives = 4;
        std::uint32_t entryDragons[15] = {};
        for (std::uint32_t frame = 1; frame <= ticks; ++frame) {
            if (frame % 60 == 59 && ++petal >= levels[index].petals) {
                petal = 0;
                index = (index + 1) % 4;
                slot = (slot + 1) % 3;
            }
            if (frame % 90 == 89) {
                ++dragons;
                ++entryDragons[index % 5 * 3];
            }
            if (frame % 900 == 899 && lives > 1) --lives;
        }
        std::uint32_t gold = 0;
        for (std::uint32_t k = 0; k < 15; ++k) gold += k == index * 3 + slot ? 0 : entryDragons[k];

        EXPECT_EQ(f.retailGameTicks, ticks);
        EXPECT_EQ(f.stateHandler, 0x80029C6Cu) << "the sample's in-level state";
        EXPECT_EQ(f.levelId, levels[index].id);
        EXPECT_EQ(f.petal, petal);
        EXPECT_EQ(f.petalCount, levels[index].petals);
        EXPECT_EQ(f.dragons, dragons);
        EXPECT_EQ(f.goldDragons, gold);
        EXPECT_EQ(f.lives, lives - 1) << "the game keeps lives + 1";
        EXPECT_EQ(f.retailFrameRate, 30u);
        EXPECT_EQ(f.retailMeasuredFrameRate, 30u);
        EXPECT_EQ(f.displayWidth, 320u);
        EXPECT_EQ(f.displayHeight, 240u);
        EXPECT_EQ(f.displayX, 0u);
        EXPECT_EQ(f.displayY % 240, 0u);
        EXPECT_EQ(f.highRate, 0u);
        // One publication per flip (every second vertical blank at most), and
        // one for the VRAM change of the sample's one image upload.
        EXPECT_EQ(f.sequence, s.publication().displayStarts + 1);
        EXPECT_EQ(f.guestVblank, s.loopState().vblankCount);
        EXPECT_LE(f.sequence, f.guestVblank / 2 + 1);
        EXPECT_TRUE(f.hasContent());
    });
}

TEST(GuestLoopSessionTest, AnUnansweredKernelCallEndsTheRunAndKeepsTheCapture) {
    struct Case {
        const char* how;
        std::uint32_t viaStub;
    };
    for (const Case c : {Case{"vector", 0}, Case{"table stub", 1}}) {
        SCOPED_TRACE(c.how);
        shelltest::TempDir temp;
        app::Options options = smallProbeOptions(temp.path());
        options.audio_capture_set = true;
        options.audio_capture = temp.path() / "capture.wav";
        std::ostringstream out, err;
        app::GuestSession session(options, nullptr, guestExecutable("loop_kernel_unanswered"), out, err);
        ASSERT_TRUE(session.machine().write32(0x80100000, c.viaStub));
        session.runGuest();
        ASSERT_FALSE(session.guestFailed());
        std::ostringstream report;
        session.printReport(report);
        const std::string text = report.str();

        EXPECT_TRUE(session.loopState().kernelBoundary);
        EXPECT_NE(text.find("guest_stop=bios_hle_boundary\nbios_vector=0x000000B0\nbios_function=0x00000003\n"),
                  std::string::npos)
            << text;
        // Only the first rows, then the capture the user asked for.
        EXPECT_EQ(text.find("guest_pc="), std::string::npos);
        const std::uint64_t vblanks = session.loopState().vblankCount;
        EXPECT_EQ(vblanks, 3u);
        const std::string line = "audio_capture=" + options.audio_capture.string() + " frames=" +
                                 std::to_string(735 * vblanks) + "\n";
        EXPECT_NE(text.find(line), std::string::npos) << text;
        ASSERT_TRUE(std::filesystem::exists(options.audio_capture));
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
    std::thread guest([&] {
        session.movieMailbox().onMoviePlay(game::RetailMoviePlayRequest{"FE/MOVIES/SAMPLE.STR", 0});
    });
    while (!session.movieMailbox().takePlayRequest()) std::this_thread::yield();
    session.requestStop();
    guest.join();
    // A request made after the stop does not wait either.
    session.movieMailbox().onMovieFadeToBlack();
}

TEST(GuestLoopSessionTest, WavHeaderCarriesTheSizesAndFormat) {
    const std::vector<std::uint8_t> h = host::audioCaptureWavHeader(88'200);
    ASSERT_EQ(h.size(), 44u);
    auto u32 = [&](std::size_t at) {
        return std::uint32_t{h[at]} | std::uint32_t{h[at + 1]} << 8 | std::uint32_t{h[at + 2]} << 16 |
               std::uint32_t{h[at + 3]} << 24;
    };
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(h[at] | h[at + 1] << 8); };
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
    EXPECT_EQ(u32(4), 176'436u);
    EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1u);
    EXPECT_EQ(u16(22), 2u);
    EXPECT_EQ(u32(24), 44'100u);
    EXPECT_EQ(u32(28), 176'400u);
    EXPECT_EQ(u16(32), 4u);
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
    EXPECT_EQ(u32(40), 176'400u);

    shelltest::TempDir temp;
    EXPECT_THROW(host::writeAudioCaptureWav(temp.path() / "no-such-folder" / "a.wav", {}), std::exception);
    try {
        host::writeAudioCaptureWav(temp.path() / "no-such-folder" / "a.wav", {});
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "unable to write audio capture: " + (temp.path() / "no-such-folder" / "a.wav").string() +
                      ": No such file or directory");
    }
}

// Card saves that fail during play cost only those saves: the run goes on,
// the game is told its write failed (the kernel's error event, as a console
// answers a card it cannot write), the player gets a toast and a line with
// the reason, the report counts the failure, and the next save that works
// writes everything the card holds. The failure is made by the replace's
// rename, once: the first write's save.
std::atomic<int> cardRenames{0};
int failSecondRename(const char* from, const char* to) {
    if (++cardRenames == 2) {
        errno = ENOSPC;
        return -1;
    }
    return ::rename(from, to);
}

TEST(GuestLoopSessionTest, AFailedCardSaveIsTheGamesFailedWriteAndTheRunGoesOn) {
    shelltest::TempDir temp;
    app::Options options = smallProbeOptions(temp.path());
    options.memory_card_set = true;
    options.memory_card = temp.path() / "card.mcr";
    std::ostringstream out, err;
    app::GuestSession session(options, nullptr, guestExecutable("card_write_failure"), out, err);
    cardRenames = 0;
    const platform::DurabilityCalls before = platform::setDurabilityCalls({nullptr, nullptr, &failSecondRename});
    session.runGuest();
    platform::setDurabilityCalls(before);
    ASSERT_FALSE(session.guestFailed());
    EXPECT_EQ(cardRenames.load(), 3) << "create, the failed write, the second write";

    auto result = [&](std::uint32_t index) {
        std::uint32_t value = 0;
        EXPECT_TRUE(session.machine().read32(0x80100000 + 4 * index, &value));
        return value;
    };
    EXPECT_EQ(result(0), 2u) << "the file was created and opened";
    EXPECT_EQ(result(1), 0xFFFFFFFFu) << "the first write failed";
    EXPECT_EQ(result(2), 0u) << "no completion";
    EXPECT_EQ(result(3), 1u) << "the error event";
    EXPECT_EQ(result(4), 0u) << "the second write";
    EXPECT_EQ(result(5), 1u) << "its completion";
    EXPECT_EQ(result(6), 0u) << "no error";
    EXPECT_EQ(result(7), 0u);

    const std::string path = options.memory_card.string();
    EXPECT_EQ(err.str(), "memory_card_write=failed: unable to write memory-card image: " + path +
                             ": unable to replace " + path + ": " + std::strerror(ENOSPC) + "\n");
    EXPECT_EQ(session.requests().takeToast(), static_cast<std::uint8_t>(app::ToastCode::MemoryCardWriteFailed));
    std::ostringstream report;
    session.printReport(report);
    EXPECT_NE(report.str().find("guest_stop=breakpoint\n"), std::string::npos) << report.str();
    EXPECT_NE(report.str().find("\nmemory_card_write_failures=1\n"), std::string::npos) << report.str();

    // The file holds both writes: the second save wrote the first one's bytes too.
    std::ifstream in(options.memory_card, std::ios::binary);
    const std::vector<std::uint8_t> card((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(card.size(), 131072u);
    std::uint32_t block = 0;
    for (std::uint32_t b = 1; b <= 15 && block == 0; ++b) {
        if (card[b * 128] == 0x51 && std::string(reinterpret_cast<const char*>(&card[b * 128 + 10])) == "SAVE")
            block = b;
    }
    ASSERT_NE(block, 0u);
    for (std::uint32_t i = 0; i < 128; ++i) {
        ASSERT_EQ(card[block * 8192 + i], static_cast<std::uint8_t>(0x11 + i)) << i;
        ASSERT_EQ(card[block * 8192 + 128 + i], static_cast<std::uint8_t>(0x55 + i)) << i;
    }
}

// The sample saves to the card once, at frame 30. When that save cannot
// reach the disk, the sample sees its save fail and plays on; the card file
// stays as it was.
int failEveryRename(const char*, const char*) {
    errno = EIO;
    return -1;
}

TEST(GuestLoopSessionTest, TheSamplePlaysOnWhenItsCardSaveFails) {
    std::ostringstream sink;
    const app::LoadedGame game = app::loadGame(BRACKENFOLD_SAMPLE_CUE, sink);
    shelltest::TempDir temp;
    app::Options options = probeOptions(temp.path());
    options.guest_budget = 200'000'000;
    std::ostringstream out, err;
    app::GuestSession session(options, &game.disc, game.executable, out, err);
    const std::filesystem::path card = temp.path() / "saves" / "SLUS-07193.mcr";
    std::ifstream before(card, std::ios::binary);
    const std::vector<std::uint8_t> formatted((std::istreambuf_iterator<char>(before)), {});
    ASSERT_EQ(formatted.size(), 131072u);

    const platform::DurabilityCalls calls = platform::setDurabilityCalls({nullptr, nullptr, &failEveryRename});
    session.runGuest();
    platform::setDurabilityCalls(calls);
    ASSERT_FALSE(session.guestFailed());

    std::uint32_t frame = 0, cardResult = 0;
    ASSERT_TRUE(session.machine().read32(0x800D4004, &frame));
    ASSERT_TRUE(session.machine().read32(0x800D4030, &cardResult));
    EXPECT_GT(frame, 60u) << "the game plays on past its save";
    EXPECT_EQ(cardResult, 0xFFFFFFFFu) << "the sample saw its save fail";
    EXPECT_NE(out.str().find("guest_tty=sample: memory card save failed\n"), std::string::npos) << out.str();
    EXPECT_NE(err.str().find("memory_card_write=failed: unable to write memory-card image: " + card.string() +
                             ": unable to replace " + card.string() + ": " + std::strerror(EIO) + "\n"),
              std::string::npos)
        << err.str();
    std::ostringstream report;
    session.printReport(report);
    EXPECT_NE(report.str().find("guest_stop=instruction budget\n"), std::string::npos);
    EXPECT_NE(report.str().find("\nmemory_card_write_failures=1\n"), std::string::npos);
    std::ifstream after(card, std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(after)), {}), formatted);
}

// The display lines of the report against GPU words the test sends through
// the machine's GPU ports: every display start counts, an origin change only
// when the start's position (its low 19 bits) differs from the last one;
// other control words count as neither. The non-zero count looks at the 320 x
// 240 window from the last start, wrapping at VRAM's right and bottom edges:
// pixels on its four edges count, the ones just beside them do not.
TEST(GuestLoopSessionTest, TheDisplayLinesCountStartsOriginsAndTheWindowAtTheStart) {
    shelltest::TempDir temp;
    const app::Options options = smallProbeOptions(temp.path());
    std::ostringstream out, err;
    app::GuestSession session(options, nullptr, guestExecutable("loop_spin"), out, err);
    const auto gp1 = [&](std::uint32_t word) { ASSERT_TRUE(session.machine().write32(0x1F801814, word)); };
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        for (std::uint32_t word : {0xA0000000u, y << 16 | x, 0x00010001u, 0x7FFFu})
            ASSERT_TRUE(session.machine().write32(0x1F801810, word));
    };
    const auto start = [](std::uint32_t x, std::uint32_t y) { return 0x05000000u | y << 10 | x; };
    gp1(start(0, 0));                // a start and an origin change
    gp1(start(0, 0));                // a start, the same origin
    gp1(start(0, 240));              // a start and an origin change
    gp1(start(0, 240) | 0x00F80000); // bits above the position: the same origin
    gp1(0x06C60260);                 // the horizontal range: neither
    gp1(0x08000006);                 // display mode: 512 x 480
    gp1(start(900, 400));            // a start and an origin change
    // The window: columns 900..1023 and 0..195, rows 400..511 and 0..127.
    for (const auto& [x, y] : {std::pair{900u, 400u}, {1023u, 511u}, {0u, 0u}, {195u, 127u}, {1023u, 0u}}) pixel(x, y);
    for (const auto& [x, y] : {std::pair{899u, 400u}, {900u, 399u}, {196u, 127u}, {195u, 128u}, {196u, 0u}})
        pixel(x, y);
    session.runGuest();
    ASSERT_FALSE(session.guestFailed());
    std::ostringstream report;
    session.printReport(report);
    const std::string text = report.str();
    for (const char* line : {"\ngpu_display_starts=5 gpu_display_origin_changes=3\n", "\ngpu_vram_nonzero=10\n",
                             "\ngpu_display_nonzero=5\n", "\ngpu_display_x=0x00000384\ngpu_display_y=0x00000190\n",
                             "\ngpu_display_width=512\ngpu_display_height=480\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

} // namespace
