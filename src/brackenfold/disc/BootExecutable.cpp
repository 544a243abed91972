#include "brackenfold/disc/BootExecutable.hpp"

#include "brackenfold/core/Error.hpp"
#include "brackenfold/core/PrintableText.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "brackenfold/core/Bytes.hpp"

namespace brackenfold::disc {

using core::Error;

namespace {

bool isSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool endsBootName(std::uint8_t c) { return c == ';' || c == '\r' || c == '\n'; }

struct Attempt {
    std::optional<std::string> path;
    std::size_t reached = 0; // where the leading white space ended
};

// Matches \s*BOOT\s*=\s*cdrom:\\+([^;\r\n]+) at `start` without backtracking.
// White space includes line feeds, as in the grammar, so the keyword, '=' and
// "cdrom:" may sit on following lines.
Attempt matchBootLine(std::span<const std::uint8_t> b, std::size_t start) {
    Attempt attempt;
    std::size_t i = start;
    auto skipSpaces = [&] {
        while (i < b.size() && isSpace(b[i])) ++i;
    };
    auto literal = [&](std::string_view text) {
        if (b.size() - i < text.size() || std::memcmp(b.data() + i, text.data(), text.size()) != 0) return false;
        i += text.size();
        return true;
    };
    skipSpaces();
    attempt.reached = i;
    if (!literal("BOOT")) return attempt;
    skipSpaces();
    if (!literal("=")) return attempt;
    skipSpaces();
    if (!literal("cdrom:")) return attempt;
    std::size_t backslashes = 0;
    while (i < b.size() && b[i] == '\\') {
        ++backslashes;
        ++i;
    }
    if (backslashes == 0) return attempt;
    std::size_t nameStart = i;
    if (i == b.size() || endsBootName(b[i])) {
        // With nothing after them, the last backslash becomes the name.
        if (backslashes < 2) return attempt;
        nameStart = i - 1;
        i = nameStart + 1;
    } else {
        while (i < b.size() && !endsBootName(b[i])) ++i;
    }
    std::string name(reinterpret_cast<const char*>(b.data()) + nameStart, i - nameStart);
    for (char& ch : name)
        if (ch == '\\') ch = '/';
    attempt.path = std::move(name);
    return attempt;
}


bool inKseg0(std::uint32_t address) { return address >= 0x80000000u && address <= 0x9FFFFFFFu; }

} // namespace

std::string findSystemCnfBootPath(std::span<const std::uint8_t> systemCnf) {
    // Attempts start at the file's start and after each line feed; the first
    // that matches is the earliest match. Line starts inside white space that
    // a failed attempt already skipped fail the same way, so they are passed
    // over and the search stays linear.
    std::size_t start = 0;
    for (;;) {
        const Attempt attempt = matchBootLine(systemCnf, start);
        if (attempt.path) return *attempt.path;
        std::size_t next = attempt.reached;
        while (next < systemCnf.size() && systemCnf[next] != '\n') ++next;
        if (next >= systemCnf.size()) break;
        start = next + 1;
    }
    throw Error("BOOT entry was not found in SYSTEM.CNF");
}

PsxExecutable parsePsxExe(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2048 || std::memcmp(bytes.data(), "PS-X EXE", 8) != 0)
        throw Error("Invalid PS-X EXE signature");
    PsxExecutable exe;
    exe.initialPc = core::loadLe32(bytes, 0x10);
    exe.initialGp = core::loadLe32(bytes, 0x14);
    exe.textAddress = core::loadLe32(bytes, 0x18);
    exe.textSize = core::loadLe32(bytes, 0x1C);
    exe.dataAddress = core::loadLe32(bytes, 0x20);
    exe.dataSize = core::loadLe32(bytes, 0x24);
    exe.bssAddress = core::loadLe32(bytes, 0x28);
    exe.bssSize = core::loadLe32(bytes, 0x2C);
    exe.stackAddress = core::loadLe32(bytes, 0x30);
    exe.stackSize = core::loadLe32(bytes, 0x34);
    if (!inKseg0(exe.textAddress) || !inKseg0(exe.initialPc)) throw Error("PS-X EXE addresses are outside KSEG0");
    if (bytes.size() - 2048 < exe.textSize) throw Error("PS-X EXE text segment is truncated");
    const std::uint64_t textEnd = std::uint64_t{exe.textAddress} + exe.textSize;
    if (exe.initialPc < exe.textAddress || exe.initialPc >= textEnd)
        throw Error("PS-X EXE entry point is outside the text segment");
    exe.bytes.assign(bytes.begin(), bytes.end());
    return exe;
}

BootFile readBootFile(const DiscImage& disc) {
    const DirectoryRecord cnf = disc.findFile("SYSTEM.CNF");
    if (cnf.isDirectory) throw Error("SYSTEM.CNF is a directory" + disc.inTrack());
    const std::vector<std::uint8_t> cnfBytes = disc.readBytes(cnf.extentLba, cnf.size);
    BootFile boot;
    try {
        boot.path = findSystemCnfBootPath(cnfBytes);
    } catch (const Error& e) {
        throw Error(e.what() + (" of " + disc.trackPath().string()));
    }
    const DirectoryRecord exe = disc.findFile(boot.path);
    if (exe.isDirectory) throw Error(core::printableText(boot.path) + " is a directory" + disc.inTrack());
    boot.bytes = disc.readBytes(exe.extentLba, exe.size);
    return boot;
}

} // namespace brackenfold::disc
