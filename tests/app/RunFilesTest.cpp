// Which files a run writes, and which of its other files each output is held
// against: every mode's outputs (captures, dumps, logs, quick saves, the
// card, the settings) against every file it reads or holds. Paths only; the
// files need not exist.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "brackenfold/app/RunFiles.hpp"
#include "brackenfold/session/Options.hpp"
#include "support/TestFiles.hpp"

namespace {

namespace fs = std::filesystem;
using brackenfold::app::findLinkToAStream;
using brackenfold::app::findSharedFile;
using brackenfold::app::Options;
using brackenfold::app::RunFile;

// Turns the outcome of refuseSharedFiles into a string the tables can compare: the exception's
// message when the run is refused, "" when the call returns normally. Every refusal therefore
// needs a non-empty message, or it would read as accepted.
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
    // Starts each case from a fresh Options whose data root and settings file lie under the
    // temporary folder, so cases share no state. `change` is applied last, so a case can override
    // any of these defaults. Each value is set together with its `_set` flag.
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
    // Builds on probe: the mode is switched and the bindings file named inside the callback,
    // before the case's own change, which therefore still has the last word.
    const auto run = [&](const std::function<void(Options&)>& change) {
        return probe([&](Options& o) {
            o.probe_guest = false;
            o.run = true;
            o.input_config = root / "input.ini";
            o.input_config_set = true;
            change(o);
        });
    };
    // Returns a change rather than applying it, so that it can be handed to probe or run, or
    // joined to another by `both`. The path is copied into the closure, which then does not depend
    // on the argument's lifetime.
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
    // Applies a, then b, to the same Options; where both set a field, b wins.
    const auto both = [](std::function<void(Options&)> a, std::function<void(Options&)> b) {
        return [a, b](Options& o) {
            a(o);
            b(o);
        };
    };
    // Spells the whole expected sentence, as the comparison below is exact. The written file comes
    // first, each path as the run spells it: same("screenshot", "SCREENSHOT.BMP", "memory card",
    // p) gives "the screenshot SCREENSHOT.BMP is the same file as the memory card " followed by p.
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
    // The absolute spelling of an output the run names relatively. The refusals expected below
    // print "SCREENSHOT.BMP" for the output and this path for the card, so the two can match only
    // if the relative name is resolved against the current folder.
    const fs::path screenshotHere = here / "SCREENSHOT.BMP";
    // Where the card is expected when no option names one: the default-card and lock-file cases
    // leave memory_card unset and still expect a clash below the data root's "saves".
    const fs::path defaultCard = root / "saves" / "SLUS-07193.mcr";
    // Several rows come in pairs that differ by mode alone. A card at SCREENSHOT.BMP is refused
    // when a probe captures a frame and when a run has F12, yet accepted for a plain probe; a card
    // at quick-save.qvrs is refused for a run and accepted for a probe. A check that listed every
    // possible output in every mode would fail the accepted halves.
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
             // Asking for the dump is what makes the VRAM snapshot one of the written files. The
             // quick save is merely read, but one written side is enough for a clash.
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
             // The same path is read at the start and written by the quick-save key. It is
             // accepted because both roles belong to one family, the rule the next test checks on
             // findSharedFile directly.
             o.load_quick_save = root / "saves" / "quick-save.qvrs";
             o.load_quick_save_set = true;
         }),
         ""},
        {"the card over the settings a run saves", run(card(root / "brackenfold.ini")),
         same("memory card", root / "brackenfold.ini", "settings file", root / "brackenfold.ini")},
        {"the card over the bindings", run(card(root / "input.ini")),
         same("memory card", root / "input.ini", "input bindings", root / "input.ini")},
        {"two files only read", probe([&](Options& o) {
             // The quick save and the track binary are one path here, but nothing writes it, so
             // neither can damage the other.
             o.load_quick_save = bin;
             o.load_quick_save_set = true;
         }),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace
        // label tells which row failed.
        EXPECT_EQ(refusalOf(c.options, bin), c.refusal);
    }

    // A replay reads the dump and its VRAM, and writes a screenshot.
    Options replay;
    replay.replay_capture = "SCREENSHOT.BMP";
    replay.replay_capture_set = true;
    // A replay has no disc, so the track binary is an empty path, which must not count as a match
    // for anything. Both names are relative here and are printed that way.
    EXPECT_EQ(refusalOf(replay, {}), same("screenshot", "SCREENSHOT.BMP", "GP0 dump to replay", "SCREENSHOT.BMP"));
    // Only the extension changes, and the clash goes with it: the names are compared whole, not by
    // their stem.
    replay.replay_capture = "SCREENSHOT.GP0";
    EXPECT_EQ(refusalOf(replay, {}), "");
}

