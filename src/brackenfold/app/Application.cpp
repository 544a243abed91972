#include "brackenfold/app/Application.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <string_view>
#include <system_error>

#include "brackenfold/app/DataPaths.hpp"
#include "brackenfold/app/EmbeddedNotices.hpp"
#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/app/Launcher.hpp"
#include "brackenfold/app/LauncherSettings.hpp"
#include "brackenfold/app/CommandLine.hpp"
#include "brackenfold/app/ReplayCapture.hpp"
#include "brackenfold/app/RunFiles.hpp"
#include "brackenfold/session/Session.hpp"
#include "brackenfold/session/SessionFiles.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/host/CaptureRing.hpp"
#include "brackenfold/host/Gp0Capture.hpp"
#include "brackenfold/host/VantoriaHost.hpp"
#include "brackenfold/platform/AtomicFile.hpp"
#include "brackenfold/platform/ConsoleStreams.hpp"
#include "brackenfold/platform/EmbeddedResources.hpp"
#include "Vantoria/Vantoria.h"

namespace brackenfold::app {

namespace {

// A window needs a desktop session; SDL_VIDEODRIVER names one explicitly.
bool windowingDisplayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// Flushed, and checked, as the program ends.
void printUsage() { std::cout << usageText() << '\n'; }

// Writes the embedded default bindings when the data root has none. Any
// failure is silent: the run goes on with the built-in bindings. The file is
// created whole or not at all, and never through a link planted at its name.
void writeDefaultInputBindings(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (!ec && std::filesystem::exists(status)) return; // whatever it is, it stays
    const platform::EmbeddedResource* resource = platform::findEmbeddedResource(platform::kDefaultInputBindingsResource);
    if (resource == nullptr || resource->size == 0) return;
    platform::createFileAtomically(path, std::span<const std::uint8_t>(resource->bytes, resource->size));
}

// The temporaries that captures of a killed run left in the folders the
// program writes captures to; those of a live writer (another copy of the
// program at work) stay.
void removeDeadCaptureTemporaries(const Options& options) {
    platform::removeDeadWritersTemporaries(".", [](std::string_view name) {
        return name == host::kScreenshotName || name == kPublicationScreenshotName || name == kPublicationDumpName ||
               name == host::vramCompanionPath(kPublicationDumpName).string();
    });
    platform::removeDeadWritersTemporaries(host::kFlickerDumpFolder, host::isFlickerDumpName);
    if (options.audio_capture_set && !options.audio_capture.filename().empty()) {
        const std::filesystem::path folder =
            options.audio_capture.has_parent_path() ? options.audio_capture.parent_path() : ".";
        const std::string name = options.audio_capture.filename().string();
        platform::removeDeadWritersTemporaries(folder,
                                               [&name](std::string_view candidate) { return candidate == name; });
    }
}

// A run whose output was lost did not succeed: a report or a usage text
// written to a full disk ends with status 1 and says so. A refusal keeps its
// own status.
int finishStandardOutput(int status) {
    std::string reason;
    if (!platform::standardOutputLost(reason)) return status;
    std::cerr << "brackenfold: error: cannot write standard output" << (reason.empty() ? "" : ": ") << reason << '\n';
    return status == 0 ? 1 : status;
}

int runMain(int argc, char** argv, const ProgramBuild& build);

} // namespace

void setupConsoleOrLog(int argc) {
    platform::reopenClosedStandardDescriptors();
    if (platform::standardOutputRedirected()) return;
    if (argc > 1) return; // a terminal needs nothing
    const DataPaths paths = makeDataPaths(defaultDataRoot());
    std::error_code ec;
    std::filesystem::create_directories(paths.logs, ec);
    const std::filesystem::path log = paths.logs / "brackenfold.log";
    std::string refusal;
    if (!platform::redirectStandardStreamsToFile(log, refusal)) {
        // The run goes on without its log; a planted link is never written through.
        if (!refusal.empty())
            std::cerr << "brackenfold: not writing the log " << log.string() << ": " << refusal << '\n';
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32];
    if (localtime_r(&now, &local) != nullptr && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) != 0) {
        std::cout << "=== brackenfold log " << text << " ===\n" << std::flush;
    }
}

