// Photo mode in a real window: F11 takes over the sample's camera (the HUD the
// game draws goes, the world holds), P lets the world run and holds it again,
// the free-camera keys fly the camera by the steps the motion formulas give,
// a quick save taken meanwhile loads with the game's own camera, and leaving
// gives the game its camera fields back byte for byte. The sample prints its
// camera's saved fields whenever they change and, while the camera is not the
// game's, its place ("guest_tty=sample: camera x=.. y=.. z=.. pitch=.. yaw=..").

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunModeSupport.hpp"

namespace {

using shelltest::linesStartingWith;

using namespace runmode;

const std::string kFieldsLine = "guest_tty=sample: camera fields=";
const std::string kPlaceLine = "guest_tty=sample: camera x=";

struct Place {
    long x = 0, y = 0, z = 0, pitch = 0, yaw = 0;
};

Place parsePlace(const std::string& line) {
    std::map<std::string, long> values;
    std::istringstream in(line.substr(std::string("guest_tty=sample: camera").size()));
    std::string field;
    while (in >> field) {
        const std::size_t eq = field.find('=');
        values[field.substr(0, eq)] = std::stol(field.substr(eq + 1));
    }
    return {values["x"], values["y"], values["z"], values["pitch"], values["yaw"]};
}

bool nearColour(const PrivateDisplay::Rgb& p, int r, int g, int b) {
    return std::abs(p.red - r) <= 10 && std::abs(p.green - g) <= 10 && std::abs(p.blue - b) <= 10;
}
bool clearColour(const PrivateDisplay::Rgb& p) { return nearColour(p, 0x10, 0x20, 0x30); }

// The HUD: the sample's 32 x 32 textured quad at (16, 16) of its 320 x 240
// display, (32, 32) to (96, 96) in the 640 x 480 window.
std::size_t hudPixels(const Pixels& pixels) {
    std::size_t n = 0;
    for (int y = 34; y < 94; ++y) {
        for (int x = 34; x < 94; ++x) n += clearColour(pixelAt(pixels, x, y)) ? 0 : 1;
    }
    return n;
}

// The scene away from the HUD (top left) and the toast (bottom right).
struct Scene {
    std::size_t lit = 0; // pixels that are not the clear colour
    double centreX = 0;  // their mean column
    std::vector<int> bytes;
};
Scene sceneOf(const Pixels& pixels) {
    Scene s;
    double sumX = 0;
    for (int y = 110; y < 400; ++y) {
        for (int x = 0; x < 640; ++x) {
            const auto p = pixelAt(pixels, x, y);
            s.bytes.insert(s.bytes.end(), {p.red, p.green, p.blue});
            if (!clearColour(p)) {
                ++s.lit;
                sumX += x;
            }
        }
    }
    if (s.lit != 0) s.centreX = sumX / static_cast<double>(s.lit);
    return s;
}

// Holds a key long enough for an input tick to see it.
std::string hold(const std::string& key) { return "keydown " + key + " sleep 0.1 keyup " + key; }

class RunModePhoto : public RunModeTest {
protected:
    void xdotool(const std::string& arguments) const {
        const std::string command = "DISPLAY=" + display->name() + " xdotool " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // Sends the xdotool `keys` until the program's output satisfies `done`.
    template <typename Done>
    bool pressUntil(Program& run, const std::string& keys, Done done) const {
        for (int tries = 0; tries < 6 && run.running(); ++tries) {
            xdotool(keys);
            for (int i = 0; i < 40; ++i) {
                std::this_thread::sleep_for(100ms);
                if (done()) return true;
            }
        }
        return false;
    }
    Pixels grab(Window window) const {
        int width = 0, height = 0;
        Pixels pixels = display->grab(window, width, height);
        if (width != 640 || height != 480) pixels.clear();
        return pixels;
    }
    // Two pictures `apart` from each other whose scenes are the same or not.
    bool sceneStill(Program& run, Window window, bool still) const {
        for (int tries = 0; tries < 20 && run.running(); ++tries) {
            const Pixels a = grab(window);
            std::this_thread::sleep_for(400ms);
            const Pixels b = grab(window);
            if (a.empty() || b.empty()) continue;
            if ((sceneOf(a).bytes == sceneOf(b).bytes) == still) return true;
        }
        return false;
    }
};

TEST_F(RunModePhoto, F11FliesTheGamesCameraHidesTheHudAndPHoldsTheWorld) {
    Program run(runArguments(BRACKENFOLD_SAMPLE_CUE), temp.path(), display->name(),
                writeWaveConfig(temp.path(), temp.path() / "played.wav"));
    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();
    focus(*window);

    // The game's camera as the level set it up, and its HUD on the screen.
    std::string gameFields;
    const auto fieldsLines = [&] { return linesStartingWith(run.out(), kFieldsLine); };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (fieldsLines().empty() && run.running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(fieldsLines().empty()) << run.out();
    gameFields = fieldsLines().front();
    EXPECT_EQ(gameFields, kFieldsLine + "00000001,00000002,00000003 00020001 00C0FFEE 00000007");
    ASSERT_TRUE(waitForPicture(run, *window, [](const Pixels& p) { return hudPixels(p) > 1000; }))
        << "the HUD is drawn";

    // F11: photo mode. The free camera clears the follow and steer halfwords
    // and the two low bits of +472; the HUD goes; the world holds.
    ASSERT_TRUE(pressUntil(run, hold("F11"), [&] { return fieldsLines().size() >= 2; })) << run.out() << run.err();
    EXPECT_EQ(fieldsLines()[1], kFieldsLine + "00000001,00000002,00000003 00000000 00C0FFEE 00000004");
    EXPECT_TRUE(waitForPicture(run, *window, [](const Pixels& p) { return hudPixels(p) == 0; }))
        << "the HUD stays on in photo mode";
    EXPECT_TRUE(sceneStill(run, *window, true)) << "the world moves in photo mode";

    // Where the camera took over: the game's place, 480 units behind the cube.
    std::vector<std::string> lines = linesStartingWith(run.out(), kPlaceLine);
    ASSERT_EQ(lines.size(), 1u) << run.out();
    const Place start = parsePlace(lines.back());
    EXPECT_EQ(start.x, 0);
    EXPECT_EQ(start.y, -500);
    EXPECT_EQ((start.z - 1000) % 8, 0);
    EXPECT_EQ(start.pitch, 0);
    EXPECT_EQ(start.yaw, 0);
    const Pixels beforeMove = grab(*window);
    ASSERT_FALSE(beforeMove.empty());
    const Scene sceneBefore = sceneOf(beforeMove);
    ASSERT_GT(sceneBefore.lit, 1000u);

    // Left Shift + S: fast back, 12000 / 60 = 200 units a vertical blank along
    // +z at heading 0; nothing else changes.
    ASSERT_TRUE(pressUntil(run, "keydown shift sleep 0.05 keydown s sleep 0.1 keyup s sleep 0.05 keyup shift", [&] {
        const auto now = linesStartingWith(run.out(), kPlaceLine);
        return now.size() > 1 && parsePlace(now.back()).z >= start.z + 200;
    })) << run.out();
    std::this_thread::sleep_for(300ms);
    lines = linesStartingWith(run.out(), kPlaceLine);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const Place p = parsePlace(lines[i]);
        EXPECT_EQ(p.x, start.x) << lines[i];
        EXPECT_EQ(p.y, start.y) << lines[i];
        EXPECT_EQ((p.z - start.z) % 200, 0) << lines[i];
        EXPECT_EQ(p.yaw, start.yaw) << lines[i];
    }
    const Place back = parsePlace(lines.back());
    // The cube, farther off, covers less of the picture: its area goes with
    // the inverse square of its distance.
    const double distance = 480.0 + static_cast<double>(back.z - start.z);
    const double expectedRatio = (480.0 / distance) * (480.0 / distance);
    Scene sceneBack;
    EXPECT_TRUE(waitForPicture(run, *window,
                               [&](const Pixels& p) {
                                   sceneBack = sceneOf(p);
                                   const double ratio =
                                       static_cast<double>(sceneBack.lit) / static_cast<double>(sceneBefore.lit);
                                   return ratio > expectedRatio * 0.7 && ratio < expectedRatio * 1.3;
                               }))
        << "cube area " << sceneBack.lit << " of " << sceneBefore.lit << ", expected ratio " << expectedRatio;

    // D: strafe right, 50 units a blank along -x; the cube moves left in the
    // picture by 240 / distance display pixels a unit (two window pixels each).
    const std::size_t placedBeforeStrafe = lines.size();
    ASSERT_TRUE(pressUntil(run, hold("d"), [&] {
        const auto now = linesStartingWith(run.out(), kPlaceLine);
        return now.size() > placedBeforeStrafe && parsePlace(now.back()).x < 0;
    })) << run.out();
    std::this_thread::sleep_for(300ms);
    lines = linesStartingWith(run.out(), kPlaceLine);
    for (std::size_t i = placedBeforeStrafe; i < lines.size(); ++i) {
        const Place p = parsePlace(lines[i]);
        EXPECT_EQ(p.x % 50, 0) << lines[i];
        EXPECT_EQ(p.z, back.z) << lines[i];
    }
    const Place strafed = parsePlace(lines.back());
    const double expectedShift = 2.0 * 240.0 * static_cast<double>(strafed.x) / distance;
    double shift = 0;
    EXPECT_TRUE(waitForPicture(run, *window,
                               [&](const Pixels& p) {
                                   const Scene s = sceneOf(p);
                                   shift = s.centreX - sceneBack.centreX;
                                   return s.lit > 0 &&
                                          std::abs(shift - expectedShift) < 12.0 + std::abs(expectedShift) * 0.15;
                               }))
        << "the cube moved " << shift << " pixels, not " << expectedShift;

    // The mouse turns the camera: 20 heading units a unit of motion.
    xdotool("mousemove_relative -- 10 0");
    bool turned = false;
    for (int i = 0; i < 50 && !turned; ++i) {
        std::this_thread::sleep_for(100ms);
        const Place p = parsePlace(linesStartingWith(run.out(), kPlaceLine).back());
        turned = p.yaw != strafed.yaw;
    }
    EXPECT_TRUE(turned) << "the mouse did not turn the camera";
    const Place turnedPlace = parsePlace(linesStartingWith(run.out(), kPlaceLine).back());
    EXPECT_EQ(turnedPlace.yaw - strafed.yaw, turned ? 200 : 0);
    EXPECT_EQ(turnedPlace.x, strafed.x);
    EXPECT_EQ(turnedPlace.z, strafed.z);

    // P: the world runs (the cube turns and moves on), P again: it holds.
    xdotool("keydown p sleep 0.1 keyup p");
    EXPECT_TRUE(sceneStill(run, *window, false)) << "P did not let the world run";
    xdotool("keydown p sleep 0.1 keyup p");
    EXPECT_TRUE(sceneStill(run, *window, true)) << "P did not hold the world again";

    // F5 in photo mode, then F9: the loaded machine has the game's camera and
    // photo mode is over (the HUD is back).
    const fs::path save = temp.path() / "root" / "saves" / "quick-save.qvrs";
    ASSERT_TRUE(pressUntil(run, hold("F5"), [&] {
        return run.err().find("quick_save=written path=" + save.string()) != std::string::npos;
    })) << run.err();
    const std::size_t fieldsBeforeLoad = fieldsLines().size();
    ASSERT_TRUE(pressUntil(run, hold("F9"), [&] {
        return run.err().find("quick_load=restored path=" + save.string()) != std::string::npos;
    })) << run.err();
    const auto loadSeen = std::chrono::steady_clock::now() + 20s;
    while (fieldsLines().size() <= fieldsBeforeLoad && std::chrono::steady_clock::now() < loadSeen)
        std::this_thread::sleep_for(50ms);
    ASSERT_GT(fieldsLines().size(), fieldsBeforeLoad) << run.out();
    EXPECT_EQ(fieldsLines().back(), gameFields) << "the save holds the free camera";
    EXPECT_TRUE(waitForPicture(run, *window, [](const Pixels& p) { return hudPixels(p) > 1000; }))
        << "the HUD stays hidden after the load";

    // Enter again, fly, and leave with F11: the fields are the game's again.
    const std::size_t fieldsBeforeEnter = fieldsLines().size();
    ASSERT_TRUE(pressUntil(run, hold("F11"), [&] { return fieldsLines().size() > fieldsBeforeEnter; })) << run.out();
    xdotool("keydown d sleep 0.1 keyup d");
    const std::size_t fieldsBeforeLeave = fieldsLines().size();
    ASSERT_TRUE(pressUntil(run, hold("F11"), [&] { return fieldsLines().size() > fieldsBeforeLeave; })) << run.out();
    EXPECT_EQ(fieldsLines().back(), gameFields);
    EXPECT_TRUE(waitForPicture(run, *window, [](const Pixels& p) { return hudPixels(p) > 1000; }));
    EXPECT_TRUE(sceneStill(run, *window, false)) << "the world holds after photo mode";

    display->closeWindow(*window);
    EXPECT_EQ(run.wait(20s), 0);
}

} // namespace
