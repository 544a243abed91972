// The display menu inside the game's front end: the Sound page's selectors
// relabelled as Frame Rate, Resolution and Widescreen on the host's page,
// their changes turned into HostMenuEvents, and a Licenses entry added to the
// option menu. Everything works on the game's own menu structures in guest
// RAM through the bus accessors; a failed access ends the hook with Failed.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/game/RetailHooks.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::game {

namespace {

// Standard MIPS register numbers, used as indexes into the guest's gpr array.
constexpr std::uint32_t kV0 = 2, kA0 = 4, kA1 = 5, kS1 = 17;

constexpr std::uint32_t kSoundMenuId = 0x061CD029;
constexpr std::uint32_t kDisplayMenuId = 0xB1AF7E45;
constexpr std::uint32_t kOptionNodeId = 0x062B99E2;
constexpr std::uint32_t kFrameRateItem = 0x1B5DD3F5;
constexpr std::uint32_t kResolutionItem = 0xB47983DE;
constexpr std::uint32_t kWidescreenItem = 0xB3DA1CE9;
constexpr std::uint32_t kStereoItem = 0x3D030EFA;
constexpr std::uint32_t kLicensesItem = 0x4C494345;

// Stored in an item's word at +16, this address also marks the item as converted: hookMenuSelect
// recognises a display page by finding it there.
constexpr std::uint32_t kHostItemHandler = 0x80002FF0;
constexpr std::uint32_t kItemClass = 0x800CD7A0;

// Where the Licenses page is built.
constexpr std::uint32_t kPageTable = 0x80004000;
constexpr std::uint32_t kPageRecord = 0x80004080;
// Follows the 64-byte text record directly (0x80004080 + 64). The item written here is seven words
// long and ends at 0x800040DC, just before the label text at 0x800040E0.
constexpr std::uint32_t kPageItem = 0x800040C0;
constexpr std::uint32_t kPageLabel = 0x800040E0;
// The most entries whose copy, with the new one, ends before kPageRecord.
constexpr std::uint32_t kLargestPageTable = (kPageRecord - kPageTable - 16) / 8;

// The value record's layout words, in copy order.
constexpr std::uint32_t kLayoutOffsets[8] = {4, 8, 16, 20, 28, 32, 36, 48};

// Bounds the walks over linked lists in guest RAM, so a list that loops back on itself cannot hang
// the host.
constexpr std::uint32_t kSearchLimit = 16;

HookResult failed(std::uint32_t address) { return {HookAction::Failed, address}; }
HookResult passThrough() { return {HookAction::PassThrough, 0}; }

// Guest reads that remember whether any failed (a failed read gives 0).
struct GuestReader {
    psx::R3000Cpu& m;
    // Goes false on the first failed read and is not set again, so one test can cover several
    // reads. Test it before acting on a value, because a failed read's 0 looks like an ordinary
    // null.
    bool ok = true;
    std::uint32_t word(std::uint32_t a) {
        std::uint32_t v = 0;
        if (!m.read32(a, &v)) ok = false;
        return v;
    }
    std::uint32_t byte(std::uint32_t a) {
        std::uint8_t v = 0;
        if (!m.read8(a, &v)) ok = false;
        return v;
    }
};

// An empty expectation counts as no match, unlike a FingerprintedHook with a wordCount of 0. The
// menu hooks therefore stay inactive until setMenuPageFingerprints has supplied words.
bool wordsMatch(psx::R3000Cpu& machine, std::uint32_t address, const std::vector<std::uint32_t>& expected) {
    if (expected.empty()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::uint32_t word = 0;
        if (!machine.read32(address + static_cast<std::uint32_t>(4 * i), &word) || word != expected[i]) return false;
    }
    return true;
}

// The text slot's address of a text record: the word at record + 56 + 4 x
// the record's current slot.
bool currentSlot(psx::R3000Cpu& machine, std::uint32_t record, std::uint32_t& slotWord) {
    // The byte at +45 picks the slot: 0 gives record + 56, 1 gives record + 60. The result is the
    // address of the slot, and a further read is needed to reach the text it points to.
    std::uint8_t k = 0;
    if (!machine.read8(record + 45, &k)) return false;
    slotWord = record + 56 + 4u * k;
    return true;
}

// The first item with id among at most 16 from first; 0 when none (or the
// list cannot be read).
std::uint32_t findItem(psx::R3000Cpu& machine, std::uint32_t first, std::uint32_t id) {
    // Items link through their word at +0 and carry their id at +24. The link is read before the
    // id is compared, so an unreadable link gives 0 even when the id would have matched.
    std::uint32_t item = first;
    for (std::uint32_t n = 0; n < kSearchLimit && item != 0; ++n) {
        std::uint32_t itemId = 0, next = 0;
        if (!machine.read32(item + 24, &itemId) || !machine.read32(item, &next)) return 0;
        if (itemId == id) return item;
        item = next;
    }
    return 0;
}

// Does for menu nodes what findItem does for items: the link is again at +0, but a node keeps its
// id at +12.
std::uint32_t findNode(psx::R3000Cpu& machine, std::uint32_t head, std::uint32_t id, std::uint32_t limit) {
    std::uint32_t node = head;
    for (std::uint32_t n = 0; n < limit && node != 0; ++n) {
        std::uint32_t nodeId = 0, next = 0;
        if (!machine.read32(node + 12, &nodeId) || !machine.read32(node, &next)) return 0;
        if (nodeId == id) return node;
        node = next;
    }
    return 0;
}

std::string sizeText(const ResolutionSize& size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

} // namespace

// Adds the terminating zero and writes everything as one block. The length is not checked against
// the destination, so the caller must know that the text and its zero fit there.
bool writeGuestCString(psx::R3000Cpu& machine, std::uint32_t address, std::string_view text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return machine.writeBlock(address, bytes);
}

// All lookups come before the first write, so an item whose records cannot be read is left
// unchanged. The records hang off the item at +12 for the label and at +32 for the value.
bool setMenuItemLabel(psx::R3000Cpu& machine, std::uint32_t item, std::string_view label) {
    std::uint32_t textRecord = 0, valueRecord = 0, textSlot = 0, valueSlot = 0, label_at = 0;
    if (!machine.read32(item + 12, &textRecord) || !machine.read32(item + 32, &valueRecord)) return false;
    if (!currentSlot(machine, textRecord, textSlot) || !currentSlot(machine, valueRecord, valueSlot)) return false;
    if (!machine.read32(textSlot, &label_at)) return false;
    // The value shows the item's own text area; the label goes where the
    // text record's slot points.
    if (!machine.write32(valueSlot, item + 56)) return false;
    return writeGuestCString(machine, label_at, label);
}

// Turns a game item into a host selector. The value is stored twice, as a halfword at +48, which
// hookHostMenuItem reads back, and as a full word at +52. The value's text goes into the item
// itself at +56, and setMenuItemLabel then points the value slot at it.
bool setMenuValueItem(psx::R3000Cpu& machine, std::uint32_t item, std::string_view label,
                      std::string_view valueText, std::uint16_t value) {
    if (!machine.write32(item + 16, kHostItemHandler) || !machine.write16(item + 48, value) ||
        !machine.write32(item + 52, value) || !writeGuestCString(machine, item + 56, valueText)) {
        return false;
    }
    return setMenuItemLabel(machine, item, label);
}

// The offset chooses which record is changed: 12 for the item's label, 32 for its value. The text
// overwrites the string the current slot already points to, and the pointer itself stays as it is.
bool setMenuItemText(psx::R3000Cpu& machine, std::uint32_t item, std::uint32_t offset, std::string_view text) {
    std::uint32_t record = 0, slot = 0, at = 0;
    if (!machine.read32(item + offset, &record) || !currentSlot(machine, record, slot) || !machine.read32(slot, &at))
        return false;
    return writeGuestCString(machine, at, text);
}

// The title shares the label's buffer and begins at its eighth byte. On the Sound page the label
// "Stereo" and its zero fill bytes 0 to 6, so the title starts right behind them at 7. Write the
// label first and keep it to six characters, or the two strings overlap.
bool setMenuTitle(psx::R3000Cpu& machine, std::uint32_t item, std::string_view title) {
    std::uint32_t record = 0, slot = 0, at = 0;
    if (!machine.read32(item + 12, &record) || !currentSlot(machine, record, slot) || !machine.read32(slot, &at))
        return false;
    return writeGuestCString(machine, at + 7, title);
}

// Works on the value records at +32, not on the items themselves. A failed word does not stop the
// loop: the remaining words are still copied, and the answer is then false.
bool copyMenuItemLayout(psx::R3000Cpu& machine, std::uint32_t from, std::uint32_t to) {
    std::uint32_t source = 0, target = 0;
    if (!machine.read32(from + 32, &source) || !machine.read32(to + 32, &target)) return false;
    bool all = true;
    for (std::uint32_t offset : kLayoutOffsets) {
        std::uint32_t word = 0;
        if (!machine.read32(source + offset, &word) || !machine.write32(target + offset, word)) all = false;
    }
    return all;
}

// The first list is compared with guest RAM at 0x80010D08 by relabelMenu, the second at 0x80010E18
// by hookMenuSelect. Both are copied, so the caller's spans need not outlive the call.
void RetailHooks::setMenuPageFingerprints(std::span<const std::uint32_t> relabel,
                                          std::span<const std::uint32_t> select) {
    relabelWords_.assign(relabel.begin(), relabel.end());
    selectWords_.assign(select.begin(), select.end());
}

// Both tables are read with the same index, so switching widescreen keeps the row and changes only
// the size found there. The index is capped at 3 to stay inside the table.
const ResolutionSize& RetailHooks::selectedSize() const {
    const ResolutionTable& table = wideTable_ ? wideSizes_ : fourThreeSizes_;
    return table[std::min<std::uint32_t>(menuResolutionIndex_, 3)];
}

// Runs when the game calls the handler address that setMenuValueItem put in an item; register a0
// holds that item. The new value is read from the item, kept in the host's members, shown as text
// in guest RAM and reported through hostMenuEvents_.
HookResult RetailHooks::hookHostMenuItem(psx::R3000Cpu& machine) {
    if (!hostMenuEnabled_) return passThrough();
    psx::CpuRegisterBlock& r = machine.registers();
    const std::uint32_t item = r.gpr[kA0];
    std::uint32_t id = 0;
    std::uint16_t value = 0;
    if (item == 0 || !machine.read32(item + 24, &id) || !machine.read16(item + 48, &value)) {
        return failed(kHostItemHandler);
    }
    HostMenuEvent event;
    switch (id) {
    case kFrameRateItem:
        menuFps_ = value != 0 ? 60 : 30;
        event = {HostMenuEventKind::FrameRate, static_cast<std::int32_t>(menuFps_), 0, 0};
        if (!writeGuestCString(machine, item + 56, menuFps_ == 60 ? "60 HZ" : "30 HZ")) return failed(item);
        break;
    case kResolutionItem: {
        // Guest RAM could hold any halfword here, so it is limited to the last row: a value of 7
        // selects row 3.
        menuResolutionIndex_ = std::min<std::uint32_t>(value, 3);
        const ResolutionSize size = selectedSize();
        event = {HostMenuEventKind::Resolution, 0, size.width, size.height};
        if (!writeGuestCString(machine, item + 56, sizeText(size))) return failed(item);
        break;
    }
    case kWidescreenItem: {
        const bool on = value != 0;
        // The table must switch before selectedSize is called, or the event and the Resolution
        // text would carry the size from the old table.
        widescreenOption_ = wideTable_ = on ? 1 : 0;
        const ResolutionSize size = selectedSize();
        event = {HostMenuEventKind::Widescreen, on ? 1 : 0, size.width, size.height};
        if (!writeGuestCString(machine, item + 56, on ? "ON" : "OFF")) return failed(item);
        // The Resolution item follows: it now shows the same index in the
        // other table.
        std::uint32_t next = 0, nextId = 0;
        // The item's first word links to the next item, which must be Resolution. Any other order
        // on the page ends in Failed, so keep Widescreen directly before Resolution when changing
        // the list.
        if (!machine.read32(item, &next)) return failed(item);
        if (next == 0 || !machine.read32(next + 24, &nextId) || nextId != kResolutionItem) return failed(next);
        if (!machine.write16(next + 48, menuResolutionIndex_) || !writeGuestCString(machine, next + 56, sizeText(size)))
            return failed(next);
        break;
    }
    case kLicensesItem:
        event = {HostMenuEventKind::Licenses, 0, 0, 0};
        break;
    default:
        return failed(item);
    }
    // Reached only once the guest writes have succeeded, so a failed access reports no change to
    // the host.
    if (hostMenuEvents_) hostMenuEvents_(event);
    // Stands in for the guest handler's own return: v0 is set to 0 through setGuestRegister, so a
    // load still in flight cannot overwrite it, and returnFromHook then takes the place of the
    // handler's return.
    setGuestRegister(r, kV0, 0);
    machine.returnFromHook();
    return {HookAction::Handled, kHostItemHandler};
}

// Gives a converted Sound page its display id. Register s1 holds the menu, and a menu that is
// null, unreadable or has another id is left to the game unchanged.
HookResult RetailHooks::hookMenuSelect(psx::R3000Cpu& machine) {
    if (!hostMenuEnabled_ || !wordsMatch(machine, 0x80010E18, selectWords_)) return passThrough();
    const std::uint32_t menu = machine.registers().gpr[kS1];
    std::uint32_t id = 0, item = 0;
    if (menu == 0 || !machine.read32(menu + 12, &id) || id != kSoundMenuId) return passThrough();
    if (!machine.read32(menu + 24, &item)) return passThrough();
    // The converted page is the one whose first sound item carries the
    // host's change handler.
    for (std::uint32_t n = 0; n < kSearchLimit && item != 0; ++n) {
        std::uint32_t itemId = 0, handler = 0, next = 0;
        if (!machine.read32(item + 24, &itemId) || !machine.read32(item + 16, &handler) || !machine.read32(item, &next))
            return failed(item);
        if (itemId == kFrameRateItem && handler == kHostItemHandler) {
            // The id word changed here is the one relabelMenu tests, so a later call with this
            // menu takes its display branch instead of the sound branch.
            if (!machine.write32(menu + 12, kDisplayMenuId)) return failed(menu + 12);
            break;
        }
        item = next;
    }
    return passThrough();
}

// Both pages use the same three selector ids, so the menu's own id decides what the rows say. The
// rows are relabelled first and the layout follows: the display branch saves and replaces it, and
// the sound branch puts it back. Register a0 holds the option menu and a1 the page being shown.
HookResult RetailHooks::relabelMenu(psx::R3000Cpu& machine) {
    if (!hostMenuEnabled_ || !wordsMatch(machine, 0x80010D08, relabelWords_)) return passThrough();
    const psx::CpuRegisterBlock& r = machine.registers();
    const std::uint32_t optionMenu = r.gpr[kA0];
    const std::uint32_t menu = r.gpr[kA1];
    std::uint32_t menuId = 0, first = 0;
    if (menu == 0 || !machine.read32(menu + 12, &menuId)) return passThrough();
    (void)injectLicensesPage(machine, optionMenu);
    const bool display = menuId == kDisplayMenuId;
    const bool sound = menuId == kSoundMenuId;
    if (!display && !sound) return passThrough();
    if (!machine.read32(menu + 24, &first)) return passThrough();

    // Labels and values.
    std::uint32_t item = first;
    for (std::uint32_t n = 0; n < kSearchLimit && item != 0; ++n) {
        std::uint32_t id = 0, next = 0;
        if (!machine.read32(item + 24, &id) || !machine.read32(item, &next)) return failed(item);
        bool ok = true;
        if (id == kFrameRateItem) {
            // The value written is the one hookHostMenuItem later interprets: 1 stands for 60 HZ
            // and 0 for 30 HZ. On the Sound page only the label is restored.
            ok = display ? setMenuValueItem(machine, item, "Frame Rate", menuFps_ >= 60 ? "60 HZ" : "30 HZ",
                                            menuFps_ >= 60 ? 1 : 0)
                         : setMenuItemLabel(machine, item, "Sound Effects");
        } else if (id == kResolutionItem) {
            ok = display ? setMenuValueItem(machine, item, "Resolution", sizeText(selectedSize()),
                                            static_cast<std::uint16_t>(menuResolutionIndex_))
                         : setMenuItemLabel(machine, item, "Voice Over");
        } else if (id == kWidescreenItem) {
            ok = display ? setMenuValueItem(machine, item, "Widescreen", widescreenOption_ ? "ON" : "OFF",
                                            widescreenOption_ ? 1 : 0)
                         : setMenuItemLabel(machine, item, "Music");
        } else if (id == kStereoItem && sound) {
            // Here both slots are filled whatever the current one is: the word at +56 points to
            // the text for slot 0 and the word at +60 to the text for slot 1.
            std::uint32_t valueRecord = 0, offText = 0, onText = 0;
            ok = setMenuItemText(machine, item, 12, "Stereo") && setMenuTitle(machine, item, "SOUND OPTIONS") &&
                 machine.read32(item + 32, &valueRecord) && machine.read32(valueRecord + 56, &offText) &&
                 machine.read32(valueRecord + 60, &onText) && writeGuestCString(machine, offText, "OFF") &&
                 writeGuestCString(machine, onText, "ON");
        }
        if (!ok) return failed(item);
        item = next;
    }

    if (display) {
        // The display page takes the stereo row's layout for its three
        // selectors and the stereo row itself becomes the page's title row.
        std::uint32_t head = 0;
        // The stereo row is looked up on the Sound page, so that page's node is first found
        // through the option menu's list at +48. The three selectors come from the page being
        // shown.
        const std::uint32_t soundNode =
            machine.read32(optionMenu + 48, &head) ? findNode(machine, head, kSoundMenuId, kSearchLimit) : 0;
        std::uint32_t soundFirst = 0;
        if (soundNode == 0 || !machine.read32(soundNode + 24, &soundFirst)) return failed(soundNode);
        const std::uint32_t soundWide = findItem(machine, soundFirst, kWidescreenItem);
        const std::uint32_t stereo = findItem(machine, soundFirst, kStereoItem);
        const std::uint32_t rate = findItem(machine, first, kFrameRateItem);
        const std::uint32_t wide = findItem(machine, first, kWidescreenItem);
        const std::uint32_t resolution = findItem(machine, first, kResolutionItem);
        if (soundWide == 0 || stereo == 0 || rate == 0 || wide == 0 || resolution == 0) return failed(soundNode);
        // The layout is saved once per visit to the display page. After the first pass the
        // Widescreen row already holds the stereo layout, and saving again would lose the
        // original. The words are gathered in a local array, so a failed read leaves
        // savedItemLayout_ as it was.
        if (!layoutSaved_) {
            std::uint32_t valueRecord = 0;
            if (!machine.read32(wide + 32, &valueRecord)) return failed(soundNode);
            std::array<std::uint32_t, 8> saved{};
            for (std::size_t i = 0; i < saved.size(); ++i) {
                if (!machine.read32(valueRecord + kLayoutOffsets[i], &saved[i])) return failed(soundNode);
            }
            savedItemLayout_ = saved;
        }
        const bool ok = copyMenuItemLayout(machine, stereo, rate) && copyMenuItemLayout(machine, stereo, wide) &&
                        copyMenuItemLayout(machine, stereo, resolution) && setMenuItemText(machine, stereo, 12, "") &&
                        setMenuItemText(machine, stereo, 32, "") && setMenuTitle(machine, stereo, "DISPLAY MENU");
        if (!ok) return failed(soundNode);
        // Set only after the whole change has succeeded; from then on the sound branch has a
        // layout to put back.
        layoutSaved_ = 1;
        return passThrough();
    }

    // Back on the Sound page: its layout as it was.
    const std::uint32_t wide = findItem(machine, first, kWidescreenItem);
    // The saved words go back to the Widescreen row alone, and the other two rows then copy from
    // it. One saved layout thus serves all three, and the flag is cleared so that the next display
    // page saves afresh.
    const std::uint32_t rate = findItem(machine, first, kFrameRateItem);
    const std::uint32_t resolution = findItem(machine, first, kResolutionItem);
    if (wide == 0 || rate == 0 || resolution == 0) return failed(wide);
    if (layoutSaved_) {
        std::uint32_t valueRecord = 0;
        if (!machine.read32(wide + 32, &valueRecord)) return failed(wide);
        for (std::size_t i = 0; i < savedItemLayout_.size(); ++i) {
            if (!machine.write32(valueRecord + kLayoutOffsets[i], savedItemLayout_[i])) return failed(wide);
        }
    }
    if (!copyMenuItemLayout(machine, wide, rate) || !copyMenuItemLayout(machine, wide, resolution)) return failed(wide);
    layoutSaved_ = 0;
    return passThrough();
}

// Adds the entry in stages: find the option node and the table S that lists its records, build a
// record, a larger table and an item on the host's page, then redirect the game's pointers to
// them. False means that nothing was added or that an access failed on the way.
bool RetailHooks::injectLicensesPage(psx::R3000Cpu& machine, std::uint32_t m) {
    if (!hostMenuEnabled_ || m == 0) return false;
    GuestReader g{machine};

    // The option node that lists the entries.
    std::uint32_t c = 0;
    std::uint32_t node = g.word(m + 48);
    for (std::uint32_t n = 0; g.ok && node != 0 && n < 32; ++n) {
        if (g.word(node + 12) == kOptionNodeId) {
            c = node;
            break;
        }
        node = g.word(node);
    }
    if (!g.ok || c == 0) return false;

    // Already there?
    std::uint32_t item = g.word(c + 24);
    for (std::uint32_t n = 0; g.ok && item != 0 && n < 32; ++n) {
        // relabelMenu calls this for every readable menu it is given while its fingerprint
        // matches, so this test keeps a second Licenses entry from being added.
        if (g.word(item + 24) == kLicensesItem) return false;
        item = g.word(item);
    }
    if (!g.ok) return false;

    // The menu's tables and the first entry's text record.
    const std::uint32_t v = g.word(m + 32);
    if (!g.ok || v == 0) return false;
    const std::uint32_t d = g.word(v + 20);
    const std::uint32_t tables = g.word(v + 12);
    const std::uint32_t firstItem = g.word(c + 24);
    if (!g.ok || d == 0 || tables == 0 || firstItem == 0) return false;
    // This record first serves as the search key for S. Further down it is replaced by the last
    // item's record, which is the one copied.
    std::uint32_t record = g.word(firstItem + 12);
    const std::uint32_t k = g.word(d + 8);
    if (!g.ok || record == 0 || k == 0) return false;

    // The table S that lists that text record.
    std::uint32_t s = 0, sSlot = 0;
    for (std::uint32_t slot = 0; slot < std::min<std::uint32_t>(k, 64) && s == 0; ++slot) {
        // Slots are 8 bytes apart from d + 16, so slot 2 is at d + 32. The address is kept in
        // sSlot because that word must later name the copy instead of S.
        const std::uint32_t at = d + 16 + 8 * slot;
        const std::uint32_t candidate = g.word(at);
        if (!g.ok) return false;
        if (candidate == 0) continue;
        const std::uint32_t entries = std::min<std::uint32_t>(g.word(candidate + 4), 64);
        for (std::uint32_t e = 0; e < entries; ++e) {
            // Entries are pairs of words starting 8 bytes into the table, an id followed by a text
            // record. For e = 1 the record is read at candidate + 20.
            const std::uint32_t second = g.word(candidate + 8 + 8 * e + 4);
            if (!g.ok) return false;
            if (second == record) {
                s = candidate;
                sSlot = at;
                break;
            }
        }
    }
    if (s == 0) return false;

    // Its size, and the text record the new entry copies: the last item's.
    // The copy of a table with more than 14 entries would run into the text
    // record built at 0x80004080: no entry rather than a damaged menu.
    const std::uint32_t w = g.word(s + 4);
    if (!g.ok || w < 1 || w > kLargestPageTable) return false;
    // The node keeps its last item at +28. A 0 there leaves the first item's record as the one to
    // copy.
    const std::uint32_t last = g.word(c + 28);
    if (!g.ok) return false;
    if (last != 0) {
        record = g.word(last + 12);
        if (!g.ok || record == 0) return false;
    }

    // The new entry's text record, labelled Licenses.
    for (std::uint32_t i = 0; i < 64; i += 4) {
        const std::uint32_t word = g.word(record + i);
        if (!g.ok || !machine.write32(kPageRecord + i, word)) return false;
    }
    if (!writeGuestCString(machine, kPageLabel, "Licenses")) return false;
    // The copied record brings its source's slot number along, so the label pointer must go into
    // that slot. The other slots still hold the source's pointers.
    const std::uint32_t slotByte = g.byte(kPageRecord + 45);
    if (!g.ok || !machine.write32(kPageRecord + 56 + 4 * slotByte, kPageLabel)) return false;

    // Where the entries sit now.
    std::uint32_t count = 0, lowest = 0xFFFFFFFF, highest = 0;
    item = firstItem;
    for (std::uint32_t n = 0; item != 0 && n < kSearchLimit; ++n) {
        const std::uint32_t text = g.word(item + 12);
        if (!g.ok) return false;
        if (text != 0) {
            const std::uint32_t position = g.word(text + 24);
            if (!g.ok) return false;
            ++count;
            lowest = std::min(lowest, position);
            highest = std::max(highest, position);
        }
        item = g.word(item);
        if (!g.ok) return false;
    }

    // The table copy with the new entry, and the new item.
    for (std::uint32_t i = 0; i < 8 * w + 8; i += 4) {
        const std::uint32_t word = g.word(s + i);
        if (!g.ok || !machine.write32(kPageTable + i, word)) return false;
    }
    // The new pair goes behind the copied ones: for w = 3 its id is at +32 and its record at +36.
    // The entry count at +4 is raised after the copy, which would otherwise overwrite it with the
    // old number.
    if (!machine.write32(kPageTable + 8 + 8 * w, kLicensesItem) ||
        !machine.write32(kPageTable + 12 + 8 * w, kPageRecord) || !machine.write32(kPageTable + 4, w + 1))
        return false;
    // In item layout these words are next, previous, class, text record, a zero value for the
    // sixth word's neighbour handler at +16, and the id at +24.
    const std::uint32_t newItem[7] = {0, 0, kItemClass, kPageRecord, kHostItemHandler, 0, kLicensesItem};
    for (std::uint32_t i = 0; i < 7; ++i) {
        if (!machine.write32(kPageItem + 4 * i, newItem[i])) return false;
    }
    // The first store into the game's own tables. Everything before it went to the host's page, so
    // a failure up to here leaves the game's menu as it was.
    if (!machine.write32(sSlot, kPageTable)) return false;

    // Every list of the menu that names S names the copy.
    const std::uint32_t lists = std::min<std::uint32_t>(g.word(tables + 8), 64);
    if (!g.ok) return false;
    for (std::uint32_t n = 0; n < lists; ++n) {
        const std::uint32_t list = g.word(tables + 16 + 8 * n);
        if (!g.ok) return false;
        if (list == 0) continue;
        const std::uint32_t words = std::min<std::uint32_t>(g.word(list), 64);
        if (!g.ok) return false;
        for (std::uint32_t j = 0; j < words; ++j) {
            const std::uint32_t at = list + 4 + 4 * j;
            // A failed read gives 0, and S is known to be nonzero, so it cannot be mistaken for a
            // match; the check that follows then ends the work.
            if (g.word(at) == s && !machine.write32(at, kPageTable)) return false;
            if (!g.ok) return false;
        }
    }

    // Appended to the node's items.
    if (last != 0) {
        // Links in both directions: the old last item points forward to the new one, and the new
        // one's word at +4 points back. Its own next word is already 0 and ends the list.
        if (!machine.write32(last, kPageItem) || !machine.write32(kPageItem + 4, last)) return false;
    } else if (!machine.write32(c + 24, kPageItem)) {
        return false;
    }
    if (!machine.write32(c + 28, kPageItem)) return false;

    // The entries spread over the old span, a step further down.
    if (count > 0 && highest >= lowest) {
        // Walks the list again with the new item in it, so there is one more entry than count.
        // With lowest 0, highest 0x90000 and count 3, the four entries land at 0x20000, 0x50000,
        // 0x80000 and 0xB0000. The product is formed in 64 bits, because the span times the index
        // can exceed 32.
        item = g.word(c + 24);
        std::uint32_t index = 0;
        for (std::uint32_t n = 0; g.ok && item != 0 && n < kSearchLimit; ++n) {
            const std::uint32_t text = g.word(item + 12);
            if (!g.ok) return false;
            if (text != 0) {
                const std::uint64_t position =
                    lowest + std::uint64_t{highest - lowest} * index / count + 0x20000;
                if (!machine.write32(text + 24, static_cast<std::uint32_t>(position))) return false;
                ++index;
            }
            item = g.word(item);
        }
        if (!g.ok) return false;
    }
    return true;
}

} // namespace brackenfold::game
