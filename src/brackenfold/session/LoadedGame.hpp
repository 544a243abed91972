#pragma once

#include "brackenfold/core/Sha256.hpp"
#include "brackenfold/disc/DiscImage.hpp"
#include "brackenfold/disc/PsxExecutable.hpp"

namespace brackenfold::app {

// The user's disc, opened and accepted as the supported revision, with its
// boot executable. Lives for the whole run; movable, not copyable.
struct LoadedGame {
    disc::DiscImage disc;
    core::Sha256Digest executableSha256{};
    disc::PsxExecutable executable;

    LoadedGame(disc::DiscImage image, const core::Sha256Digest& digest, disc::PsxExecutable exe)
        : disc(std::move(image)), executableSha256(digest), executable(std::move(exe)) {}
    LoadedGame(LoadedGame&&) noexcept = default;
    LoadedGame& operator=(LoadedGame&&) noexcept = default;
    LoadedGame(const LoadedGame&) = delete;
    LoadedGame& operator=(const LoadedGame&) = delete;
};

} // namespace brackenfold::app
