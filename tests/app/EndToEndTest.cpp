// The built program on the sample disc: probe runs and their report, the
// load-only mode, the help text, rejected command lines and failing discs.
// Every run gets its own working directory and data root.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/ShellTestSupport.hpp"
#include "brackenfold/session/Pacing.hpp"

namespace {

namespace fs = std::filesystem;

using shelltest::RunResult;

// Runs the program with the arguments in `directory` (see shelltest::runProgram),
// with HOME at `home` when given and, when `terminal`, its output on a
// character device.
// What a start without a known game says when PATH holds no folder picker.
constexpr const char* kNoPickerLine =
    "brackenfold: no folder picker could be started (neither zenity nor kdialog was found); install zenity or "
    "kdialog, or start with --game <path-to-cue> --run";

RunResult runProgram(const std::vector<std::string>& arguments, const fs::path& directory,
                     const fs::path& home = {}, bool terminal = false) {
    shelltest::RunOptions options;
    // No desktop: the launcher's picker and boxes can only answer Cancel,
    // so no run ever waits for a person.
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.set = {{"PATH", "/nonexistent"}};
    if (!home.empty()) {
        options.set.emplace_back("HOME", home.string());
        options.unset.push_back("XDG_CONFIG_HOME");
    }
    options.terminal = terminal;
    return shelltest::runProgram(arguments, directory, options);
}

// The report's pairs; the lines whose values hold blanks are kept whole.
std::map<std::string, std::string> parseReport(const std::string& text) {
    return shelltest::reportPairs(
        text, [](const std::string& key) { return key == "guest_tty" || key == "guest_stop" || key == "status"; });
}

// The end-of-run report as its rows print it: (key, value) in order, from the
// "guest_stop=" line on. A word without "=" (the voice lines' "spu_voice0")
// is a key with an empty value; the two lines whose values hold blanks are
// kept whole.
using ReportRows = std::vector<std::pair<std::string, std::string>>;
ReportRows reportRows(const std::string& text) {
    ReportRows rows;
    const auto start = text.find("\nguest_stop=");
    if (start == std::string::npos) return rows;
    std::istringstream lines(text.substr(start + 1));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        const std::string first = line.substr(0, eq);
        if (eq != std::string::npos && (first == "guest_stop" || first == "gpu_max_image_upload")) {
            rows.emplace_back(first, line.substr(eq + 1));
            continue;
        }
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            const auto at = word.find('=');
            rows.emplace_back(word.substr(0, at), at == std::string::npos ? "" : word.substr(at + 1));
        }
    }
    return rows;
}

// One line of the report: its keys in order. A repeated line may print
// any number of times (also none); its first key is then a prefix.
struct ExpectedRow {
    std::vector<std::string> keys;
    bool repeated = false;
};

// The rows a probe of the sample prints, in the report's order: no motion
// report, no audio capture, no write watch and no audio output line; every
// guest word the render rows read is readable on the sample.
std::vector<ExpectedRow> sampleProbeRows() {
    auto one = [](std::vector<std::string> keys) { return ExpectedRow{std::move(keys), false}; };
    auto any = [](std::vector<std::string> keys) { return ExpectedRow{std::move(keys), true}; };
    std::vector<ExpectedRow> rows = {
        one({"guest_stop"}),
        one({"guest_instructions"}),
        one({"guest_batch_calls", "guest_batched_instructions", "guest_idle_instructions"}),
        one({"guest_recompiler_blocks", "guest_recompiler_instructions", "guest_recompiler_invalidations",
             "guest_native_blocks", "guest_native_regions", "guest_native_instructions", "guest_native_stores",
             "guest_native_control_flows", "guest_native_side_exits", "guest_native_code_resets",
             "guest_recompiler_cache_resets"}),
        one({"guest_native_fallback_opcodes"}),
        one({"guest_native_fallback_functions"}),
        one({"guest_pc", "guest_instruction"}),
        one({"guest_code_-16", "guest_code_-12", "guest_code_-8", "guest_code_-4", "guest_code_0", "guest_code_4",
             "guest_code_8", "guest_code_12", "guest_code_16"}),
        one({"guest_ra", "guest_sp", "guest_stack_ra_18", "guest_a0", "guest_a1", "guest_a2", "guest_a3", "guest_s0",
             "guest_s1", "guest_s2", "guest_s6"}),
        one({"cd_current_lba", "cd_status", "cd_read_speed", "cd_configured_read_speed", "cd_read_calls",
             "cd_sectors_read"}),
        one({"cd_load_tail_entries", "cd_load_tail_publications"}),
        one({"gpu_command_count", "gpu_dma2_transfers", "gpu_dma2_linked_commands", "gpu_dma2_block_commands",
             "gpu_dma2_bcr", "gpu_dma2_chcr"}),
        one({"gpu_decoded_packets", "gpu_decoded_primitives", "gpu_decoded_environment"}),
        one({"gpu_frame_packets", "gpu_frame_primitives"}),
        any({"gpu_frame_opcode_"}),
        any({"gpu_frame_env_E3_"}),
        any({"gpu_frame_env_E4_"}),
        any({"gpu_frame_env_E5_"}),
        one({"gpu_image_uploads", "gpu_image_pixels", "gpu_vram_copies", "gpu_vram_copies_applied"}),
        one({"retail_queue_layer_calls", "retail_queue_swap_calls", "retail_wait_for_layer_calls"}),
        any({"spu_voice", "start", "repeat", "rate", "vol", "adsr_lo", "adsr_hi", "cur_vol"}),
        one({"spu_register_writes", "spu_key_on", "spu_key_off", "spu_sound_ram_bytes", "spu_main_vol",
             "spu_irq_raised", "spu_irq_delivered", "spu_irq", "spu_irq_enabled", "spu_control"}),
        one({"spu_reverb_voices", "spu_reverb_vol", "spu_reverb_work", "spu_reverb_regs"}),
        one({"gpu_draw_sync_boundaries", "gpu_completions_waiting_at_boundary"}),
        one({"gpu_dma2_linked_list_transfers", "gpu_dma2_block_transfers", "gpu_completions_outstanding",
             "gpu_completions_discarded"}),
        one({"gpu_display_starts", "gpu_display_origin_changes"}),
        one({"gpu_segment_mismatches"}),
        one({"gpu_frame_packets_dropped", "gpu_frame_vram_copies_dropped"}),
        one({"gpu_vram_nonzero"}),
        one({"gpu_vram_page_0_0_nonzero", "gpu_vram_page_256_0_nonzero", "gpu_vram_page_512_0_nonzero",
             "gpu_vram_page_768_0_nonzero", "gpu_vram_page_0_256_nonzero", "gpu_vram_page_256_256_nonzero",
             "gpu_vram_page_512_256_nonzero", "gpu_vram_page_768_256_nonzero"}),
        one({"gpu_display_nonzero"}),
        one({"scheduled_vblanks", "scheduled_gpu_callbacks", "scheduled_vsync_callbacks",
             "callbacks_during_image_transfer"}),
        one({"gpu_max_image_upload"}),
        one({"gpu_vram_fill"}),
        one({"swap_gate_unlocks", "swap_gate_relocks"}),
        one({"gpu_uncovered_texture_pages"}),
        any({"gpu_uncovered_tpage"}),
        one({"scheduled_spu_callbacks"}),
        one({"movie_requests"}),
        any({"movie_request", "outcome"}),
        one({"memory_card_write_failures"}),
        one({"scheduled_host_presentations", "full_host_presentations", "repeated_host_presentations",
             "dropped_host_presentations"}),
        one({"frame_mailbox_published", "frame_mailbox_dropped_on_publish", "frame_mailbox_skipped_on_consume"}),
        one({"average_host_presentation_ms", "maximum_host_presentation_ms"}),
        one({"gpu_last_command", "gpu_display_x", "gpu_display_y", "gpu_display_mode"}),
        one({"gpu_display_width", "gpu_display_height"}),
        one({"render_view", "render_layer6", "render_layer6_state"}),
        one({"render_queue", "render_queue_00", "render_queue_04", "render_queue_08", "render_queue_0C",
             "render_queue_10", "render_queue_14", "render_queue_18", "render_queue_1C"}),
        one({"draw_sync_callback"}),
        one({"irq_status", "irq_mask", "timer0_counter", "timer0_mode", "timer0_target", "timer1_counter",
             "timer1_mode", "timer1_target", "timer2_counter", "timer2_mode", "timer2_target", "gpu_status"}),
    };
    return rows;
}

