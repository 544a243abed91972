/*
 * Takes over the game's camera in guest RAM, flies it from mouse, stick and key input, and hands
 * it back; it also reads the ledge trace and builds the caves for it. stepPhotoMode drives one
 * frame: it handles the toggle through enter or restore, calls update, then sets the freeze and
 * HUD flags in the hook context. FreeCamera keeps the flown position and angles next to the
 * steering words it saved, and restore needs those, so reset has to come after it.
 */
#include "brackenfold/game/FreeCamera.hpp"

#include <cmath>
#include <numbers>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::game {

namespace {

// Offsets in the game's camera object.
constexpr std::uint32_t kClass = 8;
constexpr std::uint32_t kPosition = 28;       // x, y, z
constexpr std::uint32_t kPositionCopyA = 124; // x, y, z
constexpr std::uint32_t kPositionCopyB = 204; // x, y, z
constexpr std::uint32_t kSavedWords = 300;    // three words
constexpr std::uint32_t kHalf368 = 368;
constexpr std::uint32_t kHalf370 = 370;
constexpr std::uint32_t kWord372 = 372;
constexpr std::uint32_t kAngles = 380; // pitch, yaw, third
constexpr std::uint32_t kDetached = 468;
constexpr std::uint32_t kWord472 = 472;

constexpr std::uint32_t kCameraLow = 0x80010000;
constexpr std::uint32_t kCameraHigh = 0x80200000;

constexpr double kMouseTurn = 20.0;
constexpr double kStickFull = 32767.0;

// Nearest integer, halves away from zero.
std::int64_t roundAway(double value) {
    // Casting NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and
    // values near the 64-bit limits saturate.
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    if (r <= -9.2e18) return INT64_MIN;
    if (r >= 9.2e18) return INT64_MAX;
    return static_cast<std::int64_t>(r);
}

double stickUnit(std::int16_t v) { return static_cast<double>(v) / kStickFull; }

} // namespace

// Reads into a local first, so out keeps its old value when one of the three reads fails.
bool readGuestVec3(psx::R3000Cpu& machine, std::uint32_t address, std::array<std::uint32_t, 3>& out) {
    std::array<std::uint32_t, 3> v{};
    for (std::uint32_t i = 0; i < 3; ++i) {
        if (!machine.read32(address + 4 * i, &v[i])) return false;
    }
    out = v;
    return true;
}

bool writeGuestVec3(psx::R3000Cpu& machine, std::uint32_t address, const std::array<std::uint32_t, 3>& values) {
    for (std::uint32_t i = 0; i < 3; ++i) {
        if (!machine.write32(address + 4 * i, values[i])) return false;
    }
    return true;
}

// Rounds first, then clamps: 2.5 becomes 3, -2.5 becomes -3 and 3e9 becomes 2,147,483,647.
std::int32_t roundCameraCoordinate(double value) {
    const std::int64_t r = roundAway(value);
    if (r < INT32_MIN) return INT32_MIN;
    if (r > INT32_MAX) return INT32_MAX;
    return static_cast<std::int32_t>(r);
}

// Reads the game's pointer afresh on each call. If it names another object, writing through
// camera_ could change memory that is no longer the camera.
bool FreeCamera::stillTheGamesCamera(psx::R3000Cpu& machine) const {
    std::uint32_t named = 0;
    return camera_ != 0 && machine.read32(kGameCameraPointer, &named) && named == camera_;
}

