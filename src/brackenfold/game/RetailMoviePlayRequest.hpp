#pragma once

#include <cstdint>
#include <string>

namespace brackenfold::game {

// A movie the game asked to play, handed from the retail hooks to the host.
struct RetailMoviePlayRequest {
    // The movie's path on the disc exactly as the game wrote it.
    std::string path;
    // Non-zero when the game's movie routine was entered from one of the three
    // call sites that chain movies (return addresses 0x8002B968, 0x800C9A18,
    // 0x800C9A34): the host then keeps new frames off the screen afterwards.
    std::uint8_t flag = 0;

    friend bool operator==(const RetailMoviePlayRequest&, const RetailMoviePlayRequest&) = default;
};

} // namespace brackenfold::game
