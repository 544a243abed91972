/*
 * Prints the state a run ended in as rows of key=value text, drawn from the objects that
 * ReportSources refers to. printEndOfRunReport first settles why the run stopped and prints the
 * instruction statistics; a stop at a kernel call ends the report there, while other stops go on
 * through machine, CD, GPU, sound, VRAM and presentation rows. The helpers above it each print one
 * block, and those that follow guest pointers drop a row when a read fails. reportPacketList picks
 * the packet list that the frame rows describe. The sources are read in place, so the guest must
 * have stopped changing them.
 */
#include "brackenfold/session/EndOfRunReport.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>

#include "brackenfold/session/DiagnosticTraces.hpp"
#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/FramePublication.hpp"
#include "brackenfold/session/GameTraces.hpp"
#include "brackenfold/session/GuestLoop.hpp"
#include "brackenfold/session/MovieRequestLog.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/game/RetailHooks.hpp"
#include "brackenfold/host/WavWriter.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"
#include "brackenfold/psx/Spu.hpp"

namespace brackenfold::app {

namespace {

// Upper-case hexadecimal without padding.
std::string hexU(std::uint64_t value) {
    // Sixteen digits and the terminator fit in 24 bytes. The text is built apart from the stream,
    // so the stream's number base is untouched and the plain counts around it stay decimal.
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

// Prints one row of index:count pairs with the index in hexadecimal and a comma after each pair: a
// count of 7 in slot 35 gives "23:7,". Zero slots are left out, so a table of zeros prints the key
// with nothing after it.
void printFallbackCounts(std::ostream& out, const char* key, const std::array<std::uint64_t, 64>& counts) {
    out << key;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] != 0) out << hexU(i) << ':' << counts[i] << ',';
    }
    out << '\n';
}

const GpuPacketList& reportList(const ReportSources& s) { return reportPacketList(s.recorder, s.frame); }

// Counts the non-zero halfwords of a rectangle that may run over the right or bottom edge. The
// masks wrap a coordinate to the opposite edge, which works because VRAM's sides are powers of
// two: with a width of 1024, column 1100 becomes 76. The index is not checked, so the span must
// cover the whole of VRAM.
std::uint64_t countNonZero(std::span<const std::uint16_t> vram, std::uint32_t x0, std::uint32_t y0,
                           std::uint32_t width, std::uint32_t height) {
    std::uint64_t count = 0;
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint32_t y = (y0 + r) & (psx::Gp0Assembler::kVramHeight - 1);
        for (std::uint32_t c = 0; c < width; ++c) {
            const std::uint32_t x = (x0 + c) & (psx::Gp0Assembler::kVramWidth - 1);
            count += vram[std::size_t{y} * psx::Gp0Assembler::kVramWidth + x] != 0 ? 1 : 0;
        }
    }
    return count;
}

// Mixes two sources: the pc and instruction come from the stop record, the other registers from
// the machine as it stands now. The indexes follow the MIPS convention, where 31 is the return
// address, 29 the stack pointer, 4 to 7 the arguments and 16 onwards the saved registers.
void printMachineRows(std::ostream& out, ReportSources& s) {
    psx::R3000Cpu& m = s.machine;
    const psx::CpuRegisterBlock& r = m.registers();
    printHexRegister(out, "guest_pc", s.state.stopRecord.pc);
    printHexRegister(out, "guest_instruction", s.state.stopRecord.instruction);
    dumpGuestCodeAround(out, m, s.state.stopRecord.pc);
    printHexRegister(out, "guest_ra", r.gpr[31]);
    printHexRegister(out, "guest_sp", r.gpr[29]);
    std::uint32_t stackRa = 0;
    // A stack pointer that cannot be read through drops this row, so a printed zero means that the
    // word in memory really was zero.
    if (m.read32(r.gpr[29] + 0x18, &stackRa)) printHexRegister(out, "guest_stack_ra_18", stackRa);
    static constexpr std::pair<const char*, unsigned> kRegisters[] = {
        {"guest_a0", 4}, {"guest_a1", 5}, {"guest_a2", 6}, {"guest_a3", 7},
        {"guest_s0", 16}, {"guest_s1", 17}, {"guest_s2", 18}, {"guest_s6", 22}};
    for (const auto& [name, index] : kRegisters) printHexRegister(out, name, r.gpr[index]);
}

