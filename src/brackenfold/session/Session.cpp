#include "brackenfold/session/Session.hpp"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "Vantoria/Vantoria.h"

#include "brackenfold/session/EndOfRunReport.hpp"
#include "brackenfold/session/LedgeLetGoTrace.hpp"
#include "brackenfold/session/LoadedGame.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/disc/PsxExecutable.hpp"
#include "brackenfold/disc/RetailIdentity.hpp"
#include "brackenfold/game/HostMenuEvent.hpp"
#include "brackenfold/game/RetimeHooks.hpp"
#include "brackenfold/game/WidescreenCull.hpp"
#include "brackenfold/host/CheckedOutputFile.hpp"
#include "brackenfold/host/CrashReportingThread.hpp"
#include "brackenfold/host/WavWriter.hpp"
#include "brackenfold/platform/AtomicFile.hpp"
#include "brackenfold/psx/NativeBlock.hpp"

namespace brackenfold::app {

namespace {

constexpr game::ResolutionTable kFourThreeSizes{{{640, 480}, {960, 720}, {1440, 1080}, {1920, 1440}}};
bool isQuickSaveName(std::string_view name) { return name.starts_with("quick-save") && name.ends_with(".qvrs"); }

constexpr game::ResolutionTable kWideSizes{{{854, 480}, {1280, 720}, {1920, 1080}, {2560, 1440}}};

} // namespace

GuestSession::GuestSession(const Options& options, const disc::DiscImage* disc, const disc::PsxExecutable& executable,
                           std::ostream& out, std::ostream& err)
    : options_(options), out_(out), err_(err), runMode_(options.run),
      assembler_([this](std::span<const std::uint32_t> packet) { recorder_.record(packet); }),
      bridge_([this](bool isGp1, std::uint32_t word) { onGpuPortWord(isGp1, word); }, &machine_, {},
              [this](std::uint32_t madr, std::uint32_t bcr, std::uint32_t chcr) { onDmaTrace(madr, bcr, chcr); }),
      retailHooks_(disc), disc_(disc) {
    // A path that cannot take the audio capture must end the run before the
    // guest spends it, not after; an older file of that name stays until the
    // new one replaces it whole.
    if (options_.audio_capture_set) {
        if (const auto reason = host::CheckedOutputFile::cannotWrite(options_.audio_capture))
            throw core::Error("unable to write audio capture: " + options_.audio_capture.string() + ": " + *reason);
    }

    // The machine and its back-end.
    if (options_.interpreter_cpu) {
        machine_.setBackend(psx::CpuBackend::Interpreter);
        out_ << "cpu_backend=interpreter\n";
    } else if (options_.cached_recompiler_cpu) {
        machine_.setBackend(psx::CpuBackend::CachedRecompiler);
        out_ << "cpu_backend=cached_recompiler\n";
    } else if (psx::kNativeCodeAvailable) {
        machine_.setBackend(psx::CpuBackend::NativeRecompiler);
        out_ << "cpu_backend=native_recompiler\n";
    } else {
        // No compiler for this host: the line says what runs.
        machine_.setBackend(psx::CpuBackend::CachedRecompiler);
        out_ << "cpu_backend=cached_recompiler\n";
    }

    // The GPU transfer log; the folder is not created.
    // A link planted at the name is never followed: the run goes on without
    // the log.
    if (options_.frame_trace) {
        const std::filesystem::path log = kTransferLogPath;
        bool refused = false;
        std::string reason;
        if (!transferTrace_.openFile(log, refused, reason) && refused)
            err_ << "frame_trace: not writing " << log.string() << ": " << reason << '\n';
    }

    // The assembler reports to the recorder.
    recorder_.setAssembler(&assembler_);
    out_ << "renderer=vantoria\n";
    assembler_.setCopyEnabled(options_.framebuffer_composite);

    // The device chain: CPU -> GPU bridge -> SPU.
    bridge_.setSpuDmaSink([this](std::span<const std::uint16_t> halfwords) { spu_.dmaWrite(halfwords); });
    bridge_.setNextDevice(&spu_);
    machine_.attachDevice(&bridge_);

    // The executable.
    machine_.loadExecutable(executable);

    // Retail hooks and the display menu's settings.
    retailHooks_.setResolutionTables(kFourThreeSizes, kWideSizes);
    retailHooks_.syncHostMenuSettings(options_.guest_update_rate, options_.render_width, options_.render_height,
                                      options_.widescreen_cull);
    // The two menu rows act only on the game's own code at their addresses.
    retailHooks_.setMenuFingerprints(disc::retail_identity::words::host_menu_id_restore.words,
                                     disc::retail_identity::words::host_menu_option_licenses.words);
    retailHooks_.setMenuPageFingerprints(disc::retail_identity::words::host_menu_relabel.words,
                                         disc::retail_identity::words::host_menu_select.words);
    if (options_.experimental_host_menu) {
        retailHooks_.enableHostMenu();
        out_ << "experimental_host_menu=enabled\n";
    }

    renderWidth_ = options_.render_width;
    renderHeight_ = options_.render_height;

    // Pacing profiles.
    activeProfile_ = defaultPacingProfile();
    targetProfile_ = makePacingProfile(options_.guest_update_rate);
    loopState_.highRateRequested = targetProfile_.guestUpdateRate > activeProfile_.guestUpdateRate;

    // The hook lists and the table. The live list has room for every
    // fingerprinted hook, so refreshing it never reallocates under the table.
    retimeSwitches_ = game::RetimeSwitches{options_.retime_motion, options_.retime_clock};
    baseHooks_ = game::buildBaseHookList(options_.retime_motion, options_.retime_clock);
    const std::size_t fingerprinted = options_.retime_clock ? game::kFingerprintedHookCount : 0;
    liveHooks_.resize(baseHooks_.size() + game::kFingerprintedHookCount);
    machine_.setHookTable(&hookTable_);
    publication_.baseHookCount = static_cast<std::uint32_t>(baseHooks_.size());
    publication_.fingerprintedHookCount = static_cast<std::uint32_t>(game::kFingerprintedHookCount);
    if (options_.retime_motion || options_.retime_clock) {
        err_ << "retime_hooks=on boot=" << baseHooks_.size() - game::kPhotoModeHookCount
             << " overlay=" << fingerprinted << '\n';
    }

    // The live-hook refresher, refreshed once, and the swap-gate switch.
    liveHookRefresher_.emplace(retimeSwitches_, machine_, baseHooks_, liveHooks_, hookTable_, err_);
    (*liveHookRefresher_)();
    loopState_.liveHookCount = liveHookRefresher_->lastReportedCount();
    swapGate_.emplace(machine_, hookTable_, targetProfile_.retimeMultiplier, *liveHookRefresher_, highRateOn_,
                      [this](bool high) {
                          activeProfile_ = high ? targetProfile_ : defaultPacingProfile();
                          applyActiveProfile();
                      });
    publication_.setHighRateSwapGate = [this](bool open) { return (*swapGate_)(open); };
    publication_.logicTick = &hookTable_.context.tick;
    if (options_.ledge_watch) publication_.ledgeWatch = &ledgeWatch_;
    publication_.refreshLiveHooks = [this] {
        (*liveHookRefresher_)();
        loopState_.liveHookCount = liveHookRefresher_->lastReportedCount();
    };

    // The active profile.
    applyActiveProfile();

    // The ledge-trace caves.
    if (options_.ledge_trace) {
        ledgeCaves_.emplace(retailLedgeDisplacedWords());
        game::checkLedgeTraceFingerprints(machine_, ledgeCaves_->ledgeVerdictCaveSites());
        if (options_.ledge_trace_inputs) game::checkLedgeTraceFingerprints(machine_, ledgeCaves_->ledgeInputCaveSites());
        out_ << "ledge_trace=on inputs=" << (options_.ledge_trace_inputs ? "on" : "off") << '\n';
        publication_.traceLedgeLetGo = [this] { ledgeLetGo_.trace(machine_, err_); };
    }

    // The high rate: the gate must be the game's before anything relies on it.
    if (loopState_.highRateRequested) startHighRate();

    // Widescreen culling.
    startWidescreen();

    // Write watches (one at a time; the later replaces the earlier).
    if (options_.watch_writes) {
        writeWatch_.emplace(assembler_, options_.watch_begin, options_.watch_end, err_);
        machine_.setWriteWatch([this](std::uint32_t address, std::uint32_t width, std::uint32_t, std::uint32_t pc) {
            writeWatch_->onWrite(address, width, 0, pc);
        });
    }
    if (options_.motion_trace) {
        publication_.motionTrace = &motionTrace_;
        machine_.setWriteWatch([this](std::uint32_t address, std::uint32_t width, std::uint32_t value, std::uint32_t pc) {
            motionTrace_.onWrite(address, width, value, pc);
        });
    }
    if (transferTrace_.open()) {
        machine_.setWriteWatch([this](std::uint32_t address, std::uint32_t width, std::uint32_t value, std::uint32_t pc) {
            const std::uint32_t offset = address & 0x1FFFFF;
            if (offset < 0x1F5B00 && std::uint64_t{offset} + width > 0x1F5800)
                transferTrace_.log << "write " << address << ' ' << width << ' ' << value << ' ' << pc << '\n';
        });
    }

    // Saves folder and the memory card.
    // The data root's "saves" folder, which the shell creates.
    const std::filesystem::path savesFolder = savesFolderOf(options_);
    savesFolder_ = savesFolder;
    // Quick saves of copies killed mid-write leave their temporaries (4.7 MB
    // each); those of copies still running stay.
    platform::removeOrphanedTemporaries(savesFolder, isQuickSaveName);
    memoryCardPath_ = memoryCardPathOf(options_);
    memoryCard_.emplace(memoryCardPath_.string());
    out_ << "memory_card=" << memoryCardPath_.string() << '\n';

    // The kernel.
    // Guest text shows as it is printed: a run in a window may go on for long.
    kernel_.emplace([this](std::string_view text) { out_ << "guest_tty=" << text << '\n'
                                                         << std::flush; },
                    psx::BiosKernel::GpWordSink{}, &*memoryCard_);
    // A card the game cannot write to costs that save, not the run: the
    // player hears why, and the game is told as a console tells it.
    kernel_->cardWriteFailureSink = [this](std::string_view reason) {
        err_ << "memory_card_write=failed: " << reason << '\n' << std::flush;
        requests_->setToast(ToastCode::MemoryCardWriteFailed);
    };

    // Stop points: the retail hooks, the kernel traps and the counted routines.
    stopPoints_.insertAll(game::retailHookAddresses);
    stopPoints_.insertAll(psx::biosHleTrapAddresses());
    for (std::uint32_t address : {guest_address::kWaitForLayer, guest_address::kQueueLayer, guest_address::kQueueSwap})
        stopPoints_.insert(address);

    // CD pacing and the CD read trace.
    retailHooks_.setCdReadSpeed(options_.cd_read_pacing);
    if (transferTrace_.open()) {
        retailHooks_.setCdReadTrace([this](std::uint32_t lba, std::uint32_t count, std::uint32_t destination,
                                           std::uint32_t returnAddress) {
            transferTrace_.log << "cdread " << lba << ' ' << count << ' ' << destination << ' ' << returnAddress
                               << '\n';
        });
    }

    // Run mode: the window, the presentation rate and its swap interval,
    // the audio output and the movie hand-offs.
    presentationRate_ = choosePresentationRate(options_, 60);
    if (runMode_) {
        host_.emplace(options_.input_config, static_cast<std::int32_t>(options_.window_width),
                      static_cast<std::int32_t>(options_.window_height),
                      static_cast<std::int32_t>(options_.render_width),
                      static_cast<std::int32_t>(options_.render_height), options_.frame_capture_trace, false,
                      options_.fullscreen);
        if (!options_.presentation_rate_set) presentationRate_ = choosePresentationRate(options_, host_->displayRefreshRate());
        host_->setVsyncForRate(presentationRate_);
        out_ << "presentation_rate=" << presentationRate_
             << (options_.presentation_rate_set ? " (override)" : " (host display)")
             << " display_refresh_rate=" << host_->displayRefreshRate() << " swap_interval=" << host_->swapInterval()
             << '\n';
        audio_.emplace(MainThreadLoop::kAudioStartLead, MainThreadLoop::kAudioQueueBlocks);
        retailHooks_.setFadeToBlack([this] { movieMailbox_.onMovieFadeToBlack(); });
        retailHooks_.setMoviePrepare(
            [this](const game::RetailMoviePlayRequest& request) { movieMailbox_.onMoviePrepareBlack(request); });
        retailHooks_.setMoviePlay([this](const game::RetailMoviePlayRequest& request) {
            movieMailbox_.onMoviePlay(request, [this] { serveRequestsDuringMovie(); });
            // When the output already plays its lead (the sound processor's
            // voices went on behind the movie), the game goes on a block
            // behind the clock, so that its first block follows at once.
            // Otherwise it goes on as far behind as the output's lead (and a
            // block): it mixes that much at once, so the output starts at
            // once; waiting for the lead in real time would leave a pause.
            constexpr std::uint64_t kBlockFrames = MainThreadLoop::kAudioBlockValues / 2;
            const std::uint64_t behindFrames = movieMailbox_.soundPrimedAfterPlay()
                                                   ? kBlockFrames
                                                   : (MainThreadLoop::kAudioStartLead + 1) * kBlockFrames;
            loopState_.deadline =
                std::chrono::steady_clock::now() -
                std::chrono::nanoseconds(behindFrames * 1'000'000'000 / host::AudioOutput::kSampleRate);
        });
    } else {
        // Without a window nothing plays: the request is noted for the report
        // and the game goes on at once.
        retailHooks_.setMoviePlay([this](const game::RetailMoviePlayRequest& request) {
            movieRequests_.record(normalizeMoviePath(request.path), MovieOutcome::NotPlayedHeadless);
        });
    }

    // Probe mode with a publication dump: the hidden presenter.
    if (!runMode_ && options_.publication_dump_set) {
        hiddenPresenter_.emplace(options_.input_config, static_cast<std::int32_t>(options_.window_width),
                                 static_cast<std::int32_t>(options_.window_height),
                                 static_cast<std::int32_t>(options_.render_width),
                                 static_cast<std::int32_t>(options_.render_height), false, true, false);
        out_ << "display_refresh_rate=" << hiddenPresenter_->displayRefreshRate() << '\n';
        publication_.presentHidden = [this](GpuFrame& frame) { presentPublication(frame); };
    }

    // Guest-loop state, the request atomics.
    startTime_ = std::chrono::steady_clock::now();
    loopState_.stopRecord = psx::GuestStop{};
    loopState_.vblankTarget = loopState_.vblankBudget;
    counters_ = GuestLoopCounters{};
    requests_.emplace(widescreenActive_, loopState_.highRateRequested ? targetProfile_.guestUpdateRate : 30u);

    // The display menu's requests.
    if (options_.experimental_host_menu) {
        retailHooks_.setHostMenuEventSink([this](const game::HostMenuEvent& event) {
            switch (event.kind) {
            case game::HostMenuEventKind::FrameRate: requests_->postMenuRate(static_cast<std::uint32_t>(event.value)); break;
            case game::HostMenuEventKind::Widescreen: requests_->postMenuWidescreen(event.value != 0); break;
            case game::HostMenuEventKind::Licenses: requests_->requestNoticeViewer(); break;
            default: requests_->postMenuResolution(RenderSize{event.width, event.height}); break;
            }
        });
    }

    // The guest-loop context.
    loopContext_.emplace(GuestLoopContext{options_, runMode_, machine_, stopPoints_, bridge_, assembler_, spu_,
                                          *kernel_, retailHooks_, recorder_, frame_, frameMailbox_,
                                          audioRing_, audioCapture_, pacing_, *requests_, publication_, loopState_,
                                          counters_, out_, err_, {}, &stopRequest_});
    loopContext_->applyHostRequests = [this] { return applyHostRequests(); };

    // Run mode: the overlay's status, first without a frame.
    if (runMode_) {
        overlayLastHighRate_ = highRateOn_;
        overlayUpdater_.emplace(makeOverlayStatusUpdater(*requests_, overlayBaseProfile_, options_,
                                                         overlayLastHighRate_, speedMeasurement_, speedPercent_,
                                                         presentationRate_, *host_));
        overlayUpdater_->updateOverlayStatus(nullptr, highRateOn_);
    }
}

GuestSession::~GuestSession() { requestStop(); }

void GuestSession::applyActiveProfile() {
    applyPacingProfile(activeProfile_, options_.guest_cpu_scale, pacing_);
    retailHooks_.setVblankRate(pacing_.retailVblankRate);
    loopState_.vblankBudget = pacing_.vblankBudget;
    loopState_.vblankPeriodNs = std::max<std::uint64_t>(pacing_.period(), 1);
}

void GuestSession::startHighRate() {
    const game::WordPatchSite gate = game::swapGatePatchSite();
    const auto word = game::readPatchSiteWord(machine_, gate);
    if (!word || *word != gate.originalWord)
        throw core::Error("--guest-update-rate refused: the retail swap gate fingerprint did not match");
    const PacingProfile& t = targetProfile_;
    out_ << "guest_update_rate=" << t.guestUpdateRate << " vblank_rate=" << t.vblankRate
         << " retime_divisor=" << t.retimeMultiplier << " instructions_per_vblank=" << t.instructionsPerVblank
         << '\n';
    const std::uint32_t scale = options_.guest_cpu_scale;
    const std::uint32_t sustainable = sustainableUpdateRate(scale);
    out_ << "guest_cpu_scale=" << scale << " sustainable_update_rate=" << sustainable << '\n';
    if (sustainable < t.guestUpdateRate) {
        out_ << "warning: " << t.guestUpdateRate << " Hz needs more guest CPU than --guest-cpu-scale " << scale
             << " provides, so " << sustainable
             << " Hz is the highest rate that keeps full speed. A higher scale raises the guest budget but demands "
                "the same multiple of real-time host interpretation, which can slow audio and gameplay together "
                "instead. --debug-overlay reports the measured guest speed.\n";
    }
    if (scale > 1 && options_.run) {
        out_ << "note: --guest-cpu-scale " << scale << " requires the host to interpret " << scale
             << "x real time (" << std::uint64_t{scale} * kGuestInstructionsPerSecond / 1'000'000
             << "M guest instructions a second). If it cannot, the guest runs slow, and audio and gameplay slow "
                "together; check SPEED in --debug-overlay.\n";
    }
    if (options_.eager_high_rate) {
        if (!(*swapGate_)(true))
            throw core::Error("--eager-high-rate refused: a retail fingerprint did not match");
        loopState_.highRateOn = 1;
        loopState_.liveHookCount = liveHookRefresher_->lastReportedCount();
        out_ << "retail_patch=" << gate.name << " (eager, including during loads)\n";
    } else {
        out_ << "retail_patch=" << gate.name
             << " (high-frequency mode follows the retail Game state; load and transition handlers stay at retail "
                "cadence)\n";
    }
}

void GuestSession::startWidescreen() {
    widescreenLimit_ = game::computeWidescreenLimit(options_.render_width, options_.render_height);
    widescreenActive_ = options_.widescreen_cull && widescreenLimit_ > 512;
    // Freshly loaded code holds no culling patch, so without the option there
    // is nothing to revert (and no option to blame for a program that is not
    // the game's).
    if (options_.widescreen_cull &&
        !game::applyWidescreenCulling(machine_, widescreenLimit_, widescreenLimit_, widescreenActive_))
        throw core::Error("--widescreen-cull refused: a retail screen-cull fingerprint did not match");
    if (widescreenActive_) {
        out_ << "retail_patch=" << game::widescreenBlockVisibilitySite(widescreenLimit_).name << '\n';
        for (const game::WordPatchSite& site : game::widescreenBlockLimitSites(widescreenLimit_))
            out_ << "retail_patch=" << site.name << '\n';
        for (const game::WordPatchSite& site : game::widescreenSphereModelSites(widescreenLimit_))
            out_ << "retail_patch=" << site.name << '\n';
        out_ << "retail_patch=widescreen_lower_bounds x17\n";
    }
    if (options_.widescreen_cull) out_ << "widescreen_x_limit=" << widescreenLimit_ << '\n';
    if (options_.experimental_host_menu) retailHooks_.setWidescreen(widescreenActive_);
}

void GuestSession::presentPublication(GpuFrame& f) {
    const bool dumped = f.sequence == options_.publication_dump;
    if (dumped) {
        hiddenPresenter_->setPendingScreenshotPath(kPublicationScreenshotName);
        f.writeGp0Capture(f.vram, kPublicationDumpName);
    }
    std::vector<host::PresentSegment> segments;
    segments.reserve(f.segments.size());
    for (const FrameSegment& segment : f.segments) segments.push_back({segment.packets, segment.vram});
    const auto start = std::chrono::steady_clock::now();
    hiddenPresenter_->present(f.vram, f.packets, static_cast<std::int32_t>(f.displayX),
                              static_cast<std::int32_t>(f.displayY), static_cast<std::int32_t>(f.displayWidth),
                              static_cast<std::int32_t>(f.displayHeight), segments);
    if (options_.timing_trace) {
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        err_ << "vantoria_present_sequence=" << f.sequence << " present_us=" << took.count()
             << " packets=" << f.packets.size() << " segments=" << f.segments.size() << '\n';
    }
    if (dumped) out_ << "vantoria_publication_dump=" << f.sequence << '\n';
}

void GuestSession::onGpuPortWord(bool isGp1, std::uint32_t word) {
    if (!isGp1) {
        assembler_.writeGp0(word);
        traceGpuTransfers(transferTrace_, assembler_);
        return;
    }
    if ((word >> 24) != 0x05) return;
    loopState_.displayStartPending = 1;
    loopState_.vblanksSinceDisplayStart = 0;
    ++publication_.displayStarts;
    const std::uint32_t start = word & 0x7FFFF;
    if (start != loopState_.lastDisplayStart) {
        ++publication_.displayOriginChanges;
        loopState_.lastDisplayStart = start;
    }
}

void GuestSession::onDmaTrace(std::uint32_t madr, std::uint32_t bcr, std::uint32_t chcr) {
    if (!transferTrace_.open()) return;
    ++transferTrace_.dmaCount;
    transferTrace_.log << "dma " << transferTrace_.dmaCount << ' ' << madr << ' ' << bcr << ' ' << chcr << ' '
                       << machine_.registers().pc << '\n';
}

void GuestSession::runGuest() {
    try {
        loopState_.startCount = loopState_.stopRecord.executed;
        loopState_.deadline = std::chrono::steady_clock::now();
        runGuestLoop(*loopContext_);
    } catch (...) {
        guestFailure_ = std::current_exception();
    }
    requests_->markGuestStopped();
}

void GuestSession::requestStop() {
    stopRequest_.store(true, std::memory_order_release);
    movieMailbox_.shutdown();
}

void GuestSession::rethrowGuestFailure() const {
    if (guestFailure_) std::rethrow_exception(guestFailure_);
}

void GuestSession::writeAudioCapture() {
    if (!options_.audio_capture_set || audioCaptureWritten_) return;
    audioCaptureWritten_ = true;
    host::writeAudioCaptureWav(options_.audio_capture, audioCapture_);
}

void GuestSession::finishTransferLog() {
    std::string reason;
    if (!transferTrace_.finish(reason))
        throw core::Error("unable to write " + std::string(kTransferLogPath) + ": " + reason);
}

void GuestSession::printReport(std::ostream& out, const MainThreadLoop* mainLoop) {
    std::optional<RunModeReport> run;
    if (mainLoop != nullptr) {
        const PresentationCounters& p = mainLoop->counters();
        run.emplace();
        run->audioOpen = audio_ && audio_->ready();
        run->audioStarved = audio_ ? audio_->starvedCount() : 0;
        run->audioDroppedSubmissions = audio_ ? audio_->droppedSubmissions() : 0;
        run->audioRingDropped = audioRing_.dropped();
        run->scheduledPresentations = p.scheduled;
        run->fullPresentations = p.full;
        run->repeatedPresentations = p.repeated;
        run->droppedPresentations = p.dropped;
        run->totalPresentationNs = p.totalNs;
        run->maximumPresentationNs = p.maximumNs;
    }
    ReportSources sources{options_,        machine_,
                          loopState_,      counters_,
                          publication_,    bridge_,
                          assembler_,      spu_,
                          retailHooks_,    recorder_,
                          frame_,          frameMailbox_,
                          audioCapture_,   writeWatch_ ? &*writeWatch_ : nullptr,
                          &motionTrace_,   run ? &*run : nullptr,
                          &movieRequests_, kernel_->cardWriteFailures};
    printEndOfRunReport(out, sources, [this] { writeAudioCapture(); });
}

MainLoopContext GuestSession::mainLoopContext() {
    return MainLoopContext{options_,
                           *host_,
                           audio(),
                           *requests_,
                           frameMailbox_,
                           audioRing_,
                           movieMailbox_,
                           pacing_,
                           out_,
                           err_,
                           startTime_,
                           1'000'000'000ull / std::max(presentationRate_, 1u),
                           overlayUpdater_ ? &*overlayUpdater_ : nullptr,
                           &spu_,
                           disc_,
                           &movieRequests_};
}

void GuestSession::startRichPresence() {
    // Without an application identifier nothing could be shown: no client,
    // and no presence lines that would claim otherwise.
    if (!runMode_ || !options_.discord_rich_presence || options_.discord_application_id == 0) return;
    presence_ = std::make_unique<RichPresence>(
        createDiscordClient(options_.discord_application_id, &host::prepareThreadForCrashReports), err_);
}

void GuestSession::closeWindow() {
    overlayUpdater_.reset();
    audio_.reset();
    host_.reset();
}

void GuestSession::renderFinalFrame(std::ostream& out) {
    if (!options_.show_frame && !options_.capture_frame) return;
    const GpuPacketList& packets = reportPacketList(recorder_, frame_);
    std::vector<std::uint16_t> vram;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    if (!frame_.vram.empty()) {
        vram.assign(frame_.vram.begin(), frame_.vram.end());
        x = static_cast<std::int32_t>(frame_.displayX);
        y = static_cast<std::int32_t>(frame_.displayY);
        width = static_cast<std::int32_t>(frame_.displayWidth);
        height = static_cast<std::int32_t>(frame_.displayHeight);
    } else {
        const auto shadow = assembler_.vramSpan();
        vram.assign(shadow.begin(), shadow.end());
        x = static_cast<std::int32_t>(bridge_.displayX());
        y = static_cast<std::int32_t>(bridge_.displayY());
        width = static_cast<std::int32_t>(displayWidthForMode(bridge_.displayMode()));
        height = static_cast<std::int32_t>(displayHeightForMode(bridge_.displayMode()));
    }
    host::VantoriaHost window("", static_cast<std::int32_t>(options_.window_width),
                              static_cast<std::int32_t>(options_.window_height),
                              static_cast<std::int32_t>(options_.render_width),
                              static_cast<std::int32_t>(options_.render_height), false, false, false);
    if (options_.capture_frame) {
        window.presentWithScreenshot(vram, packets, x, y, width, height);
        out << "frame_capture=" << host::kScreenshotName << '\n';
        out.flush();
        return;
    }
    // Until the window is closed: the layer's event pump ends the process.
    for (;;) {
        window.presentFrame(vram, packets, x, y, width, height);
        SDL_Delay(16);
    }
}

namespace {

// Closing the window ends the process from inside the layer's event pump on
// the main thread; the guest thread is stopped and joined first, so nothing
// runs while the process ends.
struct QuitStop {
    GuestSession* session = nullptr;
    std::thread* guest = nullptr;
    MainThreadLoop* loop = nullptr;
};

void stopGuestOnQuit(void* user) {
    auto* stop = static_cast<QuitStop*>(user);
    stop->loop->stopSoundThread();
    stop->session->requestStop();
    if (stop->guest->joinable()) stop->guest->join();
    // The sound captured so far is kept, and the transfer log checked: there
    // is no report to write them.
    for (void (GuestSession::*write)() : {&GuestSession::writeAudioCapture, &GuestSession::finishTransferLog}) {
        try {
            (stop->session->*write)();
        } catch (const std::exception& e) {
            std::cerr << "brackenfold: " << e.what() << '\n';
        }
    }
    std::cout.flush();
}

void runWithWindow(GuestSession& session, const SaveDisplayValues& saveSettings) {
    MainLoopContext context = session.mainLoopContext();
    context.saveSettings = saveSettings;
    MainThreadLoop loop(std::move(context));
    session.startRichPresence();
    loop.setRichPresence(session.richPresence());
    session.host()->setFullscreenCallback([&loop](bool fullscreen) { loop.onFullscreenChanged(fullscreen); });
    std::thread guest = host::startCrashReportingThread([&session] { session.runGuest(); });
    QuitStop quit{&session, &guest, &loop};
    Vantr_SetQuitHook(&stopGuestOnQuit, &quit);
    try {
        loop.run();
    } catch (...) {
        Vantr_SetQuitHook(nullptr, nullptr);
        session.requestStop();
        guest.join();
        throw;
    }
    Vantr_SetQuitHook(nullptr, nullptr);
    guest.join();
    // The game's last sound is heard before the report.
    loop.finishSound(std::chrono::seconds(3));
    // The last activity and the client go first, then the last picture.
    loop.setRichPresence(nullptr);
    session.stopRichPresence();
    loop.dropLastFrame();
    if (session.guestFailed()) session.rethrowGuestFailure();
    session.printReport(std::cout, &loop);
    std::cout.flush();
}

} // namespace

void runGuestSession(const Options& options, LoadedGame& game, const SessionShell& shell) {
    GuestSession session(options, &game.disc, game.executable, std::cout, std::cerr);
    session.setExecutableDigest(game.executableSha256);
    // A failed start-up load ends the program before the guest runs.
    if (options.load_quick_save_set) {
        session.performQuickLoad(options.load_quick_save);
        session.requests().setToast(ToastCode::QuickSaveLoaded);
    }
    if (options.run) {
        session.host()->setNoticeDocuments(shell.notices);
        runWithWindow(session, shell.saveSettings);
        session.closeWindow();
    } else {
        session.runGuest();
        if (session.guestFailed()) {
            // The capture the user asked for is kept even when the run failed.
            try {
                session.writeAudioCapture();
            } catch (const std::exception& e) {
                std::cerr << "brackenfold: " << e.what() << '\n';
            }
            session.rethrowGuestFailure();
        }
        session.printReport(std::cout);
        std::cout.flush();
    }
    session.renderFinalFrame(std::cout);
    session.finishTransferLog();
    // A dump that was asked for and never written fails the run.
    const std::uint64_t published = session.publication().sequence;
    if (options.publication_dump_set && !options.run && published < options.publication_dump) {
        throw core::Error("--publication-dump " + std::to_string(options.publication_dump) + ": frame " +
                          std::to_string(options.publication_dump) + " was not reached (the run published " +
                          std::to_string(published) + (published == 1 ? " frame" : " frames") +
                          "); nothing was dumped");
    }
}

} // namespace brackenfold::app
