#pragma once

// Game folders for the launcher tests, made from the sample disc: the
// supported dump (links to the sample's cue sheet and BIN file), the same
// dump with one byte of the boot executable changed, and cue sheets without
// their BIN file.

#include "support/ShellTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace launchertest {

namespace fs = std::filesystem;

inline const fs::path kSampleCue = BRACKENFOLD_SAMPLE_CUE;
inline const fs::path kSampleBin = fs::path(BRACKENFOLD_SAMPLE_CUE).parent_path() / "brackenfold-sample.bin";

// The supported dump in `folder`, its cue sheet named `cueName`.
inline fs::path makeSupportedDump(const fs::path& folder, const std::string& cueName = "brackenfold-sample.cue") {
    fs::create_directories(folder);
    fs::create_symlink(kSampleCue, folder / cueName);
    fs::create_symlink(kSampleBin, folder / kSampleBin.filename());
    return folder / cueName;
}

// The same executable on the test disc whose game stops at a breakpoint
// after 90 frames: a run started from the launcher ends by itself.
inline fs::path makeSupportedDumpThatStops(const fs::path& folder) {
    const fs::path cue = fs::path(BRACKENFOLD_SAMPLE_CUE).parent_path() / "test-break-after-90.cue";
    fs::create_directories(folder);
    fs::create_symlink(cue, folder / cue.filename());
    fs::create_symlink(fs::path(cue).replace_extension(".bin"), folder / "test-break-after-90.bin");
    return folder / cue.filename();
}

// Another release: the sample with the first byte of its boot executable's
// text changed, so its digest differs.
inline fs::path makeOtherReleaseDump(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(kSampleCue, folder / "other.cue");
    std::string image = shelltest::readFile(kSampleBin);
    const auto header = image.find("PS-X EXE");
    EXPECT_NE(header, std::string::npos);
    image[header + 2352] = static_cast<char>(image[header + 2352] ^ 0x01);
    shelltest::writeFile(folder / kSampleBin.filename(), image);
    return folder / "other.cue";
}

} // namespace launchertest
