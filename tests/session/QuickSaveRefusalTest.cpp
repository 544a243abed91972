// Quick loads that must be refused: each leaves the running machine, the
// session and the file on disk exactly as they were, with its own text.
// The payload reader's own limits are checked on payloads built from a real
// snapshot of the sample, cut or edited field by field.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "QuickSaveTestSupport.hpp"
#include "brackenfold/session/GuestLoop.hpp"
#include "brackenfold/session/MachineSnapshot.hpp"
#include "brackenfold/session/QuickSave.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/game/WidescreenCull.hpp"

namespace {

using namespace qsavetest;

// Turns an outcome into text: what the action's core::Error says, or "(no error)" when it returns
// normally, so refusals and successes can be compared the same way. An exception of another type
// is not caught here and fails the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const core::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Converts char by char, so bytes above 0x7F come back as the same byte values even where char is
// signed.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The suite builds one real save, its snapshot and the reader limits once, and the tests share
// them; each test gets a running session of its own to load into. A test takes the good file or
// snapshot, damages a copy, and passes the bytes to expectRefused with the exact text it must
// give.
class QuickSaveRefusal : public ::testing::Test {
protected:
    // Makes the shared good save. The file and the snapshot are taken one after the other with no
    // guest run between them, so both describe the same machine; the first test compares them byte
    // for byte.
    static void SetUpTestSuite() {
        temp_ = new shelltest::TempDir;
        app::Options options = probeOptions(temp_->path() / "saving");
        options.guest_budget = 2'000'000;
        SampleSession saving(options);
        saving->runGuest();
        // Run into a guest callback so the suspended registers are saved too.
        options.guest_budget = 997;
        // The bound keeps a guest that does not stop inside a callback from hanging the suite; the
        // assertion below then reports it.
        for (int i = 0; i < 20'000 && !saving->loopState().suspendedRegisters; ++i) saving->runGuest();
        ASSERT_TRUE(saving->loopState().suspendedRegisters.has_value());
        good_ = new fs::path(temp_->path() / "good.qvrs");
        saving->performQuickSave(*good_);
        // The raw pointers own their objects until TearDownTestSuite deletes them, because the
        // saving session itself ends with this function.
        snapshot_ = app::captureMachineSnapshot(saving->machineParts()).release();
        limits_ = new app::SnapshotLimits(saving->snapshotLimits(30));
    }
    // Also right after a setup that stopped at its assertion: the pointers not yet set are still
    // null, and deleting null does nothing.
    static void TearDownTestSuite() {
        delete snapshot_;
        delete limits_;
        delete good_;
        delete temp_;
    }

    // Runs the new session once before the test body, so a refused load has a machine in progress
    // that it could disturb.
    void SetUp() override {
        options_ = probeOptions(temp_->path() / "loading");
        options_.guest_budget = 300'000;
        loading_ = std::make_unique<SampleSession>(options_);
        (*loading_)->runGuest();
    }

    // Captures the machine and serialises it, so two states can be compared as plain bytes. What
    // the snapshot does not hold has to be compared separately, as expectRefused does with the
    // restore generation.
    std::vector<std::uint8_t> liveState() {
        return app::serializeMachineSnapshot(*app::captureMachineSnapshot((*loading_)->machineParts()));
    }

    // Writes the file, loads it, and checks the text and that nothing changed.
    void expectRefused(const std::vector<std::uint8_t>& file, const std::string& expected) {
        // Must stay the same name as in pathText(), since callers build the expected text from
        // that before this file is written.
        const fs::path path = temp_->path() / "candidate.qvrs";
        shelltest::writeFile(path, std::string(file.begin(), file.end()));
        // Taken right before the load, and the guest does not run until the comparison, so any
        // difference comes from the refused load.
        const std::vector<std::uint8_t> before = liveState();
        const std::uint64_t generation = (*loading_)->requests().restoreGeneration();
        const app::PacingProfile target = (*loading_)->targetProfile();
        const bool requested = (*loading_)->loopState().highRateRequested;
        EXPECT_EQ(errorOf([&] { (*loading_)->performQuickLoad(path); }), expected);
        // Compared as a bool, so a mismatch does not print the bytes of two machine states. The
        // checks are EXPECTs, so one refusal that goes wrong in several ways reports each of them.
        EXPECT_TRUE(liveState() == before);
        EXPECT_EQ((*loading_)->requests().restoreGeneration(), generation);
        EXPECT_EQ((*loading_)->targetProfile(), target);
        EXPECT_EQ((*loading_)->loopState().highRateRequested, requested);
        // Reading the file back shows that the refusal did not rewrite, cut or remove it.
        EXPECT_TRUE(bytesOf(shelltest::readFile(path)) == file);
    }

    static std::vector<std::uint8_t> goodFile() { return bytesOf(shelltest::readFile(*good_)); }
    static app::QuickSaveContainer goodContainer() { return app::readQuickSave(*good_); }
    // Builds the file anew from an edited container, with a checksum that fits the edited content.
    // Without this an edit to the payload would stop at the checksum and not reach the check under
    // test.
    static std::vector<std::uint8_t> rebuilt(const app::QuickSaveContainer& c) {
        return app::buildQuickSave(c.executableDigest, c.hostWords, c.payload);
    }
    std::string pathText() const { return (temp_->path() / "candidate.qvrs").string(); }

    // Shared by the tests of the suite, so treat them as read-only: a test that edits the snapshot
    // copies it first, and goodFile() and goodContainer() read the file again on each call.
    static shelltest::TempDir* temp_;
    static fs::path* good_;
    static app::MachineSnapshot* snapshot_;
    static app::SnapshotLimits* limits_;
    // Kept as a member because the launch settings test reads this run's pacing from it. Declared
    // before loading_, so it is destroyed after the session that was built from it.
    app::Options options_;
    std::unique_ptr<SampleSession> loading_;
};

shelltest::TempDir* QuickSaveRefusal::temp_ = nullptr;
fs::path* QuickSaveRefusal::good_ = nullptr;
app::MachineSnapshot* QuickSaveRefusal::snapshot_ = nullptr;
app::SnapshotLimits* QuickSaveRefusal::limits_ = nullptr;

// The control for the refusals: the undamaged file has to load, or a refusal elsewhere would prove
// nothing about the damage.
TEST_F(QuickSaveRefusal, TheGoodFileLoadsAndLoadingTwiceGivesTheSameMachine) {
    const std::uint64_t generation = (*loading_)->requests().restoreGeneration();
    (*loading_)->performQuickLoad(*good_);
    const std::vector<std::uint8_t> once = liveState();
    (*loading_)->performQuickLoad(*good_);
    EXPECT_TRUE(liveState() == once);
    // Each successful load raises the generation by one, so two loads add 2. A refused load must
    // leave it alone, which expectRefused checks.
    EXPECT_EQ((*loading_)->requests().restoreGeneration(), generation + 2);
    // The loaded machine is the saved one, half-done callback included.
    EXPECT_TRUE(once == app::serializeMachineSnapshot(*snapshot_));
    EXPECT_TRUE((*loading_)->loopState().suspendedRegisters.has_value());
}

// Damage to the container around the payload: cuts, extra bytes, a wrong mark or version, and
// flipped payload bytes. The expected texts also fix which check answers first when a file fails
// more than one.
TEST_F(QuickSaveRefusal, DamagedContainers) {
    const std::vector<std::uint8_t> good = goodFile();
    // Each refusal names the file and what is wrong with it.
    const auto corrupt = [&](const std::string& path, const std::string& fault) {
        return "unsupported or corrupt quick save: " + path + ": " + fault;
    };
    // The payload length the header declares, which is the file size less the 108 header bytes. It
    // stays the same for each cut, since the cuts leave the header's own length field as it was.
    const std::string payload = std::to_string(good.size() - 108);
    // The text for a good file cut to the given size. Size 0 is empty, 1 to 107 has only part of
    // the header, and from 108 on the header is whole, so its declared payload length can be
    // quoted. A cut at exactly 108 already falls in the last group.
    const auto cutAt = [&](const std::string& path, std::size_t size) {
        if (size == 0) return corrupt(path, "the file is empty");
        if (size < 108) return corrupt(path, "cut short: " + std::to_string(size) + " bytes, the header alone is 108");
        return corrupt(path,
                       "cut short: " + std::to_string(size) + " bytes where the header declares 108 + " + payload);
    };
    // Every prefix of the header, and cuts into the payload.
    for (std::size_t size = 0; size <= 108; ++size) {
        SCOPED_TRACE(size);
        expectRefused({good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)}, cutAt(pathText(), size));
        // Stops at the first bad prefix, so one fault does not repeat itself over up to 109 loads.
        if (HasFailure()) return;
    }
    // Cuts of the whole file through the container check alone: every cut
    // in the first and last 4 KiB of the payload and a stride between.
    std::vector<std::size_t> cuts;
    // Steps by 1 up to 4300, which covers the 108 header bytes and the first 4096 of the payload
    // (4204), then by 4099: 4300, 8399 and so on. As 4099 is 3 more than 4096, the cuts do not
    // keep falling at the same place within a 4 KiB block.
    for (std::size_t size = 0; size < good.size(); size += (size < 4300 || size + 4096 >= good.size()) ? 1 : 4099)
        cuts.push_back(size);
    // The stride can jump over the tail: from size - 4097 the next step would land at size + 2 and
    // end the loop. This adds the last 4096 cuts in any case; a cut listed twice is only checked
    // twice.
    for (std::size_t size = good.size() - 4096; size < good.size(); ++size) cuts.push_back(size);
    std::size_t refused = 0;
    for (std::size_t size : cuts) {
        // Parses from memory under the name "q", with no file and no session, which makes
        // thousands of cuts affordable.
        const std::string text = errorOf([&] { app::parseQuickSave(std::span(good.data(), size), "q"); });
        if (text != cutAt("q", size)) {
            ADD_FAILURE() << "cut at " << size << ": " << text;
            // One wrong text is enough; the count below then falls short as well.
            break;
        }
        ++refused;
    }
    EXPECT_EQ(refused, cuts.size());
    // A few payload cuts through the full load, to show that the session and the file survive
    // these too.
    for (std::size_t size : {std::size_t{109}, std::size_t{4096}, good.size() / 2, good.size() - 1}) {
        SCOPED_TRACE(size);
        expectRefused({good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)}, cutAt(pathText(), size));
    }
    // The first part of this file is a complete good save, yet one byte beyond the declared length
    // is enough to refuse it.
    std::vector<std::uint8_t> longer = good;
    longer.push_back(0);
    expectRefused(longer, corrupt(pathText(), "extra bytes at the end: " + std::to_string(longer.size()) +
                                                  " bytes where the header declares 108 + " + payload));
    // Only the case of the first letter changes, so the mark has to match exactly.
    std::vector<std::uint8_t> magic = good;
    magic[0] = 'q';
    const std::string notASave = "no QORVSAVE mark at its start (not a quick save)";
    expectRefused(magic, corrupt(pathText(), notASave));
    const std::string garbage = "#!/bin/sh\n";
    // Ten bytes are fewer than a header, but the text is not "cut short": bytes that contradict
    // the mark are reported before the length.
    expectRefused({garbage.begin(), garbage.end()}, corrupt(pathText(), notASave));
    // Shorter than the mark itself and wrong in its fourth byte. The four-byte prefix of a good
    // save, "QORV", agrees with the mark as far as it goes, and the loop above expects "cut short"
    // for it.
    expectRefused({'Q', 'O', 'R', 'X'}, corrupt(pathText(), notASave));
    std::vector<std::uint8_t> version = good;
    // The version follows the eight-byte mark. The version text must win here, whatever else a
    // file of another version might fail.
    version[8] = 3;
    expectRefused(version, corrupt(pathText(), "unsupported version 3 (this program reads version 2)"));
    // One flipped payload byte, anywhere.
    for (std::size_t at : {std::size_t{108}, std::size_t{108 + 0x1000}, good.size() / 2, good.size() - 1}) {
        SCOPED_TRACE(at);
        std::vector<std::uint8_t> flipped = good;
        flipped[at] ^= 0x01;
        expectRefused(flipped, "quick-save checksum failed: " + pathText());
    }
    // A file that is not a regular file, or none at all.
    EXPECT_EQ(errorOf([&] { (*loading_)->performQuickLoad(temp_->path()); }),
              "could not open quick save: " + temp_->path().string() + ": Is a directory");
    // Like the directory above, this goes round expectRefused, which would first write a candidate
    // file.
    EXPECT_EQ(errorOf([&] { (*loading_)->performQuickLoad(temp_->path() / "absent.qvrs"); }),
              "could not open quick save: " + (temp_->path() / "absent.qvrs").string() + ": No such file or directory");
}

