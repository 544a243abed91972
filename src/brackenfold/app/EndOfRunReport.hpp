#pragma once

// The report of one run on standard output: its keys, order and formats are
// what developers compare runs by.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <vector>

#include "brackenfold/app/MachineDeclarations.hpp"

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
};

// Prints the report. A run that stopped at an unhandled kernel call prints
// only its first rows; writeAudioCapture is called in either case, where the
// capture row stands or right after the short report.
void printEndOfRunReport(std::ostream& out, ReportSources& sources, const std::function<void()>& writeAudioCapture);

} // namespace brackenfold::app
