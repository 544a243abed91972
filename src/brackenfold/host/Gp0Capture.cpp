/*
 * Converts captured GP0 packets and their VRAM snapshot between memory and a pair of little-endian
 * files. Writing serialises each part into one byte block and hands it to a CheckedOutputFile.
 * Reading goes from a size-limited file read to words, then to checked packets, and last to the
 * companion snapshot, whose path is derived from the dump's. Counts and sizes in a dump are
 * checked against the words really present before they are used.
 */
#include "brackenfold/host/Gp0Capture.hpp"

#include <stdexcept>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/core/RegularFile.hpp"
#include "brackenfold/host/CheckedOutputFile.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"

namespace brackenfold::host {

// Swaps only the last extension, so "FLICKER_EVENT_3_1.GP0" leads to "FLICKER_EVENT_3_1.VRAM" in
// the same folder. Reader and writer both use this, which is how the pair is found again.
std::filesystem::path vramCompanionPath(const std::filesystem::path& dumpPath) {
    std::filesystem::path companion = dumpPath;
    companion.replace_extension(".VRAM");
    return companion;
}

// Lays out six leading words (magic, x, y, width, height, packet count), then each packet as its
// word count followed by its words. Packets of 3 and 5 words take 6 + 4 + 6 = 16 words, or 64
// bytes. parseGp0DumpWords expects exactly this order, so the two must change together.
void writeGp0DumpWords(CheckedOutputFile& file, DisplayArea display, std::span<const Gp0Packet> packets) {
    std::vector<std::uint8_t> bytes;
    std::size_t words = 6;
    for (const Gp0Packet& packet : packets) words += 1 + packet.size();
    bytes.reserve(words * 4);
    auto put = [&bytes](std::uint32_t w) {
        // Shifts put the low byte first whatever the byte order of the host; readWordFile joins
        // the bytes the same way.
        bytes.push_back(static_cast<std::uint8_t>(w));
        bytes.push_back(static_cast<std::uint8_t>(w >> 8));
        bytes.push_back(static_cast<std::uint8_t>(w >> 16));
        bytes.push_back(static_cast<std::uint8_t>(w >> 24));
    };
    put(kGp0DumpMagic);
    put(static_cast<std::uint32_t>(display.x));
    put(static_cast<std::uint32_t>(display.y));
    put(static_cast<std::uint32_t>(display.width));
    put(static_cast<std::uint32_t>(display.height));
    put(static_cast<std::uint32_t>(packets.size()));
    for (const Gp0Packet& packet : packets) {
        put(static_cast<std::uint32_t>(packet.size()));
        for (std::uint32_t w : packet) put(w);
    }
    file.write(bytes);
}

// Writes each halfword low byte first, so 0x1234 becomes 34 12; readGp0Capture undoes this.
void writeVramBytes(CheckedOutputFile& file, std::span<const std::uint16_t> vram) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(vram.size() * 2);
    for (std::uint16_t v : vram) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    file.write(bytes);
}

void writeGp0Dump(const std::filesystem::path& path, DisplayArea display, std::span<const Gp0Packet> packets,
                  std::span<const std::uint16_t> vram) {
    // Tested before either file is opened, because readGp0Capture accepts a snapshot of the exact
    // size only.
    if (vram.size() != kVramHalfwords) throw std::invalid_argument("a GP0 dump needs a whole VRAM snapshot");
    // Both files are written whole before either takes its name, so a failed
    // capture leaves the older pair as it was.
    CheckedOutputFile dump(path);
    writeGp0DumpWords(dump, display, packets);
    dump.finish("unable to write " + path.string());
    const std::filesystem::path companionPath = vramCompanionPath(path);
    CheckedOutputFile companion(companionPath);
    writeVramBytes(companion, vram);
    companion.finish("unable to write " + companionPath.string());
    // The snapshot takes its name first, so once the new dump appears its VRAM is already beside
    // it.
    companion.publish("unable to write " + companionPath.string());
    dump.publish("unable to write " + path.string());
}

namespace {

// A path option may name a FIFO (which would block the read for ever) or a
// device such as /dev/zero (which never ends): only a regular file of at most
// maxBytes is read, and a larger one is refused by its size before any read.
// Returns the read with its status Ok or TooLarge.
core::FileReadResult readBounded(const std::filesystem::path& path, std::size_t maxBytes,
                                 const std::string& openFailure) {
    core::FileReadResult r = core::readRegularFile(path, maxBytes);
    switch (r.status) {
    case core::FileReadStatus::Ok:
    // An oversized file is returned, not thrown, because each caller words its own message about
    // the size it allows.
    case core::FileReadStatus::TooLarge: return r;
    case core::FileReadStatus::NotRegular:
    case core::FileReadStatus::Directory: throw core::Error("not a regular file: " + path.string());
    case core::FileReadStatus::CannotOpen:
    case core::FileReadStatus::ReadError: break;
    }
    throw core::Error(openFailure + path.string() + ": " + core::readFailureReason(r));
}

} // namespace

