// A guest program calls the game's routines at their retail addresses; the
// interpreter stops there and the hooks answer, as the session's guest loop
// does. Every routine address holds a breakpoint, so a call the host does not
// take over ends the run at that address.

#include "RetailHooksTest.hpp"

#include "brackenfold/psx/GuestAddressSet.hpp"
#include "support/GuestProgram.hpp"
#include "support/MipsEncode.hpp"

namespace hookstest {
namespace {

namespace enc = ::mips;
using brackenfold::game::retailHookAddresses;
using brackenfold::game::RetailMoviePlayRequest;
using brackenfold::psx::GuestStopReason;

TEST(RetailHooksGuest, GameCallsAreAnsweredAtTheirAddresses) {
    const std::vector<std::uint8_t> file = randomBytes(3 * 2048 - 100, 21);
    GenisoDisc disc({{"DATA/LEVEL.BIN", file}});

    R3000Cpu cpu;
    ASSERT_TRUE(brackenfold::test::loadGuestProgram(cpu, "hooks_cd")) << "guest program hooks_cd was not built";
    for (std::uint32_t address : retailHookAddresses) {
        const std::uint32_t trap[] = {enc::brk(1), enc::nop()};
        ASSERT_TRUE(brackenfold::test::placeWords(cpu, address, trap));
    }
    // The movie request passes through: the game's own routine just returns.
    const std::uint32_t request[] = {enc::jr(enc::ra), enc::nop()};
    ASSERT_TRUE(brackenfold::test::placeWords(cpu, 0x8002BBF0, request));
    // The movie player's one caller.
    const std::uint32_t caller[] = {enc::jal(0x80014534), enc::nop(), enc::jr(enc::s7), enc::nop()};
    ASSERT_TRUE(brackenfold::test::placeWords(cpu, 0x8002BD04, caller));

    // Setloc position and sector count for the program.
    const std::uint32_t sector = disc.lbaOf("DATA/LEVEL.BIN") + 150;
    cpu.write8(0x80180000, bcd(sector / 75 / 60));
    cpu.write8(0x80180001, bcd(sector / 75 % 60));
    cpu.write8(0x80180002, bcd(sector % 75));
    cpu.write32(0x80180020, 3);

    RetailHooks hooks(&disc.image());
    hooks.setCdReadSpeed(2);
    std::vector<RetailMoviePlayRequest> prepared, played;
    hooks.setMoviePrepare([&](const RetailMoviePlayRequest& r) { prepared.push_back(r); });
    hooks.setMoviePlay([&](const RetailMoviePlayRequest& r) { played.push_back(r); });

    brackenfold::psx::GuestAddressSet stops;
    stops.insertAll(retailHookAddresses);
    brackenfold::psx::GuestStop stop;
    int dispatched = 0;
    for (int pass = 0; pass < 100; ++pass) {
        const HookResult result = hooks.dispatch(cpu);
        ASSERT_NE(result.action, HookAction::Failed) << std::hex << result.address;
        if (result.action == HookAction::Handled) ++dispatched;
        stop = cpu.run(100000, stops);
        if (stop.stopReason() != GuestStopReason::Running) break;
    }
    ASSERT_EQ(stop.stopReason(), GuestStopReason::Breakpoint) << std::hex << stop.pc;
    EXPECT_EQ(stop.instruction, enc::brk(0)) << "stopped in a routine at " << std::hex << stop.pc;
    EXPECT_EQ(dispatched, 5);

    EXPECT_EQ(word(cpu, 0x80180100), 0u); // VSync(0)
    EXPECT_EQ(word(cpu, kVblankCounter), 1u);
    EXPECT_EQ(word(cpu, 0x80180104), 0u); // Setloc
    EXPECT_EQ(word(cpu, 0x80180010), 2u); // its result bytes: 2, then zeros
    EXPECT_EQ(word(cpu, 0x80180108), 1u); // read
    EXPECT_EQ(word(cpu, 0x8018010C), 3u); // three sectors still owed at speed 2
    EXPECT_EQ(word(cpu, 0x80180110), 0u); // the movie player's answer
    std::vector<std::uint8_t> landed(file.size());
    for (std::size_t i = 0; i < file.size(); ++i) landed[i] = byte(cpu, 0x80100000 + static_cast<std::uint32_t>(i));
    EXPECT_EQ(landed, file);
    EXPECT_EQ(hooks.cdSectorsRead(), 3u);

    const RetailMoviePlayRequest expected{"\\FE\\MOVIES\\INTRO.STR;1", 0};
    EXPECT_EQ(prepared, std::vector<RetailMoviePlayRequest>{expected});
    EXPECT_EQ(played, std::vector<RetailMoviePlayRequest>{expected});
}

} // namespace
} // namespace hookstest
