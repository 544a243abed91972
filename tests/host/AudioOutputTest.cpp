// AudioOutput against real OpenAL Soft. OpenAL reads its configuration once
// per process, so every case runs in a child copy of this test program with
// its own configuration: the "wave" driver writes what the device plays into a
// WAV file (bit-exact for 16-bit stereo at 44,100 Hz with dithering and the
// limiter off), and an unknown driver name leaves no device at all. The
// configuration lives in a temporary folder named by ALSOFT_CONF, never
// beside the program.

#include "brackenfold/host/AudioOutput.hpp"
#include "support/OpenAlScenario.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brackenfold::host::AudioOutput;

constexpr const char* kDirVariable = "BRACKENFOLD_AUDIO_TEST_DIR";

// ---------------------------------------------------------------------------
// Parent side: run one scenario in a child process.

class AudioOutputDevice : public openaltest::ScenarioFolderTest {
protected:
    void expectScenarioPasses(const std::string& name, const std::string& driver) {
        openaltest::expectScenarioPasses("AudioOutputScenario", name, driver, dir_, kDirVariable);
    }
};

TEST_F(AudioOutputDevice, QueuedBlocksComeOutBitExactAndAFifthIsDropped) {
    expectScenarioPasses("FourBlocksPlayBitExact", "wave");
}

TEST_F(AudioOutputDevice, OddBlocksCarryTheirLastValueIntoTheNext) {
    expectScenarioPasses("OddBlocksKeepWholeFrames", "wave");
}

TEST_F(AudioOutputDevice, RestartsAfterRunningDryAndCountsTheUnderrun) {
    expectScenarioPasses("RestartAfterRunningDry", "wave");
}

TEST_F(AudioOutputDevice, ALeadOfTwoBlocksStartsItAndOneBlockRestartsItAfterRunningDry) {
    expectScenarioPasses("LeadOfTwoBlocks", "wave");
}

TEST_F(AudioOutputDevice, AResetBeforeTheFirstStartForgetsTheBlocksWaitingForTheLead) {
    expectScenarioPasses("ResetBeforeTheStart", "wave");
}

TEST_F(AudioOutputDevice, ResetForgetsQueuedSound) {
    expectScenarioPasses("ResetForgetsQueuedSound", "wave");
}

TEST_F(AudioOutputDevice, KeepsReclaimingPlayedBuffersForAsLongAsSoundComes) {
    expectScenarioPasses("StreamsTenTimesItsQueue", "wave");
}

TEST_F(AudioOutputDevice, NoDeviceGivesOneLineAndSilence) {
    expectScenarioPasses("NoDevice", "brackenfold-no-such-driver");
    EXPECT_FALSE(fs::exists(dir_ / "out.wav"));
}

// ---------------------------------------------------------------------------
// Child side: the scenarios themselves.

fs::path scenarioDir() {
    const char* dir = std::getenv(kDirVariable);
    return dir != nullptr ? fs::path(dir) : fs::path();
}

#define REQUIRE_SCENARIO_DIR()                                                  \
    if (scenarioDir().empty()) GTEST_SKIP() << "runs only as a child of AudioOutputDevice"

// Values that are never 0, so that the device's silence cannot be mistaken for
// them; each block starts with the two extremes.
std::vector<std::int16_t> block(std::size_t count, int seed) {
    std::vector<std::int16_t> v(count);
    std::uint32_t x = 0x9E3779B9u * static_cast<std::uint32_t>(seed + 1);
    for (std::size_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        std::int16_t value = static_cast<std::int16_t>(x >> 16);
        if (value == 0) value = 1;
        v[i] = value;
    }
    if (count >= 2) {
        v[0] = 32767;
        v[1] = -32768;
    }
    return v;
}

