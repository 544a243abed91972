/*
 * Turns emulator state into lines of text for diagnosis and keeps two running traces. The print
 * and dump functions write name=value text to a stream the caller supplies and keep nothing
 * between calls. The GPU transfer trace and the write watch do keep state: both compare the
 * assembler's running counters with the last values they saw, so what they report depends on when
 * they are called. The transfer trace must be opened before it logs anything, and finishing it
 * tells whether the file was written without error.
 */
#include "brackenfold/session/DiagnosticTraces.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <vector>

#include "brackenfold/platform/LogFile.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "brackenfold/core/Bytes.hpp"

namespace brackenfold::app {

std::string hexWord(std::uint32_t value) { return core::hex8(value); }

std::string hexHalf(std::uint16_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
    return text;
}

void printHexRegister(std::ostream& out, std::string_view name, std::uint32_t value) {
    out << name << '=' << hexWord(value) << '\n';
}

// A register that cannot be read leaves no line, so a missing name means a failed read, not a
// value of 0.
void dumpHardwareRegisters(std::ostream& out, psx::R3000Cpu& machine) {
    static constexpr std::pair<std::string_view, std::uint32_t> kRegisters[] = {
        {"irq_status", 0x1F801070},     {"irq_mask", 0x1F801074},      {"timer0_counter", 0x1F801100},
        {"timer0_mode", 0x1F801104},    {"timer0_target", 0x1F801108}, {"timer1_counter", 0x1F801110},
        {"timer1_mode", 0x1F801114},    {"timer1_target", 0x1F801118}, {"timer2_counter", 0x1F801120},
        {"timer2_mode", 0x1F801124},    {"timer2_target", 0x1F801128}, {"gpu_status", 0x1F801814},
    };
    for (const auto& [name, address] : kRegisters) {
        std::uint32_t value = 0;
        if (machine.read32(address, &value)) printHexRegister(out, name, value);
    }
}

void dumpGuestCodeAround(std::ostream& out, psx::R3000Cpu& machine, std::uint32_t address) {
    // Covers nine words around the address. A negative offset works through unsigned wraparound:
    // 0x80010000 plus 0xFFFFFFF0 is 0x8000FFF0. Words that cannot be read are skipped.
    for (int offset = -16; offset <= 16; offset += 4) {
        std::uint32_t word = 0;
        if (!machine.read32(address + static_cast<std::uint32_t>(offset), &word)) continue;
        out << "guest_code_" << offset << '=' << hexWord(word) << '\n';
    }
}

void printPadState(std::ostream& out, std::uint16_t padWord) {
    // The position is the bit number in the pad word, so the order must not change.
    static constexpr std::string_view kNames[16] = {"select", "l3",    "r3", "start",    "up",     "right",
                                                    "down",   "left",  "l2", "r2",       "l1",     "r1",
                                                    "triangle", "circle", "cross", "square"};
    out << "pad1_active_low=" << hexHalf(padWord) << " pressed=";
    bool any = false;
    for (unsigned bit = 0; bit < 16; ++bit) {
        // A clear bit means pressed: 0xFFF7 prints start, and 0xFFFF prints none.
        if ((padWord >> bit) & 1) continue;
        if (any) out << ',';
        out << kNames[bit];
        any = true;
    }
    if (!any) out << "none";
    out << '\n';
}

std::uint64_t countDrawingPackets(const GpuPacketList& packets) {
    std::uint64_t count = 0;
    for (const GpuPacket& packet : packets) count += isDrawingPacket(packet) ? 1 : 0;
    return count;
}

// Estimates the share of nonzero halfwords by looking at one in 61. That step has no factor in
// common with a power-of-two row width, so the samples drift across the columns instead of hitting
// the same ones.
double estimateVramFill(std::span<const std::uint16_t> vram) {
    if (vram.empty()) return 0.0;
    // Must equal the number of loop passes: 61 entries give 1 sample, 62 give 2. The empty check
    // above keeps size - 1 from wrapping.
    const std::size_t samples = (vram.size() - 1) / 61 + 1;
    std::size_t filled = 0;
    for (std::size_t i = 0; i < vram.size(); i += 61) filled += vram[i] != 0 ? 1 : 0;
    return static_cast<double>(filled) / static_cast<double>(samples);
}

// Counts packets by command byte and collects the distinct first words of E3h to E5h in order of
// first appearance.
void printGpuFrameOpcodeHistogram(std::ostream& out, const GpuPacketList& packets) {
    std::array<std::uint64_t, 256> counts{};
    std::array<std::vector<std::uint32_t>, 3> environment; // E3h, E4h, E5h first words
    for (const GpuPacket& packet : packets) {
        if (packet.empty()) continue;
        const std::uint8_t command = packetCommand(packet);
        ++counts[command];
        if (command >= 0xE3 && command <= 0xE5) {
            auto& seen = environment[command - 0xE3];
            bool known = false;
            for (std::uint32_t word : seen) known = known || word == packet.front();
            if (!known) seen.push_back(packet.front());
        }
    }
    char text[32];
    for (unsigned command = 0; command < 256; ++command) {
        if (counts[command] == 0) continue;
        std::snprintf(text, sizeof text, "%02X", command);
        out << "gpu_frame_opcode_" << text << '=' << counts[command] << '\n';
    }
    for (unsigned i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < environment[i].size(); ++j) {
            std::snprintf(text, sizeof text, "%02X", 0xE3 + i);
            out << "gpu_frame_env_" << text << '_' << j << '=' << hexWord(environment[i][j]) << '\n';
        }
    }
}

