/*
 * Builds 2352-byte sectors around 2048 bytes of user data. Both builders start from a zeroed
 * sector, write sync and header, copy the data in, and compute the checksum last, since it covers
 * bytes written before it.
 */
#include "disc_writer/RawSector.hpp"

#include <cstring>

#include "brackenfold/core/Bytes.hpp"

namespace brackenfold::tools {

namespace {

// Table for taking a byte at a time; 0xD8018001 is the polynomial 0x8001801B with its bits
// reversed, to match the right shifts.
std::array<std::uint32_t, 256> makeEdcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xD8018001u : 0u);
        table[i] = value;
    }
    return table;
}

} // namespace

std::uint32_t computeEdc(std::span<const std::uint8_t> bytes) {
    static const std::array<std::uint32_t, 256> table = makeEdcTable();
    std::uint32_t edc = 0;
    for (std::uint8_t b : bytes) edc = (edc >> 8) ^ table[(edc ^ b) & 0xFF];
    return edc;
}

// Frames run 75 to the second, so frame 150 is written as 00:02:00. Minutes wrap at 100 to fit two
// BCD digits.
void writeSyncAndHeader(RawSectorBytes& sector, std::uint32_t absoluteFrame, std::uint8_t mode) {
    sector[0] = 0x00;
    std::memset(sector.data() + 1, 0xFF, 10);
    sector[11] = 0x00;
    const std::uint32_t minutes = absoluteFrame / (60 * 75);
    sector[12] = core::toBcd(minutes % 100);
    sector[13] = core::toBcd((absoluteFrame / 75) % 60);
    sector[14] = core::toBcd(absoluteFrame % 75);
    sector[15] = mode;
}

RawSectorBytes makeMode1Sector(std::uint32_t absoluteFrame, std::span<const std::uint8_t, 2048> data) {
    RawSectorBytes sector{};
    writeSyncAndHeader(sector, absoluteFrame, 1);
    std::memcpy(sector.data() + 16, data.data(), 2048);
    // Covers bytes 0 to 2063, so the header must be final by now.
    core::storeLe32(sector.data() + 2064, computeEdc(std::span<const std::uint8_t>(sector.data(), 2064)));
    return sector;
}

RawSectorBytes makeMode2Form1Sector(std::uint32_t absoluteFrame, std::span<const std::uint8_t, 2048> data,
                                    std::uint8_t submode, std::uint8_t file, std::uint8_t channel) {
    RawSectorBytes sector{};
    writeSyncAndHeader(sector, absoluteFrame, 2);
    const std::uint8_t subheader[4] = {file, channel, submode, 0};
    std::memcpy(sector.data() + 16, subheader, 4);
    std::memcpy(sector.data() + 20, subheader, 4);
    std::memcpy(sector.data() + 24, data.data(), 2048);
    // Covers both subheader copies and the data, 8 + 2048 = 2056 bytes from byte 16, but not the
    // address header.
    core::storeLe32(sector.data() + 2072, computeEdc(std::span<const std::uint8_t>(sector.data() + 16, 2056)));
    return sector;
}

} // namespace brackenfold::tools
