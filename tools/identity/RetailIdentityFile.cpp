#include "identity/RetailIdentityFile.hpp"

#include "brackenfold/disc/BootExecutable.hpp"

#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>

#include "brackenfold/core/Bytes.hpp"

namespace brackenfold::tools {

namespace {

constexpr std::uint32_t kRamSize = 2 * 1024 * 1024;
constexpr std::string_view kVolume = "SLUS-07193";
constexpr std::string_view kBoot = "SLUS_071.93";


std::optional<std::uint32_t> parseHex32(std::string_view text) {
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text.substr(2)) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// RAM offset of a guest address in any of the RAM's windows (KUSEG, KSEG0, KSEG1).
std::optional<std::uint32_t> ramOffset(std::uint32_t address) {
    const std::uint32_t physical = address & 0x1FFFFFFFu;
    if (physical >= kRamSize) return std::nullopt;
    return physical;
}

} // namespace

RetailIdentity extractRetailIdentity(std::span<const std::uint8_t> executable,
                                     std::span<const GuestImagePart> overlays,
                                     std::span<const disc::RetailIdentityRole> roles, std::string volume,
                                     std::string boot, bool unloadedReadsZero) {
    const disc::PsxExecutable exe = disc::parsePsxExe(executable);
    std::vector<std::uint8_t> ram(kRamSize, 0);
    std::vector<bool> loaded(kRamSize, false);
    auto place = [&](std::uint32_t address, std::span<const std::uint8_t> bytes, const std::string& what) {
        const auto offset = ramOffset(address);
        if (!offset || bytes.size() > kRamSize - *offset)
            throw std::runtime_error(what + " at " + core::hex8(address) + " does not fit guest RAM");
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            ram[*offset + i] = bytes[i];
            loaded[*offset + i] = true;
        }
    };
    place(exe.textAddress, std::span<const std::uint8_t>(exe.bytes).subspan(2048, exe.textSize), "the executable's text");
    for (const GuestImagePart& overlay : overlays) place(overlay.address, overlay.bytes, "an overlay");

    RetailIdentity identity;
    identity.volume = std::move(volume);
    identity.boot = std::move(boot);
    identity.executableSha256 = core::sha256(executable);
    for (const disc::RetailIdentityRole& role : roles) {
        IdentityWords entry{std::string(role.name), role.address, {}};
        for (std::uint32_t k = 0; k < role.wordCount; ++k) {
            const std::uint32_t address = role.address + 4 * k;
            const auto offset = ramOffset(address);
            if (address % 4 != 0 || !offset || (!unloadedReadsZero && (!loaded[*offset] || !loaded[*offset + 3])))
                throw std::runtime_error("role " + entry.role + ": word at " + core::hex8(address) +
                                         " is not in the loaded executable or overlays");
            entry.words.push_back(core::loadLe32(ram.data() + *offset));
        }
        identity.words.push_back(std::move(entry));
    }
    return identity;
}

std::string formatRetailIdentity(const RetailIdentity& identity) {
    std::string text = "volume " + identity.volume + "\n";
    text += "boot " + identity.boot + "\n";
    text += "executable_sha256 " + core::toHexString(identity.executableSha256) + "\n";
    for (const IdentityWords& entry : identity.words) {
        text.append("words ").append(entry.role).append(" ").append(core::hex8(entry.address));
        for (std::uint32_t w : entry.words) text.append(" ").append(core::hex8(w));
        text += "\n";
    }
    return text;
}

