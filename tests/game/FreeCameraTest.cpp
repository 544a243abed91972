// The free camera on a machine whose RAM holds a camera object laid out as the
// game's: entering, flying, giving back; photo mode's vertical-blank step and
// the hook-context flags; the ledge-trace record and verdict text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/game/FreeCamera.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace {

using brackenfold::game::FreeCamera;
using brackenfold::game::FreeCameraInput;
using brackenfold::game::HookContext;
using brackenfold::psx::R3000Cpu;

// The camera and the state object lie 0x1000 bytes apart in the 2 MiB of RAM. The highest camera
// field the tests touch is the word at +472, so the two objects do not overlap.
constexpr std::uint32_t kCamera = 0x80100000;
constexpr std::uint32_t kState = 0x80101000;

// The check is an EXPECT because ASSERT_* returns without a value and so compiles only in a void
// function. A failed read is reported and the test goes on with whatever v holds.
std::uint32_t word(R3000Cpu& cpu, std::uint32_t a) {
    std::uint32_t v = 0;
    EXPECT_TRUE(cpu.read32(a, &v));
    return v;
}
std::uint16_t half(R3000Cpu& cpu, std::uint32_t a) {
    std::uint16_t v = 0;
    EXPECT_TRUE(cpu.read16(a, &v));
    return v;
}

// A camera object at kCamera named at 0x800DD734, the game in gameplay.
struct CameraRig {
    R3000Cpu cpu;
    CameraRig() {
        cpu.write32(0x800DD734, kCamera);
        // FreeCamera::enter refuses an object without this class word. The detached word at +468
        // is not written here, so a test that wants the game to take the camera back sets it
        // itself.
        cpu.write32(kCamera + 8, 0x800CCCB8);
        cpu.write32(kCamera + 28, 1000);
        // Positions are signed words: -2000 is stored as 0xFFFFF830. Read without its sign it
        // would come back as 4294965296, so the negative y catches a missing conversion.
        cpu.write32(kCamera + 32, static_cast<std::uint32_t>(-2000));
        cpu.write32(kCamera + 36, 3000);
        // The words at +380 and +384 are pitch and yaw. Pitch starts at 0x11, so a turn has to be
        // measured from there, and yaw 0 makes forward run straight along z.
        cpu.write32(kCamera + 380, 0x11);
        cpu.write32(kCamera + 384, 0);
        cpu.write32(kCamera + 388, 0x33);
        // The seven fields from here to +308 are the ones a flight borrows and must give back.
        // Each holds its own pattern, so a value restored to the wrong offset fails in
        // expectSavedFieldsBack.
        cpu.write16(kCamera + 368, 0x1234);
        cpu.write16(kCamera + 370, 0x5678);
        cpu.write32(kCamera + 372, 0xCAFE0001);
        // The last digit 7 has both of its low bits set, which makes their clearing on entry
        // visible: binary 111 becomes 100, so the word reads 0xABCD0004.
        cpu.write32(kCamera + 472, 0xABCD0007);
        cpu.write32(kCamera + 300, 0xA);
        cpu.write32(kCamera + 304, 0xB);
        cpu.write32(kCamera + 308, 0xC);
        // stepPhotoMode finds out through this pointer and the word at +28 whether the game is in
        // gameplay. The tests of FreeCamera::update pass that answer as an argument instead.
        cpu.write32(0x800DD668, kState);
        cpu.write32(kState + 28, 0x80029C6C);
    }
    std::int32_t pos(std::uint32_t offset) { return static_cast<std::int32_t>(word(cpu, kCamera + offset)); }
    // The expected values repeat the constructor's constants, so the two lists have to be changed
    // together.
    void expectSavedFieldsBack() {
        EXPECT_EQ(half(cpu, kCamera + 368), 0x1234);
        EXPECT_EQ(half(cpu, kCamera + 370), 0x5678);
        EXPECT_EQ(word(cpu, kCamera + 372), 0xCAFE0001u);
        EXPECT_EQ(word(cpu, kCamera + 472), 0xABCD0007u);
        EXPECT_EQ(word(cpu, kCamera + 300), 0xAu);
        EXPECT_EQ(word(cpu, kCamera + 304), 0xBu);
        EXPECT_EQ(word(cpu, kCamera + 308), 0xCu);
    }
};

