/*
 * Turns a payload into one byte image with a header, checks and decodes such an image, and moves
 * it to and from disk. writeQuickSave hands the image from buildQuickSave to the atomic file
 * helper; readQuickSave fetches the bytes and leaves their checking to parseQuickSave. Builder and
 * parser share the offsets 8, 12, 44, 68, 76 and 108, mostly as plain numbers, so a layout change
 * must be made in both. No state is kept between calls.
 */
#include "brackenfold/session/QuickSave.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <system_error>

#include "brackenfold/core/Bytes.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/core/RegularFile.hpp"
#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/platform/AtomicFile.hpp"

namespace brackenfold::app {

namespace {

constexpr char kMagic[8] = {'Q', 'O', 'R', 'V', 'S', 'A', 'V', 'E'};

// Reads the low half first, matching the two stores at 68 and 72 in buildQuickSave. Each half is
// widened before the shift, since shifting a 32-bit value by 32 is undefined. The caller must have
// checked that eight bytes exist at the offset.
std::uint64_t u64At(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(core::loadLe32(b, at)) | (static_cast<std::uint64_t>(core::loadLe32(b, at + 4)) << 32);
}

} // namespace

std::filesystem::path defaultQuickSavePath(const std::filesystem::path& savesFolder) {
    return savesFolder / "quick-save.qvrs";
}

std::filesystem::path timestampedQuickSavePath(const std::filesystem::path& savesFolder,
                                               std::chrono::system_clock::time_point now) {
    using Units = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    // Works in ticks of 100 ns, so 10'000'000 make a second and 10'000 a millisecond.
    const std::int64_t units = std::chrono::duration_cast<Units>(now.time_since_epoch()).count();
    std::int64_t seconds = units / 10'000'000;
    // Division truncates towards zero, so a time before 1970 is moved down to the second it lies
    // in: -5'000'000 ticks give second -1 and, below, -500 + 1'000 = 500 ms.
    if (units < 0 && units % 10'000'000 != 0) --seconds;
    std::int64_t millis = units / 10'000 - seconds * 1'000;
    if (millis < 0) millis = 0;
    // Reached just before a whole second ahead of 1970: -1 tick gives second -1 and 0 + 1'000 =
    // 1'000 ms, which would need a fourth digit and break the fixed name length.
    if (millis > 999) millis = 999;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // This text stays in the name when the local time conversion fails, so the result still has
    // the timestamped form.
    char stamp[40] = "19700101-000000-";
    if (localtime_r(&t, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S-", &local);
    char ms[8];
    std::snprintf(ms, sizeof ms, "%03d", static_cast<int>(millis));
    return savesFolder / (std::string("quick-save-") + stamp + ms + ".qvrs");
}

bool isTimestampedQuickSaveName(std::string_view name) {
    constexpr std::string_view kShape = "quick-save-00000000-000000-000.qvrs";
    if (name.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // A '0' in the shape stands for a digit and anything else must match exactly. Only the
        // form is tested, so month 99 passes, while the 15-character default name already fails on
        // length against 35.
        if (kShape[i] == '0' ? (name[i] < '0' || name[i] > '9') : name[i] != kShape[i]) return false;
    }
    return true;
}

// Fills a buffer of the final size at fixed offsets: mark at 0, version at 8, executable digest at
// 12, host words from 44 to 67, payload size at 68, payload digest at 76, payload at 108. The
// digest covers the payload alone. The size limit is left to writeQuickSave.
std::vector<std::uint8_t> buildQuickSave(const core::Sha256Digest& executableDigest,
                                         const QuickSaveHostWords& hostWords, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> file(kQuickSaveHeaderSize + payload.size());
    std::uint8_t* p = file.data();
    std::memcpy(p, kMagic, sizeof kMagic);
    core::storeLe32(p + 8, kQuickSaveVersion);
    std::memcpy(p + 12, executableDigest.data(), executableDigest.size());
    for (std::size_t i = 0; i < hostWords.size(); ++i) core::storeLe32(p + 44 + 4 * i, hostWords[i]);
    const std::uint64_t size = payload.size();
    core::storeLe32(p + 68, static_cast<std::uint32_t>(size));
    core::storeLe32(p + 72, static_cast<std::uint32_t>(size >> 32));
    const core::Sha256Digest digest = core::sha256(payload);
    std::memcpy(p + 76, digest.data(), digest.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(p + kQuickSaveHeaderSize, payload.data(), payload.size());
    return file;
}

void writeQuickSave(const std::filesystem::path& target, const core::Sha256Digest& executableDigest,
                    const QuickSaveHostWords& hostWords, std::span<const std::uint8_t> payload) {
    // Tested before the image is built or the disk touched, so an oversized payload leaves folder
    // and old save as they were.
    if (payload.size() > kMaxQuickSavePayload)
        throw core::Error("quick save exceeds the 128 MiB limit: " + target.string());
    const std::vector<std::uint8_t> file = buildQuickSave(executableDigest, hostWords, payload);
    const std::filesystem::path folder = target.parent_path();
    // A bare file name has no parent, and creating an empty path would report an error. A folder
    // that already exists is no error.
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            throw core::Error("could not create quick-save directory " + folder.string() + ": " + ec.message());
        }
    }
    const auto failure = platform::tryReplaceFileAtomically(target, file);
    if (!failure) return;
    const std::string step = failure->step;
    const std::filesystem::path& tmp = failure->path;
    const std::string reason = std::strerror(failure->error);
    // Here the message names the path that could not be opened, as the helper reports it; the
    // later ones name the save itself.
    if (step == "create") throw core::Error("could not open quick save for writing: " + tmp.string() + ": " + reason);
    // The temporary is gone; the player needs the save's name and the reason
    // (a full disk, a file-size limit).
    if (step == "write" || step == "sync" || step == "close")
        throw core::Error("could not write quick save " + target.string() + ": " + reason);
    // The rename (or making it durable) failed; the helper removed the temporary.
    throw core::Error("could not replace quick save " + target.string() + " (error " + std::to_string(failure->error) +
                      ": " + reason + ")");
}

// Each length test comes before the first read that relies on it: 12 bytes for the version, 76 for
// the payload size, 108 for the whole header. The version is judged before later fields are
// interpreted, because their layout belongs to that version.
QuickSaveContainer parseQuickSave(std::span<const std::uint8_t> file, const std::string& pathText) {
    // The leading text stays the same for every fault; what follows it says
    // which one, so a player can tell a cut copy from a file of another kind.
    const auto corrupt = [&](const std::string& fault) {
        return core::Error("unsupported or corrupt quick save: " + pathText + ": " + fault);
    };
    const std::uint64_t size = file.size();
    const std::string header = std::to_string(kQuickSaveHeaderSize);
    const auto cutShort = [&] {
        return corrupt("cut short: " + std::to_string(size) + " bytes, the header alone is " + header);
    };
    // Must come first: an empty span may have no data pointer to compare.
    if (size == 0) throw corrupt("the file is empty");
    // Compares only the bytes present, so a file cut to "QORV" passes here and is reported as cut
    // short, not as another kind of file.
    if (std::memcmp(file.data(), kMagic, std::min<std::uint64_t>(size, 8)) != 0)
        throw corrupt("no QORVSAVE mark at its start (not a quick save)");
    if (size < 12) throw cutShort();
    if (const std::uint32_t version = core::loadLe32(file, 8); version != kQuickSaveVersion)
        throw corrupt("unsupported version " + std::to_string(version) + " (this program reads version " +
                      std::to_string(kQuickSaveVersion) + ")");
    if (size < 76) throw cutShort();
    const std::uint64_t payloadSize = u64At(file, 68);
    // Bounding the declared size first also keeps the sum with the header size below from wrapping
    // round.
    if (payloadSize > kMaxQuickSavePayload)
        throw corrupt("the header declares a payload of " + std::to_string(payloadSize) +
                      " bytes, above the 128 MiB limit");
    if (size < kQuickSaveHeaderSize) throw cutShort();
    // The length must match exactly. With 1'000 bytes declared, 1'108 is accepted, 1'107 is cut
    // short and 1'109 has extra bytes.
    if (size != kQuickSaveHeaderSize + payloadSize)
        throw corrupt((size < kQuickSaveHeaderSize + payloadSize ? "cut short: " : "extra bytes at the end: ") +
                      std::to_string(size) + " bytes where the header declares " + header + " + " +
                      std::to_string(payloadSize));

    QuickSaveContainer container;
    std::memcpy(container.executableDigest.data(), file.data() + 12, 32);
    for (std::size_t i = 0; i < container.hostWords.size(); ++i) container.hostWords[i] = core::loadLe32(file, 44 + 4 * i);
    const std::span<const std::uint8_t> payload = file.subspan(kQuickSaveHeaderSize);
    const core::Sha256Digest digest = core::sha256(payload);
    // Hashes the payload again and compares it with the stored digest, which catches changed bytes
    // that leave the length right.
    if (std::memcmp(digest.data(), file.data() + 76, 32) != 0)
        throw core::Error("quick-save checksum failed: " + pathText);
    // Copies the payload, so the container stays valid after the caller's file buffer is gone, as
    // happens when readQuickSave returns.
    container.payload.assign(payload.begin(), payload.end());
    return container;
}

// Statuses other than Ok throw, so parsing starts only with a completed read. The file bound
// leaves 4 KiB above the payload limit, enough for the 108-byte header; parseQuickSave then
// applies the exact limit.
QuickSaveContainer readQuickSave(const std::filesystem::path& path) {
    const std::string text = path.string();
    // Opened without waiting and checked through the descriptor: a FIFO or a
    // device named as a save is refused before a byte is read.
    core::FileReadResult file = core::readRegularFile(path, kMaxQuickSaveFile);
    switch (file.status) {
    case core::FileReadStatus::Ok: break;
    case core::FileReadStatus::TooLarge: throw core::Error("quick save has an invalid size: " + text);
    case core::FileReadStatus::ReadError:
        throw core::Error("could not read quick save: " + text + ": " + core::readFailureReason(file));
    case core::FileReadStatus::NotRegular: throw core::Error("quick save is not a regular file: " + text);
    case core::FileReadStatus::CannotOpen:
    case core::FileReadStatus::Directory:
        throw core::Error("could not open quick save: " + text + ": " + core::readFailureReason(file));
    }
    // A view into the read result, which must outlive the parse.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.bytes.data()),
                                              file.bytes.size());
    return parseQuickSave(bytes, text);
}

} // namespace brackenfold::app
