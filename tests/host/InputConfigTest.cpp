// The "input.ini" reader: names in any case, NONE, comments, blanks, CRLF,
// unknown keys and malformed lines with their line numbers. The expected codes
// come from SDL's own scancode and controller constants.

#include <SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Vantoria/VantrPad.h"
#include "brackenfold/host/InputConfig.hpp"
#include "brackenfold/platform/EmbeddedResources.hpp"
#include "support/TestFiles.hpp"

namespace {

using brackenfold::host::applyInputConfig;
using brackenfold::host::loadInputConfig;
using brackenfold::host::trimBlanks;

// A gamepad slot set to NONE holds all ones, because 0 is already taken by
// SDL_CONTROLLER_BUTTON_A. The keyboard table uses 0 for NONE instead, which is SDL's unknown
// scancode.
constexpr std::uint32_t kUnbound = 0xFFFFFFFFu;
// Set on a gamepad code that names an axis, with SDL's axis number in the low bits. It keeps axis
// 0 (left stick X, 0x4000) apart from button 0 (A, plain 0).
constexpr std::uint32_t kAxis = 0x4000u;
// Added to kAxis for a name with a leading minus: "-lefttrigger" is 0x8000 | 0x4000 | 4 = 0xC004.
constexpr std::uint32_t kInverted = 0x8000u;

// Slots (both tables): Square, Circle, Triangle, Cross, L1, L2, L3, R1, R2,
// R3, Start, Select, Left, Right, Up, Down; then the four sticks.
enum Slot { kSquare, kCircle, kTriangle, kCross, kL1, kL2, kL3, kR1, kR2, kR3, kStart, kSelect, kLeft, kRight, kUp, kDown, kLeftX, kLeftY, kRightX, kRightY };

// The mapping tables are globals shared by the whole process, so each test has to start by
// overwriting what the one before it left there.
class InputConfigTest : public ::testing::Test {
protected:
    // The fill values cannot be mistaken for a real binding: SDL scancodes stay below 512, button
    // codes are smaller still, and axis codes start at 0x4000 (16384).
    void SetUp() override {
        // A recognisable starting state so "left alone" is visible.
        for (std::uint32_t i = 0; i < 16; ++i) Vantr_KeyboardMapping[i] = 1000 + i;
        // Four entries more than the keyboard table, for the stick axes kLeftX to kRightY.
        for (std::uint32_t i = 0; i < 20; ++i) Vantr_ControllerMapping[i] = 2000 + i;
    }