// Every key of the report in the order of the expected rows, none missing,
// none extra.
void expectReportRowsInOrder(const ReportRows& actual, const std::vector<ExpectedRow>& expected) {
    std::size_t i = 0;
    auto key = [&](std::size_t at) { return at < actual.size() ? actual[at].first : std::string("(end)"); };
    for (const ExpectedRow& row : expected) {
        const std::string& head = row.keys.front();
        do {
            if (row.repeated && key(i).rfind(head, 0) != 0) break;
            for (std::size_t k = 0; k < row.keys.size(); ++k, ++i) {
                const bool matches = (k == 0 && row.repeated) ? key(i).rfind(head, 0) == 0 : key(i) == row.keys[k];
                ASSERT_TRUE(matches) << "report key " << i << " is " << key(i) << ", expected " << row.keys[k];
            }
        } while (row.repeated);
    }
    EXPECT_EQ(i, actual.size()) << "unexpected rows from " << key(i);
}

// The hex lines of the report print eight upper-case digits after "0x".
void expectHexLinesPadded(const ReportRows& rows) {
    static const std::vector<std::string> hexKeys = {
        "guest_pc", "guest_instruction", "guest_ra", "guest_sp", "guest_stack_ra_18", "guest_a0", "guest_a1",
        "guest_a2", "guest_a3", "guest_s0", "guest_s1", "guest_s2", "guest_s6", "cd_current_lba", "cd_status",
        "gpu_dma2_bcr", "gpu_dma2_chcr", "gpu_uncovered_tpage", "gpu_last_command", "gpu_display_x",
        "gpu_display_y", "gpu_display_mode", "draw_sync_callback", "gpu_status"};
    static const std::vector<std::string> hexFamilies = {"guest_code_", "gpu_frame_env_", "render_", "irq_",
                                                         "timer"};
    std::size_t checked = 0;
    for (const auto& [key, value] : rows) {
        const bool hex = std::find(hexKeys.begin(), hexKeys.end(), key) != hexKeys.end() ||
                         std::any_of(hexFamilies.begin(), hexFamilies.end(),
                                     [&](const std::string& h) { return key.rfind(h, 0) == 0; });
        if (!hex) continue;
        ++checked;
        const bool padded = value.size() == 10 && value.rfind("0x", 0) == 0 &&
                            value.find_first_not_of("0123456789ABCDEF", 2) == std::string::npos;
        EXPECT_TRUE(padded) << key << "=" << value;
    }
    EXPECT_GE(checked, 50u);
}

std::uint64_t number(const std::map<std::string, std::string>& report, const std::string& key) {
    const auto it = report.find(key);
    EXPECT_NE(it, report.end()) << "missing " << key;
    return it == report.end() ? 0 : std::stoull(it->second, nullptr, 0);
}

bool hasLine(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l)) {
        if (l == line) return true;
    }
    return false;
}

