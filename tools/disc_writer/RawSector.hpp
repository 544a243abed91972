#pragma once

// Raw 2,352-byte CD-ROM sectors: sync, BCD address header, subheader, EDC.
// The ECC bytes are left zero; nothing in the project reads them.

#include <array>
#include <cstdint>
#include <span>

namespace brackenfold::tools {

inline constexpr std::size_t kRawSectorBytes = 2352;
using RawSectorBytes = std::array<std::uint8_t, kRawSectorBytes>;

// Submode bits of a mode 2 subheader.
inline constexpr std::uint8_t kSubmodeEndOfRecord = 0x01;
inline constexpr std::uint8_t kSubmodeData = 0x08;
inline constexpr std::uint8_t kSubmodeEndOfFile = 0x80;

// The CD-ROM EDC (CRC-32, polynomial 0x8001801B, reflected, no inversion).
std::uint32_t computeEdc(std::span<const std::uint8_t> bytes);

// Writes the sync pattern and the header of the sector at `absoluteFrame`
// (the frame number counted from MSF 00:00:00) with the given mode byte.
void writeSyncAndHeader(RawSectorBytes& sector, std::uint32_t absoluteFrame, std::uint8_t mode);

// A mode 1 sector holding `data`.
RawSectorBytes makeMode1Sector(std::uint32_t absoluteFrame, std::span<const std::uint8_t, 2048> data);

// A mode 2 form 1 sector holding `data` with the subheader (file, channel,
// submode, coding) written twice.
RawSectorBytes makeMode2Form1Sector(std::uint32_t absoluteFrame, std::span<const std::uint8_t, 2048> data,
                                    std::uint8_t submode, std::uint8_t file = 0, std::uint8_t channel = 0);

} // namespace brackenfold::tools
