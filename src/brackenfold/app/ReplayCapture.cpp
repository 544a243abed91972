/*
 * Replays one captured GP0 dump: the packets, VRAM and display rectangle read from it go to a
 * single present call, with progress printed as key=value lines. The dump's values are printed and
 * flushed ahead of the window, so they are already out if creating it throws.
 */
#include "brackenfold/app/ReplayCapture.hpp"

#include <iostream>

#include "brackenfold/session/Options.hpp"
#include "brackenfold/host/Gp0Capture.hpp"
#include "brackenfold/host/VantoriaHost.hpp"

namespace brackenfold::app {

void runReplayCapture(const Options& options) {
    const host::Gp0Capture capture = host::readGp0Capture(options.replay_capture);
    std::cout << "replay_capture=" << options.replay_capture.string() << "\nreplay_packets=" << capture.packets.size()
              << "\nreplay_display=" << capture.x << ',' << capture.y << ',' << capture.width << 'x' << capture.height
              << '\n'
              << std::flush;
    {
        host::VantoriaHost window({}, static_cast<std::int32_t>(options.window_width),
                                  static_cast<std::int32_t>(options.window_height),
                                  static_cast<std::int32_t>(options.render_width),
                                  static_cast<std::int32_t>(options.render_height), false, false, false);
        // Set ahead of the only present call, since no later frame follows that could be captured.
        window.setPendingScreenshotPath(host::kScreenshotName);
        window.present(capture.vram, capture.packets, capture.x, capture.y, capture.width, capture.height, {});
        // Reached only when present returned; an exception from it leaves the output without this
        // line.
        std::cout << "frame_capture=" << host::kScreenshotName << '\n' << std::flush;
    }
}

} // namespace brackenfold::app