TEST(FreeCamera, WritePositionRoundsHalvesAwayFromZeroAndClamps) {
    struct Case {
        double in;
        std::int32_t out;
    };
    // The row 2.5 gives 3, where rounding halves to even would give 2. 2147483647.5 rounds to
    // 2147483648, one more than an int32 holds, and so clamps. Limits and NaN must be settled
    // before the conversion, because C++ leaves converting an out-of-range double to an integer
    // undefined.
    const Case cases[] = {
        {0.5, 1},
        {-0.5, -1},
        {1.49, 1},
        {-1.5, -2},
        {2.5, 3},
        {-2147483648.4, std::numeric_limits<std::int32_t>::min()},
        {-1e12, std::numeric_limits<std::int32_t>::min()},
        {2147483647.4, std::numeric_limits<std::int32_t>::max()},
        {2147483647.5, std::numeric_limits<std::int32_t>::max()},
        {1e300, std::numeric_limits<std::int32_t>::max()},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(brackenfold::game::roundCameraCoordinate(c.in), c.out) << c.in;
        CameraRig rig;
        FreeCamera cam;
        ASSERT_TRUE(cam.enter(rig.cpu));
        // y gets the negated input but is not compared below, since its result is not simply -out:
        // for -1e12 it clamps to 2147483647, while negating the minimum would overflow.
        cam.setPosition(c.in, -c.in, c.in);
        ASSERT_TRUE(cam.writePosition(rig.cpu));
        // All three copies of the position.
        for (std::uint32_t base : {28u, 124u, 204u}) {
            // Each copy holds x, y and z in consecutive words, so base is x and base + 8 is z.
            EXPECT_EQ(rig.pos(base), c.out) << c.in << " at +" << base;
            EXPECT_EQ(rig.pos(base + 8), c.out) << c.in << " at +" << base + 8;
        }
        // Writing the position must leave these two angle words alone.
        EXPECT_EQ(rig.pos(380), 0x11);
        EXPECT_EQ(rig.pos(388), 0x33);
    }
}

TEST(FreeCamera, QualificationTable) {
    struct Case {
        const char* what;
        std::uint32_t address;
        std::uint32_t cls;
        std::uint32_t detached;
        bool qualifies;
    };
    const Case cases[] = {
        {"the game's camera", kCamera, 0x800CCCB8, 0, true},
        {"lowest address", 0x80010000, 0x800CCCB8, 0, true},
        {"below the game's heap", 0x8000FFF0, 0x800CCCB8, 0, false},
        {"past RAM", 0x80200000, 0x800CCCB8, 0, false},
        {"null", 0, 0x800CCCB8, 0, false},
        {"another class", kCamera, 0x800CCCBC, 0, false},
        {"detached", kCamera, 0x800CCCB8, 1, false},
    };
    for (const Case& c : cases) {
        R3000Cpu cpu;
        cpu.write32(0x800DD734, c.address);
        // Only addresses inside RAM can be given an object. The row at 0x8000FFF0 gets one with
        // the right class and no detached mark, so nothing but its address can make enter refuse
        // it.
        if (c.address >= 0x80000000 && c.address < 0x80200000) {
            cpu.write32(c.address + 8, c.cls);
            cpu.write32(c.address + 468, c.detached);
            // Entering clears this halfword, so a marker that is still 0x77 after a refusal shows
            // that the checks came before that write.
            cpu.write16(c.address + 368, 0x77);
        }
        FreeCamera cam;
        EXPECT_EQ(cam.enter(cpu), c.qualifies) << c.what;
        EXPECT_EQ(cam.active(), c.qualifies) << c.what;
        if (!c.qualifies) {
            EXPECT_EQ(cam.cameraAddress(), 0u) << c.what;
            if (c.address >= 0x80010000 && c.address < 0x80200000) {
                EXPECT_EQ(half(cpu, c.address + 368), 0x77) << c.what << ": nothing written";
            }
        }
    }
}

