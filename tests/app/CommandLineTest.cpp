/*
 * Runs the command-line parser over a table of cases, each with its own arguments, settings text
 * and screen size, and checks either that the parser refuses them or what options it returns.
 * cases() builds the table with $ placeholders, and the first test swaps in paths of a temporary
 * folder just before it calls parseOptions. An empty check stands for refusal, so a case that
 * merely has to pass carries accepted() instead. All cases share one settings path, which is why
 * the file is removed or rewritten before each parse. Three smaller tests call the script-input,
 * dimension and usage-text functions directly.
 */
#include "brackenfold/app/CommandLine.hpp"

#include "support/ShellTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using brackenfold::app::Options;
using brackenfold::app::ScriptInputEvent;
using brackenfold::platform::ScreenSize;
namespace fs = std::filesystem;

// Paths of one case's sandbox, for the expectations.
struct Sandbox {
    fs::path root;     // data root handed to the parser as the default
    fs::path cue;      // the single cue sheet in gameDir
    fs::path gameDir;  // folder with one cue sheet
    fs::path twoCues;  // folder with two cue sheets
    fs::path bare;     // a root without a settings file
};

using Check = std::function<void(const Options&, const Sandbox&)>;

// One row of the table, filled by position, so a new member belongs at the end and needs a
// default. Most rows stop after check. A row that changes defaultSettings has to spell out screen
// as well, because positional braces cannot skip a member.
struct Case {
    const char* name;
    std::vector<std::string> args;  // "$CUE", "$GAMEDIR", "$BARE" are replaced
    std::optional<std::string> settings;  // text of root/brackenfold.ini, nothing: no file
    Check check;                          // empty: the command line must be refused
    // Without a value the screen counts as unreadable, which is a different case from a screen
    // with a zero side.
    std::optional<ScreenSize> screen = ScreenSize{2560, 1440};
    // When false, the parser gets no default settings path, and with it no default data root.
    bool defaultSettings = true;          // hand the parser root/brackenfold.ini
};

// The smallest useful file: a header and a folder. Keys left out take their automatic values,
// which include 60 Hz, widescreen and fullscreen.
const std::string kSettingsGame = "[launcher]\ngame_directory=$GAMEDIR\n";
// Values here differ from the automatic ones wherever a case has to prove that the file was read:
// fullscreen and rich presence are off, and the sizes match neither the screen nor two thirds of
// it.
const std::string kSettingsFull =
    "[launcher]\ngame_directory=$GAMEDIR\nsixty_hz=1\nwidescreen=1\nfullscreen=0\n"
    "discord_rich_presence=0\nrender_width=1920\nrender_height=1440\nwindow_width=1600\nwindow_height=900\n";
// Mixes zero and nonzero sides on purpose: the render size has a zero width, the window size a
// zero height, and the two are completed in different ways.
const std::string kSettings30Hz =
    "[launcher]\ngame_directory=$GAMEDIR\nsixty_hz=0\nwidescreen=0\nrender_width=0\nrender_height=1080\n"
    "window_width=1600\nwindow_height=0\n";

// Takes both lists by value, so shared bases such as kGame stay unchanged. Calls nest to build
// longer lines: with(with(kGame, {"--run"}), more) gives --game $CUE --run followed by more.
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}
const std::vector<std::string> kGame = {"--game", "$CUE"};

// Expectations shared by several cases.
void isDefaultsBesidesGame(const Options& o, const Sandbox&) {
    // Neither mode is on: a plain parse selects no run and no probe, and the cases with a settings
    // file show where run gets switched on without --run.
    EXPECT_FALSE(o.run);
    EXPECT_FALSE(o.probe_guest);
    EXPECT_EQ(o.guest_budget, 1'000'000u);
    EXPECT_EQ(o.window_width, 1280u);
    EXPECT_EQ(o.window_height, 720u);
    EXPECT_EQ(o.render_width, 960u);
    EXPECT_EQ(o.render_height, 720u);
    EXPECT_FALSE(o.fullscreen);
    EXPECT_TRUE(o.discord_rich_presence);
    EXPECT_TRUE(o.experimental_host_menu);
    EXPECT_TRUE(o.framebuffer_composite);
    EXPECT_TRUE(o.persistent_framebuffer);
    EXPECT_EQ(o.cd_read_pacing, 2u);
    EXPECT_EQ(o.guest_update_rate, 30u);
    EXPECT_EQ(o.presentation_rate, 0u);
    EXPECT_FALSE(o.retime_motion);
    // The sizes above are nonzero although nobody gave them; these flags are what separates a
    // default from a value that was supplied.
    EXPECT_FALSE(o.window_size_set);
    EXPECT_FALSE(o.render_size_set);
    EXPECT_FALSE(o.input_config_set);
}
// Gives a callable that checks nothing. It cannot be replaced by {}, since an empty Check means
// the opposite: the parse has to fail.
Check accepted() {
    return [](const Options&, const Sandbox&) {};
}

