/*
 * Moves the game's culling edges outward for a picture wider than 4:3 by rewriting guest code, and
 * widens full-screen fades to match. The aspect ratio becomes a limit L, from which the site
 * builders make patched words and the cave builder makes the code for the left edge. The guest
 * words are classified before a change; a patch already there is reverted using the limits read
 * from the code, then the new one goes in under the same journal. The fade helpers work on drawing
 * packets and share no state with the patches.
 */
#include "brackenfold/game/WidescreenCull.hpp"

#include <algorithm>
#include <cmath>

#include "brackenfold/disc/RetailIdentity.hpp"
#include "brackenfold/psx/R3000Cpu.hpp"

namespace brackenfold::game {

namespace {

namespace rid = disc::retail_identity::words;

// The high halfword marks a limit word as patched and the low one carries L, so the limit in force
// can be read back from the guest. The visibility constant is a whole word and is shifted down
// before comparing.
constexpr std::uint16_t kPrefixBlock = 0x3718;  // ori t8, t8, L
constexpr std::uint16_t kPrefixSphere = 0x3416; // ori s6, zero, L
constexpr std::uint16_t kPrefixModel = 0x3403;  // ori v1, zero, L
constexpr std::uint32_t kVisibilityPrefix = 0x34040000; // ori a0, zero, V

constexpr std::array<std::uint32_t, 14> kBlockLeftSites = {
    0x800A0FD4, 0x800A0FF0, 0x800A100C, 0x800A1028, 0x800A1150, 0x800A116C, 0x800A1188,
    0x800A11A4, 0x800A12B8, 0x800A12D4, 0x800A12F0, 0x800A13EC, 0x800A1408, 0x800A1424,
};
constexpr std::array<std::string_view, 14> kBlockLeftNames = {
    "widescreen_block_left_0",  "widescreen_block_left_1",  "widescreen_block_left_2",  "widescreen_block_left_3",
    "widescreen_block_left_4",  "widescreen_block_left_5",  "widescreen_block_left_6",  "widescreen_block_left_7",
    "widescreen_block_left_8",  "widescreen_block_left_9",  "widescreen_block_left_10", "widescreen_block_left_11",
    "widescreen_block_left_12", "widescreen_block_left_13",
};
constexpr std::uint32_t kModelLeftSite = 0x8009E248;
// This cave returns to site + 8, the others to site + 4. The word behind the jump has already run
// in its delay slot, and the cave computes v0 afresh after the mask.
constexpr std::uint32_t kSphereLeftSite = 0x8009E39C;
// The next word is the visibility limit itself, so the patched ori runs in the jump's delay slot
// and again on return; it loads a constant, so the second run changes nothing.
constexpr std::uint32_t kVisibilityLeftSite = 0x8002A194;

std::uint32_t widening(std::uint16_t limit) { return limit > 512 ? static_cast<std::uint32_t>(limit - 512) : 0; }

// limit is written even when the result is false, so it counts only after a true one. 0x37180255
// with prefix 0x3718 yields 597; 512 is rejected because that is the 4:3 edge.
bool isPatchedLimit(std::uint32_t word, std::uint16_t prefix, std::uint32_t& limit) {
    limit = word & 0xFFFF;
    return (word >> 16) == prefix && limit >= 513 && limit <= 1023;
}

} // namespace

// Filled once, on the first call. caveSites is indexed by cave position, so its order must follow
// the put calls in buildWidescreenCaves.
const WidescreenRetailWords& retailWidescreenWords() {
    static const WidescreenRetailWords words = [] {
        WidescreenRetailWords w;
        w.blockLimitA = rid::widescreen_block_limit_a.words[0];
        w.blockLimitB = rid::widescreen_block_limit_b.words[0];
        w.sphereLimit = rid::widescreen_sphere_limit.words[0];
        w.modelLimit = rid::widescreen_model_limit.words[0];
        w.blockVisibilityLimit = rid::widescreen_block_visibility_limit.words[0];
        w.checkWord = rid::widescreen_cull_check_word.words[0];
        w.caveSites = {
            rid::widescreen_block_left_0.words[0],  rid::widescreen_block_left_1.words[0],
            rid::widescreen_block_left_2.words[0],  rid::widescreen_block_left_3.words[0],
            rid::widescreen_block_left_4.words[0],  rid::widescreen_block_left_5.words[0],
            rid::widescreen_block_left_6.words[0],  rid::widescreen_block_left_7.words[0],
            rid::widescreen_block_left_8.words[0],  rid::widescreen_block_left_9.words[0],
            rid::widescreen_block_left_10.words[0], rid::widescreen_block_left_11.words[0],
            rid::widescreen_block_left_12.words[0], rid::widescreen_block_left_13.words[0],
            rid::widescreen_model_left.words[0],    rid::widescreen_sphere_left.words[0],
            rid::widescreen_block_visibility_left.words[0],
        };
        return w;
    }();
    return words;
}

// The half width is the aspect ratio times 192, measured from the centre at 256, and the 0.5 turns
// truncation into rounding. 1920 x 1080 gives 341.33 + 256.5 = 597.83, hence 597. A zero dimension
// gives 512, and ratios from about 3.99 up are held at 1022.
std::uint16_t computeWidescreenLimit(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return 512;
    const double c = std::trunc(static_cast<double>(width) / static_cast<double>(height) * 256.0 * 0.75 + 256.0 + 0.5);
    if (c < 512.0) return 512;
    if (c >= 1023.0) return 1022;
    return static_cast<std::uint16_t>(c);
}

std::uint16_t widescreenLimit(std::uint32_t width, std::uint32_t height) { return computeWidescreenLimit(width, height); }

// The limit goes into the low halfword: 597 (0x255) gives 0x37180255. The high halfword must equal
// kPrefixBlock, or the classifier would not recognise the patch.
std::array<WordPatchSite, 2> widescreenBlockLimitSites(std::uint16_t limit, const WidescreenRetailWords& words) {
    return {{
        {"widescreen_block_limit_a", kWidescreenBlockLimitA, words.blockLimitA, 0x37180000u | limit},
        {"widescreen_block_limit_b", kWidescreenBlockLimitB, words.blockLimitB, 0x37180000u | limit},
    }};
}

std::array<WordPatchSite, 2> widescreenSphereModelSites(std::uint16_t limit, const WidescreenRetailWords& words) {
    return {{
        {"widescreen_sphere_limit", kWidescreenSphereLimit, words.sphereLimit, 0x34160000u | limit},
        {"widescreen_model_limit", kWidescreenModelLimit, words.modelLimit, 0x34030000u | limit},
    }};
}

WordPatchSite widescreenBlockVisibilitySite(std::uint16_t visibilityLimit, const WidescreenRetailWords& words) {
    return {"widescreen_block_visibility_limit", kWidescreenBlockVisibilityLimit, words.blockVisibilityLimit,
            kVisibilityPrefix | visibilityLimit};
}

CavePatchSite WidescreenCaveSet::site(std::size_t position) const {
    const Entry& e = entries_.at(position);
    return CavePatchSite{e.name, e.site, e.originalWord, e.cave, e.returnAddress, e.code.data(), e.codeCount};
}

// Site and cave addresses are fixed; the limits change only the immediates a and b inside the
// code, 85 each for a limit of 597.
WidescreenCaveSet buildWidescreenCaves(std::uint16_t limit, std::uint16_t visibilityLimit,
                                       const WidescreenRetailWords& words) {
    const std::uint32_t a = widening(limit);
    // b is used by the visibility cave alone, which turns the sign of v0 + b into a mask: with b =
    // 85, v0 = -85 gives 0 and v0 = -86 gives 0xFFFFFFFF.
    const std::uint32_t b = widening(visibilityLimit);
    WidescreenCaveSet set;
    auto put = [&](std::size_t position, std::string_view name, std::uint32_t site, std::uint32_t cave,
                   std::uint32_t returnAddress, std::initializer_list<std::uint32_t> code) {
        WidescreenCaveSet::Entry& e = set.entries_[position];
        e = {name, site, words.caveSites[position], cave, returnAddress, {}, 0};
        for (std::uint32_t w : code) e.code[e.codeCount++] = w;
    };
    // Caves sit 32 bytes apart, which is eight words, two more than the six written here. The sum
    // is masked to 16 bits before it is merged: with a = 85, a low halfword of 0xFFF0 becomes
    // 0x0045.
    for (std::size_t i = 0; i < kBlockLeftSites.size(); ++i) {
        const std::uint32_t site = kBlockLeftSites[i];
        // The displaced subtraction, then v1's low halfword += a with no carry
        // into the high halfword.
        put(i, kBlockLeftNames[i], site, 0x80003400u + 32u * static_cast<std::uint32_t>(i), site + 4,
            {words.caveSites[i], 0x20610000u | a, 0x3021FFFFu, 0x00031C02u, 0x00031C00u, 0x00611825u});
    }
    // v0 = (a0 AND 0x80000000) OR ((a0 + a) AND 0x8000).
    put(14, "widescreen_model_left", kModelLeftSite, 0x800035C0, 0x8009E24C,
        {0x20830000u | a, 0x30638000u, 0x3C018000u, 0x00811024u, 0x00431025u});
    // The displaced mask, v0 = v1 + a0, v0 += a.
    put(15, "widescreen_sphere_left", kSphereLeftSite, 0x800035E0, 0x8009E3A4,
        {words.caveSites[15], 0x00641021u, 0x20420000u | a});
    // v1 = (v0 + b) >> 31, arithmetic.
    put(16, "widescreen_block_visibility_left", kVisibilityLeftSite, 0x80003F00, 0x8002A198,
        {0x24410000u | b, 0x00011FC3u});
    return set;
}

// A failed read rules out both states. Patched words must agree on one limit: 597 at one site and
// 640 at another clears allPatched, though each is valid alone.
void probeWidescreenWordSite(psx::R3000Cpu& machine, const WordPatchSite& site, std::uint16_t prefix,
                             WidescreenProbe& probe) {
    std::uint32_t word = 0;
    if (!machine.read32(site.address, &word)) {
        probe.allOriginal = false;
        probe.allPatched = false;
        return;
    }
    if (word != site.originalWord) probe.allOriginal = false;
    std::uint32_t limit = 0;
    if (!isPatchedLimit(word, prefix, limit)) {
        probe.allPatched = false;
    } else if (probe.limit == 0) {
        probe.limit = limit;
    } else if (probe.limit != limit) {
        probe.allPatched = false;
    }
}

// Reads the state back from guest memory instead of a remembered flag. The limit passed to the
// builders does not matter here, as only addresses, original words and cave targets are compared;
// the code inside the caves is not read.
WidescreenCullState classifyWidescreenCulling(psx::R3000Cpu& machine, const WidescreenRetailWords& words) {
    WidescreenCullState state;
    WidescreenProbe probe;
    const auto blocks = widescreenBlockLimitSites(512, words);
    const auto sphereModel = widescreenSphereModelSites(512, words);
    probeWidescreenWordSite(machine, blocks[0], kPrefixBlock, probe);
    probeWidescreenWordSite(machine, blocks[1], kPrefixBlock, probe);
    probeWidescreenWordSite(machine, sphereModel[0], kPrefixSphere, probe);
    probeWidescreenWordSite(machine, sphereModel[1], kPrefixModel, probe);

    std::uint32_t visibility = 0, check = 0;
    const bool visibilityRead = machine.read32(kWidescreenBlockVisibilityLimit, &visibility);
    const bool visibilityOriginal = visibilityRead && visibility == words.blockVisibilityLimit;
    std::uint32_t v = 0;
    const bool visibilityPatched = visibilityRead && !visibilityOriginal &&
                                   isPatchedLimit(visibility, kVisibilityPrefix >> 16, v);
    const bool checkOriginal = machine.read32(kWidescreenCheckWord, &check) && check == words.checkWord;

    const WidescreenCaveSet caves = buildWidescreenCaves(512, 512, words);
    bool cavesOriginal = true;
    bool blockCavesInstalled = true;
    bool visibilityCaveOriginal = false, visibilityCaveInstalled = false;
    for (std::size_t i = 0; i < WidescreenCaveSet::kCaveCount; ++i) {
        const CavePatchSite site = caves.site(i);
        std::uint32_t word = 0;
        const bool read = machine.read32(site.site, &word);
        const bool original = read && word == site.originalWord;
        const bool installed = read && word == encodeJump(site.cave);
        if (!original) cavesOriginal = false;
        if (i < 16) {
            if (!installed) blockCavesInstalled = false;
        } else {
            visibilityCaveOriginal = original;
            visibilityCaveInstalled = installed;
        }
    }

    if (probe.allOriginal && visibilityOriginal && checkOriginal && cavesOriginal) {
        state.kind = WidescreenCullStateKind::Original;
        return state;
    }
    // The four limit words and caves 0 to 15, model and sphere included, must all be patched,
    // while the visibility word and its cave may each be original or patched. Other mixtures fall
    // through to Inconsistent.
    if (probe.allPatched && probe.limit != 0 && blockCavesInstalled && (visibilityOriginal || visibilityPatched) &&
        checkOriginal && (visibilityCaveOriginal || visibilityCaveInstalled)) {
        state.kind = WidescreenCullStateKind::Patched;
        state.limit = static_cast<std::uint16_t>(probe.limit);
        state.visibilityPatched = visibilityPatched;
        state.visibilityLimit = static_cast<std::uint16_t>(visibilityPatched ? v : probe.limit);
        state.visibilityCaveInstalled = visibilityCaveInstalled;
        return state;
    }
    state.kind = WidescreenCullStateKind::Inconsistent;
    return state;
}

namespace {

// Rebuilds the patches from the limits found in the guest, so the expected words match that state.
// The groups come off in the reverse of applyCulling's order.
bool revertCulling(PatchJournal& journal, const WidescreenCullState& state, const WidescreenRetailWords& words) {
    const WidescreenCaveSet caves = buildWidescreenCaves(state.limit, state.visibilityLimit, words);
    if (state.visibilityCaveInstalled && !revertCavePatch(journal, caves.site(16))) return false;
    for (std::size_t i = 0; i < 16; ++i)
        if (!revertCavePatch(journal, caves.site(i))) return false;
    if (!revertWordPatches(journal, widescreenSphereModelSites(state.limit, words))) return false;
    if (!revertWordPatches(journal, widescreenBlockLimitSites(state.limit, words))) return false;
    if (state.visibilityPatched) {
        const WordPatchSite visibility = widescreenBlockVisibilitySite(state.visibilityLimit, words);
        if (!revertWordPatches(journal, std::span(&visibility, 1))) return false;
    }
    return true;
}

// Puts the limit words in before the jumps to the caves. On a failure the earlier patches stay in
// the journal for the caller to undo.
bool applyCulling(PatchJournal& journal, std::uint16_t limit, std::uint16_t visibilityLimit,
                  const WidescreenRetailWords& words) {
    const WordPatchSite visibility = widescreenBlockVisibilitySite(visibilityLimit, words);
    if (!applyWordPatches(journal, std::span(&visibility, 1))) return false;
    if (!applyWordPatches(journal, widescreenBlockLimitSites(limit, words))) return false;
    if (!applyWordPatches(journal, widescreenSphereModelSites(limit, words))) return false;
    const WidescreenCaveSet caves = buildWidescreenCaves(limit, visibilityLimit, words);
    for (std::size_t i = 0; i < WidescreenCaveSet::kCaveCount; ++i)
        if (!applyCavePatch(journal, caves.site(i))) return false;
    return true;
}

} // namespace

bool applyWidescreenCulling(psx::R3000Cpu& machine, std::uint16_t limit, std::uint16_t visibilityLimit, bool on,
                            const WidescreenRetailWords& words) {
    const WidescreenCullState state = classifyWidescreenCulling(machine, words);
    if (state.kind == WidescreenCullStateKind::Inconsistent) return false;
    // Every change below is journalled: a failure puts the code back as it
    // was, so it is never left between the two states.
    PatchJournal journal(machine);
    // Changing from one limit to another passes through the original code, so applyCulling starts
    // from the game's own words.
    if (state.kind == WidescreenCullStateKind::Patched && !revertCulling(journal, state, words)) return false;
    if (on && limit > 512 && !applyCulling(journal, limit, visibilityLimit, words)) return false;
    journal.commit();
    return true;
}

// For a semi-transparent colour a channel spread of up to 2 counts as grey: 0x808280 passes,
// 0x808380 does not. An opaque colour needs all three channels at 16 or less.
bool isFadeColour(std::uint32_t colour, bool semiTransparent) {
    const std::uint32_t r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
    if (r <= 16 && g <= 16 && b <= 16) return true;
    if (!semiTransparent) return false;
    const std::uint32_t hi = std::max({r, g, b}), lo = std::min({r, g, b});
    return hi - lo <= 2;
}

namespace {

// The x field is 11 bits, signed: 0x7FF reads as -1 and 0x400 as -1024.
std::int32_t vertexX(std::uint32_t word) {
    const std::int32_t x = static_cast<std::int32_t>(word & 0x7FF);
    return x >= 1024 ? x - 2048 : x;
}
bool fitsVertexField(std::int64_t x) { return x >= -1024 && x <= 1023; }
// x as a sign-extended halfword: the low 11 bits carry the field.
std::uint32_t withVertexX(std::uint32_t word, std::int32_t x) {
    return (word & 0xFFFF0000u) | (static_cast<std::uint32_t>(x) & 0xFFFFu);
}

} // namespace

// All checks come before the first write, so a false result leaves the packet as it was. With
// extents -85 and 597, zero offset and origin and a 512-wide display, a black rectangle at x 0
// with width 512 becomes x -85 with width 682.
bool stretchFullWidthFade(std::span<std::uint32_t> packet, std::int32_t drawOffsetX, std::int32_t originX,
                          std::uint32_t displayWidth, WideExtents extents) {
    if (packet.empty() || displayWidth == 0 || extents.left >= 0 || extents.right <= 512) return false;
    // Display x is packet x + drawOffsetX - originX, so the wide edges are carried back with the
    // opposite sign.
    const std::int64_t newLeft = std::int64_t{extents.left} + originX - drawOffsetX;
    const std::int64_t newRight = std::int64_t{extents.right} + originX - drawOffsetX;
    const std::int64_t toDisplay = std::int64_t{drawOffsetX} - originX;
    const std::int64_t width = displayWidth;
    const std::uint32_t command = packet[0] >> 24;
    const bool semiTransparent = (command & 0x02) != 0;

    if (command >= 0x60 && command <= 0x63) {
        if (packet.size() < 3 || !isFadeColour(packet[0], semiTransparent)) return false;
        const std::int64_t left = vertexX(packet[1]) + toDisplay;
        const std::int64_t right = left + (packet[2] & 0xFFFF);
        const std::int64_t newWidth = std::int64_t{extents.right} - extents.left;
        // Two pixels of slack on either side: on a 512-wide display the fade must start at 2 or
        // less and reach at least 510.
        if (left > 2 || right < width - 2) return false;
        if (newWidth < 1 || newWidth > 0xFFFF || !fitsVertexField(newLeft)) return false;
        packet[1] = withVertexX(packet[1], static_cast<std::int32_t>(newLeft));
        packet[2] = (packet[2] & 0xFFFF0000u) | static_cast<std::uint32_t>(newWidth);
        return true;
    }

    const bool flat = command >= 0x28 && command <= 0x2B;
    const bool shaded = command >= 0x38 && command <= 0x3B;
    if (!flat && !shaded) return false;
    // A flat quad is one colour word and four vertices; a shaded one alternates colour and vertex,
    // which puts its vertices at words 1, 3, 5 and 7.
    const std::size_t needed = flat ? 5 : 8;
    if (packet.size() < needed) return false;
    std::array<std::size_t, 4> vertexWords{};
    for (std::size_t i = 0; i < 4; ++i) {
        vertexWords[i] = flat ? 1 + i : 1 + 2 * i;
        if (shaded && !isFadeColour(packet[2 * i], semiTransparent)) return false;
    }
    if (flat && !isFadeColour(packet[0], semiTransparent)) return false;
    std::array<std::int64_t, 4> xs{};
    for (std::size_t i = 0; i < 4; ++i) xs[i] = vertexX(packet[vertexWords[i]]) + toDisplay;
    const std::int64_t smallest = *std::min_element(xs.begin(), xs.end());
    const std::int64_t largest = *std::max_element(xs.begin(), xs.end());
    if (smallest > 2 || largest < width - 2) return false;
    const std::int64_t mid = (smallest + largest) / 2;
    // Two corners must lie right of the middle. Corners at 0, 512, 0, 512 have mid 256 and pass;
    // 0, 512, 512, 512 has three on the right and is refused.
    int rightCount = 0;
    for (std::int64_t x : xs) rightCount += x > mid ? 1 : 0;
    if (rightCount != 2) return false;
    if (!fitsVertexField(newLeft) || !fitsVertexField(newRight)) return false;
    // Sides are chosen from xs, taken before any write. Each corner keeps its place in the packet
    // and snaps to an edge, so slanted sides become upright.
    for (std::size_t i = 0; i < 4; ++i)
        packet[vertexWords[i]] =
            withVertexX(packet[vertexWords[i]], static_cast<std::int32_t>(xs[i] > mid ? newRight : newLeft));
    return true;
}

} // namespace brackenfold::game
