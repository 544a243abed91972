/*
 * Closes one guest picture at a time: publishFrameIfDue decides from the loop's pending flags and
 * the VRAM generation whether one is due, then fills the context's single GpuFrame in stages.
 * Packets, segments, VRAM and display area come first, then the game's own words read from guest
 * memory, then the hook counts. Along the way the game's state handler steers the swap gate and
 * the CD speed, and the traces print. In run mode the frame is moved into the mailbox near the
 * end, so whatever reads it has to come earlier.
 */
#include "brackenfold/session/FramePublication.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "brackenfold/session/DiagnosticTraces.hpp"
#include "brackenfold/session/FrameMailbox.hpp"
#include "brackenfold/session/GameTraces.hpp"
#include "brackenfold/session/GuestLoop.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/game/RetailHooks.hpp"
#include "brackenfold/psx/Gp0Assembler.hpp"
#include "brackenfold/psx/GpuCommandBridge.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::app {

namespace {

constexpr std::uint32_t kFrameRate = 0x800DD808;
constexpr std::uint32_t kMeasuredFrameRate = 0x800DD65C;
constexpr std::uint32_t kGameClock = 0x800DD714;
constexpr std::uint32_t kStateMachine = 0x800DD668;
constexpr std::uint32_t kLevelRecord = 0x800DD718;
constexpr std::uint32_t kProgress = 0x800DCEE8;
constexpr std::uint32_t kPlayer = 0x800DD6B4;
constexpr std::uint32_t kPhotoHookCount = 5;
// Window for unchangedPublications, which saturates at the limit, one past the last value. A long
// static screen therefore leaves the window and stays out until the image pixel count moves again.
constexpr std::uint32_t kLoadTailFirst = 30;
constexpr std::uint32_t kLoadTailLast = 89;
constexpr std::uint32_t kLoadTailLimit = 90;

// The game's current state handler: the word 28 bytes into its state record.
bool readStateHandler(psx::R3000Cpu& m, std::uint32_t& handler) {
    std::uint32_t p = 0;
    return m.read32(kStateMachine, &p) && p != 0 && m.read32(p + 28, &handler);
}

std::string lowerHex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// When a pointer chain fails, the tick, dragon and life fields of f keep what they held, while the
// handler and level fields become 0.
void readGameWords(GuestLoopContext& c, GpuFrame& f, LevelTraceRecord& level) {
    psx::R3000Cpu& m = c.machine;
    std::uint32_t p = 0, v = 0;
    if (m.read32(kGameClock, &p) && p != 0 && m.read32(p + 28, &v)) f.retailGameTicks = v;
    std::uint32_t handler = 0;
    f.stateHandler = readStateHandler(m, handler) ? handler : 0;

    // The level record: valid only when every link of it reads.
    level = LevelTraceRecord{};
    std::uint32_t w = 0, i = 0, n = 0, t = 0, e0 = 0, e1 = 0, j = 0, cnt = 0;
    // The table holds 8-byte entries, and i < n is tested before it is touched: i = 2 reads t + 16
    // for the level id and t + 20 for petalCount. The petal itself comes from w + 72.
    if (m.read32(kLevelRecord, &w) && w != 0 && m.read32(w + 60, &i) && m.read32(w + 56, &n) && i < n &&
        m.read32(w + 36, &t) && t != 0 && m.read32(t + 8 * i, &e0) && e0 != 0 && m.read32(t + 8 * i + 4, &e1) &&
        m.read32(w + 68, &j) && m.read32(w + 72, &cnt)) {
        level = LevelTraceRecord{true, e0, cnt, e1, i, j};
    }
    f.levelId = level.valid ? level.levelId : 0;
    f.petal = level.valid ? level.petal : 0;
    f.petalCount = level.valid ? level.petalCount : 0;

    std::uint32_t d = 0;
    const bool progress = m.read32(kProgress, &d) && d != 0;
    if (progress) {
        std::uint8_t byte = 0;
        if (m.read8(d + 377, &byte)) f.dragons = byte;
    }
    // Adds up 16-byte records, five groups of three, leaving out the current level's and adding
    // the byte at d + 378 at the end. For g = 1, e = 2, k is 5 and the bytes are d + 121 and d +
    // 122; a first byte above 9 adds one more. One failed read ends both loops and leaves
    // goldDragons alone.
    if (progress && level.valid) {
        std::uint32_t sum = 0;
        bool ok = true;
        for (std::uint32_t g = 0; g < 5 && ok; ++g) {
            for (std::uint32_t e = 0; e < 3 && ok; ++e) {
                if (g == level.levelIndex && e == level.levelSlot) continue;
                const std::uint32_t k = 3 * g + e;
                std::uint8_t b1 = 0, b2 = 0;
                ok = m.read8(d + 41 + 16 * k, &b1) && m.read8(d + 42 + 16 * k, &b2);
                sum += b2 + (b1 > 9 ? 1 : 0);
            }
        }
        std::uint8_t extra = 0;
        if (ok && m.read8(d + 378, &extra)) f.goldDragons = sum + extra;
    }
    // A stored 4 is published as 3; zero stays zero because the unsigned subtraction would wrap.
    if (m.read32(kPlayer, &p) && p != 0 && m.read32(p + 692, &v)) f.lives = v == 0 ? 0 : v - 1;
}

void printLevelLine(std::ostream& err, const LevelTraceRecord& level) {
    if (!level.valid) {
        err << "retail_level_id=unavailable\n";
        return;
    }
    err << "retail_level_id=" << level.levelId << " petal=" << level.petal << '/' << level.petalCount << '\n';
}

// The 60 Hz cadence and the CD speed of a loading screen's tail.
void followGameState(GuestLoopContext& c) {
    GuestLoopState& s = c.state;
    PublicationState& pub = c.publication;
    const std::uint64_t pixels = c.assembler.imagePixels();
    // Any change in the pixel count restarts the counter at 0, so the thirtieth publication in a
    // row without one reaches kLoadTailFirst.
    if (pixels != s.lastImagePixels) {
        s.lastImagePixels = pixels;
        s.unchangedPublications = 0;
    } else if (s.unchangedPublications < kLoadTailLimit) {
        ++s.unchangedPublications;
    }
    std::uint32_t handler = 0;
    const bool read = readStateHandler(c.machine, handler);
    const bool high = read && isInLevelStateHandler(handler);
    const StateHandlerTraceRecord now{read, read ? handler : 0};
    const bool same = now.valid == pub.handlerTrace.valid && (!now.valid || now.handler == pub.handlerTrace.handler);
    if (!same) {
        pub.handlerTrace = now;
        c.err << "retail_state_handler=" << (read ? "0x" + lowerHex(handler) : std::string("unavailable"))
              << " cadence=" << (high ? "high" : "retail") << '\n';
    }
    const std::uint32_t configured = c.options.cd_read_pacing;
    std::uint32_t wanted = configured;
    bool clamp = false;
    // Only a configured speed above 2 is lowered. With 4 configured, wanted is 2 for counts 30 to
    // 89 and 4 again at 90.
    if (!high && configured > 2 && s.unchangedPublications >= kLoadTailFirst &&
        s.unchangedPublications <= kLoadTailLast) {
        wanted = 2;
    }
    clamp = wanted != configured;
    if (clamp) ++pub.cdLoadTailPublications;
    // The hook is called only at the edges of the window: entering sets 2, leaving puts the
    // configured speed back.
    if (static_cast<std::uint8_t>(clamp) != s.cdClampActive) {
        s.cdClampActive = clamp ? 1 : 0;
        c.retailHooks.setCdReadSpeed(wanted);
        if (wanted != configured) ++pub.cdLoadTailEntries;
    }
    // highRateOn changes only when the gate reports that it switched. After a refusal the two
    // still differ, so a later publication tries again.
    if (static_cast<std::uint8_t>(high) != s.highRateOn && pub.setHighRateSwapGate) {
        if (pub.setHighRateSwapGate(high)) {
            s.highRateOn = high ? 1 : 0;
            ++(high ? pub.swapGateUnlocks : pub.swapGateRelocks);
        }
    }
}

void printWorldLine(GuestLoopContext& c, const GpuFrame& f) {
    std::uint64_t polygons = 0;
    for (const GpuPacket& packet : f.packets) {
        const std::uint8_t command = packetCommand(packet);
        if (!packet.empty() && command >= 0x20 && command <= 0x3F) ++polygons;
    }
    // Smaller pictures leave the history alone too, so the deltas run from the last printed world
    // line, not from the last frame.
    if (polygons < 40) return;
    PublicationState& pub = c.publication;
    const std::uint64_t uncovered = reportUncoveredTextureRegions(f, c);
    const std::uint64_t vblankDelta = pub.worldHistory ? f.guestVblank - pub.worldVblank : 0;
    const std::uint64_t instructionDelta = pub.worldHistory ? f.guestInstructions - pub.worldInstructions : 0;
    const psx::VramRect& largest = c.assembler.largestUpload();
    c.err << "world_frame_sequence=" << f.sequence << " guest_vblank=" << f.guestVblank
          << " vblank_delta=" << vblankDelta << " instruction_delta=" << instructionDelta
          << " retail_frame_rate=" << f.retailFrameRate << " retail_measured_frame_rate=" << f.retailMeasuredFrameRate
          << " retail_game_ticks=" << f.retailGameTicks << " vram_fill=" << estimateVramFill(f.vram)
          << " cb_in_transfer=" << c.counters.callbacksDuringImageTransfer << " uncovered_textured=" << uncovered
          << " image_pixels=" << c.assembler.imagePixels() << " vram_copies=" << c.assembler.vramCopies()
          << " max_upload=" << largest.width << 'x' << largest.height << " polygons=" << polygons << std::endl;
    pub.worldHistory = true;
    pub.worldVblank = f.guestVblank;
    pub.worldInstructions = f.guestInstructions;
}

} // namespace

