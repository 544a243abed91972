#include "brackenfold/app/RunFiles.hpp"

#include "brackenfold/app/DataPaths.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/host/Gp0Capture.hpp"
#include "brackenfold/host/VantoriaHost.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/QuickSave.hpp"
#include "brackenfold/session/Session.hpp"

namespace brackenfold::app {

namespace {

constexpr bool kRead = false;
constexpr bool kWritten = true;

} // namespace

std::vector<platform::RunFile> filesOfTheRun(const Options& options, const std::filesystem::path& trackBinary) {
    std::vector<platform::RunFile> files;
    const auto add = [&files](const char* role, const std::filesystem::path& path, bool written,
                              const char* family = "") {
        files.push_back({role, path, written, family});
    };
    const bool window = options.run || options.show_frame || options.capture_frame || options.publication_dump_set;
    if (options.replay_capture_set) {
        add("GP0 dump to replay", options.replay_capture, kRead);
        add("VRAM snapshot to replay", host::vramCompanionPath(options.replay_capture), kRead);
        add("screenshot", host::kScreenshotName, kWritten);
        add("window log", host::kLayerLogName, kWritten);
        return files;
    }
    add("cue sheet", options.game, kRead);
    add("track binary", trackBinary, kRead);
    // A windowed run saves the display settings it changes.
    if (options.settings_path_set) add("settings file", options.settings_path, options.run ? kWritten : kRead);
    // Written only where nothing held the name, before the run starts.
    if (!options.data_root.empty()) add("input bindings", makeDataPaths(options.data_root).input_bindings, kRead);
    if (options.input_config_set) add("input bindings", options.input_config, kRead);
    if (options.load_quick_save_set) add("quick save to load", options.load_quick_save, kRead, "quick save");
    const std::filesystem::path card = memoryCardPathOf(options);
    add("memory card", card, kWritten);
    try {
        add("memory card's lock file", psx::MemoryCardImage::lockFileFor(card.string()), kRead);
    } catch (const std::exception&) {
        // A loop of links: the card refuses it on its own.
    }
    // The quick-save hotkeys of a windowed run.
    if (options.run) add("quick save", defaultQuickSavePath(savesFolderOf(options)), kWritten, "quick save");
    if (options.audio_capture_set) add("audio capture", options.audio_capture, kWritten);
    if (options.run || options.show_frame || options.capture_frame) add("screenshot", host::kScreenshotName, kWritten);
    if (options.publication_dump_set && !options.run) {
        add("publication screenshot", kPublicationScreenshotName, kWritten);
        add("publication dump", kPublicationDumpName, kWritten);
        add("publication VRAM snapshot", host::vramCompanionPath(kPublicationDumpName), kWritten);
    }
    if (options.frame_trace) add("GPU transfer log", kTransferLogPath, kWritten);
    if (window) add("window log", host::kLayerLogName, kWritten);
    return files;
}

void refuseSharedFiles(const Options& options, const std::filesystem::path& trackBinary) {
    const std::vector<platform::RunFile> files = filesOfTheRun(options, trackBinary);
    if (const auto shared = platform::findSharedFile(files)) throw core::Error(*shared);
}

} // namespace brackenfold::app
