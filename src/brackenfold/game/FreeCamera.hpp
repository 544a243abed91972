#pragma once

// Photo mode's free camera. The host takes over the game's own camera object
// in guest RAM, flies it from the mouse, keys and sticks once per vertical
// blank, and gives it back exactly as it found it. The photo-mode hooks read
// the HookContext flags set here to hold the world still and hide the HUD.
// The ledge-trace caves record the game's ledge-grab decisions into guest RAM
// for the "--ledge-trace" report.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "brackenfold/game/CodePatches.hpp"
#include "brackenfold/game/FreeCameraInput.hpp"

namespace brackenfold::psx {
class R3000Cpu;
}

namespace brackenfold::game {

struct HookContext;

// The word naming the game's camera object, and the class word a camera has.
inline constexpr std::uint32_t kGameCameraPointer = 0x800DD734;
inline constexpr std::uint32_t kGameCameraClass = 0x800CCCB8;
// The game's state object and the handler of its gameplay state.
inline constexpr std::uint32_t kGameStatePointer = 0x800DD668;
inline constexpr std::uint32_t kGameplayStateHandler = 0x80029C6C;

bool readGuestVec3(psx::R3000Cpu& machine, std::uint32_t address, std::array<std::uint32_t, 3>& out);
bool writeGuestVec3(psx::R3000Cpu& machine, std::uint32_t address, const std::array<std::uint32_t, 3>& values);

class FreeCamera {
public:
    // update's answers.
    static constexpr int kStillActive = 0;
    static constexpr int kEnded = 3;

    // Takes over the camera named at 0x800DD734 when it qualifies; false and
    // nothing changed otherwise.
    bool enter(psx::R3000Cpu& machine);
    // Once per vertical blank; rate 0 is taken as 60.
    int update(psx::R3000Cpu& machine, const FreeCameraInput& input, std::uint32_t vblankRate, bool inGameplay);
    // Writes the saved fields back while the camera is still the game's;
    // true when inactive. The state stays as it was.
    bool restore(psx::R3000Cpu& machine) const;
    // Rounded position into the three copies, then the angles.
    bool writePosition(psx::R3000Cpu& machine) const;
    // Forgets everything (inactive).
    void reset() { *this = FreeCamera{}; }

    bool active() const { return active_ != 0; }
    std::uint32_t cameraAddress() const { return camera_; }
    double x() const { return x_; }
    double y() const { return y_; }
    double z() const { return z_; }
    std::uint32_t pitch() const { return pitch_; }
    std::uint32_t yaw() const { return yaw_; }
    std::uint32_t roll() const { return roll_; }
    // For tests and callers that place the camera directly.
    void setPosition(double x, double y, double z) { x_ = x, y_ = y, z_ = z; }

private:
    bool stillTheGamesCamera(psx::R3000Cpu& machine) const;