// Rows are built first and run later, after this function has returned. Their checks may therefore
// capture loop variables by value but not by reference.
std::vector<Case> cases() {
    std::vector<Case> c;
    // --- Settings file, launcher and game discovery.
    c.push_back({"no arguments, no settings file", {}, std::nullopt, [](const Options& o, const Sandbox& s) {
                     isDefaultsBesidesGame(o, s);
                     EXPECT_TRUE(o.game.empty());
                     // The path is reported even though no such file exists in this case, and the
                     // data root is the folder that holds it.
                     EXPECT_EQ(o.settings_path, s.root / "brackenfold.ini");
                     EXPECT_TRUE(o.settings_path_set);
                     EXPECT_EQ(o.data_root, s.root);
                     EXPECT_TRUE(o.data_root_set);
                 }});
    // Refused, because neither an argument nor a default path says where the data root is. The
    // screen is written out just to reach the last member.
    c.push_back({"no arguments and no data root at all", {}, std::nullopt, {}, ScreenSize{1920, 1080}, false});
    // With no arguments at all, a readable settings file is enough to find the game and to turn
    // run on.
    c.push_back({"no arguments, settings with one cue", {}, kSettingsFull, [](const Options& o, const Sandbox& s) {
                     EXPECT_EQ(o.game, s.cue);
                     EXPECT_TRUE(o.run);
                     EXPECT_TRUE(o.widescreen_cull);
                     EXPECT_FALSE(o.fullscreen);
                     EXPECT_FALSE(o.discord_rich_presence);
                     EXPECT_EQ(o.window_width, 1600u);
                     EXPECT_EQ(o.window_height, 900u);
                     EXPECT_TRUE(o.window_size_set);
                     EXPECT_EQ(o.render_width, 1920u);
                     EXPECT_EQ(o.render_height, 1440u);
                     EXPECT_TRUE(o.render_size_set);
                     // A single sixty_hz=1 sets both retime switches and both rates. The rates are
                     // also marked as set, just as if they had been typed on the command line.
                     EXPECT_TRUE(o.retime_motion);
                     EXPECT_TRUE(o.retime_clock);
                     EXPECT_EQ(o.presentation_rate, 60u);
                     EXPECT_TRUE(o.presentation_rate_set);
                     EXPECT_EQ(o.guest_update_rate, 60u);
                     EXPECT_TRUE(o.guest_update_rate_set);
                     // No file of this name is created in the sandbox; the path is derived from
                     // the data root and marked as set without the file having to exist.
                     EXPECT_EQ(o.input_config, s.root / "input.ini");
                     EXPECT_TRUE(o.input_config_set);
                 }});
    c.push_back({"header and folder only: everything automatic", {}, kSettingsGame,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_TRUE(o.fullscreen);
                     EXPECT_TRUE(o.discord_rich_presence);
                     EXPECT_TRUE(o.widescreen_cull);
                     // Whole-number result: 2560 * 2 / 3 is 1706.67 and loses its fraction, while
                     // 1440 * 2 / 3 is exactly 960.
                     EXPECT_EQ(o.window_width, 1706u);  // two thirds of 2560 x 1440
                     EXPECT_EQ(o.window_height, 960u);
                     EXPECT_EQ(o.render_width, 2560u);  // the screen
                     EXPECT_EQ(o.render_height, 1440u);
                 }});
    // The replacement size feeds both results: the render size is 1280 x 720 itself, and the
    // window is two thirds of it, 853.33 cut to 853 by 480.
    c.push_back({"unreadable screen counts as 1280 x 720", {}, kSettingsGame,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.window_width, 853u);
                     EXPECT_EQ(o.window_height, 480u);
                     EXPECT_EQ(o.render_width, 1280u);
                     EXPECT_EQ(o.render_height, 720u);
                 },
                 std::nullopt});
    // One bad side discards the whole screen size. The width comes out as 1280 and not as the
    // valid 1920 that was reported.
    c.push_back({"screen of zero height counts as 1280 x 720", {}, kSettingsGame,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.render_width, 1280u);
                     EXPECT_EQ(o.render_height, 720u);
                 },
                 ScreenSize{1920, 0}});
    // Window sides are judged as a pair: 1600 x 0 is dropped whole and becomes 1706 x 960. Render
    // sides are judged singly: the zero width is filled from the screen as 2560, while the height
    // of 1080 from the file stays.
    c.push_back({"30 Hz settings keep the rates; one zero window side gives the default size", {}, kSettings30Hz,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_TRUE(o.run);
                     EXPECT_FALSE(o.widescreen_cull);
                     EXPECT_EQ(o.guest_update_rate, 30u);
                     // 30 Hz from the file equals the default, and the rate is left unmarked, so
                     // it looks the same as a rate that was never given.
                     EXPECT_FALSE(o.guest_update_rate_set);
                     EXPECT_EQ(o.presentation_rate, 0u);
                     EXPECT_FALSE(o.presentation_rate_set);
                     EXPECT_EQ(o.window_width, 1706u);
                     EXPECT_EQ(o.window_height, 960u);
                     EXPECT_EQ(o.render_width, 2560u);
                     EXPECT_EQ(o.render_height, 1080u);
                 }});
    // Bad sizes do not reject the file. A window width of 100 is under the minimum of 320 and
    // takes the valid 900 down with it; 99999 and 8641 exceed the render limits of 16384 and 8640.
    c.push_back({"out-of-range sizes in the file count as automatic", {},
                 "[launcher]\ngame_directory=$GAMEDIR\nwindow_width=100\nwindow_height=900\n"
                 "render_width=99999\nrender_height=8641\n",
                 [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.window_width, 1280u);  // two thirds of 1920 x 1080
                     EXPECT_EQ(o.window_height, 720u);
                     EXPECT_EQ(o.render_width, 1920u);
                     EXPECT_EQ(o.render_height, 1080u);
                 },
                 ScreenSize{1920, 1080}});
    // Each of these options has a different value in the file, or one derived from it, so a wrong
    // merge order would show. They pass without --run because the settings file implies that mode.
    c.push_back({"command line wins over the file's sizes, rates and widescreen",
                 {"--window-size", "800x600", "--render-size", "640x480", "--presentation-rate", "120",
                  "--guest-update-rate", "90", "--no-widescreen-cull", "--input-config", "my.ini"},
                 kSettingsFull, [](const Options& o, const Sandbox&) {
                     EXPECT_TRUE(o.run);
                     EXPECT_EQ(o.window_width, 800u);
                     EXPECT_EQ(o.window_height, 600u);
                     EXPECT_EQ(o.render_width, 640u);
                     EXPECT_EQ(o.render_height, 480u);
                     EXPECT_EQ(o.presentation_rate, 120u);
                     EXPECT_EQ(o.guest_update_rate, 90u);
                     EXPECT_FALSE(o.widescreen_cull);
                     // A relative path is kept as typed and is not joined to the data root.
                     EXPECT_EQ(o.input_config, fs::path("my.ini"));
                     EXPECT_FALSE(o.fullscreen);  // always from the file
                 }});
    // A probe takes just the game from the file. Rich presence stays at its default of true
    // although the file says 0, which shows that the other keys were not applied.
    c.push_back({"probe with settings: game from the file, nothing else merged", {"--probe-guest"}, kSettingsFull,
                 [](const Options& o, const Sandbox& s) {
                     EXPECT_EQ(o.game, s.cue);
                     EXPECT_FALSE(o.run);
                     EXPECT_TRUE(o.probe_guest);
                     EXPECT_FALSE(o.widescreen_cull);
                     EXPECT_FALSE(o.retime_motion);
                     EXPECT_FALSE(o.window_size_set);
                     EXPECT_FALSE(o.input_config_set);
                     EXPECT_TRUE(o.discord_rich_presence);
                 }});
    // With no settings file nothing implies a mode, so the game is known but neither run nor probe
    // is on. The cases further down that test a missing mode depend on this.
    c.push_back({"--game without mode and without file: load only", kGame, std::nullopt,
                 [](const Options& o, const Sandbox& s) {
                     isDefaultsBesidesGame(o, s);
                     EXPECT_EQ(o.game, s.cue);
                 }});
    // The same arguments as the case before; the mere presence of a valid settings file turns run
    // on.
    c.push_back({"--game without mode and with file: run implied", kGame, kSettings30Hz,
                 [](const Options& o, const Sandbox&) { EXPECT_TRUE(o.run); }});
    // No other.cue is created in the sandbox, so this also shows that the parser accepts a game
    // path without looking for the file.
    c.push_back({"--game wins over the file's folder", {"--game", "other.cue"}, kSettingsGame,
                 [](const Options& o, const Sandbox&) { EXPECT_EQ(o.game, fs::path("other.cue")); }});
    // --run is consumed as the path of --game and is not scanned again as an option, which is why
    // run stays off.
    c.push_back({"a value is taken whatever it looks like", {"--game", "--run"}, std::nullopt,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.game, fs::path("--run"));
                     EXPECT_FALSE(o.run);
                 }});
    // Two cue sheets make the choice ambiguous, so the game is left empty instead of one being
    // picked. That is no error: run is still on.
    c.push_back({"settings folder with two cues: game unknown, launcher", {},
                 "[launcher]\ngame_directory=$TWOCUES\n",
                 [](const Options& o, const Sandbox&) {
                     EXPECT_TRUE(o.game.empty());
                     EXPECT_TRUE(o.run);
                 }});
    // One bad value throws away the whole file, including the valid folder line above it. The
    // result equals a start without a file: no game and no run.
    c.push_back({"a rejected settings file counts as none", {}, "[launcher]\ngame_directory=$GAMEDIR\nsixty_hz=yes\n",
                 [](const Options& o, const Sandbox& s) {
                     isDefaultsBesidesGame(o, s);
                     EXPECT_TRUE(o.game.empty());
                 }});
    // The default root does have a full settings file in this case, yet it is not read. The search
    // moves to the given root, which has none, so neither a game nor run comes from settings.
    c.push_back({"--data-root picks its own settings file", {"--data-root", "$BARE", "--debug-overlay"}, kSettingsFull,
                 [](const Options& o, const Sandbox& s) {
                     EXPECT_EQ(o.data_root, s.bare);
                     EXPECT_EQ(o.settings_path, s.bare / "brackenfold.ini");
                     EXPECT_TRUE(o.game.empty());
                     EXPECT_FALSE(o.run);
                     EXPECT_TRUE(o.debug_overlay);
                 }});
    // Both options belong to run mode, and no mode is typed here. They pass because run has been
    // implied before the mode rules are applied.
    c.push_back({"settings imply run, so run-only options pass", with(kGame, {"--debug-overlay", "--input-trace"}),
                 kSettingsGame, [](const Options& o, const Sandbox&) { EXPECT_TRUE(o.debug_overlay); }});

    // --- No game known.
    c.push_back({"no game: probe refused", {"--probe-guest"}, std::nullopt, {}});
    // A frame request needs a game to produce its picture, so it cannot wait for one to be chosen
    // later.
    c.push_back({"no game: show-frame refused", {"--show-frame"}, std::nullopt, {}});
    c.push_back({"no game: capture-frame refused", {"--capture-frame"}, std::nullopt, {}});
    // Compare rule 9 below, where a size without a mode is refused once a game is known. Here the
    // game is still open, so the same kind of option is kept.
    c.push_back({"no game: anything else waits for the launcher", {"--debug-overlay", "--window-size", "800x600"},
                 std::nullopt, [](const Options& o, const Sandbox&) {
                     EXPECT_TRUE(o.debug_overlay);
                     EXPECT_EQ(o.window_width, 800u);
                 }});

    // --- Replay.
    c.push_back({"replay with a data root without settings", {"--data-root", "$BARE", "--replay-capture", "d.gp0"},
                 std::nullopt, [](const Options& o, const Sandbox&) {
                     EXPECT_TRUE(o.replay_capture_set);
                     EXPECT_EQ(o.replay_capture, fs::path("d.gp0"));
                     EXPECT_FALSE(o.run);
                 }});
    // The refusal comes from the file alone: it supplies a game, and a replay does not go together
    // with one, whether found this way or given by --game.
    c.push_back({"replay with settings that find a cue", {"--replay-capture", "d.gp0"}, kSettingsGame, {}});
    c.push_back({"replay with --game", with(kGame, {"--replay-capture", "d.gp0"}), std::nullopt, {}});
    c.push_back({"replay with a budget", {"--replay-capture", "d.gp0", "--guest-budget", "5"}, std::nullopt, {}});
    // Accepted although --guest-budget is present: what counts is a value other than the default
    // of 1000000, not the use of the option. The case above with 5 is refused.
    c.push_back({"replay with the default budget given", {"--replay-capture", "d.gp0", "--guest-budget", "1000000"},
                 std::nullopt, accepted()});
    c.push_back({"replay with --run", {"--replay-capture", "d.gp0", "--run"}, std::nullopt, {}});
    c.push_back({"replay with --publication-trace", {"--replay-capture", "d.gp0", "--publication-trace"},
                 std::nullopt, {}});
    c.push_back({"replay twice", {"--replay-capture", "a", "--replay-capture", "b"}, std::nullopt, {}});

    // --- Scanning.
    c.push_back({"unknown option", with(kGame, {"--bogus"}), std::nullopt, {}});
    // Refused like an unknown option, so parseOptions has no help result for a caller to pick up.
    c.push_back({"--help is no option of the parser", {"--help"}, std::nullopt, {}});
    c.push_back({"option names are case-sensitive", with(kGame, {"--RUN"}), std::nullopt, {}});
    c.push_back({"value missing at the end", {"--game"}, std::nullopt, {}});
    // An empty root would be the working folder, unannounced.
    c.push_back({"empty data root", with(kGame, {"--probe-guest", "--data-root", ""}), std::nullopt, {}});
    c.push_back({"empty data root, run mode", with(kGame, {"--run", "--data-root", ""}), std::nullopt, {}});
    // Each option stands last on the line, so nothing follows that could serve as its value.
    // --cd-read-pacing is absent from the list because its number is optional.
    for (const char* option : {"--data-root", "--input-config", "--memory-card", "--load-quick-save",
                               "--audio-capture", "--replay-capture", "--guest-budget", "--window-size",
                               "--render-size", "--presentation-rate", "--guest-cpu-scale", "--guest-update-rate",
                               "--publication-dump", "--script-input", "--watch-writes"}) {
        c.push_back({"value missing", with(kGame, {option}), std::nullopt, {}});
    }
    c.push_back({"--game twice", {"--game", "a.cue", "--game", "b.cue"}, std::nullopt, {}});
    // Repeating a switch is an error even though it would not change the result.
    // --persistent-framebuffer is left out, since it may be repeated.
    for (const char* option : {"--probe-guest", "--run", "--show-frame", "--capture-frame", "--input-trace",
                               "--frame-trace", "--frame-capture-trace", "--timing-trace", "--motion-trace",
                               "--debug-overlay", "--retime-motion", "--retime-clock", "--interpreter-cpu",
                               "--cached-recompiler-cpu", "--publication-trace", "--ledge-trace", "--ledge-watch",
                               "--ledge-trace-inputs", "--no-framebuffer-composite", "--widescreen-cull",
                               "--no-cd-read-pacing", "--experimental-host-menu", "--eager-sixty"}) {
        c.push_back({"switch twice", with(kGame, {"--probe-guest", option, option}), std::nullopt, {}});
    }
    // Repeats are refused even with the same value, as in 800x600 twice. Opposites are refused
    // too, and so are --eager-high-rate with --eager-sixty, two spellings of one setting.
    for (const auto& pair : std::vector<std::vector<std::string>>{
             {"--data-root", "x", "--data-root", "y"},
             {"--input-config", "a", "--input-config", "b"},
             {"--memory-card", "a", "--memory-card", "b"},
             {"--load-quick-save", "a", "--load-quick-save", "b"},
             {"--window-size", "800x600", "--window-size", "800x600"},
             {"--render-size", "800x600", "--render-size", "800x600"},
             {"--presentation-rate", "60", "--presentation-rate", "60"},
             {"--guest-cpu-scale", "2", "--guest-cpu-scale", "2"},
             {"--guest-update-rate", "60", "--guest-update-rate", "60"},
             {"--publication-dump", "1", "--publication-dump", "2"},
             {"--watch-writes", "1", "2", "--watch-writes", "1", "2"},
             {"--audio-capture", "a", "--audio-capture", "b"},
             {"--widescreen-cull", "--no-widescreen-cull"},
             {"--no-experimental-host-menu", "--experimental-host-menu"},
             {"--cd-read-pacing", "--no-cd-read-pacing"},
             {"--no-cd-read-pacing", "--cd-read-pacing", "4"},
             {"--eager-high-rate", "--eager-sixty"},
             {"--interpreter-cpu", "--cached-recompiler-cpu"},
             {"--cached-recompiler-cpu", "--interpreter-cpu"},
             {"--ledge-trace-inputs", "--ledge-trace"},
         }) {
        c.push_back({"given twice or both of a pair", with(with(kGame, {"--run"}), pair), std::nullopt, {}});
    }
    // Order matters for this pair. The plain switch may come first and be widened by the second,
    // but the reverse is in the refused list above, because --ledge-trace-inputs has already
    // turned the trace on.
    c.push_back({"--ledge-trace then --ledge-trace-inputs", with(kGame, {"--ledge-trace", "--ledge-trace-inputs"}),
                 std::nullopt, [](const Options& o, const Sandbox&) {
                     EXPECT_TRUE(o.ledge_trace);
                     EXPECT_TRUE(o.ledge_trace_inputs);
                 }});
    c.push_back({"--ledge-trace-inputs sets both, --ledge-watch", with(kGame, {"--ledge-trace-inputs", "--ledge-watch"}),
                 std::nullopt, [](const Options& o, const Sandbox&) {
                     EXPECT_TRUE(o.ledge_trace);
                     EXPECT_TRUE(o.ledge_watch);
                 }});
    // These two are exceptions to the rule against repeats. For the budget the last value wins: 5
    // is replaced by 7.
    c.push_back({"repeatable options", with(kGame, {"--probe-guest", "--guest-budget", "5", "--persistent-framebuffer",
                                                    "--guest-budget", "7", "--persistent-framebuffer"}),
                 std::nullopt, [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.guest_budget, 7u);
                     EXPECT_TRUE(o.persistent_framebuffer);
                 }});
    // None of these needs --run or --probe-guest. With no settings file present, no mode is
    // implied, so the case really covers the line without one.
    c.push_back({"every-mode switches without a mode",
                 with(kGame, {"--memory-card", "c.mcr", "--interpreter-cpu", "--no-experimental-host-menu",
                              "--no-framebuffer-composite", "--ledge-trace", "--no-cd-read-pacing"}),
                 std::nullopt, [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.memory_card, fs::path("c.mcr"));
                     EXPECT_TRUE(o.memory_card_set);
                     EXPECT_TRUE(o.interpreter_cpu);
                     EXPECT_FALSE(o.cached_recompiler_cpu);
                     EXPECT_FALSE(o.experimental_host_menu);
                     EXPECT_FALSE(o.framebuffer_composite);
                     EXPECT_TRUE(o.framebuffer_composite_set);
                     EXPECT_EQ(o.cd_read_pacing, 0u);
                 }});
    c.push_back({"--cached-recompiler-cpu and --experimental-host-menu",
                 with(kGame, {"--cached-recompiler-cpu", "--experimental-host-menu"}), std::nullopt,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_TRUE(o.cached_recompiler_cpu);
                     EXPECT_TRUE(o.experimental_host_menu);
                 }});

    // --- Values.
    const auto budget = [](const char* v) { return with(kGame, {"--probe-guest", "--guest-budget", v}); };
    // This is 2 to the power of 64, minus 1, the top of the 64-bit range; the first bad value with
    // 20 digits in the list below is one higher.
    c.push_back({"budget, largest", budget("18446744073709551615"), std::nullopt,
                 [](const Options& o, const Sandbox&) { EXPECT_EQ(o.guest_budget, UINT64_MAX); }});
    // Only bare decimal digits count. std::stoull would let " 5", "+5" and "-5" through and would
    // stop early in "5e3", so a looser parse would fail here. Zero is refused as a value, not as a
    // spelling.
    for (const char* bad : {"0", "18446744073709551616", "-5", "+5", " 5", "5 ", "0x5", "", "5e3"}) {
        c.push_back({"budget, bad value", budget(bad), std::nullopt, {}});
    }
    // Puts --run in front of the options under test, so that they are judged in a mode that allows
    // them and not refused for lacking one.
    const auto runWith = [](std::vector<std::string> more) { return with(with(kGame, {"--run"}), more); };
    c.push_back({"window size with a capital X", runWith({"--window-size", "1920X1080"}), std::nullopt,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.window_width, 1920u);
                     EXPECT_EQ(o.window_height, 1080u);
                     EXPECT_TRUE(o.window_size_set);
                 }});
    // The lower limits of 320 and 200 are themselves allowed, for both kinds of size.
    c.push_back({"size limits, low", runWith({"--window-size", "320x200", "--render-size", "320x200"}), std::nullopt,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.render_width, 320u);
                     EXPECT_EQ(o.render_height, 200u);
                 }});
    // The upper limits are inclusive too, and they differ by side: 16384 for the width, 8640 for
    // the height.
    c.push_back({"size limits, high", runWith({"--render-size", "16384x8640"}), std::nullopt,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.render_width, 16384u);
                     EXPECT_EQ(o.render_height, 8640u);
                     EXPECT_TRUE(o.render_size_set);
                 }});
    // Besides malformed text, the list holds values one step outside each limit: 319, 16385, 199
    // and 8641. The last entry exceeds 32 bits, so a parse that wrapped around could mistake it
    // for a smaller width.
    for (const char* bad : {"x720", "1920x", "1920x1080x2", "1920x1080X", "319x720", "1920x8641", "16385x720",
                            "1920x199", "1920", "1920*1080", "-1920x1080", "1920x 1080", "99999999999x720"}) {
        c.push_back({"window size, bad", runWith({"--window-size", bad}), std::nullopt, {}});
        c.push_back({"render size, bad", runWith({"--render-size", bad}), std::nullopt, {}});
    }
    // 30 and 360 are both allowed, while 29 and 361 below are not. Unlike the guest update rate,
    // this one does not have to be a multiple of 30 to lie within limits.
    c.push_back({"presentation rate limits", runWith({"--presentation-rate", "360"}), std::nullopt,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.presentation_rate, 360u);
                     EXPECT_TRUE(o.presentation_rate_set);
                 }});
    c.push_back({"presentation rate 30", runWith({"--presentation-rate", "30"}), std::nullopt, accepted()});
    for (const char* bad : {"29", "361", "0", "sixty"}) {
        c.push_back({"presentation rate, bad", runWith({"--presentation-rate", bad}), std::nullopt, {}});
    }
    // 4 is the largest scale; 0 and 5 are refused below.
    c.push_back({"cpu scale 4", runWith({"--guest-cpu-scale", "4"}), std::nullopt,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.guest_cpu_scale, 4u);
                     EXPECT_TRUE(o.guest_cpu_scale_set);
                 }});
    for (const char* bad : {"0", "5"}) {
        c.push_back({"cpu scale, bad", runWith({"--guest-cpu-scale", bad}), std::nullopt, {}});
    }
    // Multiples of 30 from 30 to 240. The entry "060" shows that a leading zero is harmless and
    // does not mean octal: the check reads it in base 10 as well and expects 60, not 48.
    for (const char* good : {"30", "60", "060", "90", "120", "150", "180", "210", "240"}) {
        c.push_back({"supported update rate", runWith({"--guest-update-rate", good}), std::nullopt,
                     [good](const Options& o, const Sandbox&) {
                         EXPECT_EQ(o.guest_update_rate, std::stoul(good));
                         EXPECT_TRUE(o.guest_update_rate_set);
                     }});
    }
    // 45 falls between two steps, 15 is too low, and 270 and 300 are multiples of 30 but lie above
    // 240.
    for (const char* bad : {"45", "270", "060x", "0", "15", "300"}) {
        c.push_back({"unsupported update rate", runWith({"--guest-update-rate", bad}), std::nullopt, {}});
    }
    // The number after this option is optional. The next argument is looked at first and, not
    // being a number, is left to be scanned as an option, so run is on and the pacing is 2.
    c.push_back({"--cd-read-pacing leaves a non-number for the scan", with(kGame, {"--cd-read-pacing", "--run"}),
                 std::nullopt, [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.cd_read_pacing, 2u);
                     EXPECT_TRUE(o.run);
                 }});
    c.push_back({"--cd-read-pacing last", with(kGame, {"--cd-read-pacing"}), std::nullopt,
                 [](const Options& o, const Sandbox&) { EXPECT_EQ(o.cd_read_pacing, 2u); }});
    // The multiple runs from 1 to 64 with both ends allowed; 0 and 65 in the loop below lie just
    // outside.
    for (const char* good : {"1", "4", "64"}) {
        c.push_back({"--cd-read-pacing multiple", with(kGame, {"--cd-read-pacing", good}), std::nullopt,
                     [good](const Options& o, const Sandbox&) { EXPECT_EQ(o.cd_read_pacing, std::stoul(good)); }});
    }
    for (const char* bad : {"0", "65", "99999999999"}) {
        c.push_back({"--cd-read-pacing bad multiple", with(kGame, {"--cd-read-pacing", bad}), std::nullopt, {}});
    }
    // Addresses are read as hexadecimal without a prefix and in either letter case, so 1F5800
    // gives 0x1F5800.
    c.push_back({"watch writes", runWith({"--watch-writes", "1F5800", "1f5b00"}), std::nullopt,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_TRUE(o.watch_writes);
                     EXPECT_EQ(o.watch_begin, 0x1F5800u);
                     EXPECT_EQ(o.watch_end, 0x1F5B00u);
                 }});
    // The widest range that fits: both ends of the 32-bit space are valid addresses.
    c.push_back({"watch writes in a probe", with(kGame, {"--probe-guest", "--watch-writes", "0", "FFFFFFFF"}),
                 std::nullopt, accepted()});
    // The begin has to lie below the end, so an equal pair is refused as an empty range. 100000000
    // in hexadecimal is 2 to the power of 32, one past the largest address. The last entry lacks
    // its second address.
    for (const auto& bad : std::vector<std::vector<std::string>>{{"1F5800", "1F5800"},
                                                                 {"1F5B00", "1F5800"},
                                                                 {"0x1F5800", "1F5B00"},
                                                                 {"1F5800", "100000000"},
                                                                 {"1F5800", "g"},
                                                                 {"1F5800"}}) {
        c.push_back({"watch writes, bad", runWith(with({"--watch-writes"}, bad)), std::nullopt, {}});
    }
    // A pressed button is a cleared bit in a 16-bit word: cross clears bit 14, so 0xFFFF becomes
    // 0xBFFF, and start clears bit 3, giving 0xFFF7. One comma at the very end is tolerated.
    c.push_back({"script input with a trailing comma", with(kGame, {"--probe-guest", "--script-input", "10:cross,20:start,"}),
                 std::nullopt, [](const Options& o, const Sandbox&) {
                     const std::vector<ScriptInputEvent> expected{{10, 0xBFFF}, {20, 0xFFF7}};
                     EXPECT_EQ(o.script_input, expected);
                 }});
    // The tolerance for a trailing comma covers a single one: empty items at the start, in the
    // middle or before a second final comma are refused. Button names are case-sensitive, and the
    // last frame number is one past the 64-bit range.
    for (const char* bad : {"10:l2", "10:cross,,20:start", "", ",10:cross", "10:cross,,", "10", ":cross", "1x:cross",
                            "10:Cross", "10:cross:start", "18446744073709551616:cross"}) {
        c.push_back({"script input, bad", with(kGame, {"--probe-guest", "--script-input", bad}), std::nullopt, {}});
    }
    // A second list is not appended to the first; several events belong in one value, separated by
    // commas.
    c.push_back({"script input twice", with(kGame, {"--probe-guest", "--script-input", "1:up", "--script-input", "2:up"}),
                 std::nullopt, {}});
    c.push_back({"publication dump and capture in a probe",
                 with(kGame, {"--probe-guest", "--publication-dump", "3", "--audio-capture", "a.wav",
                              "--publication-trace", "--load-quick-save", "q.qvrs"}),
                 std::nullopt, [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.publication_dump, 3u);
                     EXPECT_TRUE(o.publication_dump_set);
                     EXPECT_EQ(o.audio_capture, fs::path("a.wav"));
                     EXPECT_TRUE(o.publication_trace);
                     EXPECT_TRUE(o.load_quick_save_set);
                 }});
    // Refused for its value and not for the mode, since 3 passes in a probe in the case above.
    c.push_back({"publication dump 0", with(kGame, {"--probe-guest", "--publication-dump", "0"}), std::nullopt, {}});

    // --- Widescreen render size.
    c.push_back({"--widescreen-cull without --render-size", with(kGame, {"--probe-guest", "--widescreen-cull"}),
                 std::nullopt, [](const Options& o, const Sandbox&) {
                     // The switch widens the default render size from 960 x 720, which is 4:3, to
                     // 1280 x 720, which is 16:9. It still counts as a default, so the flag stays
                     // off.
                     EXPECT_EQ(o.render_width, 1280u);
                     EXPECT_EQ(o.render_height, 720u);
                     EXPECT_FALSE(o.render_size_set);
                 }});
    // A size that was given is kept as it is, even at 4:3; the wider default steps in just when
    // there is none.
    c.push_back({"--widescreen-cull with --render-size", runWith({"--widescreen-cull", "--render-size", "640x480"}),
                 std::nullopt, [](const Options& o, const Sandbox&) { EXPECT_EQ(o.render_width, 640u); }});
    // The file's size is merged before the wider default is considered, so it counts as given and
    // 1920 x 1440 survives.
    c.push_back({"--widescreen-cull with settings: the merged size counts", with(kGame, {"--widescreen-cull"}),
                 kSettingsFull, [](const Options& o, const Sandbox&) {
                     EXPECT_EQ(o.render_width, 1920u);
                     EXPECT_EQ(o.render_height, 1440u);
                 }});

    // --- The ten rules, with a game known.
    c.push_back({"rule 1: budget with --run", runWith({"--guest-budget", "5"}), std::nullopt, {}});
    // As with replay, the value decides: the default budget passes in run mode, while 5 is
    // refused.
    c.push_back({"rule 1: default budget with --run", runWith({"--guest-budget", "1000000"}), std::nullopt, accepted()});
    c.push_back({"rule 1: budget without a mode", with(kGame, {"--guest-budget", "5"}), std::nullopt, {}});
    // A frame request needs --probe-guest, and a probe can serve one of the two requests but not
    // both.
    c.push_back({"rule 2: show-frame without probe", with(kGame, {"--show-frame"}), std::nullopt, {}});
    c.push_back({"rule 2: capture-frame without probe", with(kGame, {"--capture-frame"}), std::nullopt, {}});
    c.push_back({"rule 2: both frame requests", with(kGame, {"--probe-guest", "--show-frame", "--capture-frame"}),
                 std::nullopt, {}});
    c.push_back({"rule 2: probe and show-frame", with(kGame, {"--probe-guest", "--show-frame"}), std::nullopt,
                 [](const Options& o, const Sandbox&) { EXPECT_TRUE(o.show_frame); }});
    c.push_back({"rule 2: probe and capture-frame", with(kGame, {"--probe-guest", "--capture-frame"}), std::nullopt,
                 [](const Options& o, const Sandbox&) { EXPECT_TRUE(o.capture_frame); }});
    // The two modes exclude each other, and adding a frame request does not lift that.
    c.push_back({"rule 3: run and probe", runWith({"--probe-guest"}), std::nullopt, {}});
    c.push_back({"rule 3: run and show-frame with probe", runWith({"--probe-guest", "--show-frame"}), std::nullopt, {}});
    // Each option is tried in both modes with identical values, so the accepted half shows that
    // the refusal in a probe comes from the mode and not from the option's text.
    for (const auto& runOnly : std::vector<std::vector<std::string>>{{"--input-trace"},
                                                                     {"--frame-capture-trace"},
                                                                     {"--debug-overlay"},
                                                                     {"--input-config", "i.ini"},
                                                                     {"--presentation-rate", "60"}}) {
        c.push_back({"rule 4: run-only option in a probe", with(with(kGame, {"--probe-guest"}), runOnly), std::nullopt, {}});
        c.push_back({"rule 4: run-only option with --run", runWith(runOnly), std::nullopt, accepted()});
    }
    // These need some mode, and either will do. The bare line has to run without a settings file,
    // because a valid one would imply run and the refusal would not happen.
    for (const auto& modeOnly : std::vector<std::vector<std::string>>{{"--frame-trace"},
                                                                      {"--timing-trace"},
                                                                      {"--motion-trace"},
                                                                      {"--load-quick-save", "q"},
                                                                      {"--guest-cpu-scale", "2"},
                                                                      {"--guest-update-rate", "60"},
                                                                      {"--retime-motion"},
                                                                      {"--retime-clock"},
                                                                      {"--widescreen-cull"}}) {
        c.push_back({"rule 5: mode option without a mode", with(kGame, modeOnly), std::nullopt, {}});
        c.push_back({"rule 5: mode option in a probe", with(with(kGame, {"--probe-guest"}), modeOnly), std::nullopt,
                     accepted()});
    }
    // Each of the two traces is fine by itself in a mode, as the loop for rule 5 shows; together
    // they are refused.
    c.push_back({"rule 6: motion and frame trace", runWith({"--motion-trace", "--frame-trace"}), std::nullopt, {}});
    // The update rate defaults to 30, which is too low for this switch, so the rate has to be
    // raised explicitly or by the settings file.
    c.push_back({"rule 7: eager at 30 Hz", runWith({"--eager-sixty"}), std::nullopt, {}});
    c.push_back({"rule 7: eager at 60 Hz", runWith({"--eager-sixty", "--guest-update-rate", "60"}), std::nullopt,
                 [](const Options& o, const Sandbox&) { EXPECT_TRUE(o.eager_high_rate); }});
    // The file has no sixty_hz line, which counts as 60 Hz. The case passes because the file's
    // rate and its implied run are merged before the rules are checked.
    c.push_back({"rule 7: eager with a 60 Hz settings file", with(kGame, {"--eager-high-rate"}), kSettingsGame,
                 accepted()});
    // Watching writes excludes the frame trace and the motion trace, and it needs a mode like the
    // options of rule 5.
    c.push_back({"rule 8: watch with frame trace", runWith({"--watch-writes", "1", "2", "--frame-trace"}),
                 std::nullopt, {}});
    c.push_back({"rule 8: watch with motion trace", runWith({"--watch-writes", "1", "2", "--motion-trace"}),
                 std::nullopt, {}});
    c.push_back({"rule 8: watch without a mode", with(kGame, {"--watch-writes", "1", "2"}), std::nullopt, {}});
    c.push_back({"rule 9: window size in a plain probe", with(kGame, {"--probe-guest", "--window-size", "800x600"}),
                 std::nullopt, {}});
    c.push_back({"rule 9: render size without a mode", with(kGame, {"--render-size", "800x600"}), std::nullopt, {}});
    // A plain probe has no picture for a size to apply to. Asking for a frame changes that, so the
    // same size that was refused above is accepted.
    c.push_back({"rule 9: window size with show-frame",
                 with(kGame, {"--probe-guest", "--show-frame", "--window-size", "800x600"}), std::nullopt, accepted()});
    c.push_back({"rule 9: render size with capture-frame",
                 with(kGame, {"--probe-guest", "--capture-frame", "--render-size", "800x600"}), std::nullopt,
                 accepted()});
    // The same three options pass in a probe in earlier cases, so the refusal here is due to
    // --run.
    for (const auto& probeOnly : std::vector<std::vector<std::string>>{
             {"--publication-trace"}, {"--script-input", "1:up"}, {"--publication-dump", "1"}}) {
        c.push_back({"rule 10: probe-only option with --run", runWith(probeOnly), std::nullopt, {}});
    }
    // The guest's mix is captured in a window too; without a mode there is none.
    c.push_back({"audio capture with --run", runWith({"--audio-capture", "a.wav"}), std::nullopt,
                 [](const Options& o, const Sandbox&) {
                     EXPECT_TRUE(o.run);
                     EXPECT_TRUE(o.audio_capture_set);
                     EXPECT_EQ(o.audio_capture, fs::path("a.wav"));
                 }});
    c.push_back({"audio capture without a mode", with(kGame, {"--audio-capture", "a.wav"}), std::nullopt, {}});
    return c;
}

