#pragma once

#include <cstdint>
#include <filesystem>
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

} // namespace brackenfold::app
