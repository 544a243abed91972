#pragma once

// One 131,072-byte memory card held in memory and bound to a host file: its
// 1,024 sectors of 128 bytes in order, no header of its own. Opened and
// validated (size and "MC" only), formatted when the file does not exist yet,
// and rewritten whole through a one-step replace after every change, so the
// file on disk is always either the old image or the new one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brackenfold/platform/FileLock.hpp"

namespace brackenfold::psx {

// One file found on the card.
struct MemoryCardFileInfo {
    std::string name;
    std::uint32_t size = 0;       // bytes 4..7 of the first directory frame
    std::uint32_t firstBlock = 0; // 1..15
    std::vector<std::uint32_t> chain; // block numbers in file order, the first included
    std::uint8_t state = 0;       // the first frame's state byte (0x51)

    bool operator==(const MemoryCardFileInfo&) const = default;
};

class MemoryCardImage {
public:
    static constexpr std::size_t kImageSize = 131072;
    static constexpr std::size_t kBlockSize = 8192;
    static constexpr std::size_t kBlockCount = 16;
    static constexpr std::size_t kFrameSize = 128;
    static constexpr std::size_t kSectorCount = 1024;
    static constexpr std::size_t kNameLength = 20;

    static constexpr std::uint8_t kStateFree = 0xA0;
    static constexpr std::uint8_t kStateFirst = 0x51;
    static constexpr std::uint8_t kStateMiddle = 0x52;
    static constexpr std::uint8_t kStateLast = 0x53;
    static constexpr std::uint16_t kNoNextBlock = 0xFFFF;

    // Opens the image at path: validates an existing file, formats and saves a
    // missing one, formats in memory only for an empty path. Throws
    // std::runtime_error naming the card on a file that cannot be used: a
    // folder, unreadable (with the system's reason), not a regular file, the
    // wrong size, no header, read-only ("memory card is
    // read-only: <path>"), held by another copy of the program (through any
    // of its names), or in a place where no save could be written (the
    // system's reason follows the path). A card bound to a path holds
    // advisory locks ("<card>.lock" beside the file, and the card file
    // itself) for the object's life.
    explicit MemoryCardImage(std::string path);

    const std::string& path() const { return path_; }

    // The raw image; callers that change it call save() afterwards.
    std::vector<std::uint8_t>& bytes() { return image_; }
    const std::vector<std::uint8_t>& bytes() const { return image_; }

    // Writes the whole image to the path (nothing for an empty path): to the
    // file a symbolic link named when the card was opened, keeping the old
    // file's permission bits; whatever holds that name now (a link put there
    // during the run included) is replaced, never followed. A card that has
    // become read-only is refused.
    void save();

    std::vector<MemoryCardFileInfo> listFiles() const;
    std::optional<MemoryCardFileInfo> findFile(std::string_view name) const;
    // Allocates the first free blocks for a new file, describes it in the
    // directory and saves. False (nothing changed) for a bad name, a bad block
    // count, an existing name or too few free blocks.
    bool createFile(std::string_view name, std::uint32_t blocks);
    // Frees every block of the file's chain and saves.
    void eraseFile(const MemoryCardFileInfo& file);

    // The lock file of a card at path: "<card>.lock" beside the file the path
    // finally names. Throws std::runtime_error for a loop of links.
    static std::filesystem::path lockFileFor(const std::string& path);

    // The formatted layout of an empty card.
    static std::vector<std::uint8_t> formattedImage();
    // Stores the XOR of bytes 0..126 of a frame of the directory block in byte 127.
    static void updateFrameChecksum(std::uint8_t* frame);

private:
    void createParentFolders() const;
    void lockForThisRun(bool cardExists);
    void relockCardFile();
    // Blocks that some chain reaches, whatever their own frame says.
    std::array<bool, kBlockCount> blocksReachedByChains() const;

    std::uint8_t* frame(std::size_t index) { return image_.data() + index * kFrameSize; }
    const std::uint8_t* frame(std::size_t index) const { return image_.data() + index * kFrameSize; }

    std::string path_;
    std::filesystem::path file_; // what the path named at the open, links followed
    std::vector<std::uint8_t> image_;
    std::optional<platform::FileLock> lock_;     // "<card>.lock"
    std::optional<platform::FileLock> cardLock_; // the card file itself
};

} // namespace brackenfold::psx
