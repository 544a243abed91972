#pragma once

// Fills the debug overlay's figures from the session's state and the frame
// being presented, and measures the guest's speed over 4-second windows.

#include <cstdint>
#include <functional>

#include "brackenfold/session/GpuFrame.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Pacing.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/host/OverlayStatus.hpp"

namespace brackenfold::host {
class VantoriaHost;
}

namespace brackenfold::app {

struct SpeedMeasurement {
    std::int64_t startNanoseconds = 0; // steady clock
    std::uint64_t startVblank = 0;
    std::uint32_t lastPercent = 0;
    std::uint8_t started = 0;
};

void resetSpeedMeasurement(SpeedMeasurement& measurement);

// Measured speed in percent of real time: the measurement window is 4 s; 99,
// 100 and 101 read as 100; 0 while measuring.
inline constexpr std::int64_t kSpeedWindowNanoseconds = 4'000'000'000;

class OverlayStatusUpdater {
public:
    using Clock = std::function<std::int64_t()>;
    using Sink = std::function<void(const host::OverlayStatus&)>;

    // Everything is read through the references at each update.
    OverlayStatusUpdater(const RequestAtomics& atomics, const PacingProfile& baseProfile, const Options& options,
                         bool& lastHighRate, SpeedMeasurement& measurement, std::uint32_t& speedPercent,
                         const std::uint32_t& presentationRate, Sink sink, Clock clock = {});

    // Called once after the window is built (no frame) and then for every
    // presented frame with the frame's high-rate flag.
    void updateOverlayStatus(const GpuFrame* frame, bool highRate);

    // After a quick load the guest's vertical-blank count jumps: the speed
    // is measured afresh.
    void restartSpeedMeasurement() {
        resetSpeedMeasurement(measurement_);
        speedPercent_ = 0;
    }

private:
    const RequestAtomics& atomics_;
    const PacingProfile& baseProfile_;
    const Options& options_;
    bool& lastHighRate_;
    SpeedMeasurement& measurement_;
    std::uint32_t& speedPercent_;
    const std::uint32_t& presentationRate_;
    Sink sink_;
    Clock clock_;
};

// The session's updater: it writes into the host window's status.
OverlayStatusUpdater makeOverlayStatusUpdater(const RequestAtomics& atomics, const PacingProfile& baseProfile,
                                              const Options& options, bool& lastHighRate,
                                              SpeedMeasurement& measurement, std::uint32_t& speedPercent,
                                              const std::uint32_t& presentationRate, host::VantoriaHost& host);

} // namespace brackenfold::app