    // Turns the outcome into a string that can be compared: the message of the runtime_error, or
    // "" when the text was accepted. An exception of another type passes through and fails the
    // test. The path is only the name that the expected messages quote.
    static std::string errorOf(const std::string& text) {
        try {
            applyInputConfig(text, "/cfg/input.ini");
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
};

TEST(TrimBlanks, CutsSpacesTabsAndLineEndsAtBothEnds) {
    EXPECT_EQ(trimBlanks(" \t\r\n a b \r\n\t "), "a b");
    // With nothing but blanks the cuts from both ends meet, and the result is empty.
    EXPECT_EQ(trimBlanks("\r\n\t "), "");
    EXPECT_EQ(trimBlanks(""), "");
    EXPECT_EQ(trimBlanks("x"), "x");
}

// `text` is the content of a whole file, `keyboard` picks the table to look at, and `slot` is an
// index from Slot.
struct BindingCase {
    const char* text;
    bool keyboard;
    int slot;
    std::uint32_t expected;
};

TEST_F(InputConfigTest, BindsNamesInAnyCaseAndNone) {
    const std::array<BindingCase, 18> cases = {{
        {"keyboard.cross = Space # jump", true, kCross, SDL_SCANCODE_SPACE},
        // A file an editor saved with a UTF-8 byte-order mark.
        {"\xEF\xBB\xBFkeyboard.cross = Space", true, kCross, SDL_SCANCODE_SPACE},
        {"\xEF\xBB\xBF# comment\r\ngamepad.cross = a\r\n", false, kCross, SDL_CONTROLLER_BUTTON_A},
        {"keyboard.cross\t=\tSpace\t", true, kCross, SDL_SCANCODE_SPACE},
        {"keyboard.r1 = left shift", true, kR1, SDL_SCANCODE_LSHIFT},
        {"keyboard.r1 = LEFT SHIFT", true, kR1, SDL_SCANCODE_LSHIFT},
        {"keyboard.start = return\r", true, kStart, SDL_SCANCODE_RETURN},
        {"keyboard.l2 = nOnE", true, kL2, 0},
        {"keyboard.l3 = =", true, kL3, SDL_SCANCODE_EQUALS}, // split at the first "="
        {"keyboard.down = F12", true, kDown, SDL_SCANCODE_F12},
        {"gamepad.cross = A", false, kCross, SDL_CONTROLLER_BUTTON_A},
        {"gamepad.select = back", false, kSelect, SDL_CONTROLLER_BUTTON_BACK},
        {"gamepad.up = DPUP", false, kUp, SDL_CONTROLLER_BUTTON_DPAD_UP},
        {"gamepad.l2 = -lefttrigger", false, kL2, kAxis | kInverted | SDL_CONTROLLER_AXIS_TRIGGERLEFT},
        {"gamepad.l2 = NoNe", false, kL2, kUnbound},
        {"gamepad.left_x = leftx", false, kLeftX, kAxis | SDL_CONTROLLER_AXIS_LEFTX},
        {"gamepad.right_y = -righty", false, kRightY, kAxis | kInverted | SDL_CONTROLLER_AXIS_RIGHTY},
        {"gamepad.r3 = misc1", false, kR3, SDL_CONTROLLER_BUTTON_MISC1},
    }};
    for (const BindingCase& c : cases) {
        // GoogleTest runs SetUp once per test, not per case, so the tables are refilled by hand.
        // Otherwise the first case would leave Space (44) in slot kCross, and the left shift case
        // would find it there instead of 1003.
        SetUp();
        SCOPED_TRACE(c.text);
        ASSERT_EQ(errorOf(c.text), "");
        const std::uint32_t* table = c.keyboard ? Vantr_KeyboardMapping : Vantr_ControllerMapping;
        EXPECT_EQ(table[c.slot], c.expected);
        // Nothing else moved.
        for (int i = 0; i < (c.keyboard ? 16 : 20); ++i) {
            if (i != c.slot) {
                // An untouched slot still holds its fill value, so keyboard slot 7 must read 1007.
                EXPECT_EQ(table[i], (c.keyboard ? 1000u : 2000u) + i) << "slot " << i;
            }
        }
    }
}

struct ErrorCase {
    const char* text;
    const char* message;
};

TEST_F(InputConfigTest, MalformedLinesNameTheirLineNumber) {
    const std::array<ErrorCase, 13> cases = {{
        {"Keyboard.cross = Space", "unknown input binding on line 1 of /cfg/input.ini"},
        {"keyboard.cross", "invalid input configuration line 1 of /cfg/input.ini"},
        {"keyboard.cross =", "invalid keyboard binding on line 1 of /cfg/input.ini"},
        {"keyboard.cross = Spacebar", "invalid keyboard binding on line 1 of /cfg/input.ini"},
        {"gamepad.cross = q", "invalid gamepad binding on line 1 of /cfg/input.ini"},
        {"gamepad.cross = -a", "invalid gamepad binding on line 1 of /cfg/input.ini"}, // only axes invert
        {"gamepad.cross =", "invalid gamepad binding on line 1 of /cfg/input.ini"},
        {"keyboard.left_x = A", "unknown input binding on line 1 of /cfg/input.ini"}, // sticks are gamepad-only
        {"= W", "unknown input binding on line 1 of /cfg/input.ini"},
        {"keyboard. cross = W", "unknown input binding on line 1 of /cfg/input.ini"},
        {"\n\n# one\n   \n\t\n# two # three\r\n\r\n#\nkeyboard.cross Space\n",
         "invalid input configuration line 9 of /cfg/input.ini"},
        {"keyboard.cross = Space\r\nkeyboard.circle = V\r\n\r\nmouse.left = X\r\n",
         "unknown input binding on line 4 of /cfg/input.ini"},
        {"keyboard.cross = Space\n\xEF\xBB\xBFkeyboard.circle = V\n",
         "unknown input binding on line 2 of /cfg/input.ini"},
    }};
    // The tables are not refilled between these cases, since only the message is compared.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errorOf(c.text), c.message);
    }
}

TEST_F(InputConfigTest, ValueWithNulByteNamesNothing) {
    // The length is given because a string built from the bare literal would end at the NUL and
    // leave a valid "keyboard.cross = Space". The 28 characters are 22 up to "Space", the NUL,
    // "junk" and the line end.
    const std::string text("keyboard.cross = Space\0junk\n", 28);
    EXPECT_EQ(errorOf(text), "invalid keyboard binding on line 1 of /cfg/input.ini");
    EXPECT_EQ(Vantr_KeyboardMapping[kCross], 1003u);
}

TEST_F(InputConfigTest, LaterLinesWinAndEarlierSlotsStayAfterAnError) {
    EXPECT_EQ(errorOf("keyboard.cross = Space\nkeyboard.cross = X\ngamepad.up = dpdown\nkeyboard.square = ???\n"
                      "keyboard.circle = V\n"),
              "invalid keyboard binding on line 4 of /cfg/input.ini");
    EXPECT_EQ(Vantr_KeyboardMapping[kCross], static_cast<std::uint32_t>(SDL_SCANCODE_X));
    EXPECT_EQ(Vantr_ControllerMapping[kUp], static_cast<std::uint32_t>(SDL_CONTROLLER_BUTTON_DPAD_DOWN));
    EXPECT_EQ(Vantr_KeyboardMapping[kSquare], 1000u); // the failing line wrote nothing
    EXPECT_EQ(Vantr_KeyboardMapping[kCircle], 1001u); // nor anything after it
}

TEST_F(InputConfigTest, EmbeddedDefaultFileGivesTheDocumentedBindings) {
    const auto* resource = brackenfold::platform::findEmbeddedResource(brackenfold::platform::kDefaultInputBindingsResource);
    ASSERT_NE(resource, nullptr);
    ASSERT_EQ(errorOf(std::string(resource->text())), "");
    // In Slot order, so the position of a code is the slot it must land in.
    const std::array<std::uint32_t, 16> keys = {
        SDL_SCANCODE_J, SDL_SCANCODE_E,      SDL_SCANCODE_K,     SDL_SCANCODE_SPACE,  SDL_SCANCODE_C,     SDL_SCANCODE_TAB,
        SDL_SCANCODE_F, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_LCTRL, SDL_SCANCODE_G,      SDL_SCANCODE_RETURN, SDL_SCANCODE_ESCAPE,
        SDL_SCANCODE_A, SDL_SCANCODE_D,      SDL_SCANCODE_W,     SDL_SCANCODE_S,
    };
    const std::array<std::uint32_t, 20> pad = {
        SDL_CONTROLLER_BUTTON_X, SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_Y, SDL_CONTROLLER_BUTTON_A,
        SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kAxis | SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_CONTROLLER_BUTTON_LEFTSTICK,
        SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kAxis | SDL_CONTROLLER_AXIS_TRIGGERRIGHT, SDL_CONTROLLER_BUTTON_RIGHTSTICK,
        SDL_CONTROLLER_BUTTON_START, SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_DPAD_LEFT,
        SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_DOWN,
        kAxis | SDL_CONTROLLER_AXIS_LEFTX, kAxis | SDL_CONTROLLER_AXIS_LEFTY, kAxis | SDL_CONTROLLER_AXIS_RIGHTX,
        kAxis | SDL_CONTROLLER_AXIS_RIGHTY,
    };
    // A slot the default file leaves out would show up here as 1000 + i, and in the gamepad table
    // as 2000 + i.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(Vantr_KeyboardMapping[i], keys[i]) << "keyboard slot " << i;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Vantr_ControllerMapping[i], pad[i]) << "gamepad slot " << i;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    brackenfold::test::writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Adds the temporary folder `dir` to the mapping fixture; the tests below still count on the fill
// values of its SetUp.
class InputConfigFileTest : public brackenfold::test::TempDirFixture<InputConfigTest> {};

TEST_F(InputConfigFileTest, MissingOrUnreadableFilePrintsOneLineWithTheReasonAndKeepsTheTables) {
    // A link to itself cannot be opened by anyone, whatever the privileges.
    std::filesystem::create_symlink("loop.ini", dir / "loop.ini");
    const struct {
        std::filesystem::path path;
        std::string line;
    } cases[] = {
        {dir / "absent.ini", "input config not found, using defaults: " + (dir / "absent.ini").string()},
        {dir, "input config is a folder, using defaults: " + dir.string()},
        {dir / "loop.ini", "input config cannot be opened, using defaults: " + (dir / "loop.ini").string() +
                               ": Too many levels of symbolic links"},
    };
    // None of these paths is an error to the caller: an exception from loadInputConfig would fail
    // the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        loadInputConfig(c.path);
        // Fetching the text also ends the capture, which must happen before the next round because
        // GoogleTest allows one stderr capture at a time.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line + "\n");
        for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(Vantr_KeyboardMapping[i], 1000 + i);
    }
    testing::internal::CaptureStderr();
    // An empty path is passed over silently, without even the "not found" line.
    loadInputConfig({});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(InputConfigFileTest, FileIsReadWhole) {
    // The last line has no line end and must still be applied. It also puts an axis on a button
    // slot, giving 0xC000 for the inverted left stick X.
    writeText(dir / "input.ini", ("# c\r\nkeyboard.cross = Tab\r\ngamepad.cross = -leftx"));
    loadInputConfig(dir / "input.ini");
    EXPECT_EQ(Vantr_KeyboardMapping[kCross], static_cast<std::uint32_t>(SDL_SCANCODE_TAB));
    EXPECT_EQ(Vantr_ControllerMapping[kCross], kAxis | kInverted | SDL_CONTROLLER_AXIS_LEFTX);
    writeText(dir / "bad.ini", ("\n\nkeyboard.cross = Tab\ngamepad.nothing = a\n"));
    EXPECT_THROW(
        {
            try {
                loadInputConfig(dir / "bad.ini");
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "unknown input binding on line 4 of " + (dir / "bad.ini").string());
                // Without passing the exception on, EXPECT_THROW would see none and fail.
                throw;
            }
        },
        std::runtime_error);
}

} // namespace
