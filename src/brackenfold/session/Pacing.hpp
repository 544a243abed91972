#pragma once

#include <atomic>
#include <cstdint>

namespace brackenfold::app {

struct Options;

// The guest schedule for one guest update rate.
struct PacingProfile {
    std::uint32_t guestUpdateRate = 30;
    std::uint32_t vblankRate = 60;          // the update rate, at least 60
    std::uint32_t vblanksPerUpdate = 2;     // vblankRate / guestUpdateRate
    std::uint32_t retimeMultiplier = 1;     // guestUpdateRate / 30
    std::uint32_t instructionsPerVblank = 564'480; // 33,868,800 / vblankRate

    friend bool operator==(const PacingProfile&, const PacingProfile&) = default;
};

// Guest clock in instructions per second.
inline constexpr std::uint32_t kGuestInstructionsPerSecond = 33'868'800;
inline constexpr std::uint32_t kAudioSampleRate = 44'100;

PacingProfile defaultPacingProfile();
// Rates of 30 or less give the default profile.
PacingProfile makePacingProfile(std::uint32_t rate);
// 30..240, a multiple of 30, and the guest clock divisible by max(rate, 60).
bool isSupportedGuestUpdateRate(std::uint32_t rate);
// The highest update rate a guest CPU scale can keep up with, 30..240.
std::uint32_t sustainableUpdateRate(std::uint32_t scale);
// The option's rate when given, else the fallback when non-zero, else 60.
std::uint32_t choosePresentationRate(const Options& options, std::uint32_t fallback);

// Audio frames per vertical blank, carrying the remainder so that every
// second adds up exactly.
struct SamplePacer {
    std::uint64_t numerator = 0;
    std::uint64_t denominator = 1;
    std::uint64_t remainder = 0;

    // Frames to mix for the next vertical blank.
    std::uint64_t next();
};

// What applying a profile sets: the guest loop reads the budget and the
// period, the main thread's input tick reads the period (hence atomic), and
// the session hands `retailVblankRate` to the retail hooks.
struct PacingState {
    std::uint64_t vblankBudget = 0;
    std::atomic<std::uint64_t> vblankPeriodNs{0};
    SamplePacer samplePacer;
    std::uint32_t retailVblankRate = 60;

    std::uint64_t period() const { return vblankPeriodNs.load(std::memory_order_acquire); }
};

void applyPacingProfile(const PacingProfile& profile, std::uint32_t guestCpuScale, PacingState& state);

// The next presentation deadline and the whole periods that were missed.
struct DeadlineStep {
    std::int64_t next = 0;
    std::uint64_t missed = 0;

    friend bool operator==(const DeadlineStep&, const DeadlineStep&) = default;
};

// With vsync, or a period of 0 or less, the next deadline is now. Otherwise
// the deadline moves one period, then on to the first grid point after now,
// counting the periods skipped on the way.
DeadlineStep advanceDeadline(std::int64_t previous, std::int64_t period, std::int64_t now, bool vsync);

} // namespace brackenfold::app