std::vector<std::uint32_t> readWordFile(const std::filesystem::path& path) {
    const core::FileReadResult read = readBounded(path, kMaxGp0DumpBytes, "unable to open ");
    if (read.status == core::FileReadStatus::TooLarge)
        throw core::Error("file is larger than " + std::to_string(kMaxGp0DumpBytes >> 20) + " MiB: " + path.string());
    const std::string& bytes = read.bytes;
    // The division rounds down, so 1 to 3 bytes after the last whole word are ignored: 27 bytes
    // give 6 words.
    std::vector<std::uint32_t> words(bytes.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data() + 4 * i);
        // Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more
        // does not overflow a signed int.
        words[i] =
            std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    }
    return words;
}

// Takes the command from the top byte of the packet's first word. A polyline has no fixed length,
// so its shortest form is used: 4 words with bit 0x10 set, otherwise 3. Other commands use the
// assembler's own length.
std::uint32_t minimumPacketWords(std::uint32_t firstWord) {
    const auto command = static_cast<std::uint8_t>(firstWord >> 24);
    if (psx::Gp0Assembler::isPolyline(command)) return (command & 0x10) ? 4 : 3;
    return psx::Gp0Assembler::packetLength(command);
}

// Walks the words with one index, `at`, which never passes the end: each count is compared with
// the words left before the index moves over them. The path serves only for error messages.
Gp0Capture parseGp0DumpWords(std::span<const std::uint32_t> words, const std::filesystem::path& path) {
    if (words.size() < 6 || words[0] != kGp0DumpMagic) throw core::Error("not a captured GP0 dump: " + path.string());

    Gp0Capture capture;
    // The casts bring back the signed values that were written: 0xFFFFFFFF becomes -1, which the
    // area check below refuses.
    capture.x = static_cast<std::int32_t>(words[1]);
    capture.y = static_cast<std::int32_t>(words[2]);
    capture.width = static_cast<std::int32_t>(words[3]);
    capture.height = static_cast<std::int32_t>(words[4]);
    // The presenter reads the display area straight out of VRAM.
    const std::int64_t right = std::int64_t{capture.x} + capture.width;
    // Summed in 64 bits, since a large position plus a large extent from a damaged file could
    // overflow 32 bits and slip under the limit.
    const std::int64_t bottom = std::int64_t{capture.y} + capture.height;
    // The area must be non-empty and lie inside 1024 x 512. With a width of 320, x = 704 ends at
    // exactly 1024 and passes; x = 705 is refused.
    if (capture.x < 0 || capture.y < 0 || capture.width <= 0 || capture.height <= 0 || right > 1024 || bottom > 512)
        throw core::Error("invalid display area in GP0 dump: " + path.string());

    // Every packet takes at least its word count: a count the file cannot
    // hold is refused before anything is reserved for it.
    const std::uint32_t count = words[5];
    std::size_t at = 6;
    if (count > words.size() - at) throw core::Error("truncated captured GP0 dump: " + path.string());
    capture.packets.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The count test above allows one word per packet, but earlier packets may have used up
        // more, so the end is checked again before each length is read.
        if (at >= words.size()) throw core::Error("truncated captured GP0 dump: " + path.string());
        const std::uint32_t n = words[at++];
        if (n > words.size() - at) throw core::Error("truncated captured GP0 packet: " + path.string());
        // An empty packet is accepted and has no first word; testing n first keeps words[at] from
        // being read past the end when such a packet comes last.
        if (n != 0 && n < minimumPacketWords(words[at]))
            throw core::Error("captured GP0 packet shorter than its command: " + path.string());
        capture.packets.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(at),
                                     words.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    // Words after the last counted packet are ignored.
    return capture;
}

Gp0Capture readGp0Capture(const std::filesystem::path& path) {
    // The dump is parsed completely first, so a bad dump is reported before the snapshot is looked
    // for.
    Gp0Capture capture = parseGp0DumpWords(readWordFile(path), path);
    const std::filesystem::path companionPath = vramCompanionPath(path);
    const core::FileReadResult read =
        readBounded(companionPath, kVramBytes, "unable to open the matching VRAM snapshot: ");
    // Any other size is not this dump's VRAM (a wrong file, a damaged copy).
    if (read.status == core::FileReadStatus::TooLarge || read.bytes.size() != kVramBytes) {
        // A file refused as too large has not been read, so its length comes from the result's
        // size field instead of the bytes.
        const std::uint64_t size = read.status == core::FileReadStatus::Ok ? read.bytes.size() : read.size;
        throw core::Error("VRAM snapshot must be exactly " + std::to_string(kVramBytes) + " bytes, not " +
                          std::to_string(size) + ": " + companionPath.string());
    }
    const std::string& bytes = read.bytes;
    capture.vram.resize(kVramHalfwords);
    for (std::size_t i = 0; i < kVramHalfwords; ++i) {
        // Where char is signed, a low byte of 0x80 would widen to a negative value and fill the
        // high byte with ones; the casts to unsigned prevent that.
        capture.vram[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                                     static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return capture;
}

} // namespace brackenfold::host
