#pragma once

// The desktop's folder picker: zenity, else kdialog. Both are started with an
// argument vector (never through a shell), so a title or a folder name is
// only ever one argument, whatever characters it holds.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackenfold::platform {

struct ProcessOutput {
    int exitStatus = -1; // -1 when the program did not end normally
    std::string standardOutput;
};

// Starts the program found on PATH as argv[0] with standard input on
// /dev/null, collects its standard output and waits for it. Nothing when the
// program could not be started (not installed, not executable).
std::optional<ProcessOutput> runProgramCapturingOutput(const std::vector<std::string>& argv);

// Shows a folder picker with the title, opened on `preselect` when it is not
// empty. Nothing when the player cancelled, or when neither zenity nor
// kdialog could be started; `noPickerProgram`, when given, tells the two
// apart (true only in the second case).
std::optional<std::filesystem::path> pickFolderWithDesktopTool(std::string_view title,
                                                               const std::filesystem::path& preselect,
                                                               bool* noPickerProgram = nullptr);

} // namespace brackenfold::platform
