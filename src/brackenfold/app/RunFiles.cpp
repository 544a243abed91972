/*
 * Collects the files a run touches from its options and turns the first conflict among them into
 * an error. refuseSharedFiles drives it: filesOfTheRun lists the files with a fixed name,
 * outputNamesOfTheRun the patterns of names picked later, and three finders search them for a link
 * to a stream, two entries that are one file, and a file sitting at a name an output may take.
 * Each finder returns its finished message or nothing, so the throwing stays in one place. File
 * identities are compared rather than path text, so two spellings of one file still match.
 */
#include "brackenfold/app/RunFiles.hpp"

#include <cerrno>
#include <exception>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "brackenfold/app/DataPaths.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/host/CaptureRing.hpp"
#include "brackenfold/host/Gp0Capture.hpp"
#include "brackenfold/host/VantoriaHost.hpp"
#include "brackenfold/platform/AtomicFile.hpp"
#include "brackenfold/platform/FileIdentity.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/QuickSave.hpp"
#include "brackenfold/session/SessionFiles.hpp"

namespace brackenfold::app {

namespace {

// Names for the `written` argument below. kRead also covers a file that is merely held, such as
// the memory card's lock file.
constexpr bool kRead = false;
constexpr bool kWritten = true;

// The kind of file a link leads to when a replace of the link would take the
// place of a stream the user meant to write into; nothing for a regular file,
// a folder, a missing target or a name that is no link.
std::optional<std::string> streamBehindLink(const std::filesystem::path& path) {
    // lstat looks at the link itself and stat at what it finally leads to; both are needed,
    // because a device named directly is not reported here. A dangling link or a loop makes stat
    // fail and also yields nothing.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a symbolic link to a device";
    if (S_ISFIFO(st.st_mode)) return "it is a symbolic link to a FIFO";
    if (S_ISSOCK(st.st_mode)) return "it is a symbolic link to a socket";
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // A regular file reached through /proc (/dev/stdout -> /proc/self/fd/1)
    // is a stream the program holds open, whatever file it is.
    std::filesystem::path hop = path;
    // Walks the chain one link at a time, because stat shows only its end. For /dev/stdout the
    // first hop lies in /dev and passes; the second, /proc/self/fd/1, is a link inside procfs and
    // is reported. The count bounds the walk even if links change meanwhile.
    for (int hops = 0; hops < 40; ++hops) {
        if (::lstat(hop.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        struct statfs folder {};
        // A bare file name has an empty parent path, which statfs would refuse, so the working
        // directory is named instead.
        const std::filesystem::path parent = hop.has_parent_path() ? hop.parent_path() : ".";
        if (::statfs(parent.c_str(), &folder) == 0 && folder.f_type == PROC_SUPER_MAGIC)
            return "it is a symbolic link to a file a process holds open (" + hop.string() + ")";
        std::error_code ec;
        const std::filesystem::path next = std::filesystem::read_symlink(hop, ec);
        if (ec) break;
        // A relative target counts from the folder of its link: /a/b leading to c continues at
        // /a/c.
        hop = next.is_absolute() ? next : hop.parent_path() / next;
    }
    return std::nullopt;
}

} // namespace

// The order of the entries matters: the finders report the first match, and findSharedFile uses
// the position to choose which file its message names first. A new file of the run has to be added
// here to be checked at all.
std::vector<RunFile> filesOfTheRun(const Options& options, const std::filesystem::path& trackBinary) {
    std::vector<RunFile> files;
    const auto add = [&files](const char* role, const std::filesystem::path& path, bool written,
                              const char* family = "") {
        files.push_back({role, path, written, family});
    };
    // The last field sets linkLeftAlone, which exempts the log from findLinkToAStream;
    // findSharedFile still compares it with the other files.
    const auto addLog = [&files](const char* role, const std::filesystem::path& path) {
        files.push_back({role, path, kWritten, "", true});
    };
    // Decides whether the window log is listed. A publication dump counts here, although by itself
    // it does not list the screenshot.
    const bool window = options.run || options.show_frame || options.capture_frame || options.publication_dump_set;
    // A replay uses no disc, card or quick save, so it returns early and cannot be refused because
    // of session options given beside it.
    if (options.replay_capture_set) {
        add("GP0 dump to replay", options.replay_capture, kRead);
        add("VRAM snapshot to replay", host::vramCompanionPath(options.replay_capture), kRead);
        add("screenshot", host::kScreenshotName, kWritten);
        addLog("window log", host::kLayerLogName);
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
        // Listed as read because the run just holds it; a written file at the same place is still
        // refused.
        add("memory card's lock file", psx::MemoryCardImage::lockFileFor(card.string()), kRead);
    } catch (const std::exception&) {
        // A loop of links: the card refuses it on its own.
    }
    // The quick-save hotkeys of a windowed run.
    if (options.run) add("quick save", defaultQuickSavePath(savesFolderOf(options)), kWritten, "quick save");
    if (options.audio_capture_set) add("audio capture", options.audio_capture, kWritten);
    if (options.run || options.show_frame || options.capture_frame) add("screenshot", host::kScreenshotName, kWritten);
    // A windowed run lists none of these three, even when a publication dump was asked for.
    if (options.publication_dump_set && !options.run) {
        add("publication screenshot", kPublicationScreenshotName, kWritten);
        add("publication dump", kPublicationDumpName, kWritten);
        add("publication VRAM snapshot", host::vramCompanionPath(kPublicationDumpName), kWritten);
    }
    if (options.frame_trace) addLog("GPU transfer log", kTransferLogPath);
    if (window) addLog("window log", host::kLayerLogName);
    return files;
}

std::vector<RunOutputNames> outputNamesOfTheRun(const Options& options) {
    std::vector<RunOutputNames> outputs;
    if (!options.run) return outputs; // both come from keys of a windowed run
    if (options.frame_capture_trace) {
        // The second text is only for the message; isFlickerDumpName decides which names match.
        outputs.push_back({"L3 ring's dumps",
                           std::string(host::kFlickerDumpFolder) + "/FLICKER_EVENT_<event>_<entry>.BMP, .GP0 or .VRAM",
                           host::kFlickerDumpFolder, host::isFlickerDumpName});
    }
    const std::filesystem::path saves = savesFolderOf(options);
    // The family lets a run start from an earlier timestamped quick save in this same folder,
    // whose name the pattern accepts.
    outputs.push_back({"timestamped quick saves", (saves / "quick-save-<date>-<time>-<ms>.qvrs").string(), saves,
                       isTimestampedQuickSaveName, "quick save"});
    return outputs;
}

// Looks up each identity once, then compares every pair with i below j. An audio capture placed on
// the memory card is found with the card at i and the capture at j.
std::optional<std::string> findSharedFile(std::span<const RunFile> files) {
    std::vector<std::optional<platform::FileIdentity>> identities;
    identities.reserve(files.size());
    for (const RunFile& file : files) identities.push_back(platform::fileIdentity(file.path));
    for (std::size_t j = 0; j < files.size(); ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            // Two files that are both just read may coincide without harm to either.
            if (!files[i].written && !files[j].written) continue;
            if (!files[i].family.empty() && files[i].family == files[j].family) continue;
            // Two empty optionals compare equal, so without the first test two files that have no
            // identity would be reported as one.
            if (!identities[i] || identities[i] != identities[j]) continue;
            // When both are written the later entry comes first, giving "the audio capture ... is
            // the same file as the memory card ...".
            const RunFile& first = files[j].written ? files[j] : files[i];
            const RunFile& second = files[j].written ? files[i] : files[j];
            return "the " + first.role + " " + first.path.string() + " is the same file as the " + second.role + " " +
                   second.path.string();
        }
    }
    return std::nullopt;
}

std::optional<std::string> findFileAtAnOutputsName(std::span<const RunFile> files,
                                                   std::span<const RunOutputNames> outputs) {
    for (const RunFile& file : files) {
        std::filesystem::path final;
        try {
            // The name is tested after following links, so a link with an unrelated name that
            // leads to a quick save is still caught.
            final = platform::resolveFinalLink(file.path);
        } catch (const std::exception&) {
            continue; // a loop of links: refused where it is opened
        }
        const std::string name = final.filename().string();
        // An empty path or one ending in a slash has no file name to test.
        if (name.empty()) continue;
        for (const RunOutputNames& output : outputs) {
            if (!output.family.empty() && output.family == file.family) continue;
            // The name test comes first and spares the identity lookups for files that cannot
            // match.
            if (!output.takes(name)) continue;
            // The output replaces what holds the name in its folder: the
            // file's own entry there, not another name of the same file.
            const auto identity = platform::fileIdentity(file.path);
            // A matching name alone is not enough: a file called like a quick save in another
            // folder is left alone unless the entry in the output's folder is that same file.
            if (!identity || identity != platform::fileIdentity(output.folder / name)) continue;
            return "the " + file.role + " " + file.path.string() + " is at a name the " + output.role + " take (" +
                   output.shape + ")";
        }
    }
    return std::nullopt;
}

std::optional<std::string> findLinkToAStream(std::span<const RunFile> files) {
    for (const RunFile& file : files) {
        // Reading through a link to a stream replaces nothing, so only written files are examined.
        if (!file.written || file.linkLeftAlone) continue;
        if (const auto why = streamBehindLink(file.path))
            return "unable to write " + file.role + ": " + file.path.string() + ": " + *why;
    }
    return std::nullopt;
}

// Throws for the first finding only, in the order link, shared file, later name; a run with
// several conflicts shows them one start at a time.
void refuseSharedFiles(const Options& options, const std::filesystem::path& trackBinary) {
    const std::vector<RunFile> files = filesOfTheRun(options, trackBinary);
    if (const auto stream = findLinkToAStream(files)) throw core::Error(*stream);
    if (const auto shared = findSharedFile(files)) throw core::Error(*shared);
    const std::vector<RunOutputNames> outputs = outputNamesOfTheRun(options);
    if (const auto named = findFileAtAnOutputsName(files, outputs)) throw core::Error(*named);
}

} // namespace brackenfold::app
