/* The front end's option menu, laid out as the retail game holds it.
 *
 * Every "MENU" line of the menu script ("XC/FE_MNU.TXT") becomes a page node
 * and every line inside it an item, with a text record (its label, taken
 * from "XC/FE.1") and a value record (what it shows as its value); each page
 * has a text table listing its items' text records, and the option menu's
 * view holds the tables and a draw list naming them. The game's menu
 * routines run over these: OptionMenuCount (0x8005F7DC) on the option menu,
 * then for each page MenuCountItems (0x80010D08, the page being built) and
 * MenuSelectPage (0x80010E0C and 0x80010E18).
 *
 * Names carry the retail game's ids where the host knows them; other names
 * are hashed. With "menu" in SCENARIO.DAT the front end runs before the
 * level: one step a frame, it shows pages ("sample: menu <page>: <label>[=<value>] | ..."),
 * visits them again and changes items through their change handlers. */
#include "frontend.h"

#include "kernel.h"
#include "text.h"

#define ITEM_CLASS 0x800CD7A0u
#define MAX_PAGES 12
#define MAX_ITEMS 64
#define PAGE_ITEMS 14

/* A text or a value record: +24 the position, +45 the current slot, +56 the
 * slots' texts; the other words are its layout. */
typedef struct {
    u32 layoutA[6]; /* +0 .. +20 */
    u32 position;   /* +24 */
    u32 layoutB[4]; /* +28 .. +40 */
    u8 reserved0;   /* +44 */
    u8 slot;        /* +45 */
    u8 reserved1[2];
    u32 layoutC[2]; /* +48, +52 */
    char* texts[2]; /* +56 */
} Record;

typedef struct Item {
    struct Item* next;     /* +0 */
    struct Item* previous; /* +4 */
    u32 cls;               /* +8 */
    Record* text;          /* +12 */
    u32 handler;           /* +16: called with the item when its value changes */
    u32 reserved0;
    u32 id; /* +24 */
    u32 reserved1;
    Record* value; /* +32 */
    u32 reserved2[3];
    u16 value16; /* +48 */
    u16 reserved3;
    u32 value32;   /* +52 */
    char area[40]; /* +56: the item's own text */
} Item;

typedef struct Page {
    struct Page* next; /* +0 */
    u32 reserved0[2];
    u32 id;       /* +12 */
    u32 selected; /* +16: the id MenuSelectPage read */
    u32 reserved1;
    Item* first;   /* +24 */
    Item* last;    /* +28 */
    char name[24]; /* the sample's own from here */
    u32 selectors; /* 1: a page of value items */
} Page;

typedef struct {
    u32 pageId;
    u32 count; /* +4 */
    struct {
        u32 tag;
        Record* text;
    } entries[PAGE_ITEMS + 2]; /* +8 */
} PageTable;

typedef struct {
    u32 reserved0[2];
    u32 count; /* +8 */
    u32 reserved1;
    struct {
        PageTable* table;
        u32 reserved;
    } slots[MAX_PAGES]; /* +16 */
} TextTables;

typedef struct {
    u32 reserved0[2];
    u32 count; /* +8 */
    u32 reserved1;
    struct {
        u32* list;
        u32 reserved;
    } lists[1]; /* +16 */
} DrawLists;

typedef struct {
    u32 reserved0[3];
    DrawLists* lists; /* +12 */
    u32 reserved1;
    TextTables* tables; /* +20 */
} MenuView;

typedef struct {
    u32 reserved0[8];
    MenuView* view; /* +32 */
    u32 reserved1[3];
    Page* pages; /* +48 */
} OptionMenu;

typedef char recordLayoutCheck[(__builtin_offsetof(Record, position) == 24 && __builtin_offsetof(Record, slot) == 45 &&
                                __builtin_offsetof(Record, texts) == 56 && sizeof(Record) == 64)
                                   ? 1
                                   : -1];
typedef char itemLayoutCheck[(__builtin_offsetof(Item, id) == 24 && __builtin_offsetof(Item, value) == 32 &&
                              __builtin_offsetof(Item, value16) == 48 && __builtin_offsetof(Item, area) == 56)
                                 ? 1
                                 : -1];
