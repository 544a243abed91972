/*
 * Acts at chosen game addresses: dispatch() either does a routine's work in host code and returns
 * to its caller, or looks on and lets the game's code run. The CD entries share a read position, a
 * status and a count of quarter sectors still due. cdControl() sets the position, cdRead()
 * delivers the data at once, and onVblank() drains the count so the game sees the read take time.
 * enableHostMenu() registers replacement menu files that readDiscPiece() lays over disc data.
 * movieRequest() records a path that moviePlay() consumes. writeState() and readState() carry the
 * CD, vsync, pad and movie state.
 */
#include "brackenfold/game/RetailHooks.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "brackenfold/core/Error.hpp"
#include "brackenfold/disc/DiscImage.hpp"
#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::game {

namespace {

// Registers by their MIPS names.
constexpr std::uint32_t kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kS0 = 16, kS1 = 17, kS2 = 18, kRa = 31;

// The game's variables.
constexpr std::uint32_t kVblankCounter = 0x800D8974;
constexpr std::uint32_t kPadStatus = 0x800DFA30;
constexpr std::uint32_t kPadId = 0x800DFA31;
constexpr std::uint32_t kPadButtonsLow = 0x800DFA32;
constexpr std::uint32_t kPadButtonsHigh = 0x800DFA33;
constexpr std::uint32_t kPadSecondStatus = 0x800DFA64;

// Menu ids of the game's front end.
constexpr std::uint32_t kSoundMenuId = 0x061CD029;
constexpr std::uint32_t kDisplayMenuId = 0xB1AF7E45;

// The movie routine's callers whose movies chain into another.
constexpr std::uint32_t kChainedMovieCallers[] = {0x8002B968, 0x800C9A18, 0x800C9A34};
// The only caller whose movie the host plays itself.
constexpr std::uint32_t kMoviePlayCaller = 0x8002BD0C;
// Counts bytes read including the terminator, so the longest accepted path has 254 characters.
constexpr std::size_t kMoviePathLimit = 255;
// Bounds the allocation readState() makes from a stored length; it leaves ample room above the 254
// characters movieRequest() can record.
constexpr std::uint64_t kStatePathLimit = 1024;

// This many 2048-byte sectors make 0xFFFFF800 bytes, the largest whole-sector size that fits in 32
// bits.
constexpr std::uint32_t kMaxCdReadSectors = 0x1FFFFF;
constexpr std::uint32_t kSectorBytes = 2048;

// Idle loop of the game: it counts a word up by one per pass.
constexpr std::uint32_t kIdleLoopPc = 0x8009FDF0;
constexpr std::uint32_t kIdleLoopObjectTable = 0x800DD780;
constexpr std::uint32_t kIdleWaitHandlerA = 0x800A03AC;
constexpr std::uint32_t kIdleWaitHandlerB = 0x800A05FC;

HookResult handled(std::uint32_t address) { return {HookAction::Handled, address}; }
// The address tells where it went wrong: a routine's entry for most callers, the guest word that
// refused a write in menuIdRestore().
HookResult failed(std::uint32_t address) { return {HookAction::Failed, address}; }
HookResult passThrough() { return {HookAction::PassThrough, 0}; }

// Sets v0, cancelling a load still in flight to it, and returns to the caller.
HookResult returnWith(psx::R3000Cpu& machine, std::uint32_t v0, std::uint32_t address) {
    setGuestRegister(machine.registers(), kV0, v0);
    machine.returnFromHook();
    return handled(address);
}

// Guards hooks that rely on particular game code being loaded. A refused read counts as a
// mismatch, so the hook stays out of the way instead of failing.
bool guestWordsMatch(psx::R3000Cpu& machine, std::uint32_t address, std::span<const std::uint32_t> expected) {
    if (expected.empty()) return false; // no words known: the row never acts
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::uint32_t word = 0;
        if (!machine.read32(address + static_cast<std::uint32_t>(4 * i), &word) || word != expected[i]) return false;
    }
    return true;
}

// One packed-decimal byte (two digits 0..9), or false.
bool fromPackedDecimal(std::uint8_t byte, std::uint32_t& value) {
    // 0x59 gives 5 * 10 + 9 = 59, while 0x5A is refused because its low digit is 10.
    const std::uint32_t high = byte >> 4, low = byte & 0x0F;
    if (high > 9 || low > 9) return false;
    value = high * 10 + low;
    return true;
}