void printPublicationLine(std::ostream& out, const GpuFrame& frame) {
    out << "vantoria_publication seq=" << frame.sequence << " packets=" << frame.packets.size()
        << " segments=" << frame.segments.size() << " drawable=" << countDrawingPackets(frame.packets)
        << " display=" << frame.displayWidth << 'x' << frame.displayHeight << '\n';
}

void GpuFrame::printStatistics(std::ostream& out) const {
    // The drawing area starts out equal to the display area and changes only when an E3h or E4h
    // packet comes by, so the counts below depend on packet order.
    std::uint32_t left = displayX;
    std::uint32_t top = displayY;
    std::uint32_t right = displayX + displayWidth - 1;
    std::uint32_t bottom = displayY + displayHeight - 1;
    const std::uint32_t displayRight = right;
    const std::uint32_t displayBottom = bottom;
    std::uint64_t hash = 0xCBF29CE484222325ull;
    std::uint64_t primitives = 0, polygons = 0, lines = 0, rectangles = 0, fills = 0, copies = 0;
    std::uint64_t offscreenModes = 0, scanout = 0, subclip = 0, otherPage = 0;
    for (const GpuPacket& packet : packets) {
        if (packet.empty()) continue;
        const std::uint32_t g = packet.front();
        const std::uint8_t c = static_cast<std::uint8_t>(g >> 24);
        // Hashes whole words in packet order, FNV-1a style; packet boundaries do not affect the
        // result.
        for (std::uint32_t word : packet) hash = (hash ^ word) * 0x100000001B3ull;
        if (c == 0xE3) {
            // X takes the low ten bits and Y the next nine: 0xE3003C40 gives x 64, y 15.
            left = g & 0x3FF;
            top = (g >> 10) & 0x1FF;
        } else if (c == 0xE4) {
            right = g & 0x3FF;
            bottom = (g >> 10) & 0x1FF;
        } else {
            if (c == 0x02) ++fills;
            if (c >= 0x20 && c <= 0x3F) ++polygons;
        }
        if (c >= 0x40 && c <= 0x5F) ++lines;
        if (c >= 0x60 && c <= 0x7F) ++rectangles;
        if (c >= 0x80 && c <= 0x9F) ++copies;
        // A mode word with bit 10 clear counts as offscreen; mode words stay out of the primitive
        // count.
        if (c == 0xE1) {
            if (((g >> 10) & 1) == 0) ++offscreenModes;
        } else if (isDrawingCommand(c)) {
            ++primitives;
            const bool overlaps = left <= displayRight && right >= displayX && top <= displayBottom && bottom >= displayY;
            if (!overlaps) {
                ++otherPage;
            } else {
                ++scanout;
                // Full means starting exactly at the display corner and reaching at least its far
                // edges; an area that starts further left or higher counts as a subclip.
                const bool full = left == displayX && top == displayY && right >= displayRight && bottom >= displayBottom;
                if (!full) ++subclip;
            }
        }
    }
    char fingerprint[32];
    std::snprintf(fingerprint, sizeof fingerprint, "%llX", static_cast<unsigned long long>(hash));
    out << "gpu_frame_sequence=" << sequence << " guest_vblank=" << guestVblank
        << " guest_instructions=" << guestInstructions << " retail_frame_rate=" << retailFrameRate
        << " retail_measured_frame_rate=" << retailMeasuredFrameRate << " retail_game_ticks=" << retailGameTicks
        << " packets=" << packets.size() << " segments=" << segments.size() << " primitives=" << primitives
        << " polygons=" << polygons << " lines=" << lines << " rectangles=" << rectangles << " fills=" << fills
        << " vram_copies=" << copies << " offscreen_modes=" << offscreenModes << " scanout_primitives=" << scanout
        << " subclip_primitives=" << subclip << " other_page_primitives=" << otherPage << " display=" << displayX
        << ',' << displayY << ',' << displayWidth << 'x' << displayHeight << " fingerprint=0x" << fingerprint
        << '\n';
}

