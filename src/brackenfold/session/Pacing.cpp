/*
 * Turns a guest update rate into instruction, vertical blank and audio budgets, and computes
 * presentation deadlines. A profile is built from the rate first, then applied with the CPU scale
 * to the shared pacing state.
 */
#include "brackenfold/session/Pacing.hpp"

#include "brackenfold/session/Options.hpp"

#include <algorithm>

namespace brackenfold::app {

PacingProfile defaultPacingProfile() {
    return PacingProfile{30, 60, 2, 1, 564'480};
}

PacingProfile makePacingProfile(std::uint32_t rate) {
    if (rate <= 30) {
        return defaultPacingProfile();
    }
    const std::uint32_t vblank = std::max<std::uint32_t>(rate, 60);
    // A rate of 120 gives 120 vertical blanks, 1 per update, multiplier 4 and 282,240 instructions
    // each. The divisions truncate, so a rate that isn't a multiple of 30 loses its fraction.
    return PacingProfile{rate, vblank, vblank / rate, rate / 30, kGuestInstructionsPerSecond / vblank};
}

bool isSupportedGuestUpdateRate(std::uint32_t rate) {
    if (rate < 30 || rate > 240 || rate % 30 != 0) {
        return false;
    }
    return kGuestInstructionsPerSecond % std::max<std::uint32_t>(rate, 60) == 0;
}

std::uint32_t sustainableUpdateRate(std::uint32_t scale) {
    const std::uint64_t s = std::max<std::uint32_t>(scale, 1);
    // Dividing before multiplying keeps the result a multiple of 30: scale 1 gives 3 * 30 = 90,
    // scale 2 gives 7 * 30 = 210, and scale 3 gives 300, clamped to 240. The 64-bit product can't
    // overflow.
    const std::uint64_t rate = (s * kGuestInstructionsPerSecond / 9'480'000) * 30;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rate, 30, 240));
}

std::uint32_t choosePresentationRate(const Options& options, std::uint32_t fallback) {
    if (options.presentation_rate_set) {
        return options.presentation_rate;
    }
    return fallback != 0 ? fallback : 60;
}

std::uint64_t SamplePacer::next() {
    if (denominator == 0) {
        return 0;
    }
    // At 44,100 over 240 the calls return 183, 184, 184, 184, which add up to 735 with no
    // remainder left.
    const std::uint64_t total = remainder + numerator;
    remainder = total % denominator;
    return total / denominator;
}

void applyPacingProfile(const PacingProfile& profile, std::uint32_t guestCpuScale, PacingState& state) {
    state.vblankBudget = static_cast<std::uint64_t>(profile.instructionsPerVblank) * guestCpuScale;
    // A rate of 0 never comes from makePacingProfile; keep the period non-zero anyway.
    const std::uint32_t rate = profile.vblankRate != 0 ? profile.vblankRate : 60;
    const double seconds = 1.0 / static_cast<double>(rate);
    state.vblankPeriodNs.store(static_cast<std::uint64_t>(seconds * 1e9), std::memory_order_release);
    // The new pacer starts with remainder 0, dropping any fraction carried from the old rate.
    state.samplePacer = SamplePacer{kAudioSampleRate, profile.vblankRate != 0 ? profile.vblankRate : 1u, 0};
    state.retailVblankRate = rate;
}

DeadlineStep advanceDeadline(std::int64_t previous, std::int64_t period, std::int64_t now, bool vsync) {
    if (vsync || period <= 0) {
        return DeadlineStep{now, 0};
    }
    std::int64_t next = previous + period;
    std::uint64_t missed = 0;
    if (next <= now) {
        // Jump in one step: a long stall must not spin through every period.
        const std::uint64_t behind = static_cast<std::uint64_t>(now - next) / static_cast<std::uint64_t>(period) + 1;
        next += static_cast<std::int64_t>(behind) * period;
        missed = behind;
    }
    return DeadlineStep{next, missed};
}

} // namespace brackenfold::app
