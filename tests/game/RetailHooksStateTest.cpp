// The retail hooks' state section and copies (snapshots copy the object).

#include "RetailHooksTest.hpp"

#include <cstring>

namespace hookstest {
namespace {

using brackenfold::core::StateBytes;
using brackenfold::core::StateReader;
using brackenfold::game::RetailMoviePlayRequest;

// Drives a machine and hooks into a state where every field is non-default.
void exercise(R3000Cpu& cpu, RetailHooks& hooks, const std::string& movie) {
    hooks.setCdReadSpeed(3);
    hooks.setVblankRate(144);
    hooks.setPadButtons(0x1234);
    hooks.setPadConnected(false);
    // The blank counter lives in guest memory, not in the hooks, so the state section does not
    // carry it and a second machine needs it written by hand.
    cpu.write32(kVblankCounter, 500);
    // This first VSync(2) takes 500 as its reference, then moves both the counter and the
    // reference to 502, the value the round trip expects.
    callHook(cpu, hooks, 0x800366E8, {{a0, 2}});                       // vsyncLast, vsyncStarted
    callHook(cpu, hooks, 0x8002CEE8, {{a0, 1}, {a1, 0x80031234}});     // a callback slot
    callHook(cpu, hooks, 0x8002CEB4, {{a0, 0x80045678}});              // slot 4
    setloc(cpu, hooks, 4321);
    for (int i = 0; i < 7; ++i) hooks.onVblank(cpu);                   // vblanks, pacing remainder
    std::vector<std::uint8_t> text(movie.begin(), movie.end());
    text.push_back(0);
    cpu.writeBlock(0x80100000, text);
    // The last argument is the return address. 0x800C9A34 is one of the callers that set the movie
    // flag; kCaller would leave the flag at its default of false.
    callHook(cpu, hooks, 0x8002BBF0, {{a1, 0x80100000}}, 0x800C9A34); // movie path and flag
}

// Writing the object out lets two of them be compared byte by byte, which also covers fields the
// tests do not read through an accessor, such as the pacing remainder.
StateBytes stateOf(const RetailHooks& hooks) {
    StateBytes out;
    hooks.writeState(out);
    return out;
}

TEST(RetailHooksState, RoundTripKeepsEveryField) {
    R3000Cpu cpu;
    RetailHooks hooks;
    exercise(cpu, hooks, "\\FE\\MOVIES\\INTRO.STR;1");
    // With the 22-byte path the section is 104 + 22 + 1 = 127 bytes long.
    const StateBytes state = stateOf(hooks);
    // The section's size: 12 + 32 + 8 + 8 + 32 + 2 + 2 + 8 + path + 1.
    EXPECT_EQ(state.size(), 104u + hooks.moviePath().size() + 1);

    RetailHooks restored;
    StateReader reader(state);
    ASSERT_TRUE(restored.readState(reader));
    EXPECT_TRUE(reader.consumedAll());
    EXPECT_EQ(stateOf(restored), state);
    EXPECT_EQ(restored.cdLba(), 4321u);
    EXPECT_EQ(restored.cdReadSpeed(), 3u);
    EXPECT_EQ(restored.vblankRate(), 144u);
    EXPECT_EQ(restored.vblanks(), 7u);
    EXPECT_EQ(restored.vsyncLast(), 502u);
    EXPECT_TRUE(restored.vsyncStarted());
    EXPECT_EQ(restored.callbackSlots()[1], 0x80031234u);
    EXPECT_EQ(restored.callbackSlots()[4], 0x80045678u);
    EXPECT_EQ(restored.padButtons(), 0x1234u);
    EXPECT_FALSE(restored.padConnected());
    EXPECT_EQ(restored.moviePath(), "\\FE\\MOVIES\\INTRO.STR;1");
    EXPECT_TRUE(restored.movieFlag());

    // The restored object behaves like the original from here on.
    R3000Cpu cpu2;
    cpu2.write32(kVblankCounter, 502);
    RetailHooks original = hooks;
    for (RetailHooks* h : {&original, &restored}) {
        R3000Cpu& m = h == &original ? cpu : cpu2;
        // Both machines get the same counter, so VSync(1) must answer 510 - 502 = 8 on both. Hooks
        // that had lost the started reference would take 510 as a new one and answer 0.
        m.write32(kVblankCounter, 510);
        EXPECT_EQ(callHook(m, *h, 0x800366E8, {{a0, 1}}).action, HookAction::Handled);
        EXPECT_EQ(m.registers().gpr[v0], 8u);
    }
}

TEST(RetailHooksState, DamagedSectionsAreRefusedAndChangeNothing) {
    R3000Cpu cpu;
    RetailHooks source;
    exercise(cpu, source, std::string(200, 'P'));
    const StateBytes good = stateOf(source);

    // Keeps the 96 bytes in front of the path length, then writes a new length, that many bytes
    // and the closing byte. The section is consistent in itself, so 1025 can only be refused by
    // the limit on the path.
    auto withPathLength = [&](std::uint64_t length) {
        StateBytes s(good.begin(), good.begin() + 104 - 8);
        brackenfold::core::writeU64(s, length);
        s.insert(s.end(), length, 'Q');
        s.push_back(0);
        return s;
    };
    StateBytes zeroRate = good;
    std::memset(zeroRate.data() + 48, 0, 4); // vblankRate
    StateBytes longPath = withPathLength(1025);
    StateBytes hugeLength = good;
    // The length becomes 2^64 - 1. Adding it to a read position would wrap round, so it has to be
    // compared with the bytes that remain.
    std::memset(hugeLength.data() + 96, 0xFF, 8);

    struct Case {
        const char* name;
        StateBytes bytes;
    };
    std::vector<Case> cases = {{"vertical-blank rate 0", zeroRate},
                               {"movie path of 1025 bytes", longPath},
                               {"path length beyond the section", hugeLength}};
    // Every truncation of a good section.
    for (std::size_t n = 0; n < good.size(); ++n) cases.push_back({"truncated", StateBytes(good.begin(), good.begin() + n)});

    // The good section has 104 + 200 + 1 = 305 bytes, which gives 305 truncations, from empty to
    // one byte short, besides the three damaged ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " (" << c.bytes.size() << " bytes)");
        R3000Cpu machine;
        RetailHooks target;
        // The target holds a different path from the damaged sections, so a path taken over before
        // the refusal would show in the comparison below.
        exercise(machine, target, "KEEP.STR");
        const StateBytes before = stateOf(target);
        StateReader reader(c.bytes);
        EXPECT_FALSE(target.readState(reader));
        EXPECT_FALSE(reader.ok());
        EXPECT_EQ(stateOf(target), before);
    }

