// Which files a run writes, and which of its other files each output is held
// against: every mode's outputs (captures, dumps, logs, quick saves, the
// card, the settings) against every file it reads or holds. Paths only; the
// files need not exist.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "brackenfold/app/RunFiles.hpp"
#include "brackenfold/session/Options.hpp"
#include "support/TestFiles.hpp"

namespace {

namespace fs = std::filesystem;
using brackenfold::app::Options;

std::string refusalOf(const Options& options, const fs::path& trackBinary) {
    try {
        brackenfold::app::refuseSharedFiles(options, trackBinary);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(RunFilesTest, EachOutputOfAModeIsHeldAgainstTheFilesOfThatRun) {
    brackenfold::test::TempDir temp;
    const fs::path root = temp.path() / "data";
    const fs::path bin = temp.path() / "game.bin";
    const fs::path here = fs::current_path(); // the fixed outputs are written here
    const auto probe = [&](const std::function<void(Options&)>& change) {
        Options o;
        o.game = temp.path() / "game.cue";
        o.probe_guest = true;
        o.data_root = root;
        o.data_root_set = true;
        o.settings_path = root / "brackenfold.ini";
        o.settings_path_set = true;
        change(o);
        return o;
    };
    const auto run = [&](const std::function<void(Options&)>& change) {
        return probe([&](Options& o) {
            o.probe_guest = false;
            o.run = true;
            o.input_config = root / "input.ini";
            o.input_config_set = true;
            change(o);
        });
    };
    const auto card = [](const fs::path& path) {
        return [path](Options& o) {
            o.memory_card = path;
            o.memory_card_set = true;
        };
    };
    const auto capture = [](const fs::path& path) {
        return [path](Options& o) {
            o.audio_capture = path;
            o.audio_capture_set = true;
        };
    };
    const auto both = [](std::function<void(Options&)> a, std::function<void(Options&)> b) {
        return [a, b](Options& o) {
            a(o);
            b(o);
        };
    };
    const auto same = [](const std::string& written, const fs::path& writtenPath, const std::string& other,
                         const fs::path& otherPath) {
        return "the " + written + " " + writtenPath.string() + " is the same file as the " + other + " " +
               otherPath.string();
    };

    struct Case {
        const char* label;
        Options options;
        std::string refusal; // empty: accepted
    };
    const fs::path screenshotHere = here / "SCREENSHOT.BMP";
    const fs::path defaultCard = root / "saves" / "SLUS-07193.mcr";
    const Case cases[] = {
        {"a probe whose files are all apart", probe(capture(temp.path() / "sound.wav")), ""},
        {"the capture at the disc", probe(capture(bin)), same("audio capture", bin, "track binary", bin)},
        {"the capture at the default card", probe(capture(defaultCard)),
         same("audio capture", defaultCard, "memory card", defaultCard)},
        {"the capture at the card's lock file", probe(capture(root / "saves" / "SLUS-07193.mcr.lock")),
         same("audio capture", root / "saves" / "SLUS-07193.mcr.lock", "memory card's lock file",
              root / "saves" / "SLUS-07193.mcr.lock")},
        {"the capture at the bindings the data root holds", probe(capture(root / "input.ini")),
         same("audio capture", root / "input.ini", "input bindings", root / "input.ini")},
        {"the capture at the settings file", probe(capture(root / "brackenfold.ini")),
         same("audio capture", root / "brackenfold.ini", "settings file", root / "brackenfold.ini")},
        {"a screenshot over the card", probe(both(card(screenshotHere), [](Options& o) { o.capture_frame = true; })),
         same("screenshot", "SCREENSHOT.BMP", "memory card", screenshotHere)},
        {"a probe without a window writes no screenshot", probe(card(screenshotHere)), ""},
        {"the dump's VRAM over the quick save to load", probe([&](Options& o) {
             o.publication_dump = 3;
             o.publication_dump_set = true;
             o.load_quick_save = here / "PUBLISHED_VANTR.VRAM";
             o.load_quick_save_set = true;
         }),
         same("publication VRAM snapshot", "PUBLISHED_VANTR.VRAM", "quick save to load",
              here / "PUBLISHED_VANTR.VRAM")},
        {"the transfer log over the capture",
         probe(both(capture(here / "build" / "LIVE_GPU_TRANSFERS.log"), [](Options& o) { o.frame_trace = true; })),
         same("GPU transfer log", "build/LIVE_GPU_TRANSFERS.log", "audio capture",
              here / "build" / "LIVE_GPU_TRANSFERS.log")},
        {"the window's log over the card", run(card(here / "Brackenfold PC.log")),
         same("window log", "Brackenfold PC.log", "memory card", here / "Brackenfold PC.log")},
        {"F12's screenshot over the card", run(card(screenshotHere)),
         same("screenshot", "SCREENSHOT.BMP", "memory card", screenshotHere)},
        {"the quick save over the card", run(card(root / "saves" / "quick-save.qvrs")),
         same("quick save", root / "saves" / "quick-save.qvrs", "memory card", root / "saves" / "quick-save.qvrs")},
        {"a probe writes no quick save", probe(card(root / "saves" / "quick-save.qvrs")), ""},
        {"a run starting from the save its quick-save key replaces", run([&](Options& o) {
             o.load_quick_save = root / "saves" / "quick-save.qvrs";
             o.load_quick_save_set = true;
         }),
         ""},
        {"the card over the settings a run saves", run(card(root / "brackenfold.ini")),
         same("memory card", root / "brackenfold.ini", "settings file", root / "brackenfold.ini")},
        {"the card over the bindings", run(card(root / "input.ini")),
         same("memory card", root / "input.ini", "input bindings", root / "input.ini")},
        {"two files only read", probe([&](Options& o) {
             o.load_quick_save = bin;
             o.load_quick_save_set = true;
         }),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusalOf(c.options, bin), c.refusal);
    }

    // A replay reads the dump and its VRAM, and writes a screenshot.
    Options replay;
    replay.replay_capture = "SCREENSHOT.BMP";
    replay.replay_capture_set = true;
    EXPECT_EQ(refusalOf(replay, {}), same("screenshot", "SCREENSHOT.BMP", "GP0 dump to replay", "SCREENSHOT.BMP"));
    replay.replay_capture = "SCREENSHOT.GP0";
    EXPECT_EQ(refusalOf(replay, {}), "");
}

} // namespace
