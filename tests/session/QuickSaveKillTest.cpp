// Kill safety: a child process quick-saves in a loop and is killed at random
// moments, 50 times. After every kill the default quick save is either absent
// (killed before its first save) or a whole file that loads.

#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include "QuickSaveTestSupport.hpp"
#include "brackenfold/session/QuickSave.hpp"

namespace {

using namespace qsavetest;

[[noreturn]] void saveForever(const fs::path& root) {
    try {
        app::Options o = probeOptions(root);
        o.guest_budget = 20'000;
        SampleSession s(o);
        const fs::path target = app::defaultQuickSavePath(s->savesFolder());
        for (;;) {
            s->runGuest();
            s->performQuickSave(target);
        }
    } catch (...) {
    }
    ::_exit(3);
}

TEST(QuickSaveKill, TheDefaultSaveIsAbsentOrWholeAfterEveryKill) {
    shelltest::TempDir temp;
    const fs::path root = temp.path() / "data";
    fs::create_directories(root / "saves");
    const fs::path save = app::defaultQuickSavePath(root / "saves");
    sampleGame(); // loaded before forking, so the child starts saving at once

    app::Options loadOptions = probeOptions(temp.path() / "loader");
    loadOptions.guest_budget = 1'000;
    SampleSession loader(loadOptions);

    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> delayMs(5, 400);
    int whole = 0;
    for (int kill = 0; kill < 50; ++kill) {
        SCOPED_TRACE(kill);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) saveForever(root);
        ::usleep(static_cast<useconds_t>(delayMs(random)) * 1000);
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        if (!fs::exists(save)) continue;
        ASSERT_NO_THROW(loader->performQuickLoad(save));
        ++whole;
    }
    // Most kills land after the first save was written.
    EXPECT_GT(whole, 25);
}

} // namespace
