/*
 * Checks the way from a disc to its boot program: finding the BOOT path in SYSTEM.CNF, checking a
 * PS-X EXE header, and readBootFile, which follows the BOOT path to a file on a disc image. The
 * first two work on bytes in memory, while the last writes cue and binary pairs into a temporary
 * folder with the project's disc writer. Refusals are matched by their text, so a reworded message
 * must be changed here too.
 */
#include "DiscTestUtil.hpp"

#include "brackenfold/core/Error.hpp"
#include "brackenfold/disc/BootExecutable.hpp"
#include "disc_writer/DiscWriter.hpp"
#include "psx_exe_writer/PsxExeWriter.hpp"

#include <cstring>
#include <regex>

namespace {

using namespace disctest;
using brackenfold::disc::findSystemCnfBootPath;
using brackenfold::disc::parsePsxExe;

std::string bootPathOf(const std::string& text) { return findSystemCnfBootPath(bytesOf(text)); }

TEST(SystemCnf, BootLines) {
    // Each pair is a file's text and the path expected from it. Backslashes after the colon and
    // the version are dropped and the other backslashes become slashes, so \\DIR\FILE.EXE;1 gives
    // DIR/FILE.EXE. The first BOOT entry wins.
    const std::pair<std::string, std::string> cases[] = {
        {"BOOT = cdrom:\\SLUS_071.93;1", "SLUS_071.93"},
        {"BOOT=cdrom:\\\\DIR\\FILE.EXE;1", "DIR/FILE.EXE"},
        {"TCB = 4\r\nEVENT = 10\r\nBOOT = cdrom:\\SLUS_071.93;1\r\nSTACK = 801FFF00\r\n", "SLUS_071.93"},
        {"BOOT = cdrom:\\SLUS_071.93\r\n", "SLUS_071.93"},
        {"BOOT = cdrom:\\A B \r\n", "A B "},  // everything up to the line's end
        {"  \t BOOT\t=\tcdrom:\\X;2", "X"},
        {"\n\n\nBOOT\n=\ncdrom:\\ON.NEXT.LINES", "ON.NEXT.LINES"}, // white space spans lines
        {"BOOT = cdrom:\\FIRST;1\nBOOT = cdrom:\\SECOND;1\n", "FIRST"},
        {"XBOOT = cdrom:\\NO;1\nBOOT = cdrom:\\YES;1", "YES"},
        {"BOOT = cdrom:\\\\;1", "/"}, // the last backslash becomes the name
    };
    for (const auto& [text, path] : cases) EXPECT_EQ(bootPathOf(text), path) << text;

    // Keyword and device are case-sensitive, the equals sign and a backslash after the colon are
    // required, at least one name byte must follow, and only white space may stand before BOOT on
    // its line.
    for (const std::string text : {"", "TCB = 4\r\n", "boot = cdrom:\\X;1", "BOOT = CDROM:\\X;1", "BOOT = cdrom:X;1",
                                   "BOOT = cdrom:\\;1", "BOOT = cdrom:\\\r\n", "BOOT cdrom:\\X", " X BOOT = cdrom:\\X"})
        expectThrowText([&] { bootPathOf(text); }, "BOOT entry was not found in SYSTEM.CNF");
}

// The hand-written matcher agrees with the BOOT grammar as a regular
// expression (tried at the file's start and after every line feed).
TEST(SystemCnf, MatcherAgreesWithTheGrammar) {
    // The backslash run is greedy but can give one back: with two backslashes and then ;1, the
    // name group needs a byte, takes the second backslash, and the path becomes a single slash.
    const std::regex boot(R"re(\s*BOOT\s*=\s*cdrom:\\+([^;\r\n]+)(?:;[0-9]+)?)re");
    auto reference = [&](const std::string& text) -> std::string {
        for (std::size_t p = 0; p <= text.size(); p = text.find('\n', p) + 1) {
            std::smatch m;
            // match_continuous ties the match to position p. Without it the search would also find
            // BOOT in the middle of a line, as in XBOOT.
            if (std::regex_search(text.cbegin() + static_cast<long>(p), text.cend(), m, boot,
                                  std::regex_constants::match_continuous)) {
                std::string path = m[1];
                for (char& c : path)
                    if (c == '\\') c = '/';
                return path;
            }
            // Without this break, find would return npos, npos + 1 would wrap to 0, and the loop
            // would start over without end.
            if (text.find('\n', p) == std::string::npos) break;
        }
        return "error: BOOT entry was not found in SYSTEM.CNF";
    };
    const std::vector<std::string> tokens = {"BOOT", " ", "\t", "\r\n", "\n", "=", "cdrom:", "\\", "\\\\", "SLUS_071.93",
                                             ";1", ";", "X", "TCB = 4", "\r", "boot", "A\\B"};
    std::mt19937 rng(71);
    for (int iteration = 0; iteration < 5000; ++iteration) {
        // Every round starts from a valid line and makes zero to five edits, so the texts stay
        // near the border between accepted and refused. The fixed seed repeats the same texts on
        // each run.
        std::vector<std::string> parts = {"BOOT", " ", "=", " ", "cdrom:", "\\", "SLUS_071.93", ";1", "\r\n"};
        const int edits = static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % (parts.size() + 1);
            // The position may equal the number of parts. Nothing can be erased there, so such an
            // edit always inserts.
            if (rng() % 2 && at < parts.size()) parts.erase(parts.begin() + static_cast<long>(at));
            else parts.insert(parts.begin() + static_cast<long>(at), tokens[rng() % tokens.size()]);
        }
        std::string text;
        for (const auto& p : parts) text += p;
        std::string actual;
        try {
            actual = bootPathOf(text);
        } catch (const brackenfold::core::Error& e) {
            // Refusals become text in the form the reference returns, so a refusal on one side
            // only, or with another message, is a mismatch too.
            actual = std::string("error: ") + e.what();
        }
        ASSERT_EQ(actual, reference(text)) << "SYSTEM.CNF: " << text;
    }
}

