// brackenfold-mkdisc: writes a single-track disc image from a manifest.
//
//   brackenfold-mkdisc --manifest <file> --cue <out.cue> [--bin <out.bin>]
//                      [--mode MODE2/2352|MODE1/2352|MODE1/2048]
//                      [--volume <id>] [--pregap <sectors>] [--depfile <file>]

#include "disc_writer/DiscManifest.hpp"
#include "disc_writer/DiscWriter.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// Reads in binary mode, so the bytes arrive unchanged; an empty file gives an empty vector. Used
// for the manifest too.
std::vector<std::uint8_t> readHostFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

std::string escapeDepPath(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == '\\') out.push_back('\\');
        if (c == '$') out.push_back('$');
        out.push_back(c);
    }
    return out;
}

// Returns 2, so callers can tell a bad command line from a failed run, which exits with 1.
int usage() {
    std::cerr << "usage: brackenfold-mkdisc --manifest <file> --cue <out.cue> [--bin <out.bin>] "
                 "[--mode MODE2/2352|MODE1/2352|MODE1/2048] [--volume <id>] [--pregap <sectors>] "
                 "[--depfile <file>]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace brackenfold;
    std::filesystem::path manifestPath, cuePath, binPath, depfilePath;
    tools::DiscWriterOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so an option in last place is an error. When an option is
        // repeated, the later value wins.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--manifest") manifestPath = value;
        else if (arg == "--cue") cuePath = value;
        else if (arg == "--bin") binPath = value;
        else if (arg == "--depfile") depfilePath = value;
        else if (arg == "--volume") options.volumeId = value;
        else if (arg == "--pregap") options.pregapSectors = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (arg == "--mode") {
            const auto mode = disc::trackModeFromText(value);
            if (!mode) return usage();
            options.mode = *mode;
        } else {
            return usage();
        }
    }
    if (manifestPath.empty() || cuePath.empty()) return usage();
    // The default BIN sits next to the cue sheet: out/game.cue gives out/game.bin.
    if (binPath.empty()) binPath = std::filesystem::path(cuePath).replace_extension(".bin");
    try {
        const std::vector<std::uint8_t> manifestBytes = readHostFile(manifestPath);
        const std::string manifestText(manifestBytes.begin(), manifestBytes.end());
        // For a manifest given as a bare file name the parent path is empty, and relative host
        // paths are then taken from the current directory.
        const auto entries = tools::parseDiscManifest(manifestText, manifestPath.parent_path());
        // All host files are loaded before writeDisc runs, so one that cannot be opened stops the
        // run with the outputs untouched. The vector must also live through that call, which keeps
        // pointers into it.
        std::vector<tools::DiscFile> files;
        for (const auto& entry : entries)
            files.push_back({entry.discPath, readHostFile(entry.hostPath), entry.rawSectors});
        tools::writeDisc(files, options, cuePath, binPath);
        // Reached only once the image is complete. The cue sheet is the target, and the manifest
        // and every host file are its prerequisites, so a build tool can rebuild the disc when one
        // of them changes.
        if (!depfilePath.empty()) {
            std::ofstream dep(depfilePath, std::ios::trunc);
            dep << escapeDepPath(cuePath.string()) << ":";
            dep << " \\\n  " << escapeDepPath(manifestPath.string());
            for (const auto& entry : entries) dep << " \\\n  " << escapeDepPath(entry.hostPath.string());
            dep << "\n";
            if (!dep) throw std::runtime_error("cannot write " + depfilePath.string());
        }
    } catch (const std::exception& e) {
        // Manifest, file and layout errors all end here, and their message goes to standard error.
        std::cerr << "brackenfold-mkdisc: error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