std::string usageLine() {
    return "Usage: brackenfold --game <path-to-cue> [--probe-guest] [--guest-budget <instructions>] "
           "[--show-frame|--capture-frame] [--run] [--input-config <path>] [--input-trace] [--frame-trace] "
           "[--memory-card <path-to-mcr>] [--data-root <dir>] [--load-quick-save <path-to-qvrs>] "
           "[--frame-capture-trace] [--timing-trace] [--motion-trace] [--debug-overlay] [--audio-capture "
           "<path-to-wav>] "
           "[--experimental-host-menu|--no-experimental-host-menu] [--window-size <width>x<height>] "
           "[--render-size <width>x<height>] [--presentation-rate <hz>] [--guest-cpu-scale <1-4>] "
           "[--guest-update-rate <multiple of 30, 30-240>] [--retime-motion] [--retime-clock] "
           "[--interpreter-cpu|--cached-recompiler-cpu] [--persistent-framebuffer] "
           "[--cd-read-pacing [drive-speed-multiple]|--no-cd-read-pacing] [--widescreen-cull|--no-widescreen-cull]\n";
}

class EndToEndTest : public ::testing::Test {
protected:
    shelltest::TempDir temp;
    fs::path root() const { return temp.path() / "data"; }

    // A probe of the sample disc.
    RunResult probe(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--game", BRACKENFOLD_SAMPLE_CUE, "--probe-guest", "--data-root",
                                         root().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return runProgram(args, temp.path());
    }
};