TEST(SystemCnf, LongInputIsLinear) {
    // Two million line feeds are as many places to start a match, and the BOOT after them is
    // followed by a million more without an equals sign. Scanning the white space again from each
    // start would take quadratic time. No clock is read here, so such a matcher shows as a test
    // that hardly ends.
    std::string text(2 << 20, '\n');
    text += "BOOT" + std::string(1 << 20, '\n') + "X\nBOOT = cdrom:\\FOUND";
    EXPECT_EQ(bootPathOf(text), "FOUND");
}

// Builds a zeroed file with the signature and little-endian header words: entry point at 0x10,
// global pointer at 0x14, text address at 0x18, text size at 0x1C. The six words from 0x20 all
// differ, so a parser that mixes up two fields is caught. fileSize must be at least 0x38, the end
// of the last word written.
std::vector<std::uint8_t> exeWith(std::uint32_t pc, std::uint32_t text, std::uint32_t size, std::size_t fileSize) {
    std::vector<std::uint8_t> bytes(fileSize, 0);
    std::memcpy(bytes.data(), "PS-X EXE", 8);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0x10, pc);
    put(0x14, 0x11111111);
    put(0x18, text);
    put(0x1C, size);
    for (std::uint32_t i = 0; i < 6; ++i) put(0x20 + 4 * i, 0x22222220 + i);
    return bytes;
}