typedef char
    menuLayoutCheck[(__builtin_offsetof(OptionMenu, view) == 32 && __builtin_offsetof(OptionMenu, pages) == 48 &&
                     __builtin_offsetof(MenuView, tables) == 20 && __builtin_offsetof(TextTables, slots) == 16 &&
                     __builtin_offsetof(PageTable, entries) == 8)
                        ? 1
                        : -1];

static Page pages[MAX_PAGES];
static Item items[MAX_ITEMS];
static Record textRecords[MAX_ITEMS], valueRecords[MAX_ITEMS];
static char labelTexts[MAX_ITEMS][32];
static char stateTexts[2][8] = {"OFF", "ON"};
static PageTable pageTables[MAX_PAGES];
static TextTables textTables;
static u32 drawList[1 + MAX_PAGES];
static DrawLists drawLists;
static MenuView menuView;
static OptionMenu optionMenu;
static u32 pageCount, itemCount;

/* --- Text ------------------------------------------------------------------- */

static char* put(char* out, const char* text, char* end) {
    while (*text && out < end) *out++ = *text++;
    *out = 0;
    return out;
}

/* The token at p (up to a space or the line's end), copied to out. */
static const u8* token(const u8* p, const u8* end, char* out, u32 capacity) {
    u32 n = 0;
    while (p < end && *p == ' ') ++p;
    while (p<end&& * p> ' ') {
        if (n + 1 < capacity) out[n++] = (char)*p;
        ++p;
    }
    out[n] = 0;
    return p;
}

static int same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

/* --- Ids and labels ---------------------------------------------------------- */

static const struct {
    const char* name;
    u32 id;
} knownIds[] = {
    {"Option", 0x062B99E2},       {"Sound", 0x061CD029},       {"HostDSP", 0xB1AF7E45},
    {"Sound_Effect", 0x1B5DD3F5}, {"Sound_Music", 0xB3DA1CE9}, {"Sound_Voice", 0xB47983DE},
    {"Sound_Stereo", 0x3D030EFA},
};

static u32 nameId(const char* name) {
    u32 i, h = 2166136261u;
    for (i = 0; i < sizeof knownIds / sizeof knownIds[0]; ++i) {
        if (same(name, knownIds[i].name)) return knownIds[i].id;
    }
    while (*name) h = (h ^ (u8)*name++) * 16777619u;
    return h;
}

/* Which text of "XC/FE.1" labels an entry (by the script's key). */
static const struct {
    const char* key;
    u32 label;
} labelIndex[] = {
    {"StartGame", 0},    {"Options", 1},           {"GameOption", 1},         {"LoadGame", 2},    {"CONTROLLER", 3},
    {"SOUND", 4},        {"CREDITS", 5},           {"Sound_Effect", 6},       {"Sound_Music", 7}, {"Sound_Voice", 8},
    {"Sound_Stereo", 9}, {"Controller_Shock", 10}, {"Controller_Config", 11}, {"No", 15},         {"Yes", 16},
};

static void labelFor(const char* key, const u8* labels, u32 labelSize, char* out) {
    u32 i, at = 0, n;
    for (i = 0; i < sizeof labelIndex / sizeof labelIndex[0]; ++i) {
        if (!same(key, labelIndex[i].key)) continue;
        for (n = labelIndex[i].label; n && at < labelSize; ++at) {
            if (labels[at] == 0) --n;
        }
        if (at < labelSize) {
            put(out, (const char*)labels + at, out + 31);
            return;
        }
    }
    put(out, key, out + 31);
}

/* --- The game's item change handlers ----------------------------------------- */

static u32 soundLevels[4];

static void selectorChanged(Item* item) {
    char* p = item->area;
    soundLevels[item->id & 3] = item->value16;
    appendNumber(p, item->value16);
}

static void stereoChanged(Item* item) { item->value->slot = item->value16 ? 1 : 0; }

/* --- Building ---------------------------------------------------------------- */

