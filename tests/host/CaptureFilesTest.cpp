// The capture file formats: BMP screenshots, GP0 dumps with their VRAM
// companion, the audio WAV and the frame-capture ring. Writers must leave
// either a whole file or none; the dump reader must refuse damaged dumps
// before anything is presented.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/host/BmpWriter.hpp"
#include "brackenfold/host/CaptureRing.hpp"
#include "brackenfold/host/CheckedOutputFile.hpp"
#include "brackenfold/host/Gp0Capture.hpp"
#include "brackenfold/host/WavWriter.hpp"
#include "support/TestFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brackenfold;
using brackenfold::test::TempDirFixture;

// Builds a pseudo-random image that depends on the seed alone, so a test can call it again to get
// the expected contents instead of keeping a copy. Different seeds give different images, which
// exposes a stale or swapped companion.
std::vector<std::uint16_t> patternVram(std::uint32_t seed) {
    std::vector<std::uint16_t> vram(host::kVramHalfwords);
    std::uint32_t x = seed;
    for (auto& v : vram) {
        x = x * 1664525u + 1013904223u;
        // The upper half is taken because the low bits of such a generator repeat after short
        // periods; the multiplication wraps modulo 2^32, which is defined for unsigned values.
        v = static_cast<std::uint16_t>(x >> 16);
    }
    return vram;
}

// Writes a dump by hand, without the writer under test, so that a test can produce headers and
// lengths the writer would not. Words go out lowest byte first; extraBytes adds a tail that need
// not fill a whole word.
void putWords(const fs::path& path, const std::vector<std::uint32_t>& words, std::size_t extraBytes = 0) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    bytes.resize(bytes.size() + extraBytes, 0xAB);
    test::writeFile(path, bytes);
}

// Reads a little-endian word. There is no bounds check, so callers must know that at + 3 is inside
// the vector. Each byte is widened before its shift: a plain byte would promote to int, and
// shifting 0x80 or more by 24 does not fit there.
std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

// Turns the outcome of a call into text so that one comparison checks both the message and the
// exception type: anything but core::Error gets the "other: " prefix and cannot match an expected
// message. Exceptions not derived from std::exception pass through.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const core::Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no error";
}

// Tests put their files under dir from the base fixture. Several count its entries or require it
// to be empty, so they depend on starting in an empty directory and on removing their own helper
// files.
class CaptureFilesTest : public TempDirFixture<> {};

// A frame's packets of every shape the recorder produces: a fill, a shaded
// textured quad, a polyline with its terminator dropped, environment words,
// an empty packet, a copy.
std::vector<host::Gp0Packet> samplePackets() {
    // The quad has twelve words, a colour, a position and a texture word for each of four corners.
    // The empty packet matters because it has no command word from which a minimum length could be
    // derived, yet it must survive the round trip.
    return {
        {0x02102030, 0x00100020, 0x00F00140},
        {0x3C808080, 0x00100010, 0x7F000000, 0x00404040, 0x00100030, 0x00140020, 0x00505050, 0x00300010,
         0x00002000, 0x00606060, 0x00300030, 0x00002020},
        {0x48FFFFFF, 0x00000000, 0x00100010, 0x00200000},
        {0xE1000605},
        {},
        {0x80000000, 0x00000000, 0x01000200, 0x00100010},
    };
}