// These files are intact, with a fitting checksum, but belong to another game or to a run with
// other settings. What must match is kept apart from what may differ, such as the render size.
TEST_F(QuickSaveRefusal, SavesOfAnotherGameOrOtherLaunchSettings) {
    app::QuickSaveContainer other = goodContainer();
    // One changed bit in one byte of the digest already makes it another executable.
    other.executableDigest[5] ^= 0x40;
    expectRefused(rebuilt(other), "quick save belongs to a different game executable: " + pathText());

    // One host word to replace in the good container, and the end of the message that must follow
    // "was made with ".
    struct Word {
        std::size_t index;
        std::uint32_t value;
        std::string text;
    };
    // The launch settings name the file and each setting that differs.
    const std::string launch = "quick save uses incompatible launch settings: " + pathText() + " was made with ";
    // Read from the options, so the expected text follows the pacing this run really uses.
    const std::string pacing = std::to_string(options_.cd_read_pacing);
    // A pacing of 0 is worded as the switch --no-cd-read-pacing and not as the number 0. The last
    // row sets two flags in one word and expects both in the text, joined by a comma.
    const Word words[] = {
        {app::kHostCpuScale, 2, "--guest-cpu-scale 2 (this run: --guest-cpu-scale 1)"},
        {app::kHostCdReadPacing, 4, "--cd-read-pacing 4 (this run: --cd-read-pacing " + pacing + ")"},
        {app::kHostCdReadPacing, 0, "--no-cd-read-pacing (this run: --cd-read-pacing " + pacing + ")"},
        {app::kHostLaunchFlags, app::kLaunchRetimeMotion, "--retime-motion on (this run: off)"},
        {app::kHostLaunchFlags, app::kLaunchRetimeClock, "--retime-clock on (this run: off)"},
        {app::kHostLaunchFlags, app::kLaunchEagerHighRate, "--eager-high-rate on (this run: off)"},
        {app::kHostLaunchFlags, app::kLaunchRetimeClock | app::kLaunchEagerHighRate,
         "--retime-clock on (this run: off), --eager-high-rate on (this run: off)"},
    };
    for (const Word& w : words) {
        SCOPED_TRACE(std::to_string(w.index) + "=" + std::to_string(w.value));
        app::QuickSaveContainer c = goodContainer();
        // Replaces the whole word, so for the flags word the other bits of the good save are
        // cleared. Clearing the composite or widescreen bit must not add to the text, since those
        // are not launch settings.
        c.hostWords[w.index] = w.value;
        expectRefused(rebuilt(c), launch + w.text);
    }
    // Differences in two separate words are gathered into one message, the CPU scale ahead of the
    // flags; the load does not stop at the first one.
    app::QuickSaveContainer both = goodContainer();
    both.hostWords[app::kHostCpuScale] = 3;
    both.hostWords[app::kHostLaunchFlags] |= app::kLaunchRetimeMotion;
    expectRefused(rebuilt(both),
                  launch + "--guest-cpu-scale 3 (this run: --guest-cpu-scale 1), --retime-motion on (this run: off)");
    // An unsupported rate has a text of its own and is not listed among the differing launch
    // settings.
    for (std::uint32_t rate : {0u, 45u, 270u}) {
        SCOPED_TRACE(rate);
        app::QuickSaveContainer c = goodContainer();
        c.hostWords[app::kHostGuestRate] = rate;
        expectRefused(rebuilt(c), "quick save uses an unsupported guest update rate: " + pathText() + " (" +
                                      std::to_string(rate) + " Hz)");
    }
    // Render size, composite and the widescreen bit are not launch settings.
    app::QuickSaveContainer c = goodContainer();
    c.hostWords[app::kHostRenderWidth] = 1920;
    // XOR turns both bits over whatever the good save held, so the file differs from it in each of
    // them.
    c.hostWords[app::kHostLaunchFlags] ^= app::kLaunchFramebufferComposite | app::kLaunchWidescreenActive;
    const fs::path path = temp_->path() / "other-display.qvrs";
    const std::vector<std::uint8_t> file = rebuilt(c);
    shelltest::writeFile(path, std::string(file.begin(), file.end()));
    EXPECT_EQ(errorOf([&] { (*loading_)->performQuickLoad(path); }), "(no error)");
}

