/*
 * Checks SHA-256 by fixed message and digest pairs, by one direct call of the compression step,
 * and by comparison with the sha256sum command on random bytes. The whole-message tests go through
 * sha256 and then toHexString, so a fault in either fails them, and the last test pins the hex
 * text alone. The comparison needs a POSIX shell that finds sha256sum; without it the test fails
 * and is not skipped.
 */
#include "brackenfold/core/Sha256.hpp"
#include "support/TestFiles.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using brackenfold::core::sha256;
using brackenfold::core::toHexString;

std::string hexOf(const std::string& text) {
    return toHexString(sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST(Sha256, FipsExamples) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
         "tnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(hexOf(c.message), c.digest) << "length " << c.message.size();
}

TEST(Sha256, CompressionStepOfOnePaddedBlockGivesTheDigest) {
    // "abc" padded by hand to one block.
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The last eight bytes of the block hold the message length in bits, big-endian. Three bytes
    // make 24 bits, which fits in the final byte.
    block[63] = 24;
    auto state = brackenfold::core::kSha256InitialState;
    brackenfold::core::sha256Compress(state, std::span<const std::uint8_t, 64>(block, 64));
    EXPECT_EQ(state[0], 0xba7816bfu);
    EXPECT_EQ(state[7], 0xf20015adu);
}

TEST(Sha256, AgreesWithSha256sumOnRandomLengths) {
    std::mt19937 rng(20261217);
    // Padding adds at least nine bytes, 0x80 and the length. So 55 bytes still fill one block (55
    // + 9 = 64) and 56 need a second; 119 and 120 are the same edge one block later.
    std::vector<std::size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4095, 65536};
    for (int i = 0; i < 12; ++i) lengths.push_back(rng() % 20000);
    const brackenfold::test::TempDir dir("brackenfold-sha");
    const std::filesystem::path file = dir / "data";
    for (std::size_t length : lengths) {
        std::vector<std::uint8_t> bytes(length);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        {
            // The inner scope closes the stream, so the bytes are on file before sha256sum reads
            // them.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        FILE* pipe = popen(("sha256sum '" + file.string() + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[256] = {};
        ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
        ASSERT_EQ(pclose(pipe), 0);
        // The command prints the 64 digits first and the file name after them, so the line is cut
        // at 64.
        EXPECT_EQ(toHexString(sha256(bytes)), std::string(line, 64)) << "length " << length;
    }
}

TEST(Sha256, HexStringIsLowerCaseAndZeroFilled) {
    brackenfold::core::Sha256Digest digest{};
    digest[0] = 0x0A;
    digest[31] = 0xF0;
    EXPECT_EQ(toHexString(digest), "0a" + std::string(60, '0') + "f0");
}

} // namespace
