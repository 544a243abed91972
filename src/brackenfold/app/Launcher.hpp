#pragma once

// The first-run launcher: without a known game, asks the player for the
// folder of their BIN/CUE dump, checks that it holds exactly one cue sheet
// of the supported release, records the folder in the settings file and
// completes the options for a windowed run. It has no window of its own:
// the desktop's folder picker and warning boxes only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace brackenfold::app {

struct Options;
struct LauncherSettings;

inline constexpr const char* kLauncherCaption = "Brackenfold";
inline constexpr const char* kLauncherPickerTitle =
    "Select the folder containing your Orrin Kell Brackenfold BIN/CUE dump";
inline constexpr const char* kLauncherNoFolderText =
    "No game folder was selected.\n\nBrackenfold needs your Orrin Kell Brackenfold BIN/CUE dump to run.";
inline constexpr const char* kLauncherNoPickerText =
    "No folder picker could be started: neither zenity nor kdialog was found.\n\nInstall zenity or kdialog, "
    "or start Brackenfold with --game <path-to-cue> --run.";
// The same, as one line of the program's output (its log on a start
// without arguments).
inline constexpr const char* kLauncherNoPickerLine =
    "brackenfold: no folder picker could be started (neither zenity nor kdialog was found); install zenity or "
    "kdialog, or start with --game <path-to-cue> --run";
inline constexpr const char* kLauncherWrongDiscText =
    "The selected folder's disc image is not the supported release (NTSC-U, serial SLUS-07193).";

// What the folder picker gave: a folder, nothing (cancelled), or nothing
// because no picker program could be started.
struct FolderPick {
    FolderPick() = default;
    FolderPick(std::optional<std::filesystem::path> chosen) : folder(std::move(chosen)) {}
    static FolderPick noPicker() {
        FolderPick pick;
        pick.noPickerProgram = true;
        return pick;
    }
    std::optional<std::filesystem::path> folder;
    bool noPickerProgram = false;
};

// The desktop the launcher talks to; tests replace it.
struct LauncherDesktop {
    // The chosen folder, or nothing when none was chosen.
    std::function<FolderPick(const std::filesystem::path& preselect)> pickFolder;
    // A warning with Retry and Cancel: true for Retry.
    std::function<bool(const std::string& text)> askRetry;
    // A warning with only OK.
    std::function<void(const std::string& text)> tell;
    // One line of the program's output; may be empty.
    std::function<void(const std::string& line)> log;
};

// The folder picker and SDL's message boxes.
LauncherDesktop desktopLauncher();

// Returns true when a supported game was chosen (the options then select a
// windowed run of it), false when the player gave up.
bool runLauncher(Options& options);
bool runLauncher(Options& options, const LauncherDesktop& desktop);

// The picker with the launcher's title, opened on `preselect` when given.
FolderPick pickGameFolder(const std::filesystem::path& preselect);

// Opens the cue sheet's disc and accepts only the supported release; any
// failure fills `message` for the player.
bool checkSupportedDisc(const std::filesystem::path& cuePath, std::string& message);

// Fills the options for a windowed run of `cue` with the settings' values.
void completeLauncherOptions(Options& options, const LauncherSettings& settings, const std::filesystem::path& cue);

// Whether the record the launcher would complete from these options (and the
// settings file they name) passes the command-line rules: asked before the
// launcher shows or writes anything, since only the chosen game differs.
bool launcherCompletionIsValid(const Options& options);

} // namespace brackenfold::app
