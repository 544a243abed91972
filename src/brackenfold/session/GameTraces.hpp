#pragma once

// Traces of the game's own objects, printed at frame publication: the motion
// trace of the player object ("--motion-trace") with its store watch, and the
// ledge watch of the player's state ("--ledge-watch"). They only read guest
// memory through the bus reads and keep their own state.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string_view>
#include <utility>

namespace brackenfold::psx {
class R3000Cpu;
}

namespace brackenfold::app {

// The guest word that points at the player object.
inline constexpr std::uint32_t kPlayerObjectPointer = 0x800DD6B4;

struct StoreWatchEntry {
    std::uint64_t writes = 0;
    std::uint32_t size = 0;
    std::uint32_t last = 0;
    std::uint32_t prev = 0;
    std::uint8_t varying = 0;
};
// Keyed by (offset from the object's base, the writer's pc).
using StoreWatchTable = std::map<std::pair<std::uint32_t, std::uint32_t>, StoreWatchEntry>;

// `upper` chooses the hexadecimal case: lower on standard error, upper in the
// end-of-run report. At most the 96 most-written entries.
void printStoreWatchReport(std::string_view name, const StoreWatchTable& table, std::ostream& out, bool upper);

class MotionTrace {
public:
    // Bytes of each object whose stores are tabled.
    static constexpr std::uint32_t kObjectWindow = 128;
    static constexpr std::uint32_t kAnimObjectWindow = 764;
    // The game's control word, whose stores are counted apart.
    static constexpr std::uint32_t kControlWord = 0x800DD678;

    // Publication: follow the player object and its animation object.
    void refreshObjects(psx::R3000Cpu& machine);
    // The machine's write watch: every guest store.
    void onWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value, std::uint32_t pc);
    // One "motion_frame" line for the tracked object (nothing without one).
    void traceFrame(psx::R3000Cpu& machine, std::uint64_t vblank, bool held, std::ostream& err) const;
    void printReport(std::ostream& out, bool upper) const;

    std::uint32_t object() const { return object_; }
    std::uint32_t animObject() const { return animObject_; }
    const StoreWatchTable& objectTable() const { return objectTable_; }
    const StoreWatchTable& animTable() const { return animTable_; }
    std::uint64_t observedWrites() const { return observedWrites_; }
    std::uint64_t objectChanges() const { return objectChanges_; }
    std::uint64_t totalWrites() const { return totalWrites_; }
    std::uint64_t controlWrites() const { return controlWrites_; }

private:
    std::uint32_t object_ = 0;
    std::uint32_t animObject_ = 0;
    StoreWatchTable animTable_;
    std::uint64_t observedWrites_ = 0;
    std::uint64_t objectChanges_ = 0;
    std::uint64_t totalWrites_ = 0;
    std::uint64_t controlWrites_ = 0;
    StoreWatchTable objectTable_;
};

// "--ledge-watch": the player's state at every publication, printed when it
// changes and at every publication while the player hangs on a ledge (states
// 23 and 24).
class LedgeWatch {
public:
    void trace(psx::R3000Cpu& machine, std::ostream& err);

private:
    std::uint64_t calls_ = 0;
    std::uint32_t lastState_ = 0;
};

} // namespace brackenfold::app
