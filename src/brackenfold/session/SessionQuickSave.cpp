// The session's quick save, quick load and the host requests served at a
// vertical blank. Everything here runs on the thread that runs the guest.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "brackenfold/session/FramePublication.hpp"
#include "brackenfold/session/MachineSnapshot.hpp"
#include "brackenfold/session/PhotoModeRequests.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/QuickSave.hpp"
#include "brackenfold/session/Session.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/game/FreeCamera.hpp"
#include "brackenfold/game/WidescreenCull.hpp"

namespace brackenfold::app {

namespace {

// Guest address of a pointer that switchRate follows to find the handler of the game's current
// state.
constexpr std::uint32_t kStateMachine = 0x800DD668;

// Eight digits at most for 32 bits, so the 16-byte buffer holds the text and its terminator.
std::string lowerHex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

} // namespace

// Bundles the session's live state for capture, deserialization and restore. kernel_, requests_
// and liveHookRefresher_ are dereferenced, so they must exist before a save or load; the refresher
// is looked up only when the callback runs.
MachineParts GuestSession::machineParts() {
    return MachineParts{machine_,    assembler_, bridge_,  spu_,      retailHooks_, *kernel_,
                        hookTable_,  liveHooks_, loopState_, pacing_, recorder_,    frame_,
                        &*requests_, [this] { (*liveHookRefresher_)(); }};
}

// The bounds a loaded payload is checked against. The default vblank rate is listed first, and the
// rate derived from the save's guest rate is added only if it differs, so the list holds one or
// two entries.
SnapshotLimits GuestSession::snapshotLimits(std::uint32_t guestUpdateRate) const {
    SnapshotLimits limits;
    limits.vblankRates = {defaultPacingProfile().vblankRate};
    const std::uint32_t saved = makePacingProfile(guestUpdateRate).vblankRate;
    if (saved != limits.vblankRates.front()) limits.vblankRates.push_back(saved);
    limits.guestCpuScale = options_.guest_cpu_scale;
    limits.liveHookCapacity = liveHooks_.size();
    return limits;
}

// Follows the requested rate, not the gate: after a switch to 60 Hz outside a level this already
// gives 60 while highRateOn is still 0.
std::uint32_t GuestSession::guestRateInUse() const {
    return loopState_.highRateRequested ? targetProfile_.guestUpdateRate : defaultPacingProfile().guestUpdateRate;
}

// Must run after every change of targetProfile_, since the gate is constructed with that profile's
// retime multiplier. The callback reads targetProfile_ when the gate calls it and puts the
// matching profile in force.
void GuestSession::rebuildSwapGate() {
    swapGate_.emplace(machine_, hookTable_, targetProfile_.retimeMultiplier, *liveHookRefresher_, highRateOn_,
                      [this](bool high) {
                          activeProfile_ = high ? targetProfile_ : defaultPacingProfile();
                          applyActiveProfile();
                      });
}

// Publishes the settings for storing, but only if the run has a settings path. The rate goes in as
// requested, even if the gate has not opened yet.
void GuestSession::recordSettingsChange() {
    if (!options_.settings_path_set) return;
    requests_->publishSettingsChange(
        SettingsChange{renderWidth_, renderHeight_, loopState_.highRateRequested, widescreenActive_});
}

// Copies the machine and cleans photo mode out of the copy alone, so the caller can serialize it
// later while play goes on unchanged.
std::unique_ptr<MachineSnapshot> GuestSession::captureForSave() {
    std::unique_ptr<MachineSnapshot> snapshot = captureMachineSnapshot(machineParts());
    // Photo mode is never saved: an active free camera gives the game its
    // camera back in the copy; the live machine keeps the free camera.
    if (photo_.camera.active()) {
        // The camera helper works on a CPU object, so the copy's RAM is swapped into a scratch CPU
        // and back again. Without the second swap the snapshot would be left with the scratch
        // CPU's RAM.
        psx::R3000Cpu scratch;
        scratch.ram().swap(snapshot->cpu.ram);
        game::normalizeFreeCameraForSave(photo_.camera, scratch, snapshot->hookContext);
        scratch.ram().swap(snapshot->cpu.ram);
    } else {
        // Without a free camera there is no view to restore, but the freeze and hidden HUD flags
        // can still be set and must not reach the save.
        snapshot->hookContext.simulationFrozen = 0;
        snapshot->hookContext.hudHidden = 0;
    }
    return snapshot;
}

// Serializes the copy, adds the host settings that performQuickLoad compares or reuses, and writes
// the file. It takes ownership of the snapshot and needs no sound processor lock, because the RAM
// and sound state it writes come from the copy.
void GuestSession::writeCapturedSave(const std::filesystem::path& path, std::unique_ptr<MachineSnapshot> snapshot) {
    const core::StateBytes payload = serializeMachineSnapshot(*snapshot);
    // The payload now holds what goes to disk, so the large copy is released before the slow
    // write.
    snapshot.reset();

    QuickSaveHostWords words{};
    // The requested rate, from which a load rebuilds its target profile; whether the gate was open
    // travels in the snapshot's loop state.
    words[kHostGuestRate] = guestRateInUse();
    words[kHostCpuScale] = options_.guest_cpu_scale;
    words[kHostRenderWidth] = renderWidth_;
    words[kHostRenderHeight] = renderHeight_;
    words[kHostCdReadPacing] = options_.cd_read_pacing;
    // A load compares only the two retime bits and the eager bit. The composite and widescreen
    // bits may differ between the saving and the loading run.
    words[kHostLaunchFlags] = (options_.framebuffer_composite ? kLaunchFramebufferComposite : 0u) |
                              (options_.retime_motion ? kLaunchRetimeMotion : 0u) |
                              (options_.retime_clock ? kLaunchRetimeClock : 0u) |
                              (options_.eager_high_rate ? kLaunchEagerHighRate : 0u) |
                              (widescreenActive_ ? kLaunchWidescreenActive : 0u);
    writeQuickSave(path, executableDigest_, words, payload);
    err_ << "quick_save=written path=" << path.string() << " bytes=" << payload.size()
         << " vblank=" << loopState_.vblankCount << " pc=0x" << lowerHex(machine_.registers().pc) << '\n';
}

void GuestSession::performQuickSave(const std::filesystem::path& path) { writeCapturedSave(path, captureForSave()); }

// Works in two phases: every check that can refuse the file runs on the container or on a separate
// snapshot, then the session is changed in one go. A refusal throws core::Error, which
// applyHostRequests turns into a log line and a toast.
void GuestSession::performQuickLoad(const std::filesystem::path& path) {
    // Checks first: nothing of the running machine changes until all pass.
    const QuickSaveContainer container = readQuickSave(path);
    if (container.executableDigest != executableDigest_)
        throw core::Error("quick save belongs to a different game executable: " + path.string());
    const QuickSaveHostWords& words = container.hostWords;
    const std::uint32_t launchFlags = (options_.retime_motion ? kLaunchRetimeMotion : 0u) |
                                      (options_.retime_clock ? kLaunchRetimeClock : 0u) |
                                      (options_.eager_high_rate ? kLaunchEagerHighRate : 0u);
    // The message names every setting that differs, as the command line spells it.
    std::string differences;
    // Collects the differences in one string, separated by commas. A scale of 2 loaded into a run
    // with 1 reads "--guest-cpu-scale 2 (this run: --guest-cpu-scale 1)".
    const auto differs = [&differences](const std::string& saved, const std::string& now) {
        differences += (differences.empty() ? "" : ", ") + saved + " (this run: " + now + ")";
    };
    if (words[kHostCpuScale] != options_.guest_cpu_scale)
        differs("--guest-cpu-scale " + std::to_string(words[kHostCpuScale]),
                "--guest-cpu-scale " + std::to_string(options_.guest_cpu_scale));
    // A multiple of 0 means pacing is off, which the command line spells as an option of its own.
    const auto pacing = [](std::uint32_t multiple) {
        return multiple == 0 ? std::string("--no-cd-read-pacing") : "--cd-read-pacing " + std::to_string(multiple);
    };
    if (words[kHostCdReadPacing] != options_.cd_read_pacing)
        differs(pacing(words[kHostCdReadPacing]), pacing(options_.cd_read_pacing));
    for (const auto& [flag, option] :
         {std::pair{kLaunchRetimeMotion, "--retime-motion"}, std::pair{kLaunchRetimeClock, "--retime-clock"},
          std::pair{kLaunchEagerHighRate, "--eager-high-rate"}}) {
        // Each bit is compared by itself, so the message names just the flags that differ: a clock
        // flag saved on and now off reads "--retime-clock on (this run: off)".
        const bool saved = (words[kHostLaunchFlags] & flag) != 0;
        if (saved != ((launchFlags & flag) != 0))
            differs(std::string(option) + (saved ? " on" : " off"), saved ? "off" : "on");
    }
    if (!differences.empty())
        throw core::Error("quick save uses incompatible launch settings: " + path.string() + " was made with " +
                          differences);
    const std::uint32_t rate = words[kHostGuestRate];
    // Must come before snapshotLimits and makePacingProfile, which both derive a profile from this
    // number out of the file.
    if (!isSupportedGuestUpdateRate(rate))
        throw core::Error("quick save uses an unsupported guest update rate: " + path.string() + " (" +
                          std::to_string(rate) + " Hz)");
    MachineParts parts = machineParts();
    std::unique_ptr<MachineSnapshot> snapshot;
    try {
        snapshot = deserializeMachineSnapshot(container.payload, parts, snapshotLimits(rate));
    } catch (const core::Error& e) {
        // The payload's own text says what is wrong; the player also needs
        // to know which file: "<what> in quick save <path>[: <why>]".
        const std::string text = e.what();
        // Splits at the first ": " to put the path in the middle: "bad size: 3" becomes "bad size
        // in quick save <path>: 3". Without a separator the whole text comes before the path.
        const std::size_t detail = text.find(": ");
        throw core::Error(text.substr(0, detail) + " in quick save " + path.string() +
                          (detail == std::string::npos ? "" : text.substr(detail)));
    }

    // The loaded code gets this session's culling, whatever the saving session had.
    {
        psx::R3000Cpu scratch;
        scratch.ram().swap(snapshot->cpu.ram);
        // The patch goes into the snapshot's RAM, so a false result can still refuse the file with
        // the running machine unchanged.
        const bool applied = game::applyWidescreenCulling(scratch, widescreenLimit_, widescreenLimit_, widescreenActive_);
        scratch.ram().swap(snapshot->cpu.ram);
        if (!applied) throw core::Error("quick save contains an inconsistent widescreen cull patch: " + path.string());
    }

    // The changes.
    targetProfile_ = makePacingProfile(rate);
    loopState_.highRateRequested = targetProfile_.guestUpdateRate > defaultPacingProfile().guestUpdateRate;
    requests_->setCurrentGuestRate(targetProfile_.guestUpdateRate);
    // Needs the new targetProfile_ set above, as the old gate was built for the previous
    // multiplier.
    rebuildSwapGate();
    // Photo mode ends without writing anything to RAM.
    photo_ = game::PhotoModeState{};
    requests_->setFreeCameraActive(false);
    requests_->setPhotoAvailable(false);
    // Cleared in the snapshot before the restore: photo_ has just been reset, so a freeze brought
    // back from the file would have no photo mode belonging to it.
    snapshot->hookContext.simulationFrozen = 0;
    snapshot->hookContext.hudHidden = 0;
    restoreMachineSnapshot(parts, *snapshot);
    snapshot.reset();
    // The swap gate, the pacing and the profile in force come from the save.
    highRateOn_ = loopState_.highRateOn != 0;
    // A save made while a 60 Hz request was waiting for its gate resumes at the default profile,
    // with 60 Hz still the target.
    activeProfile_ = highRateOn_ ? targetProfile_ : defaultPacingProfile();
    if (options_.experimental_host_menu) {
        retailHooks_.setMenuFps(guestRateInUse());
        retailHooks_.setWidescreen(widescreenActive_);
    }
    err_ << "quick_load=restored path=" << path.string() << " vblank=" << loopState_.vblankCount << " pc=0x"
         << lowerHex(machine_.registers().pc) << '\n';
}

// Toggles on the requested rate. Turning 60 Hz on may leave the gate closed until publication
// opens it; turning it off closes the gate at once if it is open. A refused gate leaves the
// session at the rate it had before.
void GuestSession::switchRate() {
    RequestAtomics& q = *requests_;
    const PacingProfile defaults = defaultPacingProfile();
    ToastCode toast = ToastCode::None;
    if (!(options_.retime_motion && options_.retime_clock)) {
        toast = ToastCode::SixtyHzNeedsRetimeFlags;
    } else if (!loopState_.highRateRequested) {
        targetProfile_ = makePacingProfile(60);
        rebuildSwapGate();
        loopState_.highRateRequested = true;
        q.setCurrentGuestRate(60);
        toast = ToastCode::SixtyHzRetimingOn;
        std::uint32_t p = 0, handler = 0;
        // Reads the state pointer, then the handler 28 bytes past it: a pointer of 0x80100000
        // gives a read at 0x8010001C. A failed read or a null pointer counts as outside a level.
        const bool inLevel = machine_.read32(kStateMachine, &p) && p != 0 && machine_.read32(p + 28, &handler) &&
                             isInLevelStateHandler(handler);
        // Outside a level the gate is left to publication, which opens it
        // when the game gets there.
        if (options_.eager_high_rate || inLevel) {
            if ((*swapGate_)(true)) {
                loopState_.highRateOn = 1;
                loopState_.liveHookCount = liveHookRefresher_->lastReportedCount();
            } else {
                // The gate refused, so everything set for 60 Hz above is undone, including the
                // gate, which must be rebuilt for the default profile.
                loopState_.highRateRequested = false;
                targetProfile_ = defaults;
                rebuildSwapGate();
                q.setCurrentGuestRate(defaults.guestUpdateRate);
                toast = ToastCode::SixtyHzNeedsRetimeFlags;
            }
        }
    } else if (loopState_.highRateOn == 0 || (*swapGate_)(false)) {
        // A gate left to publication never opened: there is nothing to close.
        loopState_.highRateOn = 0;
        // Read after the gate has run, so that the count matches the hooks now in place.
        loopState_.liveHookCount = liveHookRefresher_->lastReportedCount();
        loopState_.highRateRequested = false;
        targetProfile_ = defaults;
        rebuildSwapGate();
        q.setCurrentGuestRate(defaults.guestUpdateRate);
        toast = ToastCode::ThirtyHzMode;
    } else {
        toast = ToastCode::SixtyHzNeedsRetimeFlags;
    }
    q.setToast(toast);
    if (options_.experimental_host_menu) retailHooks_.setMenuFps(guestRateInUse());
    // Only these two toasts stand for a completed request; a refused switch leaves the stored
    // settings alone.
    if (toast == ToastCode::ThirtyHzMode || toast == ToastCode::SixtyHzRetimingOn) recordSettingsChange();
}

// Menu values for on and off set the mode outright; any other value, such as the 0 passed for a
// hotkey, flips it. Session state changes only once the culling patch has succeeded.
void GuestSession::switchWidescreen(std::uint8_t menuWidescreen) {
    RequestAtomics& q = *requests_;
    const bool wanted = menuWidescreen == RequestAtomics::kMenuWidescreenOn    ? true
                        : menuWidescreen == RequestAtomics::kMenuWidescreenOff ? false
                                                                               : !widescreenActive_;
    // Keeps the index inside the first four sizes: a menu index of 5 uses entry 3.
    const std::uint32_t index = std::min<std::uint32_t>(retailHooks_.menuResolutionIndex(), 3);
    const game::ResolutionSize size = wanted ? retailHooks_.wideSizes()[index] : retailHooks_.fourThreeSizes()[index];
    const std::uint16_t limit = game::computeWidescreenLimit(size.width, size.height);
    // Widescreen needs a limit above 512: 513 is accepted, while 512 is refused with a toast and
    // changes nothing.
    const bool active = wanted && limit > 512;
    if (wanted && limit <= 512) {
        q.setToast(ToastCode::F8NeedsWidescreen);
    } else if (!game::applyWidescreenCulling(machine_, limit, limit, active)) {
        q.setToast(ToastCode::F8NeedsWidescreen);
    } else {
        renderWidth_ = size.width;
        renderHeight_ = size.height;
        widescreenLimit_ = limit;
        widescreenActive_ = active;
        q.setWidescreenActive(active);
        q.publishRenderSize(RenderSize{size.width, size.height});
        q.setToast(active ? ToastCode::WidescreenCullOn : ToastCode::WidescreenCullOff);
        recordSettingsChange();
    }
    // Runs after a refusal too, so the menu falls back to the settings really in use.
    if (options_.experimental_host_menu)
        retailHooks_.syncHostMenuSettings(guestRateInUse(), renderWidth_, renderHeight_, widescreenActive_);
}

// Changes the size but keeps the widescreen mode. The cull limit depends on the size, so the guest
// is patched first, and a failed patch leaves the old size and limit in force.
void GuestSession::applyMenuRenderSize(RenderSize size) {
    const std::uint16_t limit = game::computeWidescreenLimit(size.width, size.height);
    if (!game::applyWidescreenCulling(machine_, limit, limit, widescreenActive_)) {
        requests_->setToast(ToastCode::F8NeedsWidescreen);
    } else {
        renderWidth_ = size.width;
        renderHeight_ = size.height;
        widescreenLimit_ = limit;
        requests_->publishRenderSize(size);
        recordSettingsChange();
    }
    retailHooks_.syncHostMenuSettings(guestRateInUse(), renderWidth_, renderHeight_, widescreenActive_);
}

void GuestSession::serveRequestsDuringMovie() {
    // The game stands at its movie call, between two slices; inside a guest
    // call nothing is served until the movie has ended.
    if (loopState_.suspendedRegisters) return;
    RequestAtomics& q = *requests_;
    // Only the toggles and save requests are taken here; menu and photo mode requests wait for
    // applyHostRequests.
    if (q.takeRateToggle()) switchRate();
    if (q.takeWidescreenToggle()) switchWidescreen(0);
    const std::uint8_t requests = q.takeQuickSaveRequests();
    if ((requests & RequestAtomics::kQuickLoad) != 0) {
        q.requestQuickSave(requests); // for the first blank after the movie
        return;
    }
    if ((requests & (RequestAtomics::kTimestampedSave | RequestAtomics::kQuickSave)) == 0) return;
    // The main thread renders the sound processor meanwhile, for the
    // movie's sound and pictures: it waits only while the machine is copied,
    // never for the disk.
    saveOnRequest(requests, &movieMailbox_.soundProcessorLock());
}

// Captures and writes one save, reporting failure by log and toast instead of throwing. If both
// save bits are set, only the timestamped file is written. A null lock means that no other thread
// needs holding off during the copy.
void GuestSession::saveOnRequest(std::uint8_t requests, std::mutex* soundProcessorLock) {
    RequestAtomics& q = *requests_;
    const bool timestamped = (requests & RequestAtomics::kTimestampedSave) != 0;
    try {
        const std::filesystem::path path =
            timestamped ? timestampedQuickSavePath(savesFolder_, std::chrono::system_clock::now())
                        : defaultQuickSavePath(savesFolder_);
        std::unique_ptr<MachineSnapshot> snapshot;
        {
            // An empty lock owns nothing, so the null case needs no second path. The block ends
            // before writeCapturedSave, which releases the mutex before serialization and disk
            // work.
            std::unique_lock<std::mutex> lock;
            if (soundProcessorLock != nullptr) lock = std::unique_lock(*soundProcessorLock);
            snapshot = captureForSave();
        }
        writeCapturedSave(path, std::move(snapshot));
        q.setToast(timestamped ? ToastCode::TimestampedSaveCreated : ToastCode::QuickSaveCreated);
    } catch (const std::exception& e) {
        err_ << "quick_save=failed: " << e.what() << '\n';
        q.setToast(ToastCode::QuickSaveFailed);
    }
}

// Serves the pending requests in a fixed order, so a save made at this blank already contains the
// rate and screen changes. Returns true only when a load has replaced the machine state, false
// after a failed load or a save.
bool GuestSession::applyHostRequests() {
    RequestAtomics& q = *requests_;
    // Photo mode and the free camera, at the rate of the profile in force.
    applyPhotoModeRequests(q, machine_, photo_, hookTable_.context, activeProfile_.vblankRate);

    // 30/60 Hz.
    const std::uint32_t menuRate = q.takeMenuRate();
    const bool rateToggle = q.takeRateToggle();
    // A menu rate of 0 is no request. With 60 Hz off, a choice of 60 switches and 30 does nothing;
    // together with the hotkey it still makes one switch.
    const bool menuRateChange = menuRate != 0 && (menuRate >= 60) != loopState_.highRateRequested;
    if (rateToggle || menuRateChange) switchRate();

    // Widescreen.
    const std::uint8_t menuWidescreen = q.takeMenuWidescreen();
    const bool widescreenToggle = q.takeWidescreenToggle();
    // If both arrive, the menu's explicit choice wins over the toggle.
    if (menuWidescreen != 0 || widescreenToggle) switchWidescreen(menuWidescreen);

    // The display menu's render size.
    if (const std::optional<RenderSize> size = q.takeMenuResolution()) applyMenuRenderSize(*size);

    // Quick save and quick load: one request a blank, a load before any save.
    const std::uint8_t requests = q.takeQuickSaveRequests();
    // Both branches return, so a save requested at the same blank is dropped; otherwise it could
    // overwrite the file just asked for.
    if ((requests & RequestAtomics::kQuickLoad) != 0) {
        try {
            performQuickLoad(defaultQuickSavePath(savesFolder_));
            q.setToast(ToastCode::QuickSaveLoaded);
            return true;
        } catch (const std::exception& e) {
            err_ << "quick_load=failed: " << e.what() << '\n';
            q.setToast(ToastCode::QuickLoadFailed);
            return false;
        }
    }
    if ((requests & (RequestAtomics::kTimestampedSave | RequestAtomics::kQuickSave)) != 0) saveOnRequest(requests);
    return false;
}

} // namespace brackenfold::app
