// Quick save and quick load costs on the sample disc, the guest thread's
// share of each: capture plus serialise (a save before its file write), and
// check plus restore (reading a payload into a snapshot, the widescreen
// check included in the full load, and the restore). Also the whole
// performQuickSave and performQuickLoad with their file. The target for the
// first two is one 60 Hz frame (16.7 ms), so a quick save never drops one.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>

#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/session/MachineSnapshot.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/QuickSave.hpp"
#include "brackenfold/session/Session.hpp"

namespace {

using namespace brackenfold;
namespace fs = std::filesystem;

struct Fixture {
    std::ostringstream out, err;
    app::LoadedGame game;
    fs::path root;
    app::Options options;
    std::unique_ptr<app::GuestSession> session;

    Fixture() : game(app::loadGame(BRACKENFOLD_SAMPLE_CUE, out)) {
        root = fs::temp_directory_path() / "brackenfold-bench-quicksave";
        fs::create_directories(root / "saves");
        options.probe_guest = true;
        options.data_root = root;
        options.guest_budget = 3'000'000;
        session = std::make_unique<app::GuestSession>(options, &game.disc, game.executable, out, err);
        session->setExecutableDigest(game.executableSha256);
        session->runGuest();
    }
    ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void CaptureAndSerialise(benchmark::State& state) {
    app::GuestSession& s = *fixture().session;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto snapshot = app::captureMachineSnapshot(s.machineParts());
        const auto payload = app::serializeMachineSnapshot(*snapshot);
        bytes = payload.size();
        benchmark::DoNotOptimize(payload.data());
    }
    state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(CaptureAndSerialise)->Unit(benchmark::kMillisecond);

void CheckAndRestore(benchmark::State& state) {
    app::GuestSession& s = *fixture().session;
    const auto payload = app::serializeMachineSnapshot(*app::captureMachineSnapshot(s.machineParts()));
    const app::SnapshotLimits limits = s.snapshotLimits(30);
    for (auto _ : state) {
        app::MachineParts parts = s.machineParts();
        auto snapshot = app::deserializeMachineSnapshot(payload, parts, limits);
        app::restoreMachineSnapshot(parts, *snapshot);
    }
}
BENCHMARK(CheckAndRestore)->Unit(benchmark::kMillisecond);

void PerformQuickSave(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path path = app::defaultQuickSavePath(f.root / "saves");
    for (auto _ : state) f.session->performQuickSave(path);
    f.err.str({});
}
BENCHMARK(PerformQuickSave)->Unit(benchmark::kMillisecond);

void PerformQuickLoad(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path path = app::defaultQuickSavePath(f.root / "saves");
    f.session->performQuickSave(path);
    for (auto _ : state) f.session->performQuickLoad(path);
    f.err.str({});
}
BENCHMARK(PerformQuickLoad)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