    // The longest path a section may carry.
    RetailHooks target;
    // Together with the refused 1025 this fixes the limit as inclusive.
    const StateBytes longest = withPathLength(1024);
    StateReader reader(longest);
    ASSERT_TRUE(target.readState(reader));
    EXPECT_EQ(target.moviePath(), std::string(1024, 'Q'));
}

TEST(RetailHooksState, CopiesAreIndependentAndKeepCallbacksAndOverlays) {
    R3000Cpu cpu;
    RetailHooks hooks;
    std::vector<RetailMoviePlayRequest> played;
    hooks.setMoviePlay([&](const RetailMoviePlayRequest& r) { played.push_back(r); });
    hooks.syncHostMenuSettings(60, 1280, 720, true);
    exercise(cpu, hooks, "A.STR");

    RetailHooks copy(hooks);
    RetailHooks assigned;
    assigned = hooks;
    for (RetailHooks* h : {&copy, &assigned}) {
        EXPECT_EQ(stateOf(*h), stateOf(hooks));
        EXPECT_EQ(h->menuFps(), 60u);
        EXPECT_TRUE(h->wideTable());
    }
    // Playing from the copy clears only the copy's path; the callback travels.
    ASSERT_EQ(callHook(cpu, copy, 0x80014534, {}, 0x8002BD0C).action, HookAction::Handled);
    EXPECT_EQ(played.size(), 1u);
    EXPECT_EQ(copy.moviePath(), "");
    // The path is held by value, so clearing it in the copy leaves the source and the assigned
    // object alone, while the copied callback still fills the same vector.
    EXPECT_EQ(hooks.moviePath(), "A.STR");
    EXPECT_EQ(assigned.moviePath(), "A.STR");
}

} // namespace
} // namespace hookstest