// The refusal's sentence: the written file first, wherever it stands in the
// list, the first clash only, and never two files that are only read or of
// one family.
TEST(RunFilesTest, TheSharedFileIsNamedWrittenFirstByItsRoles) {
    brackenfold::test::TempDir temp;
    const fs::path card = temp.path() / "card.mcr";
    brackenfold::test::writeFile(card, std::vector<std::uint8_t>(16, 1));
    // The file has to exist for this test: a hard link is a second name with no link to follow, so
    // only the identity of the file on disk shows that the two are one. The symbolic link below is
    // found by following it.
    fs::create_hard_link(card, temp.path() / "hard.mcr");
    fs::create_symlink(card, temp.path() / "soft.mcr");

    // All three entries are the same file, so several pairs clash, but the sentence expected names
    // the first pair alone. The paths are printed as listed, not resolved to a common target.
    const std::vector<RunFile> files = {{"audio capture", temp.path() / "hard.mcr", true},
                                        {"memory card", card, false},
                                        {"screenshot", temp.path() / "soft.mcr", true}};
    EXPECT_EQ(findSharedFile(files), "the audio capture " + (temp.path() / "hard.mcr").string() +
                                         " is the same file as the memory card " + card.string());
    // The file that is only read stands first in the list, yet the sentence must begin with the
    // screenshot, as that is the one written.
    const std::vector<RunFile> later = {{"memory card", card, false}, {"screenshot", temp.path() / "soft.mcr", true}};
    EXPECT_EQ(findSharedFile(later), "the screenshot " + (temp.path() / "soft.mcr").string() +
                                         " is the same file as the memory card " + card.string());
    const std::vector<RunFile> read = {{"memory card", card, false}, {"quick save to load", card, false}};
    EXPECT_EQ(findSharedFile(read), std::nullopt);
    // The fourth field is the family. Without it this pair, one path read and written, would be
    // refused like the lists above; the shared "quick save" lets it pass.
    const std::vector<RunFile> family = {{"quick save to load", card, false, "quick save"},
                                         {"quick save", card, true, "quick save"}};
    EXPECT_EQ(findSharedFile(family), std::nullopt);
}

