#pragma once

// The GP0 dump: one frame's GPU packets with its display area, in a file of
// little-endian 32-bit words, and its raw VRAM companion (the same path with
// the extension ".VRAM", 1024 x 512 16-bit pixels). Written by publication
// dumps and the capture ring, read back by the replay mode.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace brackenfold::host {

class CheckedOutputFile;

// "KODV" in file order, read as one little-endian word.
inline constexpr std::uint32_t kGp0DumpMagic = 0x56444F4Bu;
inline constexpr std::size_t kVramHalfwords = 1024 * 512;
inline constexpr std::size_t kVramBytes = kVramHalfwords * 2;
// The largest dump the reader takes: far above any frame the session can
// record (at most 131,072 packets, most of a few words), and a bound on what
// a wrong path (a huge file) makes it hold.
inline constexpr std::size_t kMaxGp0DumpBytes = std::size_t{128} << 20;

using Gp0Packet = std::vector<std::uint32_t>;

struct Gp0Capture {
    std::vector<Gp0Packet> packets;
    std::vector<std::uint16_t> vram; // kVramHalfwords
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct DisplayArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The dump's path with its extension replaced by ".VRAM".
std::filesystem::path vramCompanionPath(const std::filesystem::path& dumpPath);

// Writes the dump and its VRAM companion. `vram` must hold kVramHalfwords
// (std::invalid_argument otherwise). Throws core::Error "unable to write "
// and the path of the file that could not be opened or written whole; on
// failure neither file is left behind.
void writeGp0Dump(const std::filesystem::path& path, DisplayArea display, std::span<const Gp0Packet> packets,
                  std::span<const std::uint16_t> vram);

// The two halves on files already opened (the capture ring skips files that
// cannot be opened): failures are left for commit.
void writeGp0DumpWords(CheckedOutputFile& file, DisplayArea display, std::span<const Gp0Packet> packets);
void writeVramBytes(CheckedOutputFile& file, std::span<const std::uint16_t> vram);

// Every whole little-endian word of the file (1 to 3 trailing bytes are
// ignored). Throws core::Error "unable to open <path>".
std::vector<std::uint32_t> readWordFile(const std::filesystem::path& path);

// Reads and checks a dump and its companion; throws core::Error with what is
// wrong: "not a captured GP0 dump: ", "invalid display area in GP0 dump: "
// (a display area not inside VRAM), "truncated captured GP0 dump",
// "truncated captured GP0 packet", "captured GP0 packet shorter than its
// command: ", "unable to open the matching VRAM snapshot: ", "VRAM snapshot
// must be exactly 1048576 bytes, not <size>: " (a companion of any other
// size, refused by its size before it is read).
Gp0Capture readGp0Capture(const std::filesystem::path& path);
// The dump's own checks on its words (no VRAM); `path` names it in messages.
Gp0Capture parseGp0DumpWords(std::span<const std::uint32_t> words, const std::filesystem::path& path);

// Words the command of a packet needs at least (polylines: their first
// segment).
std::uint32_t minimumPacketWords(std::uint32_t firstWord);

} // namespace brackenfold::host