// True when every byte of [address, address + size) has host storage, which
// is exactly when writeBlock accepts the range. The storage regions (RAM and
// its mirrors, scratchpad, I/O backing) and the segment limits all begin and
// end on 1 KiB boundaries, so probing the first byte, each 1 KiB boundary
// inside the range and the last byte covers every byte.
bool guestRangeWritable(psx::R3000Cpu& machine, std::uint32_t address, std::uint64_t size) {
    if (size == 0) return true;
    // The sum is taken in 64 bits so that a range running past 0xFFFFFFFF is seen and refused
    // instead of wrapping to low addresses.
    const std::uint64_t last = std::uint64_t{address} + size - 1;
    if (last > 0xFFFFFFFFull) return false;
    // No region is longer than the 8 MiB RAM window.
    if (size > 0x800000ull) return false;
    if (machine.hostPointer(address) == nullptr) return false;
    // For address 0x80010100 and size 0x800 this probes 0x80010400 and 0x80010800, and the line
    // after the loop probes 0x800108FF. The size limit above keeps the loop to about 8192 probes.
    for (std::uint64_t a = (std::uint64_t{address} | 0x3FFull) + 1; a <= last; a += 0x400) {
        if (machine.hostPointer(static_cast<std::uint32_t>(a)) == nullptr) return false;
    }
    return machine.hostPointer(static_cast<std::uint32_t>(last)) != nullptr;
}

// The Option page's CREDITS entry leads to HostDSP, a second page made from Menu_Sound;
// enableHostMenu() turns the Credits label into Display to match. The text may not outgrow the
// disc's own script file, whose size is kept.
constexpr std::string_view kHostMenuScript =
    "MENU Title Menu_Title\n"
    "BUTTON ResumeGame\n"
    "GOTO NewGame ConfirmationNewGame\n"
    "BUTTON LoadGame\n"
    "BUTTON SaveGame\n"
    "GOTO GameOption Option\n"
    "END MENU\n"
    "MENU Option Menu_GameOption\n"
    "GOTO CONTROLLER Controller\n"
    "GOTO SOUND Sound\n"
    "GOTO CREDITS HostDSP\n"
    "END MENU\n"
    "MENU HostDSP Menu_Sound\n"
    "SNDSELECT Sound_Effect 1 1\n"
    "SNDSELECT Sound_Music 1 1\n"
    "SNDSELECT Sound_Voice 3 3\n"
    "END MENU\n"
    "MENU Sound Menu_Sound\n"
    "SNDSELECT Sound_Effect 6 65535\n"
    "SNDSELECT Sound_Music 6 65535\n"
    "SNDSELECT Sound_Voice 6 65535\n"
    "SELECT Sound_Stereo\n"
    "END MENU\n"
    "MENU Controller Menu_Controller\n"
    "SHKSELECT Controller_Shock\n"
    "CTLSELECT Controller_Config Menu_Controller\n"
    "END MENU\n"
    "MENU ConfirmationNewGame Menu_Confirmation\n"
    "BUTTON No\n"
    "BUTTON Yes\n"
    "END MENU\n"
    "MEMCARD MemCard YesNoOverlay Menu_MemCard\n"
    "BUTTON No\n"
    "BUTTON Yes\n"
    "END MENU\n"
    "MENU Level Menu_Location\n"
    "BUTTON GoButton\n"
    "END MENU\n"
    "ENDTEXT\n";

constexpr std::string_view kMenuScriptPath = "XC/FE_MNU.TXT";
constexpr std::string_view kMenuLabelsPath = "XC/FE.1";

} // namespace

// Both default tables hold the same heights at the same index (480, 720, 1080, 1440), so one index
// selects 960x720 or 1280x720 depending on the table. A null disc is accepted: cdRead() then
// returns 0, and the overlay functions throw.
RetailHooks::RetailHooks(const disc::DiscImage* disc)
    : disc_(disc),
      fourThreeSizes_{{{640, 480}, {960, 720}, {1440, 1080}, {1920, 1440}}},
      wideSizes_{{{854, 480}, {1280, 720}, {1920, 1080}, {2560, 1440}}} {}

// The words are copied, so the caller's spans may go away afterwards. An empty span turns its hook
// off, because guestWordsMatch() refuses an empty list.
void RetailHooks::setMenuFingerprints(std::span<const std::uint32_t> idRestore,
                                      std::span<const std::uint32_t> optionMenu) {
    menuIdRestoreWords_.assign(idRestore.begin(), idRestore.end());
    optionMenuWords_.assign(optionMenu.begin(), optionMenu.end());
}

// ---------------------------------------------------------------------------
// Dispatch