std::vector<std::int16_t> concat(std::initializer_list<const std::vector<std::int16_t>*> parts) {
    std::vector<std::int16_t> out;
    for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The interleaved values of the device's WAV file, walking the RIFF chunks
// (the file is WAVE_FORMAT_EXTENSIBLE, so the data does not start at 44).
std::vector<std::int16_t> readDeviceWav(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GE(b.size(), 12u);
    if (b.size() < 12) return {};
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WAVE", 4), 0);
    bool formatSeen = false;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id(reinterpret_cast<const char*>(b.data() + at), 4);
        const std::size_t size = le32(b, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            EXPECT_GE(size, 16u);
            const std::uint16_t tag = le16(b, body);
            EXPECT_TRUE(tag == 1 || tag == 0xFFFE) << tag;
            EXPECT_EQ(le16(b, body + 2), 2u);         // channels
            EXPECT_EQ(le32(b, body + 4), 44'100u);    // frames per second
            EXPECT_EQ(le16(b, body + 14), 16u);       // bits per value
            if (tag == 0xFFFE && size >= 40) {
                EXPECT_EQ(le16(b, body + 24), 1u); // PCM sub-format
            }
            formatSeen = true;
        } else if (id == "data") {
            EXPECT_TRUE(formatSeen);
            const std::size_t end = std::min(b.size(), body + size);
            std::vector<std::int16_t> values((end - body) / 2);
            for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(le16(b, body + 2 * i));
            return values;
        }
        at = body + size + (size & 1);
    }
    ADD_FAILURE() << "no data chunk in " << path;
    return {};
}

struct Heard {
    std::vector<std::int16_t> values; // every non-zero frame, in order
    bool contiguous = true;           // no silent frame between the first and the last
};

Heard nonSilentFrames(const std::vector<std::int16_t>& wav) {
    Heard heard;
    bool started = false, gap = false;
    for (std::size_t i = 0; i + 1 < wav.size(); i += 2) {
        const bool silent = wav[i] == 0 && wav[i + 1] == 0;
        if (silent) {
            if (started) gap = true;
            continue;
        }
        if (gap) heard.contiguous = false;
        started = true;
        heard.values.push_back(wav[i]);
        heard.values.push_back(wav[i + 1]);
    }
    return heard;
}

bool waitUntilDrained(AudioOutput& out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (out.queuedBuffers() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(AudioOutputScenario, DISABLED_FourBlocksPlayBitExact) {
    REQUIRE_SCENARIO_DIR();
    // The dropped fifth block has an odd count: its last value still pairs
    // with the first of the next block, so left and right stay in place.
    const auto a = block(4096, 1), b = block(2000, 2), c = block(4096, 3), d = block(1500, 4), e = block(4095, 5);
    const auto f = block(4, 6);
    {
        AudioOutput out;
        ASSERT_TRUE(out.ready());
        EXPECT_TRUE(out.hasFreeBuffer());
        for (const auto* blk : {&a, &b, &c, &d, &e}) out.submit(*blk);
        EXPECT_EQ(out.droppedSubmissions(), 1u);
        EXPECT_LE(out.queuedBuffers(), 4);
        ASSERT_TRUE(waitUntilDrained(out));
        EXPECT_TRUE(out.hasFreeBuffer());
        // The first block started playback, and it never ran dry in between.
        EXPECT_EQ(out.starvedCount(), 0u);
        out.submit(f);
        ASSERT_TRUE(waitUntilDrained(out));
    }
    const Heard heard = nonSilentFrames(readDeviceWav(scenarioDir() / "out.wav"));
    std::vector<std::int16_t> expected = concat({&a, &b, &c, &d});
    expected.push_back(e.back());
    expected.insert(expected.end(), f.begin(), f.end() - 1);
    EXPECT_EQ(heard.values, expected);
}

TEST(AudioOutputScenario, DISABLED_OddBlocksKeepWholeFrames) {
    REQUIRE_SCENARIO_DIR();
    // 1,001 + 999 + 1 + 1 values: the odd value of the first block pairs with
    // the first of the second; the lone third value waits for the fourth.
    const auto a = block(1001, 11), b = block(999, 12), c = block(1, 13), d = block(1, 14), tail = block(3, 15);
    {
        AudioOutput out;
        ASSERT_TRUE(out.ready());
        for (const auto* blk : {&a, &b, &c, &d, &tail}) out.submit(*blk);
        EXPECT_EQ(out.droppedSubmissions(), 0u);
        ASSERT_TRUE(waitUntilDrained(out));
    }
    const Heard heard = nonSilentFrames(readDeviceWav(scenarioDir() / "out.wav"));
    EXPECT_TRUE(heard.contiguous);
    // The last value of `tail` has no partner yet and is not played.
    std::vector<std::int16_t> expected = concat({&a, &b, &c, &d, &tail});
    expected.pop_back();
    EXPECT_EQ(heard.values, expected);
}

TEST(AudioOutputScenario, DISABLED_RestartAfterRunningDry) {
    REQUIRE_SCENARIO_DIR();
    const auto a = block(3000, 21), b = block(2500, 22);
    {
        AudioOutput out;
        ASSERT_TRUE(out.ready());
        out.submit(a);
        EXPECT_EQ(out.starvedCount(), 0u);
        ASSERT_TRUE(waitUntilDrained(out));
        // Asking while dry restarts nothing and counts nothing.
        EXPECT_EQ(out.queuedBuffers(), 0);
        EXPECT_EQ(out.starvedCount(), 0u);
        out.submit(b);
        EXPECT_EQ(out.starvedCount(), 1u);
        ASSERT_TRUE(waitUntilDrained(out));
        EXPECT_EQ(out.starvedCount(), 1u);
        EXPECT_EQ(out.droppedSubmissions(), 0u);
    }
    const Heard heard = nonSilentFrames(readDeviceWav(scenarioDir() / "out.wav"));
    EXPECT_FALSE(heard.contiguous); // silence while it was dry
    EXPECT_EQ(heard.values, concat({&a, &b}));
}

TEST(AudioOutputScenario, DISABLED_StreamsTenTimesItsQueue) {
    REQUIRE_SCENARIO_DIR();
    // Four buffers, forty blocks (about 1.9 s): each block goes in as soon as
    // a played buffer has come back, so every buffer is used ten times.
    std::vector<std::int16_t> given;
    {
        AudioOutput out(2, 4);
        ASSERT_TRUE(out.ready());
        for (int i = 0; i < 40; ++i) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!out.hasFreeBuffer() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(out.hasFreeBuffer()) << "no buffer came back after block " << i;
            const auto blk = block(4096, 100 + i);
            out.submit(blk);
            given.insert(given.end(), blk.begin(), blk.end());
        }
        EXPECT_EQ(out.droppedSubmissions(), 0u);
        ASSERT_TRUE(waitUntilDrained(out));
    }
    const Heard heard = nonSilentFrames(readDeviceWav(scenarioDir() / "out.wav"));
    EXPECT_EQ(heard.values, given);
}

// Whether the source is still holding a block it was given `wait` ago (a
// playing source would have taken 1,000 frames in about 23 ms).
bool stillQueuedAfter(AudioOutput& out, std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    return out.queuedBuffers() == 1;
}

TEST(AudioOutputScenario, DISABLED_LeadOfTwoBlocks) {
    REQUIRE_SCENARIO_DIR();
    const auto a = block(2000, 81), b = block(2000, 82), c = block(2000, 83), d = block(2000, 84), e = block(2000, 85);
    {
        AudioOutput out(2);
        ASSERT_TRUE(out.ready());
        // One block is not enough to start; the frames waiting are its own.
        out.submit(a);
        EXPECT_TRUE(stillQueuedAfter(out, std::chrono::milliseconds(200)));
        EXPECT_EQ(out.queuedFrames(), a.size() / 2);
        out.submit(b);
        ASSERT_TRUE(waitUntilDrained(out));
        EXPECT_EQ(out.queuedFrames(), 0u);
        EXPECT_EQ(out.starvedCount(), 0u);
        // After running dry, one block restarts it at once (a gap lasts no
        // longer than what caused it) and counts one underrun.
        out.submit(c);
        EXPECT_EQ(out.starvedCount(), 1u);
        out.submit(d);
        ASSERT_TRUE(waitUntilDrained(out));
        // After a reset the lead is wanted again; a lone last block is
        // played out on request.
        out.reset();
        out.submit(e);
        EXPECT_TRUE(stillQueuedAfter(out, std::chrono::milliseconds(200)));
        out.playQueued();
        ASSERT_TRUE(waitUntilDrained(out));
        EXPECT_EQ(out.starvedCount(), 1u);
        EXPECT_EQ(out.droppedSubmissions(), 0u);
    }
    const std::vector<std::int16_t> wav = readDeviceWav(scenarioDir() / "out.wav");
    const Heard heard = nonSilentFrames(wav);
    EXPECT_EQ(heard.values, concat({&a, &b, &c, &d, &e}));
    // Blocks started together play without a gap: a + b and c + d are each
    // one unbroken stretch of the device's output.
    for (const auto* pair : {&a, &c}) {
        const std::vector<std::int16_t> joined = pair == &a ? concat({&a, &b}) : concat({&c, &d});
        EXPECT_NE(std::search(wav.begin(), wav.end(), joined.begin(), joined.end()), wav.end());
    }
}

TEST(AudioOutputScenario, DISABLED_ResetBeforeTheStart) {
    REQUIRE_SCENARIO_DIR();
    // Three blocks wait for a lead of four when the reset comes: none of
    // them may play later, and all buffers are free again.
    std::vector<std::int16_t> after;
    {
        AudioOutput out(4);
        ASSERT_TRUE(out.ready());
        for (int i = 0; i < 3; ++i) out.submit(block(2048, 70 + i));
        EXPECT_EQ(out.queuedBuffers(), 3);
        out.reset();
        EXPECT_EQ(out.queuedBuffers(), 0);
        EXPECT_EQ(out.queuedFrames(), 0u);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(out.hasFreeBuffer()) << "block " << i;
            const auto blk = block(2048, 80 + i);
            after.insert(after.end(), blk.begin(), blk.end());
            out.submit(blk);
        }
        EXPECT_EQ(out.droppedSubmissions(), 0u);
        ASSERT_TRUE(waitUntilDrained(out));
    }
    EXPECT_EQ(nonSilentFrames(readDeviceWav(scenarioDir() / "out.wav")).values, after);
}

TEST(AudioOutputScenario, DISABLED_ResetForgetsQueuedSound) {
    REQUIRE_SCENARIO_DIR();
    std::vector<std::int16_t> before;
    const auto d = block(2000, 40);
    {
        AudioOutput out;
        ASSERT_TRUE(out.ready());
        for (int i = 0; i < 4; ++i) {
            const auto blk = block(4096, 30 + i);
            before.insert(before.end(), blk.begin(), blk.end());
            out.submit(blk);
        }
        // An odd value left over before the reset must not lead the next block.
        out.submit(block(1, 35));
        out.reset();
        EXPECT_EQ(out.queuedBuffers(), 0);
        EXPECT_EQ(out.queuedFrames(), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(out.queuedBuffers(), 0);
        // All four buffers are free again: four blocks fit, a fifth is dropped.
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(out.hasFreeBuffer());
            out.submit(i == 0 ? d : block(2, 50 + i));
        }
        EXPECT_EQ(out.droppedSubmissions(), 0u);
        out.submit(block(2, 60));
        EXPECT_EQ(out.droppedSubmissions(), 1u);
        ASSERT_TRUE(waitUntilDrained(out));
        // A rewound source starts again from the beginning: not an underrun.
        EXPECT_EQ(out.starvedCount(), 0u);
    }
    const Heard heard = nonSilentFrames(readDeviceWav(scenarioDir() / "out.wav"));
    std::vector<std::int16_t> after = d;
    for (int i = 1; i < 4; ++i) {
        const auto blk = block(2, 50 + i);
        after.insert(after.end(), blk.begin(), blk.end());
    }
    ASSERT_GE(heard.values.size(), after.size());
    const std::size_t heardBefore = heard.values.size() - after.size();
    EXPECT_TRUE(std::equal(after.begin(), after.end(), heard.values.begin() + static_cast<std::ptrdiff_t>(heardBefore)));
    // Whatever the mixer took before the reset is a strict beginning of the
    // queued sound: the rest was never heard.
    EXPECT_LT(heardBefore, before.size());
    EXPECT_TRUE(std::equal(heard.values.begin(), heard.values.begin() + static_cast<std::ptrdiff_t>(heardBefore),
                           before.begin()));
}

TEST(AudioOutputScenario, DISABLED_NoDevice) {
    REQUIRE_SCENARIO_DIR();
    std::ostringstream errors;
    std::streambuf* old = std::cerr.rdbuf(errors.rdbuf());
    {
        AudioOutput out;
        EXPECT_FALSE(out.ready());
        const auto blk = block(4096, 70);
        for (int i = 0; i < 6; ++i) {
            out.submit(blk);
            EXPECT_FALSE(out.hasFreeBuffer());
            EXPECT_EQ(out.queuedBuffers(), 0);
            EXPECT_EQ(out.queuedFrames(), 0u);
        }
        out.reset();
        EXPECT_EQ(out.droppedSubmissions(), 0u);
        EXPECT_EQ(out.starvedCount(), 0u);
    }
    std::cerr.rdbuf(old);
    EXPECT_EQ(errors.str(), "audio: no OpenAL device; continuing without sound\n");
}

} // namespace