// The sandbox paths are not known until the test runs, so the table holds placeholders. Arguments
// and settings text both go through here; text without a placeholder comes back unchanged.
std::string substitute(std::string text, const Sandbox& s) {
    const std::pair<std::string, std::string> replacements[] = {
        {"$CUE", s.cue.string()}, {"$GAMEDIR", s.gameDir.string()}, {"$TWOCUES", s.twoCues.string()},
        {"$BARE", s.bare.string()}};
    for (const auto& [key, value] : replacements) {
        // The search resumes behind the inserted path. Starting again at pos would find the key
        // once more if the path itself contained it, and the loop would not end.
        for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size())) {
            text.replace(pos, key.size(), value);
        }
    }
    return text;
}

// Runs all rows in one temporary folder that is set up once. The rows leave the folders alone,
// apart from the settings file, which each turn of the loop resets.
TEST(CommandLine, TableOfCases) {
    shelltest::TempDir tmp;
    Sandbox s;
    s.root = tmp / "root";
    s.gameDir = tmp / "game";
    // The upper-case extension is deliberate: cases that expect this path from $GAMEDIR also prove
    // that the folder search ignores the case of .cue. The x.bin beside it has to be passed over.
    s.cue = s.gameDir / "Brackenfold.CUE";
    s.twoCues = tmp / "two";
    s.bare = tmp / "bare";
    shelltest::writeFile(s.cue, "FILE \"x.bin\" BINARY\n");
    shelltest::writeFile(s.gameDir / "x.bin", "");
    shelltest::writeFile(s.twoCues / "a.cue", "");
    shelltest::writeFile(s.twoCues / "b.cue", "");
    // These two folders get no file during setup, so they have to be created explicitly.
    fs::create_directories(s.root);
    fs::create_directories(s.bare);

    for (const Case& c : cases()) {
        // Many rows made in loops share a name, so the arguments are added to tell them apart in a
        // failure message. They appear with their placeholders, not with the temporary paths.
        std::string label = std::string(c.name) + " [";
        for (const auto& a : c.args) {
            label += " " + a;
        }
        label += " ]";
        SCOPED_TRACE(label);
        const fs::path settingsFile = s.root / "brackenfold.ini";
        // Without this, a row that has no settings would see the file of the row before it.
        // Removing a file that does not exist is no error.
        fs::remove(settingsFile);
        if (c.settings) {
            shelltest::writeFile(settingsFile, substitute(*c.settings, s));
        }
        // A named object, so it lives until the end of this turn of the loop and covers the parse.
        // An unnamed one would be destroyed at the end of its own statement.
        shelltest::FixedScreen screen(c.screen);
        // The first entry takes the place of the program name, as in main, and the row's arguments
        // follow it.
        std::vector<std::string> args{"brackenfold"};
        for (const auto& a : c.args) {
            args.push_back(substitute(a, s));
        }
        // The pointers are collected in a second loop, once args is complete. Taking them while
        // args still grows would leave them dangling whenever the vector moves its strings. No
        // null pointer is appended, so the parser has to rely on the count.
        std::vector<const char*> argv;
        for (const auto& a : args) {
            argv.push_back(a.c_str());
        }
        // The path is handed over whether or not the file exists. Its folder is also what the
        // parser reports as the data root when no --data-root is given.
        const auto result = brackenfold::app::parseOptions(
            static_cast<int>(argv.size()), argv.data(),
            c.defaultSettings ? std::optional<fs::path>(settingsFile) : std::nullopt);
        // A failed expectation here does not stop the loop, so the remaining rows still run.
        if (!c.check) {
            EXPECT_FALSE(result.has_value());
            continue;
        }
        // Has to be fatal, because the next line dereferences the result. The price is that the
        // rows after a wrongly refused one are not run.
        ASSERT_TRUE(result.has_value());
        c.check(*result, s);
    }
}

