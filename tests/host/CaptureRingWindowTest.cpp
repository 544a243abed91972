// The frame-capture ring in a real window (Xvfb, Mesa llvmpipe): every
// present keeps the picture its swap showed with the frame's VRAM and
// packets, the last 48 only; the L3 key writes them below "build", oldest
// first, as often as it is pressed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "HostTestSupport.hpp"
#include "brackenfold/host/Gp0Capture.hpp"
#include "brackenfold/platform/EmbeddedResources.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brackenfold;
using Packets = std::vector<std::vector<std::uint32_t>>;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct Rgb {
    int red = 0, green = 0, blue = 0;
};

// Frame i (1 to 49) fills the display with a colour no other frame has
// (channels 24 apart) and carries its number in a second packet and in VRAM.
Rgb frameColour(int i) { return {40 + (i % 8) * 24, 40 + (i / 8) * 24, 200}; }
Packets framePackets(int i) {
    const Rgb c = frameColour(i);
    return {{0x02000000u | static_cast<std::uint32_t>(c.blue << 16 | c.green << 8 | c.red), 0x00000000,
             (kHeight << 16) | kWidth},
            {0xE1000600u | static_cast<std::uint32_t>(i)}};
}
std::vector<std::uint16_t> frameVram(int i) {
    std::vector<std::uint16_t> vram(host::kVramHalfwords, 0);
    for (std::size_t at = 0; at < vram.size(); at += 4099) vram[at] = static_cast<std::uint16_t>(i * 257);
    return vram;
}

// The centre pixel of a 32-bit BMP of the window (rows bottom-up).
Rgb bmpCentre(const std::vector<std::uint8_t>& bmp) {
    const std::size_t at = 54 + (static_cast<std::size_t>(kHeight / 2) * kWidth + kWidth / 2) * 4;
    return {bmp[at + 2], bmp[at + 1], bmp[at]};
}
bool near(Rgb got, Rgb want) {
    return std::abs(got.red - want.red) <= 8 && std::abs(got.green - want.green) <= 8 &&
           std::abs(got.blue - want.blue) <= 8;
}

class CaptureRingWindowTest : public test::WindowTest {
protected:
    void TearDown() override {
        host_.reset();
        test::WindowTest::TearDown();
    }
    // Host window with the ring on and the default bindings file (L3 on "F").
    host::VantoriaHost& open() {
        const auto ini = platform::findEmbeddedResource(platform::kDefaultInputBindingsResource)->text();
        test::writeFile(dir() / "input.ini", std::vector<std::uint8_t>(ini.begin(), ini.end()));
        host_.emplace(dir() / "input.ini", kWidth, kHeight, kWidth, kHeight, true, false, false);
        test::focusWindow(*host_);
        return *host_;
    }
    // Presses L3 once; returns what the press printed on standard output.
    std::string pressL3() {
        testing::internal::CaptureStdout();
        {
            test::HeldKey f(*host_, "f");
            EXPECT_TRUE(test::readPadUntil(*host_, [](std::uint16_t w) { return (w & host::padbit::kL3) == 0; }));
        }
        test::settle(*host_);
        return testing::internal::GetCapturedStdout();
    }

    std::optional<host::VantoriaHost> host_;
};