TEST(PsxExe, HeaderChecks) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    auto badSignature = exeWith(0x80010000, 0x80010000, 0x800, 4096);
    // Only the last signature byte is wrong, so a comparison that stops early would accept this
    // file.
    badSignature[7] = 'X';
    // The header takes 2048 bytes, so a 4096-byte file holds 0x800 bytes of text and 0x801 is one
    // too many. A 2047-byte file is refused as a bad signature even though its signature is right.
    // The text's end is exclusive: 0x80010000 + 0x800 = 0x80010800 is no valid entry point, while
    // a text that ends at 0xA0000000, just past KSEG0, is accepted.
    const Case cases[] = {
        {"1000 bytes", std::vector<std::uint8_t>(1000, 0), "Invalid PS-X EXE signature"},
        {"header only, no signature", std::vector<std::uint8_t>(2048, 0), "Invalid PS-X EXE signature"},
        {"signature too short", std::vector<std::uint8_t>(exeWith(0x80010000, 0x80010000, 0, 2047)),
         "Invalid PS-X EXE signature"},
        {"bad signature", badSignature, "Invalid PS-X EXE signature"},
        {"text in KUSEG", exeWith(0x80010000, 0x00010000, 0x800, 4096), "PS-X EXE addresses are outside KSEG0"},
        {"pc in KSEG1", exeWith(0xA0010000, 0x80010000, 0x800, 4096), "PS-X EXE addresses are outside KSEG0"},
        {"text truncated", exeWith(0x80010000, 0x80010000, 0x801, 4096), "PS-X EXE text segment is truncated"},
        {"pc at the text's end", exeWith(0x80010800, 0x80010000, 0x800, 4096),
         "PS-X EXE entry point is outside the text segment"},
        {"pc before the text", exeWith(0x8000FFFC, 0x80010000, 0x800, 4096),
         "PS-X EXE entry point is outside the text segment"},
        {"empty text", exeWith(0x80010000, 0x80010000, 0, 2048), "PS-X EXE entry point is outside the text segment"},
        {"text at the top of KSEG0", exeWith(0x9FFFFFFC, 0x9FFFF800, 0x800, 4096), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) EXPECT_NO_THROW(parsePsxExe(c.bytes));
        else expectThrowText([&] { parsePsxExe(c.bytes); }, c.error);
    }
}

TEST(PsxExe, FieldsAndWholeFileAreKept) {
    // The 16 bytes behind the text must survive in exe.bytes, which holds the whole file and is
    // not cut at textSize.
    const auto bytes = exeWith(0x80010008, 0x80010000, 0x800, 2048 + 0x800 + 16);
    const auto exe = parsePsxExe(bytes);
    EXPECT_EQ(exe.initialPc, 0x80010008u);
    EXPECT_EQ(exe.initialGp, 0x11111111u);
    EXPECT_EQ(exe.textAddress, 0x80010000u);
    EXPECT_EQ(exe.textSize, 0x800u);
    EXPECT_EQ(exe.dataAddress, 0x22222220u);
    EXPECT_EQ(exe.dataSize, 0x22222221u);
    EXPECT_EQ(exe.bssAddress, 0x22222222u);
    EXPECT_EQ(exe.bssSize, 0x22222223u);
    EXPECT_EQ(exe.stackAddress, 0x22222224u);
    EXPECT_EQ(exe.stackSize, 0x22222225u);
    EXPECT_EQ(exe.bytes, bytes);

    // The project's writer produces what the parser accepts.
    const auto written = brackenfold::tools::makePsxExe(randomBytes(3000, 9), {});
    const auto parsed = parsePsxExe(written);
    // The writer fills the text up to a multiple of 2048, so 3000 bytes become 4096.
    EXPECT_EQ(parsed.textSize, 4096u);
    EXPECT_EQ(parsed.initialPc, 0x80010000u);
    EXPECT_EQ(parsed.stackAddress, 0x801FFF00u);
    // The same size and seed must give the same bytes again, as the input was not kept.
    EXPECT_TRUE(std::equal(written.begin() + 2048, written.begin() + 2048 + 3000, randomBytes(3000, 9).begin()));
}