// The container is good in each case, so only the payload reader, or the widescreen check after
// it, can refuse the file. Most cases sit just past a limit, which catches a bound that is off by
// one.
TEST_F(QuickSaveRefusal, ValuesTheSessionCouldNeverHaveProduced) {
    // Field edits on the snapshot, each serialised and saved with a correct checksum.
    struct Edit {
        // The label shown on failure, the change made to a fresh copy of the snapshot, and the
        // whole error text expected.
        const char* what;
        std::function<void(app::MachineSnapshot&)> apply;
        std::string text;
    };
    // The payload's text names the file: "<what> in quick save <path>[: <why>]".
    const std::string in = " in quick save " + pathText();
    const std::string publication = "invalid GPU publication state" + in + ": ";
    // A value out of range gives the same text as a cut in its section, so "truncated machine
    // state" below does not mean that bytes are absent. The GPU publication entries go further and
    // name the part and the limit it broke.
    const Edit edits[] = {
        {"pacer numerator", [](app::MachineSnapshot& s) { s.samplePacer.numerator = 4'000'000'000ull; },
         "truncated machine state" + in},
        {"pacer denominator", [](app::MachineSnapshot& s) { s.samplePacer.denominator = 1; },
         "truncated machine state" + in},
        {"pacer remainder", [](app::MachineSnapshot& s) { s.samplePacer.remainder = s.samplePacer.denominator; },
         "truncated machine state" + in},
        {"pacer of a rate not in use", [](app::MachineSnapshot& s) { s.samplePacer.denominator = 120; },
         "truncated machine state" + in},
        {"period 0", [](app::MachineSnapshot& s) { s.scheduler.vblankPeriodNs = 0; },
         "trailing or truncated scheduler state" + in},
        {"period of a year", [](app::MachineSnapshot& s) { s.scheduler.vblankPeriodNs = 31'536'000'000'000'000ull; },
         "trailing or truncated scheduler state" + in},
        {"negative period", [](app::MachineSnapshot& s) { s.scheduler.vblankPeriodNs = ~0ull; },
         "trailing or truncated scheduler state" + in},
        {"budget", [](app::MachineSnapshot& s) { s.scheduler.vblankBudget = 1; },
         "trailing or truncated scheduler state" + in},
        {"blank far ahead", [](app::MachineSnapshot& s) { s.scheduler.vblankTarget = ~0ull; },
         "trailing or truncated scheduler state" + in},
        {"completions never seen",
         [](app::MachineSnapshot& s) { s.scheduler.drawSyncCompletionsSeen = s.bridge.dma2LinkedListTransfers() + 1; },
         "trailing or truncated scheduler state" + in},
        {"outstanding beyond seen",
         [](app::MachineSnapshot& s) { s.scheduler.drawSyncOutstanding = s.scheduler.drawSyncCompletionsSeen + 1; },
         "trailing or truncated scheduler state" + in},
        {"live hooks", [](app::MachineSnapshot& s) { s.scheduler.liveHookCount = 100'000; },
         "trailing or truncated scheduler state" + in},
        {"flag", [](app::MachineSnapshot& s) { s.scheduler.displayStartPending = 2; },
         "trailing or truncated scheduler state" + in},
        {"high rate byte", [](app::MachineSnapshot& s) { s.highRate = 7; }, "truncated machine state" + in},
        {"VSync queue of 4,097", [](app::MachineSnapshot& s) { s.vsyncQueue.assign(4'097, 0x80010000); },
         "invalid pending VSync callback queue" + in},
        {"environment packet of 17 words", [](app::MachineSnapshot& s) { s.environment[2].assign(17, 0xE3000000); },
         "invalid persistent GPU environment" + in},
        {"4,097 segments", [](app::MachineSnapshot& s) { s.segments.assign(4'097, {}); },
         publication + "segments: 4097 segments, more than the 4096 allowed"},
        {"segment VRAM too large",
         [](app::MachineSnapshot& s) {
             // 0x80001 is 524289, one halfword more than the whole VRAM of 1024 by 512. Assigning
             // a single segment makes the reported index 0 whatever the snapshot held before.
             s.segments.assign(1, app::FrameSegment{{}, app::VramCopy(std::vector<std::uint16_t>(0x80001)), 0});
         },
         publication + "segments[0] VRAM copy: 524289 halfwords, more than the 524288 allowed"},
        // The presenter reads every copy as the whole VRAM.
        {"segment VRAM of 8 halfwords",
         [](app::MachineSnapshot& s) {
             // Within the upper limit but too small, so this needs the exact size check and not
             // just the maximum.
             s.segments.assign(1, app::FrameSegment{{}, app::VramCopy(std::vector<std::uint16_t>(8)), 0});
         },
         publication + "segments[0] VRAM copy: 8 halfwords, not the whole VRAM's 524288"},
        {"frame segment VRAM one short",
         [](app::MachineSnapshot& s) {
             // 0x7FFFF is 524287, one halfword short. This is the segment list of the frame still
             // being built, which needs the same check as the published one and has its own name
             // in the text.
             s.frame.segments.assign(1, app::FrameSegment{{}, app::VramCopy(std::vector<std::uint16_t>(0x7FFFF)), 0});
         },
         publication + "frame under construction segments[0] VRAM copy: 524287 halfwords, not the whole VRAM's 524288"},
        {"frame VRAM of 8 halfwords",
         [](app::MachineSnapshot& s) { s.frame.vram = app::VramCopy(std::vector<std::uint16_t>(8)); },
         publication + "frame under construction VRAM copy: 8 halfwords, not the whole VRAM's 524288"},
        {"packet of 1,048,577 words",
         [](app::MachineSnapshot& s) { s.previousFramePackets.assign(2, app::GpuPacket(0x100001, 0)); },
         publication + "previous frame packets: packet 0: 1048577 words, more than the 1048576 allowed"},
        {"inconsistent widescreen patch",
         [](app::MachineSnapshot& s) {
             // The mask turns the guest address into an offset within the 2 MiB of RAM;
             // 0x80010000, for example, would give 0x10000.
             const std::uint32_t at = game::kWidescreenCheckWord & 0x1FFFFF;
             const std::uint32_t junk = 0x3C01DEAD;
             std::memcpy(s.cpu.ram.data() + at, &junk, 4);
         },
         "quick save contains an inconsistent widescreen cull patch: " + pathText()},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        // A new copy for each edit: the edits do not add up, and the shared snapshot stays whole
        // for the other tests.
        auto copy = std::make_unique<app::MachineSnapshot>(*snapshot_);
        e.apply(*copy);
        // The digest and host words come from the good save, so the load gets past those checks
        // and reaches the payload.
        app::QuickSaveContainer c = goodContainer();
        c.payload = app::serializeMachineSnapshot(*copy);
        expectRefused(rebuilt(c), e.text);
    }
    // An empty payload with a correct checksum passes the container and no more.
    app::QuickSaveContainer empty = goodContainer();
    empty.payload.clear();
    expectRefused(rebuilt(empty), "truncated machine state" + in);
}

// Every cut of the payload gives the text of the section it falls in; one
// byte more is trailing scheduler state. Every cut within 20 bytes of a
// section boundary, every cut from 512 bytes before the environment to the
// end, and a stride through the bulk.
TEST_F(QuickSaveRefusal, EveryCutOfThePayloadIsRefusedWithItsSectionText) {
    const app::MachineSnapshot& s = *snapshot_;
    const std::vector<std::uint8_t> payload = app::serializeMachineSnapshot(s);
    // The section starts are worked out here a second time, by hand, and must follow the order and
    // sizes the serialiser writes. A field added to the payload has to be added here too, or the
    // cuts near a boundary expect the wrong text.
    std::size_t afterKernel = psx::kRamSize + psx::kScratchpadSize + psx::kIoBackingSize + 448 + 8;
    for (const auto& write : std::initializer_list<std::function<void(core::StateBytes&)>>{
             [&](core::StateBytes& o) { s.assembler.writeState(o); }, [&](core::StateBytes& o) { s.bridge.writeState(o); },
             [&](core::StateBytes& o) { s.spu.writeState(o); }, [&](core::StateBytes& o) { s.retailHooks.writeState(o); },
             [&](core::StateBytes& o) { s.kernel.writeState(o); }}) {
        // These parts have no fixed size given here, so each is written out once to measure it.
        core::StateBytes part;
        write(part);
        afterKernel += part.size();
    }
    const std::size_t suspendedStart = afterKernel + 16 + 1 + 24 + 24 + 1;
    // The next offset counts the 448 bytes of the suspended registers, so the snapshot has to hold
    // them. SetUpTestSuite ran the guest into a callback for this.
    ASSERT_TRUE(s.suspendedRegisters.has_value());
    const std::size_t framesStart = suspendedStart + 448;
    // The last sections are measured back from the end, because the frame data in the middle is
    // not measured. The scheduler takes 88 bytes and the VSync queue 8 plus 4 for each entry: with
    // 3 entries it starts 20 bytes before the scheduler.
    const std::size_t schedulerStart = payload.size() - 88;
    const std::size_t vsyncStart = schedulerStart - 8 - 4 * s.vsyncQueue.size();
    std::size_t environmentBytes = 0;
    // Each packet takes 8 bytes and 4 more for each word, so one of 16 words takes 72.
    for (const app::GpuPacket& p : s.environment) environmentBytes += 8 + 4 * p.size();
    const std::size_t environmentStart = vsyncStart - environmentBytes;

    // Finds the section by the first boundary the cut lies below. A cut exactly on a boundary
    // belongs to the section that starts there, as none of it is left. The VSync queue has two
    // texts, one for its first 8 bytes and one for its entries; with an empty queue the second is
    // not expected at any cut.
    auto expected = [&](std::size_t cut) -> std::string {
        if (cut < suspendedStart) return "truncated machine state";
        if (cut < framesStart) return "truncated suspended CPU state";
        if (cut < environmentStart) return "invalid GPU publication state";
        if (cut < vsyncStart) return "invalid persistent GPU environment";
        if (cut < vsyncStart + 8) return "invalid pending VSync callback queue";
        if (cut < schedulerStart) return "truncated VSync callback queue";
        return "trailing or truncated scheduler state";
    };
    std::vector<std::size_t> cuts;
    for (std::size_t boundary : {std::size_t{0}, std::size_t{psx::kRamSize}, afterKernel, suspendedStart, framesStart,
                                 environmentStart, vsyncStart, schedulerStart})
        for (std::size_t d = 0; d < 40; ++d) {
            // Gives the cuts from 20 below the boundary to 19 above it. At boundary 0 the test
            // skips the first 20 values, which would wrap round as unsigned numbers.
            if (boundary + d >= 20) cuts.push_back(boundary + d - 20);
        }
    for (std::size_t cut = environmentStart > 512 ? environmentStart - 512 : 0; cut < payload.size(); ++cut)
        cuts.push_back(cut);
    for (std::size_t cut = 0; cut < payload.size(); cut += 8191) cuts.push_back(cut);

    // One target for all the reads. Nothing is asserted about what a refused read leaves in it.
    app::MachineSnapshot scratch(s);
    std::size_t checked = 0;
    for (std::size_t cut : cuts) {
        if (cut >= payload.size()) continue;
        const std::string text =
            errorOf([&] { app::readMachineSnapshot(std::span(payload.data(), cut), scratch, *limits_); });
        // The publication sections also say which part and why.
        const std::string want = expected(cut);
        // rfind from position 0 can only match at the start, so this checks the prefix. The reason
        // must then say that the payload ended, and not that some value was bad.
        if (want == "invalid GPU publication state") {
            ASSERT_EQ(text.rfind(want + ": ", 0), 0u) << "cut at " << cut << ": " << text;
            ASSERT_TRUE(text.find("the payload ends") != std::string::npos) << "cut at " << cut << ": " << text;
        } else {
            // The reader is called without a file here, so its text lacks the " in quick save "
            // and path that the tests through performQuickLoad expect.
            ASSERT_EQ(text, want) << "cut at " << cut << " of " << payload.size();
        }
        ++checked;
    }
    // Guards against a list of cuts that came out nearly empty. The boundaries give 300, the tail
    // at least 608 and the stride over 2 MiB of RAM more than 250.
    EXPECT_GT(checked, 1'000u);
    std::vector<std::uint8_t> longer = payload;
    longer.push_back(0);
    EXPECT_EQ(errorOf([&] { app::readMachineSnapshot(longer, scratch, *limits_); }),
              "trailing or truncated scheduler state");
    // The whole payload still loads, into the same target the refused reads used, so the refusals
    // above came from the cuts alone.
    EXPECT_EQ(errorOf([&] { app::readMachineSnapshot(payload, scratch, *limits_); }), "(no error)");
}

} // namespace

namespace {

// A pending hook is found again by its pc among the live hooks; one whose pc
// is not live any more is dropped.
TEST_F(QuickSaveRefusal, APendingHookIsFoundAgainByItsPc) {
    // Taken from the live session, so the first case uses a pc that really has a hook, whatever
    // the table holds.
    const auto hooks = (*loading_)->hookTable().hooks();
    ASSERT_FALSE(hooks.empty());
    struct Case {
        std::uint32_t pc;
        bool found;
    };
    // The order matters: both cases load into the same session, so the second also shows that a
    // load clears the pending hook the first one left.
    for (const Case c : {Case{hooks.front().pc, true}, Case{0x80010004, false}}) {
        SCOPED_TRACE(c.pc);
        auto copy = std::make_unique<app::MachineSnapshot>(*snapshot_);
        // Without the hook itself, only its pc is left in the copy to find it by.
        copy->cpu.pendingHook.reset();
        copy->cpu.pendingHookPc = c.pc;
        // The address of the next instruction, as each one is 4 bytes long.
        copy->cpu.pendingHookDelayPc = c.pc + 4;
        app::QuickSaveContainer container = goodContainer();
        container.payload = app::serializeMachineSnapshot(*copy);
        // A name of its own, since this load is meant to succeed and does not go through
        // expectRefused.
        const fs::path path = temp_->path() / "pending.qvrs";
        const std::vector<std::uint8_t> file = rebuilt(container);
        shelltest::writeFile(path, std::string(file.begin(), file.end()));
        (*loading_)->performQuickLoad(path);
        psx::R3000Cpu& m = (*loading_)->machine();
        if (c.found) {
            // An ASSERT, because the next line reads through the pointer.
            ASSERT_NE(m.pendingHook(), nullptr);
            EXPECT_EQ(m.pendingHook()->pc, c.pc);
            EXPECT_EQ(m.pendingHookPc(), c.pc);
        } else {
            EXPECT_EQ(m.pendingHook(), nullptr);
            // Dropping the hook must clear its pc as well, or the machine would still carry the
            // address of a hook it does not have.
            EXPECT_EQ(m.pendingHookPc(), 0u);
        }
    }
}

} // namespace
