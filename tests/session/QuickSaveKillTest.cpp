// Kill safety: a child process quick-saves in a loop and is killed while one
// of its saves is in flight, seen by its temporary file in the saves folder.
// After every kill the default quick save is either absent (no save of the
// run had finished) or a whole file that loads, and a save that existed
// before the child started is never lost.
//
// Each kill waits for a moment of the save itself, not for a fixed time, so
// it lands inside a save however slow the machine is:
// - the first sight of the temporary (just created, usually still empty);
// - the temporary holding data (being written, made durable or about to be
//   renamed);
// - the temporary of the child's second save, after its first one replaced
//   the default save.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "QuickSaveTestSupport.hpp"
#include "brackenfold/session/QuickSave.hpp"

namespace {

using namespace qsavetest;

[[noreturn]] void saveForever(const fs::path& root, const fs::path& card) {
    try {
        app::Options o = probeOptions(root);
        o.guest_budget = 20'000;
        o.memory_card = card; // keeps the saves folder to the quick save and its temporaries
        o.memory_card_set = true;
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

// Every entry of the saves folder other than the save itself: the temporaries
// of saves in flight, whatever their names.
std::vector<fs::path> temporaries(const fs::path& folder, const fs::path& save) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != save.filename()) found.push_back(it->path());
    }
    return found;
}

std::optional<ino_t> inodeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

std::uintmax_t sizeOf(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

enum class KillPoint { FirstSight, Written, SecondSave };

const char* nameOf(KillPoint point) {
    switch (point) {
    case KillPoint::FirstSight: return "first sight of the temporary";
    case KillPoint::Written: return "temporary holding data";
    case KillPoint::SecondSave: return "temporary of the second save";
    }
    return "?";
}

TEST(QuickSaveKill, TheDefaultSaveIsAbsentOrWholeAfterEveryKill) {
    shelltest::TempDir temp;
    const fs::path root = temp.path() / "data";
    const fs::path saves = root / "saves";
    fs::create_directories(saves);
    const fs::path card = temp.path() / "card" / "card.mcr";
    fs::create_directories(card.parent_path());
    const fs::path save = app::defaultQuickSavePath(saves);
    sampleGame(); // loaded before forking, so the child starts saving at once

    app::Options loadOptions = probeOptions(temp.path() / "loader");
    loadOptions.guest_budget = 1'000;
    SampleSession loader(loadOptions);

    // The second save comes first, so that the later kills meet an old save.
    const KillPoint plan[] = {KillPoint::SecondSave, KillPoint::FirstSight, KillPoint::Written};
    int loaded = 0;
    for (int kill = 0; kill < 18; ++kill) {
        const KillPoint point = plan[kill % 3];
        SCOPED_TRACE(std::string("kill ") + std::to_string(kill) + " at the " + nameOf(point));
        // Temporaries left by the last kill would be taken for this child's.
        for (const fs::path& leftover : temporaries(saves, save)) fs::remove_all(leftover);
        const std::optional<ino_t> oldSave = inodeOf(save);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) saveForever(root, card);

        bool seen = false;
        bool replaced = false;
        int status = 0;
        bool ended = false;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!seen && std::chrono::steady_clock::now() < giveUp) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                ended = true;
                break;
            }
            if (inodeOf(save) != oldSave) replaced = true; // a save of this child finished
            for (const fs::path& tmp : temporaries(saves, save)) {
                switch (point) {
                case KillPoint::FirstSight: seen = true; break;
                case KillPoint::Written: seen = sizeOf(tmp) > 0; break;
                case KillPoint::SecondSave: seen = replaced; break;
                }
                if (seen) break;
            }
            if (!seen) ::usleep(200);
        }
        if (!ended) {
            ASSERT_EQ(::kill(child, SIGKILL), 0);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        ASSERT_TRUE(seen) << "no save of the child was seen in flight";

        if (oldSave) {
            ASSERT_TRUE(fs::exists(save)) << "a kill lost the save that was there before";
        }
        if (point == KillPoint::SecondSave) {
            ASSERT_TRUE(fs::exists(save)) << "the child's first save is missing";
        }
        if (!fs::exists(save)) continue;
        ASSERT_NO_THROW(loader->performQuickLoad(save));
        ++loaded;
    }
    for (const fs::path& leftover : temporaries(saves, save)) fs::remove_all(leftover);
    EXPECT_GE(loaded, 12); // every kill from the first second save on meets a save
}

} // namespace
