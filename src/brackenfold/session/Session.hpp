#pragma once

// One run of the guest: every component built in a fixed order as members of
// one object (so they are destroyed in reverse), wired with callbacks, then
// the guest loop, the end-of-run report and teardown. Probe mode runs the
// guest on the calling thread; run mode opens the window and the audio
// output, runs the guest on a thread of its own and the main-thread loop on
// the calling thread. Rich presence is not part of this build.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "brackenfold/session/DiagnosticTraces.hpp"
#include "brackenfold/session/DisplayValues.hpp"
#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/FramePublication.hpp"
#include "brackenfold/session/GameTraces.hpp"
#include "brackenfold/session/GpuFrame.hpp"
#include "brackenfold/session/GuestAudioRing.hpp"
#include "brackenfold/session/GuestLoop.hpp"
#include "brackenfold/session/LedgeLetGoTrace.hpp"
#include "brackenfold/session/MainThreadLoop.hpp"
#include "brackenfold/session/MovieMailbox.hpp"
#include "brackenfold/session/MovieRequestLog.hpp"
#include "brackenfold/session/OverlayStatusUpdater.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/session/SessionFiles.hpp"
#include "brackenfold/presence/RichPresence.hpp"
#include "brackenfold/core/Sha256.hpp"
#include "brackenfold/game/FreeCamera.hpp"
#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/game/HookTable.hpp"
#include "brackenfold/game/LiveHookRefresher.hpp"
#include "brackenfold/game/RetailHooks.hpp"
#include "brackenfold/game/SwapGate.hpp"
#include "brackenfold/host/AudioOutput.hpp"
#include "brackenfold/host/NoticeViewer.hpp"
#include "brackenfold/host/VantoriaHost.hpp"
#include "brackenfold/psx/BiosKernel.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/GuestAddressSet.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "brackenfold/psx/Spu.hpp"

namespace brackenfold::disc {
class DiscImage;
struct PsxExecutable;
} // namespace brackenfold::disc

namespace brackenfold::app {

struct Options;
struct LoadedGame;
struct MachineParts;
struct MachineSnapshot;
struct SnapshotLimits;

class GuestSession {
public:
    // Builds everything and prints the start-up lines on `out`. The disc may
    // be null (CD reads then answer nothing). Throws core::Error for an
    // option this build cannot honour, a memory card that cannot be used or
    // an executable that does not fit.
    // The session refers to `options` for its whole life (tests change the
    // budget between runs): a temporary would be gone after this line, so
    // one does not compile.
    GuestSession(const Options& options, const disc::DiscImage* disc, const disc::PsxExecutable& executable,
                 std::ostream& out, std::ostream& err);
    GuestSession(const Options&& options, const disc::DiscImage* disc, const disc::PsxExecutable& executable,
                 std::ostream& out, std::ostream& err) = delete;
    ~GuestSession();
    GuestSession(const GuestSession&) = delete;
    GuestSession& operator=(const GuestSession&) = delete;

    // The guest-thread body: runs the guest loop; a failure is stored, and
    // the stopped flag is set in every case.
    void runGuest();
    // Ends a running guest loop at its next pass (and any movie hand-off it waits in).
    void requestStop();
    // Rethrows what the guest loop threw, if anything.
    void rethrowGuestFailure() const;
    bool guestFailed() const { return static_cast<bool>(guestFailure_); }
    // Writes the audio capture file when one was asked for; once.
    void writeAudioCapture();
    // Closes the GPU transfer log, once the guest has stopped; throws when a
    // write into it failed.
    void finishTransferLog();
    // The end-of-run report (writes the audio capture when not yet written);
    // a run with a window adds its audio and presentation rows.
    void printReport(std::ostream& out, const MainThreadLoop* mainLoop = nullptr);

    // Run mode: the window, the audio output (null when none) and what the
    // main-thread loop works on.
    host::VantoriaHost* host() { return host_ ? &*host_ : nullptr; }
    host::AudioOutput* audio() { return audio_ ? &*audio_ : nullptr; }
    MainLoopContext mainLoopContext();
    // Run mode: the rich-presence client and its presence state, when the
    // options ask for it and the program has an application identifier.
    void startRichPresence();
    // Drops the last activity and the client (right after the guest's join).
    void stopRichPresence() { presence_.reset(); }
    RichPresence* richPresence() { return presence_.get(); }
    // Closes the window and the audio output (before the final render opens
    // a window of its own).
    void closeWindow();
    // Draws the last picture in a window of its own: "--capture-frame" once
    // into "SCREENSHOT.BMP", "--show-frame" until the window is closed.
    void renderFinalFrame(std::ostream& out);
    std::uint32_t presentationRate() const { return presentationRate_; }

