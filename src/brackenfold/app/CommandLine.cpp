/*
 * Turns the command line and the saved launcher settings into one Options record, or into nothing
 * when a rule is broken. parseOptions drives it: scanArguments fills the record and notes in
 * ScanFlags what was typed, mergeSettings fills in for a run what was not, and validateOptions
 * judges the combination last, because the settings can still choose the mode and the game. The
 * text parsers report bad input by an empty result or false and leave the caller's variables
 * untouched. The program's main routine calls validateOptions a second time, once the launcher has
 * supplied a game.
 */
#include "brackenfold/app/CueSearch.hpp"
#include "brackenfold/app/DataPaths.hpp"
#include "brackenfold/app/LauncherSettings.hpp"
#include "brackenfold/app/CommandLine.hpp"
#include "brackenfold/session/Pacing.hpp"

#include <array>
#include <iostream>
#include <string>
#include <utility>

namespace brackenfold::app {

namespace {

// Shorter than what scanArguments accepts: --replay-capture, --script-input, --watch-writes and
// the publication and ledge switches, among others, work without being listed here.
constexpr std::string_view kUsage =
    "Usage: brackenfold --game <path-to-cue> [--probe-guest] [--guest-budget <instructions>] "
    "[--show-frame|--capture-frame] [--run] [--input-config <path>] [--input-trace] [--frame-trace] "
    "[--memory-card <path-to-mcr>] [--data-root <dir>] [--load-quick-save <path-to-qvrs>] "
    "[--frame-capture-trace] [--timing-trace] [--motion-trace] [--debug-overlay] [--audio-capture <path-to-wav>] "
    "[--experimental-host-menu|--no-experimental-host-menu] [--window-size <width>x<height>] "
    "[--render-size <width>x<height>] [--presentation-rate <hz>] [--guest-cpu-scale <1-4>] "
    "[--guest-update-rate <multiple of 30, 30-240>] [--retime-motion] [--retime-clock] "
    "[--interpreter-cpu|--cached-recompiler-cpu] [--persistent-framebuffer] "
    "[--cd-read-pacing [drive-speed-multiple]|--no-cd-read-pacing] [--widescreen-cull|--no-widescreen-cull]";

// validateOptions takes any other budget as one the user asked for. It compares values, so typing
// exactly 1000000 cannot be told from not giving the option.
constexpr std::uint64_t kDefaultBudget = 1'000'000;

// One button name that a script item may use, with the 16-bit pad word that stands for it.
struct ScriptButton {
    std::string_view name;
    std::uint16_t mask;
};

// A pressed button is a 0 bit: each mask has exactly one bit clear, as in start, 0xFFF7, where it
// is bit 3. Two masks would therefore combine with AND, not OR. Names match exactly and in lower
// case, and a name that is not here refuses the whole script.
constexpr std::array<ScriptButton, 12> kScriptButtons = {{
    {"select", 0xFFFE},
    {"start", 0xFFF7},
    {"up", 0xFFEF},
    {"right", 0xFFDF},
    {"down", 0xFFBF},
    {"left", 0xFF7F},
    {"triangle", 0xEFFF},
    {"circle", 0xDFFF},
    {"cross", 0xBFFF},
    {"square", 0x7FFF},
    {"l1", 0xFBFF},
    {"r1", 0xF7FF},
}};

// What the scan saw, beyond the fields of the record.
struct ScanFlags {
    // Only a typed --game sets this; a disc found through the saved settings does not.
    bool game = false;
    // Set by --probe-guest and --run. While it is false, loaded settings may turn the start into a
    // run.
    bool mode = false;
    // The size and rate flags tell mergeSettings which saved values must give way to typed ones.
    bool windowSize = false;
    bool renderSize = false;
    bool presentationRate = false;
    bool guestUpdateRate = false;
    bool retimeMotion = false;
    bool retimeClock = false;
    // Each pair flag is shared by two spellings, so giving both, or one of them twice, is refused
    // instead of letting the last one win.
    bool widescreenPair = false;
    bool cdReadPacingPair = false;
    bool hostMenuPair = false;
    bool eagerPair = false;
};

// A forward-only reader over argv. It starts at index 1, past the program name, and the views it
// returns point into argv itself.
class Scanner {
public:
    Scanner(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

    bool done() const { return index_ >= argc_; }
    // Has no bounds check of its own: call it only while done() is false.
    std::string_view next() { return argv_[index_++]; }
    // Takes the next word whatever it looks like, so "--game --run" reads "--run" as the path and
    // selects no mode.
    std::optional<std::string_view> value() {
        if (done()) {
            return std::nullopt;
        }
        return next();
    }
    // Looks without consuming, for an option whose value may be left out.
    std::optional<std::string_view> peek() const {
        if (done()) {
            return std::nullopt;
        }
        return std::string_view(argv_[index_]);
    }
    void skip() { ++index_; }

private:
    int argc_;
    const char* const* argv_;
    int index_ = 1;
};

// Sets a once-only switch; false when it was already set.
bool setOnce(bool& flag) {
    if (flag) {
        return false;
    }
    flag = true;
    return true;
}

// Stops at the first word it cannot accept. The record may be half filled by then, so a false
// result means it must be thrown away, as parseOptions does.
bool scanArguments(int argc, const char* const* argv, Options& o, ScanFlags& seen) {
    Scanner scan(argc, argv);
    while (!scan.done()) {
        const std::string_view arg = scan.next();

        // Options that take a path.
        const auto takePath = [&](std::filesystem::path& target, bool& given) {
            const auto v = scan.value();
            if (!v || !setOnce(given)) {
                return false;
            }
            target = std::filesystem::path(std::string(*v));
            return true;
        };
        // Both flags are set only after the size has parsed. They differ in use: the one in the
        // record also goes true when saved settings supply the size, while seenFlag stays proof
        // that it was typed.
        const auto takeDimensions = [&](std::uint32_t& width, std::uint32_t& height, bool& given, bool& seenFlag) {
            const auto v = scan.value();
            if (!v || given || !parseDimensions(*v, width, height)) {
                return false;
            }
            given = true;
            seenFlag = true;
            return true;
        };
        // Both bounds are inclusive. The number is parsed as 64 bits and checked before the cast,
        // so a large value is refused and never wraps into the range.
        const auto takeRanged = [&](std::uint32_t& target, std::uint32_t low, std::uint32_t high, bool& given) {
            const auto v = scan.value();
            if (!v || given) {
                return false;
            }
            const auto parsed = parseDecimal(*v, UINT32_MAX);
            if (!parsed || *parsed < low || *parsed > high) {
                return false;
            }
            target = static_cast<std::uint32_t>(*parsed);
            given = true;
            return true;
        };

        bool ok = true;
        if (arg == "--game") {
            ok = takePath(o.game, seen.game);
        } else if (arg == "--data-root") {
            // An empty root would put the settings file and "saves" in the
            // working folder without a word.
            ok = takePath(o.data_root, o.data_root_set) && !o.data_root.empty();
        } else if (arg == "--input-config") {
            ok = takePath(o.input_config, o.input_config_set);
        } else if (arg == "--memory-card") {
            ok = takePath(o.memory_card, o.memory_card_set);
        } else if (arg == "--load-quick-save") {
            ok = takePath(o.load_quick_save, o.load_quick_save_set);
        } else if (arg == "--audio-capture") {
            ok = takePath(o.audio_capture, o.audio_capture_set);
        } else if (arg == "--replay-capture") {
            ok = takePath(o.replay_capture, o.replay_capture_set);
        } else if (arg == "--probe-guest") {
            ok = setOnce(o.probe_guest);
            seen.mode = true;
        } else if (arg == "--run") {
            ok = setOnce(o.run);
            seen.mode = true;
        } else if (arg == "--show-frame") {
            ok = setOnce(o.show_frame);
        } else if (arg == "--capture-frame") {
            ok = setOnce(o.capture_frame);
        } else if (arg == "--guest-budget") {
            const auto v = scan.value();
            // A missing value, a zero and a number beyond 64 bits all end up refused by the same
            // test.
            const auto parsed = v ? parseDecimal(*v, UINT64_MAX) : std::nullopt;
            ok = parsed && *parsed != 0;
            if (ok) {
                o.guest_budget = *parsed; // repeatable: the last value wins
            }
        } else if (arg == "--input-trace") {
            ok = setOnce(o.input_trace);
        } else if (arg == "--frame-trace") {
            ok = setOnce(o.frame_trace);
        } else if (arg == "--frame-capture-trace") {
            ok = setOnce(o.frame_capture_trace);
        } else if (arg == "--timing-trace") {
            ok = setOnce(o.timing_trace);
        } else if (arg == "--motion-trace") {
            ok = setOnce(o.motion_trace);
        } else if (arg == "--debug-overlay") {
            ok = setOnce(o.debug_overlay);
        } else if (arg == "--experimental-host-menu" || arg == "--no-experimental-host-menu") {
            // The flag belongs to the pair; which of the two was typed decides the value.
            ok = setOnce(seen.hostMenuPair);
            o.experimental_host_menu = arg == "--experimental-host-menu";
        } else if (arg == "--window-size") {
            ok = takeDimensions(o.window_width, o.window_height, o.window_size_set, seen.windowSize);
        } else if (arg == "--render-size") {
            ok = takeDimensions(o.render_width, o.render_height, o.render_size_set, seen.renderSize);
        } else if (arg == "--presentation-rate") {
            ok = takeRanged(o.presentation_rate, 30, 360, o.presentation_rate_set);
            seen.presentationRate = true;
        } else if (arg == "--guest-cpu-scale") {
            ok = takeRanged(o.guest_cpu_scale, 1, 4, o.guest_cpu_scale_set);
        } else if (arg == "--guest-update-rate") {
            // The range test comes first and has already stored the rate when the second test
            // runs. A rate inside 30 to 240 that is not supported still fails the scan, and the
            // record goes with it.
            ok = takeRanged(o.guest_update_rate, 30, 240, o.guest_update_rate_set) &&
                 isSupportedGuestUpdateRate(o.guest_update_rate);
            seen.guestUpdateRate = true;
        } else if (arg == "--retime-motion") {
            ok = setOnce(o.retime_motion);
            seen.retimeMotion = true;
        } else if (arg == "--retime-clock") {
            ok = setOnce(o.retime_clock);
            seen.retimeClock = true;
        } else if (arg == "--interpreter-cpu") {
            // Each CPU switch tests the other one, so the two exclude each other in either order.
            ok = !o.cached_recompiler_cpu && setOnce(o.interpreter_cpu);
        } else if (arg == "--cached-recompiler-cpu") {
            ok = !o.interpreter_cpu && setOnce(o.cached_recompiler_cpu);
        } else if (arg == "--persistent-framebuffer") {
            o.persistent_framebuffer = true;
        } else if (arg == "--cd-read-pacing") {
            // Without a number the multiple is 2, and 0 is what --no-cd-read-pacing stores.
            ok = setOnce(seen.cdReadPacingPair);
            o.cd_read_pacing = 2;
            // The multiple is optional: only an all-digit 32-bit argument is taken.
            if (const auto v = scan.peek()) {
                // In "--cd-read-pacing --run" the second word is not a number, so it stays for the
                // next turn of the loop. In "--cd-read-pacing 8" the 8 is consumed here; left in
                // place, it would be refused as an unknown option.
                if (const auto parsed = parseDecimal(*v, UINT32_MAX)) {
                    scan.skip();
                    // A number outside 1 to 64 counts as this option's value and is refused, not
                    // handed on. The earlier result is kept, so a repeated option still fails.
                    ok = ok && *parsed >= 1 && *parsed <= 64;
                    o.cd_read_pacing = static_cast<std::uint32_t>(*parsed);
                }
            }
        } else if (arg == "--no-cd-read-pacing") {
            ok = setOnce(seen.cdReadPacingPair);
            o.cd_read_pacing = 0;
        } else if (arg == "--widescreen-cull" || arg == "--no-widescreen-cull") {
            ok = setOnce(seen.widescreenPair);
            o.widescreen_cull = arg == "--widescreen-cull";
        } else if (arg == "--publication-trace") {
            ok = setOnce(o.publication_trace);
        } else if (arg == "--publication-dump") {
            const auto v = scan.value();
            const auto parsed = v ? parseDecimal(*v, UINT64_MAX) : std::nullopt;
            // The once-only flag comes last in the chain, so it is set only for a valid, nonzero
            // number.
            ok = parsed && *parsed != 0 && setOnce(o.publication_dump_set);
            if (ok) {
                o.publication_dump = *parsed;
            }
        } else if (arg == "--script-input") {
            const auto v = scan.value();
            // A filled list shows that the option was already given, since a successful parse adds
            // at least one event.
            ok = v && o.script_input.empty() && parseScriptInput(*v, o.script_input);
        } else if (arg == "--watch-writes") {
            // Both words are taken before either is checked, so the reads stay in begin, end
            // order.
            const auto begin = scan.value();
            const auto end = scan.value();
            ok = false;
            if (begin && end) {
                const auto b = parseHex32(*begin);
                const auto e = parseHex32(*end);
                // An empty or reversed range is refused: 80010000 80010000 fails, 80010000
                // 80010004 passes.
                if (b && e && *e > *b && setOnce(o.watch_writes)) {
                    o.watch_begin = b.value();
                    o.watch_end = e.value();
                    ok = true;
                }
            }
        } else if (arg == "--ledge-trace") {
            ok = setOnce(o.ledge_trace);
        } else if (arg == "--ledge-watch") {
            ok = setOnce(o.ledge_watch);
        } else if (arg == "--ledge-trace-inputs") {
            ok = setOnce(o.ledge_trace_inputs);
            o.ledge_trace = true;
        } else if (arg == "--eager-high-rate" || arg == "--eager-sixty") {
            // Two names for one switch; the shared flag refuses the second of them.
            ok = setOnce(seen.eagerPair);
            o.eager_high_rate = true;
        } else if (arg == "--no-framebuffer-composite") {
            ok = setOnce(o.framebuffer_composite_set);
            o.framebuffer_composite = false;
        } else {
            ok = false;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Called only for a run and only after the whole command line was scanned, so typed options win
// wherever they stood. It also marks the sizes and rates it supplies as set, which validateOptions
// would refuse outside a run.
void mergeSettings(Options& o, const ScanFlags& seen, const LauncherSettings& settings) {
    if (!seen.widescreenPair) {
        o.widescreen_cull = settings.widescreen;
    }
    o.fullscreen = settings.fullscreen;
    o.discord_rich_presence = settings.discord_rich_presence;
    const WindowSize screen = screenSizeOrFallback();
    if (!seen.windowSize) {
        // The saved window size counts only as a pair: one zero is enough to drop both numbers and
        // derive the size from the screen.
        if (settings.window_width != 0 && settings.window_height != 0) {
            o.window_width = settings.window_width;
            o.window_height = settings.window_height;
        } else {
            // Same screen reading as below: an unreadable screen is 1280 x 720 for both.
            const WindowSize window = defaultWindowSizeFor(screen.width, screen.height);
            o.window_width = window.width;
            o.window_height = window.height;
        }
        o.window_size_set = true;
    }
    if (!seen.renderSize) {
        // Here each dimension falls back by itself: a saved 1920 x 0 on a 1280 x 720 screen
        // renders at 1920 x 720.
        o.render_width = settings.render_width != 0 ? settings.render_width : screen.width;
        o.render_height = settings.render_height != 0 ? settings.render_height : screen.height;
        o.render_size_set = true;
    }
    // Retiming is on for every run that has loaded settings, whether or not its switches were
    // typed.
    o.retime_motion = true;
    o.retime_clock = true;
    // The two rates give way separately: with "--presentation-rate 120" the picture stays at 120
    // while the guest still goes to 60. With the setting off, both keep what the scan left.
    if (settings.sixty_hz) {
        if (!seen.presentationRate) {
            o.presentation_rate = 60;
            o.presentation_rate_set = true;
        }
        if (!seen.guestUpdateRate) {
            o.guest_update_rate = 60;
            o.guest_update_rate_set = true;
        }
    }
}

} // namespace

// gameKnown is passed in because the game may still come from the launcher. With false, only what
// can be judged without a game is checked; the full rules wait for a call with true.
bool validateOptions(const Options& o, bool gameKnown) {
    // A replay stands alone: it allows no game, no mode and no changed budget, and the rules
    // further down are not applied to it.
    if (o.replay_capture_set) {
        return !gameKnown && !o.probe_guest && !o.run && !o.show_frame && !o.capture_frame &&
               !o.publication_trace && o.guest_budget == kDefaultBudget;
    }
    if (!gameKnown) {
        // Without a game the launcher is the only way on. It needs a data root, and a probe or a
        // frame option would bypass it.
        return !o.data_root.empty() && !o.probe_guest && !o.show_frame && !o.capture_frame;
    }
    const bool runOrProbe = o.run || o.probe_guest;
    // Each term names one forbidden combination. Some options are judged by value and not by
    // having been typed: --eager-high-rate needs a guest update rate above 30, so it fails at 30
    // and passes at 60, and --no-widescreen-cull is accepted in any mode because only a true value
    // is tested.
    const bool rejected =
        (o.guest_budget != kDefaultBudget && !o.probe_guest) || ((o.show_frame || o.capture_frame) && !o.probe_guest) ||
        (o.show_frame && o.capture_frame) || (o.run && (o.probe_guest || o.show_frame || o.capture_frame)) ||
        ((o.input_trace || o.frame_capture_trace || o.debug_overlay || o.input_config_set || o.presentation_rate_set) &&
         !o.run) ||
        ((o.frame_trace || o.timing_trace || o.motion_trace || o.load_quick_save_set || o.guest_cpu_scale_set ||
          o.guest_update_rate_set || o.retime_motion || o.retime_clock || o.widescreen_cull) &&
         !runOrProbe) ||
        (o.motion_trace && o.frame_trace) || (o.eager_high_rate && o.guest_update_rate <= 30) ||
        (o.watch_writes && (o.motion_trace || o.frame_trace || !runOrProbe)) ||
        ((o.window_size_set || o.render_size_set) && !o.run && !o.show_frame && !o.capture_frame) ||
        ((o.publication_trace || !o.script_input.empty() || o.publication_dump_set) && !o.probe_guest) ||
        (o.audio_capture_set && !runOrProbe);
    return !rejected;
}

std::string_view usageText() {
    return kUsage;
}

// Accepts digits only: no sign, space or separator, though leading zeros pass. max must be at
// least 9, or the subtraction in the overflow test would wrap.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum never passes max. For max 4294967295 and 429496729
        // read so far, a final 5 gives the limit 429496729 and passes; a final 6 gives 429496728
        // and is refused.
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Takes bare hexadecimal digits in either case. A "0x" prefix is refused, because x is not a
// digit.
std::optional<std::uint32_t> parseHex32(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
        // Checked after every digit, so value is below 2^32 before each step and the 64-bit
        // product cannot overflow. 100000000 is refused at its ninth digit.
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

bool parseDimensions(std::string_view text, std::uint32_t& width, std::uint32_t& height) {
    const auto separator = text.find_first_of("xX");
    // Refuses a missing separator, a missing width as in "x720" and a missing height as in
    // "1280x".
    if (separator == std::string_view::npos || separator == 0 || separator + 1 >= text.size()) {
        return false;
    }
    const std::string_view heightText = text.substr(separator + 1);
    if (heightText.find_first_of("xX") != std::string_view::npos) {
        return false;
    }
    const auto w = parseDecimal(text.substr(0, separator), UINT32_MAX);
    const auto h = parseDecimal(heightText, UINT32_MAX);
    // The limits are inclusive, and width and height are written only after both numbers have
    // passed.
    if (!w || !h || *w < kMinSizeWidth || *w > kMaxSizeWidth || *h < kMinSizeHeight || *h > kMaxSizeHeight) {
        return false;
    }
    width = static_cast<std::uint32_t>(*w);
    height = static_cast<std::uint32_t>(*h);
    return true;
}

// Reads items of the form frame:button, separated by commas: "120:start" becomes frame 120 with
// mask 0xFFF7. Frames are neither sorted nor checked for repeats; the events keep the order in
// which they were typed.
bool parseScriptInput(std::string_view text, std::vector<ScriptInputEvent>& events) {
    if (text.empty()) {
        return false;
    }
    // One trailing comma ends the list; what is left must be whole items.
    if (text.back() == ',') {
        text.remove_suffix(1);
    }
    // Items collect here first, so a bad item late in the list leaves the caller's events as they
    // were.
    std::vector<ScriptInputEvent> parsed;
    std::size_t pos = 0;
    for (;;) {
        const auto comma = text.find(',', pos);
        const std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        const auto colon = item.find(':');
        // An empty item has no colon and fails here, which refuses a lone "," and a doubled comma.
        if (colon == std::string_view::npos) {
            return false;
        }
        const auto frame = parseDecimal(item.substr(0, colon), UINT64_MAX);
        if (!frame) {
            return false;
        }
        const std::string_view button = item.substr(colon + 1);
        const ScriptButton* match = nullptr;
        for (const ScriptButton& candidate : kScriptButtons) {
            if (candidate.name == button) {
                match = &candidate;
                break;
            }
        }
        if (match == nullptr) {
            return false;
        }
        parsed.push_back(ScriptInputEvent{*frame, match->mask});
        if (comma == std::string_view::npos) {
            break;
        }
        // May land exactly at the end of the text, as when two commas close the list. substr then
        // gives an empty item, which the colon test refuses.
        pos = comma + 1;
    }
    events.insert(events.end(), parsed.begin(), parsed.end());
    return !events.empty();
}

// The steps depend on their order: scan, find the settings file, take the game and the mode from
// it, merge, fill in what still has no value, validate.
std::optional<Options> parseOptions(int argc, const char* const* argv,
                                    const std::optional<std::filesystem::path>& defaultSettingsFile) {
    Options o;
    ScanFlags seen;
    if (argv == nullptr && argc > 0) {
        return std::nullopt;
    }
    if (!scanArguments(argc, argv, o, seen)) {
        return std::nullopt;
    }

    std::optional<std::filesystem::path> settingsFile;
    // A typed data root brings its own settings file, and the default one is then not read.
    if (o.data_root_set) {
        settingsFile = makeDataPaths(o.data_root).settings;
    } else if (defaultSettingsFile) {
        settingsFile = *defaultSettingsFile;
    }
    bool gameKnown = seen.game;
    // Stays false when the settings supply the disc. The launcher is skipped in that case because
    // o.game is no longer empty.
    o.game_set = seen.game;
    if (settingsFile) {
        o.settings_path = *settingsFile;
        o.settings_path_set = true;
        // The root follows from the settings file, so it is filled even when --data-root was not
        // typed; the launcher and the bindings path below rely on it.
        o.data_root = settingsFile->parent_path();
        o.data_root_set = true;
        std::string settingsProblem;
        const auto settings = loadLauncherSettings(*settingsFile, &settingsProblem);
        if (!settingsProblem.empty()) std::cerr << "brackenfold: " << settingsProblem << "; it is ignored\n";
        if (settings) {
            if (!seen.game) {
                std::string ignored;
                // The reason for finding no single disc is dropped: the game just stays unknown,
                // which validateOptions can accept.
                if (auto cue = findSingleCue(settings->game_directory, ignored)) {
                    o.game = std::move(*cue);
                    gameKnown = true;
                }
            }
            // With no mode typed, settings that loaded turn the start into a run. Without them no
            // mode is chosen here.
            if (!seen.mode && !o.replay_capture_set) {
                o.run = true;
            }
            if (o.run) {
                mergeSettings(o, seen, *settings);
            }
        }
    }
    // Must follow the choice of mode: validateOptions refuses an input configuration outside a
    // run, and the settings may only just have made this one.
    if (o.run && !o.input_config_set && !o.data_root.empty()) {
        o.input_config = makeDataPaths(o.data_root).input_bindings;
        o.input_config_set = true;
    }
    // Reached with no size when no settings were merged, as in a probe with --widescreen-cull.
    // render_size_set stays false on purpose of the rules: a set flag would make validateOptions
    // refuse a probe that neither shows nor captures a frame.
    if (!o.render_size_set && o.widescreen_cull) {
        o.render_width = 1280;
        o.render_height = 720;
    }
    if (!validateOptions(o, gameKnown)) {
        return std::nullopt;
    }
    return o;
}

} // namespace brackenfold::app