    std::uint16_t saved368_ = 0;
    std::uint16_t saved370_ = 0;
    std::uint32_t saved372_ = 0;
    std::uint32_t saved472_ = 0;
    std::array<std::uint32_t, 3> saved300_{};
    std::uint32_t camera_ = 0;
    double x_ = 0, y_ = 0, z_ = 0;
    std::uint32_t pitch_ = 0, yaw_ = 0, roll_ = 0;
    std::uint8_t active_ = 0;
};

// The guest coordinate a position double becomes: nearest integer, halves
// away from zero, clamped to the signed 32-bit range.
std::int32_t roundCameraCoordinate(double value);

// True when the game's state object runs its gameplay handler.
bool photoModeAvailable(psx::R3000Cpu& machine);

// Photo-mode state as the host-request step keeps it between vertical blanks.
struct PhotoModeState {
    FreeCamera camera;
    bool frozen = false; // the world is held still
};

// One vertical blank of photo mode: availability, the toggle, the camera's
// motion, the freeze toggle and the hook-context flags. Answers the toast code
// (12 entered, 13 left, 14 unavailable or ended, 15 frozen, 16 running; 0
// none) and stores whether photo mode may be entered in *available.
std::uint8_t stepPhotoMode(psx::R3000Cpu& machine, PhotoModeState& state, HookContext& context, bool toggle,
                           bool freezeToggle, const FreeCameraInput& input, std::uint32_t vblankRate,
                           bool* available = nullptr);

// Before a snapshot of machine is written: an active camera is given back in
// that machine's RAM and the photo flags of its hook context are cleared, so a
// saved state never holds the free camera. Throws core::Error "unable to
// normalize free camera state" when the camera cannot be given back.
void normalizeFreeCameraForSave(const FreeCamera& camera, psx::R3000Cpu& snapshotMachine,
                                HookContext& snapshotContext);

// --- Ledge trace ------------------------------------------------------------

inline constexpr std::uint32_t kLedgeTraceRecordAddress = 0x80003900;

struct LedgeTraceRecord {
    std::uint32_t ledgeChecks = 0;
    std::uint32_t lastVerdict = 0;
    std::uint32_t contactY = 0;
    std::uint32_t letGoFromLatch = 0;
    std::uint32_t letGoFromTicket = 0;
    std::uint32_t facingDot = 0;
    std::array<std::uint32_t, 3> normal{};
    std::array<std::uint32_t, 2> facing{};
    std::uint32_t humanoidState = 0;
    std::uint32_t humanoidWord104 = 0;
    bool valid = false;
};

// Verdict bits.
inline constexpr std::uint32_t kLedgeVerdictBox = 1;
inline constexpr std::uint32_t kLedgeVerdictFacing = 2;
inline constexpr std::uint32_t kLedgeVerdictHandband = 4;
inline constexpr std::uint32_t kLedgeVerdictClearance = 8;
inline constexpr std::uint32_t kLedgeVerdictAccepted = 16;

LedgeTraceRecord readLedgeTraceRecord(psx::R3000Cpu& machine);
std::string formatLedgeVerdict(std::uint32_t bits);

// The game's words at the five cave sites, from the supported executable;
// each is performed in its cave.
struct LedgeDisplacedWords {
    std::uint32_t verdict = 0;     // 0x8007C010
    std::uint32_t letGoLatch = 0;  // 0x80033788
    std::uint32_t letGoTicket = 0; // 0x8007C648
    std::uint32_t humanoid = 0;    // 0x8007BE90
    std::uint32_t facing = 0;      // 0x8007BF7C
};

// The cave sites; the returned sites point into storage owned by the object,
// which must outlive them.
class LedgeTraceCaves {
public:
    explicit LedgeTraceCaves(const LedgeDisplacedWords& words);
    LedgeTraceCaves(const LedgeTraceCaves&) = delete; // the sites point into this object
    LedgeTraceCaves& operator=(const LedgeTraceCaves&) = delete;
    // ledge_check_verdict, ledge_letgo_from_latch, ledge_letgo_from_ticket.
    std::span<const CavePatchSite> ledgeVerdictCaveSites() const { return {sites_.data(), 3}; }
    // ledge_humanoid_state, ledge_facing_inputs.
    std::span<const CavePatchSite> ledgeInputCaveSites() const { return {sites_.data() + 3, 2}; }

private:
    std::array<std::uint32_t, 16> verdict_{};
    std::array<std::uint32_t, 7> latch_{};
    std::array<std::uint32_t, 7> ticket_{};
    std::array<std::uint32_t, 6> humanoid_{};
    std::array<std::uint32_t, 14> facing_{};
    std::array<CavePatchSite, 5> sites_{};
};

// Installs each cave in list order; the first whose site does not hold the
// game's word throws core::Error "--ledge-trace refused: <name> did not match
// its fingerprint" (caves installed before it stay in).
void checkLedgeTraceFingerprints(psx::R3000Cpu& machine, std::span<const CavePatchSite> sites);

} // namespace brackenfold::game
