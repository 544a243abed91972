#include "brackenfold/platform/FileIdentity.hpp"

#include <cerrno>
#include <exception>
#include <vector>

#include <sys/stat.h>

#include "brackenfold/platform/AtomicFile.hpp"

namespace brackenfold::platform {

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path) {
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
            return FileIdentity{st.st_dev, st.st_ino, below.lexically_normal().string()};
        }
        if (errno != ENOENT || folder.empty() || folder == folder.root_path()) return std::nullopt;
        below = folder.filename() / below;
        folder = folder.parent_path();
    }
}

std::optional<std::string> findSharedFile(std::span<const RunFile> files) {
    std::vector<std::optional<FileIdentity>> identities;
    identities.reserve(files.size());
    for (const RunFile& file : files) identities.push_back(fileIdentity(file.path));
    for (std::size_t j = 0; j < files.size(); ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            if (!files[i].written && !files[j].written) continue;
            if (!files[i].family.empty() && files[i].family == files[j].family) continue;
            if (!identities[i] || identities[i] != identities[j]) continue;
            const RunFile& first = files[j].written ? files[j] : files[i];
            const RunFile& second = files[j].written ? files[i] : files[j];
            return "the " + first.role + " " + first.path.string() + " is the same file as the " + second.role + " " +
                   second.path.string();
        }
    }
    return std::nullopt;
}

} // namespace brackenfold::platform
