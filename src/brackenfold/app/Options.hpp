#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace brackenfold::app {

// One scripted pad event of a probe run: at guest vertical blank `frame` the
// pad word is `mask` (active low, exactly the button's bit cleared).
struct ScriptInputEvent {
    std::uint64_t frame = 0;
    std::uint16_t mask = 0xFFFF;

    friend bool operator==(const ScriptInputEvent&, const ScriptInputEvent&) = default;
};

// The whole configuration of one run.
struct Options {
    std::filesystem::path game;
    std::filesystem::path input_config;
    std::filesystem::path memory_card;
    std::filesystem::path load_quick_save;
    std::filesystem::path settings_path;
    std::filesystem::path data_root;
    std::uint64_t guest_budget = 1'000'000;
    std::uint32_t window_width = 1280;
    std::uint32_t window_height = 720;
    std::uint32_t render_width = 960;
    std::uint32_t render_height = 720;
    std::uint32_t presentation_rate = 0; // 0: the display's refresh rate
    std::uint32_t guest_cpu_scale = 1;
    std::uint32_t guest_update_rate = 30;
    bool interpreter_cpu = false;
    bool cached_recompiler_cpu = false;
    bool fullscreen = false;
    bool discord_rich_presence = true;
    // The chat client's application identifier, fixed when the executable is
    // built (never an option); 0 leaves rich presence off.
    std::uint64_t discord_application_id = 0;
    bool probe_guest = false;
    bool show_frame = false;
    bool capture_frame = false;
    bool run = false;
    bool input_trace = false;
    bool frame_trace = false;
    bool frame_capture_trace = false;
    bool timing_trace = false;
    bool motion_trace = false;
    bool ledge_trace = false;
    bool ledge_watch = false;
    bool ledge_trace_inputs = false;
    bool debug_overlay = false;
    bool experimental_host_menu = true;
    bool retime_motion = false;
    bool retime_clock = false;
    bool eager_high_rate = false;
    bool widescreen_cull = false;
    bool framebuffer_composite = true;
    bool framebuffer_composite_set = false;
    bool persistent_framebuffer = true;
    bool publication_trace = false;
    std::vector<ScriptInputEvent> script_input;
    std::uint64_t publication_dump = 0;
    bool publication_dump_set = false;
    std::uint32_t cd_read_pacing = 2; // drive-speed multiple; 0 is off
    std::filesystem::path audio_capture;
    bool audio_capture_set = false;
    std::filesystem::path replay_capture;
    bool replay_capture_set = false;
    bool watch_writes = false;
    std::uint32_t watch_begin = 0;
    std::uint32_t watch_end = 0;
    bool input_config_set = false;
    bool memory_card_set = false;
    bool load_quick_save_set = false;
    bool window_size_set = false;
    bool render_size_set = false;
    bool presentation_rate_set = false;
    bool guest_cpu_scale_set = false;
    bool guest_update_rate_set = false;
    bool settings_path_set = false;
    bool data_root_set = false;
    bool game_set = false; // "--game" was given (even empty): the launcher does not open
};

// The one-line usage text (without its newline).
std::string_view usageText();

// Builds the options from the command line, folds in the launcher settings
// file (the one below "--data-root", else `defaultSettingsFile`) and checks
// the combination. Nothing means the command line was rejected; the parser
// never prints.
std::optional<Options> parseOptions(int argc, const char* const* argv,
                                    const std::optional<std::filesystem::path>& defaultSettingsFile);

// The parser's final check of a complete record. `gameKnown` tells whether
// a game was named or found; the launcher's completed record is checked with
// true, so it is held to the same rules as a command line that named it.
bool validateOptions(const Options& options, bool gameKnown);

// Parses a "--script-input" list ("10:cross,20:start"). All or nothing: a
// list with any bad item adds no events and returns false. Otherwise appends
// the events and returns true when `events` is non-empty afterwards.
bool parseScriptInput(std::string_view text, std::vector<ScriptInputEvent>& events);

// Parses "<width>x<height>" (or "X") with the width in 320..16384 and the
// height in 200..8640. The outputs change only on success.
bool parseDimensions(std::string_view text, std::uint32_t& width, std::uint32_t& height);

// Limits of window and render sizes, shared by the settings reader.
inline constexpr std::uint32_t kMinSizeWidth = 320;
inline constexpr std::uint32_t kMaxSizeWidth = 16384;
inline constexpr std::uint32_t kMinSizeHeight = 200;
inline constexpr std::uint32_t kMaxSizeHeight = 8640;

// Strict unsigned decimal: one or more digits 0-9, nothing else, fitting the
// given maximum.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max);
// Strict hexadecimal without prefix, fitting 32 bits.
std::optional<std::uint32_t> parseHex32(std::string_view text);

} // namespace brackenfold::app
