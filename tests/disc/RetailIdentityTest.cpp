/*
 * Follows a retail identity through its whole life: words are picked out of an executable and its
 * overlays by role, written as text, parsed back and turned into a C++ header. The first test
 * makes that round trip on a synthetic executable whose words can be worked out by hand. The
 * second feeds the parser broken text and compares the complete error message. The last parses the
 * build's own identity file against the code's role list and compares its digest with the sample
 * executable's. Extraction and parsing must be given the same roles, since these fix the addresses
 * and word counts.
 */
#include "DiscTestUtil.hpp"

#include "identity/RetailIdentityFile.hpp"
#include "psx_exe_writer/PsxExeWriter.hpp"

namespace {

using namespace disctest;
using brackenfold::disc::RetailIdentityRole;
using namespace brackenfold::tools;

// Each role is a name, a guest address and a number of words. The first lies in the executable's
// text, the second only in the overlay.
const RetailIdentityRole kRoles[] = {{"entry_words", 0x80010000, 2}, {"overlay_word", 0x80100004, 1}};

std::vector<std::uint8_t> testExe() {
    std::vector<std::uint8_t> text(4096, 0);
    // Byte i is i * 7 modulo 256, so the text starts 00 07 0E 15 1C 23 2A 31. Read as
    // little-endian words, that is 0x150E0700 and 0x312A231C, the values expected for entry_words.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i * 7);
    return makePsxExe(text, {});
}

TEST(RetailIdentity, ExtractFormatParseAndHeader) {
    const auto exe = testExe();
    // The role's address 0x80100004 is four bytes into this part, so the word comes from 78 56 34
    // 12 and reads 0x12345678. The leading 1, 2, 3, 4 would show up if the offset were ignored.
    const GuestImagePart overlay{0x80100000, {1, 2, 3, 4, 0x78, 0x56, 0x34, 0x12}};
    const RetailIdentity identity = extractRetailIdentity(exe, std::span(&overlay, 1), kRoles, "SLUS-07193", "SLUS_071.93");
    ASSERT_EQ(identity.words.size(), 2u);
    EXPECT_EQ(identity.words[0].words, (std::vector<std::uint32_t>{0x150E0700u, 0x312A231Cu}));
    EXPECT_EQ(identity.words[1].words, (std::vector<std::uint32_t>{0x12345678u}));

    const std::string text = formatRetailIdentity(identity);
    EXPECT_EQ(text, "volume SLUS-07193\nboot SLUS_071.93\nexecutable_sha256 " +
                        brackenfold::core::toHexString(brackenfold::core::sha256(exe)) +
                        "\nwords entry_words 0x80010000 0x150E0700 0x312A231C\nwords overlay_word 0x80100004 0x12345678\n");
    const RetailIdentity parsed = parseRetailIdentity(text, kRoles);
    EXPECT_EQ(parsed.executableSha256, identity.executableSha256);
    EXPECT_EQ(parsed.words[1].words, identity.words[1].words);

    const std::string header = makeRetailIdentityHeader(parsed);
    EXPECT_NE(header.find("inline constexpr Words<2> entry_words = {0x80010000u, {0x150E0700u, 0x312A231Cu}};"),
              std::string::npos);
    EXPECT_NE(header.find("kVolumeId = \"SLUS-07193\""), std::string::npos);

    // A role outside what was loaded is an error, not a word of zeros.
    try {
        // With no overlays passed, entry_words still resolves in the executable, so the error has
        // to name overlay_word.
        extractRetailIdentity(exe, {}, kRoles, "SLUS-07193", "SLUS_071.93");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "role overlay_word: word at 0x80100004 is not in the loaded executable or overlays");
    }
}

TEST(RetailIdentity, MalformedFilesNameWhatIsWrong) {
    const std::string digest = "executable_sha256 " + std::string(64, 'a') + "\n";
    const std::string head = "volume SLUS-07193\nboot SLUS_071.93\n" + digest;
    const std::string words = "words entry_words 0x80010000 0x1 0x2\nwords overlay_word 0x80100004 0x3\n";
    // A comment line, a CRLF line end and words without leading zeros are all accepted.
    EXPECT_NO_THROW(parseRetailIdentity("# comment\r\n" + head + words, kRoles));
    const std::pair<std::string, std::string> cases[] = {
        {"boot SLUS_071.93\n" + digest + words, "the \"volume\" line is missing"},
        {"volume SLUS-07193\n" + digest + words, "the \"boot\" line is missing"},
        {"volume SLUS-07193\nboot SLUS_071.93\n" + words, "the \"executable_sha256\" line is missing"},
        {head + "words entry_words 0x80010000 0x1 0x2\n", "role \"overlay_word\" is missing"},
        {"volume SLUS-00000\n", "line 1: \"volume\" must be SLUS-07193 (the supported revision)"},
        {"volume SLUS-07193\nboot SLUS_071.93\nexecutable_sha256 " + std::string(64, 'A') + "\n",
         "line 3: \"executable_sha256\" needs 64 lower-case hexadecimal digits"},
        {"volume SLUS-07193\nboot SLUS_071.93\nexecutable_sha256 abc\n",
         "line 3: \"executable_sha256\" needs 64 lower-case hexadecimal digits"},
        {head + "words entry_words 0x80010000 0x1\n", "line 4: role \"entry_words\" has 1 words, expected 2"},
        {head + "words entry_words 0x80010004 0x1 0x2\n",
         "line 4: role \"entry_words\": address 0x80010004 differs from the role's 0x80010000"},
        {head + "words entry_words 0x80010000 0x1 zz\n", "line 4: role \"entry_words\": malformed word \"zz\""},
        {head + "words nobody 0x80010000 0x1\n", "line 4: unknown role \"nobody\""},
        {head + words + "words overlay_word 0x80100004 0x3\n", "line 6: role \"overlay_word\" is given twice"},
        {head + "colour blue\n", "line 4: unknown entry \"colour\""},
        {head + head, "line 4: \"volume\" is given twice"},
    };
    for (const auto& [text, error] : cases) {
        try {
            parseRetailIdentity(text, kRoles);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
}

// The build's identity file is the sample executable's, and it satisfies the
// code's own role list.
TEST(RetailIdentity, SampleIdentityFileMatchesTheSampleExecutable) {
    const auto text = readFile(BRACKENFOLD_SAMPLE_IDENTITY);
    // Parsing is itself a check here: a role that is absent, or has another address or word count,
    // would throw.
    const auto identity = parseRetailIdentity(std::string(text.begin(), text.end()), brackenfold::disc::retailIdentityRoles());
    EXPECT_EQ(brackenfold::core::toHexString(identity.executableSha256), sha256sumOf(BRACKENFOLD_SAMPLE_EXE));
}

} // namespace