void printSpuRows(std::ostream& out, const ReportSources& s) {
    const psx::Spu& spu = s.spu;
    for (std::uint32_t n = 0; n < psx::kSpuVoiceCount; ++n) {
        const auto v = spu.voice(n);
        // A voice whose rate word is zero gets no row, so the voice numbers in the report can have
        // gaps.
        if (v[2] == 0) continue;
        // Start and repeat addresses are held in units of eight bytes and printed as byte
        // addresses: 0x0200 becomes 0x1000.
        out << "spu_voice" << n << " start=0x" << hexU(std::uint32_t{v[3]} * 8) << " repeat=0x"
            << hexU(std::uint32_t{v[7]} * 8) << " rate=0x" << hexU(v[2]) << " vol=" << v[0] << ',' << v[1]
            << " adsr_lo=0x" << hexU(v[4]) << " adsr_hi=0x" << hexU(v[5]) << " cur_vol=0x" << hexU(v[6]) << '\n';
    }
    // The raised count comes from the sound processor and the delivered count from the guest
    // loop's counters, so the two can be compared to see interrupts that were raised but not
    // delivered.
    out << "spu_register_writes=" << spu.registerWrites() << " spu_key_on=" << spu.keyOnCount()
        << " spu_key_off=" << spu.keyOffCount() << " spu_sound_ram_bytes=" << spu.soundRamBytes()
        << " spu_main_vol=0x" << hexU(spu.mainVolumeLeft()) << ',' << hexU(spu.mainVolumeRight())
        << " spu_irq_raised=" << spu.irqRaisedCount() << " spu_irq_delivered=" << s.counters.spuIrqDelivered
        << " spu_irq=0x" << hexU(spu.irqAddress()) << " spu_irq_enabled=" << (spu.irqEnabled() ? 1 : 0)
        << " spu_control=0x" << hexU(spu.control()) << '\n';
    out << "spu_reverb_voices=0x" << hexU(spu.reverbVoiceMask()) << " spu_reverb_vol=0x"
        << hexU(spu.reverbVolumeLeft()) << ',' << hexU(spu.reverbVolumeRight()) << " spu_reverb_work=0x"
        << hexU(spu.reverbWorkAddress()) << " spu_reverb_regs=";
    for (std::uint16_t value : spu.reverbRegisters()) out << hexU(value) << ',';
    out << '\n';
}

void printGuestWordRows(std::ostream& out, psx::R3000Cpu& m) {
    std::uint32_t view = 0, a = 0, layer = 0, state = 0;
    // Follows a chain of guest pointers, each read giving the base address of the next. The &&
    // stops at the first failed read, so the three rows appear together or not at all, and no
    // address is formed from a word that was not read.
    if (m.read32(guest_address::kRenderView, &view) && m.read32(view + 0x10, &a) && m.read32(a + 0x18, &layer) &&
        m.read32(layer + 0x0C, &state)) {
        printHexRegister(out, "render_view", view);
        printHexRegister(out, "render_layer6", layer);
        printHexRegister(out, "render_layer6_state", state);
    }
    std::uint32_t queue = 0;
    if (m.read32(guest_address::kRenderQueue, &queue)) {
        printHexRegister(out, "render_queue", queue);
        // Covers the eight words at offsets 0 to 0x1C. The offset is part of the key, so a word
        // that cannot be read is skipped without renaming the ones after it.
        for (std::uint32_t offset = 0; offset < 32; offset += 4) {
            std::uint32_t word = 0;
            if (!m.read32(queue + offset, &word)) continue;
            char key[32];
            std::snprintf(key, sizeof key, "render_queue_%02X", offset);
            printHexRegister(out, key, word);
        }
    }
    std::uint32_t callback = 0;
    if (m.read32(guest_address::kDrawSyncCallback, &callback)) printHexRegister(out, "draw_sync_callback", callback);
}

// Does nothing unless a capture was asked for. The callback runs before the row is printed, and it
// must not be empty when the option is set, since calling an empty std::function throws. Samples
// are counted in pairs, one for each of two channels: 88200 samples are reported as 44100 frames.
void printAudioCaptureRow(std::ostream& out, const ReportSources& s, const std::function<void()>& write) {
    if (!s.options.audio_capture_set) return;
    write();
    out << "audio_capture=" << s.options.audio_capture.string() << " frames=" << s.audioCapture.size() / 2;
    // A capture that reached the WAV format's size limit stopped there.
    if (host::audioCaptureRoom(s.audioCapture.size(), 2) == 0) out << " stopped_at=wav_size_limit";
    out << '\n';
}

} // namespace