// An output whose name is a link to a device, a FIFO, a socket or a file a
// process holds open (as /dev/stdout is) is refused: replacing the link
// would put a file where the user meant a stream. A link to a file or a
// folder, a dangling link and a plain name are left to the writers, which
// replace a link.
TEST(RunFilesTest, AnOutputThatIsALinkToAStreamIsRefused) {
    brackenfold::test::TempDir temp;
    const fs::path dir = temp.path();
    // Nothing opens the other end of this FIFO, so a check that opened it in the ordinary blocking
    // way could hang. The kind has to be read from the file's status.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Zeroing the address also ends sun_path with a null, since std::string::copy below adds none.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "sock").string();
    // Strictly less, to leave room for that null. A very long temporary folder path stops the test
    // here instead of binding a truncated name.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    // bind is what creates the socket file; no listen or connection is needed for its type to
    // show.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    brackenfold::test::writeFile(dir / "file", std::vector<std::uint8_t>(4, 1));
    // A file this process holds open, through /proc as /dev/stdout reaches
    // the program's standard output.
    const int held = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // For process 4242 and descriptor 5 this is "/proc/4242/fd/5". Followed to its end it reaches
    // the regular file "held", just as the accepted link to "file" reaches a regular file, so the
    // final type cannot tell them apart; the step through /proc does. The descriptor must stay
    // open until the loop is done, or the entry vanishes.
    const fs::path ownStream = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held);

    struct Case {
        const char* label;
        fs::path target; // empty: no link at the name
        // The end of the expected message, after the output's name; nullopt means the output is
        // accepted.
        std::optional<std::string> why;
    };
    const Case cases[] = {
        {"a link to /dev/null", "/dev/null", "it is a symbolic link to a device"},
        {"a link to a FIFO", dir / "fifo", "it is a symbolic link to a FIFO"},
        {"a link to a socket", dir / "sock", "it is a symbolic link to a socket"},
        {"a link to an open stream", ownStream,
         "it is a symbolic link to a file a process holds open (" + ownStream.string() + ")"},
        {"a link to a link to a device", dir / "chain-to-null", "it is a symbolic link to a device"},
        {"a link to a file", dir / "file", std::nullopt},
        {"a link to a folder", dir, std::nullopt},
        {"a dangling link", dir / "missing", std::nullopt},
        {"no link", fs::path(), std::nullopt},
    };
    // Must exist before the loop runs. Otherwise the row that points to it would be a dangling
    // link, which is accepted, and its expected refusal would not come.
    fs::create_symlink("/dev/null", dir / "chain-to-null");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new name for every row, out0.wav to out8.wav, because create_symlink fails on a name
        // already taken.
        const fs::path name = dir / ("out" + std::to_string(index++) + ".wav");
        if (!c.target.empty()) fs::create_symlink(c.target, name);
        // One name in two roles, the read one first. The refusal must name the audio capture,
        // which shows that the cue sheet entry is passed over rather than ending the search.
        const std::vector<RunFile> files = {{"cue sheet", name, false}, {"audio capture", name, true}};
        const std::optional<std::string> refusal = findLinkToAStream(files);
        if (c.why) {
            EXPECT_EQ(refusal, "unable to write audio capture: " + name.string() + ": " + *c.why);
        } else {
            EXPECT_EQ(refusal, std::nullopt);
        }
        // A file the run only reads is none of this check's business.
        const std::vector<RunFile> read = {{"cue sheet", name, false}};
        EXPECT_EQ(findLinkToAStream(read), std::nullopt);
        // Nor is a log's: it leaves a link at its name alone.
        const std::vector<RunFile> log = {{"GPU transfer log", name, true, "", true}};
        EXPECT_EQ(findLinkToAStream(log), std::nullopt);
        if (!c.target.empty()) {
            // is_symlink looks at the name itself, so this holds for the dangling link too and
            // shows that the checks neither removed nor replaced it.
            EXPECT_TRUE(fs::is_symlink(name)) << "the link stays";
        }
    }
    ::close(listener);
    ::close(held);

    // Every written file of a run is looked at, in the refusal of the run.
    Options o;
    o.game = dir / "game.cue";
    o.probe_guest = true;
    o.memory_card = dir / "card.mcr";
    o.memory_card_set = true;
    o.publication_dump = 3;
    o.publication_dump_set = true;
    // The card is linked to the FIFO made above, and the refusal now comes through
    // refuseSharedFiles, so this checks that the stream check is part of the run's own refusal and
    // that the card counts as written.
    fs::create_symlink(dir / "fifo", o.memory_card);
    EXPECT_EQ(refusalOf(o, dir / "game.bin"),
              "unable to write memory card: " + o.memory_card.string() + ": it is a symbolic link to a FIFO");
}