HookResult RetailHooks::dispatch(psx::R3000Cpu& machine) {
    psx::CpuRegisterBlock& r = machine.registers();
    // The pc is matched exactly, so a hook acts just at the address listed. A handled case has
    // already set v0 and returned to the caller; a pass-through leaves the game's instruction
    // there to run.
    switch (r.pc) {
    case 0x80002FF0:
        return hookHostMenuItem(machine);
    case 0x80010D08:
        return relabelMenu(machine);
    case 0x80010E18:
        return hookMenuSelect(machine);
    case 0x80010E0C:
        return menuIdRestore(machine);
    case 0x8005F7DC:
        return optionMenuLicenses(machine);
    case 0x8002C178:
        // The callback is a notice to the host; the game's own routine still runs afterwards.
        if (fadeToBlack_) fadeToBlack_();
        return passThrough();
    case 0x8002BBF0:
        return movieRequest(machine);
    case 0x80026C04:
        return returnWith(machine, 0, 0x80026C04);
    case 0x800366E8:
        return vsync(machine);
    case 0x8002CEB4: {
        // Stores a0 in slot 4 and returns the value it replaces, the same exchange the next case
        // offers for a slot of the caller's choice.
        const std::uint32_t old = callbackSlots_[4];
        callbackSlots_[4] = r.gpr[kA0];
        return returnWith(machine, old, 0x8002CEB4);
    }
    case 0x8002CEE8: {
        const std::uint32_t slot = r.gpr[kA0];
        std::uint32_t old = 0;
        // A slot number above 7 stores nothing and returns 0, which keeps a guest value from
        // indexing past the eight slots.
        if (slot <= 7) {
            old = callbackSlots_[slot];
            callbackSlots_[slot] = r.gpr[kA1];
        }
        return returnWith(machine, old, 0x8002CEE8);
    }
    case 0x800C746C:
        cdStatus_ = 2;
        return returnWith(machine, 0, 0x800C746C);
    case 0x800C6E50:
        return cdControl(machine);
    case 0x800C6B88: {
        cdStatus_ = 2;
        const std::uint32_t out = r.gpr[kA1];
        // The output pointer is optional: null skips the write, but a pointer that cannot be
        // written is a failure.
        if (out != 0 && !machine.write8(out, 2)) return failed(0x800C6B88);
        return returnWith(machine, 2, 0x800C6B88);
    }
    case 0x800B8724:
        return cdRead(machine);
    case 0x800B88C0: {
        std::uint32_t remaining = 0;
        // With pacing on and a0 nonzero the game polls the simulated transfer. Otherwise the
        // remainder is dropped and the read is reported complete at once.
        if (cdReadSpeed_ != 0 && r.gpr[kA0] != 0) {
            // Rounding up keeps a partly delivered sector outstanding: 10 quarter sectors report 3
            // left, and 1 still reports 1. Zero is returned when nothing at all is due.
            const std::uint64_t sectors = (pendingQuarterSectors_ + 3) / 4;
            remaining = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0xFFFFFFFFull));
            if (remaining == 0) {
                pendingQuarterSectors_ = 0;
                cdStatus_ = 0;
            }
        } else {
            pendingQuarterSectors_ = 0;
            cdStatus_ = 0;
        }
        return returnWith(machine, remaining, 0x800B88C0);
    }
    case 0x800B89C4:
        return returnWith(machine, cdStatus_, 0x800B89C4);
    case 0x800C6908:
        return returnWith(machine, 2, 0x800C6908);
    case 0x80014534:
        return moviePlay(machine);
    default:
        return passThrough();
    }
}

HookResult RetailHooks::menuIdRestore(psx::R3000Cpu& machine) {
    // The display page wears the display menu's id only while the host's
    // selection code looks at it; the game's code from here on expects the
    // Sound menu it was built from.
    if (!hostMenuEnabled_ || !guestWordsMatch(machine, 0x80010E0C, menuIdRestoreWords_)) return passThrough();
    const std::uint32_t s1 = machine.registers().gpr[kS1];
    if (s1 == 0) return passThrough();
    std::uint32_t id = 0;
    // Other menu ids are left alone, and an unreadable record is ignored, since there is then no
    // id to put back.
    if (machine.read32(s1 + 12, &id) && id == kDisplayMenuId) {
        if (!machine.write32(s1 + 12, kSoundMenuId)) return failed(s1 + 12);
    }
    return passThrough();
}

// The result of injectLicensesPage() is dropped, so the game's routine carries on whether or not
// the page went in.
HookResult RetailHooks::optionMenuLicenses(psx::R3000Cpu& machine) {
    if (!hostMenuEnabled_ || !guestWordsMatch(machine, 0x8005F7DC, optionMenuWords_)) return passThrough();
    (void)injectLicensesPage(machine, machine.registers().gpr[kA0]);
    return passThrough();
}