TEST(FreeCamera, EnterTakesTheCameraAndRestoreGivesItBack) {
    CameraRig rig;
    FreeCamera cam;
    ASSERT_TRUE(cam.enter(rig.cpu));
    EXPECT_EQ(cam.x(), 1000.0);
    EXPECT_EQ(cam.y(), -2000.0);
    EXPECT_EQ(cam.z(), 3000.0);
    // Both halfwords are held at 0 during the flight. update relies on this: a nonzero +370 later
    // means that the game is steering again.
    EXPECT_EQ(half(rig.cpu, kCamera + 368), 0);
    EXPECT_EQ(half(rig.cpu, kCamera + 370), 0);
    EXPECT_EQ(word(rig.cpu, kCamera + 472), 0xABCD0004u); // low two bits cleared
    // The rig wrote only the position at +28. These two words, x of the copy at +124 and y of the
    // copy at +204, are filled by enter.
    EXPECT_EQ(rig.pos(124), 1000);
    EXPECT_EQ(rig.pos(208), -2000);
    ASSERT_TRUE(cam.restore(rig.cpu));
    rig.expectSavedFieldsBack();

    // Another camera named at the pointer: nothing is written back.
    ASSERT_TRUE(cam.enter(rig.cpu));
    // restore compares the pointer with the address it took. With another camera named there it
    // returns false and keeps its saved values, so +368 stays 0 instead of going back to 0x1234.
    rig.cpu.write32(0x800DD734, kCamera + 0x400);
    EXPECT_FALSE(cam.restore(rig.cpu));
    EXPECT_EQ(half(rig.cpu, kCamera + 368), 0);
    EXPECT_TRUE(cam.active()); // the state stays as it was
    EXPECT_TRUE(FreeCamera{}.restore(rig.cpu)); // inactive: nothing to do
}

// Sets only the key flags; sticks and mouse keep the defaults of FreeCameraInput.
FreeCameraInput keys(std::uint8_t flags) {
    FreeCameraInput in;
    in.flags = flags;
    return in;
}

