// A quick save taken in this process at instruction N, run on for M more
// instructions, against the built program loading that save with
// "--load-quick-save" and running the same M instructions: the machine rows
// of the two end-of-run reports and the audio of those M instructions match.

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "QuickSaveTestSupport.hpp"
#include "brackenfold/session/GuestLoop.hpp"
#include "brackenfold/session/QuickSave.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/session/ToastCode.hpp"

namespace {

using namespace qsavetest;

// Rows kept by the session rather than the machine: counters of this run's
// passes, publications and presentations. A restore leaves them alone, so a
// run that started from a save counts only its own part.
const std::set<std::string> kSessionRows = {
    "guest_batch_calls", "guest_batched_instructions", "guest_idle_instructions", "guest_recompiler_blocks",
    "guest_recompiler_instructions", "guest_recompiler_invalidations", "guest_native_blocks", "guest_native_regions",
    "guest_native_instructions", "guest_native_stores", "guest_native_control_flows", "guest_native_side_exits",
    "guest_native_code_resets", "guest_recompiler_cache_resets", "guest_fallback_opcodes", "guest_fallback_functions",
    "guest_native_fallback_opcodes", "guest_native_fallback_functions", "retail_queue_layer_calls",
    "retail_queue_swap_calls", "retail_wait_for_layer_calls", "gpu_draw_sync_boundaries",
    "gpu_completions_waiting_at_boundary", "gpu_completions_discarded", "gpu_display_starts",
    "gpu_display_origin_changes", "gpu_segment_mismatches", "scheduled_gpu_callbacks", "scheduled_vsync_callbacks",
    "callbacks_during_image_transfer", "scheduled_spu_callbacks", "spu_irq_delivered", "swap_gate_unlocks",
    "swap_gate_relocks", "cd_load_tail_entries", "cd_load_tail_publications", "gpu_uncovered_texture_pages",
    "frame_mailbox_published", "frame_mailbox_dropped_on_publish", "frame_mailbox_skipped_on_consume", "audio_capture",
    "frames", "memory_card", "retime_hooks_live",
    // Movie requests are counted per run: the saving run made the sample's.
    "movie_requests", "movie_request", "outcome"};

std::vector<std::int16_t> wavValues(const fs::path& path) {
    const std::string bytes = shelltest::readFile(path);
    std::vector<std::int16_t> values;
    if (bytes.size() < 44) return values;
    values.resize((bytes.size() - 44) / 2);
    std::memcpy(values.data(), bytes.data() + 44, values.size() * 2);
    return values;
}

struct Case {
    const char* name;
    std::vector<std::string> flags; // the same launch settings on both sides
    bool midCallback;
    std::vector<std::string> loaderFlags = {}; // the loading side only
};

void configure(app::Options& o, const Case& c) {
    for (const std::string& flag : c.flags) {
        if (flag == "--retime-motion") o.retime_motion = true;
        if (flag == "--retime-clock") o.retime_clock = true;
        if (flag == "--eager-high-rate") o.eager_high_rate = true;
        if (flag == "--widescreen-cull") {
            o.widescreen_cull = true;
            o.render_width = 1280;
            o.render_height = 720;
        }
        if (flag == "60") {
            o.guest_update_rate = 60;
            o.guest_update_rate_set = true;
        }
    }
}

TEST(QuickSaveRoundTrip, ALoadedSaveRunsOnExactlyAsTheSavingSession) {
    constexpr std::uint64_t kBefore = 3'000'000;
    constexpr std::uint64_t kAfter = 2'500'000;
    const Case cases[] = {
        {"at a budget boundary", {}, false},
        {"with a guest callback half-way done", {}, true},
        {"with 60 Hz retiming and widescreen", {"--guest-update-rate", "60", "--retime-motion", "--retime-clock",
                                                "--eager-high-rate", "--widescreen-cull"}, false},
        // Caches are never saved: another back-end picks up where this one stopped.
        {"loaded by the interpreter", {}, true, {"--interpreter-cpu"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shelltest::TempDir temp;
        const fs::path root = temp.path() / "data";
        app::Options options = probeOptions(root);
        configure(options, c);
        options.audio_capture_set = true;
        options.audio_capture = temp.path() / "saving.wav";
        options.guest_budget = kBefore;
        SampleSession saving(options);
        saving->runGuest();
        ASSERT_FALSE(saving->guestFailed());
        if (c.midCallback) {
            // Step on in small pieces until a guest callback is in flight (with
            // the sample's music the first such cut comes later in its boot).
            options.guest_budget = 997;
            for (int i = 0; i < 200'000 && !saving->loopState().suspendedRegisters; ++i) saving->runGuest();
            ASSERT_TRUE(saving->loopState().suspendedRegisters.has_value());
        }
        if (std::find(c.flags.begin(), c.flags.end(), "60") != c.flags.end()) {
            EXPECT_TRUE(saving->loopState().highRateRequested);
            EXPECT_EQ(saving->loopState().highRateOn, 1u); // the swap gate is open
            EXPECT_TRUE(saving->widescreenActive());
        }
        // The quick-save request as the main thread would set it.
        saving->requests().requestQuickSave(app::RequestAtomics::kQuickSave);
        EXPECT_FALSE(saving->applyHostRequests());
        EXPECT_EQ(saving->requests().takeToast(), static_cast<std::uint8_t>(app::ToastCode::QuickSaveCreated));
        const fs::path save = app::defaultQuickSavePath(root / "saves");
        ASSERT_TRUE(fs::exists(save)) << saving.err.str();
        EXPECT_FALSE(fs::exists(save.string() + ".tmp"));
        EXPECT_NE(saving.err.str().find("quick_save=written path=" + save.string() + " bytes="), std::string::npos);
        const std::size_t audioAtSave = saving->audioCapture().size();

        options.guest_budget = kAfter;
        saving->runGuest();
        ASSERT_FALSE(saving->guestFailed());
        std::ostringstream savingReport;
        saving->printReport(savingReport);

        // The saving session still holds its memory card: the loading copy
        // keeps its own data root, as a second copy of the program must.
        std::vector<std::string> args = {"--game", BRACKENFOLD_SAMPLE_CUE, "--probe-guest", "--data-root",
                                         (temp.path() / "loader-data").string(), "--guest-budget", std::to_string(kAfter),
                                         "--load-quick-save", save.string(), "--audio-capture",
                                         (temp.path() / "loading.wav").string()};
        for (const std::string& flag : c.flags) args.push_back(flag);
        for (const std::string& flag : c.loaderFlags) args.push_back(flag);
        const RunResult loading = runProgram(args, temp.path());
        ASSERT_EQ(loading.status, 0) << loading.err;
        EXPECT_NE(loading.err.find("quick_load=restored path=" + save.string() + " vblank="), std::string::npos);

        const auto a = reportPairs(savingReport.str());
        const auto b = reportPairs(loading.out);
        std::size_t compared = 0;
        for (const auto& [key, value] : a) {
            if (kSessionRows.count(key)) continue;
            const auto it = b.find(key);
            ASSERT_NE(it, b.end()) << key;
            EXPECT_EQ(it->second, value) << key;
            ++compared;
        }
        EXPECT_GT(compared, 100u);

        const std::vector<std::int16_t> tail(saving->audioCapture().begin() + static_cast<std::ptrdiff_t>(audioAtSave),
                                             saving->audioCapture().end());
        const std::vector<std::int16_t> loaded = wavValues(temp.path() / "loading.wav");
        ASSERT_FALSE(tail.empty());
        EXPECT_EQ(loaded.size(), tail.size());
        EXPECT_TRUE(loaded == tail);
    }
}

} // namespace

namespace {

// A start-up load that fails ends the program with status 1 before the guest
// runs: no report, the error on standard error, the file left as it was.
TEST(QuickSaveStartUp, AFailedLoadEndsTheProgramWithStatusOne) {
    shelltest::TempDir temp;
    const fs::path root = temp.path() / "data";
    const fs::path junk = temp.path() / "junk.qvrs";
    shelltest::writeFile(junk, "QORVSAVE but nothing more");
    const fs::path empty = temp.path() / "empty.qvrs";
    shelltest::writeFile(empty, "");
    const fs::path cut = temp.path() / "cut.qvrs";
    shelltest::writeFile(cut, std::string("QORVSAVE\x02\0\0\0", 12) + "digest");
    const fs::path text = temp.path() / "notes.qvrs";
    shelltest::writeFile(text, "remember the milk\n");
    struct Case {
        fs::path file;
        std::vector<std::string> extra;
        std::string error;
    };
    const Case cases[] = {
        {temp.path() / "absent.qvrs",
         {},
         "could not open quick save: " + (temp.path() / "absent.qvrs").string() + ": No such file or directory"},
        // Each says what is wrong with the file.
        {junk,
         {},
         "unsupported or corrupt quick save: " + junk.string() +
             ": unsupported version 1953849888 (this program reads version 2)"},
        {empty, {}, "unsupported or corrupt quick save: " + empty.string() + ": the file is empty"},
        {cut,
         {},
         "unsupported or corrupt quick save: " + cut.string() + ": cut short: 18 bytes, the header alone is 108"},
        {text,
         {},
         "unsupported or corrupt quick save: " + text.string() + ": no QORVSAVE mark at its start (not a quick save)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args = {"--game", BRACKENFOLD_SAMPLE_CUE, "--probe-guest", "--data-root",
                                         root.string(), "--load-quick-save", c.file.string()};
        const RunResult run = runProgram(args, temp.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "brackenfold: error: " + c.error + "\n");
        EXPECT_EQ(run.out.find("guest_stop="), std::string::npos);
    }
    EXPECT_EQ(shelltest::readFile(junk), "QORVSAVE but nothing more");

    // A save of this game made with other launch settings.
    app::Options options = probeOptions(root);
    options.guest_budget = 100'000;
    SampleSession saving(options);
    saving->runGuest();
    const fs::path save = temp.path() / "scale2.qvrs";
    saving->performQuickSave(save);
    const RunResult run = runProgram({"--game", BRACKENFOLD_SAMPLE_CUE, "--probe-guest", "--data-root",
                                      (temp.path() / "loader-data").string(), "--load-quick-save", save.string(),
                                      "--guest-cpu-scale", "2"},
                                     temp.path());
    EXPECT_EQ(run.status, 1);
    // The message names the file and the setting that differs.
    EXPECT_EQ(run.err, "brackenfold: error: quick save uses incompatible launch settings: " + save.string() +
                           " was made with --guest-cpu-scale 1 (this run: --guest-cpu-scale 2)\n");
}

} // namespace
