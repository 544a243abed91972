#pragma once

// Frame publication: at the start of every pass of the guest loop, decide
// whether the game finished a picture and, if so, close a GpuFrame with the
// game's own state words and hand it on. It also follows the game's state for
// the 60 Hz swap gate and holds the CD speed down in a loading screen's tail.

#include <cstdint>
#include <functional>
#include <vector>

namespace brackenfold::app {

struct GuestLoopContext;

struct LevelTraceRecord {
    bool valid = false;
    std::uint32_t levelId = 0;
    std::uint32_t petal = 0;
    std::uint32_t petalCount = 0;
    std::uint32_t levelIndex = 0;
    std::uint32_t levelSlot = 0;

    // Two invalid records are equal whatever their values.
    bool sameAs(const LevelTraceRecord& other) const {
        if (!valid || !other.valid) return valid == other.valid;
        return levelId == other.levelId && petal == other.petal && petalCount == other.petalCount &&
               levelIndex == other.levelIndex && levelSlot == other.levelSlot;
    }
};

struct StateHandlerTraceRecord {
    bool valid = false;
    std::uint32_t handler = 0;
};

// Publication's own session state and the counters the report prints.
struct PublicationState {
    std::uint64_t sequence = 0;
    LevelTraceRecord levelTrace;
    StateHandlerTraceRecord handlerTrace;
    std::uint64_t segmentMismatches = 0;
    std::uint64_t cdLoadTailEntries = 0;
    std::uint64_t cdLoadTailPublications = 0;
    std::uint64_t swapGateUnlocks = 0;
    std::uint64_t swapGateRelocks = 0;
    // Kept by the GPU word sink.
    std::uint64_t displayStarts = 0;
    std::uint64_t displayOriginChanges = 0;
    // Texture pages found uncovered by the world line, each once.
    std::vector<std::uint32_t> uncoveredTexturePages;
    // The last world line's guest vertical blank and instruction count.
    bool worldHistory = false;
    std::uint64_t worldVblank = 0;
    std::uint64_t worldInstructions = 0;

    // Seams for the retimed run: the swap-gate switch (answers whether it
    // switched) and the live-hook refresher. Empty until those exist.
    std::function<bool(bool open)> setHighRateSwapGate;
    std::function<void()> refreshLiveHooks;
    // Probe mode with a publication dump: presents every frame on the hidden
    // presenter and writes the chosen one out. Empty otherwise.
    std::function<void(struct GpuFrame& frame)> presentHidden;
    // "--ledge-trace": the let-go line, after the live hooks are refreshed.
    std::function<void()> traceLedgeLetGo;
    std::uint32_t baseHookCount = 0;
    std::uint32_t fingerprintedHookCount = 0;

    // The game-object traces, set only when their options ask for them, and
    // the hook context's flag telling whether the game's logic advances.
    class MotionTrace* motionTrace = nullptr;
    class LedgeWatch* ledgeWatch = nullptr;
    const std::uint8_t* logicTick = nullptr;
};

// The in-level state handlers, in which the game runs at the high rate.
bool isInLevelStateHandler(std::uint32_t handler);

// Publishes when a frame is due. False when the run must end (the frame-rate
// words could not be read); the stop record then says so.
bool publishFrameIfDue(GuestLoopContext& context);

// Texture pages sampled by the frame's textured polygons that the VRAM shadow
// has not seen yet; prints each page once and returns the uncovered count.
std::uint64_t reportUncoveredTextureRegions(const struct GpuFrame& frame, GuestLoopContext& context);

} // namespace brackenfold::app