static void addItem(Page* page, const char* kind, const char* key, u32 start, const u8* labels, u32 labelSize) {
    const u32 n = itemCount++;
    Item* item = &items[n];
    Record *text = &textRecords[n], *value = &valueRecords[n];
    u32 index = 0, i;
    Item* it;
    for (it = page->first; it; it = it->next) ++index;
    labelFor(key, labels, labelSize, labelTexts[n]);
    text->texts[0] = labelTexts[n];
    text->position = 0x100000 + 0x40000 * index;
    value->texts[0] = item->area;
    /* The layout words tell the kinds of value apart. */
    for (i = 0; i < 6; ++i) value->layoutA[i] = (u32)kind[0] << 8 | i;
    for (i = 0; i < 4; ++i) value->layoutB[i] = (u32)kind[0] << 8 | (6 + i);
    for (i = 0; i < 2; ++i) value->layoutC[i] = (u32)kind[0] << 8 | (10 + i);
    item->cls = ITEM_CLASS;
    item->text = text;
    item->value = value;
    item->id = nameId(key);
    if (same(kind, "SNDSELECT")) {
        item->handler = (u32)selectorChanged;
        item->value16 = (u16)start;
        item->value32 = start;
        appendNumber(item->area, start);
        page->selectors = 1;
    } else if (same(kind, "SELECT")) {
        item->handler = (u32)stereoChanged;
        value->texts[0] = stateTexts[0];
        value->texts[1] = stateTexts[1];
    }
    item->previous = page->last;
    if (page->last) page->last->next = item;
    else page->first = item;
    page->last = item;
}

static u32 decimal(const char* s) {
    u32 v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (u32)(*s++ - '0');
    return v;
}

void FrontEndBuild(const u8* script, u32 scriptSize, const u8* labels, u32 labelSize) {
    const u8 *p = script, *end = script + scriptSize;
    Page* page = 0;
    u32 i;
    while (p < end && *p) {
        const u8* lineEnd = p;
        char kind[16], key[24], start[12];
        const u8* q;
        while (lineEnd < end && *lineEnd && *lineEnd != '\n') ++lineEnd;
        q = token(p, lineEnd, kind, sizeof kind);
        q = token(q, lineEnd, key, sizeof key);
        token(q, lineEnd, start, sizeof start);
        if (same(kind, "MENU") && pageCount < MAX_PAGES) {
            page = &pages[pageCount];
            put(page->name, key, page->name + 23);
            page->id = nameId(key);
            if (pageCount) pages[pageCount - 1].next = page;
            ++pageCount;
        } else if (same(kind, "END")) {
            page = 0;
        } else if (page && itemCount < MAX_ITEMS) {
            u32 count = 0;
            Item* it;
            for (it = page->first; it; it = it->next) ++count;
            if (count < PAGE_ITEMS) addItem(page, kind, key, decimal(start), labels, labelSize);
        }
        p = lineEnd + 1;
    }

    /* The text tables: one a page, listing its items' text records. */
    for (i = 0; i < pageCount; ++i) {
        PageTable* table = &pageTables[i];
        Item* it;
        table->pageId = pages[i].id;
        for (it = pages[i].first; it; it = it->next) {
            table->entries[table->count].tag = it->id;
            table->entries[table->count].text = it->text;
            table->count++;
        }
        textTables.slots[i].table = table;
        drawList[1 + i] = (u32)table;
    }
    textTables.count = pageCount;
    drawList[0] = pageCount;
    drawLists.count = 1;
    drawLists.lists[0].list = drawList;
    menuView.tables = &textTables;
    menuView.lists = &drawLists;
    optionMenu.view = &menuView;
    optionMenu.pages = pageCount ? &pages[0] : 0;

    gStatus->menuPages = (u32)OptionMenuCount(&optionMenu);
    for (i = 0; i < pageCount; ++i) {
        gStatus->menuItems += (u32)MenuCountItems(&optionMenu, &pages[i]);
        MenuSelectPage(&pages[i]);
    }
}

/* --- The scripted visit --------------------------------------------------------- */

static Page* findPage(const char* name) {
    u32 i;
    for (i = 0; i < pageCount; ++i) {
        if (same(pages[i].name, name)) return &pages[i];
    }
    return 0;
}

static Item* findItem(const Page* page, u32 id) {
    Item* it;
    u32 n = 0;
    for (it = page->first; it && n < 32; it = it->next, ++n) {
        if (it->id == id) return it;
    }
    return 0;
}

