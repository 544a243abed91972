// The kernel's memory-card file calls: files of the device "bu" on the first
// card, listing and erasing them, and raw 128-byte sector access, all working
// directly on the MemoryCardImage. Every change is saved at once; a save that
// fails is the guest's failed card write, never the end of the run.

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "brackenfold/psx/BiosKernel.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::psx {

namespace {

using bios_detail::returnWithValue;

// The v0 of a failed open, seek, transfer, close or erase. The presence, listing and sector calls
// answer 0 instead.
constexpr std::uint32_t kFail = 0xFFFFFFFF;
// Only the first port has a card here: port 0x00 passes the test and port 0x10 is refused as if no
// card were inserted.
constexpr std::uint32_t kSecondPortBit = 0x10;
constexpr std::uint32_t kMaxGuestNameBytes = 255;
constexpr std::uint32_t kDirectoryEntrySize = 40;

// The block starts right behind the last table stub (0x800027FC + 4) and its 80 bytes end exactly
// where the name begins, so moving or growing one of these means moving its neighbours.
constexpr std::uint32_t kDeviceBlock = 0x80002800;
constexpr std::uint32_t kDeviceBlockSize = 80;
constexpr std::uint32_t kDeviceName = 0x80002850;
constexpr std::uint32_t kDeviceDescription = 0x80002858;
constexpr std::uint32_t kDeviceTablePointer = 0x80000150;
constexpr std::uint32_t kDeviceTableSize = 0x80000154;

enum Reg : unsigned { A0 = 4, A1 = 5, A2 = 6 };

// A zero-terminated guest name of at most 255 bytes; nullopt on a fault.
std::optional<std::string> readGuestName(R3000Cpu& cpu, std::uint32_t address) {
    std::string name;
    // The index runs from 0 to 255, which leaves room for 255 characters and the terminator. A
    // name that has not ended by then gives the same nullopt as a fault, and the callers answer
    // MemoryFault for both.
    for (std::uint32_t i = 0; i <= kMaxGuestNameBytes; ++i) {
        std::uint8_t c = 0;
        if (!cpu.read8(address + i, &c)) return std::nullopt;
        if (c == 0) return name;
        name.push_back(static_cast<char>(c));
    }
    return std::nullopt; // 256 bytes without an end
}

// Maps a position in the file to a byte of the card image. The upper bits pick the link of the
// chain, the low 13 bits the byte in that 8192-byte block: with a chain of 3, 7, position 0x2005
// is byte 5 of block 7. The index is not checked here, so callers must keep the position below the
// chain's capacity.
std::size_t imageOffset(const MemoryCardFileInfo& file, std::uint32_t position) {
    return file.chain[position >> 13] * MemoryCardImage::kBlockSize + (position & 0x1FFF);
}

// Builds the 40-byte record the listing calls hand to the guest. The name takes bytes 0 to 19,
// padded with zeros, so a name of 20 bytes has no terminator. Bytes 28 to 31 and 36 to 39 stay
// zero.
std::array<std::uint8_t, kDirectoryEntrySize> directoryEntry(const MemoryCardFileInfo& file) {
    std::array<std::uint8_t, kDirectoryEntrySize> e{};
    std::memcpy(e.data(), file.name.data(), std::min<std::size_t>(file.name.size(), 20));
    // Stores the value low byte first whatever the host's byte order: a size of 0x2000 becomes 00
    // 20 00 00.
    auto put = [&e](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) e[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(20, file.state);
    put(24, file.size);
    put(32, file.firstBlock);
    return e;
}

} // namespace

std::optional<std::string> parseMemoryCardPath(std::string_view path) {
    const std::size_t colon = path.find(':');
    if (colon == std::string_view::npos) return std::string(path);
    // "bu00:SAVE" yields "SAVE" and "bu10:SAVE" yields nullopt. Only the first colon separates, so
    // a later one stays part of the name.
    if (path.substr(0, colon) != "bu00") return std::nullopt;
    return std::string(path.substr(colon + 1));
}

bool memoryCardNameMatches(std::string_view name, std::string_view pattern) {
    // Only the first star is a wildcard; a second one is a literal byte of the suffix.
    const std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return name == pattern;
    const std::string_view prefix = pattern.substr(0, star);
    const std::string_view suffix = pattern.substr(star + 1);
    // The length test comes first because it keeps prefix and suffix from sharing bytes ("AB*BC"
    // does not match "ABC", 3 < 4) and keeps the subtraction below from wrapping.
    return name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
           name.substr(name.size() - suffix.size()) == suffix;
}

// Writes the device's description into guest memory once, on the first card call. The flag is set
// only after the last write succeeded, so a fault halfway makes the next card call start again
// from the beginning.
bool BiosKernel::installCardDevice(R3000Cpu& cpu) {
    if (cardDeviceInstalled) return true;
    auto writeString = [&cpu](std::uint32_t at, std::string_view s) {
        // Runs one step past the text to write the terminating zero: "bu" takes three bytes.
        for (std::size_t i = 0; i <= s.size(); ++i) {
            if (!cpu.write8(at + static_cast<std::uint32_t>(i), i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0))
                return false;
        }
        return true;
    };
    if (!writeString(kDeviceName, "bu") || !writeString(kDeviceDescription, "MEMORY CARD")) return false;
    for (std::uint32_t i = 0; i < kDeviceBlockSize; ++i) {
        if (!cpu.write8(kDeviceBlock + i, 0)) return false;
    }
    // Sets the first four words; the other 64 bytes keep the zeros written above. The table
    // pointer and size follow the block, so the guest's table does not point at a block that was
    // only partly filled.
    if (!cpu.write32(kDeviceBlock + 0, kDeviceName) || !cpu.write32(kDeviceBlock + 4, 1) ||
        !cpu.write32(kDeviceBlock + 8, 128) || !cpu.write32(kDeviceBlock + 12, kDeviceDescription) ||
        !cpu.write32(kDeviceTablePointer, kDeviceBlock) || !cpu.write32(kDeviceTableSize, kDeviceBlockSize))
        return false;
    cardDeviceInstalled = 1;
    return true;
}

std::optional<BiosCallStatus> BiosKernel::handleMemoryCardCall(R3000Cpu& cpu, std::uint32_t table,
                                                              std::uint32_t function) {
    using Handler = BiosCallStatus (BiosKernel::*)(R3000Cpu&);
    Handler handler = nullptr;
    // These three calls have no handler of their own: the pointer stays null and they are answered
    // at the end of this method.
    const bool presenceQuery =
        (table == 0xA0 && (function == 0xAB || function == 0xAC)) || (table == 0xB0 && function == 0x50);
    if (!presenceQuery) {
        if (table != 0xB0) return std::nullopt;
        switch (function) {
        case 0x32: handler = &BiosKernel::cardOpen; break;
        case 0x33: handler = &BiosKernel::cardSeek; break;
        case 0x34: handler = &BiosKernel::cardRead; break;
        case 0x35: handler = &BiosKernel::cardWrite; break;
        case 0x36: handler = &BiosKernel::cardClose; break;
        case 0x42: handler = &BiosKernel::cardFirstFile; break;
        case 0x43: handler = &BiosKernel::cardNextFile; break;
        case 0x45: handler = &BiosKernel::cardErase; break;
        case 0x4E: handler = &BiosKernel::cardSectorWrite; break;
        case 0x4F: handler = &BiosKernel::cardSectorRead; break;
        default: return std::nullopt;
        }
    }

    // Calls that are not card calls have already left with nullopt, so they do not cause these
    // guest writes. When the installation faults, the requested call has not been started.
    if (!installCardDevice(cpu)) return BiosCallStatus::MemoryFault;
    if (handler != nullptr) return (this->*handler)(cpu);

    const bool present = memoryCard != nullptr && (cpu.registers().gpr[A0] & kSecondPortBit) == 0;
    // The two A0 queries report through an event as well as v0; B0 0x50 answers in v0 alone.
    if (table == 0xA0) deliverEvent(kCardEventClassFile, present ? kCardEventSpecDone : kCardEventSpecError);
    returnWithValue(cpu, present ? 1 : 0);
    return BiosCallStatus::Handled;
}

template <typename Change>
bool BiosKernel::saveCardChange(Change&& change) {
    // True means only that nothing was thrown. A change with a result of its own must pass it out
    // separately, as cardOpen does with its created flag.
    try {
        change();
        return true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        ++cardWriteFailures;
        if (cardWriteFailureSink) cardWriteFailureSink(error.what());
        return false;
    }
}

BiosFileDescriptor* BiosKernel::openDescriptor(std::uint32_t number) {
    // Valid numbers are 2 to 17. The range is tested before the subtraction, since 0 or 1 would
    // wrap to a huge index.
    if (number < kBiosFirstDescriptor || number >= kBiosFirstDescriptor + kBiosFileDescriptorCount) return nullptr;
    BiosFileDescriptor& d = fileDescriptors[number - kBiosFirstDescriptor];
    return d.open ? &d : nullptr;
}

BiosCallStatus BiosKernel::cardOpen(R3000Cpu& cpu) {
    const std::uint32_t mode = cpu.registers().gpr[A1];
    const auto guestName = readGuestName(cpu, cpu.registers().gpr[A0]);
    if (!guestName) return BiosCallStatus::MemoryFault;
    const auto name = parseMemoryCardPath(*guestName);
    std::uint32_t result = kFail;
    if (memoryCard != nullptr && name) {
        bool exists = memoryCard->findFile(*name).has_value();
        // Bit 0x200 asks for a missing file to be created, and the upper half of the mode is its
        // length in blocks: 0x00020200 asks for two blocks, while plain 0x200 has an empty upper
        // half and gets one.
        if (!exists && (mode & 0x200) != 0) {
            const std::uint32_t blocks = mode < 0x10000 ? 1 : mode >> 16;
            // A new file that could not be saved is not opened: the guest
            // sees its save fail at once.
            bool created = false;
            exists = saveCardChange([&] { created = memoryCard->createFile(*name, blocks); }) && created;
        }
        if (exists) {
            // Takes the lowest free slot, so the first open yields descriptor 2. The result stays
            // -1 when all 16 are taken. The same name may be open in several slots, each with its
            // own offset.
            for (std::uint32_t slot = 0; slot < kBiosFileDescriptorCount; ++slot) {
                BiosFileDescriptor& d = fileDescriptors[slot];
                if (d.open) continue;
                d = BiosFileDescriptor{*name, 0, 1};
                result = slot + kBiosFirstDescriptor;
                break;
            }
        }
    }
    returnWithValue(cpu, result);
    return BiosCallStatus::Handled;
}

BiosCallStatus BiosKernel::cardSeek(R3000Cpu& cpu) {
    const CpuRegisterBlock& r = cpu.registers();
    // The distance is signed: 0xFFFFFF80 moves back by 128.
    const std::int64_t delta = static_cast<std::int32_t>(r.gpr[A1]);
    const std::uint32_t origin = r.gpr[A2];
    std::uint32_t result = kFail;
    BiosFileDescriptor* d = openDescriptor(r.gpr[A0]);
    if (d != nullptr && memoryCard != nullptr && origin <= 2) {
        if (const auto file = memoryCard->findFile(d->name)) {
            // Origin 0 counts from the start, 1 from the current offset, 2 from the file's size:
            // size 8192 with origin 2 and distance -128 gives 8064. The sum is 64 bits wide so
            // that a result below zero or above 32 bits is refused and does not wrap. A position
            // past the end is accepted.
            const std::int64_t base = origin == 0 ? 0 : origin == 1 ? d->offset : file->size;
            const std::int64_t position = base + delta;
            if (position >= 0 && position <= 0xFFFFFFFFll) {
                d->offset = static_cast<std::uint32_t>(position);
                result = d->offset;
            }
        }
    }
    returnWithValue(cpu, result);
    return BiosCallStatus::Handled;
}

template <typename Move>
BiosCallStatus BiosKernel::cardTransfer(R3000Cpu& cpu, Move&& moveBytes) {
    BiosFileDescriptor* d = openDescriptor(cpu.registers().gpr[A0]);
    // A descriptor holds only the name, so the file's size and chain are looked up anew for each
    // transfer. If the file was erased meanwhile, the lookup finds nothing and the guest gets the
    // error answer.
    const auto file = d != nullptr && memoryCard != nullptr ? memoryCard->findFile(d->name) : std::nullopt;
    if (!file) {
        deliverEvent(kCardEventClassFile, kCardEventSpecError);
        returnWithValue(cpu, kFail);
        return BiosCallStatus::Handled;
    }
    // The move returns only a byte count, so a failed save is recognised by saveCardChange having
    // raised this counter in between.
    const std::uint64_t failuresBefore = cardWriteFailures;
    const std::optional<std::uint64_t> n = moveBytes(*d, *file);
    if (!n) return BiosCallStatus::MemoryFault;
    if (cardWriteFailures != failuresBefore) { // the move's save failed
        deliverEvent(kCardEventClassFile, kCardEventSpecError);
        returnWithValue(cpu, kFail);
        return BiosCallStatus::Handled;
    }
    // The count is at most the guest's 32-bit length, so the cast loses nothing. On success v0 is
    // 0, however many bytes moved.
    d->offset += static_cast<std::uint32_t>(*n);
    deliverEvent(kCardEventClassFile, kCardEventSpecDone);
    returnWithValue(cpu, 0);
    return BiosCallStatus::Handled;
}

BiosCallStatus BiosKernel::cardRead(R3000Cpu& cpu) {
    const std::uint32_t destination = cpu.registers().gpr[A1];
    const std::uint32_t length = cpu.registers().gpr[A2];
    return cardTransfer(cpu, [&](const BiosFileDescriptor& d,
                                 const MemoryCardFileInfo& file) -> std::optional<std::uint64_t> {
        // Reading stops at the recorded size or the end of the chain, whichever comes first. With
        // an end of 8192, offset 8000 and length 256 give 192 bytes; an offset at or past the end
        // gives none and still counts as done.
        const std::uint64_t end =
            std::min<std::uint64_t>(file.size, file.chain.size() * MemoryCardImage::kBlockSize);
        const std::uint64_t n = d.offset < end ? std::min<std::uint64_t>(end - d.offset, length) : 0;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
        const auto& image = memoryCard->bytes();
        // Each byte is mapped separately because consecutive blocks of a chain need not be
        // neighbours in the image.
        for (std::uint32_t i = 0; i < n; ++i) bytes[i] = image[imageOffset(file, d.offset + i)];
        if (!cpu.writeBlock(destination, bytes)) return std::nullopt;
        return n;
    });
}

BiosCallStatus BiosKernel::cardWrite(R3000Cpu& cpu) {
    const std::uint32_t source = cpu.registers().gpr[A1];
    const std::uint32_t length = cpu.registers().gpr[A2];
    return cardTransfer(cpu, [&](const BiosFileDescriptor& d,
                                 const MemoryCardFileInfo& file) -> std::optional<std::uint64_t> {
        // The limit is the room in the chain, not the recorded size, and a write does not add
        // blocks: in a one-block file, offset 8064 and length 256 keep 128 bytes.
        const std::uint64_t capacity = file.chain.size() * MemoryCardImage::kBlockSize;
        const std::uint64_t n = d.offset < capacity ? std::min<std::uint64_t>(capacity - d.offset, length) : 0;
        // The whole source range must be readable, also past what fits; only
        // the first n bytes are kept.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < length; ++i) {
            std::uint8_t c = 0;
            if (!cpu.read8(source + static_cast<std::uint32_t>(i), &c)) return std::nullopt;
            if (i < n) bytes[static_cast<std::size_t>(i)] = c;
        }
        // Inside the chain the image is saved even for an empty write; past
        // its end nothing is written or saved.
        if (d.offset < capacity) {
            // The image is touched only after the whole source was read, so a guest fault leaves
            // the card unchanged.
            auto& image = memoryCard->bytes();
            for (std::uint32_t i = 0; i < n; ++i) image[imageOffset(file, d.offset + i)] = bytes[i];
            // The result can be ignored here, because cardTransfer compares the failure counter.
            saveCardChange([&] { memoryCard->save(); });
        }
        return n;
    });
}

