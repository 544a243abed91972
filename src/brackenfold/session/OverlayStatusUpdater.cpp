/*
 * Builds one overlay status per call and passes it to the sink, measuring guest speed on the way
 * when a frame is given. Speed is the count of guest vertical blanks over a window of host
 * steady-clock time, divided by the rate the active profile expects. The measurement, the last
 * high-rate flag and the speed figure live outside the object and are changed through references,
 * so they must outlive it and carry over between calls.
 */
#include "brackenfold/session/OverlayStatusUpdater.hpp"

#include <chrono>
#include <cmath>

#include "brackenfold/host/VantoriaHost.hpp"

namespace brackenfold::app {

namespace {

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void resetSpeedMeasurement(SpeedMeasurement& measurement) { measurement = SpeedMeasurement{}; }

OverlayStatusUpdater::OverlayStatusUpdater(const RequestAtomics& atomics, const PacingProfile& baseProfile,
                                           const Options& options, bool& lastHighRate, SpeedMeasurement& measurement,
                                           std::uint32_t& speedPercent, const std::uint32_t& presentationRate,
                                           Sink sink, Clock clock)
    : atomics_(atomics),
      baseProfile_(baseProfile),
      options_(options),
      lastHighRate_(lastHighRate),
      measurement_(measurement),
      speedPercent_(speedPercent),
      presentationRate_(presentationRate),
      sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : Clock(steadyNanoseconds)) {}

void OverlayStatusUpdater::updateOverlayStatus(const GpuFrame* frame, bool highRate) {
    const std::uint32_t rate = atomics_.currentGuestRate();
    const PacingProfile& base = baseProfile_;
    // Retiming is in force at the high rate, or when both the current and the configured rate fit
    // the base profile and a retime option is on. The motion and clock flags below also need their
    // own option.
    const bool retiming = highRate || (rate <= base.guestUpdateRate &&
                                       options_.guest_update_rate == base.guestUpdateRate &&
                                       (options_.retime_motion || options_.retime_clock));
    // The expected vertical blank rate follows the frame's flag, not the requested rate alone, so
    // a frame made at the base rate is judged against the base profile.
    const PacingProfile effective = highRate ? makePacingProfile(rate) : base;

    if (frame != nullptr) {
        // A window that spanned the switch would divide vertical blanks of one rate by the other's
        // expected rate, so it is thrown away.
        if (highRate != lastHighRate_) {
            lastHighRate_ = highRate;
            resetSpeedMeasurement(measurement_);
            speedPercent_ = 0;
        }
        const std::uint64_t v = frame->guestVblank;
        const std::int64_t now = clock_();
        std::uint32_t percent = 0;
        // A count below the window's start would wrap in the unsigned subtraction, so it opens a
        // new window instead.
        if (measurement_.started != 0 && v >= measurement_.startVblank) {
            const std::int64_t elapsed = now - measurement_.startNanoseconds;
            // Until the window is full the last result stands. With no new vertical blank the
            // start is kept too, so a stall counts in full against the next result.
            if (elapsed < kSpeedWindowNanoseconds || v == measurement_.startVblank) {
                percent = measurement_.lastPercent;
            } else {
                const double seconds = static_cast<double>(elapsed) / 1e9;
                // With 240 vertical blanks in 4 s at an expected 60, the ratio is 240 / (4 * 60) =
                // 1, or 100 percent; 120 of them give 50.
                const double ratio = static_cast<double>(v - measurement_.startVblank) /
                                     (seconds * static_cast<double>(effective.vblankRate));
                const double rounded = std::floor(ratio * 100.0 + 0.5);
                // Converting a double beyond the integer's range is undefined, so large ratios
                // stop at the maximum.
                percent = rounded >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(rounded);
                if (percent >= 99 && percent <= 101) percent = 100;
                measurement_.startNanoseconds = now;
                measurement_.startVblank = v;
                measurement_.lastPercent = percent;
            }
        } else {
            // The first frame only marks the start, and 0 is reported until a window fills.
            measurement_.startNanoseconds = now;
            measurement_.startVblank = v;
            measurement_.lastPercent = 0;
            measurement_.started = 1;
        }
        speedPercent_ = percent;
    }

    host::OverlayStatus status;
    status.valid = 1;
    status.debugOverlayRequested = options_.debug_overlay ? 1 : 0;
    status.guestRate = rate;
    status.vblankRate = effective.vblankRate;
    status.retimeMultiplier = effective.retimeMultiplier;
    status.speedPercent = speedPercent_;
    // Without a frame these fields keep their defaults, and the speed reported above is the stored
    // one.
    if (frame != nullptr) {
        status.gameTicks = frame->retailGameTicks;
        status.guestVblank = frame->guestVblank;
        status.frameSequence = frame->sequence;
        status.retimeHooksTotal = frame->retimeHooksTotal;
        status.retimeHooksLive = frame->retimeHooksLive;
    }
    status.presentationRate = presentationRate_;
    status.highRateConfigured = rate > base.guestUpdateRate ? 1 : 0;
    status.highRateActive = highRate ? 1 : 0;
    status.motionRetimeActive = options_.retime_motion && retiming ? 1 : 0;
    status.clockRetimeActive = options_.retime_clock && retiming ? 1 : 0;
    status.widescreen = atomics_.widescreenActive() ? 1 : 0;
    if (sink_) sink_(status);
}

OverlayStatusUpdater makeOverlayStatusUpdater(const RequestAtomics& atomics, const PacingProfile& baseProfile,
                                              const Options& options, bool& lastHighRate,
                                              SpeedMeasurement& measurement, std::uint32_t& speedPercent,
                                              const std::uint32_t& presentationRate, host::VantoriaHost& host) {
    // The sink holds the host by reference, so the host must outlive the updater.
    return OverlayStatusUpdater(atomics, baseProfile, options, lastHighRate, measurement, speedPercent,
                                presentationRate, [&host](const host::OverlayStatus& status) {
                                    host.setOverlayStatus(status);
                                });
}

} // namespace brackenfold::app
