// brackenfold-identity: writes and checks the retail identity file.
//
//   brackenfold-identity extract --exe <boot executable> [--overlay <file>@0x<address> ...]
//                                [--volume SLUS-07193] [--boot SLUS_071.93] [--unloaded zero]
//                                --out <identity file>
//   brackenfold-identity header --identity <identity file> --out <header>
//
// "header" rewrites the header only when its text changes.

#include "identity/RetailIdentityFile.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Binary mode keeps the bytes exactly as they are on disk, which the digest and the words read
// from an executable depend on. An empty file is not an error and gives an empty vector.
std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return bytes;
}

// Compares the whole old text with the new one and returns without opening the file for writing
// when they match, so its timestamp stays put and a build that depends on the header has nothing
// to redo. A file that can't be opened for reading counts as changed. The inner scope closes the
// reader before the same path is truncated.
void writeFileIfChanged(const std::string& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (old == text) return;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing first flushes the buffer, so a write that fails only at that point still shows in
    // the stream state tested next.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

int usage() {
    std::cerr << "usage: brackenfold-identity extract --exe <file> [--overlay <file>@0x<address> ...] "
                 "[--volume <id>] [--boot <name>] [--unloaded zero] --out <identity file>\n"
                 "       brackenfold-identity header --identity <identity file> --out <header>\n";
    return 2;
}

} // namespace

// Returns 0 on success, 2 for a wrong command line and 1 for an exception, whose text goes to the
// error stream.
int main(int argc, char** argv) {
    using namespace brackenfold;
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::string exePath, outPath, identityPath, volume = "SLUS-07193", boot = "SLUS_071.93";
    std::vector<tools::GuestImagePart> overlays;
    std::vector<std::string> overlaySpecs;
    bool unloadedReadsZero = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options come strictly in pairs, so a last one without a value is a usage error.
        // Repeating an option replaces its earlier value, except --overlay, which collects.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--exe") exePath = value;
        else if (arg == "--out") outPath = value;
        else if (arg == "--identity") identityPath = value;
        else if (arg == "--volume") volume = value;
        else if (arg == "--boot") boot = value;
        else if (arg == "--overlay") overlaySpecs.push_back(value);
        else if (arg == "--unloaded" && value == "zero") unloadedReadsZero = true;
        else return usage();
    }
    try {
        if (command == "extract") {
            if (exePath.empty() || outPath.empty()) return usage();
            // Overlays keep their command-line order, and extractRetailIdentity places them in
            // that order, so a later one overwrites an earlier one where they overlap.
            for (const std::string& spec : overlaySpecs) {
                const std::size_t at = spec.rfind('@');
                if (at == std::string::npos) return usage();
                tools::GuestImagePart part;
                part.address = static_cast<std::uint32_t>(std::strtoul(spec.c_str() + at + 1, nullptr, 0));
                part.bytes = readFile(spec.substr(0, at));
                overlays.push_back(std::move(part));
            }
            const std::vector<std::uint8_t> exe = readFile(exePath);
            const tools::RetailIdentity identity =
                tools::extractRetailIdentity(exe, overlays, disc::retailIdentityRoles(), volume, boot,
                                             unloadedReadsZero);
            writeFileIfChanged(outPath, tools::formatRetailIdentity(identity));
        } else if (command == "header") {
            if (identityPath.empty() || outPath.empty()) return usage();
            std::vector<std::uint8_t> bytes;
            try {
                bytes = readFile(identityPath);
            } catch (const std::exception&) {
                // Replaces readFile's message with one that names the setting to change, since
                // this step normally runs inside a build.
                throw std::runtime_error("retail identity file " + identityPath +
                                         " is missing (set BRACKENFOLD_RETAIL_IDENTITY to an identity file)");
            }
            tools::RetailIdentity identity;
            try {
                identity = tools::parseRetailIdentity(std::string(bytes.begin(), bytes.end()),
                                                      disc::retailIdentityRoles());
            } catch (const std::exception& e) {
                // The parser's messages name only the line or the entry, so the path is added
                // here.
                throw std::runtime_error("retail identity file " + identityPath + " is malformed: " + e.what());
            }
            writeFileIfChanged(outPath, tools::makeRetailIdentityHeader(identity));
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::cerr << "brackenfold-identity: error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
