#pragma once

// The developer's diagnostic lines: small printing helpers shared by the
// end-of-run report, the publication and frame traces, the GPU transfer log
// and the write watch. Traces only read guest memory through the machine's
// bus reads and never change the emulation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "brackenfold/platform/LogFile.hpp"
#include "brackenfold/session/GpuFrame.hpp"

namespace brackenfold::psx {
class R3000Cpu;
class Gp0Assembler;
} // namespace brackenfold::psx

namespace brackenfold::app {

// "0x" and eight upper-case digits; "0x" and four for pad words.
std::string hexWord(std::uint32_t value);
std::string hexHalf(std::uint16_t value);

// name=0xXXXXXXXX
void printHexRegister(std::ostream& out, std::string_view name, std::uint32_t value);
// The interrupt, timer and GPU status registers that read.
void dumpHardwareRegisters(std::ostream& out, psx::R3000Cpu& machine);
// guest_code_<offset>=0x... for the words from address - 16 to address + 16.
void dumpGuestCodeAround(std::ostream& out, psx::R3000Cpu& machine, std::uint32_t address);
// pad1_active_low=0xXXXX pressed=<names>|none
void printPadState(std::ostream& out, std::uint16_t padWord);

std::uint64_t countDrawingPackets(const GpuPacketList& packets);
// Share of non-zero halfwords among every 61st one, from the first.
double estimateVramFill(std::span<const std::uint16_t> vram);
void printGpuFrameOpcodeHistogram(std::ostream& out, const GpuPacketList& packets);
// vantoria_publication seq=... packets=... segments=... drawable=... display=WxH
void printPublicationLine(std::ostream& out, const GpuFrame& frame);

// The GPU transfer log ("--frame-trace"): open only when the file could be
// opened; every write into a closed log is silent.
struct GpuTransferTrace {
    std::unique_ptr<platform::LogFileBuffer> file;
    std::ostream log{nullptr};
    std::uint64_t imageUploads = 0;
    std::uint64_t vramCopies = 0;
    std::uint64_t dmaCount = 0;

    // Opens the log at path, a new file in place of the last one; a link
    // there is never followed.
    // False, with the log closed and the reason given, when it cannot be
    // opened; `refused` tells a link or a special file there from a missing
    // folder.
    bool openFile(const std::filesystem::path& path, bool& refused, std::string& reason);
    bool open() const { return file != nullptr; }
    // Closes the log: false, with the system's reason, when a write into it
    // failed (what was traced is then not all in the file).
    bool finish(std::string& reason);
};
// After each GP0 word: an "upload" or "copy" line when those counters moved.
void traceGpuTransfers(GpuTransferTrace& trace, const psx::Gp0Assembler& assembler);

// "--watch-writes": stores overlapping [begin, end) counted by writer.
class WriteWatch {
public:
    WriteWatch(const psx::Gp0Assembler& assembler, std::uint32_t begin, std::uint32_t end, std::ostream& err)
        : assembler_(assembler), begin_(begin), end_(end), err_(err) {}

    void onWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value, std::uint32_t pc);

    std::uint64_t producerWrites() const { return producerWrites_; }
    // Writer pc (the store instruction) to its write count.
    const std::map<std::uint32_t, std::uint64_t>& writers() const { return writers_; }

private:
    const psx::Gp0Assembler& assembler_;
    std::uint32_t begin_;
    std::uint32_t end_;
    std::ostream& err_;
    std::uint64_t producerWrites_ = 0;
    std::uint64_t reportedUploads_ = 0;
    std::map<std::uint32_t, std::uint64_t> writers_;
};

} // namespace brackenfold::app