TEST_F(CaptureRingWindowTest, KeepsTheLast48PicturesAndL3WritesThemOldestFirst) {
    host::VantoriaHost& host = open();
    for (int i = 1; i <= 49; ++i) host.presentFrame(frameVram(i), framePackets(i), 0, 0, kWidth, kHeight);
    // Repeats and blanks show no new frame and keep nothing.
    host.presentRepeat();
    host.presentBlank();
    const auto& ring = host.capturedFrames();
    ASSERT_EQ(ring.size(), 48u);
    EXPECT_EQ(ring.front().packets, framePackets(2)) << "the first frame was not dropped";
    EXPECT_EQ(ring.back().packets, framePackets(49));

    // Without a "build" folder a press writes nothing and still counts.
    EXPECT_EQ(pressL3(), "frame_capture_ring_event=1 frames=48\n");
    EXPECT_FALSE(fs::exists(dir() / "build"));

    fs::create_directory(dir() / "build");
    EXPECT_EQ(pressL3(), "frame_capture_ring_event=2 frames=48\n");
    EXPECT_EQ(host.captureEvents(), 2u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir() / "build")) ++files;
    EXPECT_EQ(files, 48u * 3);
    for (int entry = 1; entry <= 48; ++entry) {
        const int frame = entry + 1;
        const fs::path base = dir() / "build" / ("FLICKER_EVENT_2_" + std::to_string(entry));
        const std::vector<std::uint8_t> bmp = test::readFile(fs::path(base) += ".BMP");
        ASSERT_EQ(bmp.size(), 54u + kWidth * kHeight * 4) << entry;
        const Rgb centre = bmpCentre(bmp);
        const Rgb want = frameColour(frame);
        EXPECT_TRUE(near(centre, want)) << "entry " << entry << " shows " << centre.red << "," << centre.green << ","
                                        << centre.blue << " instead of frame " << frame;
        const host::Gp0Capture dump = host::readGp0Capture(fs::path(base) += ".GP0");
        EXPECT_EQ(dump.packets, framePackets(frame)) << entry;
        EXPECT_EQ(dump.vram, frameVram(frame)) << entry;
        EXPECT_EQ(dump.x, 0);
        EXPECT_EQ(dump.y, 0);
        EXPECT_EQ(dump.width, kWidth);
        EXPECT_EQ(dump.height, kHeight);
    }

    // The ring is kept: the next press writes the same frames again.
    EXPECT_EQ(pressL3(), "frame_capture_ring_event=3 frames=48\n");
    for (int entry : {1, 48}) {
        for (const char* extension : {".BMP", ".GP0", ".VRAM"}) {
            std::string name = std::to_string(entry);
            name += extension;
            EXPECT_EQ(test::readFile(dir() / "build" / ("FLICKER_EVENT_3_" + name)),
                      test::readFile(dir() / "build" / ("FLICKER_EVENT_2_" + name)))
                << name;
        }
    }
}

TEST_F(CaptureRingWindowTest, AScreenshotAndTheRingEntryOfTheSamePresentHoldTheSamePicture) {
    host::VantoriaHost& host = open();
    host.presentWithScreenshot(frameVram(7), framePackets(7), 0, 0, kWidth, kHeight);
    const std::vector<std::uint8_t> shot = test::readFile(dir() / "SCREENSHOT.BMP");
    ASSERT_EQ(shot.size(), 54u + kWidth * kHeight * 4);
    ASSERT_EQ(host.capturedFrames().size(), 1u);
    const host::CapturedFrame& entry = host.capturedFrames().front();
    EXPECT_EQ(entry.width, kWidth);
    EXPECT_EQ(entry.height, kHeight);
    EXPECT_TRUE(std::equal(entry.pixels.begin(), entry.pixels.end(), shot.begin() + 54, shot.end()));
    EXPECT_TRUE(near(bmpCentre(shot), frameColour(7)));
}

// A ring entry keeps the swap's read-back only when it is a picture of the
// window at the entry's size; any other read-back (none, or one the swap
// took at another size into a buffer of the window's size) gives black.
TEST(ReadBackFitsWindow, OnlyAReadBackTakenAtTheWindowsSizeIsKept) {
    struct Case {
        const char* name;
        std::int32_t readBackWidth, readBackHeight;
        std::size_t bytes;
        std::int32_t width, height;
        bool fits;
    };
    constexpr std::size_t k320x240 = 320u * 240u * 4u;
    const Case cases[] = {
        {"the window's size", 320, 240, k320x240, 320, 240, true},
        {"no read-back", 0, 0, k320x240, 320, 240, false},
        {"narrower, same height", 160, 240, k320x240, 320, 240, false},
        {"lower, same width", 320, 120, k320x240, 320, 240, false},
        {"turned on its side", 240, 320, k320x240, 320, 240, false},
        {"a buffer of another size", 320, 240, k320x240 / 2, 320, 240, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::readBackFitsWindow(c.readBackWidth, c.readBackHeight, c.bytes, c.width, c.height), c.fits)
            << c.name;
    }
}

} // namespace