// Outputs whose names a windowed run picks as it writes them (an L3 press's
// dumps in build/, a timestamped quick save) may not be a file of the run
// either: the next press or save would replace it. Only the file's own name
// counts, links followed: the outputs replace a name, never write through it.
TEST(RunFilesTest, AFileAtANameAnOutputTakesLaterIsRefused) {
    brackenfold::test::TempDir temp;
    const fs::path root = temp.path() / "data";
    const fs::path here = fs::current_path();
    const fs::path dump = here / "build" / "FLICKER_EVENT_1_1.BMP";
    const fs::path stamped = root / "saves" / "quick-save-20261218-130000-123.qvrs";
    // The dump this points to is not created here: the name the link leads to is what has to be
    // recognised, not an existing file.
    fs::create_symlink(here / "build" / "FLICKER_EVENT_2_3.GP0", temp.path() / "to-dump.mcr");
    fs::create_directories(root / "saves");
    brackenfold::test::writeFile(temp.path() / "card.mcr", std::vector<std::uint8_t>(4, 1));
    // The card shares its data with a file at a timestamped name, but its own name is card.mcr.
    // Replacing the other name would leave card.mcr and its contents as they are, so the case
    // below expects no refusal.
    fs::create_hard_link(temp.path() / "card.mcr", stamped.parent_path() / "quick-save-20261218-130000-124.qvrs");

    // `run` picks between a windowed run and a probe, never both, and `ring` turns on the capture
    // trace whose dumps take names in build/. As in the first test, `change` comes last.
    const auto options = [&](bool run, bool ring, const std::function<void(Options&)>& change) {
        Options o;
        o.game = temp.path() / "game.cue";
        o.run = run;
        o.probe_guest = !run;
        o.frame_capture_trace = ring;
        o.data_root = root;
        o.data_root_set = true;
        change(o);
        return o;
    };
    const auto card = [](const fs::path& path) {
        return [path](Options& o) {
            o.memory_card = path;
            o.memory_card_set = true;
        };
    };
    // The placeholders in angle brackets are literal text of the message, which describes the
    // pattern of names instead of one file.
    const std::string ring = "L3 ring's dumps take (build/FLICKER_EVENT_<event>_<entry>.BMP, .GP0 or .VRAM)";
    const std::string saves =
        "timestamped quick saves take (" + (root / "saves" / "quick-save-<date>-<time>-<ms>.qvrs").string() + ")";
    struct Case {
        const char* label;
        Options options;
        std::string refusal; // empty: accepted
    };
    // The accepted rows mark the edges of the pattern: the ring must be on, the folder must match
    // as well as the name, and the digits must be complete. "quick-save-2026121-130000-123.qvrs"
    // has seven date digits where the stamp has eight, so no save can take that name.
    const Case cases[] = {
        {"the card at a dump's name", options(true, true, card(dump)),
         "the memory card " + dump.string() + " is at a name the " + ring},
        {"the card at a dump's name without the ring", options(true, false, card(dump)), ""},
        {"the card at a dump's name in another folder", options(true, true, card(temp.path() / dump.filename())), ""},
        {"a link to a dump's name", options(true, true, card(temp.path() / "to-dump.mcr")),
         "the memory card " + (temp.path() / "to-dump.mcr").string() + " is at a name the " + ring},
        {"the card at a timestamped save's name", options(true, false, card(stamped)),
         "the memory card " + stamped.string() + " is at a name the " + saves},
        {"the cue sheet at a timestamped save's name", options(true, false, [&](Options& o) { o.game = stamped; }),
         "the cue sheet " + stamped.string() + " is at a name the " + saves},
        {"a probe takes no timestamped save", options(false, false, card(stamped)), ""},
        {"a run starting from a timestamped save",
         options(true, false,
                 [&](Options& o) {
                     // The name fits the timestamped pattern that refuses the card and the cue
                     // sheet, but a quick save to load may stand there, as it may at the fixed
                     // quick-save name in the first test.
                     o.load_quick_save = stamped;
                     o.load_quick_save_set = true;
                 }),
         ""},
        {"a hard link at a timestamped save's name", options(true, false, card(temp.path() / "card.mcr")), ""},
        {"a name one digit short", options(true, false, card(root / "saves" / "quick-save-2026121-130000-123.qvrs")),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusalOf(c.options, temp.path() / "game.bin"), c.refusal);
    }
}

} // namespace
