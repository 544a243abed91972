// The display menu's guest side on menu structures laid out in guest RAM as
// the game's front end holds them: the item change handler and its events,
// the page selection, the relabelling of the display and Sound pages, and the
// Licenses entry added to the option menu.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "RetailHooksTest.hpp"

namespace {

using namespace hookstest;
using brackenfold::game::HostMenuEvent;
using brackenfold::game::HostMenuEventKind;

// The address is both the pc of the item change hook and the value stored at +16 of each item the
// host menu has taken over, which is how such items are recognised later.
constexpr std::uint32_t kHandler = 0x80002FF0;
constexpr std::uint32_t kSoundId = 0x061CD029;
constexpr std::uint32_t kDisplayId = 0xB1AF7E45;
constexpr std::uint32_t kOptionNodeId = 0x062B99E2;
constexpr std::uint32_t kFrameRate = 0x1B5DD3F5;
constexpr std::uint32_t kResolution = 0xB47983DE;
constexpr std::uint32_t kWidescreen = 0xB3DA1CE9;
constexpr std::uint32_t kStereo = 0x3D030EFA;
constexpr std::uint32_t kLicenses = 0x4C494345;
// The offsets of the eight layout words in a value record. None of them touches the position at
// +24, the slot byte at +45 or the text pointers from +56 on.
constexpr std::uint32_t kLayout[8] = {4, 8, 16, 20, 28, 32, 36, 48};

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string guestString(R3000Cpu& cpu, std::uint32_t address) {
    std::string s;
    // Reading ends at a zero byte, at an unreadable address or after 64 bytes, so a wrong pointer
    // gives a wrong string and not an endless loop.
    for (std::uint32_t i = 0; i < 64; ++i) {
        std::uint8_t b = 0;
        if (!cpu.read8(address + i, &b) || b == 0) break;
        s += static_cast<char>(b);
    }
    return s;
}

// Builds the game's menu structures from 0x80100000 on.
struct GuestMenus {
    R3000Cpu cpu;
    std::uint32_t next = 0x80100000;

    std::uint32_t alloc(std::uint32_t bytes) {
        const std::uint32_t at = next;
        // Sizes are rounded up to 16, so 10 bytes take 16 and 128 stay 128. Nothing is freed; each
        // test builds a new GuestMenus.
        next += (bytes + 15) & ~15u;
        return at;
    }
    // A text record whose current slot k points at a 32-byte text buffer.
    std::uint32_t textRecord(std::uint8_t k, std::uint32_t position = 0) {
        const std::uint32_t r = alloc(128);
        const std::uint32_t text = alloc(32);
        // The byte at +45 chooses which of the text pointers from +56 on is shown. With k = 1 the
        // pointer lies at +60.
        cpu.write8(r + 45, k);
        cpu.write32(r + 56 + 4 * k, text);
        cpu.write32(r + 24, position);
        return r;
    }
    std::uint32_t slotText(std::uint32_t record) {
        // Follows the slot byte as it is now, so the tests also see a changed slot or a pointer
        // moved to another buffer.
        std::uint8_t k = 0;
        EXPECT_TRUE(cpu.read8(record + 45, &k));
        return word(cpu, record + 56 + 4 * k);
    }
    // An item with its text and value records; layout words seed + offset.
    std::uint32_t item(std::uint32_t id, std::uint32_t seed) {
        const std::uint32_t i = alloc(128);
        cpu.write32(i + 24, id);
        // Labels use slot 1 and values slot 0, so code that ignores the slot byte writes a label
        // where label() does not look.
        cpu.write32(i + 12, textRecord(1));
        const std::uint32_t v = textRecord(0);
        // Each word tells its item and its offset: seed 0x400 gives 0x404 at +4 and 0x430 at +48.
        // A layout copied between items can therefore be traced to its source.
        for (std::uint32_t off : kLayout) cpu.write32(v + off, seed + off);
        // The stereo item's OFF and ON texts.
        cpu.write32(v + 60, alloc(16));
        cpu.write32(i + 32, v);
        return i;
    }
    std::uint32_t node(std::uint32_t id, const std::vector<std::uint32_t>& items) {
        const std::uint32_t n = alloc(64);
        cpu.write32(n + 12, id);
        // Items form a list linked both ways, with the next item at +0 and the previous one at +4.
        // The node keeps the first at +24 and the last at +28. The words at the two open ends are
        // not written.
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (k + 1 < items.size()) cpu.write32(items[k], items[k + 1]);
            if (k > 0) cpu.write32(items[k] + 4, items[k - 1]);
        }
        cpu.write32(n + 24, items.empty() ? 0 : items.front());
        cpu.write32(n + 28, items.empty() ? 0 : items.back());
        return n;
    }
    std::vector<std::uint32_t> layout(std::uint32_t item) {
        const std::uint32_t v = word(cpu, item + 32);
        std::vector<std::uint32_t> w;
        for (std::uint32_t off : kLayout) w.push_back(word(cpu, v + off));
        return w;
    }
    std::string label(std::uint32_t item) { return guestString(cpu, slotText(word(cpu, item + 12))); }
};