// The slice and vertical-blank rules fix the counts: every instruction ran in
// a slice or was credited by the idle skip, each slice is at most 65,536
// instructions and never crosses a vertical blank, and at the default rate a
// blank is due every 564,480 instructions (the last one may still wait for a
// guest callback in flight when the budget ends the run).
void expectConsistentCounts(const std::map<std::string, std::string>& report, std::uint64_t budget) {
    const std::uint64_t executed = number(report, "guest_instructions");
    const std::uint64_t batched = number(report, "guest_batched_instructions");
    const std::uint64_t idle = number(report, "guest_idle_instructions");
    const std::uint64_t batches = number(report, "guest_batch_calls");
    const std::uint64_t vblanks = number(report, "scheduled_vblanks");
    EXPECT_EQ(executed, budget);
    EXPECT_EQ(batched + idle, executed);
    EXPECT_GE(batches, (batched + 65'535) / 65'536 + vblanks);
    EXPECT_LE(batches, batched);
    const std::uint64_t due = (budget - 1) / 564'480;
    EXPECT_LE(vblanks, due);
    EXPECT_GE(vblanks + 1, due);
    // The display area the report derives from the display mode.
    const std::uint64_t mode = number(report, "gpu_display_mode");
    static constexpr std::uint64_t kWidths[4] = {256, 320, 512, 640};
    const std::uint64_t width = (mode & 0x40) ? 368u : kWidths[mode & 3];
    EXPECT_EQ(number(report, "gpu_display_width"), width);
    EXPECT_EQ(number(report, "gpu_display_height"), (mode & 0x04) ? 480u : 240u);
}

// The report without the back-end's own counters (its statistics and the two
// fallback lines) and the lines that name the back-end or the run's
// wall-clock figures.
std::string machineRows(const std::string& out) {
    std::istringstream lines(out);
    std::string line, rows;
    bool report = false;
    while (std::getline(lines, line)) {
        if (line.rfind("guest_stop=", 0) == 0) report = true;
        if (!report || line.rfind("guest_recompiler_blocks=", 0) == 0 ||
            line.rfind("guest_native_fallback_", 0) == 0)
            continue;
        rows += line + "\n";
    }
    return rows;
}

TEST_F(EndToEndTest, SampleProbeSpendsItsBudgetAndReports) {
    std::vector<std::string> rows;
    for (const std::string backend : {"--interpreter-cpu", "--cached-recompiler-cpu", ""}) {
        SCOPED_TRACE(backend);
        std::vector<std::string> extra = {"--guest-budget", "2000000"};
        if (!backend.empty()) extra.push_back(backend);
        const RunResult run = probe(extra);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto report = parseReport(run.out);
        EXPECT_TRUE(hasLine(run.out, "volume=SLUS-07193"));
        const std::string chosen = backend == "--interpreter-cpu"        ? "interpreter"
                                   : backend == "--cached-recompiler-cpu" ? "cached_recompiler"
                                                                          : "native_recompiler";
        EXPECT_TRUE(hasLine(run.out, "cpu_backend=" + chosen));
        EXPECT_TRUE(hasLine(run.out, "renderer=vantoria"));
        EXPECT_TRUE(hasLine(run.out, "experimental_host_menu=enabled"));
        EXPECT_TRUE(hasLine(run.out, "memory_card=" + (root() / "saves" / "SLUS-07193.mcr").string()));
        EXPECT_EQ(fs::file_size(root() / "saves" / "SLUS-07193.mcr"), 131'072u);
        EXPECT_EQ(report.at("guest_tty").rfind("Brackenfold sample disc: hello from the guest", 0), 0u);
        EXPECT_EQ(report.at("guest_stop"), "instruction budget");
        expectReportRowsInOrder(reportRows(run.out), sampleProbeRows());
        expectHexLinesPadded(reportRows(run.out));
        expectConsistentCounts(report, 2'000'000);
        // A probe presents nothing and keeps its frames out of the mailbox.
        EXPECT_EQ(number(report, "frame_mailbox_published"), 0u);
        EXPECT_EQ(number(report, "scheduled_host_presentations"), 0u);
        EXPECT_TRUE(report.count("gpu_status"));
        rows.push_back(machineRows(run.out));
        EXPECT_NE(rows.back().find("guest_instructions=2000000"), std::string::npos);
    }
    // Every back-end leaves the same machine behind.
    EXPECT_EQ(rows[1], rows[0]);
    EXPECT_EQ(rows[2], rows[0]);
}

// A long probe (about 30 guest seconds, some 880 frames) and the figures the
// sample produces on purpose: one drawn list, one DrawSync callback, one
// queued layer and one swap per frame at 30 Hz in 320 x 240; one 16 x 16
// texture upload to (640, 0); one voice of two ADPCM blocks at 0x1000, keyed
// on at start and off at frame 20, whose upload ends in one sound-transfer
// callback; the idle loop skipped in passes of 42 instructions, each pass
// also a wait-for-layer call and a draw-completion boundary; and the level
// line on standard error at each petal, through the levels of
// "XC/LEVELS.DAT" and back to the first.
TEST_F(EndToEndTest, TheLongProbeReportsWhatTheSampleDoes) {
    const std::uint64_t budget = 1'000'000'000;
    const RunResult run = probe({"--guest-budget", std::to_string(budget)});
    ASSERT_EQ(run.status, 0) << run.err;
    const ReportRows rows = reportRows(run.out);
    expectReportRowsInOrder(rows, sampleProbeRows());
    const auto report = parseReport(run.out);
    expectConsistentCounts(report, budget);
    EXPECT_EQ(report.at("guest_stop"), "instruction budget");
    EXPECT_EQ(number(report, "scheduled_vblanks"), (budget - 1) / 564'480);
    // The sample's one movie: a probe has no window, so it is not played and
    // the game goes on at once.
    EXPECT_TRUE(hasLine(run.out, "movie_requests=1"));
    EXPECT_TRUE(hasLine(run.out, "movie_request=/FE/MOVIES/SAMPLE.STR;1 outcome=not_played_headless")) << run.out;

    const std::uint64_t frames = number(report, "retail_queue_swap_calls");
    EXPECT_GT(frames, 850u);
    EXPECT_LE(frames, number(report, "scheduled_vblanks") / 2);
    for (const char* key : {"retail_queue_layer_calls", "gpu_dma2_linked_list_transfers", "scheduled_gpu_callbacks",
                            "gpu_completions_waiting_at_boundary", "gpu_display_starts"})
        EXPECT_EQ(number(report, key), frames) << key;
    EXPECT_EQ(number(report, "gpu_completions_outstanding"), 0u);
    EXPECT_EQ(number(report, "gpu_completions_discarded"), 0u);
    EXPECT_GE(number(report, "gpu_display_origin_changes") + 1, frames);

    const std::uint64_t idle = number(report, "guest_idle_instructions");
    EXPECT_GT(idle, budget / 2);
    EXPECT_EQ(idle % 42, 0u);
    EXPECT_EQ(number(report, "retail_wait_for_layer_calls"), idle / 42 + frames);
    EXPECT_GT(number(report, "gpu_draw_sync_boundaries"), idle / 42 + frames);

    EXPECT_EQ(report.at("gpu_display_mode"), "0x00000001");
    EXPECT_EQ(number(report, "gpu_display_width"), 320u);
    EXPECT_EQ(number(report, "gpu_display_height"), 240u);
    EXPECT_EQ(number(report, "gpu_display_x"), 0u);
    // The sample's uploads: the 16 x 16 checker at (640, 0) (main.c), then
    // the scene's 32 x 24 font at (768, 0), its 16 x 1 CLUT at (768, 32) and
    // the 16 x 16 gem at (832, 0) (scene.c).
    EXPECT_EQ(number(report, "gpu_image_uploads"), 4u);
    EXPECT_EQ(number(report, "gpu_image_pixels"), 256u + 32u * 24u + 16u + 256u);
    const auto upload = std::find_if(rows.begin(), rows.end(),
                                     [](const auto& row) { return row.first == "gpu_max_image_upload"; });
    ASSERT_NE(upload, rows.end());
    EXPECT_EQ(upload->second, "32x24 at 768,0");
    EXPECT_EQ(number(report, "gpu_vram_page_512_0_nonzero"), 256u);
    EXPECT_EQ(number(report, "gpu_segment_mismatches"), 0u);
    EXPECT_TRUE(hasLine(run.out, "spu_voice0 start=0x1000 repeat=0x0 rate=0x600 vol=8192,8192 adsr_lo=0xF "
                                 "adsr_hi=0x1FCE cur_vol=0x0"))
        << run.out;
    // Beside the boot sound (keyed on once, off before the movie and at
    // frame 20, released linearly over 0.74 s; 32 bytes by DMA) the
    // music keys its voices on and off at every step of the tune, and its
    // instrument bank (8,208 bytes) goes in through the data port.
    EXPECT_GT(number(report, "spu_key_on"), 100u);
    EXPECT_GT(number(report, "spu_key_off"), 20u);
    EXPECT_EQ(number(report, "spu_sound_ram_bytes"), 32u + 8'208u);
    EXPECT_EQ(number(report, "scheduled_spu_callbacks"), 1u);
    EXPECT_EQ(number(report, "render_queue_00"), 8u) << "the sample's layer count";
    for (const char* key : {"cd_load_tail_entries", "cd_load_tail_publications", "swap_gate_unlocks",
                            "swap_gate_relocks", "frame_mailbox_published", "scheduled_host_presentations"})
        EXPECT_EQ(number(report, key), 0u) << key;

    struct Level {
        std::uint32_t id, petals;
    };
    const Level levels[] = {{0x1001, 3}, {0x1002, 4}, {0x2001, 5}, {0x2002, 2}};
    std::string expectedLines;
    std::size_t level = 0;
    std::uint32_t petal = 0;
    for (int line = 0; line < 15; ++line) {
        expectedLines += "retail_level_id=" + std::to_string(levels[level].id) + " petal=" + std::to_string(petal) +
                         "/" + std::to_string(levels[level].petals) + "\n";
        if (++petal == levels[level].petals) {
            petal = 0;
            level = (level + 1) % 4;
        }
    }
    EXPECT_EQ(run.err, expectedLines);
}

TEST_F(EndToEndTest, ASmallBudgetEndsTheProbeExactly) {
    for (const std::uint64_t budget : {1u, 10u, 1000u, 65'537u}) {
        SCOPED_TRACE(budget);
        const RunResult run = probe({"--guest-budget", std::to_string(budget), "--interpreter-cpu"});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto report = parseReport(run.out);
        EXPECT_EQ(report.at("guest_stop"), "instruction budget");
        EXPECT_EQ(number(report, "guest_batched_instructions"), budget);
        expectConsistentCounts(report, budget);
        EXPECT_TRUE(report.count("guest_pc"));
    }
}

// The sample's game loop to its scripted end: frames published, a voice
// keyed on, VSync callbacks through its retail routine.
TEST_F(EndToEndTest, SampleGameLoopDrawsPlaysAndStopsAfterNinetyFrames) {
    const RunResult run = runProgram({"--game", std::string(BRACKENFOLD_SAMPLE_DIR) + "/test-break-after-90.cue",
                                      "--probe-guest", "--data-root", root().string(), "--guest-budget", "400000000",
                                      "--publication-trace"},
                                     temp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto report = parseReport(run.out);
    EXPECT_EQ(report.at("guest_stop"), "breakpoint");
    EXPECT_GT(number(report, "scheduled_vblanks"), 90u);
    EXPECT_GE(number(report, "scheduled_vsync_callbacks"), 90u);
    // One DrawSync callback per drawn frame, and the sound-transfer callback of
    // the voice upload.
    EXPECT_GE(number(report, "scheduled_gpu_callbacks"), 90u);
    EXPECT_GE(number(report, "scheduled_spu_callbacks"), 1u);
    EXPECT_GE(number(report, "gpu_display_starts"), 90u);
    EXPECT_GT(number(report, "gpu_image_pixels"), 0u);
    EXPECT_NE(run.out.find("spu_voice0 start=0x"), std::string::npos);
    EXPECT_NE(run.err.find("vantoria_publication seq=90 "), std::string::npos);
}

// The high rate and the widescreen culling through the real program: the
// start-up lines, the hooks that go live on the sample, the swap gate opened
// (following the game's level state, or eagerly), and the cadence the game
// then runs at: one published frame per vertical blank at the high rate, one
// per two at 30 Hz, which the game's own frame-rate count confirms, while the
// retimed game clock keeps its retail 30 ticks a second.
TEST_F(EndToEndTest, HighRateAndWidescreenProbesPatchTheGameAndRunAtTheirCadence) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::uint32_t rate;
        bool eager;
        bool cull;
    };
    const std::vector<std::string> retime = {"--retime-motion", "--retime-clock"};
    auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"30 Hz", {}, 30, false, false},
        {"60 Hz following the game", with({"--guest-update-rate", "60"}, retime), 60, false, false},
        {"60 Hz eager", with({"--guest-update-rate", "60", "--eager-high-rate"}, retime), 60, true, false},
        {"90 Hz", with({"--guest-update-rate", "90"}, retime), 90, false, false},
        {"widescreen at 30 Hz", {"--widescreen-cull"}, 30, false, true},
        {"widescreen at 60 Hz", with({"--guest-update-rate", "60", "--widescreen-cull"}, retime), 60, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = probe(with({"--guest-budget", "80000000", "--frame-trace"}, c.args));
        ASSERT_EQ(run.status, 0) << run.err;
        const auto report = parseReport(run.out);
        EXPECT_EQ(report.at("guest_stop"), "instruction budget");
        const bool high = c.rate > 30;

        // Start-up lines.
        const brackenfold::app::PacingProfile profile = brackenfold::app::makePacingProfile(c.rate);
        EXPECT_EQ(hasLine(run.out, "guest_update_rate=" + std::to_string(c.rate) + " vblank_rate=" +
                                       std::to_string(profile.vblankRate) + " retime_divisor=" +
                                       std::to_string(c.rate / 30) + " instructions_per_vblank=" +
                                       std::to_string(profile.instructionsPerVblank)),
                  high)
            << run.out;
        EXPECT_EQ(hasLine(run.out, "guest_cpu_scale=1 sustainable_update_rate=90"), high);
        EXPECT_EQ(hasLine(run.out, "retail_patch=vscallback_swap_gate (eager, including during loads)"), c.eager);
        EXPECT_EQ(hasLine(run.out, "retail_patch=vscallback_swap_gate (high-frequency mode follows the retail Game "
                                   "state; load and transition handlers stay at retail cadence)"),
                  high && !c.eager);
        EXPECT_EQ(run.out.find("warning: "), std::string::npos); // 90 Hz is what scale 1 sustains
        const std::string widescreenLines = "retail_patch=widescreen_block_visibility_limit\n"
                                            "retail_patch=widescreen_block_limit_a\n"
                                            "retail_patch=widescreen_block_limit_b\n"
                                            "retail_patch=widescreen_sphere_limit\n"
                                            "retail_patch=widescreen_model_limit\n"
                                            "retail_patch=widescreen_lower_bounds x17\n"
                                            "widescreen_x_limit=597\n";
        EXPECT_EQ(run.out.find(widescreenLines) != std::string::npos, c.cull) << run.out;
        if (!high && !c.cull) {
            EXPECT_EQ(run.out.find("retail_patch="), std::string::npos);
        }

        // Every hook the sample supports goes live at start: 39 base retime
        // hooks and all 47 fingerprinted ones.
        EXPECT_EQ(hasLine(run.err, "retime_hooks=on boot=39 overlay=47"), high);
        EXPECT_EQ(hasLine(run.err, "retime_hooks_live=86 of 86"), high);
        if (!high) {
            EXPECT_EQ(run.err.find("retime_hooks"), std::string::npos) << run.err;
        }

        // The gate: opened once by publication when following the game.
        EXPECT_EQ(number(report, "swap_gate_unlocks"), high && !c.eager ? 1u : 0u);
        EXPECT_EQ(number(report, "swap_gate_relocks"), 0u);

        // Cadence over the last 30 frames: vertical blanks between
        // publications, and the game clock, which the retime hooks keep at
        // the retail 30 ticks a second whatever the rate (a tick every m-th
        // frame).
        std::vector<std::map<std::string, std::string>> frames;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("gpu_frame_sequence=", 0) == 0) frames.push_back(parseReport(line));
        }
        ASSERT_GT(frames.size(), 40u);
        const std::uint64_t blanksPerFrame = high ? 1 : 2;
        for (std::size_t i = frames.size() - 30; i < frames.size(); ++i) {
            EXPECT_EQ(number(frames[i], "guest_vblank") - number(frames[i - 1], "guest_vblank"), blanksPerFrame)
                << "frame " << i;
            const std::uint64_t ticks = number(frames[i], "retail_game_ticks");
            const std::uint64_t before = number(frames[i - 1], "retail_game_ticks");
            EXPECT_TRUE(ticks == before || ticks == before + 1) << "frame " << i;
        }
        const auto& first = frames[frames.size() - 31];
        const auto& last = frames.back();
        const std::uint64_t blanks = number(last, "guest_vblank") - number(first, "guest_vblank");
        EXPECT_EQ(number(last, "retail_game_ticks") - number(first, "retail_game_ticks"),
                  blanks * 30 / profile.vblankRate);
        const std::uint64_t measured = number(frames.back(), "retail_measured_frame_rate");
        EXPECT_GE(measured + 1, 60 / blanksPerFrame);
        EXPECT_LE(measured, 60 / blanksPerFrame);
    }
}

// Square on the pad plays the sample's effect over its music: the guest's mix
// is the same as without the press until the press, sounds louder right
// after it, and comes back to the music's level once the effect is over.
TEST_F(EndToEndTest, SquareOnThePadPlaysTheSampleEffectOverItsMusic) {
    const fs::path quiet = temp.path() / "quiet.wav", pressed = temp.path() / "pressed.wav";
    const RunResult a = probe({"--guest-budget", "150000000", "--audio-capture", quiet.string()});
    ASSERT_EQ(a.status, 0) << a.err;
    const RunResult b =
        probe({"--guest-budget", "150000000", "--audio-capture", pressed.string(), "--script-input", "150:square"});
    ASSERT_EQ(b.status, 0) << b.err;
    const auto values = [](const fs::path& path) {
        const std::string bytes = shelltest::readFile(path);
        std::vector<std::int16_t> v;
        for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
            v.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                  static_cast<std::uint8_t>(bytes[i + 1]) << 8));
        return v;
    };
    const std::vector<std::int16_t> music = values(quiet), withEffect = values(pressed);
    ASSERT_EQ(music.size(), withEffect.size());
    constexpr std::size_t kBlank = 2 * 735; // values a vertical blank
    ASSERT_GT(music.size(), 220 * kBlank);
    const auto firstDifference =
        static_cast<std::size_t>(std::mismatch(music.begin(), music.end(), withEffect.begin()).first - music.begin());
    // The game reads the pad once a frame (two blanks) and keys the effect on.
    EXPECT_GE(firstDifference, 150 * kBlank);
    EXPECT_LT(firstDifference, 156 * kBlank);
    // The difference is the effect: strong for its first tenth of a second,
    // then fading (its own decay and the reverb's tail).
    const auto energy = [&](std::size_t from, std::size_t count) {
        double sum = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            const double d = static_cast<double>(withEffect[i]) - music[i];
            sum += d * d;
        }
        return sum;
    };
    const double onset = energy(firstDifference, 6 * kBlank);
    EXPECT_GT(onset / (6 * kBlank), 1'000'000.0) << "about a thousand steps of the effect";
    EXPECT_LT(energy(firstDifference + 50 * kBlank, 6 * kBlank), onset / 100);
}

