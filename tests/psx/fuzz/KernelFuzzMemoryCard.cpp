// libFuzzer target: opening a memory-card image file and listing, finding,
// creating and erasing files on whatever directory it holds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "brackenfold/psx/MemoryCardImage.hpp"

using brackenfold::psx::MemoryCardImage;

namespace {

void checkListing(const MemoryCardImage& card) {
    std::set<std::uint32_t> used;
    for (const auto& file : card.listFiles()) {
        if (file.name.empty() || file.name.size() > 20 || file.chain.empty() || file.chain.size() > 15 ||
            file.chain.front() != file.firstBlock || file.state != 0x51)
            __builtin_trap();
        for (std::uint32_t block : file.chain) {
            if (block < 1 || block > 15 || !used.insert(block).second) __builtin_trap();
        }
        if (!card.findFile(file.name)) __builtin_trap();
    }
}

// A folder of this process's own for the card file (and its lock file),
// removed with everything in it when the fuzzer exits.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brackenfold-fuzz-card-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The open path, through a real file.
    static const ScratchFolder scratch;
    static const std::string path = (scratch.path() / "card.mcr").string();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
        try {
            MemoryCardImage card(path);
            if (card.bytes().size() != MemoryCardImage::kImageSize) __builtin_trap();
            checkListing(card);
        } catch (const std::runtime_error&) {
        }
    }

    // The directory logic on the input as an image held in memory: the
    // input's bytes over a formatted card. One card object serves every
    // input; only its bytes are replaced.
    static const std::vector<std::uint8_t> formatted = MemoryCardImage::formattedImage();
    static MemoryCardImage card("");
    static std::vector<std::uint8_t> image;
    image = formatted;
    std::copy_n(data, std::min(size, image.size()), image.begin());
    card.bytes() = image;
    checkListing(card);
    const std::string name = size > 0 ? std::string("F") + static_cast<char>('A' + data[0] % 26) : "F";
    const std::uint32_t blocks = size > 1 ? 1 + data[1] % 15 : 1;
    const auto before = card.listFiles();
    const bool existed = card.findFile(name).has_value();
    const bool created = card.createFile(name, blocks);
    checkListing(card);
    // Creating a file adds it and leaves every other file as it was.
    const auto after = card.listFiles();
    if (after.size() != before.size() + (created ? 1 : 0)) __builtin_trap();
    for (const auto& file : before) {
        if (std::find(after.begin(), after.end(), file) == after.end()) __builtin_trap();
    }
    if (!created && !existed) {
        if (image != card.bytes()) __builtin_trap(); // a refused save changes nothing
    }
    if (created) {
        const auto file = card.findFile(name);
        if (!file || file->chain.size() != blocks) __builtin_trap();
        card.eraseFile(*file);
        checkListing(card);
    }
    return 0;
}
