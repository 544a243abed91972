/*
 * Runs a desktop dialog program as a child process and turns what it prints into a folder path.
 * pickFolderWithDesktopTool builds the argument vectors, runProgramCapturingOutput starts the
 * child with a pipe as its standard output and waits for it, and chosenFolder accepts the text
 * only after exit status 0. The call blocks until the dialog is closed.
 */
#include "brackenfold/platform/FolderPicker.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brackenfold::platform {

namespace {

// Owns the spawn file actions so that every return path destroys them, but only if their
// initialisation succeeded.
class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// The picker prints the folder and a line break; only that one line break
// is removed, so names ending in blanks stay as they are.
std::optional<std::filesystem::path> chosenFolder(const std::optional<ProcessOutput>& result) {
    if (!result || result->exitStatus != 0) return std::nullopt;
    std::string text = result->standardOutput;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) return std::nullopt;
    return std::filesystem::path(text);
}

} // namespace

std::optional<ProcessOutput> runProgramCapturingOutput(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 makes on
    // descriptor 1 does not carry the flag and stays open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    FileActions actions;
    if (!actions.ok() || ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), fds[1], 1) != 0) {
        closeQuietly(fds[0]);
        closeQuietly(fds[1]);
        return std::nullopt;
    }
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    // The pointers borrow the strings of argv, which must stay unchanged until the spawn call
    // returns; the const_cast only fits its signature.
    for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = ::posix_spawnp(&pid, pointers[0], actions.get(), nullptr, pointers.data(), environ);
    // The parent must drop its write end before reading, or the read loop would never see end of
    // file.
    closeQuietly(fds[1]);
    if (spawnError != 0) {
        closeQuietly(fds[0]);
        return std::nullopt;
    }
    ProcessOutput result;
    char buffer[4096];
    // The pipe is drained before waitpid: a child blocked on a full pipe would never exit, and the
    // two would wait for each other.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.standardOutput.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    closeQuietly(fds[0]);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A child ended by a signal leaves exitStatus at -1, which chosenFolder treats as no choice.
    if (waited == pid && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

std::optional<std::filesystem::path>
pickFolderWithDesktopTool(std::string_view title, const std::filesystem::path& preselect, bool* noPickerProgram) {
    if (noPickerProgram != nullptr) *noPickerProgram = false;
    // An absolute start folder never begins with "-", so kdialog cannot take
    // it for an option.
    std::filesystem::path start;
    if (!preselect.empty()) {
        std::error_code ec;
        start = std::filesystem::absolute(preselect, ec);
        if (ec) start.clear();
    }

    std::vector<std::string> zenity = {"zenity", "--file-selection", "--directory", "--title=" + std::string(title)};
    if (!start.empty()) {
        // A trailing separator opens the folder itself rather than its parent.
        zenity.push_back("--filename=" + (start / "").string());
    }
    // Once zenity has run, its answer is final, even a cancel; kdialog is tried only when this
    // call returned nothing.
    if (auto result = runProgramCapturingOutput(zenity)) return chosenFolder(result);

    std::vector<std::string> kdialog = {"kdialog", "--title", std::string(title), "--getexistingdirectory"};
    if (!start.empty()) kdialog.push_back(start.string());
    const std::optional<ProcessOutput> result = runProgramCapturingOutput(kdialog);
    if (!result && noPickerProgram != nullptr) *noPickerProgram = true;
    return chosenFolder(result);
}

} // namespace brackenfold::platform