BiosCallStatus BiosKernel::cardClose(R3000Cpu& cpu) {
    const std::uint32_t number = cpu.registers().gpr[A0];
    std::uint32_t result = kFail;
    // Each number in range succeeds, even if its slot was not open. Nothing is saved, since
    // cardWrite has already done so.
    if (number >= kBiosFirstDescriptor && number < kBiosFirstDescriptor + kBiosFileDescriptorCount) {
        fileDescriptors[number - kBiosFirstDescriptor] = BiosFileDescriptor{};
        result = 0;
    }
    returnWithValue(cpu, result);
    return BiosCallStatus::Handled;
}

BiosCallStatus BiosKernel::cardFirstFile(R3000Cpu& cpu) {
    const std::uint32_t entryAddress = cpu.registers().gpr[A1];
    // The old listing goes before the pattern is read, so after a fault there cardNextFile finds
    // nothing. The new listing is a snapshot that later changes to the card do not alter.
    directoryListing.clear();
    listingCursor = 0;
    const auto guestPattern = readGuestName(cpu, cpu.registers().gpr[A0]);
    if (!guestPattern) return BiosCallStatus::MemoryFault;
    const auto pattern = parseMemoryCardPath(*guestPattern);
    if (memoryCard != nullptr && pattern) {
        for (auto& file : memoryCard->listFiles()) {
            if (memoryCardNameMatches(file.name, *pattern)) directoryListing.push_back(std::move(file));
        }
    }
    // No match, no card and a foreign device all give 0 with the sector class's done event; a
    // match delivers no event.
    if (directoryListing.empty()) {
        deliverEvent(kCardEventClassSector, kCardEventSpecDone);
        returnWithValue(cpu, 0);
        return BiosCallStatus::Handled;
    }
    if (!cpu.writeBlock(entryAddress, directoryEntry(directoryListing.front())))
        return BiosCallStatus::MemoryFault;
    // The cursor is the index of the next entry to hand out: with three matches it goes 1, 2, 3,
    // and from then on cardNextFile answers 0.
    listingCursor = 1;
    returnWithValue(cpu, entryAddress);
    return BiosCallStatus::Handled;
}

