// The queues between the guest thread and the main thread. The tests named
// "Stress" run both sides on real threads; they are bounded and fast, and
// scripts/test-tsan runs them under ThreadSanitizer.

#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/GuestAudioRing.hpp"
#include "brackenfold/session/MovieMailbox.hpp"
#include "brackenfold/session/RequestAtomics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using namespace brackenfold::app;
using brackenfold::game::RetailMoviePlayRequest;

std::vector<std::int16_t> sequence(std::size_t count, int start = 0) {
    std::vector<std::int16_t> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::int16_t>(start + static_cast<int>(i));
    return v;
}

TEST(GuestAudioRing, OverwritesTheOldestWhenFull) {
    GuestAudioRing ring;
    // Two seconds of stereo fit; one value more pushes out the first.
    constexpr std::size_t kTwoSeconds = 2 * 2 * 44'100;
    const auto values = sequence(kTwoSeconds + 1);
    ring.write(values);
    EXPECT_EQ(ring.queued(), kTwoSeconds);
    EXPECT_EQ(ring.dropped(), 1u);
    std::vector<std::int16_t> out(kTwoSeconds);
    EXPECT_EQ(ring.read(out), kTwoSeconds);
    EXPECT_EQ(out.front(), 1); // the second value written
    EXPECT_EQ(out.back(), static_cast<std::int16_t>(kTwoSeconds));
    EXPECT_EQ(ring.queued(), 0u);
}

TEST(GuestAudioRing, ReadsWhatIsThereAcrossTheWrap) {
    GuestAudioRing ring;
    const auto hundred = sequence(100);
    ring.write(hundred);
    std::vector<std::int16_t> out(4096, -1);
    EXPECT_EQ(ring.read(out), 100u);
    EXPECT_TRUE(std::equal(hundred.begin(), hundred.end(), out.begin()));
    EXPECT_EQ(out[100], -1);
    EXPECT_EQ(ring.queued(), 0u);
    EXPECT_EQ(ring.read(out), 0u);

    // Walk the indices round the end of the buffer several times.
    int next = 1000;
    int expected = 1000;
    for (int round = 0; round < 200; ++round) {
        const auto chunk = sequence(1470, next);
        next += 1470;
        ring.write(chunk);
        const std::size_t got = ring.read(std::span<std::int16_t>(out.data(), 1000));
        for (std::size_t i = 0; i < got; ++i) {
            ASSERT_EQ(out[i], static_cast<std::int16_t>(expected++));
        }
        if (ring.queued() > 30'000) {
            const std::uint64_t queued = ring.queued();
            EXPECT_EQ(ring.discardAll(), queued);
            expected = next;
        }
    }
    EXPECT_EQ(ring.dropped(), 0u);
    EXPECT_EQ(ring.discardAll(), ring.queued() == 0 ? 0u : ring.queued());
    EXPECT_EQ(ring.queued(), 0u);
}