bool isInLevelStateHandler(std::uint32_t handler) {
    static constexpr std::uint32_t kInLevel[] = {0x80029C6C, 0x80029EF8, 0x8002A064, 0x8002A128,
                                                 0x8002A174, 0x8002B6B0, 0x8002BE0C, 0x8002C22C};
    return std::find(std::begin(kInLevel), std::end(kInLevel), handler) != std::end(kInLevel);
}

std::uint64_t reportUncoveredTextureRegions(const GpuFrame& frame, GuestLoopContext& c) {
    std::uint64_t uncovered = 0;
    std::vector<std::uint32_t>& pages = c.publication.uncoveredTexturePages;
    for (const GpuPacket& packet : frame.packets) {
        if (packet.empty()) continue;
        const std::uint8_t command = packetCommand(packet);
        // In a GP0 polygon command, 0x04 means textured, 0x08 four vertices instead of three, and
        // 0x10 a colour word per vertex, which widens the stride from 2 to 3.
        if (command < 0x20 || command > 0x3F || (command & 0x04) == 0) continue;
        const std::size_t vertices = (command & 0x08) ? 4 : 3;
        const std::size_t stride = (command & 0x10) ? 3 : 2;
        // The last vertex's texture word must exist: a flat textured quad (0x2C) needs index 8, so
        // at least 9 words.
        if (packet.size() <= 2 + stride * (vertices - 1)) continue;
        std::uint32_t umin = 0xFF, umax = 0, vmin = 0xFF, vmax = 0;
        for (std::size_t i = 0; i < vertices; ++i) {
            const std::uint32_t word = packet[2 + stride * i];
            const std::uint32_t u = word & 0xFF, v = (word >> 8) & 0xFF;
            umin = std::min(umin, u);
            umax = std::max(umax, u);
            vmin = std::min(vmin, v);
            vmax = std::max(vmax, v);
        }
        // The texture page is the upper half of the second vertex's texture word; the first vertex
        // carries the palette there.
        const std::uint32_t page = packet[2 + stride] >> 16;
        const std::uint32_t depth = (page >> 7) & 3;
        const std::uint32_t shift = depth == 0 ? 2 : depth == 1 ? 1 : 0;
        // VRAM x counts halfwords while u counts texels, four to a halfword at 4bpp and two at
        // 8bpp. Page column 5 at 4bpp with umin 16 gives 5 * 64 + 4 = 324.
        const std::uint32_t x = (page & 15) * 64 + (umin >> shift);
        const std::uint32_t w = ((umax - umin) >> shift) + 1;
        const std::uint32_t ybase = (page & 0x10) ? 256 : 0;
        const std::uint32_t y = ybase + vmin;
        const std::uint32_t h = vmax - vmin + 1;
        bool known = true;
        // Tiles are 8 by 8 halfwords, 128 across and 64 down. Page column 15 starts at x = 960 and
        // can run past 1023, hence the limit of 127.
        const std::uint32_t lastColumn = std::min<std::uint32_t>((x + w - 1) / 8, 127);
        const std::uint32_t lastRow = std::min<std::uint32_t>((ybase + vmax) / 8, 63);
        for (std::uint32_t ty = y / 8; ty <= lastRow && known; ++ty)
            for (std::uint32_t tx = x / 8; tx <= lastColumn && known; ++tx) known = c.assembler.tileKnown(tx, ty);
        if (known) continue;
        ++uncovered;
        // The count covers each uncovered polygon, while the line is held back for a page word
        // already listed.
        if (std::find(pages.begin(), pages.end(), page) != pages.end()) continue;
        pages.push_back(page);
        static constexpr const char* kDepth[4] = {"4bpp", "8bpp", "15bpp", "15bpp"};
        c.err << "uncovered_region tpage=0x" << lowerHex(page) << " depth=" << kDepth[depth] << " vram=" << x << ','
              << y << ' ' << w << 'x' << h << std::endl;
    }
    return uncovered;
}