TEST_F(CaptureFilesTest, ADumpReadsBackAsWritten) {
    const fs::path path = dir / "frame.GP0";
    const std::vector<std::uint16_t> vram = patternVram(7);
    const std::vector<host::Gp0Packet> packets = samplePackets();
    host::writeGp0Dump(path, {16, 8, 320, 240}, packets, vram);
    ASSERT_TRUE(fs::exists(dir / "frame.VRAM"));
    // 1024 x 512 halfwords of two bytes each. The companion's name is not passed in; it comes from
    // the dump's name with the extension changed.
    EXPECT_EQ(fs::file_size(dir / "frame.VRAM"), 1'048'576u);

    const host::Gp0Capture read = host::readGp0Capture(path);
    EXPECT_EQ(read.x, 16);
    EXPECT_EQ(read.y, 8);
    EXPECT_EQ(read.width, 320);
    EXPECT_EQ(read.height, 240);
    EXPECT_EQ(read.packets, packets);
    EXPECT_EQ(read.vram, vram);

    // The layout itself: magic "KODV" in file order, the area, the count.
    const std::vector<std::uint8_t> bytes = test::readFile(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "KODV");
    // The header is six words: magic at 0, x at 4, y at 8, width at 12, height at 16 and the
    // packet count at 20. Each packet then follows as a length in words and its words, so the
    // first length is at 24 and the first command at 28.
    EXPECT_EQ(u32At(bytes, 20), packets.size());
    EXPECT_EQ(u32At(bytes, 24), 3u);
    EXPECT_EQ(u32At(bytes, 28), 0x02102030u);

    // A dump without packets is a frame with none.
    const std::vector<std::uint16_t> other = patternVram(9);
    host::writeGp0Dump(dir / "empty.GP0", {0, 0, 640, 480}, {}, other);
    // Just the six header words, 6 x 4 bytes.
    EXPECT_EQ(fs::file_size(dir / "empty.GP0"), 24u);
    const host::Gp0Capture empty = host::readGp0Capture(dir / "empty.GP0");
    EXPECT_TRUE(empty.packets.empty());
    EXPECT_EQ(empty.vram, other);
}

// Each row damages one thing and keeps the rest valid, so the exact text proves which check
// refused it. Rows about the dump itself get a full-size companion, so a missing snapshot cannot
// be the cause.
TEST_F(CaptureFilesTest, DamagedDumpsAreRefusedWithTheirTexts) {
    const std::uint32_t magic = host::kGp0DumpMagic;
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
        // Bytes appended after the words, to end a file in the middle of a word.
        std::size_t extraBytes;
        std::size_t vramBytes; // 0: no companion
        std::string expected;  // "%" stands for the dump's path, "#" for the companion's
    };
    const std::size_t fullVram = 1'048'576;
    const std::string cutDump = "truncated captured GP0 dump: %";
    const std::string cutPacket = "truncated captured GP0 packet: %";
    const std::string shortPacket = "captured GP0 packet shorter than its command: %";
    const std::string noCompanion = "unable to open the matching VRAM snapshot: #: No such file or directory";
    const std::string shortCompanion = "VRAM snapshot must be exactly 1048576 bytes, not 1048575: #";
    // Words are magic, x, y, width, height, count, then the packets. "Packet past the end"
    // promises 4 words, 16 bytes, but only 11 bytes follow. The huge count and length would
    // overflow if multiplied by 4 in 32 bits. 800 + 320 = 1120 passes the width of 1024, and 300 +
    // 240 = 540 the height of 512. 0xFFFFFFF0 is -16 when read as signed. In "wrapping size", 16 +
    // 0x7FFFFFFF overflows a signed 32-bit sum, which could then look smaller than 1024.
    const std::vector<Case> cases = {
        {"five words", {magic, 0, 0, 320, 240}, 0, fullVram, "not a captured GP0 dump: %"},
        {"wrong magic", {0x56444F4C, 0, 0, 320, 240, 0}, 0, fullVram, "not a captured GP0 dump: %"},
        {"count without packets", {magic, 0, 0, 320, 240, 2, 1, 0xE1000000}, 0, fullVram, cutDump},
        {"huge count", {magic, 0, 0, 320, 240, 0xFFFFFFFF, 1, 0xE1000000}, 0, fullVram, cutDump},
        {"packet past the end", {magic, 0, 0, 320, 240, 1, 4, 0x02000000, 0}, 3, fullVram, cutPacket},
        {"huge packet", {magic, 0, 0, 320, 240, 1, 0xFFFFFFF0, 0x02000000}, 0, fullVram, cutPacket},
        {"fill of two words", {magic, 0, 0, 320, 240, 1, 2, 0x02000000, 0}, 0, fullVram, shortPacket},
        {"polyline of two words", {magic, 0, 0, 320, 240, 1, 2, 0x48000000, 0}, 0, fullVram, shortPacket},
        {"area past the right edge", {magic, 800, 0, 320, 240, 0}, 0, fullVram, "invalid display area in GP0 dump: %"},
        {"area past the bottom", {magic, 0, 300, 320, 240, 0}, 0, fullVram, "invalid display area in GP0 dump: %"},
        {"negative x", {magic, 0xFFFFFFF0, 0, 320, 240, 0}, 0, fullVram, "invalid display area in GP0 dump: %"},
        {"zero width", {magic, 0, 0, 0, 240, 0}, 0, fullVram, "invalid display area in GP0 dump: %"},
        {"wrapping size", {magic, 16, 0, 0x7FFFFFFF, 240, 0}, 0, fullVram, "invalid display area in GP0 dump: %"},
        {"no companion", {magic, 0, 0, 320, 240, 0}, 0, 0, noCompanion},
        {"short companion", {magic, 0, 0, 320, 240, 0}, 0, fullVram - 1, shortCompanion},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The index in the name gives every row its own pair of files, so "no companion" cannot
        // pick up the snapshot of an earlier row.
        const fs::path path = dir / ("case" + std::to_string(i) + ".GP0");
        const fs::path companion = dir / ("case" + std::to_string(i) + ".VRAM");
        putWords(path, c.words, c.extraBytes);
        if (c.vramBytes != 0) test::writeFile(companion, std::vector<std::uint8_t>(c.vramBytes, 1));
        std::string expected = c.expected;
        // The paths are known only at run time, so the table holds placeholders; each expected
        // text has exactly one of them.
        if (auto at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, path.string());
        if (auto at = expected.find('#'); at != std::string::npos) expected.replace(at, 1, companion.string());
        EXPECT_EQ(errorOf([&] { host::readGp0Capture(path); }), expected);
    }
    // A missing dump is reported without the "matching VRAM snapshot" wording, which tells it
    // apart from a missing companion.
    EXPECT_EQ(errorOf([&] { host::readGp0Capture(dir / "missing.GP0"); }),
              "unable to open " + (dir / "missing.GP0").string() + ": No such file or directory");
    // The whole of VRAM is a valid display area.
    putWords(dir / "whole.GP0", {magic, 0, 0, 1024, 512, 0});
    test::writeFile(dir / "whole.VRAM", std::vector<std::uint8_t>(fullVram, 0));
    // The right and bottom edges are inclusive limits: 0 + 1024 and 0 + 512 are accepted.
    EXPECT_EQ(host::readGp0Capture(dir / "whole.GP0").width, 1024);
}