// Accepts the camera only if its pointer is in range, its class word matches and its detached word
// is 0. State is gathered in a local and copied over at the end, so a failure leaves this object
// as it was.
bool FreeCamera::enter(psx::R3000Cpu& machine) {
    std::uint32_t camera = 0, cls = 0, detached = 0;
    if (!machine.read32(kGameCameraPointer, &camera)) return false;
    if (camera < kCameraLow || camera >= kCameraHigh) return false;
    if (!machine.read32(camera + kClass, &cls) || cls != kGameCameraClass) return false;
    if (!machine.read32(camera + kDetached, &detached) || detached != 0) return false;

    FreeCamera taken;
    taken.camera_ = camera;
    std::array<std::uint32_t, 3> position{}, angles{};
    if (!machine.read16(camera + kHalf368, &taken.saved368_) || !machine.read16(camera + kHalf370, &taken.saved370_) ||
        !machine.read32(camera + kWord372, &taken.saved372_) || !machine.read32(camera + kWord472, &taken.saved472_) ||
        !readGuestVec3(machine, camera + kSavedWords, taken.saved300_) ||
        !readGuestVec3(machine, camera + kPosition, position) || !readGuestVec3(machine, camera + kAngles, angles)) {
        return false;
    }
    taken.x_ = static_cast<std::int32_t>(position[0]);
    taken.y_ = static_cast<std::int32_t>(position[1]);
    taken.z_ = static_cast<std::int32_t>(position[2]);
    taken.pitch_ = angles[0];
    taken.yaw_ = angles[1];
    taken.roll_ = angles[2];
    // Set before the writes below because restore does nothing for an inactive camera, and the
    // failure path depends on it.
    taken.active_ = 1;

    // The game stops steering the camera while these are clear.
    if (machine.write16(camera + kHalf368, 0) && machine.write16(camera + kHalf370, 0) &&
        machine.write32(camera + kWord472, taken.saved472_ & ~3u) && taken.writePosition(machine)) {
        *this = taken;
        return true;
    }
    (void)taken.restore(machine); // best effort; only while the camera is still the game's
    return false;
}

// Puts the same rounded position in three places of the camera object, then the angles. After a
// false return some of these words may already be written.
bool FreeCamera::writePosition(psx::R3000Cpu& machine) const {
    const std::array<std::uint32_t, 3> p = {static_cast<std::uint32_t>(roundCameraCoordinate(x_)),
                                            static_cast<std::uint32_t>(roundCameraCoordinate(y_)),
                                            static_cast<std::uint32_t>(roundCameraCoordinate(z_))};
    for (std::uint32_t copy : {kPosition, kPositionCopyA, kPositionCopyB}) {
        if (!writeGuestVec3(machine, camera_ + copy, p)) return false;
    }
    return writeGuestVec3(machine, camera_ + kAngles, {pitch_, yaw_, roll_});
}

// Puts back the saved words but not the position or angles. An inactive camera has nothing to
// restore and gives true; a camera the game no longer points to gives false with nothing written.
// The object stays active, so a caller that ends the flight must also call reset.
bool FreeCamera::restore(psx::R3000Cpu& machine) const {
    if (!active_) return true;
    if (!stillTheGamesCamera(machine)) return false;
    return machine.write16(camera_ + kHalf368, saved368_) && machine.write16(camera_ + kHalf370, saved370_) &&
           machine.write32(camera_ + kWord372, saved372_) && machine.write32(camera_ + kWord472, saved472_) &&
           writeGuestVec3(machine, camera_ + kSavedWords, saved300_);
}

int FreeCamera::update(psx::R3000Cpu& machine, const FreeCameraInput& input, std::uint32_t vblankRate,
                       bool inGameplay) {
    if (!active_) return kStillActive;
    auto end = [this] {
        reset();
        return kEnded;
    };
    if (!inGameplay) {
        (void)restore(machine);
        return end();
    }
    std::uint32_t cls = 0, detached = 0;
    std::uint16_t steering = 0;
    if (!stillTheGamesCamera(machine) || !machine.read32(camera_ + kClass, &cls) || cls != kGameCameraClass ||
        !machine.read32(camera_ + kDetached, &detached) || !machine.read16(camera_ + kHalf370, &steering)) {
        return end(); // not ours any more: nothing is written
    }
    if (detached != 0) {
        (void)restore(machine);
        return end();
    }
    // enter cleared this halfword, so a nonzero value means it was set again since. The saved
    // words are older than that and are not written back.
    if (steering != 0) return end();

    const double fps = vblankRate == 0 ? 60.0 : static_cast<double>(vblankRate);
    // Turn; angles wrap at 32 bits like the game's own.
    yaw_ += static_cast<std::uint32_t>(input.mouseX) * static_cast<std::uint32_t>(kMouseTurn);
    // Unsigned arithmetic handles negative input modulo 2^32: a mouseY of -3 gives -60, which
    // raises the pitch by 60.
    pitch_ -= static_cast<std::uint32_t>(input.mouseY) * static_cast<std::uint32_t>(kMouseTurn);
    // 65,536 units are a full turn, so a full stick makes half a turn per second, or 546 units per
    // frame at 60 Hz.
    yaw_ += static_cast<std::uint32_t>(roundAway(static_cast<double>(input.yawStick) / kStickFull * 32768.0 / fps));
    pitch_ -= static_cast<std::uint32_t>(roundAway(static_cast<double>(input.pitchStick) / kStickFull * 32768.0 / fps));

    // Move: the key and stick vector, never longer than 1.
    const auto key = [&](std::uint8_t bit) { return (input.flags & bit) ? 1.0 : 0.0; };
    double s = stickUnit(input.strafe) + key(FreeCameraInput::kRight) - key(FreeCameraInput::kLeft);
    double l = stickUnit(input.lift) + key(FreeCameraInput::kLiftPlus) - key(FreeCameraInput::kLiftMinus);
    double f = stickUnit(input.forward) + key(FreeCameraInput::kForward) - key(FreeCameraInput::kBack);
    const double n = std::sqrt(s * s + l * l + f * f);
    if (n > 0) {
        // Scaling only above 1 keeps a gentle stick slow. Forward and right together have length
        // 1.414 and become 0.707 each.
        if (n > 1) {
            s /= n;
            l /= n;
            f /= n;
        }
        // Pitch plays no part in the heading, so forward flight stays level. At yaw 0, forward
        // lowers z and right lowers x, by 50 units per frame at 60 Hz or 200 with the fast flag.
        const double h = static_cast<double>(yaw_ & 0xFFFF) * 2.0 * std::numbers::pi / 65536.0;
        const double v = ((input.flags & FreeCameraInput::kFast) ? 12000.0 : 3000.0) / fps;
        x_ -= (std::sin(h) * f + std::cos(h) * s) * v;
        y_ -= l * v;
        z_ -= (std::cos(h) * f - std::sin(h) * s) * v;
    }
    if (writePosition(machine)) return kStillActive;
    (void)restore(machine);
    return end();
}