bool publishFrameIfDue(GuestLoopContext& c) {
    GuestLoopState& s = c.state;
    PublicationState& pub = c.publication;
    const std::uint64_t generation = c.assembler.vramGeneration();
    // A pending display start is enough alone. Otherwise a picture goes out only when VRAM has a
    // new generation, a vertical blank has passed since the last publication and more than two
    // since the last display start, which covers drawing without a flip.
    const bool due = s.displayStartPending != 0 ||
                     (s.vblankSincePublication != 0 && s.vblanksSinceDisplayStart > 2 &&
                      generation != s.lastPublishedVramGeneration);
    if (!due) return true;

    // Saved before the flag is cleared, because the recorder is restarted at the end only for a
    // display start.
    const bool flip = s.displayStartPending != 0;
    s.displayStartPending = 0;
    s.vblankSincePublication = 0;
    s.lastPublishedVramGeneration = generation;

    GpuFrame& f = c.frame;
    const GpuPacketList& framePackets = c.recorder.framePackets();
    f.packets = framePackets;
    // One VRAM copy serves the frame and its trailing segment; it is shared
    // with the last segment when VRAM has not changed since that one opened.
    const VramCopy vram = c.assembler.vramImage();
    f.segments = appendFrameSegment(c.recorder.segments(), c.recorder.pendingBatch(), vram, generation);
    // A packet total that differs from the frame's is only counted; the frame still goes out.
    if (!f.segments.empty()) {
        std::size_t total = 0;
        for (const FrameSegment& segment : f.segments) total += segment.packets.size();
        if (total != framePackets.size()) ++pub.segmentMismatches;
    }
    f.vram = vram;
    f.displayX = c.bridge.displayX();
    f.displayY = c.bridge.displayY();
    f.displayWidth = displayWidthForMode(c.bridge.displayMode());
    f.displayHeight = displayHeightForMode(c.bridge.displayMode());
    // Numbers start at 1. The publication line and presentHidden run before the guest counters and
    // game words are filled in, so those fields do not yet describe this picture.
    f.sequence = ++pub.sequence;
    if (!c.runMode && c.options.publication_trace) printPublicationLine(c.err, f);
    if (pub.presentHidden) pub.presentHidden(f);
    f.guestVblank = s.vblankCount;
    f.guestInstructions = s.stopRecord.executed;

    std::uint32_t rate = 0;
    std::uint16_t measured = 0;
    // Failure of either read ends the run before the mailbox sees the frame, though the sequence
    // number is already used and the pending flags are cleared.
    if (!c.machine.read32(kFrameRate, &rate) || !c.machine.read16(kMeasuredFrameRate, &measured)) {
        s.stopRecord.reason = static_cast<std::uint32_t>(psx::GuestStopReason::MemoryFault);
        s.stopRecord.pc = kFrameRate;
        s.stopRecord.instruction = 0;
        return false;
    }
    f.retailFrameRate = rate;
    f.retailMeasuredFrameRate = measured;
    LevelTraceRecord level;
    readGameWords(c, f, level);
    if (!level.sameAs(pub.levelTrace)) {
        pub.levelTrace = level;
        printLevelLine(c.err, level);
    }
    if (s.highRateRequested && !c.options.eager_high_rate) followGameState(c);
    f.highRate = s.highRateOn;
    // Runs after the gate may have switched and before liveHookCount is read for the frame.
    if (pub.refreshLiveHooks) pub.refreshLiveHooks();
    if (pub.ledgeWatch != nullptr) pub.ledgeWatch->trace(c.machine, c.err);
    if (pub.traceLedgeLetGo) pub.traceLedgeLetGo();

    const std::uint32_t total =
        pub.baseHookCount + (c.options.retime_clock ? pub.fingerprintedHookCount : 0);
    // The fixed five are taken off both counts with a floor of zero, so 12 hooks give 7 and 3 give
    // 0 instead of wrapping.
    f.retimeHooksTotal = total > kPhotoHookCount ? total - kPhotoHookCount : 0;
    f.retimeHooksLive = s.liveHookCount > kPhotoHookCount ? s.liveHookCount - kPhotoHookCount : 0;

    if (pub.motionTrace != nullptr) {
        MotionTrace& motion = *pub.motionTrace;
        // Must precede traceFrame, which prints the object remembered here.
        motion.refreshObjects(c.machine);
        const bool held = pub.logicTick != nullptr && *pub.logicTick == 0;
        motion.traceFrame(c.machine, f.guestVblank, held, c.err);
        if (f.sequence % 256 == 0) motion.printReport(c.err, false);
    }
    if (c.options.frame_trace) f.printStatistics(c.out);
    if (c.options.timing_trace) printWorldLine(c, f);

    if (c.runMode) {
        // Moving leaves the plain numbers behind in c.frame, so a fresh GpuFrame clears them for
        // the next picture. Outside run mode the frame stays in the context.
        c.mailbox.publish(std::move(f));
        f = GpuFrame{};
    }
    if (flip) c.recorder.restartFrame();
    return true;
}

} // namespace brackenfold::app