TEST(BootFile, ReadsTheExecutableThatSystemCnfNames) {
    TempDir dir;
    const auto exe = brackenfold::tools::makePsxExe(randomBytes(5000, 10), {});
    const std::vector<brackenfold::tools::DiscFile> files = {
        {"SYSTEM.CNF", bytesOf("TCB = 4\r\nEVENT = 10\r\nBOOT = cdrom:\\\\BIN\\MAIN.EXE;1\r\n")},
        {"BIN/MAIN.EXE", exe},
    };
    brackenfold::tools::writeDisc(files, {}, dir / "a.cue", dir / "a.bin");
    const auto disc = brackenfold::disc::DiscImage::open(dir / "a.cue");
    const auto boot = brackenfold::disc::readBootFile(disc);
    EXPECT_EQ(boot.path, "BIN/MAIN.EXE");
    EXPECT_EQ(boot.bytes, exe);

    struct Case {
        const char* name;
        std::vector<brackenfold::tools::DiscFile> files;
        std::string error;
        // Joins the message to the binary's path. Only the row without a BOOT line needs another
        // word here.
        std::string beforeBin = " in "; // the error ends with the track binary
    };
    const Case cases[] = {
        {"no SYSTEM.CNF", {{"MAIN.EXE", exe}}, "File not found in disc image: SYSTEM.CNF"},
        {"no BOOT line", {{"SYSTEM.CNF", bytesOf("TCB = 4\r\n")}}, "BOOT entry was not found in SYSTEM.CNF", " of "},
        {"boot file missing",
         {{"SYSTEM.CNF", bytesOf("BOOT = cdrom:\\GONE.EXE;1")}},
         "File not found in disc image: GONE.EXE"},
        {"boot path is a folder",
         {{"SYSTEM.CNF", bytesOf("BOOT = cdrom:\\BIN;1")}, {"BIN/MAIN.EXE", exe}},
         "BIN is a directory"},
        // Bytes of the disc in a message are escaped: the line stays one line.
        {"boot path with a line break and an escape",
         {{"SYSTEM.CNF", bytesOf("BOOT = cdrom:\\A\x0b\x1b[2J\\B;1")}},
         "File not found in disc image: A\\x0b\\x1b[2J/B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brackenfold::tools::writeDisc(c.files, {}, dir / "b.cue", dir / "b.bin");
        const auto other = brackenfold::disc::DiscImage::open(dir / "b.cue");
        expectThrowText([&] { brackenfold::disc::readBootFile(other); },
                        c.error + c.beforeBin + (dir / "b.bin").string());
    }

    // SYSTEM.CNF itself a folder: set the directory flag of its record.
    brackenfold::tools::DiscWriterOptions cooked;
    // With plain 2048-byte sectors, sector n starts at n * 2048 in the file, and there are no
    // sector checksums to renew after the patch.
    cooked.mode = brackenfold::disc::TrackMode::Mode1Sector2048;
    brackenfold::tools::writeDisc(files, cooked, dir / "c.cue", dir / "c.bin");
    auto image = readFile(dir / "c.bin");
    // Walks the directory records from sector 20, where the writer must have put the root
    // directory. A record's first byte is its length, so adding it leads to the next one; byte 32
    // is the name's length, 12 for SYSTEM.CNF;1. The record has to come before the sector's zero
    // filling, where a length of 0 would not move on.
    std::size_t at = 20 * 2048;
    while (!(image[at + 32] == 12 && std::memcmp(&image[at + 33], "SYSTEM.CNF", 10) == 0)) at += image[at];
    // Byte 25 of an ISO 9660 directory record holds its flags, and the bit of value 2 marks a
    // directory.
    image[at + 25] = 2;
    writeFile(dir / "c.bin", image);
    const auto flagged = brackenfold::disc::DiscImage::open(dir / "c.cue");
    expectThrowText([&] { brackenfold::disc::readBootFile(flagged); },
                    "SYSTEM.CNF is a directory in " + (dir / "c.bin").string());
}

} // namespace