TEST_F(EndToEndTest, AudioCaptureWritesAWavThatFfprobeReads) {
    const fs::path wav = temp.path() / "capture.wav";
    const RunResult run = probe({"--guest-budget", "2000000", "--audio-capture", wav.string()});
    // 2,000,000 instructions hold three vertical blanks at the default rate.
    ASSERT_EQ(run.status, 0) << run.err;
    const auto report = parseReport(run.out);
    const std::uint64_t frames = number(report, "frames");
    EXPECT_EQ(report.at("audio_capture"), wav.string());
    // 735 frames for every vertical blank at the default 60 Hz blank rate.
    EXPECT_EQ(number(report, "scheduled_vblanks"), 3u);
    EXPECT_EQ(frames, 735 * 3u);
    ASSERT_TRUE(fs::exists(wav));
    EXPECT_EQ(fs::file_size(wav), 44 + 4 * frames);

    const fs::path probeOut = temp.path() / "ffprobe.txt";
    const std::string command = "ffprobe -v error -show_entries stream=sample_rate,channels,sample_fmt,codec_name "
                                "-of default=noprint_wrappers=1 '" + wav.string() + "' > '" + probeOut.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string described = shelltest::readFile(probeOut);
    EXPECT_TRUE(hasLine(described, "codec_name=pcm_s16le")) << described;
    EXPECT_TRUE(hasLine(described, "sample_fmt=s16")) << described;
    EXPECT_TRUE(hasLine(described, "sample_rate=44100")) << described;
    EXPECT_TRUE(hasLine(described, "channels=2")) << described;
}