TEST(FreeCamera, UpdateTurnsAndMovesAsTheInputSays) {
    struct Case {
        const char* what;
        FreeCameraInput input;
        // The rate is the number of steps in a second, and turns and moves scale with its inverse.
        // A full stick turns 546 a step at 60 Hz and 1092 at 30 Hz, 32760 a second either way, or
        // about half of the 65536 units in a full turn.
        std::uint32_t rate;
        std::int32_t dyaw, dpitch;
        double dx, dy, dz; // with yaw 0: x -= s*v, z -= f*v
    };
    FreeCameraInput mouse;
    mouse.mouseX = 10;
    // Mouse motion counts 20 units for each step of the mouse, with the vertical axis inverted: -3
    // gives a pitch change of +60. The right stick's pitch is inverted in the same way.
    mouse.mouseY = -3;
    FreeCameraInput rightStick;
    rightStick.yawStick = 32767;
    rightStick.pitchStick = -32767;
    FreeCameraInput halfStick;
    halfStick.forward = 16384;
    // Normal speed is 3000 units a second, so 50 a step at 60 Hz. Two keys at right angles share
    // that length: 50 / sqrt(2) is about 35.36 on each axis, not 50 on both.
    const double diag = 3000.0 / 60 / std::sqrt(2.0);
    const Case cases[] = {
        {"mouse +10 turns 200", mouse, 60, 200, 60, 0, 0, 0},
        {"full right stick at 60 Hz", rightStick, 60, 546, 546, 0, 0, 0},
        {"full right stick at 30 Hz", rightStick, 30, 1092, 1092, 0, 0, 0},
        {"rate 0 taken as 60", rightStick, 0, 546, 546, 0, 0, 0},
        {"forward", keys(FreeCameraInput::kForward), 60, 0, 0, 0, 0, -50},
        {"back", keys(FreeCameraInput::kBack), 60, 0, 0, 0, 0, 50},
        {"fast forward: 200 a blank", keys(FreeCameraInput::kForward | FreeCameraInput::kFast), 60, 0, 0, 0, 0,
         -200},
        {"forward and right normalised", keys(FreeCameraInput::kForward | FreeCameraInput::kRight), 60, 0, 0, -diag,
         0, -diag},
        {"lift plus", keys(FreeCameraInput::kLiftPlus), 60, 0, 0, 0, -50, 0},
        {"half stick, half speed", halfStick, 60, 0, 0, 0, 0, -50.0 * 16384 / 32767},
        {"opposite keys cancel", keys(FreeCameraInput::kLeft | FreeCameraInput::kRight), 60, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A new rig for each row keeps the start at yaw 0 and pitch 0x11, so no row depends on the
        // one before.
        CameraRig rig;
        FreeCamera cam;
        ASSERT_TRUE(cam.enter(rig.cpu));
        const double x = cam.x(), y = cam.y(), z = cam.z();
        EXPECT_EQ(cam.update(rig.cpu, c.input, c.rate, true), 0) << c.what;
        EXPECT_EQ(static_cast<std::int32_t>(cam.yaw()), c.dyaw) << c.what;
        EXPECT_EQ(static_cast<std::int32_t>(cam.pitch() - 0x11), c.dpitch) << c.what;
        // The camera keeps its position as doubles and rounds only what it writes to the guest. In
        // the diagonal row z becomes about 2964.64 here while the guest word reads 2965; storing
        // the rounded value back would lose fractions at each step.
        EXPECT_NEAR(cam.x() - x, c.dx, 1e-9) << c.what;
        EXPECT_NEAR(cam.y() - y, c.dy, 1e-9) << c.what;
        EXPECT_NEAR(cam.z() - z, c.dz, 1e-9) << c.what;
        // The guest sees the rounded position and the new angles.
        EXPECT_EQ(rig.pos(36), brackenfold::game::roundCameraCoordinate(cam.z())) << c.what;
        EXPECT_EQ(rig.pos(212), brackenfold::game::roundCameraCoordinate(cam.z())) << c.what;
        EXPECT_EQ(word(rig.cpu, kCamera + 384), cam.yaw()) << c.what;
    }
}

TEST(FreeCamera, HeadingTurnsTheMotion) {
    CameraRig rig;
    rig.cpu.write32(kCamera + 384, 0x10000 + 16384); // a quarter turn; only the low 16 bits are the heading
    FreeCamera cam;
    ASSERT_TRUE(cam.enter(rig.cpu));
    ASSERT_EQ(cam.update(rig.cpu, keys(FreeCameraInput::kForward), 60, true), 0);
    // 16384 of 65536 is 90 degrees, where the sine is 1 and the cosine 0, so the whole 50 units go
    // to x and z stays. The tolerance covers the cosine not being exactly 0 in floating point.
    EXPECT_NEAR(cam.x(), 1000.0 - 50.0, 1e-9);
    EXPECT_NEAR(cam.z(), 3000.0, 1e-9);
}

TEST(FreeCamera, UpdateEndsWhenTheGameTakesTheCameraBack) {
    {
        // +468 set: fields back, ended.
        CameraRig rig;
        FreeCamera cam;
        ASSERT_TRUE(cam.enter(rig.cpu));
        // The pointer still names the object that was taken, so update can write the saved fields
        // back before it ends with 3.
        rig.cpu.write32(kCamera + 468, 1);
        EXPECT_EQ(cam.update(rig.cpu, {}, 60, true), 3);
        EXPECT_FALSE(cam.active());
        EXPECT_EQ(cam.cameraAddress(), 0u);
        rig.expectSavedFieldsBack();
    }
    {
        // The game left gameplay: fields back, ended.
        CameraRig rig;
        FreeCamera cam;
        ASSERT_TRUE(cam.enter(rig.cpu));
        EXPECT_EQ(cam.update(rig.cpu, {}, 60, false), 3);
        rig.expectSavedFieldsBack();
    }
    {
        // +370 steered again by the game: ended without writing.
        CameraRig rig;
        FreeCamera cam;
        ASSERT_TRUE(cam.enter(rig.cpu));
        // Entering left +370 at 0, so a 9 can only come from the game. Writing the saved fields
        // now would destroy its new value, so +368 stays 0 and the forward key does not move z
        // from 3000 to 2950.
        rig.cpu.write16(kCamera + 370, 9);
        EXPECT_EQ(cam.update(rig.cpu, keys(FreeCameraInput::kForward), 60, true), 3);
        EXPECT_EQ(half(rig.cpu, kCamera + 368), 0);
        EXPECT_EQ(rig.pos(36), 3000);
    }
    {
        // Another camera: ended, the old object untouched.
        CameraRig rig;
        FreeCamera cam;
        ASSERT_TRUE(cam.enter(rig.cpu));
        rig.cpu.write32(0x800DD734, 0x80180000);
        EXPECT_EQ(cam.update(rig.cpu, keys(FreeCameraInput::kForward), 60, true), 3);
        EXPECT_EQ(half(rig.cpu, kCamera + 368), 0);
        EXPECT_EQ(rig.pos(36), 3000);
    }
    // An inactive camera returns 0, the same answer as an ordinary step in flight, even on a
    // machine with no camera object.
    FreeCamera idle;
    R3000Cpu cpu;
    EXPECT_EQ(idle.update(cpu, keys(FreeCameraInput::kForward), 60, true), 0);
}

TEST(PhotoMode, StepSetsTheHookContextFlagsAndToasts) {
    CameraRig rig;
    // The photo state and the context carry over from step to step, so the order of the calls
    // below matters. The two bools ask for photo mode on or off and for the freeze toggle. The
    // results are 12 entered, 13 left, 14 unavailable or ended, 15 frozen, 16 running and 0
    // nothing to show.
    brackenfold::game::PhotoModeState photo;
    HookContext ctx;
    bool available = false;
    // Freeze toggle while off: ignored, no toast.
    EXPECT_EQ(stepPhotoMode(rig.cpu, photo, ctx, false, true, {}, 60, &available), 0);
    EXPECT_TRUE(available);
    EXPECT_EQ(ctx.simulationFrozen, 0);
    // Enter: frozen, HUD hidden.
    EXPECT_EQ(stepPhotoMode(rig.cpu, photo, ctx, true, false, {}, 60), 12);
    EXPECT_EQ(ctx.simulationFrozen, 1);
    EXPECT_EQ(ctx.hudHidden, 1);
    // Freeze toggle: running, HUD still hidden.
    EXPECT_EQ(stepPhotoMode(rig.cpu, photo, ctx, false, true, {}, 60), 16);
    EXPECT_EQ(ctx.simulationFrozen, 0);
    EXPECT_EQ(ctx.hudHidden, 1);
    EXPECT_EQ(stepPhotoMode(rig.cpu, photo, ctx, false, true, {}, 60), 15);
    EXPECT_EQ(ctx.simulationFrozen, 1);
    // Leave: camera back, flags clear.
    EXPECT_EQ(stepPhotoMode(rig.cpu, photo, ctx, true, false, {}, 60), 13);
    EXPECT_EQ(ctx.simulationFrozen, 0);
    EXPECT_EQ(ctx.hudHidden, 0);
    EXPECT_FALSE(photo.frozen);
    rig.expectSavedFieldsBack();

    // Not in gameplay: unavailable.
    rig.cpu.write32(kState + 28, 0x80029EF8);
    EXPECT_EQ(stepPhotoMode(rig.cpu, photo, ctx, true, false, {}, 60, &available), 14);
    EXPECT_FALSE(available);
    EXPECT_FALSE(photo.camera.active());
    // In gameplay again, entered; then the game leaves gameplay: ended, 14.
    rig.cpu.write32(kState + 28, 0x80029C6C);
    EXPECT_EQ(stepPhotoMode(rig.cpu, photo, ctx, true, false, {}, 60), 12);
    rig.cpu.write32(kState + 28, 0x80029EF8);
    // No key is pressed here: the step notices by itself that gameplay ended, gives the camera
    // back and clears both flags, so the game is not left frozen or without its HUD.
    EXPECT_EQ(stepPhotoMode(rig.cpu, photo, ctx, false, false, {}, 60), 14);
    EXPECT_EQ(ctx.hudHidden, 0);
    EXPECT_EQ(ctx.simulationFrozen, 0);
    rig.expectSavedFieldsBack();
}

TEST(PhotoMode, QuickSaveNormalisationGivesTheCameraBackInTheSnapshot) {
    CameraRig rig;
    FreeCamera cam;
    ASSERT_TRUE(cam.enter(rig.cpu));
    HookContext ctx;
    ctx.simulationFrozen = ctx.hudHidden = 1;
    // A value outside the photo mode flags, to show that normalising clears those two and does not
    // reset the whole context.
    ctx.frameCounter = 7;
    brackenfold::game::normalizeFreeCameraForSave(cam, rig.cpu, ctx);
    rig.expectSavedFieldsBack();
    EXPECT_EQ(ctx.simulationFrozen, 0);
    EXPECT_EQ(ctx.hudHidden, 0);
    EXPECT_EQ(ctx.frameCounter, 7u);
    EXPECT_TRUE(cam.active()); // the live session keeps flying

    // The camera is active but the pointer names another object, so its fields cannot be given
    // back. The call throws, so a state with the camera still taken does not pass as normalised.
    rig.cpu.write32(0x800DD734, 0x80180000);
    try {
        brackenfold::game::normalizeFreeCameraForSave(cam, rig.cpu, ctx);
        ADD_FAILURE() << "no error";
    } catch (const brackenfold::core::Error& e) {
        EXPECT_STREQ(e.what(), "unable to normalize free camera state");
    }
    HookContext idle;
    // The pointer still names the other camera, so this call would throw if it did not look first
    // at whether the camera is active.
    brackenfold::game::normalizeFreeCameraForSave(FreeCamera{}, rig.cpu, idle); // inactive: nothing to do
}

TEST(LedgeTrace, VerdictFormatting) {
    // The bits are BOX 1, FACING 2, HANDBAND 4, CLEARANCE 8 and ACCEPTED 16, so 5 is BOX and
    // HANDBAND. Higher bits are ignored: 64 gives none, and 0xFFFFFFE2 has only the 2 set in its
    // low five bits.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "none"},
        {1, "BOX"},
        {5, "BOX|HANDBAND"},
        {16, "ACCEPTED"},
        {31, "BOX|FACING|HANDBAND|CLEARANCE|ACCEPTED"},
        {64, "none"},
        {0xFFFFFFE2, "FACING"},
    };
    for (const auto& [bits, text] : cases) EXPECT_EQ(brackenfold::game::formatLedgeVerdict(bits), text) << bits;
}

TEST(LedgeTrace, RecordReadsThirteenWordsInAddressOrder) {
    R3000Cpu cpu;
    // Word i holds 100 + i, so a field read from the wrong place shows which word it took. The
    // normal starts at word 6, address 0x80003918, and therefore expects 106.
    for (std::uint32_t i = 0; i < 13; ++i) cpu.write32(0x80003900 + 4 * i, 100 + i);
    const auto r = brackenfold::game::readLedgeTraceRecord(cpu);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.ledgeChecks, 100u);
    EXPECT_EQ(r.lastVerdict, 101u);
    EXPECT_EQ(r.contactY, 102u);
    EXPECT_EQ(r.letGoFromLatch, 103u);
    EXPECT_EQ(r.letGoFromTicket, 104u);
    EXPECT_EQ(r.facingDot, 105u);
    EXPECT_EQ(r.normal, (std::array<std::uint32_t, 3>{106, 107, 108}));
    EXPECT_EQ(r.facing, (std::array<std::uint32_t, 2>{109, 110}));
    EXPECT_EQ(r.humanoidState, 111u);
    EXPECT_EQ(r.humanoidWord104, 112u);
}

} // namespace