// Records the path from a1 and the chaining flag for moviePlay(), then lets the game's routine
// run. The old path is cleared first, so a request without text cannot replay the previous movie.
HookResult RetailHooks::movieRequest(psx::R3000Cpu& machine) {
    const psx::CpuRegisterBlock& r = machine.registers();
    moviePath_.clear();
    // Whether another movie follows is told by the return address alone: the flag is 1 when ra is
    // one of the listed callers.
    movieFlag_ = std::find(std::begin(kChainedMovieCallers), std::end(kChainedMovieCallers), r.gpr[kRa]) !=
                         std::end(kChainedMovieCallers)
                     ? 1
                     : 0;
    const std::uint32_t text = r.gpr[kA1];
    if (text == 0) {
        movieFlag_ = 0;
        return passThrough();
    }
    for (std::uint32_t offset = 0; offset < kMoviePathLimit; ++offset) {
        std::uint8_t byte = 0;
        if (!machine.read8(text + offset, &byte)) break;
        if (byte == 0) {
            // The host is told as soon as the full path is known, ahead of the play call, and gets
            // the same path and flag that moviePlay() will send.
            if (moviePrepare_) moviePrepare_(RetailMoviePlayRequest{moviePath_, movieFlag_});
            return passThrough();
        }
        moviePath_.push_back(static_cast<char>(byte));
    }
    // Reached when a byte cannot be read or no terminator turns up within 255 bytes; the partial
    // path is discarded so that moviePlay() cannot use it.
    moviePath_.clear();
    movieFlag_ = 0;
    return failed(0x8002BBF0);
}

// Calls from elsewhere run the game's own player and leave the recorded path in place. For the one
// host-played caller the path is used once and cleared, and the game gets 0 without its player
// running, even when there was no path or no callback.
HookResult RetailHooks::moviePlay(psx::R3000Cpu& machine) {
    if (machine.registers().gpr[kRa] != kMoviePlayCaller) return passThrough();
    if (moviePlay_ && !moviePath_.empty()) moviePlay_(RetailMoviePlayRequest{moviePath_, movieFlag_});
    moviePath_.clear();
    movieFlag_ = 0;
    return returnWith(machine, 0, 0x80014534);
}

// A negative mode returns the counter, 1 returns the vblanks since the last wait, 0 waits for one
// vblank and n above 1 for n. With the last wait at 100, the counter at 101 and mode 2, the
// counter becomes 102 and 1 is returned; at 105 it stays and 5 is returned.
HookResult RetailHooks::vsync(psx::R3000Cpu& machine) {
    constexpr std::uint32_t kHere = 0x800366E8;
    std::uint32_t counter = 0;
    if (!machine.read32(kVblankCounter, &counter)) return failed(kHere);
    const std::uint32_t mode = machine.registers().gpr[kA0];
    if (static_cast<std::int32_t>(mode) < 0) return returnWith(machine, counter, kHere);
    // The first measuring call takes the present counter as its start, so it sees 0 elapsed
    // instead of everything since power-on.
    if (!vsyncStarted_) {
        vsyncLast_ = counter;
        vsyncStarted_ = 1;
    }
    // Unsigned subtraction stays right when the counter wraps past 0xFFFFFFFF.
    const std::uint32_t elapsed = counter - vsyncLast_;
    // Returns before vsyncLast_ is updated, so asking for the elapsed time does not restart the
    // measurement.
    if (mode == 1) return returnWith(machine, elapsed, kHere);
    // Instead of waiting, move the game's counter forward to the target.
    const std::uint32_t wanted = mode == 0 ? 1 : mode;
    if (elapsed < wanted) {
        counter = vsyncLast_ + wanted;
        if (!machine.write32(kVblankCounter, counter)) return failed(kHere);
    }
    // Taken after the possible move forward, so the next interval starts from the target just
    // reached.
    vsyncLast_ = counter;
    return returnWith(machine, elapsed, kHere);
}

HookResult RetailHooks::cdControl(psx::R3000Cpu& machine) {
    constexpr std::uint32_t kHere = 0x800C6E50;
    const psx::CpuRegisterBlock& r = machine.registers();
    const std::uint32_t command = r.gpr[kA0] & 0xFF;
    // These two commands change the read position. Any other command skips this block and is
    // simply reported as successful.
    if (command == 2 || command == 21) { // Setloc, SeekL
        const std::uint32_t params = r.gpr[kA1];
        if (params == 0) return failed(kHere);
        std::uint8_t bytes[3] = {};
        for (std::uint32_t i = 0; i < 3; ++i) {
            if (!machine.read8(params + i, &bytes[i])) return failed(kHere);
        }
        std::uint32_t minute = 0, second = 0, frame = 0;
        const bool valid = fromPackedDecimal(bytes[0], minute) && fromPackedDecimal(bytes[1], second) &&
                           fromPackedDecimal(bytes[2], frame) && minute < 100 && second < 60 && frame < 75;
        // Disc time counts 75 frames a second and starts two seconds, or 150 frames, before sector
        // 0. The bytes 00 02 16 give 2 * 75 + 16 = 166, hence sector 16.
        const std::uint32_t sector = (minute * 60 + second) * 75 + frame;
        // A malformed time, or one inside the first 150 frames, returns -1 and leaves the
        // position, the status and the result buffer untouched.
        if (!valid || sector < 150) return returnWith(machine, 0xFFFFFFFFu, kHere);
        cdLba_ = sector - 150;
    }
    // The result buffer is optional. When given, eight bytes are written: 2 first, then zeros.
    const std::uint32_t result = r.gpr[kA2];
    if (result != 0) {
        for (std::uint32_t i = 0; i < 8; ++i) {
            if (!machine.write8(result + i, i == 0 ? 2 : 0)) return failed(kHere);
        }
    }
    cdStatus_ = 2;
    return returnWith(machine, 0, kHere);
}