// Compares the handler word of the current game state with the gameplay handler; a null state
// pointer or a failed read counts as unavailable.
bool photoModeAvailable(psx::R3000Cpu& machine) {
    std::uint32_t state = 0, handler = 0;
    return machine.read32(kGameStatePointer, &state) && state != 0 && machine.read32(state + 28, &handler) &&
           handler == kGameplayStateHandler;
}

std::uint8_t stepPhotoMode(psx::R3000Cpu& machine, PhotoModeState& state, HookContext& context, bool toggle,
                           bool freezeToggle, const FreeCameraInput& input, std::uint32_t vblankRate,
                           bool* available) {
    const bool canEnter = photoModeAvailable(machine);
    if (available != nullptr) *available = canEnter;
    std::uint8_t toast = 0;
    int result = 0; // 1 entered, 2 left, 3 unavailable or ended
    if (toggle) {
        if (state.camera.active()) {
            result = state.camera.restore(machine) ? 2 : 3;
            state.camera.reset();
        } else if (canEnter && state.camera.enter(machine)) {
            result = 1;
        } else {
            result = 3;
        }
    }
    // A camera entered just above gets its first update here, while one just left is inactive and
    // returns at once. A nonzero answer replaces the toggle's result.
    const int answer = state.camera.update(machine, input, vblankRate, canEnter);
    if (answer != 0) result = answer;
    if (result == 1) {
        state.frozen = true; // photo mode starts with the world held
    } else if (!state.camera.active()) {
        state.frozen = false;
    }
    // Runs after the defaults above, so a freeze toggle in the frame of entry releases the world
    // at once; the entry toast below still replaces this one.
    if (freezeToggle && state.camera.active()) {
        state.frozen = !state.frozen;
        toast = state.frozen ? 15 : 16;
    }
    const bool active = state.camera.active();
    context.simulationFrozen = active && state.frozen ? 1 : 0;
    context.hudHidden = active ? 1 : 0;
    if (result == 1) toast = 12;
    if (result == 2) toast = 13;
    if (result == 3) toast = 14;
    return toast;
}

// The camera is const here and stays active, so only the snapshot is returned to normal. A failed
// restore throws before the flags are cleared.
void normalizeFreeCameraForSave(const FreeCamera& camera, psx::R3000Cpu& snapshotMachine,
                                HookContext& snapshotContext) {
    if (camera.active() && !camera.restore(snapshotMachine)) {
        throw core::Error("unable to normalize free camera state");
    }
    snapshotContext.simulationFrozen = 0;
    snapshotContext.hudHidden = 0;
}

// ---------------------------------------------------------------------------
// Ledge trace

