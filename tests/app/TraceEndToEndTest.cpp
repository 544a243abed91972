// The diagnostic traces through the built program on the sample's game loop,
// which ends at a breakpoint after 90 frames, so every run stops at the same
// guest instruction: each trace's lines in their formats (lower-case
// hexadecimal on standard error, upper-case on standard output), and a
// machine left exactly as a run without traces leaves it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/LineShape.hpp"
#include "support/ShellTestSupport.hpp"

namespace {

using shelltest::linesOf;
using shelltest::linesStartingWith;

namespace fs = std::filesystem;

struct ProgramRun : shelltest::RunResult {
    std::string transferLog;
};

// One probe of the sample's 90-frame loop with the extra options, in its own
// working directory (with the "build" folder the transfer log goes to).
ProgramRun probeLoop(const std::vector<std::string>& extra, const std::string& budget = "400000000") {
    shelltest::TempDir temp("brackenfold-trace");
    fs::create_directories(temp.path() / "build");
    std::vector<std::string> args = {"--game",
                                     std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue",
                                     "--probe-guest",
                                     "--guest-budget",
                                     budget,
                                     "--data-root",
                                     (temp.path() / "data").string(),
                                     "--memory-card",
                                     "card.mcr"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProgramRun run{shelltest::runProgram(args, temp.path()), {}};
    run.transferLog = shelltest::readFile(temp.path() / "build" / "LIVE_GPU_TRANSFERS.log");
    return run;
}

std::uint64_t reportNumber(const std::string& out, const std::string& key) {
    for (const std::string& line : linesOf(out)) {
        std::istringstream pairs(line);
        for (std::string pair; pairs >> pair;) {
            if (pair.rfind(key + "=", 0) == 0) return std::stoull(pair.substr(key.size() + 1), nullptr, 0);
        }
    }
    ADD_FAILURE() << "missing " << key;
    return 0;
}

// Every line must have the shape; returns how many there were.
std::size_t expectAllMatch(const std::vector<std::string>& lines, const std::string& shape) {
    for (const std::string& line : lines) EXPECT_TRUE(shelltest::matchesShape(line, shape)) << line;
    return lines.size();
}

// The report without the rows a trace adds and without the back-end's own
// statistics (a store watch sends stores through the interpreter's checked
// path); every row of the machine and the guest loop stays.
std::string machineRows(const std::string& out) {
    static const char* const kSkipped[] = {"gpu_frame_sequence=", "motion_", "watched_",
                                           "guest_recompiler_blocks=", "guest_native_fallback_"};
    std::string rows;
    for (const std::string& line : linesOf(out)) {
        bool skip = false;
        for (const char* prefix : kSkipped) skip = skip || line.rfind(prefix, 0) == 0;
        if (!skip) rows += line + '\n';
    }
    return rows;
}

// The first line where two reports part, or "" when they agree.
std::string firstDifference(const std::string& a, const std::string& b) {
    const auto la = linesOf(a), lb = linesOf(b);
    for (std::size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
        const std::string x = i < la.size() ? la[i] : "(end)";
        const std::string y = i < lb.size() ? lb[i] : "(end)";
        if (x != y) return "line " + std::to_string(i + 1) + ": " + x + " | " + y;
    }
    return "";
}

class TraceEndToEndTest : public ::testing::Test {
protected:
    static constexpr const char* kBudget = "20000000";
    static void SetUpTestSuite() {
        runs_ = new std::map<std::string, ProgramRun>;
        (*runs_)["none"] = probeLoop({});
        (*runs_)["publication"] = probeLoop({"--publication-trace", "--timing-trace", "--ledge-watch"});
        (*runs_)["frame"] = probeLoop({"--frame-trace"});
        (*runs_)["motion"] = probeLoop({"--motion-trace"});
        (*runs_)["watch"] = probeLoop({"--watch-writes", "800DD600", "800DD700"});
        // Stopped by the budget in the middle of the game's loop, where the
        // idle skip decides how far the machine got.
        (*runs_)["budget none"] = probeLoop({}, kBudget);
        (*runs_)["budget frame"] = probeLoop({"--frame-trace"}, kBudget);
        (*runs_)["budget motion"] = probeLoop({"--motion-trace"}, kBudget);
        (*runs_)["budget watch"] = probeLoop({"--watch-writes", "800DD600", "800DD700"}, kBudget);
    }
    static void TearDownTestSuite() {
        delete runs_;
        runs_ = nullptr;
    }
    const ProgramRun& run(const std::string& name) {
        const ProgramRun& r = runs_->at(name);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        return r;
    }
    static std::map<std::string, ProgramRun>* runs_;
};
std::map<std::string, ProgramRun>* TraceEndToEndTest::runs_ = nullptr;

TEST_F(TraceEndToEndTest, PublicationLinesCountEveryFrameInOrder) {
    const ProgramRun& r = run("publication");
    const auto lines = linesStartingWith(r.err, "vantoria_publication ");
    ASSERT_GE(expectAllMatch(lines, "vantoria_publication seq={d} packets={d} segments={d} drawable={d} display={d}x{d}"),
              90u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("vantoria_publication seq=" + std::to_string(i + 1) + " ", 0), 0u) << lines[i];
        // The sample's display mode (GP1 08h with 01h: 320 x 240).
        EXPECT_EQ(lines[i].substr(lines[i].size() - std::string(" display=320x240").size()), " display=320x240")
            << lines[i];
    }
    // The sample draws fewer than 40 polygons a frame: no world line; its
    // player never hangs on a ledge, and its state never leaves 0.
    EXPECT_EQ(r.err.find("world_frame_sequence="), std::string::npos);
    EXPECT_EQ(r.err.find("ledge_watch"), std::string::npos);
    // Nothing of the traces on standard output.
    EXPECT_EQ(firstDifference(r.out, run("none").out), "");
}

TEST_F(TraceEndToEndTest, FrameTraceDescribesEachFrameAndLogsTheTransfers) {
    const ProgramRun& r = run("frame");
    const auto frames = linesStartingWith(r.out, "gpu_frame_sequence=");
    const std::size_t count = expectAllMatch(
        frames, "gpu_frame_sequence={d} guest_vblank={d} guest_instructions={d} retail_frame_rate={d} "
                "retail_measured_frame_rate={d} retail_game_ticks={d} packets={d} segments={d} primitives={d} "
                "polygons={d} lines={d} rectangles={d} fills={d} vram_copies={d} offscreen_modes={d} "
                "scanout_primitives={d} subclip_primitives={d} other_page_primitives={d} display={d},{d},{d}x{d} "
                "fingerprint=0x{H}");
    EXPECT_EQ(count, linesStartingWith(run("publication").err, "vantoria_publication ").size());
    // The same frames give the same fingerprints in another run.
    EXPECT_EQ(frames, linesStartingWith(probeLoop({"--frame-trace"}).out, "gpu_frame_sequence="));

    // The transfer log: one line per image upload, per DMA2 transfer and per
    // CD read of the retail hooks, all decimal.
    const auto log = linesOf(r.transferLog);
    std::map<std::string, std::size_t> kinds;
    const std::map<std::string, std::string> shapes = {{"upload", "upload {d} {d} {d} {d} {d}"},
                                                       {"copy", "copy {d} {d} {d} {d} {d} {d} {d}"},
                                                       {"dma", "dma {d} {d} {d} {d} {d}"},
                                                       {"cdread", "cdread {d} {d} {d} {d}"},
                                                       {"write", "write {d} {d} {d} {d}"}};
    for (const std::string& line : log) {
        const auto shape = shapes.find(line.substr(0, line.find(' ')));
        EXPECT_TRUE(shape != shapes.end() && shelltest::matchesShape(line, shape->second)) << line;
        ++kinds[line.substr(0, line.find(' '))];
    }
    EXPECT_EQ(kinds["upload"], reportNumber(r.out, "gpu_image_uploads"));
    EXPECT_EQ(kinds["copy"], reportNumber(r.out, "gpu_vram_copies"));
    EXPECT_EQ(kinds["dma"], reportNumber(r.out, "gpu_dma2_transfers"));
    EXPECT_EQ(kinds["cdread"], reportNumber(r.out, "cd_read_calls"));
    EXPECT_GT(kinds["cdread"], 0u);
    EXPECT_EQ(linesStartingWith(r.transferLog, "upload 1 ").size(), 1u);
    // The sample's uploads, in the order its code makes them (count, x, y,
    // width, height): the checker of main.c's initGraphics, then scene.c's
    // font, its CLUT and the gem.
    EXPECT_EQ(linesStartingWith(r.transferLog, "upload "),
              (std::vector<std::string>{"upload 1 640 0 16 16", "upload 2 768 0 32 24", "upload 3 768 32 16 1",
                                        "upload 4 832 0 16 16"}));
}

// The disc's directory as isoinfo (an independent reader) lists it, from the
// user data of the test disc's raw 2,352-byte Mode 2 sectors: extent and
// size of each folder ("." entries) and file, by path.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> isoinfoListing(const fs::path& rawImage) {
    shelltest::TempDir temp("brackenfold-trace-iso");
    const std::string raw = shelltest::readFile(rawImage);
    std::string iso;
    for (std::size_t at = 0; at + 2352 <= raw.size(); at += 2352) iso += raw.substr(at + 24, 2048);
    shelltest::writeFile(temp.path() / "user-data.iso", iso);
    const std::string listingPath = (temp.path() / "listing.txt").string();
    const std::string command =
        "isoinfo -l -i '" + (temp.path() / "user-data.iso").string() + "' > '" + listingPath + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> entries;
    std::string folder;
    for (const std::string& line : linesOf(shelltest::readFile(listingPath))) {
        if (line.rfind("Directory listing of ", 0) == 0) {
            folder = line.substr(21);
            continue;
        }
        const std::size_t open = line.find('['), close = line.find(']');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream before(line.substr(0, open));
        std::string field, size;
        for (int i = 0; i < 5 && before >> field; ++i) size = field;
        const std::uint64_t extent = std::stoull(line.substr(open + 1));
        std::string name = line.substr(close + 1);
        name = name.substr(name.find_first_not_of(' '));
        name = name.substr(0, name.find_last_not_of(' ') + 1);
        name = name.substr(0, name.find(';'));
        entries[name == "." ? folder : folder + name] = {extent, std::stoull(size)};
    }
    return entries;
}