TEST(CommandLine, ScriptInputMasksAndAllOrNothing) {
    // Each mask has exactly one cleared bit, for example bit 0 for select and bit 15 for square.
    // Bits 1, 2, 8 and 9 belong to none of the names.
    const std::pair<const char*, std::uint16_t> buttons[] = {
        {"select", 0xFFFE}, {"start", 0xFFF7}, {"up", 0xFFEF},       {"right", 0xFFDF},
        {"down", 0xFFBF},   {"left", 0xFF7F},  {"triangle", 0xEFFF}, {"circle", 0xDFFF},
        {"cross", 0xBFFF},  {"square", 0x7FFF}, {"l1", 0xFBFF},      {"r1", 0xF7FF}};
    for (const auto& [name, mask] : buttons) {
        std::vector<ScriptInputEvent> events;
        // Fatal, like the size check after it, because the lines below index the first event.
        ASSERT_TRUE(brackenfold::app::parseScriptInput(std::string("7:") + name, events)) << name;
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].frame, 7u);
        EXPECT_EQ(events[0].mask, mask) << name;
    }
    // These names are refused outright instead of yielding an event that presses nothing.
    for (const char* unscriptable : {"l2", "r2", "l3", "r3"}) {
        std::vector<ScriptInputEvent> events;
        EXPECT_FALSE(brackenfold::app::parseScriptInput(std::string("7:") + unscriptable, events));
    }

    // Duplicate frames keep their text order.
    std::vector<ScriptInputEvent> events;
    // Frame 1 comes last in the text and stays last in the result, so the events are not sorted by
    // frame either.
    ASSERT_TRUE(brackenfold::app::parseScriptInput("5:up,5:down,1:start", events));
    const std::vector<ScriptInputEvent> expected{{5, 0xFFEF}, {5, 0xFFBF}, {1, 0xFFF7}};
    EXPECT_EQ(events, expected);

    // A bad item late in the list adds nothing, not even the good items before it.
    std::vector<ScriptInputEvent> untouched{{1, 0xFFEF}};
    // The vector starts with one event so that clearing it would be noticed as well as appending
    // the two good items.
    EXPECT_FALSE(brackenfold::app::parseScriptInput("10:cross,20:start,30:l2", untouched));
    ASSERT_EQ(untouched.size(), 1u);
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(untouched[0], (ScriptInputEvent{1, 0xFFEF}));
}