// Fills the piece from the disc, then lays the overlays on top. The piece must be a whole number
// of 2048-byte sectors, since a remainder would not be read, and disc_ must not be null.
void RetailHooks::readDiscPiece(std::uint64_t lba, std::span<std::uint8_t> piece) const {
    const std::uint64_t sectors = piece.size() / kSectorBytes;
    for (std::uint64_t k = 0; k < sectors; ++k) {
        const auto out = piece.subspan(static_cast<std::size_t>(k * kSectorBytes), kSectorBytes);
        disc_->readSector(static_cast<std::uint32_t>(lba + k),
                          std::span<std::uint8_t, disc::kSectorDataSize>(out.data(), disc::kSectorDataSize));
    }
    // Overlays in registration order: only the part inside this piece.
    const std::uint64_t begin = lba * kSectorBytes;
    const std::uint64_t end = begin + piece.size();
    for (const AssetOverlay& overlay : assetOverlays_) {
        const std::uint64_t overlayBegin = std::uint64_t{overlay.firstSector} * kSectorBytes;
        const std::uint64_t overlayEnd = overlayBegin + overlay.bytes.size();
        // Clips the overlay to this piece in disc byte offsets. An overlay of 3000 bytes at sector
        // 100 covers 204800 to 207800, so a piece holding sector 101 takes 952 bytes from overlay
        // offset 2048 and keeps the disc's bytes after them. Where overlays overlap, the later one
        // wins.
        const std::uint64_t from = std::max(begin, overlayBegin);
        const std::uint64_t to = std::min(end, overlayEnd);
        if (from >= to) continue;
        std::memcpy(piece.data() + (from - begin), overlay.bytes.data() + (from - overlayBegin),
                    static_cast<std::size_t>(to - from));
    }
}

// Reads count sectors from cdLba_ into guest memory before returning, and returns 1. A missing
// disc, a zero count or a null destination returns 0 and changes nothing.
HookResult RetailHooks::cdRead(psx::R3000Cpu& machine) {
    constexpr std::uint32_t kHere = 0x800B8724;
    const psx::CpuRegisterBlock& r = machine.registers();
    const std::uint32_t count = r.gpr[kA0];
    const std::uint32_t destination = r.gpr[kA1];
    if (disc_ == nullptr || count == 0 || destination == 0) return returnWith(machine, 0, kHere);
    // Runs ahead of the checks below, so requests that are then refused are traced too.
    if (cdReadTrace_) cdReadTrace_(cdLba_, count, destination, r.gpr[kRa]);
    // An absurd count throws, whereas one below this limit but over 8 MiB, or 4096 sectors, is
    // turned down by the range check as a failed hook.
    if (count > kMaxCdReadSectors) throw core::Error("Disc sector request is too large");
    // The count is the guest's: check the whole destination before reading or
    // allocating anything, so that a read that cannot land changes nothing.
    const std::uint64_t total = std::uint64_t{count} * kSectorBytes;
    if (!guestRangeWritable(machine, destination, total)) return failed(kHere);
    // A track cut short (a damaged or truncated dump) must not hand the game
    // zeros in place of its files: the whole read lies inside the track file
    // or the run ends, naming the first missing sector and the file.
    const std::uint64_t present = disc_->trackSectorCount();
    if (std::uint64_t{cdLba_} + count > present) {
        // With 1000 sectors present, a read from 990 that runs over names sector 1000, and a read
        // starting at 1200 names 1200.
        failure_ = disc_->endOfTrackMessage(std::max<std::uint64_t>(cdLba_, present));
        return {HookAction::DiscFailed, kHere};
    }

    // One buffer of at most kCdReadPieceSectors sectors serves every piece, so host memory use
    // does not grow with the guest's count.
    std::vector<std::uint8_t> piece(std::min<std::uint64_t>(count, kCdReadPieceSectors) * kSectorBytes);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t sectors = std::min<std::uint64_t>(count - done, kCdReadPieceSectors);
        const std::span<std::uint8_t> bytes(piece.data(), static_cast<std::size_t>(sectors * kSectorBytes));
        try {
            readDiscPiece(std::uint64_t{cdLba_} + done, bytes);
        } catch (const core::Error& error) {
            failure_ = error.what();
            return {HookAction::DiscFailed, kHere};
        }
        if (!machine.writeBlock(destination + static_cast<std::uint32_t>(done * kSectorBytes), bytes))
            return failed(kHere);
        done += sectors;
    }
    // The position, the counters and the status change after the last piece has landed, so a
    // failed read leaves them as they were. The next read continues where this one ended unless
    // cdControl() moves the position.
    cdLba_ += count;
    ++cdReadCalls_;
    cdSectorsRead_ += count;
    // The data is already in place; this count just delays the report of completion. 16 sectors
    // make 64 quarters, which at speed 2 and 60 vblanks a second drain by 10 each and are gone
    // after the seventh.
    if (cdReadSpeed_ != 0) pendingQuarterSectors_ = std::uint64_t{count} * 4;
    cdStatus_ = 2;
    return returnWith(machine, 1, kHere);
}

