#pragma once

// The frame-capture ring ("--frame-capture-trace"): the last 48 presented
// frames kept in memory, each with the window picture, the VRAM snapshot and
// the packets it was drawn from, written out on demand to chase flicker.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "brackenfold/host/CapturedFrame.hpp"
#include "brackenfold/host/Gp0Capture.hpp"

namespace brackenfold::host {

// Where an L3 press dumps the ring: "build" in the working folder.
inline constexpr const char* kFlickerDumpFolder = "build";
// True for a name of a flicker dump's file: "FLICKER_EVENT_<event>_<entry>"
// with ".BMP", ".GP0" or ".VRAM".
bool isFlickerDumpName(std::string_view name);

// The flicker dump of event `event` over `frames`, oldest first: for every
// entry i = 1, 2, ..., "FLICKER_EVENT_<event>_<i>" with ".BMP", ".GP0" and
// ".VRAM" in `folder` (which is not created). Files that cannot be opened are
// skipped; a file that fails part-way is removed and named on `err`. Then
// "frame_capture_ring_event=<event> frames=<entries>" on `out`.
void writeFlickerDump(const std::deque<CapturedFrame>& frames, std::uint64_t event, const std::filesystem::path& folder,
                      std::ostream& out, std::ostream& err);

class CaptureRing {
public:
    static constexpr std::size_t kCapacity = 48;

    // Appends the entry; the oldest goes when more than 48 are held.
    void push(CapturedFrame frame);
    const std::deque<CapturedFrame>& entries() const { return entries_; }

    // writeFlickerDump over the ring, which is kept as it is.
    void dump(std::uint64_t event, const std::filesystem::path& folder, std::ostream& out, std::ostream& err) const {
        writeFlickerDump(entries_, event, folder, out, err);
    }

private:
    std::deque<CapturedFrame> entries_;
};

} // namespace brackenfold::host
