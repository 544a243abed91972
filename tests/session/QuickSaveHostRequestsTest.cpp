// The host requests served at a vertical blank, driven through the request
// atomics as the main thread sets them, on in-process sessions of the sample:
// quick save and load (one a blank, a load first), the timestamped save, the
// 30/60 Hz and widescreen toggles, the display menu's render size, the
// toasts and the settings-change word; a save taken while the game waits for
// a movie, with a slow disk. And a stress of quick loads while another thread
// reads what the main thread reads (run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/wait.h>

#include "QuickSaveTestSupport.hpp"
#include "brackenfold/session/GuestLoop.hpp"
#include "brackenfold/session/MachineSnapshot.hpp"
#include "brackenfold/session/QuickSave.hpp"
#include "brackenfold/session/RequestAtomics.hpp"
#include "brackenfold/session/ToastCode.hpp"
#include "brackenfold/core/Error.hpp"
#include "brackenfold/game/RetailMoviePlayRequest.hpp"
#include "brackenfold/game/WidescreenCull.hpp"
#include "brackenfold/platform/AtomicFile.hpp"

namespace {

using namespace qsavetest;
using namespace std::chrono_literals;
using app::RequestAtomics;
using app::ToastCode;

std::uint8_t code(ToastCode t) { return static_cast<std::uint8_t>(t); }

std::vector<std::uint8_t> stateOf(app::GuestSession& s) {
    return app::serializeMachineSnapshot(*app::captureMachineSnapshot(s.machineParts()));
}

std::vector<fs::path> savesIn(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".qvrs" || entry.path().string().find(".qvrs.tmp") != std::string::npos)
            found.push_back(entry.path());
    return found;
}

class HostRequests : public ::testing::Test {
protected:
    shelltest::TempDir temp;
    fs::path root() const { return temp.path() / "data"; }
    fs::path saves() const { return root() / "saves"; }
    // A short probe with everything the rate toggle needs to turn 60 Hz on:
    // both retime options and a settings file to record the choice.
    app::Options sixtyHzReadyOptions() const {
        app::Options o = probeOptions(root());
        o.retime_motion = o.retime_clock = true;
        o.settings_path_set = true;
        o.guest_budget = 200'000;
        return o;
    }
};

// The rate toggle pressed and carried out at the next vertical blank.
void toggleRate(SampleSession& s) {
    s->requests().requestRateToggle();
    s->applyHostRequests();
}

TEST_F(HostRequests, ALoadInTheSameBlankWinsOverASave) {
    app::Options o = probeOptions(root());
    o.guest_budget = 1'000'000;
    SampleSession s(o);
    s->runGuest();
    s->performQuickSave(app::defaultQuickSavePath(saves()));
    const std::vector<std::uint8_t> saved = stateOf(*s.session);
    const std::string fileBefore = shelltest::readFile(app::defaultQuickSavePath(saves()));
    o.guest_budget = 300'000;
    s->runGuest();
    ASSERT_FALSE(stateOf(*s.session) == saved);

    s->requests().requestQuickSave(RequestAtomics::kQuickSave);
    s->requests().requestQuickSave(RequestAtomics::kQuickLoad);
    EXPECT_TRUE(s->applyHostRequests());
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::QuickSaveLoaded));
    EXPECT_TRUE(stateOf(*s.session) == saved);
    EXPECT_EQ(shelltest::readFile(app::defaultQuickSavePath(saves())), fileBefore); // the save was dropped
    // Both requests were taken.
    EXPECT_FALSE(s->applyHostRequests());
    EXPECT_EQ(s->requests().takeToast(), 0u);
}

