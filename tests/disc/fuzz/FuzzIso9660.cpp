// libFuzzer target: ISO9660 reading. The input is a directory extent for the
// record walker and, as a whole, a MODE1/2048 track opened through DiscImage
// whose tree is then walked (bounded in depth and entries).
#include "brackenfold/core/Error.hpp"
#include "brackenfold/disc/DiscImage.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Never destroyed, so the exit handler that removes the files can still use it.
const std::filesystem::path& trackPath() {
    static const std::filesystem::path* path = [] {
        auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                            ("brackenfold-fuzz-iso-" + std::to_string(getpid())));
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove(trackPath().string() + ".bin", ec);
            std::filesystem::remove(trackPath().string() + ".cue", ec);
        });
        return p;
    }();
    return *path;
}

void walk(const brackenfold::disc::DiscImage& disc, const brackenfold::disc::DirectoryRecord& dir, int depth, int& budget) {
    if (depth > 4) return;
    for (const auto& entry : disc.listDirectory(dir)) {
        if (--budget < 0) return;
        if (entry.isDirectory) {
            try {
                walk(disc, entry, depth + 1, budget);
            } catch (const brackenfold::core::Error&) {
            }
        } else {
            try {
                disc.readRawExtent(entry.name);
            } catch (const brackenfold::core::Error&) {
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        brackenfold::disc::parseDirectoryExtent(std::span<const std::uint8_t>(data, size));
    } catch (const brackenfold::core::Error&) {
    }
    // As a track: the input goes after 16 empty sectors, so it starts with
    // the volume descriptor.
    const auto& base = trackPath();
    {
        std::ofstream bin(base.string() + ".bin", std::ios::binary | std::ios::trunc);
        const std::string systemArea(16 * 2048, '\0');
        bin.write(systemArea.data(), static_cast<std::streamsize>(systemArea.size()));
        bin.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        std::ofstream cue(base.string() + ".cue", std::ios::trunc);
        cue << "FILE \"" << base.filename().string() << ".bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n";
    }
    try {
        const auto disc = brackenfold::disc::DiscImage::open(base.string() + ".cue");
        int budget = 256;
        walk(disc, disc.root(), 0, budget);
        disc.findFile("SYSTEM.CNF");
    } catch (const brackenfold::core::Error&) {
    }
    return 0;
}
