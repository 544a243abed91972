// brackenfold-mkstr: writes the sample STR movie (moving test card and tone),
// or for tests a damaged one (a frame rate the player refuses, or a picture
// sector the decoder refuses halfway through).
//   brackenfold-mkstr [--seconds N] [--start-lba LBA] [--damage frame-rate|sector] OUTPUT

#include "movie_writer/MovieWriter.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Returns 2, so callers can leave with one statement and a bad command line stays distinct from
// the 1 that failed work returns.
int usage() {
    std::fprintf(stderr,
                 "usage: brackenfold-mkstr [--seconds N] [--start-lba LBA] [--damage frame-rate|sector] OUTPUT\n");
    return 2;
}

// Writes out only on success, so a refused argument leaves the default alone. Comparing end with
// text refuses input without digits, and "12x" is refused because parsing stops at the x. A number
// too large for strtoul comes back as ULONG_MAX, which is above both limits passed here.
bool parseNumber(const char* text, unsigned long max, uint32_t& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v > max) {
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    uint32_t seconds = 4;
    uint32_t startLba = 0;
    std::string output;
    std::optional<brackenfold::movie::MovieDamage> damage;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last, without its value, fails the i + 1 test and falls through to the
        // usage error, since its leading dash also keeps it from being taken as the output path.
        if (arg == "--seconds" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 60, seconds) || seconds == 0) {
                return usage();
            }
        } else if (arg == "--start-lba" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 300000, startLba)) {
                return usage();
            }
        } else if (arg == "--damage" && i + 1 < argc && !damage) {
            const std::string kind = argv[++i];
            if (kind == "frame-rate") {
                damage = brackenfold::movie::MovieDamage::FrameRate;
            } else if (kind == "sector") {
                damage = brackenfold::movie::MovieDamage::Sector;
            } else {
                return usage();
            }
        } else if (!arg.empty() && arg[0] != '-' && output.empty()) {
            // Reached only while output is empty, so a second path is a usage error, as a repeated
            // --damage is.
            output = arg;
        } else {
            return usage();
        }
    }
    if (output.empty()) {
        return usage();
    }
    try {
        std::vector<uint8_t> movie = brackenfold::movie::makeSampleMovie(seconds, startLba);
        // Damage is applied in memory before any file is opened; if it throws, the handler below
        // returns 1 and the disk is untouched.
        if (damage) brackenfold::movie::damageMovie(movie, *damage);
        const std::string temporary = output + ".tmp";
        {
            // The inner scope destroys the stream, closing the file before the rename. An existing
            // output keeps its content until then.
            std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(movie.data()), static_cast<std::streamsize>(movie.size()));
            if (!file) {
                std::fprintf(stderr, "brackenfold-mkstr: cannot write %s\n", temporary.c_str());
                return 1;
            }
        }
        if (std::rename(temporary.c_str(), output.c_str()) != 0) {
            std::fprintf(stderr, "brackenfold-mkstr: cannot replace %s\n", output.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "brackenfold-mkstr: %s\n", e.what());
        return 1;
    }
    return 0;
}
