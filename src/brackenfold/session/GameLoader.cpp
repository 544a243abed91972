/*
 * Turns a cue sheet into a LoadedGame, or throws. The boot file's raw bytes are hashed and
 * compared with the build's identity before they are parsed, so the parser only meets the
 * supported executable. The start-up report is written once both steps have succeeded, and the
 * disc image and parsed executable are then moved into the result.
 */
#include "brackenfold/session/GameLoader.hpp"

#include "brackenfold/core/Error.hpp"
#include "brackenfold/core/PrintableText.hpp"
#include "brackenfold/disc/BootExecutable.hpp"
#include "brackenfold/disc/RetailIdentity.hpp"

#include <cstdio>
#include <iostream>
#include <ostream>
#include <string>

#include "brackenfold/core/Bytes.hpp"

namespace brackenfold::app {

// The function-local static keeps the returned reference valid for later callers.
const core::Sha256Digest& expectedExecutableSha256() {
    static const core::Sha256Digest digest = disc::retail_identity::kExecutableSha256;
    return digest;
}

bool isSupportedRevision(std::string_view volumeId, std::string_view bootPath, const core::Sha256Digest& digest) {
    return volumeId == disc::retail_identity::kVolumeId && bootPath == disc::retail_identity::kBootName &&
           digest == expectedExecutableSha256();
}

LoadedGame loadGame(const std::filesystem::path& cuePath) { return loadGame(cuePath, std::cout); }

LoadedGame loadGame(const std::filesystem::path& cuePath, std::ostream& report) {
    disc::DiscImage image = disc::DiscImage::open(cuePath);
    disc::BootFile boot = disc::readBootFile(image);
    const core::Sha256Digest digest = core::sha256(boot.bytes);
    if (!isSupportedRevision(image.volumeId(), boot.path, digest)) {
        // The volume and the boot path are bytes of the disc: escaped, they
        // cannot break the line or reach the terminal.
        throw core::Error("Unsupported game revision (volume=" + core::printableText(image.volumeId()) +
                          ", boot=" + core::printableText(boot.path) +
                          ", executable_sha256=" + core::toHexString(digest) + ")" + image.inTrack());
    }
    disc::PsxExecutable exe;
    try {
        // A parse failure is thrown again with the boot path and track added, so the message names
        // the file at fault.
        exe = disc::parsePsxExe(boot.bytes);
    } catch (const core::Error& e) {
        throw core::Error(e.what() + (": " + boot.path) + image.inTrack());
    }

    // Past the revision check, volume and path equal the build's own constants, so they are
    // printed unescaped here.
    report << "Brackenfold PC bootstrap\n"
           << "volume=" << image.volumeId() << '\n'
           << "boot=" << boot.path << '\n'
           << "executable_sha256=" << core::toHexString(digest) << '\n'
           << "initial_pc=" << core::hex8(exe.initialPc) << '\n'
           << "text_address=" << core::hex8(exe.textAddress) << '\n'
           << "text_size=" << core::hex8(exe.textSize) << '\n'
           << "stack_address=" << core::hex8(exe.stackAddress) << '\n';
    report.flush();
    // The image is moved last because the report above still reads its volume identifier.
    return LoadedGame(std::move(image), digest, std::move(exe));
}

} // namespace brackenfold::app