int runApplication(Options& options) {
    removeDeadCaptureTemporaries(options);
    if (options.replay_capture_set) {
        refuseSharedFiles(options);
        runReplayCapture(options);
        return 0;
    }
    if (!options.data_root.empty()) {
        const DataPaths paths = makeDataPaths(options.data_root);
        std::string message;
        // Without its folders the run could keep nothing (the card, quick
        // saves): end it now, naming the folder, rather than at the first
        // write with a bare file-system error.
        if (!ensureDataDirectories(paths, message)) throw core::Error(message);
        // Settings and bindings temporaries of copies killed mid-write.
        platform::removeOrphanedTemporaries(paths.root, [](std::string_view name) {
            return name == kSettingsFileName || name == kInputBindingsFileName;
        });
        writeDefaultInputBindings(paths.input_bindings);
    }
    {
        LoadedGame game = loadGame(options.game);
        if (options.run && !windowingDisplayAvailable()) {
            throw core::Error(
                "run mode needs a display (neither DISPLAY nor WAYLAND_DISPLAY is set); --probe-guest runs the game "
                "without a window");
        }
        if (options.probe_guest || options.run) {
            // No output of the run may replace a file it reads or keeps.
            refuseSharedFiles(options, game.disc.trackPath());
            SessionShell shell;
            if (options.run) {
                shell.notices = noticeDocuments(loadEmbeddedNotices());
                shell.saveSettings = [&options](const LauncherDisplayValues& values) {
                    saveLauncherSettings(options, values, std::cout, std::cerr);
                };
            }
            runGuestSession(options, game, shell);
        } else {
            std::cout << "status=retail executable loaded; use --probe-guest for the first execution boundary\n";
        }
    }
    return 0; // standard output is flushed, and checked, as the program ends
}

int applicationMain(int argc, char** argv, const ProgramBuild& build) {
    // A write past the file-size limit fails with EFBIG, which every writer
    // reports and cleans up after, instead of killing the process mid-save.
    std::signal(SIGXFSZ, SIG_IGN);
    setupConsoleOrLog(argc);
    platform::watchStandardOutput();
    // Closing a window ends the process inside the layer, past every return
    // below: its status gets the same check.
    Vantr_SetExitStatusHook([](void*) { return finishStandardOutput(0); }, nullptr);
    return finishStandardOutput(runMain(argc, argv, build));
}

namespace {

int runMain(int argc, char** argv, const ProgramBuild& build) {
    if (argc == 2 && argv != nullptr && argv[1] != nullptr) {
        const std::string_view only = argv[1];
        if (only == "--help") {
            printUsage();
            return 0;
        }
        if (only == "--licenses") {
            for (const EmbeddedNotice& notice : loadEmbeddedNotices()) {
                std::cout << notice.title << " (" << notice.size << " bytes)\n";
            }
            return 0;
        }
    }
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
        printUsage();
        return 2;
    }
    try {
        const DataPaths defaults = makeDataPaths(defaultDataRoot());
        std::optional<Options> options = parseOptions(argc, argv, defaults.settings);
        if (!options) {
            printUsage();
            return 2;
        }
        options->discord_application_id = build.discordApplicationId;
        if (!options->data_root.empty() && !options->game_set && options->game.empty() && !options->probe_guest &&
            !options->show_frame && !options->capture_frame && !options->replay_capture_set) {
            // The command line is checked before the launcher shows or
            // writes anything: the game it picks changes nothing here.
            if (!launcherCompletionIsValid(*options)) {
                printUsage();
                return 2;
            }
            if (!runLauncher(*options)) return 0;
            // The launcher completes a record that the parser accepted only
            // because no game was known; it must pass the same rules now.
            if (!validateOptions(*options, true)) {
                printUsage();
                return 2;
            }
        }
        return runApplication(*options);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "brackenfold: error: " << e.what() << '\n';
        return 1;
    }
}

} // namespace

} // namespace brackenfold::app