TEST_F(EndToEndTest, LoadOnlyPrintsTheStartUpReportAndWritesTheDefaultBindings) {
    const RunResult run = runProgram({"--game", BRACKENFOLD_SAMPLE_CUE, "--data-root", root().string()}, temp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(hasLine(run.out, "Brackenfold PC bootstrap"));
    EXPECT_TRUE(hasLine(run.out, "boot=SLUS_071.93"));
    EXPECT_TRUE(hasLine(run.out, "status=retail executable loaded; use --probe-guest for the first execution boundary"));
    EXPECT_EQ(run.out.find("guest_stop"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(root() / "saves"));
    EXPECT_TRUE(fs::is_directory(root() / "logs"));
    EXPECT_EQ(shelltest::readFile(root() / "input.ini"),
              shelltest::readFile(fs::path(BRACKENFOLD_SOURCE_DIR) / "resources" / "input.ini"));

    // An existing bindings file, even an empty one, is never replaced.
    shelltest::writeFile(root() / "input.ini", "");
    ASSERT_EQ(runProgram({"--game", BRACKENFOLD_SAMPLE_CUE, "--data-root", root().string()}, temp.path()).status, 0);
    EXPECT_EQ(fs::file_size(root() / "input.ini"), 0u);
}

TEST_F(EndToEndTest, AStartWithoutArgumentsWritesTheLogFile) {
    const fs::path home = temp.path() / "home";
    const fs::path log = home / "Documents" / "Brackenfold" / "logs" / "brackenfold.log";
    fs::create_directories(home / "Documents");
    const fs::path kept = temp.path() / "kept.mcr";
    for (int start = 0; start < 2; ++start) {
        // No game is known: the launcher opens and, with no picker, is cancelled.
        const RunResult run = runProgram({}, temp.path(), home, true);
        EXPECT_EQ(run.status, 0);
        const std::string text = shelltest::readFile(log);
        // Written anew at each start: this start's header and its one line.
        EXPECT_EQ(text.rfind("=== brackenfold log ", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.find('\n') + 1), std::string(kNoPickerLine) + "\n") << text;
        // The next start puts a new file in the log's place: another name
        // of the last one (here a card linked there) keeps its bytes.
        if (start == 0) {
            fs::remove(log);
            shelltest::writeFile(kept, std::string(64, 'C'));
            fs::create_hard_link(kept, log);
        }
    }
    EXPECT_EQ(shelltest::readFile(kept), std::string(64, 'C'));
    EXPECT_EQ(fs::hard_link_count(log), 1u);
    // Redirected output is left alone: no log is touched.
    fs::remove(log);
    const RunResult run = runProgram({}, temp.path(), home);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
}

// A link planted at the log's name is never followed (nor a FIFO waited on):
// one line on standard error says so, and the start goes on without a log.
TEST_F(EndToEndTest, AStartWithoutArgumentsNeverWritesThroughALinkAtTheLogName) {
    const fs::path home = temp.path() / "home";
    const fs::path logs = home / "Documents" / "Brackenfold" / "logs";
    const fs::path log = logs / "brackenfold.log";
    const fs::path victim = temp.path() / "victim.txt";
    const struct {
        const char* what;
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"a link", [&] { fs::create_symlink(victim, log); }, "it is a symbolic link, which is not followed"},
        {"a dangling link", [&] { fs::create_symlink(temp.path() / "created.txt", log); },
         "it is a symbolic link, which is not followed"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home);
        fs::create_directories(logs);
        shelltest::writeFile(victim, "precious");
        c.plant();
        shelltest::RunOptions options;
        options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"};
        options.set = {{"PATH", "/nonexistent"}, {"HOME", home.string()}};
        options.terminal = true;
        options.errorToFile = true;
        options.timeoutSeconds = 60;
        const RunResult run = shelltest::runProgram({}, temp.path(), options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(shelltest::readFile(victim), "precious");
        EXPECT_FALSE(fs::exists(temp.path() / "created.txt"));
        EXPECT_EQ(run.err,
                  "brackenfold: not writing the log " + log.string() + ": " + c.reason + "\n" + kNoPickerLine + "\n");
    }
}

TEST_F(EndToEndTest, HelpAndRejectedCommandLines) {
    const RunResult help = runProgram({"--help"}, temp.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usageLine());
    EXPECT_TRUE(help.err.empty());

    const std::vector<std::vector<std::string>> rejected = {
        {"--help", "--run"},
        {"--no-such-option"},
        {"--game", BRACKENFOLD_SAMPLE_CUE, "--guest-budget", "12"}, // a budget needs --probe-guest
        {"--game", BRACKENFOLD_SAMPLE_CUE, "--probe-guest", "--guest-budget", "lots"},
    };
    for (const auto& args : rejected) {
        SCOPED_TRACE(args.back());
        const RunResult run = runProgram(args, temp.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, usageLine());
    }
}

// "--licenses" alone lists every notice with the size of the file it was
// built from; with another argument it is no command at all.
TEST_F(EndToEndTest, LicensesListsTheFiveNoticesWithTheirSizes) {
    const fs::path resources = fs::path(BRACKENFOLD_SOURCE_DIR) / "resources";
    const std::vector<std::pair<std::string, std::string>> notices = {
        {"Third-party notices", "notice-provenance.md"}, {"Brackenfold PC (Apache 2.0)", "notice-apache-2.0.txt"},
        {"SDL2", "notice-sdl2.txt"},                     {"OpenAL Soft", "notice-openal-soft.txt"},
        {"fmt", "notice-fmt.txt"},
    };
    std::string expected;
    for (const auto& [title, file] : notices) {
        expected += title + " (" + std::to_string(fs::file_size(resources / file)) + " bytes)\n";
    }
    const RunResult licenses = runProgram({"--licenses"}, temp.path());
    EXPECT_EQ(licenses.status, 0);
    EXPECT_EQ(licenses.out, expected);
    EXPECT_TRUE(licenses.err.empty()) << licenses.err;

    const RunResult combined = runProgram({"--licenses", "--run"}, temp.path());
    EXPECT_EQ(combined.status, 2);
    EXPECT_EQ(combined.out, usageLine());
}

// Output that is lost is no success: with standard output on a device that
// takes nothing, or closed, every mode that prints ends with status 1 and one
// line on standard error that says why; a rejected command line keeps its
// status 2. A closed standard output's descriptor is taken by no file the run
// opens, so nothing of what it printed lands in one.
TEST_F(EndToEndTest, StandardOutputThatCannotBeWrittenEndsWithStatusOneAndOneLine) {
    const std::string cue = BRACKENFOLD_SAMPLE_CUE;
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {"help", {"--help"}, 1},
        {"licenses", {"--licenses"}, 1},
        {"load only", {"--game", cue, "--data-root", root().string()}, 1},
        {"probe", {"--game", cue, "--data-root", root().string(), "--probe-guest", "--guest-budget", "200000"}, 1},
        {"rejected command line", {"--no-such-option"}, 2},
    };
    for (const bool closed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (closed ? ", closed" : ", on /dev/full"));
            fs::remove_all(root());
            shelltest::RunOptions options;
            options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
            if (closed) {
                options.closeStandardOutput = true;
            } else {
                options.standardOutput = "/dev/full";
            }
            const RunResult run = shelltest::runProgram(c.arguments, temp.path(), options);
            EXPECT_EQ(run.status, c.status);
            EXPECT_EQ(run.err, std::string("brackenfold: error: cannot write standard output: ") +
                                   (closed ? "Bad file descriptor\n" : "No space left on device\n"));
            if (!closed) continue;
            for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
                if (!entry.is_regular_file()) continue;
                const std::string text = shelltest::readFile(entry.path());
                EXPECT_EQ(text.find("Usage: brackenfold"), std::string::npos) << entry.path();
                EXPECT_EQ(text.find("Brackenfold PC bootstrap"), std::string::npos) << entry.path();
            }
        }
    }
}