static const char* slotText(const Record* record) {
    const char* text = record ? record->texts[record->slot & 1] : 0;
    return text ? text : "";
}

/* Prints the page as the menu draws it: the labels from its text table, and
 * on a page of value items each item's value. */
static void showPage(const Page* page) {
    char line[256];
    char *p = line, *end = line + sizeof line - 1;
    const PageTable* table = textTables.slots[page - pages].table;
    u32 e;
    p = put(p, "sample: menu ", end);
    p = put(p, page->name, end);
    p = put(p, ":", end);
    for (e = 0; table && e < table->count && e < 32; ++e) {
        const Item* item = page->selectors ? findItem(page, table->entries[e].tag) : 0;
        p = put(p, e ? " | " : " ", end);
        p = put(p, slotText(table->entries[e].text), end);
        if (item && item->value) {
            p = put(p, "=", end);
            p = put(p, slotText(item->value), end);
        }
    }
    printf(line);
}

/* Entering a page: the game builds it, then selects it. */
static void visit(const char* name) {
    Page* page = findPage(name);
    if (!page) return;
    OptionMenuCount(&optionMenu);
    MenuCountItems(&optionMenu, page);
    MenuSelectPage(page);
    showPage(page);
}

/* The player moves an item to value: the game stores it and calls the item's
 * change handler. */
static void change(const char* name, u32 id, u32 value) {
    Page* page = findPage(name);
    Item* item = page ? findItem(page, id) : 0;
    if (!item) return;
    item->value16 = (u16)value;
    item->value32 = value;
    if (item->handler) ((void (*)(Item*))item->handler)(item);
}

int FrontEndScripted(void) {
    const u8* text = (const u8*)gStatus->files[FILE_SCENARIO].address;
    const u32 size = gStatus->files[FILE_SCENARIO].size;
    return text && size >= 4 && text[0] == 'm' && text[1] == 'e' && text[2] == 'n' && text[3] == 'u' &&
           (size == 4 || text[4] <= ' ');
}

static u32 step;

/* The title and the option menu's frame objects: the title's frame routine
 * counts at +52, the menu's at its first word. */
static struct {
    u32 title[16];
    u32 menu[4];
} frameObjects;

#define TITLE_FRAMES 16

/* The title for a few frames, then the visit: one step every four frames, so
 * that every change reaches the host at a vertical blank of its own. Each
 * frame runs the screen's frame routine (the frame decision of the 60 Hz
 * retiming) and the colour pulse of the selected entry. */
void FrontEndFrame(void) {
    const u32 frame = step++;
    RetimeWorld* world = (RetimeWorld*)gStatus->retimeWorld;
    gStatus->frontEnd = (u32)&frameObjects;
    if (frame < TITLE_FRAMES) {
        TitleFrame(frameObjects.title);
        MenuColourPulseStep(world->calls);
        return;
    }
    MenuFrame(frameObjects.menu);
    MenuColourPulseStep(world->calls);
    if ((frame - TITLE_FRAMES) % 4) return;
    switch ((frame - TITLE_FRAMES) / 4) {
    case 0: visit("Option"); break;
    case 1: visit("HostDSP"); break;
    case 2: change("HostDSP", 0x1B5DD3F5, 1); break; /* Frame Rate: 60 Hz */
    case 3: change("HostDSP", 0xB47983DE, 2); break; /* Resolution: the third size */
    case 4: change("HostDSP", 0xB3DA1CE9, 1); break; /* Widescreen: on */
    case 5: change("HostDSP", 0xB47983DE, 7); break; /* Resolution: past the last size */
    case 6: visit("HostDSP"); break;
    case 7: visit("Sound"); break;
    case 8:
        change("Sound", 0x1B5DD3F5, 3);
        visit("Sound");
        break;
    case 9: visit("Option"); break;
    case 10: change("Option", 0x4C494345, 1); break; /* Licenses */
    case 11: visit("Option"); break;
    case 12: change("Option", 0x4C494345, 1); break;
    default: ((GameState*)gGameState)->handler = 0x80029C6C; break;
    }
}