BiosCallStatus BiosKernel::cardNextFile(R3000Cpu& cpu) {
    // The entry address is in a0 here, but in a1 for cardFirstFile.
    const std::uint32_t entryAddress = cpu.registers().gpr[A0];
    if (listingCursor >= directoryListing.size()) {
        returnWithValue(cpu, 0);
        return BiosCallStatus::Handled;
    }
    if (!cpu.writeBlock(entryAddress, directoryEntry(directoryListing[listingCursor])))
        return BiosCallStatus::MemoryFault;
    // Advances only after the entry was written, so one whose write faulted is not skipped.
    ++listingCursor;
    returnWithValue(cpu, entryAddress);
    return BiosCallStatus::Handled;
}

BiosCallStatus BiosKernel::cardErase(R3000Cpu& cpu) {
    const auto guestName = readGuestName(cpu, cpu.registers().gpr[A0]);
    if (!guestName) return BiosCallStatus::MemoryFault;
    const auto name = parseMemoryCardPath(*guestName);
    const auto file = memoryCard != nullptr && name ? memoryCard->findFile(*name) : std::nullopt;
    // A missing file stops before the save, so it gives the error event without counting as a
    // failed card write.
    const bool done = file && saveCardChange([&] { memoryCard->eraseFile(*file); });
    deliverEvent(kCardEventClassFile, done ? kCardEventSpecDone : kCardEventSpecError);
    returnWithValue(cpu, done ? 1 : kFail);
    return BiosCallStatus::Handled;
}