// On a full file system the write that failed gave the reason, though by the
// end nothing is left to write and the disk takes an empty write: the line
// still names it. A small tmpfs, filled, private to the run.
TEST_F(EndToEndTest, StandardOutputOnAFullFileSystemNamesTheReason) {
    const fs::path full = temp.path() / "full";
    fs::create_directories(full);
    const std::vector<std::string> wrapper = shelltest::fullFileSystemWrapper(full, true);
    if (wrapper.empty()) GTEST_SKIP() << "no private tmpfs can be mounted here";
    const std::string cue = BRACKENFOLD_SAMPLE_CUE;
    const struct {
        const char* what;
        std::vector<std::string> arguments;
    } cases[] = {
        {"help, lost at the last flush", {"--help"}},
        {"probe, lost while it runs",
         {"--game", cue, "--data-root", root().string(), "--probe-guest", "--guest-budget", "200000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shelltest::RunOptions options;
        options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.wrapper = wrapper;
        const RunResult run = shelltest::runProgram(c.arguments, temp.path(), options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "brackenfold: error: cannot write standard output: No space left on device\n");
    }
    EXPECT_TRUE(fs::is_empty(full));
}

// The sample's cue sheet as editors may save it, with a UTF-8 byte-order
// mark (and Windows line ends), loads like the original.
TEST_F(EndToEndTest, TheSampleCueSheetWithAByteOrderMarkLoads) {
    const fs::path sample(BRACKENFOLD_SAMPLE_CUE);
    const std::string text = shelltest::readFile(sample);
    ASSERT_EQ(text.rfind("FILE ", 0), 0u);
    std::string windows;
    for (char c : text) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    fs::create_symlink(sample.parent_path() / "brackenfold-sample.bin", temp.path() / "brackenfold-sample.bin");
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" + text},
        {"byte-order mark and Windows line ends", "\xEF\xBB\xBF" + windows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path cue = temp.path() / "marked.cue";
        shelltest::writeFile(cue, c.text);
        const RunResult run = runProgram({"--game", cue.string(), "--data-root", root().string()}, temp.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(
            hasLine(run.out, "status=retail executable loaded; use --probe-guest for the first execution boundary"))
            << run.out;
    }
}

TEST_F(EndToEndTest, FailuresEndWithStatusOneAndOneErrorLine) {
    {
        const fs::path missing = temp.path() / "missing.cue";
        const RunResult failed = runProgram({"--game", missing.string(), "--data-root", root().string()}, temp.path());
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err,
                  "brackenfold: error: Cannot open CUE file: " + missing.string() + ": No such file or directory\n");
    }
    {
        // The same disc with one byte of the boot executable changed.
        const fs::path sample(BRACKENFOLD_SAMPLE_CUE);
        const fs::path cue = temp.path() / "changed.cue";
        const fs::path bin = temp.path() / "brackenfold-sample.bin";
        fs::copy_file(sample, cue);
        fs::copy_file(sample.parent_path() / "brackenfold-sample.bin", bin);
        std::string image = shelltest::readFile(bin);
        const auto header = image.find("PS-X EXE");
        ASSERT_NE(header, std::string::npos);
        image[header + 2352] = static_cast<char>(image[header + 2352] ^ 0x01); // first byte of the text
        std::ofstream(bin, std::ios::binary | std::ios::trunc) << image;
        const RunResult run = runProgram({"--game", cue.string(), "--data-root", root().string(), "--probe-guest"},
                                         temp.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("brackenfold: error: Unsupported game revision (volume=SLUS-07193, boot=SLUS_071.93, "
                                "executable_sha256=",
                                0),
                  0u)
            << run.err;
        EXPECT_EQ(run.out.find("guest_stop"), std::string::npos);
    }
    {
        // A data root whose folders cannot be made (a plain file on the
        // way): one line naming the folder, before the disc is loaded.
        const fs::path plain = temp.path() / "plain";
        shelltest::writeFile(plain, "not a folder");
        for (const fs::path& dataRoot : {plain / "root", plain}) {
            SCOPED_TRACE(dataRoot.string());
            const RunResult run = runProgram(
                {"--game", BRACKENFOLD_SAMPLE_CUE, "--data-root", dataRoot.string(), "--probe-guest"}, temp.path());
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err,
                      "brackenfold: error: could not create directory " + dataRoot.string() + ": Not a directory\n");
            EXPECT_EQ(run.out, "");
        }
    }
}

} // namespace