bool GpuTransferTrace::openFile(const std::filesystem::path& path, bool& refused, std::string& reason) {
    const platform::LogFileOpen opened = platform::openLogFile(path);
    refused = opened.refused;
    reason = opened.reason;
    if (opened.fd < 0) return false;
    // The buffer owns the descriptor and closes it.
    file = std::make_unique<platform::LogFileBuffer>(opened.fd);
    log.rdbuf(file.get());
    return true;
}

// Returns true with reason untouched when no file is open, so it may be called twice.
bool GpuTransferTrace::finish(std::string& reason) {
    if (!file) return true;
    const int error = file->finish();
    // The stream must let go of the buffer before it is destroyed. Without a buffer the stream
    // goes into a failed state, so later writes do nothing.
    log.rdbuf(nullptr);
    file.reset();
    if (error != 0) reason = std::strerror(error);
    return error == 0;
}

// Call it after each transfer to log them all: it sees only the latest rectangle, so an upload
// count going from 4 to 6 between calls gives one line, upload 6.
void traceGpuTransfers(GpuTransferTrace& trace, const psx::Gp0Assembler& assembler) {
    if (!trace.open()) return;
    if (assembler.imageUploads() != trace.imageUploads) {
        trace.imageUploads = assembler.imageUploads();
        const psx::VramRect& u = assembler.lastUpload();
        trace.log << "upload " << trace.imageUploads << ' ' << u.x << ' ' << u.y << ' ' << u.width << ' '
                  << u.height << '\n';
    }
    if (assembler.vramCopies() != trace.vramCopies) {
        trace.vramCopies = assembler.vramCopies();
        const psx::VramRect s = assembler.lastCopySource();
        const psx::VramRect d = assembler.lastCopyDestination();
        trace.log << "copy " << trace.vramCopies << ' ' << s.x << ' ' << s.y << ' ' << d.x << ' ' << d.y << ' '
                  << s.width << ' ' << s.height << '\n';
    }
}

// Counts writes that touch the watched range from begin_ up to but not including end_. The end of
// the write is worked out in 64 bits, so one near the top of the address space does not wrap, and
// width 0 is taken as one byte.
void WriteWatch::onWrite(std::uint32_t address, std::uint32_t width, std::uint32_t, std::uint32_t pc) {
    const std::uint64_t first = address;
    const std::uint64_t last = first + (width == 0 ? 0 : width - 1);
    if (last < begin_ || first >= end_) return;
    // Reports once per change of the upload count, at the next watched write. producer_writes
    // leaves this write out because the count goes up below.
    if (assembler_.imageUploads() != reportedUploads_) {
        reportedUploads_ = assembler_.imageUploads();
        char text[16];
        std::snprintf(text, sizeof text, "%x", address);
        err_ << "watch_interleave uploads=" << reportedUploads_ << " producer_writes=" << producerWrites_
             << " next_write=0x" << text << std::endl;
    }
    ++producerWrites_;
    // Tallies by the address four bytes, one instruction, before pc.
    ++writers_[pc - 4];
}

} // namespace brackenfold::app
