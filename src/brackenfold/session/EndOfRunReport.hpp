#pragma once

// The report of one run on standard output: its keys, order and formats are
// what developers compare runs by.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <vector>

#include "brackenfold/session/MachineDeclarations.hpp"

namespace brackenfold::app {

struct Options;
struct GuestLoopState;
struct GuestLoopCounters;
struct PublicationState;
struct GpuFrame;
class Gp0PacketRecorder;
class FrameMailbox;
class WriteWatch;
class MotionTrace;
class MovieRequestLog;

// What a run with a window adds: the audio output and the presentations.
struct RunModeReport {
    bool audioOpen = false;
    std::uint64_t audioStarved = 0;
    std::uint64_t audioDroppedSubmissions = 0;
    std::uint64_t audioRingDropped = 0;
    std::uint64_t scheduledPresentations = 0;
    std::uint64_t fullPresentations = 0;
    std::uint64_t repeatedPresentations = 0;
    std::uint64_t droppedPresentations = 0;
    std::uint64_t totalPresentationNs = 0;
    std::uint64_t maximumPresentationNs = 0;
};

struct ReportSources {
    const Options& options;
    psx::R3000Cpu& machine;
    GuestLoopState& state;
    const GuestLoopCounters& counters;
    const PublicationState& publication;
    const psx::GpuCommandBridge& bridge;
    const psx::Gp0Assembler& assembler;
    const psx::Spu& spu;
    const game::RetailHooks& retailHooks;
    const Gp0PacketRecorder& recorder;
    const GpuFrame& frame;
    const FrameMailbox& mailbox;
    const std::vector<std::int16_t>& audioCapture;
    const WriteWatch* writeWatch;
    const MotionTrace* motionTrace = nullptr;
    const RunModeReport* run = nullptr; // null in probe mode
    const MovieRequestLog* movies = nullptr;
    std::uint64_t memoryCardWriteFailures = 0; // card calls whose save failed
};

// The packets the report's frame lines ("gpu_frame_packets=" and the opcode
// histogram) and the final render describe: the frame under construction's
// when it has any, else the recorder's frame packets when they hold a drawing
// packet, else the previous frame's.
const std::vector<std::vector<std::uint32_t>>& reportPacketList(const Gp0PacketRecorder& recorder,
                                                                 const GpuFrame& frame);

// Prints the report. A run that stopped at an unhandled kernel call prints
// only its first rows; writeAudioCapture is called in either case, where the
// capture row stands or right after the short report.
void printEndOfRunReport(std::ostream& out, ReportSources& sources, const std::function<void()>& writeAudioCapture);

} // namespace brackenfold::app
