// brackenfold-mkmusic: writes the sample's music bank as guest assembly, and
// with --vag <folder> each instrument as a VAG file as well.
//   brackenfold-mkmusic [--vag FOLDER] OUTPUT.s

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "music_writer/Adpcm.hpp"
#include "music_writer/MusicBank.hpp"

namespace {

// Returns false after naming the path on stderr, and main then exits with 1.
bool writeFile(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes what is still buffered, so the test below catches a late write error as well
    // as a failed open.
    out.close();
    if (!out) {
        std::fprintf(stderr, "brackenfold-mkmusic: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    using namespace brackenfold::music;
    std::string output, vagFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--vag" && i + 1 < argc) {
            vagFolder = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && output.empty()) {
            output = arg;
        } else {
            // An unknown option, a second output name or a --vag with nothing after it empties the
            // name, which leads to the usage text even if a good name came earlier.
            output.clear();
            break;
        }
    }
    if (output.empty()) {
        std::fprintf(stderr, "usage: brackenfold-mkmusic [--vag FOLDER] OUTPUT.s\n");
        return 2;
    }
    const MusicBank bank = buildMusicBank();
    const std::string text = musicBankAssembly(bank);
    if (!writeFile(output, text.data(), text.size())) return 1;
    if (!vagFolder.empty()) {
        // Synthesised again for the names only; index i matches bank.offsets because
        // buildMusicBank walks this same list in the same order.
        const std::vector<InstrumentSound> sounds = instrumentSounds();
        for (std::size_t i = 0; i < sounds.size(); ++i) {
            // The bank keeps only start offsets, so a sound ends where the next begins and the
            // last at the bank's end. The pad's 112 samples make 4 blocks, or 64 bytes, so its
            // range is 0 to 64.
            const std::size_t end = i + 1 < bank.offsets.size() ? bank.offsets[i + 1] : bank.bytes.size();
            const std::span<const std::uint8_t> blocks(bank.bytes.data() + bank.offsets[i], end - bank.offsets[i]);
            const std::vector<std::uint8_t> vag = vagFile(blocks, 44'100, sounds[i].name);
            if (!writeFile(std::filesystem::path(vagFolder) / (sounds[i].name + ".vag"), vag.data(), vag.size()))
                return 1;
        }
    }
    return 0;
}