TEST_F(HostRequests, ATimestampedSaveWinsOverTheQuickSave) {
    app::Options o = probeOptions(root());
    o.guest_budget = 500'000;
    SampleSession s(o);
    s->runGuest();
    s->requests().requestQuickSave(RequestAtomics::kQuickSave | RequestAtomics::kTimestampedSave);
    EXPECT_FALSE(s->applyHostRequests());
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::TimestampedSaveCreated));
    const std::vector<fs::path> files = savesIn(saves());
    ASSERT_EQ(files.size(), 1u);
    // quick-save-YYYYMMDD-HHMMSS-mmm.qvrs
    const std::string name = files[0].filename().string();
    const std::string shape = "quick-save-dddddddd-dddddd-ddd.qvrs";
    ASSERT_EQ(name.size(), shape.size()) << name;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (shape[i] == 'd') {
            EXPECT_TRUE(name[i] >= '0' && name[i] <= '9') << name;
        } else {
            EXPECT_EQ(name[i], shape[i]) << name;
        }
    }
    // It loads like any other save.
    s->performQuickLoad(files[0]);
}

TEST_F(HostRequests, FailuresArePrintedAndShownAndChangeNothing) {
    app::Options o = probeOptions(root());
    o.guest_budget = 500'000;
    SampleSession s(o);
    s->runGuest();
    const std::vector<std::uint8_t> before = stateOf(*s.session);
    s->requests().requestQuickSave(RequestAtomics::kQuickLoad);
    EXPECT_FALSE(s->applyHostRequests());
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::QuickLoadFailed));
    EXPECT_NE(s.err.str().find("quick_load=failed: could not open quick save: " +
                               app::defaultQuickSavePath(saves()).string() + ": No such file or directory\n"),
              std::string::npos);
    EXPECT_TRUE(stateOf(*s.session) == before);

    // A regular file where the saves folder should be.
    fs::rename(saves(), root() / "moved");
    shelltest::writeFile(saves(), "not a folder");
    s->requests().requestQuickSave(RequestAtomics::kQuickSave);
    EXPECT_FALSE(s->applyHostRequests());
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::QuickSaveFailed));
    EXPECT_NE(s.err.str().find("quick_save=failed: could not create quick-save directory " + saves().string() + ": "),
              std::string::npos);
    EXPECT_EQ(shelltest::readFile(saves()), "not a folder");
}

TEST_F(HostRequests, TheSaveReplacesTheOldFileInOneStep) {
    app::Options o = probeOptions(root());
    o.guest_budget = 500'000;
    SampleSession s(o);
    s->runGuest();
    const fs::path target = app::defaultQuickSavePath(saves());
    s->performQuickSave(target);
    const std::string first = shelltest::readFile(target);
    s->runGuest();
    s->performQuickSave(target);
    EXPECT_NE(shelltest::readFile(target), first);
    EXPECT_EQ(savesIn(saves()).size(), 1u); // no temporary left
    // A write cut short (files may not grow past 64 KiB): the old save stays
    // whole and the temporary goes.
    const std::string second = shelltest::readFile(target);
    s->runGuest();
    try {
        brackenfold::test::FileSizeLimit limit(64 * 1024);
        s->performQuickSave(target);
        ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
        // The save's own name and the reason, not the temporary that is gone.
        EXPECT_EQ(std::string(e.what()), "could not write quick save " + target.string() + ": File too large");
    }
    EXPECT_EQ(shelltest::readFile(target), second);
    EXPECT_EQ(savesIn(saves()).size(), 1u);
}