// Returns a reference into the frame or the recorder, so the caller must use it before either list
// changes. The frame under construction is taken as soon as it holds any packet, even if none of
// them draws.
const GpuPacketList& reportPacketList(const Gp0PacketRecorder& recorder, const GpuFrame& frame) {
    if (!frame.packets.empty()) return frame.packets;
    const GpuPacketList& current = recorder.framePackets();
    // Being non-empty is not enough here: restartFrame puts the remembered environment packets
    // into the new list, so just after a flip it can hold settings and nothing to draw. The
    // previous frame then says more.
    if (std::any_of(current.begin(), current.end(), [](const GpuPacket& p) { return isDrawingPacket(p); }))
        return current;
    return recorder.previousFramePackets();
}

// The row order is part of the output that developers compare, so new rows must not disturb the
// existing ones. The sources are not const because the stop record may be completed here before it
// is printed.
void printEndOfRunReport(std::ostream& out, ReportSources& s, const std::function<void()>& writeAudioCapture) {
    GuestLoopState& state = s.state;
    const GuestLoopCounters& n = s.counters;
    psx::R3000Cpu& m = s.machine;

    // Why the run stopped: at a kernel call the kernel could not answer, or
    // the stop record's reason.
    if (state.kernelBoundary) {
        // For this kind of stop, the recorded pc is the kernel vector that was called, and it is
        // printed under that key.
        out << "guest_stop=bios_hle_boundary\n";
        printHexRegister(out, "bios_vector", state.stopRecord.pc);
        printHexRegister(out, "bios_function", state.kernelResult.function);
    } else {
        // A reason still set to Running means that no stop was recorded, so the run is reported as
        // having used up its instruction budget. The reason and pc are written back into the
        // state, not just printed, because the machine rows further down read the pc from there.
        if (state.stopRecord.reason == static_cast<std::uint32_t>(psx::GuestStopReason::Running)) {
            state.stopRecord.reason = static_cast<std::uint32_t>(psx::GuestStopReason::InstructionBudget);
            state.stopRecord.pc = m.registers().pc;
        }
        out << "guest_stop=" << psx::guestStopReasonName(state.stopRecord.reason) << '\n';
    }
    // Instructions, the loop's batches and the back-end's statistics.
    out << "guest_instructions=" << state.stopRecord.executed << '\n';
    out << "guest_batch_calls=" << n.batchCalls << " guest_batched_instructions=" << n.batchedInstructions
        << " guest_idle_instructions=" << n.idleInstructions << '\n';
    const psx::CpuStatistics& st = m.statistics();
    out << "guest_recompiler_blocks=" << st.guest_recompiler_blocks
        << " guest_recompiler_instructions=" << st.guest_recompiler_instructions
        << " guest_recompiler_invalidations=" << st.guest_recompiler_invalidations
        << " guest_native_blocks=" << st.guest_native_blocks << " guest_native_regions=" << st.guest_native_regions
        << " guest_native_instructions=" << st.guest_native_instructions
        << " guest_native_stores=" << st.guest_native_stores
        << " guest_native_control_flows=" << st.guest_native_control_flows
        << " guest_native_side_exits=" << st.guest_native_side_exits
        << " guest_native_code_resets=" << st.guest_native_code_resets
        << " guest_recompiler_cache_resets=" << st.guest_recompiler_cache_resets << '\n';
    // The 64 slots match the six-bit opcode and function fields of a MIPS instruction, so the
    // printed index is the field's value.
    printFallbackCounts(out, "guest_native_fallback_opcodes=", st.fallbackOpcodes);
    printFallbackCounts(out, "guest_native_fallback_functions=", st.fallbackFunctions);
    // The motion report.
    if (s.options.motion_trace && s.motionTrace != nullptr) s.motionTrace->printReport(out, true);

    if (state.kernelBoundary) {
        // The short report: the capture the user asked for is written all the same.
        printAudioCaptureRow(out, s, writeAudioCapture);
        // Rows below this point are missing after a kernel stop, so a row wanted for both kinds of
        // stop belongs above it.
        return;
    }

    // Machine registers.
    printMachineRows(out, s);
    // CD.
    const game::RetailHooks& hooks = s.retailHooks;
    printHexRegister(out, "cd_current_lba", hooks.cdLba());
    printHexRegister(out, "cd_status", hooks.cdStatus());
    out << "cd_read_speed=" << hooks.cdReadSpeed() << '\n'
        << "cd_configured_read_speed=" << s.options.cd_read_pacing << '\n'
        << "cd_read_calls=" << hooks.cdReadCalls() << '\n'
        << "cd_sectors_read=" << hooks.cdSectorsRead() << '\n'
        << "cd_load_tail_entries=" << s.publication.cdLoadTailEntries << '\n'
        << "cd_load_tail_publications=" << s.publication.cdLoadTailPublications << '\n';
    // GPU bridge.
    const psx::GpuCommandBridge& bridge = s.bridge;
    out << "gpu_command_count=" << bridge.commandCount() << '\n'
        << "gpu_dma2_transfers=" << bridge.dma2Transfers() << '\n'
        << "gpu_dma2_linked_commands=" << bridge.dma2LinkedCommands() << '\n'
        << "gpu_dma2_block_commands=" << bridge.dma2BlockCommands() << '\n';
    printHexRegister(out, "gpu_dma2_bcr", bridge.dma2Bcr());
    printHexRegister(out, "gpu_dma2_chcr", bridge.dma2Chcr());
    // Assembler and the report list.
    const psx::Gp0Assembler& gp0 = s.assembler;
    out << "gpu_decoded_packets=" << gp0.decodedPackets() << '\n'
        << "gpu_decoded_primitives=" << gp0.decodedPrimitives() << '\n'
        << "gpu_decoded_environment=" << gp0.decodedEnvironment() << '\n';
    // Chosen once, so that the packet count, the primitive count and the histogram describe the
    // same list.
    const GpuPacketList& list = reportList(s);
    out << "gpu_frame_packets=" << list.size() << '\n' << "gpu_frame_primitives=" << countDrawingPackets(list) << '\n';
    printGpuFrameOpcodeHistogram(out, list);
    out << "gpu_image_uploads=" << gp0.imageUploads() << '\n'
        << "gpu_image_pixels=" << gp0.imagePixels() << '\n'
        << "gpu_vram_copies=" << gp0.vramCopies() << '\n'
        << "gpu_vram_copies_applied=" << gp0.vramCopiesApplied() << '\n';
    // The game's queue routines, then the audio capture.
    out << "retail_queue_layer_calls=" << n.queueLayerCalls << " retail_queue_swap_calls=" << n.queueSwapCalls
        << " retail_wait_for_layer_calls=" << n.waitForLayerCalls << '\n';
    // The short report made its own call before returning, so the capture is written at most once
    // per report.
    printAudioCaptureRow(out, s, writeAudioCapture);
    // Sound processor.
    printSpuRows(out, s);
    // Draw completions, display starts and segment mismatches.
    out << "gpu_draw_sync_boundaries=" << n.drawSyncBoundaries
        << " gpu_completions_waiting_at_boundary=" << n.completionsWaitingAtBoundary << '\n';
    out << "gpu_dma2_linked_list_transfers=" << bridge.dma2LinkedListTransfers()
        << " gpu_dma2_block_transfers=" << bridge.dma2BlockTransfers()
        << " gpu_completions_outstanding=" << state.drawSyncOutstanding
        << " gpu_completions_discarded=" << n.completionsDiscarded << '\n';
    out << "gpu_display_starts=" << s.publication.displayStarts
        << " gpu_display_origin_changes=" << s.publication.displayOriginChanges << '\n';
    out << "gpu_segment_mismatches=" << s.publication.segmentMismatches << '\n';
    // What the frame cap left out of frames that grew without a flip.
    out << "gpu_frame_packets_dropped=" << s.recorder.droppedPackets()
        << " gpu_frame_vram_copies_dropped=" << s.recorder.droppedVramCopies() << '\n';
    // VRAM contents.
    const auto vram = gp0.vramSpan();
    out << "gpu_vram_nonzero=" << countNonZero(vram, 0, 0, 1024, 512) << '\n';
    // Eight blocks of 256 by 256 tile the 1024 by 512 area without overlap, so their counts add up
    // to gpu_vram_nonzero.
    for (std::uint32_t y : {0u, 256u}) {
        for (std::uint32_t x : {0u, 256u, 512u, 768u})
            out << "gpu_vram_page_" << x << '_' << y << "_nonzero=" << countNonZero(vram, x, y, 256, 256) << '\n';
    }
    // The size is fixed at 320 by 240 whatever the display mode, and only the origin follows the
    // display. Wrapping matters here: an origin at row 384 covers rows 384 to 511 and then 0 to
    // 111.
    out << "gpu_display_nonzero=" << countNonZero(vram, bridge.displayX(), bridge.displayY(), 320, 240) << '\n';
    // The loop's schedule, the largest upload and the VRAM fill.
    out << "scheduled_vblanks=" << state.vblankCount << '\n'
        << "scheduled_gpu_callbacks=" << n.scheduledGpuCallbacks << '\n'
        << "scheduled_vsync_callbacks=" << n.scheduledVsyncCallbacks << '\n'
        << "callbacks_during_image_transfer=" << n.callbacksDuringImageTransfer << '\n';
    const psx::VramRect& largest = gp0.largestUpload();
    out << "gpu_max_image_upload=" << largest.width << 'x' << largest.height << " at " << largest.x << ','
        << largest.y << '\n';
    out << "gpu_vram_fill=" << estimateVramFill(vram) << '\n';
    // Watched writers, most writes first.
    if (s.options.watch_writes && s.writeWatch != nullptr) {
        const auto& writers = s.writeWatch->writers();
        out << "watched_writes=" << s.writeWatch->producerWrites() << " watched_writers=" << writers.size() << '\n';
        std::vector<std::pair<std::uint32_t, std::uint64_t>> sorted(writers.begin(), writers.end());
        // The map yields writers in pc order and the stable sort keeps that order among equal
        // counts, so equal data prints in the same order in each run.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        // Limits the rows to 24; watched_writers above still gives the full number.
        if (sorted.size() > 24) sorted.resize(24);
        for (const auto& [pc, writes] : sorted)
            out << "watched_writer pc=" << hexWord(pc) << " writes=" << writes << '\n';
    }
    // Swap gate, uncovered texture pages and sound callbacks.
    out << "swap_gate_unlocks=" << s.publication.swapGateUnlocks
        << " swap_gate_relocks=" << s.publication.swapGateRelocks << '\n';
    out << "gpu_uncovered_texture_pages=" << s.publication.uncoveredTexturePages.size() << '\n';
    for (std::uint32_t page : s.publication.uncoveredTexturePages) printHexRegister(out, "gpu_uncovered_tpage", page);
    out << "scheduled_spu_callbacks=" << n.scheduledSpuCallbacks << '\n';
    // What became of each movie request (a probe never plays them).
    if (s.movies != nullptr) printMovieRequests(out, *s.movies);
    // Saves of the game that never reached the card file.
    out << "memory_card_write_failures=" << s.memoryCardWriteFailures << '\n';
    // The audio output and the presentations exist in run mode only.
    const RunModeReport none;
    const RunModeReport& run = s.run != nullptr ? *s.run : none;
    if (s.run != nullptr) {
        out << "audio_device=" << (run.audioOpen ? "open" : "none") << " audio_starved=" << run.audioStarved
            << " audio_dropped_submissions=" << run.audioDroppedSubmissions
            << " audio_ring_dropped=" << run.audioRingDropped << '\n';
    }
    out << "scheduled_host_presentations=" << run.scheduledPresentations << '\n'
        << "full_host_presentations=" << run.fullPresentations << '\n'
        << "repeated_host_presentations=" << run.repeatedPresentations << '\n'
        << "dropped_host_presentations=" << run.droppedPresentations << '\n';
    // Taken as one copy under the mailbox's lock, so the three values belong to the same moment.
    const FrameMailboxCounters mailbox = s.mailbox.counters();
    out << "frame_mailbox_published=" << mailbox.published << '\n'
        << "frame_mailbox_dropped_on_publish=" << mailbox.droppedOnPublish << '\n'
        << "frame_mailbox_skipped_on_consume=" << mailbox.skippedOnConsume << '\n';
    // Converts nanoseconds to milliseconds and guards against dividing by zero: 50,000,000 ns over
    // 20 presentations gives 2.5, and no presentations give 0.
    const double average = run.scheduledPresentations == 0
                               ? 0.0
                               : static_cast<double>(run.totalPresentationNs) / 1e6 /
                                     static_cast<double>(run.scheduledPresentations);
    out << "average_host_presentation_ms=" << average << '\n'
        << "maximum_host_presentation_ms=" << static_cast<double>(run.maximumPresentationNs) / 1e6 << '\n';
    // Display.
    printHexRegister(out, "gpu_last_command", bridge.lastWord());
    printHexRegister(out, "gpu_display_x", bridge.displayX());
    printHexRegister(out, "gpu_display_y", bridge.displayY());
    printHexRegister(out, "gpu_display_mode", bridge.displayMode());
    out << "gpu_display_width=" << displayWidthForMode(bridge.displayMode()) << '\n'
        << "gpu_display_height=" << displayHeightForMode(bridge.displayMode()) << '\n';
    // The game's render and DrawSync words, then the hardware registers.
    printGuestWordRows(out, m);
    dumpHardwareRegisters(out, m);
}

} // namespace brackenfold::app