// The sample loads four files at start (main.c): each through the primary
// volume descriptor (sector 16), one directory per path component and then
// the file's whole sectors; then it looks its movie up the same way, without
// reading it (the game hands the movie's path over). The transfer log's CD
// lines and the report's CD rows follow from the disc's directory alone.
TEST_F(TraceEndToEndTest, TheCdReadsFollowTheDiscsDirectory) {
    const auto disc = isoinfoListing(std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.bin");
    for (const char* path :
         {"/", "/XC/", "/FE/", "/FE/MOVIES/", "/SCENARIO.DAT", "/XC/FE_MNU.TXT", "/XC/FE.1", "/XC/LEVELS.DAT"})
        ASSERT_TRUE(disc.count(path)) << path;
    const auto sectors = [](std::uint64_t bytes) { return (bytes + 2047) / 2048; };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads; // lba, count
    for (const std::string path : {"/SCENARIO.DAT", "/XC/FE_MNU.TXT", "/XC/FE.1", "/XC/LEVELS.DAT"}) {
        reads.push_back({16, 1});
        reads.push_back({disc.at("/").first, sectors(disc.at("/").second)});
        if (path.rfind("/XC/", 0) == 0) reads.push_back({disc.at("/XC/").first, sectors(disc.at("/XC/").second)});
        reads.push_back({disc.at(path).first, sectors(disc.at(path).second)});
    }
    reads.push_back({16, 1});
    for (const char* folder : {"/", "/FE/", "/FE/MOVIES/"})
        reads.push_back({disc.at(folder).first, sectors(disc.at(folder).second)});
    std::vector<std::pair<std::uint64_t, std::uint64_t>> logged;
    for (const std::string& line : linesStartingWith(run("frame").transferLog, "cdread ")) {
        std::istringstream fields(line.substr(7));
        std::uint64_t lba = 0, count = 0;
        fields >> lba >> count;
        logged.push_back({lba, count});
    }
    EXPECT_EQ(logged, reads);

    std::uint64_t total = 0;
    for (const auto& read : reads) total += read.second;
    const std::string out = run("none").out;
    EXPECT_EQ(reportNumber(out, "cd_read_calls"), reads.size());
    EXPECT_EQ(reportNumber(out, "cd_sectors_read"), total);
    // Where the last read left the drive: after the movie folder's sectors.
    char lba[40];
    std::snprintf(lba, sizeof lba, "cd_current_lba=0x%08llX",
                  static_cast<unsigned long long>(reads.back().first + reads.back().second));
    EXPECT_EQ(linesStartingWith(out, "cd_current_lba="), std::vector<std::string>{lba});
    EXPECT_EQ(linesStartingWith(out, "cd_status="), std::vector<std::string>{"cd_status=0x00000000"});
}

// The sample sends its four textures by block DMA in sync mode 1 (CHCR
// 0x01000201, traced as stored: without the start bit), blocks of 16 words: the checker (16 x 16 pixels, 8 blocks) in
// main.c, then scene.c's font (32 x 24 halfwords: 384 words, 24 blocks), its
// CLUT (16 pixels: one block of 8 words) and the gem (8 blocks); every other
// DMA2 transfer is a frame's linked list.
TEST_F(TraceEndToEndTest, TheBlockTransfersAreTheSamplesFourTextures) {
    const ProgramRun& r = run("frame");
    std::vector<std::uint64_t> blockCounts;
    const auto dma = linesStartingWith(r.transferLog, "dma ");
    for (const std::string& line : dma) {
        std::istringstream fields(line.substr(4));
        std::uint64_t count = 0, madr = 0, bcr = 0, chcr = 0;
        fields >> count >> madr >> bcr >> chcr;
        if (chcr == 0x201) blockCounts.push_back(bcr);
    }
    EXPECT_EQ(blockCounts, (std::vector<std::uint64_t>{8 << 16 | 16, 24 << 16 | 16, 1 << 16 | 8, 8 << 16 | 16}));
    EXPECT_EQ(reportNumber(r.out, "gpu_dma2_block_transfers"), 4u);
    EXPECT_EQ(reportNumber(r.out, "gpu_dma2_block_commands"), 128u + 384u + 8u + 128u);
    EXPECT_EQ(reportNumber(r.out, "gpu_dma2_transfers"), dma.size());
    EXPECT_EQ(reportNumber(r.out, "gpu_dma2_linked_list_transfers"), dma.size() - 4);
}

// VRAM holds what the sample uploaded (drawing does not change the GP0
// assembler's copy): the checker at (640, 0), all 256 texels lit; at (768, 0)
// the font, packed by scene.c from the glyphs of "scene-data.bin" (four
// 4-bit texels a halfword, a lit pixel of glyph g's row r at u = (g % 16) x
// 8 + column, row (g / 16) x 8 + r), the CLUT at (768, 32) and the gem at
// (832, 0), whose non-zero halfwords are counted in the same file.
TEST_F(TraceEndToEndTest, TheVramRowsCountTheTexelsTheSampleUploaded) {
    const std::string data = shelltest::readFile(fs::path(BRACKENFOLD_SAMPLE_DIR) / "scene-data.bin");
    ASSERT_EQ(data.size(), 800u);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    std::vector<std::uint16_t> font(32 * 24, 0);
    for (unsigned g = 0; g < 36; ++g) {
        for (unsigned row = 0; row < 7; ++row) {
            for (unsigned column = 0; column < 5; ++column) {
                if ((byte(g * 7 + row) & (0x10 >> column)) == 0) continue;
                const unsigned u = (g % 16) * 8 + column;
                font[((g / 16) * 8 + row) * 32 + u / 4] |= static_cast<std::uint16_t>((1 + row) << (4 * (u % 4)));
            }
        }
    }
    std::uint64_t texels =
        static_cast<std::uint64_t>(std::count_if(font.begin(), font.end(), [](auto h) { return h != 0; }));
    for (std::size_t i = 256; i < 768 + 32; i += 2) texels += (byte(i) | byte(i + 1)) != 0 ? 1 : 0; // gem, CLUT
    const std::string out = run("none").out;
    EXPECT_EQ(reportNumber(out, "gpu_vram_page_512_0_nonzero"), 256u);
    EXPECT_EQ(reportNumber(out, "gpu_vram_page_768_0_nonzero"), texels);
    for (const char* page : {"0_0", "256_0", "0_256", "256_256", "512_256", "768_256"})
        EXPECT_EQ(reportNumber(out, std::string("gpu_vram_page_") + page + "_nonzero"), 0u) << page;
    EXPECT_EQ(reportNumber(out, "gpu_vram_nonzero"), 256u + texels);
    // The picture the display shows was drawn, never uploaded.
    EXPECT_EQ(reportNumber(out, "gpu_display_nonzero"), 0u);
}

TEST_F(TraceEndToEndTest, MotionTraceFollowsThePlayerAndReportsInUpperCase) {
    const ProgramRun& r = run("motion");
    const auto frames = linesStartingWith(r.err, "motion_frame ");
    EXPECT_GE(expectAllMatch(frames, "motion_frame vblank={d} held={d} px={i} py={i} pz={i} vx={i} vy={i} vz={i} "
                                     "ex={i} ey={i} ez={i} grav={i} flags=0x{h} state=0x{h} ticket=0x{h} issuer=0x{h} "
                                     "issuer_py={i} issuer_dy={i} issuer_prev_dy={i}"),
              80u);
    // The report's motion rows stand right after the fallback counts.
    const auto lines = linesOf(r.out);
    std::size_t at = 0;
    while (at < lines.size() && lines[at].rfind("guest_native_fallback_functions=", 0) != 0) ++at;
    ASSERT_LT(at + 2, lines.size());
    EXPECT_TRUE(shelltest::matchesShape(lines[at + 1], "motion_object=0x{H8} motion_anim_object=0x{H8}"))
        << lines[at + 1];
    EXPECT_NE(lines[at + 1], "motion_object=0x00000000 motion_anim_object=0x00000000");
    EXPECT_TRUE(shelltest::matchesShape(lines[at + 2], "motion_sites={d} motion_anim_sites={d} "
                                                       "motion_observed_writes={d} motion_object_changes=1 "
                                                       "motion_total_writes={d} motion_control_writes={d}"))
        << lines[at + 2];
    EXPECT_GT(reportNumber(r.out, "motion_total_writes"), 0u);
}

TEST_F(TraceEndToEndTest, WriteWatchCountsTheWritersOfTheRange) {
    const ProgramRun& r = run("watch");
    const auto interleaves = linesStartingWith(r.err, "watch_interleave ");
    EXPECT_GE(expectAllMatch(interleaves, "watch_interleave uploads={d} producer_writes={d} next_write=0x800dd{h3}"),
              1u);
    const std::uint64_t writes = reportNumber(r.out, "watched_writes");
    const auto writers = linesStartingWith(r.out, "watched_writer ");
    EXPECT_EQ(expectAllMatch(writers, "watched_writer pc=0x{H8} writes={d}"),
              reportNumber(r.out, "watched_writers"));
    std::uint64_t sum = 0, previous = ~0ull;
    for (const std::string& line : writers) {
        const std::uint64_t n = std::stoull(line.substr(line.find(" writes=") + 8));
        EXPECT_LE(n, previous);
        previous = n;
        sum += n;
    }
    EXPECT_GT(writes, 0u);
    EXPECT_EQ(sum, writes);
}

TEST_F(TraceEndToEndTest, TracesLeaveTheMachineAsItWas) {
    const std::string plain = run("none").out;
    EXPECT_EQ(reportNumber(plain, "scheduled_vblanks"), reportNumber(run("frame").out, "scheduled_vblanks"));
    for (const char* name : {"publication", "frame", "motion", "watch"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(firstDifference(machineRows(run(name).out), machineRows(plain)), "");
    }
    // The guest stopped at its own breakpoint every time.
    EXPECT_NE(plain.find("guest_stop=breakpoint\n"), std::string::npos);
}

} // namespace

namespace {

TEST_F(TraceEndToEndTest, TracesLeaveTheMachineAsItWasAtABudgetStop) {
    const std::string plain = run("budget none").out;
    ASSERT_NE(plain.find("guest_stop=instruction budget\n"), std::string::npos) << plain.substr(0, 200);
    EXPECT_GT(reportNumber(plain, "guest_idle_instructions"), 0u) << "the idle skip must be in play";
    for (const char* name : {"budget frame", "budget motion", "budget watch"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(firstDifference(machineRows(run(name).out), machineRows(plain)), "");
    }
}

// A link planted at the transfer log's name is never followed, nor a dangling
// one used to create its target: one line says so and the run goes on
// without the log. A hard link there is no link to follow: the log is a new
// file in its place, and the other name keeps its bytes.
TEST(TraceLogLink, ALinkAtTheTransferLogIsNotFollowed) {
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link");
        shelltest::TempDir temp("brackenfold-trace-link");
        fs::create_directories(temp.path() / "build");
        const fs::path victim = temp.path() / "victim.txt";
        shelltest::writeFile(victim, "precious");
        fs::create_symlink(dangling ? temp.path() / "created.txt" : victim,
                           temp.path() / "build" / "LIVE_GPU_TRANSFERS.log");
        const shelltest::RunResult run = shelltest::runProgram(
            {"--game", std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue", "--probe-guest",
             "--guest-budget", "30000000", "--data-root", (temp.path() / "data").string(), "--frame-trace"},
            temp.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(shelltest::readFile(victim), "precious");
        EXPECT_FALSE(fs::exists(temp.path() / "created.txt"));
        EXPECT_TRUE(fs::is_symlink(temp.path() / "build" / "LIVE_GPU_TRANSFERS.log"));
        const std::string line =
            "frame_trace: not writing build/LIVE_GPU_TRANSFERS.log: it is a symbolic link, which is not followed\n";
        EXPECT_EQ(run.err.find(line), run.err.rfind(line)) << run.err;
        EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
        // The traces on the streams still run.
        EXPECT_NE(run.out.find("gpu_frame_sequence="), std::string::npos);
    }
    shelltest::TempDir temp("brackenfold-trace-link");
    const fs::path log = temp.path() / "build" / "LIVE_GPU_TRANSFERS.log";
    const fs::path kept = temp.path() / "kept.txt";
    shelltest::writeFile(kept, "precious");
    fs::create_directories(log.parent_path());
    fs::create_hard_link(kept, log);
    const shelltest::RunResult run = shelltest::runProgram(
        {"--game", std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue", "--probe-guest", "--guest-budget",
         "30000000", "--data-root", (temp.path() / "data").string(), "--frame-trace"},
        temp.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(shelltest::readFile(kept), "precious");
    EXPECT_EQ(fs::hard_link_count(log), 1u);
    EXPECT_NE(shelltest::readFile(log).find("upload "), std::string::npos);
}

// A transfer log that the disk cannot take is no success: the run ends with
// status 1 and one line naming the log and the reason. The "build" folder is
// a small tmpfs, filled, private to the run.
TEST(TraceLogLink, ATransferLogThatCannotBeWrittenEndsWithStatusOneAndOneLine) {
    shelltest::TempDir temp("brackenfold-trace-full");
    const fs::path build = temp.path() / "build";
    fs::create_directories(build);
    shelltest::RunOptions options;
    options.wrapper = shelltest::fullFileSystemWrapper(build, false);
    if (options.wrapper.empty()) GTEST_SKIP() << "no private tmpfs can be mounted here";
    const shelltest::RunResult run = shelltest::runProgram(
        {"--game", std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue", "--probe-guest", "--guest-budget",
         "30000000", "--data-root", (temp.path() / "data").string(), "--frame-trace"},
        temp.path(), options);
    EXPECT_EQ(run.status, 1);
    const std::string line =
        "brackenfold: error: unable to write build/LIVE_GPU_TRANSFERS.log: No space left on device\n";
    EXPECT_EQ(run.err.find(line), run.err.size() - line.size()) << run.err;
    EXPECT_TRUE(fs::is_empty(build));
}

} // namespace