TEST(GuestAudioRing, StressWriterAndReader) {
    GuestAudioRing ring;
    constexpr int kVblanks = 3000;
    constexpr std::size_t kPerVblank = 1470;
    std::atomic<bool> writing{true};
    std::uint64_t read = 0;
    bool contiguous = true;

    std::thread reader([&] {
        std::vector<std::int16_t> out(4096);
        for (;;) {
            const bool more = writing.load();
            const std::size_t got = ring.read(out);
            // Values read in one call are contiguous: a drop never lands inside one read.
            for (std::size_t i = 1; i < got; ++i) {
                if (static_cast<std::uint16_t>(out[i] - out[i - 1]) != 1) contiguous = false;
            }
            read += got;
            if (got == 0) {
                if (!more) break;
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::int16_t> chunk(kPerVblank);
    std::uint16_t counter = 0;
    for (int v = 0; v < kVblanks; ++v) {
        for (auto& value : chunk) value = static_cast<std::int16_t>(counter++);
        ring.write(chunk);
        if (v % 500 == 0) {
            ring.discardAll();
        }
    }
    writing.store(false);
    reader.join();
    EXPECT_TRUE(contiguous);
    // Every value written was read, overwritten or discarded; none is counted twice.
    EXPECT_LE(read + ring.dropped(), std::uint64_t{kVblanks} * kPerVblank);
    EXPECT_EQ(ring.queued(), 0u);
}

// The guest thread publishes numbered frames while the main thread takes the
// newest and now and then drains, as around a movie. Every frame arrives
// whole, newer than the one before, and is counted exactly once: taken,
// skipped on a take, dropped on a publish or drained. Frames share VRAM
// copies as publication makes them (a new copy every few frames), so the
// last holder of a copy may be either thread.
TEST(FrameMailbox, StressFramesArriveNewestFirstAndAreCountedOnce) {
    constexpr std::uint64_t kFrames = 20'000;
    FrameMailbox mailbox;
    std::atomic<bool> done{false};
    std::thread guest([&] {
        VramCopy image;
        for (std::uint64_t n = 1; n <= kFrames; ++n) {
            if (n % 4 == 1) image = VramCopy(std::vector<std::uint16_t>(1024, static_cast<std::uint16_t>(n)));
            GpuFrame frame;
            frame.sequence = n;
            frame.packets = {{static_cast<std::uint32_t>(n), 0x20000000}};
            frame.vram = image;
            frame.segments.push_back(FrameSegment{{{0xE1000000}}, image, n});
            mailbox.publish(std::move(frame));
            if (n % 64 == 0) std::this_thread::yield();
        }
        done.store(true, std::memory_order_release);
    });
    std::uint64_t taken = 0, drained = 0, last = 0, takes = 0;
    bool finished = false;
    while (!finished) {
        finished = done.load(std::memory_order_acquire);
        if (++takes % 97 == 0) {
            drained += mailbox.drain();
            continue;
        }
        const std::optional<GpuFrame> frame = mailbox.takeNewest();
        if (!frame) continue;
        ++taken;
        ASSERT_GT(frame->sequence, last);
        last = frame->sequence;
        const std::uint64_t imageNumber = (frame->sequence - 1) / 4 * 4 + 1;
        ASSERT_EQ(frame->packets.at(0).at(0), frame->sequence);
        ASSERT_EQ(frame->vram.size(), 1024u);
        ASSERT_EQ(frame->vram[1023], static_cast<std::uint16_t>(imageNumber));
        ASSERT_TRUE(frame->segments.at(0).vram.sharesBufferWith(frame->vram));
        ASSERT_EQ(frame->segments.at(0).vramGeneration, frame->sequence);
    }
    guest.join();
    drained += mailbox.drain();
    const FrameMailboxCounters c = mailbox.counters();
    EXPECT_EQ(c.published, kFrames);
    EXPECT_EQ(taken + c.skippedOnConsume + c.droppedOnPublish + drained, kFrames);
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(mailbox.queued(), 0u);
}

TEST(MovieMailbox, NormalizesMoviePaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"INTRO.STR", "FE/MOVIES/INTRO.STR"},
        {"", "FE/MOVIES/"},
        {"XA\\END.STR", "XA/END.STR"},
        {"\\MOVIES\\A.STR;1", "/MOVIES/A.STR;1"},
        {"LEVEL/CUT.STR", "LEVEL/CUT.STR"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalizeMoviePath(in), out) << in;
    }
}

TEST(MovieMailbox, NothingToTakeWhenIdle) {
    MovieMailbox mailbox;
    EXPECT_FALSE(mailbox.takeFadeBlackRequest());
    EXPECT_FALSE(mailbox.takePrepareBlackRequest().has_value());
    EXPECT_FALSE(mailbox.takePlayRequest().has_value());
    // A completion nobody asked for does not satisfy the next request.
    mailbox.completePlay();
    std::atomic<bool> returned{false};
    std::thread guest([&] {
        mailbox.onMoviePlay({"A.STR", 1});
        returned = true;
    });
    std::optional<RetailMoviePlayRequest> taken;
    while (!(taken = mailbox.takePlayRequest())) std::this_thread::yield();
    EXPECT_EQ(*taken, (RetailMoviePlayRequest{"A.STR", 1}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    mailbox.completePlay();
    guest.join();
    EXPECT_TRUE(returned.load());
}

TEST(MovieMailbox, EachRequestIsTakenOnceAndTheGuestWaitsForCompletion) {
    MovieMailbox mailbox;
    std::atomic<int> finished{0};
    std::thread guest([&] {
        mailbox.onMovieFadeToBlack();
        finished = 1;
        mailbox.onMovieFadeToBlack();
        finished = 2;
    });
    while (!mailbox.takeFadeBlackRequest()) std::this_thread::yield();
    // Taken once: the same request is not handed out again.
    EXPECT_FALSE(mailbox.takeFadeBlackRequest());
    EXPECT_EQ(finished.load(), 0);
    mailbox.completeFadeBlack();
    // The second request is taken only after the first was completed and cleared.
    while (!mailbox.takeFadeBlackRequest()) std::this_thread::yield();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_FALSE(mailbox.takeFadeBlackRequest());
    mailbox.completeFadeBlack();
    guest.join();
    EXPECT_EQ(finished.load(), 2);
    EXPECT_FALSE(mailbox.takeFadeBlackRequest());
}

// A play wait that serves the guest's own work: the function runs on the
// waiting thread, again and again, with the mailbox's lock free (it asks the
// mailbox itself), until the main thread completes the request.
TEST(MovieMailbox, APlayWaitServesTheGuestsWorkUntilItIsComplete) {
    MovieMailbox mailbox;
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    std::thread guest([&] {
        mailbox.onMoviePlay(RetailMoviePlayRequest{"A.STR", 0}, [&] {
            EXPECT_FALSE(mailbox.takeFadeBlackRequest());
            ++calls;
        });
        returned = true;
    });
    while (!mailbox.takePlayRequest()) std::this_thread::yield();
    while (calls.load() < 3) std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    mailbox.completePlay();
    guest.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(mailbox.takePlayRequest());
}

// The request the guest waits in is known from the moment it is posted
// (before the main thread takes it) until it is completed, one number per
// request; and a guest whose wait ends goes on only once a thread that holds
// the sound processor for it has let go.
TEST(MovieMailbox, TheWaitingRequestIsKnownUntilItIsCompleteAndTheGuestWaitsForTheSoundProcessor) {
    MovieMailbox mailbox;
    EXPECT_EQ(mailbox.waitingRequest(), 0u);
    std::atomic<int> returned{0};
    std::thread guest([&] {
        mailbox.onMovieFadeToBlack();
        ++returned;
        mailbox.onMoviePrepareBlack(RetailMoviePlayRequest{"A.STR", 0});
        ++returned;
        mailbox.onMoviePlay(RetailMoviePlayRequest{"A.STR", 0});
        ++returned;
    });
    const auto waitFor = [&](std::uint64_t number) {
        while (mailbox.waitingRequest() != number) std::this_thread::yield();
    };
    waitFor(1);
    EXPECT_TRUE(mailbox.takeFadeBlackRequest());
    EXPECT_EQ(mailbox.waitingRequest(), 1u) << "taken, not yet complete";
    {
        // Completed while the sound processor is held: the guest stays put.
        std::unique_lock held(mailbox.soundProcessorLock());
        mailbox.completeFadeBlack();
        // Given every chance to go on (a bounded number of turns), it does not.
        for (int turn = 0; turn < 20'000 && returned.load() == 0; ++turn) std::this_thread::yield();
        EXPECT_EQ(returned.load(), 0) << "the guest went on while the sound processor was held";
        EXPECT_EQ(mailbox.waitingRequest(), 0u);
    }
    waitFor(2);
    EXPECT_EQ(returned.load(), 1);
    ASSERT_TRUE(mailbox.takePrepareBlackRequest());
    mailbox.completePrepareBlack();
    waitFor(3);
    ASSERT_TRUE(mailbox.takePlayRequest());
    mailbox.completePlay();
    guest.join();
    EXPECT_EQ(returned.load(), 3);
    EXPECT_EQ(mailbox.waitingRequest(), 0u);

    // A mailbox shut down has no request waiting.
    std::thread stopped([&] { mailbox.onMovieFadeToBlack(); });
    waitFor(4);
    mailbox.shutdown();
    stopped.join();
    EXPECT_EQ(mailbox.waitingRequest(), 0u);
}

TEST(MovieMailbox, StressRequestsArriveInOrderAndOnce) {
    MovieMailbox mailbox;
    constexpr int kRequests = 600;
    std::thread guest([&] {
        for (int i = 0; i < kRequests; ++i) {
            std::string path = "M";
            path += std::to_string(i);
            path += ".STR";
            const RetailMoviePlayRequest request{path, static_cast<std::uint8_t>(i & 1)};
            switch (i % 3) {
            case 0: mailbox.onMovieFadeToBlack(); break;
            case 1: mailbox.onMoviePrepareBlack(request); break;
            default: mailbox.onMoviePlay(request); break;
            }
        }
    });
    std::vector<std::string> seen;
    int fades = 0;
    while (static_cast<int>(seen.size()) + fades < kRequests) {
        if (mailbox.takeFadeBlackRequest()) {
            ++fades;
            mailbox.completeFadeBlack();
        } else if (auto prepare = mailbox.takePrepareBlackRequest()) {
            seen.push_back("prepare " + prepare->path + " " + std::to_string(prepare->flag));
            mailbox.completePrepareBlack();
        } else if (auto play = mailbox.takePlayRequest()) {
            seen.push_back("play " + play->path + " " + std::to_string(play->flag));
            mailbox.completePlay();
        } else {
            std::this_thread::yield();
        }
    }
    guest.join();
    EXPECT_EQ(fades, kRequests / 3);
    std::vector<std::string> expected;
    for (int i = 0; i < kRequests; ++i) {
        if (i % 3 == 0) continue;
        expected.push_back(std::string(i % 3 == 1 ? "prepare " : "play ") + "M" + std::to_string(i) + ".STR " +
                           std::to_string(i & 1));
    }
    EXPECT_EQ(seen, expected);
}

TEST(RequestAtomics, PackedWords) {
    for (const SettingsChange change : {SettingsChange{1920, 1080, true, false}, SettingsChange{0, 0, false, false},
                                        SettingsChange{16384, 8640, true, true}, SettingsChange{640, 480, false, true}}) {
        const auto back = unpackSettingsChange(packSettingsChange(change));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, change);
        EXPECT_NE(packSettingsChange(change), 0u);  // even an all-zero change is a change
    }
    EXPECT_FALSE(unpackSettingsChange(0).has_value());
    EXPECT_EQ(packRenderSize({1280, 720}), (std::uint64_t{1280} << 32) | 720);
    EXPECT_EQ(unpackRenderSize((std::uint64_t{2560} << 32) | 1440), (RenderSize{2560, 1440}));
}

TEST(RequestAtomics, RequestsAreTakenOnceAndLevelsStay) {
    RequestAtomics a(true, 60);
    EXPECT_TRUE(a.widescreenActive());
    EXPECT_EQ(a.currentGuestRate(), 60u);
    EXPECT_EQ(a.padWord(), 0xFFFF);
    a.requestQuickSave(RequestAtomics::kQuickSave);
    a.requestQuickSave(RequestAtomics::kTimestampedSave);
    EXPECT_EQ(a.takeQuickSaveRequests(), 5);
    EXPECT_EQ(a.takeQuickSaveRequests(), 0);
    a.requestRateToggle();
    EXPECT_TRUE(a.takeRateToggle());
    EXPECT_FALSE(a.takeRateToggle());
    a.setToast(ToastCode::QuickSaveLoaded);
    EXPECT_EQ(a.takeToast(), 3);
    EXPECT_EQ(a.takeToast(), 0);
    EXPECT_FALSE(a.takeRenderSize().has_value());
    a.publishRenderSize({1920, 1080});
    EXPECT_EQ(a.takeRenderSize(), (RenderSize{1920, 1080}));
    EXPECT_FALSE(a.takeRenderSize().has_value());
    a.postMenuWidescreen(false);
    EXPECT_EQ(a.takeMenuWidescreen(), RequestAtomics::kMenuWidescreenOff);
    a.postMenuResolution({854, 480});
    EXPECT_EQ(a.takeMenuResolution(), (RenderSize{854, 480}));

    brackenfold::game::FreeCameraInput sticks;
    sticks.strafe = -32767;
    sticks.lift = 5;
    sticks.forward = 32767;
    sticks.yawStick = -1;
    sticks.pitchStick = 100;
    a.setFreeCameraAxes(sticks);
    a.setFreeCameraKeys(brackenfold::game::FreeCameraInput::kForward | brackenfold::game::FreeCameraInput::kFast);
    a.addFreeCameraMouse(3, -4);
    a.addFreeCameraMouse(10, 1);
    auto input = a.takeFreeCameraInput();
    EXPECT_EQ(input.flags, 0x41);
    EXPECT_EQ(input.mouseX, 13);
    EXPECT_EQ(input.mouseY, -3);
    EXPECT_EQ(input.strafe, -32767);
    EXPECT_EQ(input.pitchStick, 100);
    // Mouse motion is consumed; keys and sticks are levels.
    input = a.takeFreeCameraInput();
    EXPECT_EQ(input.mouseX, 0);
    EXPECT_EQ(input.flags, 0x41);
    EXPECT_EQ(input.yawStick, -1);
}

TEST(RequestAtomics, StressSettingsChangeNeverMixesTwoChanges) {
    RequestAtomics a;
    constexpr std::uint32_t kChanges = 200'000;
    std::atomic<bool> done{false};
    std::thread guest([&] {
        for (std::uint32_t i = 1; i <= kChanges; ++i) {
            // Height follows from width, so a torn pair would show.
            const std::uint32_t width = 320 + (i % 16000);
            a.publishSettingsChange({width, width / 2 + 7, (i & 1) != 0, (i & 2) != 0});
            a.publishRenderSize({width, width * 3});
        }
        done = true;
    });
    std::uint64_t taken = 0;
    bool consistent = true;
    for (;;) {
        const bool finished = done.load();
        if (auto change = a.takeSettingsChange()) {
            ++taken;
            if (change->renderHeight != change->renderWidth / 2 + 7) consistent = false;
        }
        if (auto size = a.takeRenderSize()) {
            if (size->height != size->width * 3) consistent = false;
        }
        if (finished) break;
    }
    guest.join();
    EXPECT_TRUE(consistent);
    EXPECT_GT(taken, 0u);
}

TEST(RequestAtomics, StressNoRequestIsLostOrServedTwice) {
    RequestAtomics a;
    constexpr int kRounds = 100'000;
    std::atomic<bool> done{false};
    std::thread main([&] {
        for (int i = 0; i < kRounds; ++i) {
            a.requestQuickSave(RequestAtomics::kQuickSave);
            a.addFreeCameraMouse(1, -2);
            a.setPadWord(static_cast<std::uint16_t>(i));
        }
        done = true;
    });
    std::int64_t mouseX = 0;
    std::int64_t mouseY = 0;
    for (;;) {
        const bool finished = done.load();
        (void)a.takeQuickSaveRequests();
        const auto input = a.takeFreeCameraInput();
        mouseX += input.mouseX;
        mouseY += input.mouseY;
        (void)a.padWord();
        if (finished) break;
    }
    main.join();
    const auto rest = a.takeFreeCameraInput();
    EXPECT_EQ(mouseX + rest.mouseX, kRounds);
    EXPECT_EQ(mouseY + rest.mouseY, -2 * kRounds);
    EXPECT_EQ(a.padWord(), static_cast<std::uint16_t>(kRounds - 1));
}

} // namespace