// The bytes this process has read so far, from any file.
std::optional<std::uint64_t> bytesReadByThisProcess() {
    // This file exists on Linux only. Where it can't be opened the loop does not run and the
    // result is empty, which makes the caller skip its check.
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        if (!(io >> value)) break;
        // This counter grows by what read calls return, even when the data comes from the page
        // cache, so a companion that was just written would still be counted if it were read.
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}

// A companion is the VRAM image, 1,048,576 bytes, and nothing else: a longer
// file is refused like a shorter one, and by its size alone, unread.
TEST_F(CaptureFilesTest, AVramCompanionOfAnyOtherSizeIsRefusedByItsSize) {
    const fs::path dump = dir / "frame.GP0";
    const fs::path companion = dir / "frame.VRAM";
    putWords(dump, {host::kGp0DumpMagic, 0, 0, 320, 240, 0});
    // Empty, one byte short, somewhat too long, and 2 GiB. The last would be costly to load, so it
    // shows most clearly that the size is checked first.
    for (const std::uint64_t size :
         {std::uint64_t{0}, std::uint64_t{1'048'575}, std::uint64_t{1'048'576 + 5'000}, std::uint64_t{2} << 30}) {
        SCOPED_TRACE(size);
        test::writeFile(companion, std::vector<std::uint8_t>(64, 7));
        fs::resize_file(companion, size); // sparse beyond the written bytes
        const auto before = bytesReadByThisProcess();
        EXPECT_EQ(errorOf([&] { host::readGp0Capture(dump); }), "VRAM snapshot must be exactly 1048576 bytes, not " +
                                                                    std::to_string(size) + ": " + companion.string());
        const auto after = bytesReadByThisProcess();
        // Only the oversized files are measured. The 4096 bytes leave room for the 24-byte dump
        // and for reading the counter itself, while reading even one whole snapshot would go far
        // beyond them.
        if (size > 1'048'576 && before && after) {
            EXPECT_LT(*after - *before, std::uint64_t{4096}) << "the companion was read";
        }
    }
    // Cuts the 2 GiB file down to the exact size. The same dump is now accepted, so the size alone
    // caused the refusals above.
    fs::resize_file(companion, 1'048'576);
    EXPECT_EQ(host::readGp0Capture(dump).vram.size(), host::kVramHalfwords);
}

TEST_F(CaptureFilesTest, BmpHasTheSizeFfprobeSees) {
    // Unequal odd sizes, so swapped dimensions or wrong row handling would show. The pixels take
    // 37 x 23 x 4 = 3404 bytes.
    const std::uint32_t width = 37, height = 23;
    std::vector<std::uint8_t> pixels(width * height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    const fs::path path = dir / "shot.BMP";
    host::writeBmp(path, pixels, width, height);
    const std::vector<std::uint8_t> bytes = test::readFile(path);
    // 54 is the 14-byte file header plus the 40-byte info header. Rows of four-byte pixels need no
    // padding. This must be an ASSERT, since the comparison below reads past offset 54 for the
    // whole pixel count.
    ASSERT_EQ(bytes.size(), 54 + pixels.size());
    EXPECT_EQ(u32At(bytes, 2), bytes.size());
    // Pixel bytes are stored in the order they were given: no row is flipped and no channel
    // swapped.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), bytes.begin() + 54));

    const fs::path described = dir / "ffprobe.txt";
    // Has an independent decoder read the header. It needs ffprobe on the PATH; without it the
    // shell returns a non-zero status and the test fails. Each property is printed as key=value on
    // its own line.
    const std::string command = "ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt "
                                "-of default=noprint_wrappers=1 '" + path.string() + "' > '" + described.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(described);
    std::stringstream text;
    text << in.rdbuf();
    // The newline belongs to each search text, so that "width=37" could not match a longer number
    // such as 370.
    EXPECT_NE(text.str().find("codec_name=bmp\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("width=37\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("height=23\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("pix_fmt=bgra\n"), std::string::npos) << text.str();

    // A 1280 x 720 window.
    host::writeBmp(dir / "window.BMP", std::vector<std::uint8_t>(1280 * 720 * 4), 1280, 720);
    // 1280 x 720 x 4 + 54.
    EXPECT_EQ(fs::file_size(dir / "window.BMP"), 3'686'454u);
    // A buffer that doesn't match the dimensions, here 3404 bytes where 38 x 23 x 4 = 3496 are
    // needed, is a caller's mistake: it is std::invalid_argument, not core::Error, and no file
    // appears.
    EXPECT_THROW(host::writeBmp(dir / "bad.BMP", pixels, width + 1, height), std::invalid_argument);
    EXPECT_FALSE(fs::exists(dir / "bad.BMP"));
}

TEST_F(CaptureFilesTest, WavSizesAndTheirLimit) {
    const fs::path path = dir / "second.wav";
    host::writeAudioCaptureWav(path, std::vector<std::int16_t>(88'200, -2));
    const std::vector<std::uint8_t> bytes = test::readFile(path);
    // 88,200 values of two bytes are 176,400 data bytes, after a 44-byte header. The size at
    // offset 4 leaves out the first 8 bytes of the file, so it is the data size plus 36.
    ASSERT_EQ(bytes.size(), 176'444u);
    EXPECT_EQ(u32At(bytes, 4), 176'436u);
    EXPECT_EQ(u32At(bytes, 40), 176'400u);
    // -2 is 0xFFFE, stored low byte first.
    EXPECT_EQ(bytes[44], 0xFE);
    EXPECT_EQ(bytes[45], 0xFF);

    // At the limit the header's sizes are still exact: the RIFF size is the
    // largest value below 2^32 that whole stereo frames reach.
    const std::vector<std::uint8_t> h = host::audioCaptureWavHeader(host::kAudioCaptureMaxValues);
    // Twice this count is 4,294,967,256 data bytes, or 2^32 - 40. Adding 36 gives 2^32 - 4, and a
    // stereo frame takes 4 bytes, so the next one would reach 2^32 exactly.
    EXPECT_EQ(host::kAudioCaptureMaxValues, 2'147'483'628u);
    EXPECT_EQ(u32At(h, 40), 0xFFFFFFD8u);
    EXPECT_EQ(u32At(h, 4), 0xFFFFFFFCu);
    EXPECT_EQ(std::uint64_t{u32At(h, 40)}, host::kAudioCaptureMaxValues * 2);
    // One more stereo frame would wrap the RIFF size: the capture stops.
    EXPECT_LT(u32At(host::audioCaptureWavHeader(host::kAudioCaptureMaxValues + 2), 4), 36u);
    const std::uint64_t max = host::kAudioCaptureMaxValues;
    // Takes the number of values already captured and the number offered, and returns how many of
    // the offered ones still fit. With 1000 places left, 1470 offered values are cut to 1000.
    EXPECT_EQ(host::audioCaptureRoom(0, 1470), 1470u);
    EXPECT_EQ(host::audioCaptureRoom(max - 1470, 1470), 1470u);
    EXPECT_EQ(host::audioCaptureRoom(max - 1000, 1470), 1000u);
    EXPECT_EQ(host::audioCaptureRoom(max - 2, 1470), 2u);
    EXPECT_EQ(host::audioCaptureRoom(max, 1470), 0u);
    // A count already past the limit gives 0; an unsigned max - count would wrap to a huge room
    // instead.
    EXPECT_EQ(host::audioCaptureRoom(max + 10, 2), 0u);
}

// Each writer, in a child process whose files may not grow past 64 KiB (with
// SIGXFSZ ignored, so the write fails instead of killing it): the error
// comes with its text and no partial file is left.
TEST_F(CaptureFilesTest, AWriteFailingPartWayIsAnErrorAndLeavesNoFile) {
    struct Case {
        const char* name;
        fs::path path;
        fs::path other; // a second file that must not remain either
        std::string expected;
        std::function<void()> write;
    };
    const std::vector<std::uint16_t> vram = patternVram(3);
    // Each packet takes a length word and three words, 16 bytes, so the dump is 320,024 bytes and
    // fails by itself.
    std::vector<host::Gp0Packet> bigPackets(20'000, host::Gp0Packet{0x02000000, 0, 0x00100010});
    const std::vector<Case> cases = {
        {"bmp",
         dir / "a.BMP",
         {},
         "unable to write " + (dir / "a.BMP").string() + ": File too large",
         [&] { host::writeBmp(dir / "a.BMP", std::vector<std::uint8_t>(256 * 256 * 4, 9), 256, 256); }},
        {"dump",
         dir / "b.GP0",
         {},
         "unable to write " + (dir / "b.GP0").string() + ": File too large",
         [&] {
             // The VRAM image is over the limit too, so the expected text also fixes that the
             // dump's failure is the one reported.
             host::writeGp0Dump(dir / "b.GP0", {0, 0, 320, 240}, bigPackets, vram);
         }},
        {"vram companion", dir / "c.VRAM", dir / "c.GP0",
         "unable to write " + (dir / "c.VRAM").string() + ": File too large",
         [&] {
             // The reverse case: this dump fits and only the companion fails. The dump must go as
             // well, because it can't be read without its VRAM.
             host::writeGp0Dump(dir / "c.GP0", {0, 0, 320, 240}, samplePackets(), vram);
         }},
        {"wav",
         dir / "d.wav",
         {},
         "unable to write audio capture: " + (dir / "d.wav").string() + ": File too large",
         [&] { host::writeAudioCaptureWav(dir / "d.wav", std::vector<std::int16_t>(88'200, 5)); }},
    };
    // Once into free names, once over older files of those names, which
    // must stay as they were.
    for (const bool older : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (older ? " over an older file" : ""));
            if (older) {
                // Sizes and contents differ from anything the writers produce, and between the two
                // files, so any replacement or mix-up is noticed.
                test::writeFile(c.path, std::vector<std::uint8_t>(100, 1));
                if (!c.other.empty()) test::writeFile(c.other, std::vector<std::uint8_t>(60, 2));
            }
            const fs::path report = dir / "child.txt";
            // A child takes the limit because it also lowers the hard limit, which an unprivileged
            // process cannot raise again; in the test process it would affect every later write.
            const pid_t pid = ::fork();
            if (pid == 0) {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{64 * 1024, 64 * 1024};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
                // A gtest failure recorded in the child would be lost with it, so the message
                // travels to the parent through a file.
                const std::string message = errorOf(c.write);
                // The unnamed stream is destroyed at the end of this statement, which flushes and
                // closes it. That has to happen before _exit, which runs no destructors; in
                // return, the child does not run the fixture's cleanup on the directory it shares
                // with the parent.
                std::ofstream(report) << message; // a few bytes: below the limit
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // Fails if a signal ended the child, as SIGXFSZ would without the SIG_IGN; the status
            // check after it catches a failed setrlimit, which exits with 3.
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), 0);
            std::ifstream in(report);
            // The extra parentheses keep this from being parsed as a function declaration.
            std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(message, c.expected);
            // Must go before the check for an empty directory at the end of the round.
            fs::remove(report);
            if (older) {
                // The old bytes can only survive if the new contents are written elsewhere and
                // take the name after they are complete.
                EXPECT_EQ(test::readFile(c.path), std::vector<std::uint8_t>(100, 1));
                if (!c.other.empty()) {
                    EXPECT_EQ(test::readFile(c.other), std::vector<std::uint8_t>(60, 2));
                }
                fs::remove(c.path);
                if (!c.other.empty()) fs::remove(c.other);
            } else {
                EXPECT_FALSE(fs::exists(c.path));
                if (!c.other.empty()) {
                    EXPECT_FALSE(fs::exists(c.other));
                }
            }
            // Every file the test knows about is gone by now, so whatever remains came from the
            // writer, under any name.
            EXPECT_TRUE(fs::is_empty(dir)) << "a temporary was left";
        }
}

// A capture killed while it is being written (the moment its temporary
// exists) leaves the older file of that name whole, never a cut one.
TEST_F(CaptureFilesTest, AKillDuringACaptureLeavesTheOlderFileWhole) {
    const fs::path wav = dir / "capture.wav";
    const std::vector<std::int16_t> oldValues(1000, 3);
    host::writeAudioCaptureWav(wav, oldValues);
    const std::vector<std::uint8_t> oldBytes = test::readFile(wav);
    // The two versions differ clearly in size: 2,044 bytes for the old file and 16,000,044 for the
    // new one.
    const std::vector<std::int16_t> newValues(8'000'000, -5); // 16 MB: a write takes a while
    // The counter hides the function of the same name, which is why the call below is written
    // ::kill.
    for (int kill = 0; kill < 5; ++kill) {
        SCOPED_TRACE(kill);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Loops until it is killed, so it never gets back into the test code. Writing the old
            // values again puts both versions in place by turns.
            for (;;) {
                host::writeAudioCaptureWav(wav, newValues);
                host::writeAudioCaptureWav(wav, oldValues);
            }
        }
        ASSERT_GT(pid, 0);
        // Wait for a temporary of the capture, then kill at once.
        bool seen = false;
        // Polls without sleeping, to strike while the temporary is still being written; the
        // deadline keeps the test from hanging if none ever appears.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                // A search that may match only at position 0, that is, a test for the prefix.
                if (entry.path().filename().string().rfind("capture.wav.tmp-", 0) == 0) seen = true;
            }
        }
        ::kill(pid, SIGKILL);
        // Reaping the child first means nothing changes the directory any more when the file is
        // read. The check of seen comes after it, so a timeout doesn't leave the child running.
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        ASSERT_TRUE(seen) << "no temporary was ever seen";
        const std::vector<std::uint8_t> now = test::readFile(wav);
        // The kill may land in either half of the child's loop, so both complete versions are
        // accepted. The new one is recognised by its size, 44 + 16,000,000.
        const bool whole = now == oldBytes || now.size() == 44 + newValues.size() * 2;
        EXPECT_TRUE(whole) << now.size();
        for (const auto& entry : fs::directory_iterator(dir)) {
            // A leftover temporary would match the prefix at once in the next round, and the child
            // would be killed before it had written anything.
            if (entry.path() != wav) fs::remove(entry.path()); // the killed writer's temporary
        }
    }
}

// A FIFO or a device node at a capture's name is never written through or
// replaced: the capture fails and the node stays.
TEST_F(CaptureFilesTest, ANodeAtTheCapturesNameIsRefusedAndKept) {
    const fs::path fifo = dir / "pipe.BMP";
    // No reader is attached, so a writer that simply opened the FIFO for writing would block here
    // forever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(errorOf([&] { host::writeBmp(fifo, std::vector<std::uint8_t>(16, 0), 2, 2); }),
              "unable to write " + fifo.string() + ": it is not a regular file");
    EXPECT_EQ(errorOf([&] { host::writeAudioCaptureWav(fifo, std::vector<std::int16_t>(4, 0)); }),
              "unable to write audio capture: " + fifo.string() + ": it is not a regular file");
    EXPECT_TRUE(fs::is_fifo(fifo));
    // The probe gives the reason as text, or nullopt when the path can be written. A missing
    // parent folder is a reason; a free name in an existing folder is not.
    EXPECT_EQ(host::CheckedOutputFile::cannotWrite(fifo), "it is not a regular file");
    EXPECT_EQ(host::CheckedOutputFile::cannotWrite(dir / "missing" / "x.wav"), "No such file or directory");
    EXPECT_EQ(host::CheckedOutputFile::cannotWrite(dir / "x.wav"), std::nullopt);
    // Only the FIFO may be there: neither the failed captures nor the successful probe of x.wav
    // may create an entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "the probe left a file";
}

TEST_F(CaptureFilesTest, AFolderWhereTheFileShouldBeIsAnError) {
    const std::vector<std::uint16_t> vram = patternVram(1);
    fs::create_directories(dir / "a.BMP");
    fs::create_directories(dir / "b.GP0");
    fs::create_directories(dir / "c.VRAM");
    fs::create_directories(dir / "d.wav");
    EXPECT_EQ(errorOf([&] { host::writeBmp(dir / "a.BMP", std::vector<std::uint8_t>(16, 0), 2, 2); }),
              "unable to write " + (dir / "a.BMP").string() + ": Is a directory");
    EXPECT_EQ(errorOf([&] {
                  host::writeGp0Dump(dir / "b.GP0", {0, 0, 320, 240}, {}, vram);
              }),
              "unable to write " + (dir / "b.GP0").string() + ": Is a directory");
    EXPECT_EQ(errorOf([&] {
                  // The name c.GP0 is free; only its companion's name is taken by a folder.
                  host::writeGp0Dump(dir / "c.GP0", {0, 0, 320, 240}, {}, vram);
              }),
              "unable to write " + (dir / "c.VRAM").string() + ": Is a directory");
    EXPECT_FALSE(fs::exists(dir / "c.GP0")); // no dump without its VRAM
    EXPECT_EQ(errorOf([&] { host::writeAudioCaptureWav(dir / "d.wav", std::vector<std::int16_t>(4, 0)); }),
              "unable to write audio capture: " + (dir / "d.wav").string() + ": Is a directory");
    // Joining an empty component ends the path in a separator, so it names a folder even though
    // none called "e" exists, and is refused in the same way.
    EXPECT_EQ(errorOf([&] { host::writeAudioCaptureWav(dir / "e" / "", std::vector<std::int16_t>(4, 0)); }),
              "unable to write audio capture: " + (dir / "e" / "").string() + ": Is a directory");
    for (const char* name : {"a.BMP", "b.GP0", "c.VRAM", "d.wav"}) EXPECT_TRUE(fs::is_directory(dir / name)) << name;
}

// Makes a small frame whose pixels, VRAM, packet and display x all come from the tag, so each
// dumped file can be traced to its frame and the expected contents rebuilt. Tags stay below 50
// here, so they fit in a pixel byte and leave the packet's command byte at 0x02.
host::CapturedFrame ringFrame(std::int32_t tag) {
    host::CapturedFrame f;
    f.width = 4;
    f.height = 2;
    f.pixels.assign(4 * 2 * 4, static_cast<std::uint8_t>(tag));
    f.vram = patternVram(static_cast<std::uint32_t>(tag));
    f.packets = {{0x02000000u | static_cast<std::uint32_t>(tag), 0, 0x00100010}};
    f.displayX = tag;
    f.displayY = 0;
    f.displayWidth = 320;
    f.displayHeight = 240;
    return f;
}

TEST_F(CaptureFilesTest, TheRingKeepsFortyEightFramesAndDumpsThemOldestFirst) {
    host::CaptureRing ring;
    for (std::int32_t i = 1; i <= 49; ++i) ring.push(ringFrame(i));
    ASSERT_EQ(ring.entries().size(), 48u);
    EXPECT_EQ(ring.entries().front().displayX, 2); // the first was dropped

    std::ostringstream out, err;
    ring.dump(3, dir, out, err);
    EXPECT_EQ(out.str(), "frame_capture_ring_event=3 frames=48\n");
    EXPECT_EQ(err.str(), "");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++files;
    // Three files for each frame: BMP, GP0 and VRAM.
    EXPECT_EQ(files, 48u * 3);
    // File numbers start at 1 with the oldest frame still held. Frame 1 was dropped, so file 1
    // holds tag 2 and file 48 holds tag 49.
    for (int i : {1, 48}) {
        const std::string base = "FLICKER_EVENT_3_" + std::to_string(i);
        const host::Gp0Capture read = host::readGp0Capture(dir / (base + ".GP0"));
        EXPECT_EQ(read.x, i + 1);
        EXPECT_EQ(read.packets, ringFrame(i + 1).packets);
        EXPECT_EQ(read.vram, ringFrame(i + 1).vram);
        const std::vector<std::uint8_t> bmp = test::readFile(dir / (base + ".BMP"));
        ASSERT_EQ(bmp.size(), 54u + 32u);
        // The BMP header keeps the width at offset 18 and the height at 22.
        EXPECT_EQ(u32At(bmp, 18), 4u);
        EXPECT_EQ(u32At(bmp, 22), 2u);
        EXPECT_EQ(bmp[54], static_cast<std::uint8_t>(i + 1));
    }

    // Into a folder that does not exist: nothing written, nothing reported
    // but the line; the ring stays for the next event.
    std::ostringstream out2, err2;
    ring.dump(4, dir / "missing", out2, err2);
    EXPECT_EQ(out2.str(), "frame_capture_ring_event=4 frames=48\n");
    EXPECT_EQ(err2.str(), "");
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(ring.entries().size(), 48u);
}

// A flicker dump that runs out of room part-way (a child under a 64 KiB file
// size limit): the files that failed are removed and named on standard
// error, the ones that fit stay, and the dump goes on to its line.
TEST_F(CaptureFilesTest, AFlickerDumpFileThatFailsPartWayIsRemovedAndNamed) {
    host::CaptureRing ring;
    host::CapturedFrame big = ringFrame(5);
    big.width = 256;
    big.height = 256;
    // 262,144 bytes of pixels, four times the limit; the packet list stays as small as before.
    big.pixels.assign(256 * 256 * 4, 7);
    // Pushed before the fork, so the child inherits a filled ring.
    ring.push(big);
    const fs::path outFile = dir / "out.txt";
    const fs::path errFile = dir / "err.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        // Collected in memory and saved after the dump, so these streams are not part of what the
        // limit is testing.
        std::ostringstream out, err;
        ring.dump(1, dir, out, err);
        std::ofstream(outFile) << out.str();
        std::ofstream(errFile) << err.str();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto text = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(text(outFile), "frame_capture_ring_event=1 frames=1\n");
    // The order of the lines shows that the BMP is attempted before the VRAM image and that the
    // first failure doesn't stop the second attempt.
    EXPECT_EQ(text(errFile), "brackenfold: unable to write " + (dir / "FLICKER_EVENT_1_1.BMP").string() +
                                 ": File too large\nbrackenfold: unable to write " +
                                 (dir / "FLICKER_EVENT_1_1.VRAM").string() + ": File too large\n");
    EXPECT_FALSE(fs::exists(dir / "FLICKER_EVENT_1_1.BMP"));
    EXPECT_FALSE(fs::exists(dir / "FLICKER_EVENT_1_1.VRAM"));
    // The dump itself fits: 6 header words and one packet of 3 words.
    EXPECT_EQ(fs::file_size(dir / "FLICKER_EVENT_1_1.GP0"), (6u + 1u + 3u) * 4u);
}

} // namespace