TEST_F(HostRequests, TheRateToggle) {
    {
        SCOPED_TRACE("without both retime options");
        app::Options o = probeOptions(root());
        o.retime_motion = true;
        o.guest_budget = 200'000;
        SampleSession s(o);
        s->runGuest();
        toggleRate(s);
        EXPECT_EQ(s->requests().takeToast(), code(ToastCode::SixtyHzNeedsRetimeFlags));
        EXPECT_FALSE(s->loopState().highRateRequested);
        EXPECT_EQ(s->requests().currentGuestRate(), 30u);
    }
    {
        SCOPED_TRACE("with them");
        // The session refers to its options: they live as long as it.
        const app::Options o = sixtyHzReadyOptions();
        SampleSession s(o);
        s->runGuest();
        toggleRate(s);
        EXPECT_EQ(s->requests().takeToast(), code(ToastCode::SixtyHzRetimingOn));
        EXPECT_TRUE(s->loopState().highRateRequested);
        EXPECT_EQ(s->requests().currentGuestRate(), 60u);
        EXPECT_EQ(s->targetProfile(), (app::PacingProfile{60, 60, 1, 2, 564'480}));
        auto change = s->requests().takeSettingsChange();
        ASSERT_TRUE(change.has_value());
        EXPECT_TRUE(change->sixtyHz);
        // A quick save now records 60 Hz; a later load brings the rate back.
        s->performQuickSave(app::defaultQuickSavePath(saves()));
        EXPECT_EQ(app::readQuickSave(app::defaultQuickSavePath(saves())).hostWords[app::kHostGuestRate], 60u);

        toggleRate(s);
        EXPECT_EQ(s->requests().takeToast(), code(ToastCode::ThirtyHzMode));
        EXPECT_FALSE(s->loopState().highRateRequested);
        EXPECT_EQ(s->loopState().highRateOn, 0u);
        EXPECT_EQ(s->requests().currentGuestRate(), 30u);
        change = s->requests().takeSettingsChange();
        ASSERT_TRUE(change.has_value());
        EXPECT_FALSE(change->sixtyHz);

        s->performQuickLoad(app::defaultQuickSavePath(saves()));
        EXPECT_TRUE(s->loopState().highRateRequested);
        EXPECT_EQ(s->requests().currentGuestRate(), 60u);
        EXPECT_EQ(s->targetProfile().guestUpdateRate, 60u);
        // A menu request for the rate already in force does nothing.
        s->requests().postMenuRate(60);
        s->applyHostRequests();
        EXPECT_EQ(s->requests().takeToast(), 0u);
    }
}

TEST_F(HostRequests, WidescreenAndTheMenuRenderSize) {
    app::Options o = probeOptions(root());
    o.settings_path_set = true;
    o.guest_budget = 200'000;
    SampleSession s(o);
    s->runGuest();
    ASSERT_FALSE(s->widescreenActive());
    // At resolution index 1 the wide entry is 1280 x 720: culling goes on.
    s->requests().requestWidescreenToggle();
    s->applyHostRequests();
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::WidescreenCullOn));
    EXPECT_TRUE(s->widescreenActive());
    EXPECT_TRUE(s->requests().widescreenActive());
    EXPECT_EQ(s->requests().takeRenderSize(), (app::RenderSize{1280, 720}));
    EXPECT_GT(s->widescreenLimit(), 512u);
    auto change = s->requests().takeSettingsChange();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(*change, (app::SettingsChange{1280, 720, false, true}));

    // A save made with culling on loads here with culling off, and back.
    s->performQuickSave(app::defaultQuickSavePath(saves()));
    s->requests().postMenuWidescreen(false);
    s->applyHostRequests();
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::WidescreenCullOff));
    EXPECT_EQ(s->requests().takeRenderSize(), (app::RenderSize{960, 720}));
    s->performQuickLoad(app::defaultQuickSavePath(saves()));
    EXPECT_FALSE(s->widescreenActive());
    const app::MachineParts parts = s->machineParts();
    EXPECT_EQ(game::classifyWidescreenCulling(parts.machine).kind, game::WidescreenCullStateKind::Original);

    // The display menu's render size.
    s->requests().postMenuResolution(app::RenderSize{1920, 1440});
    s->applyHostRequests();
    EXPECT_EQ(s->requests().takeToast(), 0u);
    EXPECT_EQ(s->requests().takeRenderSize(), (app::RenderSize{1920, 1440}));
    EXPECT_EQ(s->renderSize(), (app::RenderSize{1920, 1440}));
}

// A disk that takes as long to sync a file as the test wants: the first file
// sync after `HeldSync` is made waits until the test lets it go, so a save
// stands in its write step meanwhile. Let go (and the system's sync back in
// force) when the object ends, whatever the test saw.
class HeldSync {
public:
    HeldSync() {
        current = this;
        previous_ = platform::setDurabilityCalls({&held, nullptr, nullptr});
    }
    ~HeldSync() {
        release();
        platform::setDurabilityCalls(previous_);
        current = nullptr;
    }
    HeldSync(const HeldSync&) = delete;
    HeldSync& operator=(const HeldSync&) = delete;

