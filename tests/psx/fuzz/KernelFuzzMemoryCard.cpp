// libFuzzer target: opening a memory-card image file and listing, finding,
// creating and erasing files on whatever directory it holds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The open path, through a real file.
    static const std::string path = "/tmp/brackenfold-fuzz-card-" + std::to_string(::getpid()) + ".mcr";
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

    // The directory logic on the input as an image held in memory.
    MemoryCardImage card("");
    for (std::size_t i = 0; i < size && i < MemoryCardImage::kImageSize; ++i) card.bytes()[i] = data[i];
    checkListing(card);
    const std::string name = size > 0 ? std::string("F") + static_cast<char>('A' + data[0] % 26) : "F";
    const std::uint32_t blocks = size > 1 ? 1 + data[1] % 15 : 1;
    const bool created = card.createFile(name, blocks);
    checkListing(card);
    if (created) {
        const auto file = card.findFile(name);
        if (!file || file->chain.size() != blocks) __builtin_trap();
        card.eraseFile(*file);
        checkListing(card);
    }
    return 0;
}