std::vector<std::uint32_t> seeded(std::uint32_t seed) {
    // Gives the words item() stores for this seed, for comparison with layout().
    std::vector<std::uint32_t> w;
    for (std::uint32_t off : kLayout) w.push_back(seed + off);
    return w;
}

// Hooks with the host menu on (over a small disc) and its fingerprints in place.
struct MenuHooks {
    // The disc is declared before the hooks because they are built with a pointer to its image,
    // and members are built in the order of declaration. The explicit length 10 keeps the zero
    // byte and the y after Credits, where a plain C string would end.
    GenisoDisc disc{{{"XC/FE_MNU.TXT", std::vector<std::uint8_t>(1024)},
                     {"XC/FE.1", bytesOf(std::string("xCredits\0y", 10))}}};
    RetailHooks hooks{&disc.image()};
    std::vector<HostMenuEvent> events;
    explicit MenuHooks(R3000Cpu& cpu, bool enable = true) {
        if (enable) hooks.enableHostMenu();
        // The sink captures this, so a MenuHooks has to stay at the address where it was built.
        hooks.setHostMenuEventSink([this](const HostMenuEvent& e) { events.push_back(e); });
        // The relabel and select hooks act only while these words stand at their pcs. The same
        // arrays go to RAM and to setMenuPageFingerprints, so both match until a test overwrites
        // one.
        const std::uint32_t relabel[4] = {0x27BDFFE0, 0xAFB00010, 0x00808021, 0xAFBF0018};
        const std::uint32_t select[4] = {0x8FB10000, 0x03E00008, 0x27BD0008, 0x00000021};
        for (int i = 0; i < 4; ++i) {
            cpu.write32(0x80010D08 + 4 * i, relabel[i]);
            cpu.write32(0x80010E18 + 4 * i, select[i]);
        }
        hooks.setMenuPageFingerprints(relabel, select);
        // The starting settings are 30 Hz, 960x720 and widescreen off. The relabel test expects
        // exactly these as value texts, with 960x720 as entry 1 of the 4:3 table.
        hooks.syncHostMenuSettings(30, 960, 720, false);
    }
};

TEST(HostMenuScript, IsTheDisplayPageScriptByteForByte) {
    const char* lines[] = {
        "MENU Title Menu_Title", "BUTTON ResumeGame", "GOTO NewGame ConfirmationNewGame", "BUTTON LoadGame",
        "BUTTON SaveGame", "GOTO GameOption Option", "END MENU", "MENU Option Menu_GameOption",
        "GOTO CONTROLLER Controller", "GOTO SOUND Sound", "GOTO CREDITS HostDSP", "END MENU",
        "MENU HostDSP Menu_Sound", "SNDSELECT Sound_Effect 1 1", "SNDSELECT Sound_Music 1 1",
        "SNDSELECT Sound_Voice 3 3", "END MENU", "MENU Sound Menu_Sound", "SNDSELECT Sound_Effect 6 65535",
        "SNDSELECT Sound_Music 6 65535", "SNDSELECT Sound_Voice 6 65535", "SELECT Sound_Stereo", "END MENU",
        "MENU Controller Menu_Controller", "SHKSELECT Controller_Shock", "CTLSELECT Controller_Config Menu_Controller",
        "END MENU", "MENU ConfirmationNewGame Menu_Confirmation", "BUTTON No", "BUTTON Yes", "END MENU",
        "MEMCARD MemCard YesNoOverlay Menu_MemCard", "BUTTON No", "BUTTON Yes", "END MENU",
        "MENU Level Menu_Location", "BUTTON GoButton", "END MENU", "ENDTEXT"};
    std::string expected;
    for (const char* line : lines) expected += std::string(line) + "\n";
    // The counts of lines and bytes guard the expected text itself against a lost or doubled line.
    ASSERT_EQ(std::size(lines), 39u);
    EXPECT_EQ(expected.size(), 808u);
    EXPECT_EQ(std::string(brackenfold::game::hostMenuScript()), expected);
    // The file is filled with zero bytes to the size asked for: 1000 - 808 = 192.
    const auto file = brackenfold::game::buildHostMenuFile(expected, 1000);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 808), expected);
    EXPECT_EQ(std::count(file.begin() + 808, file.end(), 0), 192);
}