    // True once a sync waits (within `limit`).
    bool waitUntilHeld(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return held_; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static int held(int fd) {
        HeldSync& self = *current;
        {
            std::unique_lock lock(self.mutex_);
            if (!self.held_) {
                self.held_ = true;
                self.changed_.notify_all();
                self.changed_.wait(lock, [&self] { return self.released_; });
            }
        }
        return ::fsync(fd);
    }
    static inline HeldSync* current = nullptr;
    platform::DurabilityCalls previous_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

// The game waiting for a movie, as the guest thread does: the session
// serves the requests made meanwhile until the main thread (the test)
// completes the movie. `taken` tells whether the main side got the request.
class MovieWait {
public:
    explicit MovieWait(app::GuestSession& session) : movies_(session.movieMailbox()) {
        guest_ = std::thread([this, &session] {
            movies_.onMoviePlay(game::RetailMoviePlayRequest{"FE/MOVIES/SAMPLE.STR", 0},
                                [&session] { session.serveRequestsDuringMovie(); });
        });
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!taken && std::chrono::steady_clock::now() < limit) {
            taken = movies_.takePlayRequest().has_value();
            if (!taken) std::this_thread::yield();
        }
    }
    ~MovieWait() {
        if (taken) movies_.completePlay();
        else movies_.shutdown();
        guest_.join();
    }
    MovieWait(const MovieWait&) = delete;
    MovieWait& operator=(const MovieWait&) = delete;

    bool taken = false;

private:
    app::MovieMailbox& movies_;
    std::thread guest_;
};

// F5 and F6 while the game waits for a movie. The main thread keeps the
// sound processor at the movie's time, under the lock it shares with a save
// taken meanwhile: first without a pause while a timestamped save is taken
// (a ThreadSanitizer run sees any use of the sound processor outside the
// lock); then, on a disk slow to sync, it renders while the quick save is
// still writing, so the movie's sound and pictures never wait for the disk.
// That save holds the machine as it was when it was taken, not what the
// main thread rendered meanwhile, and each save gets its line and toast.
TEST_F(HostRequests, ASaveDuringTheMovieLeavesTheSoundProcessorToTheMovieWhileItWrites) {
    app::Options o = probeOptions(root());
    o.guest_budget = 500'000;
    SampleSession s(o);
    s->runGuest();
    ASSERT_FALSE(s->loopState().suspendedRegisters) << "the game must stand between two slices";
    std::mutex& soundProcessor = s->movieMailbox().soundProcessorLock();
    const auto renderBlock = [&] {
        std::vector<std::int16_t> block(2 * 735);
        const std::lock_guard lock(soundProcessor);
        s->machineParts().spu.render(block);
    };

    {
        SCOPED_TRACE("a timestamped save while the sound processor renders without a pause");
        s->requests().requestQuickSave(RequestAtomics::kTimestampedSave);
        const MovieWait movie(*s.session);
        ASSERT_TRUE(movie.taken) << "the movie request never came";
        std::uint8_t toast = 0;
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (toast == 0 && std::chrono::steady_clock::now() < limit) {
            renderBlock();
            toast = s->requests().takeToast();
        }
        EXPECT_EQ(toast, code(ToastCode::TimestampedSaveCreated)) << s.err.str();
        const std::vector<fs::path> files = savesIn(saves());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NO_THROW(app::readQuickSave(files[0]));
        fs::remove(files[0]);
    }

    SCOPED_TRACE("a quick save on a disk slow to sync");
    const std::vector<std::uint8_t> before = stateOf(*s.session);
    HeldSync disk;
    s->requests().requestQuickSave(RequestAtomics::kQuickSave);
    bool saving = false, renderedWhileSaving = false;
    {
        const MovieWait movie(*s.session);
        saving = movie.taken && disk.waitUntilHeld(60s);
        std::promise<void> rendered;
        std::future<void> renderedNow = rendered.get_future();
        std::thread mainThread([&] {
            renderBlock();
            rendered.set_value();
        });
        // A bound for the failure only: the lock is free at once when the
        // save holds it only while it copies the machine.
        renderedWhileSaving = saving && renderedNow.wait_for(20s) == std::future_status::ready;
        disk.release();
        mainThread.join();
    }
    ASSERT_TRUE(saving) << "the save never reached its sync\n" << s.err.str();
    EXPECT_TRUE(renderedWhileSaving) << "the movie's sound waited for the save's sync";
    EXPECT_FALSE(stateOf(*s.session) == before) << "the render moved the sound processor on";
    EXPECT_EQ(s->requests().takeToast(), code(ToastCode::QuickSaveCreated));
    const fs::path target = app::defaultQuickSavePath(saves());
    EXPECT_NE(s.err.str().find("quick_save=written path=" + target.string() +
                               " bytes=" + std::to_string(before.size()) + " vblank="),
              std::string::npos)
        << s.err.str();
    EXPECT_TRUE(app::readQuickSave(target).payload == before) << "the machine as it was when the save was taken";
    EXPECT_EQ(savesIn(saves()).size(), 1u) << "no temporary left";
}

// The guest thread loads and saves while another thread reads the period,
// the restore generation, the rate and the toasts, as the main thread does.
TEST(QuickLoadStress, TheMainThreadReadsWhileTheGuestRestores) {
    shelltest::TempDir temp;
    app::Options o = probeOptions(temp.path() / "data");
    o.interpreter_cpu = true;
    o.guest_budget = 200'000;
    SampleSession s(o);
    s->runGuest();
    s->performQuickSave(app::defaultQuickSavePath(s->savesFolder()));
    o.guest_budget = 5'000;

    std::atomic<bool> done{false};
    std::uint64_t loads = 0;
    std::thread guest([&] {
        for (int i = 0; i < 60; ++i) {
            s->runGuest();
            if (s->applyHostRequests()) ++loads;
        }
        done.store(true);
    });
    std::uint64_t seen = 0;
    std::uint64_t periods = 0;
    while (!done.load()) {
        s->requests().requestQuickSave(RequestAtomics::kQuickLoad);
        periods += s->pacing().period() != 0 ? 1 : 0;
        seen = std::max(seen, s->requests().restoreGeneration());
        s->requests().takeToast();
        (void)s->requests().currentGuestRate();
        std::this_thread::yield();
    }
    guest.join();
    EXPECT_GT(loads, 0u);
    EXPECT_GT(periods, 0u);
    EXPECT_EQ(s->requests().restoreGeneration(), loads);
    EXPECT_EQ(s->pacing().period(), s->loopState().vblankPeriodNs);
}

} // namespace

