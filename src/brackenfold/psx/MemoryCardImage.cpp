#include "brackenfold/psx/MemoryCardImage.hpp"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/platform/AtomicFile.hpp"
#include "brackenfold/core/Bytes.hpp"

namespace brackenfold::psx {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDirectoryFrames = 15;     // frames 1..15, one per data block
constexpr std::size_t kBrokenListFirst = 16;     // frames 16..35
constexpr std::size_t kBrokenListLast = 35;


} // namespace

void MemoryCardImage::updateFrameChecksum(std::uint8_t* frame) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < kFrameSize - 1; ++i) x ^= frame[i];
    frame[kFrameSize - 1] = x;
}

std::vector<std::uint8_t> MemoryCardImage::formattedImage() {
    std::vector<std::uint8_t> image(kImageSize, 0);
    image[0] = 'M';
    image[1] = 'C';
    updateFrameChecksum(image.data());
    for (std::size_t i = 1; i <= kDirectoryFrames; ++i) {
        std::uint8_t* f = image.data() + i * kFrameSize;
        f[0] = kStateFree;
        core::storeLe16(f + 8, kNoNextBlock);
        updateFrameChecksum(f);
    }
    for (std::size_t i = kBrokenListFirst; i <= kBrokenListLast; ++i) {
        std::uint8_t* f = image.data() + i * kFrameSize;
        core::storeLe32(f, 0xFFFFFFFF);
        updateFrameChecksum(f);
    }
    return image;
}

MemoryCardImage::MemoryCardImage(std::string path) : path_(std::move(path)), image_(kImageSize, 0) {
    if (path_.empty()) {
        image_ = formattedImage();
        return;
    }
    std::error_code ec;
    const bool exists = fs::exists(fs::path(path_), ec);
    if (ec) throw fs::filesystem_error("exists", fs::path(path_), ec);
    if (!exists) {
        image_ = formattedImage();
        save();
        return;
    }

    const std::string sizeMessage = "memory-card image must be exactly 131072 bytes: " + path_;
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw std::runtime_error(sizeMessage);
    in.read(reinterpret_cast<char*>(image_.data()), static_cast<std::streamsize>(kImageSize));
    if (static_cast<std::size_t>(in.gcount()) != kImageSize) throw std::runtime_error(sizeMessage);
    char extra = 0;
    if (in.read(&extra, 1).gcount() != 0) throw std::runtime_error(sizeMessage);
    if (image_[0] != 'M' || image_[1] != 'C')
        throw std::runtime_error("memory-card image has no MC header: " + path_);
}

void MemoryCardImage::save() {
    if (path_.empty()) return;
    const fs::path target(path_);
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw fs::filesystem_error("create_directories", parent, ec);
    }
    try {
        platform::replaceFileAtomically(target, image_);
    } catch (const core::Error&) {
        throw std::runtime_error("unable to write memory-card image: " + path_);
    }
}

std::vector<MemoryCardFileInfo> MemoryCardImage::listFiles() const {
    std::vector<MemoryCardFileInfo> files;
    std::array<bool, kBlockCount> visited{};
    for (std::uint32_t i = 1; i <= kDirectoryFrames; ++i) {
        const std::uint8_t* first = frame(i);
        if (first[0] != kStateFirst || visited[i]) continue;

        MemoryCardFileInfo info;
        const char* name = reinterpret_cast<const char*>(first + 10);
        info.name.assign(name, strnlen(name, kNameLength));
        info.size = core::loadLe32(first + 4);
        info.firstBlock = i;
        info.state = first[0];

        bool broken = false;
        std::uint32_t block = i;
        for (;;) {
            if (block == 0 || block >= kBlockCount || visited[block] || info.chain.size() >= kDirectoryFrames) {
                broken = true;
                break;
            }
            visited[block] = true;
            info.chain.push_back(block);
            const std::uint16_t next = core::loadLe16(frame(block) + 8);
            if (next == kNoNextBlock) break;
            block = static_cast<std::uint32_t>(next) + 1;
        }
        if (broken || info.name.empty()) continue;
        files.push_back(std::move(info));
    }
    return files;
}

std::optional<MemoryCardFileInfo> MemoryCardImage::findFile(std::string_view name) const {
    for (auto& file : listFiles()) {
        if (file.name == name) return std::move(file);
    }
    return std::nullopt;
}

bool MemoryCardImage::createFile(std::string_view name, std::uint32_t blocks) {
    // A zero byte would end the stored name early and the file could not be found again.
    if (name.empty() || name.size() > kNameLength || name.find('\0') != std::string_view::npos) return false;
    if (blocks < 1 || blocks > kDirectoryFrames) return false;
    if (findFile(name)) return false;

    std::vector<std::uint32_t> chosen;
    for (std::uint32_t b = 1; b <= kDirectoryFrames && chosen.size() < blocks; ++b) {
        if (frame(b)[0] == kStateFree) chosen.push_back(b);
    }
    if (chosen.size() < blocks) return false;

    for (std::size_t j = 0; j < chosen.size(); ++j) {
        std::uint8_t* f = frame(chosen[j]);
        std::memset(f, 0, kFrameSize);
        if (j == 0) f[0] = kStateFirst;
        else if (j + 1 == chosen.size()) f[0] = kStateLast;
        else f[0] = kStateMiddle;
        core::storeLe32(f + 4, blocks * static_cast<std::uint32_t>(kBlockSize));
        core::storeLe16(f + 8, j + 1 < chosen.size() ? static_cast<std::uint16_t>(chosen[j + 1] - 1) : kNoNextBlock);
        if (j == 0) std::memcpy(f + 10, name.data(), name.size());
        updateFrameChecksum(f);
    }
    save();
    return true;
}

void MemoryCardImage::eraseFile(const MemoryCardFileInfo& file) {
    for (std::uint32_t block : file.chain) {
        if (block == 0 || block > kDirectoryFrames) continue;
        std::uint8_t* f = frame(block);
        std::memset(f, 0, kFrameSize);
        f[0] = kStateFree;
        core::storeLe16(f + 8, kNoNextBlock);
        updateFrameChecksum(f);
    }
    save();
}

} // namespace brackenfold::psx
