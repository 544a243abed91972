#pragma once

// "--ledge-trace": at every published frame, a line whenever the ledge caves
// counted a let-go since the last one.

#include <iosfwd>

#include "brackenfold/game/FreeCamera.hpp"

namespace brackenfold::psx {
class R3000Cpu;
}

namespace brackenfold::app {

class LedgeLetGoTrace {
public:
    void trace(psx::R3000Cpu& machine, std::ostream& err);

private:
    game::LedgeTraceRecord previous_; // all zero at start
};

// The cave sites with the game's words at them, as the supported executable
// holds them.
game::LedgeDisplacedWords retailLedgeDisplacedWords();

} // namespace brackenfold::app
