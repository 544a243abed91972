#pragma once

// High-level replacements for the game's CD, VSync, pad and movie routines.
// The game runs without a BIOS, CD drive, pad port or timer chip: when the pc
// reaches one of the routines below, host code answers the call straight from
// the disc image and the host's pad word, and once per emulated vertical
// blank the game's counter and pad buffer are brought up to date. Guest
// memory is reached only through the machine's bus accessors; a failed access
// is a Failed result, never an exception or a guest fault.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/game/AssetOverlay.hpp"
#include "brackenfold/game/HostMenuEvent.hpp"
#include "brackenfold/game/RetailMoviePlayRequest.hpp"

namespace brackenfold::disc {
class DiscImage;
}
namespace brackenfold::psx {
class R3000Cpu;
}

namespace brackenfold::game {

enum class HookAction : std::uint32_t {
    PassThrough = 0, // the guest instruction at pc runs as usual
    Handled = 1,     // registers and pc were updated
    Failed = 2,      // a guest access failed: the run stops with a memory fault at address
    DiscFailed = 3,  // the disc image cannot give what the guest asked for (a track cut short, a
                     // read error): the run ends with RetailHooks::failure() as its error
};

struct HookResult {
    HookAction action = HookAction::PassThrough;
    std::uint32_t address = 0;

    friend bool operator==(const HookResult&, const HookResult&) = default;
};

// The guest addresses that dispatch acts on. The session makes every one a
// stop point so that an execution slice ends exactly there.
inline constexpr std::array<std::uint32_t, 19> retailHookAddresses = {
    0x80002FF0u, 0x80010D08u, 0x80010E0Cu, 0x80010E18u, 0x8005F7DCu, 0x8002C178u, 0x8002BBF0u,
    0x80026C04u, 0x800366E8u, 0x8002CEB4u, 0x8002CEE8u, 0x800C746Cu, 0x800C6E50u, 0x800C6B88u,
    0x800B8724u, 0x800B88C0u, 0x800B89C4u, 0x800C6908u, 0x80014534u,
};

struct ResolutionSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const ResolutionSize&, const ResolutionSize&) = default;
};
using ResolutionTable = std::array<ResolutionSize, 4>;

// A CD read is copied into guest memory in pieces of this many sectors, so
// a guest-given count never makes the host allocate more than one piece.
inline constexpr std::uint32_t kCdReadPieceSectors = 64;

class RetailHooks {
public:
    using CdReadTrace = std::function<void(std::uint32_t lba, std::uint32_t count, std::uint32_t destination,
                                           std::uint32_t returnAddress)>;
    using FadeToBlack = std::function<void()>;
    using MovieCallback = std::function<void(const RetailMoviePlayRequest&)>;
    using HostMenuEventSink = std::function<void(const HostMenuEvent&)>;

    // The disc image is not owned and may be null (CD reads then answer 0).
    explicit RetailHooks(const disc::DiscImage* disc = nullptr);

    void setCdReadTrace(CdReadTrace callback) { cdReadTrace_ = std::move(callback); }
    void setFadeToBlack(FadeToBlack callback) { fadeToBlack_ = std::move(callback); }
    void setMoviePrepare(MovieCallback callback) { moviePrepare_ = std::move(callback); }
    void setMoviePlay(MovieCallback callback) { moviePlay_ = std::move(callback); }
    void setHostMenuEventSink(HostMenuEventSink callback) { hostMenuEvents_ = std::move(callback); }

    // Offered the machine before every execution slice; acts only when the pc
    // is one of retailHookAddresses. Throws core::Error for a CD read of more
    // than 0x1FFFFF sectors. A read that the disc image cannot answer whole
    // (sectors past the end of the track file, a read error) is DiscFailed,
    // with the disc's error in failure(); nothing of it reaches the guest.
    HookResult dispatch(psx::R3000Cpu& machine);
    // The error of the last DiscFailed result.
    const std::string& failure() const { return failure_; }
    // Once per emulated vertical blank: the game's counter, pad bytes and
    // CD pacing. False when a guest write failed.
    bool onVblank(psx::R3000Cpu& machine);

