#pragma once

// The quick-save file: "QORVSAVE" version 2, a 108-byte header (the game
// executable's digest, six host words, the payload's size and digest) and the
// machine-state payload. Saves replace the old file in one step; loads check
// the whole file before anyone looks at the payload.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brackenfold/core/Sha256.hpp"

namespace brackenfold::app {

inline constexpr std::uint32_t kQuickSaveVersion = 2;
inline constexpr std::uint64_t kQuickSaveHeaderSize = 108;
inline constexpr std::uint64_t kMaxQuickSavePayload = 0x8000000;      // 128 MiB
inline constexpr std::uint64_t kMaxQuickSaveFile = 0x8001000;         // 128 MiB + 4 KiB

// The host words, in file order.
enum QuickSaveHostWord : std::size_t {
    kHostGuestRate = 0,
    kHostCpuScale = 1,
    kHostRenderWidth = 2,
    kHostRenderHeight = 3,
    kHostCdReadPacing = 4,
    kHostLaunchFlags = 5,
};
using QuickSaveHostWords = std::array<std::uint32_t, 6>;

// Launch flags (host word 5).
inline constexpr std::uint32_t kLaunchFramebufferComposite = 2;
inline constexpr std::uint32_t kLaunchRetimeMotion = 4;
inline constexpr std::uint32_t kLaunchRetimeClock = 8;
inline constexpr std::uint32_t kLaunchEagerHighRate = 16;
inline constexpr std::uint32_t kLaunchWidescreenActive = 32;
// The flags a load must agree on.
inline constexpr std::uint32_t kLaunchComparedFlags = kLaunchRetimeMotion | kLaunchRetimeClock | kLaunchEagerHighRate;

struct QuickSaveContainer {
    core::Sha256Digest executableDigest{};
    QuickSaveHostWords hostWords{};
    std::vector<std::uint8_t> payload;
};

// "quick-save.qvrs" in the folder.
std::filesystem::path defaultQuickSavePath(const std::filesystem::path& savesFolder);
// "quick-save-YYYYMMDD-HHMMSS-mmm.qvrs" in local time.
std::filesystem::path timestampedQuickSavePath(const std::filesystem::path& savesFolder,
                                               std::chrono::system_clock::time_point now);
// True for a name of that form (any digits in its places).
bool isTimestampedQuickSaveName(std::string_view name);

// The whole file as bytes (header and payload).
std::vector<std::uint8_t> buildQuickSave(const core::Sha256Digest& executableDigest,
                                         const QuickSaveHostWords& hostWords, std::span<const std::uint8_t> payload);
// Writes through "<target>.tmp" and replaces the target in one step; the old
// file stays whole on any failure. Throws core::Error.
void writeQuickSave(const std::filesystem::path& target, const core::Sha256Digest& executableDigest,
                    const QuickSaveHostWords& hostWords, std::span<const std::uint8_t> payload);
// Checks a whole file's bytes; pathText goes into the messages. Throws core::Error.
QuickSaveContainer parseQuickSave(std::span<const std::uint8_t> file, const std::string& pathText);
QuickSaveContainer readQuickSave(const std::filesystem::path& path);

} // namespace brackenfold::app
