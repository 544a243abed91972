/*
 * Turns manifest text into a list of disc files. One pass cuts the text into lines, trims each and
 * splits it at the arrow into a disc path and a host path; no host file is opened here. The first
 * malformed line throws, so a caller gets the full list in manifest order or none.
 */
#include "disc_writer/DiscManifest.hpp"

#include <stdexcept>

namespace brackenfold::tools {

namespace {

// A carriage return is dropped at the end as well, so CRLF manifests parse like LF ones.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

} // namespace

std::vector<ManifestEntry> parseDiscManifest(std::string_view text, const std::filesystem::path& baseDirectory) {
    std::vector<ManifestEntry> entries;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        // Counted before the skip below, so blank and comment lines still advance the number shown
        // in errors.
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;
        auto bad = [&](const std::string& why) {
            return std::runtime_error("manifest line " + std::to_string(lineNumber) + ": " + why);
        };
        ManifestEntry entry;
        if (line.substr(0, 4) == "raw " || line.substr(0, 4) == "raw\t") {
            entry.rawSectors = true;
            line = trim(line.substr(4));
        }
        const std::size_t arrow = line.find("->");
        if (arrow == std::string_view::npos) throw bad("expected \"<disc path> -> <host path>\"");
        entry.discPath = std::string(trim(line.substr(0, arrow)));
        const std::string host(trim(line.substr(arrow + 2)));
        if (entry.discPath.empty()) throw bad("the disc path is empty");
        if (host.empty()) throw bad("the host path is empty");
        for (char& c : entry.discPath)
            if (c == '\\') c = '/';
        // Backslashes are slashes by now, so \FE\A.STR is stored as FE/A.STR.
        if (entry.discPath.front() == '/') entry.discPath.erase(0, 1);
        entry.hostPath = std::filesystem::path(host).is_absolute() ? std::filesystem::path(host) : baseDirectory / host;
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace brackenfold::tools