// ---------------------------------------------------------------------------
// Vertical blank

bool RetailHooks::onVblank(psx::R3000Cpu& machine) {
    std::uint32_t counter = 0;
    if (!machine.read32(kVblankCounter, &counter) || !machine.write32(kVblankCounter, counter + 1)) return false;

    // A disconnected pad shows as status 0xFF. The second pad gets that status on every vblank, so
    // the game sees a single pad.
    if (!machine.write8(kPadStatus, padConnected_ ? 0x00 : 0xFF) || !machine.write8(kPadId, 0x41) ||
        !machine.write8(kPadButtonsLow, padButtons_ & 0xFF) || !machine.write8(kPadButtonsHigh, padButtons_ >> 8) ||
        !machine.write8(kPadSecondStatus, 0xFF))
        return false;

    if (padConnected_) {
        // What the game's own pad detection leaves behind for a digital pad.
        if (!machine.write8(0x800E2945, 6) || !machine.write8(0x800E2942, 0xFE) || !machine.write8(0x800E29DF, 1) ||
            !machine.write8(0x800E29E0, 2) || !machine.write16(0x800E29E2, 0x0073) ||
            !machine.write8(0x800E29E4, 0x41) || !machine.write8(0x800E29E5, 1) || !machine.write8(0x800E29E6, 2))
            return false;
    }

    ++vblanks_;
    // A drive of speed s delivers 75 x s sectors a second, counted in quarter
    // sectors, whatever the vertical-blank rate.
    const std::uint32_t rate = vblankRate_ == 0 ? 60 : vblankRate_;
    // One sector a quarter at a time gives 75 * 4 = 300 units per unit of speed. The remainder
    // carries over so no rate loses time: speed 1 at 144 vblanks gives 2 with 12 left, and after
    // twelve vblanks the saved 144 yields an extra unit.
    const std::uint64_t c = std::uint64_t{cdReadSpeed_} * 300 + pacingRemainder_;
    pacingRemainder_ = c % rate;
    // Subtracting at most what is pending stops the unsigned count at 0.
    pendingQuarterSectors_ -= std::min<std::uint64_t>(c / rate, pendingQuarterSectors_);
    return true;
}

// Skips up to budget passes of the idle loop by adding them to its counter in one step, and
// returns how many were skipped. All checks only read; any mismatch or unreadable word returns 0
// with the machine unchanged, and the loop then runs normally.
std::uint64_t skipRetailIdleLoop(psx::R3000Cpu& machine, std::uint64_t budget) {
    psx::CpuRegisterBlock& r = machine.registers();
    if (budget == 0 || r.pc != kIdleLoopPc || r.gpr[kRa] != kIdleLoopPc) return 0;
    if (r.gpr[kV0] != 0 || r.gpr[kA0] != 1) return 0;
    auto word = [&](std::uint32_t address, std::uint32_t& out) { return machine.read32(address, &out); };
    std::uint32_t table = 0, base = 0;
    if (!word(kIdleLoopObjectTable, table) || !word(table + 16, base)) return 0;
    // a1 must point at entry s2 of the table of 4-byte words at base, which ties the registers to
    // the object examined below.
    if (r.gpr[kA1] != r.gpr[kS2] * 4 + base) return 0;
    std::uint32_t fieldOffset = 0, f = 0;
    if (!word(r.gpr[kS1] + 36, fieldOffset) || !word(r.gpr[kS0] + fieldOffset, f)) return 0;
    // The counter in memory must equal the copy in v1, so that both can be advanced together; a
    // zero counter is left to the game.
    if (f != r.gpr[kV1] || f == 0) return 0;
    std::uint32_t g = 0, handlerRecord = 0, h = 0, k = 0;
    if (!word(r.gpr[kA1], g) || !word(g + 44, handlerRecord) || !word(handlerRecord + 24, h) || !word(g + 12, k))
        return 0;
    // Each handler counts as waiting with its own value only: 1 for the first, 2 for the second.
    if (!((h == kIdleWaitHandlerA && k == 1) || (h == kIdleWaitHandlerB && k == 2))) return 0;
    // The counter may reach 0xFFFFFFFF but not wrap to 0. From 5 with a budget of 100 it goes to
    // 105 and 100 is returned.
    const std::uint64_t n = std::min<std::uint64_t>(budget, 0xFFFFFFFFull - f);
    if (n == 0) return 0;
    const std::uint32_t advanced = f + static_cast<std::uint32_t>(n);
    if (!machine.write32(r.gpr[kS0] + fieldOffset, advanced)) return 0;
    setGuestRegister(r, kV1, advanced);
    return n;
}