namespace {

// What a load takes from the save and what it takes from the running
// session: the guest rate comes from the save, the widescreen patches from
// the session.
TEST_F(HostRequests, ASaveFromAnotherRateOrWidescreenSettingLoadsIntoThisSession) {
    app::Options at90 = probeOptions(temp.path() / "at90");
    at90.retime_motion = at90.retime_clock = true;
    at90.guest_update_rate = 90;
    at90.guest_update_rate_set = true;
    at90.guest_budget = 600'000;
    SampleSession saving(at90);
    saving->runGuest();
    const fs::path save = temp.path() / "at90.qvrs";
    saving->performQuickSave(save);
    EXPECT_EQ(app::readQuickSave(save).hostWords[app::kHostGuestRate], 90u);

    app::Options wide = probeOptions(root());
    wide.retime_motion = wide.retime_clock = true;
    wide.widescreen_cull = true;
    wide.render_width = 1280;
    wide.render_height = 720;
    wide.guest_budget = 100'000;
    SampleSession loading(wide);
    loading->runGuest();
    ASSERT_TRUE(loading->widescreenActive());
    loading->performQuickLoad(save);
    EXPECT_EQ(loading->targetProfile(), app::makePacingProfile(90));
    EXPECT_TRUE(loading->loopState().highRateRequested);
    EXPECT_EQ(loading->requests().currentGuestRate(), 90u);
    EXPECT_EQ(loading->loopState().vblankPeriodNs, saving->loopState().vblankPeriodNs);
    EXPECT_EQ(loading->pacing().period(), saving->loopState().vblankPeriodNs);
    EXPECT_EQ(loading->loopState().vblankBudget, saving->loopState().vblankBudget);
    // The loaded code culls for this session's render size.
    const app::MachineParts parts = loading->machineParts();
    const game::WidescreenCullState cull = game::classifyWidescreenCulling(parts.machine);
    EXPECT_EQ(cull.kind, game::WidescreenCullStateKind::Patched);
    EXPECT_EQ(cull.limit, loading->widescreenLimit());
    // Everything else is the saved machine.
    EXPECT_EQ(parts.machine.registers().pc, saving->machine().registers().pc);
    EXPECT_EQ(loading->loopState().stopRecord.executed, saving->loopState().stopRecord.executed);
}

} // namespace

