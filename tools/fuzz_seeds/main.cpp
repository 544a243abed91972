// brackenfold-fuzz-seeds <cue> <output folder>
//
// Writes a small seed corpus for every fuzz target from the sample disc: its
// own files (cue sheet, volume descriptors, boot executable, SYSTEM.CNF, the
// movie's first sectors), and the state sections, GP0 packets and card image
// of a probe session that ran the sample for a while. Each target finds its
// seeds in <output folder>/<target name>/, in the input layout that target
// reads. A state section that holds a whole memory (RAM, VRAM, sound RAM) is
// cut down to the parts that target takes from its input.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "brackenfold/session/EndOfRunReport.hpp"
#include "brackenfold/session/GameLoader.hpp"
#include "brackenfold/app/LauncherSettings.hpp"
#include "brackenfold/session/LoadedGame.hpp"
#include "brackenfold/session/MachineSnapshot.hpp"
#include "brackenfold/session/Options.hpp"
#include "brackenfold/session/Session.hpp"
#include "brackenfold/core/StateIo.hpp"
#include "brackenfold/psx/MemoryCardImage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brackenfold;
using Bytes = std::vector<std::uint8_t>;

fs::path outputRoot;

void writeSeed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const fs::path folder = outputRoot / target;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write seed " + (folder / name).string());
}
void writeSeed(const std::string& target, const std::string& name, const std::string& text) {
    writeSeed(target, name, Bytes(text.begin(), text.end()));
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

template <typename Object>
Bytes stateOf(const Object& object) {
    Bytes out;
    object.writeState(out);
    return out;
}

std::uint64_t u64At(const Bytes& bytes, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{bytes.at(at + i)} << (8 * i);
    return v;
}

// The disc's own files: the cue sheet, the volume's first sectors up to its
// root directory, the boot executable, SYSTEM.CNF and the movie's start.
void discSeeds(const fs::path& cue, const app::LoadedGame& game) {
    writeSeed("fuzz_disc_CueSheet", "sample.cue", readFile(cue));
    const disc::DiscImage& image = game.disc;
    const std::uint32_t rootEnd = image.root().extentLba + (image.root().size + 2047) / 2048;
    writeSeed("fuzz_disc_Iso9660", "sample-volume.iso",
              image.readBytes(0, std::min<std::uint32_t>(rootEnd, 32) * 2048));
    const disc::DirectoryRecord cnf = image.findFile("SYSTEM.CNF");
    const Bytes cnfBytes = image.readBytes(cnf.extentLba, cnf.size);
    writeSeed("fuzz_disc_SystemCnf", "SYSTEM.CNF", cnfBytes);
    const std::string cnfText(cnfBytes.begin(), cnfBytes.end());
    std::string boot = cnfText.substr(cnfText.find(":\\") + 2);
    boot = boot.substr(0, boot.find_first_of(";\r\n"));
    const disc::DirectoryRecord exe = image.findFile(boot);
    // The header and the first 8 KiB of text, the text size made to match:
    // a whole executable of the sample's own, small enough to mutate.
    Bytes exeBytes = image.readBytes(exe.extentLba, std::min<std::uint32_t>(exe.size, 2048 + 8192));
    if (exeBytes.size() > 2048) {
        const std::uint32_t text = static_cast<std::uint32_t>(exeBytes.size() - 2048);
        for (int i = 0; i < 4; ++i) exeBytes[0x1C + i] = static_cast<std::uint8_t>(text >> (8 * i));
    }
    writeSeed("fuzz_disc_PsxExe", "boot.exe", exeBytes);

    // The movie: its first raw sectors, for the demultiplexer as they are
    // (mode 3) and repaired (mode 4).
    const disc::RawExtent movie = image.readRawExtent("FE/MOVIES/SAMPLE.STR");
    const std::size_t length = std::min<std::size_t>(movie.bytes.size(), std::size_t{movie.sectorSize} * 12);
    const Bytes sectors(movie.bytes.begin(), movie.bytes.begin() + static_cast<std::ptrdiff_t>(length));
    writeSeed("fuzz_media", "str-sectors", concat({Bytes{3}, sectors}));
    writeSeed("fuzz_media", "str-sectors-repaired", concat({Bytes{4}, sectors}));
}

void settingsSeeds(const fs::path& cue) {
    app::LauncherSettings settings;
    settings.game_directory = fs::absolute(cue).parent_path();
    writeSeed("fuzz_shell_LauncherSettings", "brackenfold.ini", app::formatLauncherSettings(settings));
    const std::string game = fs::absolute(cue).string();
    auto line = [](std::initializer_list<std::string> args) {
        std::string joined;
        for (const std::string& a : args) joined += a + std::string(1, '\0');
        joined.pop_back();
        return joined;
    };
    writeSeed("fuzz_shell_CommandLine", "probe", line({"--game", game, "--probe-guest", "--guest-budget", "1000"}));
    writeSeed("fuzz_shell_CommandLine", "run", line({"--game", game, "--run", "--guest-update-rate", "60"}));
    writeSeed("fuzz_host_InputConfig", "input.ini", readFile(fs::path(BRACKENFOLD_SOURCE_DIR) / "resources/input.ini"));
}

// Words of the frame's packets for the GP0 consumers.
void packetSeeds(const app::GpuFrame& frame, const fs::path& scratch) {
    // The layer's parser: a length byte, then the GP0 word stream.
    Bytes stream{8};
    // The presenter's filter: a 320x240 display at 0,0, a 640x480 target,
    // a segment every 8 packets; each packet as a length byte and its words.
    Bytes filter{0, 0, 0, 0, 0x3F, 0x01, 0xEF, 0x00, 40, 60, 8};
    std::size_t packets = 0;
    for (const auto& packet : frame.packets) {
        if (packet.empty() || packet.size() >= 24 || ++packets > 400) continue;
        filter.push_back(static_cast<std::uint8_t>(packet.size()));
        for (std::uint32_t w : packet) {
            for (int i = 0; i < 4; ++i) {
                filter.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
                stream.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
            }
        }
    }
    writeSeed("fuzz_vantoria_parser", "sample-frame", stream);
    writeSeed("fuzz_host_PresenterPacketFilter", "sample-frame", filter);

    // A GP0 dump of the frame, as the program writes one.
    const fs::path dump = scratch / "FRAME.GP0";
    frame.writeGp0Capture(frame.vram.span(), dump);
    writeSeed("fuzz_host_Gp0Dump", "sample-frame.GP0", readFile(dump));
}

void stateSeeds(app::GuestSession& s) {
    // The CPU target reads an odd first byte as the tail after a memory image
    // of its own: the register block and the two hook words.
    const Bytes cpu = stateOf(s.machine());
    writeSeed("fuzz_state_Cpu", "sample-registers", concat({Bytes{1}, Bytes(cpu.end() - (448 + 8), cpu.end())}));

    writeSeed("fuzz_state_GpuBridge", "sample", stateOf(s.bridge()));
    writeSeed("fuzz_state_RetailHooks", "sample", stateOf(s.retailHooks()));
    writeSeed("fuzz_kernel_State", "sample", stateOf(s.kernel()));

    // The GP0 assembler target splices its own VRAM and tile map into an
    // input [1][u16 n][n bytes][129 bytes][rest]: take the sample's section
    // apart around those two.
    const Bytes gp0 = stateOf(s.assembler());
    std::size_t at = 0;
    for (std::size_t element : {2u, 4u}) at += 8 + element * static_cast<std::size_t>(u64At(gp0, at));
    const std::size_t head = at;
    const std::size_t fields = head + 8 + 2 * static_cast<std::size_t>(u64At(gp0, head));
    const std::size_t tiles = fields + 129;
    const std::size_t rest = tiles + 8 + static_cast<std::size_t>(u64At(gp0, tiles));
    if (head <= 0xFFFF && rest <= gp0.size()) {
        Bytes seed{1, static_cast<std::uint8_t>(head), static_cast<std::uint8_t>(head >> 8)};
        seed.insert(seed.end(), gp0.begin(), gp0.begin() + static_cast<std::ptrdiff_t>(head));
        seed.insert(seed.end(), gp0.begin() + static_cast<std::ptrdiff_t>(fields),
                    gp0.begin() + static_cast<std::ptrdiff_t>(tiles));
        seed.insert(seed.end(), gp0.begin() + static_cast<std::ptrdiff_t>(rest), gp0.end());
        writeSeed("fuzz_state_Gp0Assembler", "sample", seed);
    }

    // The sound processor target reads an odd first byte as the voices, a
    // sound RAM image of its own, then the registers.
    const Bytes spu = stateOf(s.spu());
    const std::size_t voices = 24 * 100;
    const std::size_t ram = 512 * 1024;
    if (spu.size() > voices + ram) {
        writeSeed(
            "fuzz_state_Spu", "sample",
            concat({Bytes{1}, Bytes(spu.begin(), spu.begin() + voices), Bytes(spu.begin() + voices + ram, spu.end())}));
    }

    // The quick-save target: the sections after the kernel behind its own
    // valid head (mode 2), from the sample's snapshot without its VRAM
    // copies; and changes to its own valid tail near the scheduler (mode 3).
    std::unique_ptr<app::MachineSnapshot> snapshot = app::captureMachineSnapshot(s.machineParts());
    Bytes headBytes;
    core::writeBytes(headBytes, snapshot->cpu.ram.data(), snapshot->cpu.ram.size());
    core::writeBytes(headBytes, snapshot->cpu.scratchpad.data(), snapshot->cpu.scratchpad.size());
    core::writeBytes(headBytes, snapshot->cpu.ioBacking.data(), snapshot->cpu.ioBacking.size());
    psx::writeCpuRegisterBlock(headBytes, snapshot->cpu.registers);
    core::writeU32(headBytes, 0);
    core::writeU32(headBytes, 0);
    snapshot->assembler.writeState(headBytes);
    snapshot->bridge.writeState(headBytes);
    snapshot->spu.writeState(headBytes);
    snapshot->retailHooks.writeState(headBytes);
    snapshot->kernel.writeState(headBytes);
    snapshot->segments.clear();
    snapshot->frame.segments.clear();
    snapshot->frame.vram = app::VramCopy();
    const Bytes whole = app::serializeMachineSnapshot(*snapshot);
    writeSeed("fuzz_quick_save", "sample-tail",
              concat({Bytes{2}, Bytes(whole.begin() + headBytes.size(), whole.end())}));
    // Offsets 16 and 17: the high-rate byte and the sample pacer.
    for (std::uint8_t offset : {16, 17}) {
        const Bytes seed{3, offset, 0, 0x01};
        writeSeed("fuzz_quick_save", "tail-change-" + std::to_string(offset), seed);
    }

    // The card: the session's image file when the sample wrote one, else a
    // formatted image with one file of the game's save size.
    if (fs::exists(s.memoryCardPath())) {
        writeSeed("fuzz_kernel_MemoryCard", "sample.mcr", readFile(s.memoryCardPath()));
    } else {
        psx::MemoryCardImage card("");
        card.createFile("BASLUS-07193SAVE", 1);
        writeSeed("fuzz_kernel_MemoryCard", "sample.mcr", card.bytes());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: brackenfold-fuzz-seeds <cue> <output folder>\n";
        return 2;
    }
    const fs::path cue = argv[1];
    outputRoot = argv[2];
    const fs::path scratch = outputRoot / ".session";
    try {
        fs::remove_all(scratch);
        fs::create_directories(scratch / "saves");
        std::ostringstream quiet;
        app::LoadedGame game = app::loadGame(cue, quiet);
        discSeeds(cue, game);
        settingsSeeds(cue);

        app::Options options;
        options.game = cue;
        options.probe_guest = true;
        options.data_root = scratch;
        options.guest_budget = 40'000'000; // past the sample's first pictures
        std::ostringstream out, err;
        app::GuestSession session(options, &game.disc, game.executable, out, err);
        session.setExecutableDigest(game.executableSha256);
        session.runGuest();
        app::GpuFrame frame = session.frameUnderConstruction();
        if (frame.packets.empty()) frame.packets = app::reportPacketList(session.recorder(), frame);
        if (frame.vram.empty()) frame.vram = app::VramCopy(session.assembler().vramSpan());
        packetSeeds(frame, scratch);
        stateSeeds(session);
    } catch (const std::exception& e) {
        std::cerr << "brackenfold-fuzz-seeds: " << e.what() << '\n';
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        return 1;
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
