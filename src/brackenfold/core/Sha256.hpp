#pragma once

// One-shot SHA-256 (FIPS 180-4). One implementation serves the boot
// executable's fingerprint, the launcher's disc check and quick-save checksums.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace brackenfold::core {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha256State = std::array<std::uint32_t, 8>;

// The initial hash value H(0).
inline constexpr Sha256State kSha256InitialState = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// The compression step: folds one 64-byte block into the state.
void sha256Compress(Sha256State& state, std::span<const std::uint8_t, 64> block);

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// 64 lower-case hexadecimal digits.
std::string toHexString(const Sha256Digest& digest);

} // namespace brackenfold::core
