#include "brackenfold/platform/FileIdentity.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>

#include <sys/stat.h>

#include "brackenfold/platform/AtomicFile.hpp"

namespace brackenfold::platform {

namespace {

std::optional<FileIdentity> identityOf(const std::filesystem::path& path, int refolds) {
    if (path.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return FileIdentity{st.st_dev, st.st_ino, {}};
    }
    if (errno != ENOENT) return std::nullopt;
    // Not there yet: a link whose target is missing writes that target.
    std::filesystem::path target;
    try {
        target = resolveFinalLink(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::filesystem::path below = target.filename();
    if (below.empty()) return std::nullopt; // "name/": a folder
    std::filesystem::path folder = target.parent_path();
    for (;;) {
        const std::filesystem::path probe = folder.empty() ? std::filesystem::path(".") : folder;
        if (::stat(probe.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::nullopt;
            // The folders a writer makes on the way are real folders: "x/.."
            // below a missing "x" is the folder above it, where the rest of
            // the path may well name a file that exists ("nodir/../game.cue"
            // is the cue sheet once "nodir" is made).
            const bool climbs = std::any_of(below.begin(), below.end(), [](const auto& part) { return part == ".."; });
            if (climbs) {
                if (refolds == 0) return std::nullopt; // a link that keeps climbing back
                return identityOf(probe / below.lexically_normal(), refolds - 1);
            }
            return FileIdentity{st.st_dev, st.st_ino, below.lexically_normal().string()};
        }
        if (errno != ENOENT || folder.empty() || folder == folder.root_path()) return std::nullopt;
        below = folder.filename() / below;
        folder = folder.parent_path();
    }
}

} // namespace

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path) { return identityOf(path, 8); }

} // namespace brackenfold::platform