    // Read access for the report and for tests.
    const GuestLoopState& loopState() const { return loopState_; }
    const GuestLoopCounters& counters() const { return counters_; }
    const PublicationState& publication() const { return publication_; }
    psx::R3000Cpu& machine() { return machine_; }
    const psx::BiosKernel& kernel() const { return *kernel_; }
    const game::RetailHooks& retailHooks() const { return retailHooks_; }
    game::RetailHooks& retailHooks() { return retailHooks_; }
    const psx::GpuCommandBridge& bridge() const { return bridge_; }
    const psx::Gp0Assembler& assembler() const { return assembler_; }
    const psx::Spu& spu() const { return spu_; }
    const FrameMailbox& frameMailbox() const { return frameMailbox_; }
    const GpuFrame& frameUnderConstruction() const { return frame_; }
    const Gp0PacketRecorder& recorder() const { return recorder_; }
    const std::vector<std::int16_t>& audioCapture() const { return audioCapture_; }
    const std::filesystem::path& memoryCardPath() const { return memoryCardPath_; }
    const RequestAtomics& requests() const { return *requests_; }
    RequestAtomics& requests() { return *requests_; }
    MovieMailbox& movieMailbox() { return movieMailbox_; }
    const MovieRequestLog& movieRequests() const { return movieRequests_; }
    const game::HookTable& hookTable() const { return hookTable_; }
    const std::vector<game::GuestHook>& baseHooks() const { return baseHooks_; }
    // The profile the guest runs at now, and the one the high rate would use.
    const PacingProfile& activeProfile() const { return activeProfile_; }
    const PacingProfile& targetProfile() const { return targetProfile_; }
    const PacingState& pacing() const { return pacing_; }
    std::uint16_t widescreenLimit() const { return widescreenLimit_; }
    bool widescreenActive() const { return widescreenActive_; }
    const game::PhotoModeState& photoMode() const { return photo_; }

    // Quick save and quick load, on the thread that runs the guest while the
    // guest loop is between passes (or before it starts). Both throw
    // core::Error; a failed load leaves the machine and the session as they were.
    void performQuickSave(const std::filesystem::path& path);
    void performQuickLoad(const std::filesystem::path& path);
    // The main thread's requests of one vertical blank (run mode): photo mode
    // and its free camera, the 30/60 Hz
    // and widescreen toggles, the display menu's render size, quick save and
    // load. True after a quick load.
    bool applyHostRequests();
    // While the game waits for a movie: the saves, F7 and F8 asked for
    // meanwhile (a quick load and photo mode wait for the movie's end).
    void serveRequestsDuringMovie();
    // A quick save or a timestamped save, with its toast. With a lock, it is
    // held only while the machine is copied, not while the file is written.
    void saveOnRequest(std::uint8_t requests, std::mutex* soundProcessorLock = nullptr);
    // The digest quick saves are tied to (the running game's boot executable).
    void setExecutableDigest(const core::Sha256Digest& digest) { executableDigest_ = digest; }
    const std::filesystem::path& savesFolder() const { return savesFolder_; }
    RenderSize renderSize() const { return RenderSize{renderWidth_, renderHeight_}; }
    // The live objects machine snapshots copy, and what a payload may hold
    // for a save made at a guest update rate.
    MachineParts machineParts();
    SnapshotLimits snapshotLimits(std::uint32_t guestUpdateRate) const;

private:
    // Applies activeProfile_ to the pacing targets the guest loop and the
    // retail hooks read.
    void applyActiveProfile();
    void startHighRate();
    void startWidescreen();
    void presentPublication(GpuFrame& frame);
    void onGpuPortWord(bool isGp1, std::uint32_t word);
    void onDmaTrace(std::uint32_t madr, std::uint32_t bcr, std::uint32_t chcr);
    std::uint32_t guestRateInUse() const;
    // The swap gate takes the target profile's retime multiplier when built.
    void rebuildSwapGate();
    void recordSettingsChange();
    void switchRate();
    void switchWidescreen(std::uint8_t menuWidescreen);
    void applyMenuRenderSize(RenderSize size);
    // A quick save in two steps: the machine copied as a save holds it (photo
    // mode left out), then the copy serialised and written.
    std::unique_ptr<MachineSnapshot> captureForSave();
    void writeCapturedSave(const std::filesystem::path& path, std::unique_ptr<MachineSnapshot> snapshot);