    void writeState(core::StateBytes& out) const;
    // False (reader marked failed, nothing changed) for a short section, a
    // movie path above 1024 bytes or a vertical-blank rate of 0.
    bool readState(core::StateReader& reader);

    // --- CD ---
    void setCdReadSpeed(std::uint32_t speed) { cdReadSpeed_ = speed; }
    std::uint32_t cdLba() const { return cdLba_; }
    std::uint32_t cdStatus() const { return cdStatus_; }
    std::uint64_t cdReadCalls() const { return cdReadCalls_; }
    std::uint64_t cdSectorsRead() const { return cdSectorsRead_; }
    std::uint32_t cdReadSpeed() const { return cdReadSpeed_; }
    std::uint64_t pendingQuarterSectors() const { return pendingQuarterSectors_; }

    // --- Vertical blank and pad ---
    // The pacing profile's rate; 0 is taken as 60 (the rate is a divisor).
    void setVblankRate(std::uint32_t rate) { vblankRate_ = rate == 0 ? 60 : rate; }
    std::uint32_t vblankRate() const { return vblankRate_; }
    std::uint64_t vblanks() const { return vblanks_; }
    std::uint32_t vsyncLast() const { return vsyncLast_; }
    bool vsyncStarted() const { return vsyncStarted_ != 0; }
    const std::array<std::uint32_t, 8>& callbackSlots() const { return callbackSlots_; }
    void setPadButtons(std::uint16_t buttons) { padButtons_ = buttons; }
    void setPadConnected(bool connected) { padConnected_ = connected ? 1 : 0; }
    std::uint16_t padButtons() const { return padButtons_; }
    bool padConnected() const { return padConnected_ != 0; }

    // --- Movies ---
    const std::string& moviePath() const { return moviePath_; }
    bool movieFlag() const { return movieFlag_ != 0; }

    // --- Asset overlays and the display menu's settings ---
    // Lays bytes over the disc file at path whenever the game reads it; they
    // must have exactly the file's size.
    void addAssetOverlay(std::string_view path, std::vector<std::uint8_t> bytes);
    const std::vector<AssetOverlay>& assetOverlays() const { return assetOverlays_; }
    // Overlays the menu script and the Display label and turns the host menu on.
    void enableHostMenu();
    bool hostMenuEnabled() const { return hostMenuEnabled_ != 0; }
    void setResolutionTables(const ResolutionTable& fourThree, const ResolutionTable& wide);
    void setWidescreen(bool on) { widescreenOption_ = wideTable_ = on ? 1 : 0; }
    void syncHostMenuSettings(std::uint32_t fps, std::uint32_t width, std::uint32_t height, bool widescreen);
    // The game's own words at 0x80010E0C (three) and 0x8005F7DC (four), from
    // the supported executable. The two menu rows act only while the guest
    // holds exactly these words there; with none given they never act.
    void setMenuFingerprints(std::span<const std::uint32_t> idRestore, std::span<const std::uint32_t> optionMenu);
    // The game's own words at 0x80010D08 and 0x80010E18 (four each): the
    // relabelling and selection rows act only while the guest holds them.
    void setMenuPageFingerprints(std::span<const std::uint32_t> relabel, std::span<const std::uint32_t> select);
    // Adds the Licenses entry to the option menu at optionMenu; false when it
    // is there already or the menu is not as expected.
    bool injectLicensesPage(psx::R3000Cpu& machine, std::uint32_t optionMenu);
    bool layoutSaved() const { return layoutSaved_ != 0; }
    const std::array<std::uint32_t, 8>& savedItemLayout() const { return savedItemLayout_; }
    const ResolutionTable& fourThreeSizes() const { return fourThreeSizes_; }
    const ResolutionTable& wideSizes() const { return wideSizes_; }
    std::uint32_t menuFps() const { return menuFps_; }
    void setMenuFps(std::uint32_t fps) { menuFps_ = fps < 60 ? 30 : 60; }
    std::uint32_t menuResolutionIndex() const { return menuResolutionIndex_; }
    bool widescreenOption() const { return widescreenOption_ != 0; }
    bool wideTable() const { return wideTable_ != 0; }

private:
    HookResult movieRequest(psx::R3000Cpu& machine);
    HookResult moviePlay(psx::R3000Cpu& machine);
    HookResult vsync(psx::R3000Cpu& machine);
    HookResult cdControl(psx::R3000Cpu& machine);
    HookResult cdRead(psx::R3000Cpu& machine);
    HookResult menuIdRestore(psx::R3000Cpu& machine);
    HookResult hookHostMenuItem(psx::R3000Cpu& machine);
    HookResult relabelMenu(psx::R3000Cpu& machine);
    HookResult hookMenuSelect(psx::R3000Cpu& machine);
    const ResolutionSize& selectedSize() const;
    HookResult optionMenuLicenses(psx::R3000Cpu& machine);
    // Fills piece (sectors x 2,048 bytes) with the user data from lba on and
    // the overlays laid over it; every sector must lie inside the track.
    void readDiscPiece(std::uint64_t lba, std::span<std::uint8_t> piece) const;

