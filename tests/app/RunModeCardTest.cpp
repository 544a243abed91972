// A memory-card save that fails during play, in a window: the sample's save
// at frame 30 cannot reach the disk because the card's folder was taken by a
// plain file after start-up. The game is told its save failed and plays on,
// the player sees the toast at the window's top right and reads the reason
// on standard error, the report counts the failure, and the card file stays
// as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RunModeSupport.hpp"
#include "brackenfold/host/TextRender.hpp"

namespace {

using namespace runmode;
namespace host = brackenfold::host;

// The toast as a 640 x 480 window shows it: scale 2, 8 pixels from the top
// and right edges.
bool toastShown(const Pixels& pixels, const std::string& text) {
    const host::TextImage image = host::rasterizeToast(text, 2);
    const int left = 640 - static_cast<int>(image.width) - 8;
    return imageMismatches(pixels, image, left, 8) == 0;
}

std::vector<char> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(RunModeTest, ACardSaveThatFailsDuringPlayIsToldAndTheGamePlaysOn) {
    const fs::path folder = temp.path() / "cards";
    const fs::path card = folder / "card.mcr";
    std::vector<std::string> args = runArguments(kBreakAfter90);
    args.insert(args.end(), {"--memory-card", card.string()});
    Program run(args, temp.path(), display->name(), temp.path() / "none.conf");

    // The card line comes once the card has been opened and checked; the
    // sample saves only after its movie and 30 frames.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (run.running() && std::chrono::steady_clock::now() < deadline &&
           run.out().find("memory_card=" + card.string() + "\n") == std::string::npos)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(run.out().find("memory_card=" + card.string() + "\n"), std::string::npos) << run.err();
    ASSERT_EQ(run.out().find("guest_tty=sample: memory card save"), std::string::npos) << "too late to break the card";
    const std::vector<char> formatted = fileBytes(card);
    ASSERT_EQ(formatted.size(), 131072u);
    fs::rename(folder, temp.path() / "away");
    shelltest::writeFile(folder, "a file where the card's folder was");

    const std::optional<Window> window = waitForWindow(run);
    ASSERT_TRUE(window) << run.err();
    EXPECT_TRUE(waitForPicture(run, *window, [](const Pixels& p) { return toastShown(p, "MEMORY CARD WRITE FAILED"); }))
        << run.err();
    EXPECT_EQ(run.wait(120s), 0) << run.err();

    EXPECT_NE(run.err().find("memory_card_write=failed: unable to write memory-card image: " + card.string() +
                             ": unable to create folder " + folder.string() + ": Not a directory\n"),
              std::string::npos)
        << run.err();
    const std::string out = run.out();
    EXPECT_NE(out.find("guest_tty=sample: memory card save failed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("guest_stop=breakpoint\n"), std::string::npos) << "the game played on to its end";
    EXPECT_NE(out.find("\nmemory_card_write_failures=1\n"), std::string::npos) << out;
    fs::remove(folder);
    fs::rename(temp.path() / "away", folder);
    EXPECT_EQ(fileBytes(card), formatted) << "the card file as it was";
}

} // namespace