// ---------------------------------------------------------------------------
// State

void RetailHooks::writeState(core::StateBytes& out) const {
    // Field order and widths are the format, and readState() must mirror any change. Overlays,
    // size tables, callbacks and menu settings are not stored.
    core::writeU32(out, vsyncLast_);
    core::writeU32(out, cdLba_);
    core::writeU32(out, cdStatus_);
    core::writeU64(out, cdReadCalls_);
    core::writeU64(out, cdSectorsRead_);
    core::writeU64(out, pendingQuarterSectors_);
    core::writeU64(out, pacingRemainder_);
    core::writeU32(out, cdReadSpeed_);
    core::writeU32(out, vblankRate_);
    core::writeU64(out, vblanks_);
    for (std::uint32_t slot : callbackSlots_) core::writeU32(out, slot);
    core::writeU16(out, padButtons_);
    core::writeU8(out, padConnected_);
    core::writeU8(out, vsyncStarted_);
    core::writeU64(out, moviePath_.size());
    core::writeBytes(out, moviePath_.data(), moviePath_.size());
    core::writeU8(out, movieFlag_);
}

bool RetailHooks::readState(core::StateReader& reader) {
    // Everything is read into a copy first so that a refused section leaves
    // the live object as it was.
    RetailHooks s(*this);
    reader.readU32(s.vsyncLast_);
    reader.readU32(s.cdLba_);
    reader.readU32(s.cdStatus_);
    reader.readU64(s.cdReadCalls_);
    reader.readU64(s.cdSectorsRead_);
    reader.readU64(s.pendingQuarterSectors_);
    reader.readU64(s.pacingRemainder_);
    reader.readU32(s.cdReadSpeed_);
    reader.readU32(s.vblankRate_);
    reader.readU64(s.vblanks_);
    for (std::uint32_t& slot : s.callbackSlots_) reader.readU32(slot);
    reader.readU16(s.padButtons_);
    reader.readU8(s.padConnected_);
    reader.readU8(s.vsyncStarted_);
    std::uint64_t pathLength = 0;
    reader.readU64(pathLength);
    // The length must be known good before it is compared or used to size the path.
    if (!reader.ok()) return false;
    // The rate divides the CD pacing; a path longer than any the game can
    // name is a damaged section.
    if (s.vblankRate_ == 0 || pathLength > kStatePathLimit) {
        reader.fail();
        return false;
    }
    s.moviePath_.assign(static_cast<std::size_t>(pathLength), '\0');
    reader.readBytes(s.moviePath_.data(), pathLength);
    reader.readU8(s.movieFlag_);
    // A section that ends inside the path or flag is refused here, before the live object is
    // replaced. The copy started from that object, so members the section does not hold keep their
    // present values.
    if (!reader.ok()) return false;
    *this = std::move(s);
    return true;
}

// ---------------------------------------------------------------------------
// Asset overlays and the display menu's settings

void RetailHooks::addAssetOverlay(std::string_view path, std::vector<std::uint8_t> bytes) {
    if (disc_ == nullptr) throw core::Error("host menu asset overlay requires a disc image");
    const disc::DirectoryRecord file = disc_->findFile(path);
    if (file.isDirectory) throw core::Error(std::string(path) + " is a directory" + disc_->inTrack());
    // The overlay replaces the file in place while the directory still gives the old size and
    // position, so the lengths must match exactly.
    if (bytes.size() != file.size)
        throw core::Error("host menu asset overlay size mismatch: " + std::string(path) + disc_->inTrack());
    assetOverlays_.push_back(AssetOverlay{file.extentLba, std::move(bytes)});
}

std::string_view hostMenuScript() { return kHostMenuScript; }