TEST(CommandLine, DimensionsLeaveOutputsAloneOnFailure) {
    // Start values that neither input contains, so any write to the outputs shows.
    std::uint32_t w = 11;
    std::uint32_t h = 22;
    // The width of 1920 is valid and the height of 100 is below 200. The width must therefore not
    // be stored before the height has been checked too.
    EXPECT_FALSE(brackenfold::app::parseDimensions("1920x100", w, h));
    EXPECT_EQ(w, 11u);
    EXPECT_EQ(h, 22u);
    // Leading zeros are allowed and the digits are read as decimal, giving 640 and 480.
    EXPECT_TRUE(brackenfold::app::parseDimensions("00640x0480", w, h));
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 480u);
}

TEST(CommandLine, UsageTextIsOneLineListingTheOptions) {
    const std::string_view usage = brackenfold::app::usageText();
    // The expected text is exactly 40 characters long, including the final space, so the length
    // passed to substr has to change along with it.
    EXPECT_EQ(usage.substr(0, 40), "Usage: brackenfold --game <path-to-cue> ");
    EXPECT_EQ(usage.find('\n'), std::string_view::npos);
    EXPECT_NE(usage.find("[--widescreen-cull|--no-widescreen-cull]"), std::string_view::npos);
    EXPECT_EQ(usage.find("--script-input"), std::string_view::npos);  // diagnostics stay unlisted
}

} // namespace