    std::uint32_t vsyncLast_ = 0;
    std::uint32_t cdLba_ = 0;
    std::uint32_t cdStatus_ = 0;
    std::uint64_t cdReadCalls_ = 0;
    std::uint64_t cdSectorsRead_ = 0;
    std::uint64_t pendingQuarterSectors_ = 0;
    std::uint64_t pacingRemainder_ = 0;
    std::uint32_t cdReadSpeed_ = 0;
    std::uint32_t vblankRate_ = 60;
    std::uint64_t vblanks_ = 0;
    std::array<std::uint32_t, 8> callbackSlots_{};
    std::uint16_t padButtons_ = 0xFFFF;
    std::uint8_t padConnected_ = 1;
    std::uint8_t vsyncStarted_ = 0;
    const disc::DiscImage* disc_ = nullptr;
    CdReadTrace cdReadTrace_;
    FadeToBlack fadeToBlack_;
    MovieCallback moviePrepare_;
    MovieCallback moviePlay_;
    HostMenuEventSink hostMenuEvents_;
    std::string moviePath_;
    std::uint8_t movieFlag_ = 0;
    std::vector<AssetOverlay> assetOverlays_;
    ResolutionTable fourThreeSizes_;
    ResolutionTable wideSizes_;
    std::uint32_t menuFps_ = 30;
    std::uint32_t menuResolutionIndex_ = 1;
    std::array<std::uint32_t, 8> savedItemLayout_{};
    std::uint8_t layoutSaved_ = 0;
    std::uint8_t widescreenOption_ = 0;
    std::uint8_t wideTable_ = 1;
    std::uint8_t hostMenuEnabled_ = 0;
    std::vector<std::uint32_t> menuIdRestoreWords_;
    std::vector<std::uint32_t> optionMenuWords_;
    std::vector<std::uint32_t> relabelWords_;
    std::vector<std::uint32_t> selectWords_;
    std::string failure_;
};

// Fast-forwards the game's busy-wait counting loop at 0x8009FDF0 by up to
// budget passes in one step; returns the passes skipped (0 and nothing
// changed when the machine is not waiting there in the expected shape).
std::uint64_t skipRetailIdleLoop(psx::R3000Cpu& machine, std::uint64_t budget);

// The display menu's script laid out at the start of a zero-filled file of the
// retail file's size; throws core::Error when it does not fit.
std::vector<std::uint8_t> buildHostMenuFile(std::string_view script, std::uint64_t retailSize);
// The menu script the host puts in place of "XC/FE_MNU.TXT".
std::string_view hostMenuScript();

// The game's menu items as the host rewrites them; each answers false at the
// first failed guest access (texts are written with their zero byte).
bool writeGuestCString(psx::R3000Cpu& machine, std::uint32_t address, std::string_view text);
bool setMenuItemLabel(psx::R3000Cpu& machine, std::uint32_t item, std::string_view label);
bool setMenuValueItem(psx::R3000Cpu& machine, std::uint32_t item, std::string_view label,
                      std::string_view valueText, std::uint16_t value);
bool setMenuItemText(psx::R3000Cpu& machine, std::uint32_t item, std::uint32_t offset, std::string_view text);
bool setMenuTitle(psx::R3000Cpu& machine, std::uint32_t item, std::string_view title);
bool copyMenuItemLayout(psx::R3000Cpu& machine, std::uint32_t from, std::uint32_t to);

} // namespace brackenfold::game