RetailIdentity parseRetailIdentity(std::string_view text, std::span<const disc::RetailIdentityRole> roles) {
    RetailIdentity identity;
    bool haveVolume = false, haveBoot = false, haveDigest = false;
    std::set<std::string, std::less<>> seen;
    std::vector<std::optional<IdentityWords>> byRole(roles.size());

    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::vector<std::string_view> f = splitFields(line);
        if (f.empty() || f[0].front() == '#') continue;
        auto bad = [&](const std::string& why) {
            return std::runtime_error("line " + std::to_string(lineNumber) + ": " + why);
        };
        if (f[0] == "volume" || f[0] == "boot") {
            const bool isVolume = f[0] == "volume";
            const std::string_view expected = isVolume ? kVolume : kBoot;
            if ((isVolume ? haveVolume : haveBoot)) throw bad("\"" + std::string(f[0]) + "\" is given twice");
            if (f.size() != 2 || f[1] != expected)
                throw bad("\"" + std::string(f[0]) + "\" must be " + std::string(expected) + " (the supported revision)");
            (isVolume ? identity.volume : identity.boot) = std::string(f[1]);
            (isVolume ? haveVolume : haveBoot) = true;
        } else if (f[0] == "executable_sha256") {
            if (haveDigest) throw bad("\"executable_sha256\" is given twice");
            bool ok = f.size() == 2 && f[1].size() == 64;
            for (std::size_t i = 0; ok && i < 32; ++i) {
                int v = 0;
                for (char c : f[1].substr(2 * i, 2)) {
                    if (c >= '0' && c <= '9') v = v * 16 + (c - '0');
                    else if (c >= 'a' && c <= 'f') v = v * 16 + (c - 'a' + 10);
                    else ok = false;
                }
                identity.executableSha256[i] = static_cast<std::uint8_t>(v);
            }
            if (!ok) throw bad("\"executable_sha256\" needs 64 lower-case hexadecimal digits");
            haveDigest = true;
        } else if (f[0] == "words") {
            if (f.size() < 3) throw bad("expected \"words <role> 0x<address> 0x<word> ...\"");
            const std::string role(f[1]);
            std::size_t index = roles.size();
            for (std::size_t i = 0; i < roles.size(); ++i)
                if (roles[i].name == role) index = i;
            if (index == roles.size()) throw bad("unknown role \"" + role + "\"");
            if (!seen.insert(role).second) throw bad("role \"" + role + "\" is given twice");
            const auto address = parseHex32(f[2]);
            if (!address) throw bad("role \"" + role + "\": malformed address \"" + std::string(f[2]) + "\"");
            if (*address != roles[index].address)
                throw bad("role \"" + role + "\": address " + core::hex8(*address) + " differs from the role's " +
                          core::hex8(roles[index].address));
            IdentityWords entry{role, *address, {}};
            for (std::size_t i = 3; i < f.size(); ++i) {
                const auto word = parseHex32(f[i]);
                if (!word) throw bad("role \"" + role + "\": malformed word \"" + std::string(f[i]) + "\"");
                entry.words.push_back(*word);
            }
            if (entry.words.size() != roles[index].wordCount)
                throw bad("role \"" + role + "\" has " + std::to_string(entry.words.size()) + " words, expected " +
                          std::to_string(roles[index].wordCount));
            byRole[index] = std::move(entry);
        } else {
            throw bad("unknown entry \"" + std::string(f[0]) + "\"");
        }
    }
    if (!haveVolume) throw std::runtime_error("the \"volume\" line is missing");
    if (!haveBoot) throw std::runtime_error("the \"boot\" line is missing");
    if (!haveDigest) throw std::runtime_error("the \"executable_sha256\" line is missing");
    for (std::size_t i = 0; i < roles.size(); ++i) {
        if (!byRole[i]) throw std::runtime_error("role \"" + std::string(roles[i].name) + "\" is missing");
        identity.words.push_back(std::move(*byRole[i]));
    }
    return identity;
}

std::string makeRetailIdentityHeader(const RetailIdentity& identity) {
    std::string h;
    h += "#pragma once\n\n";
    h += "// Generated at build time from the retail identity file; do not edit.\n\n";
    h += "#include <array>\n#include <cstddef>\n#include <cstdint>\n#include <string_view>\n\n";
    h += "namespace brackenfold::disc::retail_identity {\n\n";
    h += "inline constexpr std::string_view kVolumeId = \"" + identity.volume + "\";\n";
    h += "inline constexpr std::string_view kBootName = \"" + identity.boot + "\";\n";
    h += "inline constexpr std::array<std::uint8_t, 32> kExecutableSha256 = {";
    for (std::size_t i = 0; i < 32; ++i) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", identity.executableSha256[i]);
        h += (i ? ", " : "") + std::string(byte);
    }
    h += "};\n\n";
    h += "// Words of the supported executable at a guest address.\n";
    h += "template <std::size_t N>\nstruct Words {\n    std::uint32_t address;\n    std::array<std::uint32_t, N> words;\n};\n\n";
    h += "namespace words {\n";
    for (const IdentityWords& entry : identity.words) {
        h += "inline constexpr Words<" + std::to_string(entry.words.size()) + "> " + entry.role + " = {" +
             core::hex8(entry.address) + "u, {";
        for (std::size_t i = 0; i < entry.words.size(); ++i) h += (i ? ", " : "") + core::hex8(entry.words[i]) + "u";
        h += "}};\n";
    }
    h += "} // namespace words\n\n";
    h += "} // namespace brackenfold::disc::retail_identity\n";
    return h;
}

} // namespace brackenfold::tools