TEST(HostMenuItem, ChangesSendOneEventAndRewriteTheValueText) {
    struct Case {
        const char* name;
        std::uint32_t id;
        std::uint16_t value;
        bool wideBefore;
        HostMenuEvent event;
        std::string text;
    };
    // An event carries its kind, a value, a width and a height. Frame rate uses the value, and
    // resolution leaves it 0 and gives the size. Index 7 lies past the end of the table and is cut
    // to its last entry, 1920x1440. Licenses has no value text.
    const Case cases[] = {
        {"60 Hz", kFrameRate, 1, false, {HostMenuEventKind::FrameRate, 60, 0, 0}, "60 HZ"},
        {"30 Hz", kFrameRate, 0, false, {HostMenuEventKind::FrameRate, 30, 0, 0}, "30 HZ"},
        {"resolution 0 at 4:3", kResolution, 0, false, {HostMenuEventKind::Resolution, 0, 640, 480}, "640x480"},
        {"resolution 7 clamped", kResolution, 7, false, {HostMenuEventKind::Resolution, 0, 1920, 1440},
         "1920x1440"},
        {"resolution 2 wide", kResolution, 2, true, {HostMenuEventKind::Resolution, 0, 1920, 1080}, "1920x1080"},
        {"licenses", kLicenses, 0, false, {HostMenuEventKind::Licenses, 0, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMenus g;
        MenuHooks h(g.cpu);
        // The wide flag chooses the table in which the resolution index is looked up.
        h.hooks.setWidescreen(c.wideBefore);
        const std::uint32_t item = g.item(c.id, 0x1000);
        // The game keeps the chosen index as a halfword at +48, and the value text follows in the
        // item at +56.
        g.cpu.write16(item + 48, c.value);
        // v0 starts at 5 so that the handler's result 0 can be seen. The pc ends at the caller
        // because a handled hook returns in place of the game's function.
        EXPECT_EQ(callHook(g.cpu, h.hooks, kHandler, {{a0, item}, {v0, 5}}),
                  (HookResult{HookAction::Handled, kHandler}));
        EXPECT_EQ(h.events, std::vector<HostMenuEvent>{c.event});
        EXPECT_EQ(guestString(g.cpu, item + 56), c.text);
        EXPECT_EQ(g.cpu.registers().gpr[v0], 0u);
        EXPECT_EQ(g.cpu.registers().pc, kCaller);
    }
}

TEST(HostMenuItem, WidescreenOnMovesTheResolutionToTheWideTable) {
    GuestMenus g;
    MenuHooks h(g.cpu);
    const std::uint32_t wide = g.item(kWidescreen, 0x1000);
    const std::uint32_t resolution = g.item(kResolution, 0x2000);
    // The order matters: the handler reaches the Resolution item through the next link of the
    // Widescreen item.
    g.node(kDisplayId, {wide, resolution});
    g.cpu.write16(wide + 48, 1);
    // Index 1 is kept when the table changes, so 960x720 becomes 1280x720. One event reports both
    // the new flag and the new size, and no second event comes for the resolution.
    g.cpu.write16(resolution + 48, 1);
    EXPECT_EQ(callHook(g.cpu, h.hooks, kHandler, {{a0, wide}}).action, HookAction::Handled);
    EXPECT_EQ(h.events, (std::vector<HostMenuEvent>{{HostMenuEventKind::Widescreen, 1, 1280, 720}}));
    EXPECT_EQ(guestString(g.cpu, wide + 56), "ON");
    EXPECT_EQ(guestString(g.cpu, resolution + 56), "1280x720");
    // The machine is little-endian, so the low half of the word is the halfword at +48.
    EXPECT_EQ(word(g.cpu, resolution + 48) & 0xFFFF, 1u);
    EXPECT_TRUE(h.hooks.wideTable());
    EXPECT_TRUE(h.hooks.widescreenOption());

    // Off again: back to the 4:3 entry.
    g.cpu.write16(wide + 48, 0);
    EXPECT_EQ(callHook(g.cpu, h.hooks, kHandler, {{a0, wide}}).action, HookAction::Handled);
    EXPECT_EQ(h.events.back(), (HostMenuEvent{HostMenuEventKind::Widescreen, 0, 960, 720}));
    EXPECT_EQ(guestString(g.cpu, resolution + 56), "960x720");
}

TEST(HostMenuItem, FailuresAndTheDisabledMenu) {
    GuestMenus g;
    MenuHooks h(g.cpu);
    // No item, an unknown id, a Widescreen item not followed by Resolution.
    EXPECT_EQ(callHook(g.cpu, h.hooks, kHandler, {{a0, 0}}), (HookResult{HookAction::Failed, kHandler}));
    const std::uint32_t other = g.item(0x12345678, 0);
    EXPECT_EQ(callHook(g.cpu, h.hooks, kHandler, {{a0, other}}), (HookResult{HookAction::Failed, other}));
    const std::uint32_t wide = g.item(kWidescreen, 0);
    const std::uint32_t rate = g.item(kFrameRate, 0);
    g.node(kDisplayId, {wide, rate});
    EXPECT_EQ(callHook(g.cpu, h.hooks, kHandler, {{a0, wide}}), (HookResult{HookAction::Failed, rate}));
    EXPECT_TRUE(h.events.empty());

    GuestMenus off;
    // With the host menu off, even a valid item goes on to the game's own code.
    MenuHooks disabled(off.cpu, false);
    const std::uint32_t item = off.item(kFrameRate, 0);
    EXPECT_EQ(callHook(off.cpu, disabled.hooks, kHandler, {{a0, item}}), (HookResult{HookAction::PassThrough, 0}));
}

TEST(HostMenuSelect, MarksTheConvertedPageAsTheDisplayMenu) {
    for (const bool converted : {true, false}) {
        GuestMenus g;
        MenuHooks h(g.cpu);
        const std::uint32_t rate = g.item(kFrameRate, 0);
        // The page still has the Sound id. Only an item with the host's handler at +16 marks it as
        // the display page, and this one stands second, so the search has to go past the stereo
        // item.
        if (converted) g.cpu.write32(rate + 16, kHandler);
        const std::uint32_t page = g.node(kSoundId, {g.item(kStereo, 0), rate});
        EXPECT_EQ(callHook(g.cpu, h.hooks, 0x80010E18, {{s1, page}}), (HookResult{HookAction::PassThrough, 0}));
        EXPECT_EQ(word(g.cpu, page + 12), converted ? kDisplayId : kSoundId);
        // The id row puts the Sound id back for the game's code that follows.
        const std::uint32_t restore[3] = {0x8E22000C, 0x8E230018, 0xAE220010};
        // The three words fill 0x80010E0C to 0x80010E17 and stop just before the select hook's
        // words at 0x80010E18.
        for (int i = 0; i < 3; ++i) g.cpu.write32(0x80010E0C + 4 * i, restore[i]);
        // Filler for the second list, which the call requires; this test does not use that hook.
        const std::uint32_t licenses[4] = {1, 2, 3, 4};
        h.hooks.setMenuFingerprints(restore, licenses);
        callHook(g.cpu, h.hooks, 0x80010E0C, {{s1, page}});
        EXPECT_EQ(word(g.cpu, page + 12), kSoundId);
    }
    // Another program's words at the site: nothing happens.
    GuestMenus g;
    MenuHooks h(g.cpu);
    const std::uint32_t rate = g.item(kFrameRate, 0);
    g.cpu.write32(rate + 16, kHandler);
    const std::uint32_t page = g.node(kSoundId, {rate});
    // One changed word of the four is enough to switch the select hook off, so the page keeps its
    // Sound id although its item is converted.
    g.cpu.write32(0x80010E1C, 0);
    callHook(g.cpu, h.hooks, 0x80010E18, {{s1, page}});
    EXPECT_EQ(word(g.cpu, page + 12), kSoundId);
}

// The option menu with its Sound page and the host's display page built from
// the same selector kinds.
struct FrontEnd {
    GuestMenus g;
    std::uint32_t soundRate, soundWide, soundRes, stereo, sound;
    std::uint32_t rate, wide, res, displayStereo, display;
    std::uint32_t optionMenu;
    FrontEnd() {
        // A separate seed for each item shows later from which one a layout was copied.
        soundRate = g.item(kFrameRate, 0x100);
        soundWide = g.item(kWidescreen, 0x200);
        soundRes = g.item(kResolution, 0x300);
        stereo = g.item(kStereo, 0x400);
        sound = g.node(kSoundId, {soundRate, soundWide, soundRes, stereo});
        rate = g.item(kFrameRate, 0x500);
        wide = g.item(kWidescreen, 0x600);
        res = g.item(kResolution, 0x700);
        displayStereo = g.item(kStereo, 0x800);
        display = g.node(kDisplayId, {rate, wide, res, displayStereo});
        // An empty node stands first in the option menu's list, so the Sound node is found only by
        // following the next link. The display page is not in the list and reaches the hook
        // through a1.
        const std::uint32_t other = g.node(0x11111111, {});
        g.cpu.write32(other, sound);
        optionMenu = g.alloc(64);
        g.cpu.write32(optionMenu + 48, other);
    }
};

TEST(HostMenuRelabel, DisplayPageThenSoundPage) {
    FrontEnd f;
    MenuHooks h(f.g.cpu);
    auto& g = f.g;
    // The first visit takes over the display items: labels, value texts, handler and layout. It
    // also changes the stereo row of the Sound page, which the second visit has to undo, so the
    // order of the two calls is part of the test.
    EXPECT_EQ(callHook(g.cpu, h.hooks, 0x80010D08, {{a0, f.optionMenu}, {a1, f.display}}),
              (HookResult{HookAction::PassThrough, 0}));
    EXPECT_EQ(f.g.label(f.rate), "Frame Rate");
    EXPECT_EQ(f.g.label(f.res), "Resolution");
    EXPECT_EQ(f.g.label(f.wide), "Widescreen");
    EXPECT_EQ(guestString(g.cpu, f.rate + 56), "30 HZ");
    EXPECT_EQ(guestString(g.cpu, f.res + 56), "960x720");
    EXPECT_EQ(guestString(g.cpu, f.wide + 56), "OFF");
    // 960x720 is entry 1 of the 4:3 table. The index is stored at +48 and again at +52.
    EXPECT_EQ(word(g.cpu, f.res + 48) & 0xFFFF, 1u);
    EXPECT_EQ(word(g.cpu, f.res + 52), 1u);
    for (std::uint32_t item : {f.rate, f.wide, f.res}) {
        EXPECT_EQ(word(g.cpu, item + 16), kHandler);
        // The value shows the item's own text.
        EXPECT_EQ(f.g.slotText(word(g.cpu, item + 32)), item + 56);
        EXPECT_EQ(f.g.layout(item), seeded(0x400)); // the Sound page's stereo layout
    }
    EXPECT_TRUE(h.hooks.layoutSaved());
    // 0x600 is the seed of the display page's Widescreen item. Its layout is saved before the
    // stereo layout, seed 0x400, is written over it.
    EXPECT_EQ(std::vector<std::uint32_t>(h.hooks.savedItemLayout().begin(), h.hooks.savedItemLayout().end()),
              seeded(0x600));
    // The Sound page's stereo row: blank, titled DISPLAY MENU.
    const std::uint32_t stereoText = f.g.slotText(word(g.cpu, f.stereo + 12));
    EXPECT_EQ(guestString(g.cpu, stereoText), "");
    EXPECT_EQ(guestString(g.cpu, stereoText + 7), "DISPLAY MENU");
    EXPECT_EQ(guestString(g.cpu, f.g.slotText(word(g.cpu, f.stereo + 32))), "");

    // Visiting the Sound page: its labels, and its layout as it was.
    EXPECT_EQ(callHook(g.cpu, h.hooks, 0x80010D08, {{a0, f.optionMenu}, {a1, f.sound}}),
              (HookResult{HookAction::PassThrough, 0}));
    EXPECT_EQ(f.g.label(f.soundRate), "Sound Effects");
    EXPECT_EQ(f.g.label(f.soundRes), "Voice Over");
    EXPECT_EQ(f.g.label(f.soundWide), "Music");
    EXPECT_EQ(guestString(g.cpu, stereoText), "Stereo");
    EXPECT_EQ(guestString(g.cpu, stereoText + 7), "SOUND OPTIONS");
    // Slot 0 at +56 and slot 1 at +60 are the two texts of the stereo switch. The display visit
    // blanked the shown one, so both are written again here.
    const std::uint32_t v = word(g.cpu, f.stereo + 32);
    EXPECT_EQ(guestString(g.cpu, word(g.cpu, v + 56)), "OFF");
    EXPECT_EQ(guestString(g.cpu, word(g.cpu, v + 60)), "ON");
    // The three Sound items end with the saved layout, seed 0x600, and not with their own seeds
    // 0x100 to 0x300. They share one layout, as the display items shared the stereo one.
    EXPECT_EQ(f.g.layout(f.soundWide), seeded(0x600));
    EXPECT_EQ(f.g.layout(f.soundRate), seeded(0x600));
    EXPECT_EQ(f.g.layout(f.soundRes), seeded(0x600));
    // The saved layout is used up, so the next display visit can save a new one.
    EXPECT_FALSE(h.hooks.layoutSaved());
    // Filling in labels and values is not a change made by the player, so no event may be sent.
    EXPECT_TRUE(h.events.empty());
}

TEST(HostMenuRelabel, MissingPiecesFailAtTheirNodeAndOtherMenusPassThrough) {
    {
        // The Sound node is not in the option menu's list.
        FrontEnd f;
        MenuHooks h(f.g.cpu);
        // An empty list gives no node to name, so the failure reports 0.
        f.g.cpu.write32(f.optionMenu + 48, 0);
        EXPECT_EQ(callHook(f.g.cpu, h.hooks, 0x80010D08, {{a0, f.optionMenu}, {a1, f.display}}),
                  (HookResult{HookAction::Failed, 0}));
    }
    {
        // The Sound page without its Resolution item.
        FrontEnd f;
        MenuHooks h(f.g.cpu);
        // Links Widescreen straight to the stereo item. The failure names soundWide, the item
        // after which Resolution was expected.
        f.g.cpu.write32(f.soundWide, f.stereo);
        EXPECT_EQ(callHook(f.g.cpu, h.hooks, 0x80010D08, {{a0, f.optionMenu}, {a1, f.sound}}),
                  (HookResult{HookAction::Failed, f.soundWide}));
    }
    {
        FrontEnd f;
        MenuHooks h(f.g.cpu);
        // The page has an item id the host knows but an unknown page id, and the page id decides,
        // so the hook leaves it alone.
        const std::uint32_t other = f.g.node(0x22222222, {f.g.item(kFrameRate, 0)});
        EXPECT_EQ(callHook(f.g.cpu, h.hooks, 0x80010D08, {{a0, f.optionMenu}, {a1, other}}),
                  (HookResult{HookAction::PassThrough, 0}));
        EXPECT_EQ(callHook(f.g.cpu, h.hooks, 0x80010D08, {{a0, f.optionMenu}, {a1, 0}}),
                  (HookResult{HookAction::PassThrough, 0}));
        // Another program's words at the site.
        f.g.cpu.write32(0x80010D10, 0);
        EXPECT_EQ(callHook(f.g.cpu, h.hooks, 0x80010D08, {{a0, f.optionMenu}, {a1, f.display}}),
                  (HookResult{HookAction::PassThrough, 0}));
        // The handler is still not installed, so the mismatch stopped the hook before it changed
        // the display page.
        EXPECT_EQ(word(f.g.cpu, f.rate + 16), 0u);
    }
}

TEST(HostMenuLicenses, TheEntryIsAddedOnceWithItsPageTable) {
    GuestMenus g;
    MenuHooks h(g.cpu);
    // The option node's two entries.
    const std::uint32_t r1 = g.textRecord(0, 0x100000);
    const std::uint32_t r2 = g.textRecord(0, 0x140000);
    const std::uint32_t e1 = g.alloc(64), e2 = g.alloc(64);
    g.cpu.write32(e1 + 12, r1);
    g.cpu.write32(e2 + 12, r2);
    g.cpu.write32(e1 + 24, 0xE1);
    g.cpu.write32(e2 + 24, 0xE2);
    const std::uint32_t c = g.node(kOptionNodeId, {e1, e2});
    const std::uint32_t head = g.node(0x33333333, {});
    // The option node is second in the menu's list, so it has to be looked up by its id.
    g.cpu.write32(head, c);
    // The page table S listing both records, in slot 1 of D; C's list names S.
    const std::uint32_t s = g.alloc(64);
    g.cpu.write32(s + 0, 0x5A);
    // The word at +4 is the number of entries. Each entry is an id and a text record, 8 bytes
    // together, starting at +8.
    g.cpu.write32(s + 4, 2);
    g.cpu.write32(s + 8, 0xA1);
    g.cpu.write32(s + 12, r1);
    g.cpu.write32(s + 16, 0xA2);
    g.cpu.write32(s + 20, r2);
    const std::uint32_t d = g.alloc(64);
    g.cpu.write32(d + 8, 2);
    // The slots start at +16 and are 8 bytes apart, so slot 1 is at +24.
    g.cpu.write32(d + 24, s);
    const std::uint32_t list = g.alloc(32);
    g.cpu.write32(list, 2);
    // An entry that does not name S, to show that only the matching word is replaced.
    g.cpu.write32(list + 4, 0x77);
    g.cpu.write32(list + 8, s);
    const std::uint32_t tables = g.alloc(64);
    g.cpu.write32(tables + 8, 1);
    g.cpu.write32(tables + 16, list);
    const std::uint32_t v = g.alloc(64);
    g.cpu.write32(v + 12, tables);
    g.cpu.write32(v + 20, d);
    const std::uint32_t m = g.alloc(64);
    g.cpu.write32(m + 32, v);
    g.cpu.write32(m + 48, head);

    ASSERT_TRUE(h.hooks.injectLicensesPage(g.cpu, m));
    // The table copy with the new entry, named wherever S was.
    EXPECT_EQ(word(g.cpu, 0x80004000), 0x5Au);
    EXPECT_EQ(word(g.cpu, 0x80004004), 3u);
    EXPECT_EQ(word(g.cpu, 0x80004014), r2);
    EXPECT_EQ(word(g.cpu, 0x80004018), kLicenses);
    EXPECT_EQ(word(g.cpu, 0x8000401C), 0x80004080u);
    // Both places that named S must now name the copy. One left behind would still show a table of
    // two entries.
    EXPECT_EQ(word(g.cpu, d + 24), 0x80004000u);
    EXPECT_EQ(word(g.cpu, list + 4), 0x77u);
    EXPECT_EQ(word(g.cpu, list + 8), 0x80004000u);
    // The new item, labelled Licenses, appended after e2.
    const std::uint32_t item = 0x800040C0;
    EXPECT_EQ(word(g.cpu, item + 8), 0x800CD7A0u);
    EXPECT_EQ(word(g.cpu, item + 12), 0x80004080u);
    EXPECT_EQ(word(g.cpu, item + 16), kHandler);
    EXPECT_EQ(word(g.cpu, item + 24), kLicenses);
    // Appending takes three links: the new item's previous, the old last item's next and the
    // node's last. If one were missing, the list would differ when walked the other way.
    EXPECT_EQ(word(g.cpu, item + 4), e2);
    EXPECT_EQ(word(g.cpu, e2), item);
    EXPECT_EQ(word(g.cpu, c + 28), item);
    EXPECT_EQ(g.label(item), "Licenses");
    // Spread over the old span and a step down: 0x100000 + 0x40000 k / 2 + 0x20000.
    EXPECT_EQ(word(g.cpu, r1 + 24), 0x120000u);
    EXPECT_EQ(word(g.cpu, r2 + 24), 0x140000u);
    // The new record is last, k = 2: 0x100000 + 0x40000 + 0x20000 = 0x160000. The gaps are now
    // 0x20000 where the two old entries stood 0x40000 apart.
    EXPECT_EQ(word(g.cpu, 0x80004080 + 24), 0x160000u);

    // A second visit adds nothing.
    EXPECT_FALSE(h.hooks.injectLicensesPage(g.cpu, m));
    EXPECT_EQ(word(g.cpu, 0x80004004), 3u);
    // The option-menu row runs it too and passes through.
    const std::uint32_t optionWords[4] = {0x8C820030, 0x00001821, 0x24080020, 0x10400005};
    for (int i = 0; i < 4; ++i) g.cpu.write32(0x8005F7DC + 4 * i, optionWords[i]);
    // The first list is filler; only the option words matter at this site. The hook passes through
    // whether or not an entry was added, because the game's function still has to run.
    h.hooks.setMenuFingerprints(std::vector<std::uint32_t>{1, 2, 3}, optionWords);
    EXPECT_EQ(callHook(g.cpu, h.hooks, 0x8005F7DC, {{a0, m}}), (HookResult{HookAction::PassThrough, 0}));
    // Without a table that lists the first entry's record: nothing.
    GuestMenus bare;
    MenuHooks h2(bare.cpu);
    // Neither a null menu nor one whose list and table pointers were never set leads to a change.
    EXPECT_FALSE(h2.hooks.injectLicensesPage(bare.cpu, 0));
    EXPECT_FALSE(h2.hooks.injectLicensesPage(bare.cpu, bare.alloc(64)));
}

} // namespace

namespace {

// An option node with one entry whose text record is listed in a page table
// of `entries` entries; answers whether the Licenses entry was added.
bool injectWithTable(std::uint32_t entries, std::uint32_t& recordWord) {
    GuestMenus g;
    MenuHooks h(g.cpu);
    const std::uint32_t r1 = g.textRecord(0, 0x100000);
    const std::uint32_t e1 = g.alloc(64);
    g.cpu.write32(e1 + 12, r1);
    const std::uint32_t c = g.node(kOptionNodeId, {e1});
    // Room for 39 entries after the 8-byte head, more than the 32 of the largest case.
    const std::uint32_t s = g.alloc(8 * 40);
    g.cpu.write32(s + 4, entries);
    // Only the last entry names the option entry's record, so the search has to read the whole
    // table to find it.
    for (std::uint32_t e = 0; e < entries; ++e) g.cpu.write32(s + 12 + 8 * e, e + 1 == entries ? r1 : 0x99);
    const std::uint32_t d = g.alloc(64);
    g.cpu.write32(d + 8, 1);
    g.cpu.write32(d + 16, s);
    const std::uint32_t tables = g.alloc(64);
    const std::uint32_t v = g.alloc(64);
    g.cpu.write32(v + 12, tables);
    g.cpu.write32(v + 20, d);
    const std::uint32_t m = g.alloc(64);
    g.cpu.write32(m + 32, v);
    // The option node is itself the head of the list here, where the test above puts another node
    // before it.
    g.cpu.write32(m + 48, c);
    // A marker where the entry's text record goes.
    g.cpu.write32(0x80004080, 0xDEADBEEF);
    // Reading the marker afterwards tells a refusal before any write at that address from one that
    // came too late.
    const bool added = h.hooks.injectLicensesPage(g.cpu, m);
    recordWord = word(g.cpu, 0x80004080);
    return added;
}

} // namespace

// A page table of more than 14 entries would be copied over the entry's text
// record at 0x80004080: the entry is not added and nothing is written.
TEST(HostMenuLicenses, APageTableOfMoreThanFourteenEntriesAddsNothing) {
    struct Case {
        std::uint32_t entries;
        bool added;
    };
    // With the new entry, 14 entries need 8 + 15 * 8 = 128 bytes and end exactly at 0x80004080.
    // With 15 the copy would need 136 bytes and cover the first 8 of the text record.
    for (const Case c : {Case{1, true}, Case{14, true}, Case{15, false}, Case{32, false}}) {
        SCOPED_TRACE(c.entries);
        std::uint32_t recordWord = 0;
        EXPECT_EQ(injectWithTable(c.entries, recordWord), c.added);
        if (c.added) {
            EXPECT_NE(recordWord, 0xDEADBEEFu); // the text record's copy
        } else {
            EXPECT_EQ(recordWord, 0xDEADBEEFu);
        }
    }
}
