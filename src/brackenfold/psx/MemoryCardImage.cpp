#include "brackenfold/psx/MemoryCardImage.hpp"

#include <array>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/core/Bytes.hpp"
#include "brackenfold/core/RegularFile.hpp"
#include "brackenfold/platform/AtomicFile.hpp"
#include "brackenfold/platform/FileLock.hpp"
#include "brackenfold/platform/WriteCheck.hpp"

namespace brackenfold::psx {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDirectoryFrames = 15;     // frames 1..15, one per data block
constexpr std::size_t kBrokenListFirst = 16;     // frames 16..35
constexpr std::size_t kBrokenListLast = 35;

// The file a card's path finally names (links followed).
fs::path finalFileOf(const std::string& path) {
    try {
        return platform::resolveFinalLink(path);
    } catch (const core::Error& error) {
        throw std::runtime_error(std::string(error.what()));
    }
}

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
    if (ec) throw std::runtime_error("memory-card image cannot be read: " + path_ + ": " + ec.message());
    // A card reached through links is written where they point when the run
    // starts; whatever is put at that name later is replaced, not followed.
    file_ = finalFileOf(path_);

    if (exists) {
        // Examined through the open file: a FIFO or a device is refused
        // before anything is read from it.
        const core::FileReadResult read = core::readRegularFile(path_, kImageSize);
        if (read.status == core::FileReadStatus::NotRegular)
            throw std::runtime_error("memory-card image is not a regular file: " + path_);
        if (read.status == core::FileReadStatus::Directory)
            throw std::runtime_error("memory-card image is a folder: " + path_);
        if (read.status == core::FileReadStatus::CannotOpen || read.status == core::FileReadStatus::ReadError)
            throw std::runtime_error("memory-card image cannot be read: " + path_ + ": " + std::strerror(read.error));
        if (read.status != core::FileReadStatus::Ok || read.bytes.size() != kImageSize)
            throw std::runtime_error("memory-card image must be exactly 131072 bytes: " + path_);
        std::memcpy(image_.data(), read.bytes.data(), kImageSize);
        if (image_[0] != 'M' || image_[1] != 'C')
            throw std::runtime_error("memory-card image has no MC header: " + path_);
        if (platform::isReadOnlyFile(path_)) throw std::runtime_error("memory card is read-only: " + path_);
    } else {
        createParentFolders();
    }
    lockForThisRun(exists);
    if (!exists) {
        image_ = formattedImage();
        save();
        return;
    }
    // A card the run cannot save to would otherwise end the run at the
    // game's first save: find out now, with the system's reason.
    if (const auto problem = platform::checkFolderTakesFile(file_.parent_path(), kImageSize))
        throw std::runtime_error("unable to write memory-card image: " + path_ + ": " + *problem);
}

std::filesystem::path MemoryCardImage::lockFileFor(const std::string& path) {
    fs::path lockFile = finalFileOf(path);
    lockFile += ".lock";
    return lockFile;
}

void MemoryCardImage::createParentFolders() const {
    // The folder of the file a link named at the start: that is where the
    // card is written.
    const fs::path parent = file_.parent_path();
    if (parent.empty()) return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    // At the start or during play (the folder gone or taken by a file): the
    // message names the card, the folder and the system's reason.
    if (ec)
        throw std::runtime_error("unable to write memory-card image: " + path_ + ": unable to create folder " +
                                 parent.string() + ": " + ec.message());
}

void MemoryCardImage::lockForThisRun(bool cardExists) {
    // The lock file sits beside the file the path finally names, so two
    // copies that reach one card through different links still meet. A
    // hard link is another name of the same file: the card file itself is
    // locked too (and again after every save, which puts a new file in the
    // old one's place).
    fs::path lockFile = file_;
    lockFile += ".lock";
    const std::string busy = "memory card is in use by another copy of the program: " + path_;
    try {
        if (platform::FileLock::tryLock(lockFile, lock_) == platform::FileLock::Result::Busy)
            throw std::runtime_error(busy);
        if (cardExists && platform::FileLock::tryLockFile(file_, cardLock_) == platform::FileLock::Result::Busy) {
            lock_.reset();
            throw std::runtime_error(busy);
        }
        // Nobody else writes this card now: temporaries of a writer that died
        // mid-save are only litter.
        platform::removeStaleTemporaries(file_);
    } catch (const core::Error& error) {
        throw std::runtime_error(std::string(error.what()));
    }
}

void MemoryCardImage::save() {
    if (path_.empty()) return;
    createParentFolders();
    // Only the card itself can have been made read-only; a link put in its
    // place is replaced like anything else there.
    struct stat held {};
    if (::lstat(file_.c_str(), &held) == 0 && S_ISREG(held.st_mode) && platform::isReadOnlyFile(file_))
        throw std::runtime_error("memory card is read-only: " + path_);
    try {
        platform::replaceUserFileAtomically(file_, image_);
    } catch (const core::Error& error) {
        throw std::runtime_error("unable to write memory-card image: " + path_ + ": " + error.what());
    }
    relockCardFile();
}

void MemoryCardImage::relockCardFile() {
    // The saved image is a new file: lock it before letting go of the old
    // one. Should another copy have taken it in the moment between, the old
    // lock stays (the lock file still keeps that copy from saving here).
    std::optional<platform::FileLock> fresh;
    try {
        if (platform::FileLock::tryLockFile(file_, fresh) == platform::FileLock::Result::Locked)
            cardLock_ = std::move(fresh);
    } catch (const std::exception&) {
        // The file vanished or cannot be opened: the next save puts it back.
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

std::array<bool, MemoryCardImage::kBlockCount> MemoryCardImage::blocksReachedByChains() const {
    // Every chain that starts at a frame in use (a first, middle or last
    // block, whether or not the listing accepts its file) is followed to its
    // end, through frames of any state.
    std::array<bool, kBlockCount> reached{};
    for (std::uint32_t i = 1; i <= kDirectoryFrames; ++i) {
        if (frame(i)[0] == kStateFree) continue;
        std::array<bool, kBlockCount> onThisChain{};
        std::uint32_t block = i;
        while (block >= 1 && block <= kDirectoryFrames && !onThisChain[block]) {
            onThisChain[block] = true;
            reached[block] = true;
            const std::uint16_t next = core::loadLe16(frame(block) + 8);
            if (next == kNoNextBlock) break;
            block = static_cast<std::uint32_t>(next) + 1;
        }
    }
    return reached;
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

    // A frame marked free may still lie on another file's chain (a card left
    // inconsistent by another program or a crash): taking it would splice the
    // new save into that file. Only blocks that no chain reaches are free.
    const std::array<bool, kBlockCount> reached = blocksReachedByChains();
    std::vector<std::uint32_t> chosen;
    for (std::uint32_t b = 1; b <= kDirectoryFrames && chosen.size() < blocks; ++b) {
        if (frame(b)[0] == kStateFree && !reached[b]) chosen.push_back(b);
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