LedgeTraceRecord readLedgeTraceRecord(psx::R3000Cpu& machine) {
    std::array<std::uint32_t, 13> w{};
    for (std::uint32_t i = 0; i < w.size(); ++i) {
        // One failed read discards the whole record; valid is set only after all 13 words have
        // arrived.
        if (!machine.read32(kLedgeTraceRecordAddress + 4 * i, &w[i])) return {};
    }
    LedgeTraceRecord r;
    r.ledgeChecks = w[0];
    r.lastVerdict = w[1];
    r.contactY = w[2];
    r.letGoFromLatch = w[3];
    r.letGoFromTicket = w[4];
    r.facingDot = w[5];
    r.normal = {w[6], w[7], w[8]};
    r.facing = {w[9], w[10]};
    r.humanoidState = w[11];
    r.humanoidWord104 = w[12];
    r.valid = true;
    return r;
}

// Joins the names of the set bits in table order, such as "BOX|FACING". Bits outside the table are
// ignored, so on their own they give "none".
std::string formatLedgeVerdict(std::uint32_t bits) {
    static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
        {kLedgeVerdictBox, "BOX"},
        {kLedgeVerdictFacing, "FACING"},
        {kLedgeVerdictHandband, "HANDBAND"},
        {kLedgeVerdictClearance, "CLEARANCE"},
        {kLedgeVerdictAccepted, "ACCEPTED"},
    };
    std::string text;
    for (const auto& [bit, name] : kNames) {
        if ((bits & bit) == 0) continue;
        if (!text.empty()) text += '|';
        text += name;
    }
    return text.empty() ? "none" : text;
}

// Checks each site by applying its cave, so the machine passed in is changed. Each site is a
// transaction of its own, and the first that fails throws with its name.
void checkLedgeTraceFingerprints(psx::R3000Cpu& machine, std::span<const CavePatchSite> sites) {
    for (const CavePatchSite& site : sites) {
        if (!applyCavePatch(machine, site)) {
            throw core::Error("--ledge-trace refused: " + std::string(site.name) + " did not match its fingerprint");
        }
    }
}

// Each cave carries its displaced word from words, and the same value becomes the site's
// originalWord below, so the word checked in RAM is the one the cave runs.
LedgeTraceCaves::LedgeTraceCaves(const LedgeDisplacedWords& words)
    : verdict_{0x000218C0, 0x00051080, 0x00621825, 0x00111040, 0x00621825, 0x00721825, 0x00041100, 0x00621825,
               0x3C018000, 0xAC233904, 0xAC263908, 0x8C233900, 0x00000000, 0x24630001, 0xAC233900, words.verdict},
      latch_{0x3C018000, 0x8C23390C, 0x00000000, 0x24630001, 0xAC23390C, words.letGoLatch, 0x00000000},
      ticket_{0x3C018000, 0x8C233910, 0x00000000, 0x24630001, 0xAC233910, words.letGoTicket, 0x00000000},
      humanoid_{0x3C018000, 0x8CE20164, 0x8CE30068, 0xAC22392C, 0xAC233930, words.humanoid},
      facing_{0x3C018000, 0xAC223914, 0x8E220000, 0x8E230004, 0xAC223918, 0xAC23391C, 0x8E220008,
              0x8FA30010, 0xAC223920, 0xAC233924, 0x8FA20018, 0x00000000, 0xAC223928, words.facing} {
    // The entries point into this object's arrays, so they are usable only while it lives. Caves
    // must not overlap, and each takes two words beyond its code: the facing cave at 0x80003AC0
    // has 14 code words and ends at 0x80003B00, exactly where the humanoid cave begins.
    sites_ = {{
        {"ledge_check_verdict", 0x8007C010, words.verdict, 0x80003940, 0x8007C014, verdict_.data(), verdict_.size()},
        {"ledge_letgo_from_latch", 0x80033788, words.letGoLatch, 0x800039C0, 0x80033790, latch_.data(), latch_.size()},
        {"ledge_letgo_from_ticket", 0x8007C648, words.letGoTicket, 0x80003A00, 0x8007C650, ticket_.data(),
         ticket_.size()},
        {"ledge_humanoid_state", 0x8007BE90, words.humanoid, 0x80003B00, 0x8007BE98, humanoid_.data(),
         humanoid_.size()},
        {"ledge_facing_inputs", 0x8007BF7C, words.facing, 0x80003AC0, 0x8007BF84, facing_.data(), facing_.size()},
    }};
}

} // namespace brackenfold::game