BiosCallStatus BiosKernel::cardSectorWrite(R3000Cpu& cpu) {
    const CpuRegisterBlock& r = cpu.registers();
    const std::uint32_t port = r.gpr[A0];
    const std::uint32_t sector = r.gpr[A1];
    const std::uint32_t source = r.gpr[A2];
    bool done = false;
    if (memoryCard != nullptr && (port & kSecondPortBit) == 0) {
        std::array<std::uint8_t, MemoryCardImage::kFrameSize> bytes{};
        // Collected in a local buffer first, so a fault partway leaves the image unchanged. It
        // also comes before the sector check: an unreadable source is a fault even when the sector
        // number is out of range.
        for (std::uint32_t i = 0; i < bytes.size(); ++i) {
            if (!cpu.read8(source + i, &bytes[i])) return BiosCallStatus::MemoryFault;
        }
        if (sector < MemoryCardImage::kSectorCount) {
            // Sector 3 covers image bytes 384 to 511.
            std::copy(bytes.begin(), bytes.end(), memoryCard->bytes().begin() + sector * MemoryCardImage::kFrameSize);
            done = saveCardChange([&] { memoryCard->save(); });
        }
    }
    deliverEvent(kCardEventClassSector, done ? kCardEventSpecDone : kCardEventSpecError);
    returnWithValue(cpu, done ? 1 : 0);
    return BiosCallStatus::Handled;
}

BiosCallStatus BiosKernel::cardSectorRead(R3000Cpu& cpu) {
    const CpuRegisterBlock& r = cpu.registers();
    const std::uint32_t port = r.gpr[A0];
    const std::uint32_t sector = r.gpr[A1];
    const std::uint32_t destination = r.gpr[A2];
    bool done = false;
    // Here the sector is checked before guest memory is touched, so a bad number gives the error
    // event and 0 without a possible fault.
    if (memoryCard != nullptr && (port & kSecondPortBit) == 0 && sector < MemoryCardImage::kSectorCount) {
        const auto begin = memoryCard->bytes().begin() + sector * MemoryCardImage::kFrameSize;
        const std::vector<std::uint8_t> bytes(begin, begin + MemoryCardImage::kFrameSize);
        if (!cpu.writeBlock(destination, bytes)) return BiosCallStatus::MemoryFault;
        done = true;
    }
    deliverEvent(kCardEventClassSector, done ? kCardEventSpecDone : kCardEventSpecError);
    returnWithValue(cpu, done ? 1 : 0);
    return BiosCallStatus::Handled;
}

} // namespace brackenfold::psx