// Pads the script with zeros to the size of the file it replaces, as addAssetOverlay() requires.
std::vector<std::uint8_t> buildHostMenuFile(std::string_view script, std::uint64_t retailSize) {
    if (script.size() > retailSize) throw core::Error("experimental host menu exceeds retail file size");
    std::vector<std::uint8_t> file(static_cast<std::size_t>(retailSize), 0);
    std::memcpy(file.data(), script.data(), script.size());
    return file;
}

// Both files are found, checked and prepared before either overlay is registered, and the flag
// that lets the menu hooks act is set last. An error during preparation therefore leaves the disc
// contents and the hooks as they were.
void RetailHooks::enableHostMenu() {
    if (disc_ == nullptr) throw core::Error("experimental host menu requires a disc image");
    const disc::DirectoryRecord scriptFile = disc_->findFile(kMenuScriptPath);
    if (scriptFile.isDirectory) throw core::Error(std::string(kMenuScriptPath) + " is a directory" + disc_->inTrack());
    if (kHostMenuScript.size() > scriptFile.size)
        throw core::Error("experimental host menu exceeds retail file size: " + std::string(kMenuScriptPath) + " (" +
                          std::to_string(scriptFile.size) + " bytes; the menu needs " +
                          std::to_string(kHostMenuScript.size()) + ")" + disc_->inTrack());
    std::vector<std::uint8_t> script = buildHostMenuFile(kHostMenuScript, scriptFile.size);

    const disc::DirectoryRecord labelsFile = disc_->findFile(kMenuLabelsPath);
    if (labelsFile.isDirectory) throw core::Error(std::string(kMenuLabelsPath) + " is a directory" + disc_->inTrack());
    std::vector<std::uint8_t> labels = disc_->readBytes(labelsFile.extentLba, labelsFile.size);
    // Both labels take eight bytes with their terminator, so the swap shifts nothing in the file.
    // Matching the terminator also passes over longer text such as "Credits2".
    static constexpr char kCredits[8] = {'C', 'r', 'e', 'd', 'i', 't', 's', '\0'};
    static constexpr char kDisplay[8] = {'D', 'i', 's', 'p', 'l', 'a', 'y', '\0'};
    std::size_t found = 0, at = 0;
    for (auto it = labels.begin();; ++it) {
        it = std::search(it, labels.end(), std::begin(kCredits), std::end(kCredits));
        if (it == labels.end()) break;
        if (found++ == 0) at = static_cast<std::size_t>(it - labels.begin());
    }
    // None means an unexpected file, and several would make the choice a guess, so both are
    // refused.
    if (found != 1)
        throw core::Error(
            "experimental host menu could not uniquely find Credits label: " + std::string(kMenuLabelsPath) +
            " holds it " + std::to_string(found) + " times" + disc_->inTrack());
    std::memcpy(labels.data() + at, kDisplay, sizeof kDisplay);

    addAssetOverlay(kMenuScriptPath, std::move(script));
    addAssetOverlay(kMenuLabelsPath, std::move(labels));
    hostMenuEnabled_ = 1;
}

// The selected index is not recomputed here; call syncHostMenuSettings() afterwards to match a
// size against the new tables.
void RetailHooks::setResolutionTables(const ResolutionTable& fourThree, const ResolutionTable& wide) {
    fourThreeSizes_ = fourThree;
    wideSizes_ = wide;
}

void RetailHooks::syncHostMenuSettings(std::uint32_t fps, std::uint32_t width, std::uint32_t height,
                                       bool widescreen) {
    // The menu offers two rates, so 59 becomes 30 and 120 becomes 60.
    menuFps_ = fps < 60 ? 30 : 60;
    const ResolutionSize size{width, height};
    const auto inFourThree = std::find(fourThreeSizes_.begin(), fourThreeSizes_.end(), size);
    const auto inWide = std::find(wideSizes_.begin(), wideSizes_.end(), size);
    // The 4:3 table is searched first and wins if a size stands in both.
    if (inFourThree != fourThreeSizes_.end()) {
        menuResolutionIndex_ = static_cast<std::uint32_t>(inFourThree - fourThreeSizes_.begin());
        wideTable_ = 0;
    } else if (inWide != wideSizes_.end()) {
        menuResolutionIndex_ = static_cast<std::uint32_t>(inWide - wideSizes_.begin());
        wideTable_ = 1;
    } else {
        // An unlisted size selects the second entry, with the table chosen by shape: 800x600 gives
        // 2400 on both sides and stays 4:3, while 1366x768 gives 4098 against 3072 and counts as
        // wide.
        menuResolutionIndex_ = 1;
        wideTable_ = std::uint64_t{width} * 3 != std::uint64_t{height} * 4 ? 1 : 0;
    }
    widescreenOption_ = widescreen ? 1 : 0;
}

} // namespace brackenfold::game
