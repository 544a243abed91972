/*
 * Holds recent frames in a bounded queue and writes them out as numbered sets of picture, packets
 * and VRAM. Each file of a dump succeeds or fails by itself: a failure is reported or passed over,
 * and the loop goes on to the next file. Writing does not change the frames, so the same ring can
 * be dumped again under another event number.
 */
#include "brackenfold/host/CaptureRing.hpp"

#include <exception>
#include <stdexcept>
#include <ostream>
#include <string>

#include "brackenfold/host/BmpWriter.hpp"
#include "brackenfold/host/CheckedOutputFile.hpp"

namespace brackenfold::host {

namespace {

// Empty text is refused, so a name with a missing number, such as "FLICKER_EVENT__1.BMP", does not
// match.
bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

// Cuts the name at its last dot and the numbers at their first underscore:
// "FLICKER_EVENT_3_12.BMP" gives "3" and "12" and matches, while "3_1_2" leaves "1_2" as the
// second part and fails. The extension must be in capitals.
bool isFlickerDumpName(std::string_view name) {
    constexpr std::string_view kPrefix = "FLICKER_EVENT_";
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view extension = name.substr(dot);
    if (extension != ".BMP" && extension != ".GP0" && extension != ".VRAM") return false;
    // The prefix has no dot, so the dot lies at or after its end and the subtraction cannot wrap.
    const std::string_view numbers = name.substr(kPrefix.size(), dot - kPrefix.size());
    const std::size_t underscore = numbers.find('_');
    return underscore != std::string_view::npos && isDigits(numbers.substr(0, underscore)) &&
           isDigits(numbers.substr(underscore + 1));
}

void CaptureRing::push(CapturedFrame frame) {
    entries_.push_back(std::move(frame));
    while (entries_.size() > kCapacity) entries_.pop_front();
}

namespace {

// One file of the dump: skipped when it cannot be opened.
template <typename Fill>
void writeDumpFile(const std::filesystem::path& path, std::ostream& err, Fill fill) {
    // If fill or commit throws, this object's destructor or the commit itself removes the
    // temporary, so no partial file takes the name.
    CheckedOutputFile file(path);
    if (!file.isOpen()) return;
    try {
        fill(file);
        file.commit("unable to write " + path.string());
    } catch (const std::exception& e) {
        err << "brackenfold: " << e.what() << '\n';
    }
}

} // namespace

void writeFlickerDump(const std::deque<CapturedFrame>& frames, std::uint64_t event, const std::filesystem::path& folder,
                      std::ostream& out, std::ostream& err) {
    std::uint64_t index = 0;
    for (const CapturedFrame& entry : frames) {
        ++index;
        const std::string base = "FLICKER_EVENT_" + std::to_string(event) + "_" + std::to_string(index);
        writeDumpFile(folder / (base + ".BMP"), err, [&](CheckedOutputFile& file) {
            // The signs are tested before the casts to unsigned, so a negative size cannot pass as
            // a huge one. An entry without a fitting picture loses only its ".BMP"; the other two
            // files are still tried.
            const bool sized = entry.width > 0 && entry.height > 0 &&
                               entry.pixels.size() == std::uint64_t(entry.width) * std::uint64_t(entry.height) * 4;
            if (!sized) throw std::runtime_error("capture ring frame " + std::to_string(index) + " has no picture");
            file.write(bmpHeader(static_cast<std::uint32_t>(entry.width), static_cast<std::uint32_t>(entry.height)));
            file.write(entry.pixels);
        });
        writeDumpFile(folder / (base + ".GP0"), err, [&](CheckedOutputFile& file) {
            writeGp0DumpWords(file, DisplayArea{entry.displayX, entry.displayY, entry.displayWidth, entry.displayHeight},
                              entry.packets);
        });
        writeDumpFile(folder / (base + ".VRAM"), err,
                      [&](CheckedOutputFile& file) { writeVramBytes(file, entry.vram); });
    }
    // One write: the guest thread prints its traces on the same stream.
    out << ("frame_capture_ring_event=" + std::to_string(event) + " frames=" + std::to_string(frames.size()) + "\n");
}

} // namespace brackenfold::host
