// brackenfold-mkexe: wraps a raw guest image into a PS-X EXE.
//
//   brackenfold-mkexe [--text-address A] [--entry A] [--gp A] [--stack A]
//                     <image.bin> <out.exe>

#include "psx_exe_writer/PsxExeWriter.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    brackenfold::tools::PsxExeLayout layout;
    // Needed because an --entry equal to the default address could not be told from none by its
    // value.
    bool entryGiven = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) break;
            // Base 0 lets the prefix choose: 0x80010000 is read as hexadecimal, 2048 as decimal.
            const auto value = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
            if (arg == "--text-address") layout.textAddress = value;
            else if (arg == "--entry") layout.initialPc = value, entryGiven = true;
            else if (arg == "--gp") layout.initialGp = value;
            else if (arg == "--stack") layout.stackAddress = value;
            else files.clear(), files.resize(3);
        } else {
            files.push_back(arg);
        }
    }
    // An unknown option leaves three entries here and later names only add more, so the count
    // cannot fall back to two.
    if (files.size() != 2) {
        std::cerr << "usage: brackenfold-mkexe [--text-address A] [--entry A] [--gp A] [--stack A] <image.bin> <out.exe>\n";
        return 2;
    }
    // Done after the loop so that the order of options does not matter: --text-address 0x80020000
    // alone also starts execution at 0x80020000, not at the default.
    if (!entryGiven) layout.initialPc = layout.textAddress;
    std::ifstream in(files[0], std::ios::binary);
    if (!in) {
        std::cerr << "brackenfold-mkexe: error: cannot open " << files[0] << "\n";
        return 1;
    }
    // Stream buffer iterators copy the raw bytes without skipping whitespace; the extra
    // parentheses keep this from being parsed as a function declaration.
    const std::vector<std::uint8_t> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::uint8_t> exe = brackenfold::tools::makePsxExe(text, layout);
    std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(exe.data()), static_cast<std::streamsize>(exe.size()));
    // Closing before the test brings out errors from the final flush; a failed open is reported
    // there too.
    out.close();
    if (!out) {
        std::cerr << "brackenfold-mkexe: error: cannot write " << files[1] << "\n";
        return 1;
    }
    return 0;
}