namespace {

// 60 Hz asked for outside a level: the swap gate waits for the game to reach
// one, and the game runs at 30 Hz meanwhile. A save made then loads as it
// was made: 60 Hz still asked for, the game still at 30 Hz.
TEST_F(HostRequests, ASaveMadeWithSixtyHzAskedOutsideALevelLoadsAtThirtyHz) {
    const app::Options o = sixtyHzReadyOptions();
    SampleSession s(o);
    s->runGuest();
    toggleRate(s);
    ASSERT_EQ(s->requests().takeToast(), code(ToastCode::SixtyHzRetimingOn));
    ASSERT_TRUE(s->loopState().highRateRequested);
    ASSERT_EQ(s->loopState().highRateOn, 0u) << "the sample's boot is no level: the gate waits";
    ASSERT_EQ(s->activeProfile(), app::defaultPacingProfile());
    const app::PacingProfile activeAtSave = s->activeProfile();
    const std::uint64_t budgetAtSave = s->loopState().vblankBudget;
    s->performQuickSave(app::defaultQuickSavePath(saves()));

    for (const bool sameSession : {true, false}) {
        SCOPED_TRACE(sameSession ? "loaded by the saving session" : "loaded by a new session");
        std::optional<SampleSession> fresh;
        app::Options other = o; // a data root of its own: the memory card is locked by the saving session
        other.data_root = temp.path() / "other";
        fs::create_directories(other.data_root / "saves");
        if (!sameSession) fresh.emplace(other);
        SampleSession& loading = sameSession ? s : *fresh;
        loading->runGuest();
        loading->performQuickLoad(app::defaultQuickSavePath(saves()));
        EXPECT_TRUE(loading->loopState().highRateRequested);
        EXPECT_EQ(loading->loopState().highRateOn, 0u);
        EXPECT_EQ(loading->targetProfile().guestUpdateRate, 60u);
        EXPECT_EQ(loading->activeProfile(), activeAtSave) << "the game runs at 30 Hz, as when it was saved";
        EXPECT_EQ(loading->activeProfile().guestUpdateRate, 30u);
        EXPECT_EQ(loading->loopState().vblankBudget, budgetAtSave);
    }
}

// At start-up the session removes what writers of quick saves killed
// mid-write left in "saves" (the fixed name of earlier builds, and the
// temporaries of processes that are gone); the player's own files there,
// whatever their names, stay.
TEST_F(HostRequests, StartUpRemovesOnlyTheQuickSaveTemporariesOfDeadWriters) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    fs::create_directories(saves());
    const std::vector<std::string> removed = {"quick-save.qvrs.tmp", "quick-save.qvrs.tmp-" + dead + "-0",
                                              "quick-save-20261217-101010-007.qvrs.tmp-" + dead + "-3"};
    const std::vector<std::string> kept = {"quick-save-old.tmp",       "quick-save.tmp",
                                           "quick-save-notes.txt.tmp", "quick-save-backup.tmp-" + dead + "-1",
                                           "quick-save.qvrs",          "quick-save.qvrs.bak"};
    for (const std::string& name : removed) shelltest::writeFile(saves() / name, "half a save");
    for (const std::string& name : kept) shelltest::writeFile(saves() / name, "the player's " + name);

    const app::Options o = probeOptions(root());
    SampleSession s(o);
    for (const std::string& name : removed) EXPECT_FALSE(fs::exists(saves() / name)) << name;
    for (const std::string& name : kept) {
        ASSERT_TRUE(fs::exists(saves() / name)) << name << " was deleted";
        EXPECT_EQ(shelltest::readFile(saves() / name), "the player's " + name);
    }
}

} // namespace