    const Options& options_;
    std::ostream& out_;
    std::ostream& err_;
    const bool runMode_;

    // In construction order.
    psx::R3000Cpu machine_;
    Gp0PacketRecorder recorder_;
    GpuFrame frame_;
    GuestLoopState loopState_;
    PublicationState publication_;
    std::vector<std::int16_t> audioCapture_;
    GuestAudioRing audioRing_;
    GpuTransferTrace transferTrace_;
    psx::Gp0Assembler assembler_;
    psx::GpuCommandBridge bridge_;
    psx::Spu spu_;
    game::RetailHooks retailHooks_;
    PacingProfile activeProfile_;
    PacingProfile targetProfile_;
    PacingState pacing_;
    game::HookTable hookTable_;
    std::vector<game::GuestHook> baseHooks_;
    std::vector<game::GuestHook> liveHooks_;
    game::RetimeSwitches retimeSwitches_;
    // The swap gate's own record of the high rate; the guest loop keeps its
    // copy in loopState_.highRateOn.
    bool highRateOn_ = false;
    std::optional<game::LiveHookRefresher> liveHookRefresher_;
    std::optional<game::LedgeTraceCaves> ledgeCaves_; // "--ledge-trace"
    LedgeLetGoTrace ledgeLetGo_;
    std::optional<game::SwapGateController> swapGate_;
    std::uint16_t widescreenLimit_ = 512;
    bool widescreenActive_ = false;
    game::PhotoModeState photo_; // photo mode and its free camera
    std::optional<WriteWatch> writeWatch_;
    MotionTrace motionTrace_;
    LedgeWatch ledgeWatch_;
    std::filesystem::path memoryCardPath_;
    std::optional<psx::MemoryCardImage> memoryCard_;
    std::optional<psx::BiosKernel> kernel_;
    psx::GuestAddressSet stopPoints_;
    MovieMailbox movieMailbox_;
    // What became of each movie the game asked for; movies are read from disc_.
    MovieRequestLog movieRequests_;
    const disc::DiscImage* disc_ = nullptr;
    // Probe mode with "--publication-dump" only.
    std::optional<host::VantoriaHost> hiddenPresenter_;
    std::uint32_t presentationRate_ = 60;
    std::optional<host::VantoriaHost> host_;
    std::optional<host::AudioOutput> audio_;
    std::chrono::steady_clock::time_point startTime_;
    GuestLoopCounters counters_;
    FrameMailbox frameMailbox_;
    std::optional<RequestAtomics> requests_;
    std::optional<GuestLoopContext> loopContext_;
    // Run mode: the debug overlay's figures.
    PacingProfile overlayBaseProfile_ = defaultPacingProfile();
    bool overlayLastHighRate_ = false;
    SpeedMeasurement speedMeasurement_;
    std::uint32_t speedPercent_ = 0;
    std::optional<OverlayStatusUpdater> overlayUpdater_;
    std::unique_ptr<RichPresence> presence_;
    std::atomic<bool> stopRequest_{false};
    std::exception_ptr guestFailure_;
    bool audioCaptureWritten_ = false;
    std::filesystem::path savesFolder_;
    core::Sha256Digest executableDigest_{};
    std::uint32_t renderWidth_ = 0;
    std::uint32_t renderHeight_ = 0;
};

// What the shell lends a windowed run: the notices the menu's Licenses entry
// shows, and the save of the display values in the settings file.
struct SessionShell {
    std::vector<host::NoticeDocument> notices;
    SaveDisplayValues saveSettings;
};

// Builds the session for the loaded game, runs it (probe mode on the calling
// thread, run mode with a window and a guest thread), prints the report,
// renders the final frame when asked and tears everything down. A guest
// failure is rethrown after the guest has stopped, without a report.
void runGuestSession(const Options& options, LoadedGame& game, const SessionShell& shell = {});

} // namespace brackenfold::app
