/*
 * Leads the player from a folder choice to a complete set of run options. The loop asks for a
 * folder, looks for its cue sheet, checks the disc, saves the settings and then fills the options;
 * a refusal at one of the first three steps leads to a retry question. Desktop actions go through
 * a table of functions, so the loop itself opens no window. The same completion code also serves a
 * trial check of the options that needs no chosen game.
 */
#include "brackenfold/app/Launcher.hpp"

#include "brackenfold/app/CommandLine.hpp"
#include "brackenfold/app/CueSearch.hpp"
#include "brackenfold/app/DataPaths.hpp"
#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/app/LauncherSettings.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/core/Sha256.hpp"
#include "brackenfold/disc/BootExecutable.hpp"
#include "brackenfold/disc/DiscImage.hpp"
#include "brackenfold/platform/FolderPicker.hpp"
#include "brackenfold/platform/MessageBox.hpp"

#include <exception>
#include <iostream>

namespace brackenfold::app {

LauncherDesktop desktopLauncher() {
    LauncherDesktop desktop;
    desktop.pickFolder = pickGameFolder;
    // Any answer other than Retry, such as a closed box, counts as giving up.
    desktop.askRetry = [](const std::string& text) {
        return platform::showRetryCancelWarning(kLauncherCaption, text) == platform::WarningAnswer::Retry;
    };
    desktop.tell = [](const std::string& text) { platform::showOkWarning(kLauncherCaption, text); };
    desktop.log = [](const std::string& line) { std::cerr << line << '\n' << std::flush; };
    return desktop;
}

FolderPick pickGameFolder(const std::filesystem::path& preselect) {
    bool noPicker = false;
    std::optional<std::filesystem::path> folder =
        platform::pickFolderWithDesktopTool(kLauncherPickerTitle, preselect, &noPicker);
    // Keeps a missing picker apart from a cancelled one, because the player is told something
    // different in each case.
    return noPicker ? FolderPick::noPicker() : FolderPick(std::move(folder));
}

bool checkSupportedDisc(const std::filesystem::path& cuePath, std::string& message) {
    try {
        const disc::DiscImage image = disc::DiscImage::open(cuePath);
        const disc::BootFile boot = disc::readBootFile(image);
        // The volume id, the boot file's path and the hash of its contents are judged together, so
        // a matching name alone is not enough.
        if (isSupportedRevision(image.volumeId(), boot.path, core::sha256(boot.bytes))) return true;
        message = kLauncherWrongDiscText;
        return false;
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the disc, so it is passed on instead of being
        // shown as a disc problem.
        throw;
    } catch (const std::exception& e) {
        message = e.what();
        return false;
    }
}

namespace {

// The screen size comes in as a parameter so that the trial check can pass a fixed one. Options
// not assigned here keep what the command line gave them.
void completeForScreen(Options& options, const LauncherSettings& settings, const std::filesystem::path& cue,
                       const WindowSize& screen) {
    options.game = cue;
    options.run = true;
    options.widescreen_cull = settings.widescreen;
    options.fullscreen = settings.fullscreen;
    options.discord_rich_presence = settings.discord_rich_presence;
    // A window size counts only as a pair; with one side at 0, both are derived from the screen.
    if (settings.window_width != 0 && settings.window_height != 0) {
        options.window_width = settings.window_width;
        options.window_height = settings.window_height;
    } else {
        const WindowSize window = defaultWindowSizeFor(screen.width, screen.height);
        options.window_width = window.width;
        options.window_height = window.height;
    }
    options.window_size_set = true;
    // Unlike the window, each render side falls back alone: a stored 1920 x 0 on a 2560 x 1440
    // screen gives 1920 x 1440.
    options.render_width = settings.render_width != 0 ? settings.render_width : screen.width;
    options.render_height = settings.render_height != 0 ? settings.render_height : screen.height;
    options.render_size_set = true;
    options.retime_motion = true;
    options.retime_clock = true;
    // With the setting off, both rates and their set flags stay as they came in.
    if (settings.sixty_hz) {
        options.presentation_rate = 60;
        options.presentation_rate_set = true;
        options.guest_update_rate = 60;
        options.guest_update_rate_set = true;
    }
    // A bindings file named explicitly wins over the one below the data root.
    if (!options.input_config_set && !options.data_root.empty()) {
        options.input_config = makeDataPaths(options.data_root).input_bindings;
        options.input_config_set = true;
    }
}

} // namespace

void completeLauncherOptions(Options& options, const LauncherSettings& settings, const std::filesystem::path& cue) {
    completeForScreen(options, settings, cue, screenSizeOrFallback());
}

bool launcherCompletionIsValid(const Options& options) {
    // The rules see which sizes are set, not their values: the screen is not
    // asked (that would start the desktop's video before anything is shown).
    Options completed = options;
    const LauncherSettings settings = loadLauncherSettings(options.settings_path).value_or(LauncherSettings{});
    // The cue name only fills the game field, and the completed copy is dropped after the check,
    // so the caller's options do not change.
    completeForScreen(completed, settings, "game.cue", WindowSize{1280, 720});
    return validateOptions(completed, true);
}

bool runLauncher(Options& options) { return runLauncher(options, desktopLauncher()); }

bool runLauncher(Options& options, const LauncherDesktop& desktop) {
    // Without a usable settings file the launcher starts from the defaults and an empty
    // preselection.
    LauncherSettings settings = loadLauncherSettings(options.settings_path).value_or(LauncherSettings{});
    std::filesystem::path preselect = settings.game_directory;
    for (;;) {
        const FolderPick pick = desktop.pickFolder(preselect);
        const std::optional<std::filesystem::path>& folder = pick.folder;
        if (!folder) {
            // Without a picker nothing was chosen either, but the player can
            // only act on being told what is missing.
            if (pick.noPickerProgram && desktop.log) desktop.log(kLauncherNoPickerLine);
            // Retry opens the picker again on the same preselection; Cancel ends the launcher with
            // the options untouched.
            if (desktop.askRetry(pick.noPickerProgram ? kLauncherNoPickerText : kLauncherNoFolderText)) continue;
            return false;
        }
        // Remembered even if the folder is refused below, so that the next picker opens where the
        // player last was. The settings take the folder only after both checks pass.
        preselect = *folder;
        std::string message;
        const std::optional<std::filesystem::path> cue = findSingleCue(*folder, message);
        // The disc is opened only when exactly one sheet was found, so the message holds the
        // reason of whichever check failed.
        if (cue && checkSupportedDisc(*cue, message)) {
            settings.game_directory = *folder;
            // On a first run the data root may not exist yet: without its
            // folders the settings could never be written. A folder that
            // cannot be made shows up as the write's own failure below.
            if (!options.data_root.empty()) {
                std::string ignored;
                ensureDataDirectories(makeDataPaths(options.data_root), ignored);
            }
            std::string writeMessage;
            // A failed save is reported but does not stop the run: the options are filled from the
            // settings in memory, not from the file.
            if (!writeLauncherSettings(options.settings_path, settings, writeMessage)) desktop.tell(writeMessage);
            completeLauncherOptions(options, settings, *cue);
            return true;
        }
        if (!desktop.askRetry(message)) return false;
    }
}

} // namespace brackenfold::app
