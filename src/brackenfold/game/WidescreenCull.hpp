#pragma once

// Widescreen culling: the game culls blocks, models and spheres against the
// right edge of its 4:3 picture (screen x 512). For a wide picture the limit
// moves to L and the left culling edge moves by L - 512, through five word
// patches and seventeen code caves. Also the presenter's helper that stretches
// full-width fades over the wide picture.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "brackenfold/game/CodePatches.hpp"

namespace brackenfold::psx {
class R3000Cpu;
}

namespace brackenfold::game {

// The game's own words at the culling sites.
struct WidescreenRetailWords {
    std::uint32_t blockLimitA = 0;
    std::uint32_t blockLimitB = 0;
    std::uint32_t sphereLimit = 0;
    std::uint32_t modelLimit = 0;
    std::uint32_t blockVisibilityLimit = 0;
    std::uint32_t checkWord = 0; // never patched; must be in place in either state
    // Cave sites in cave order: block left 0..13, model left, sphere left,
    // block visibility left.
    std::array<std::uint32_t, 17> caveSites{};
};

// Those of the supported executable.
const WidescreenRetailWords& retailWidescreenWords();

inline constexpr std::uint32_t kWidescreenBlockLimitA = 0x800A0E54;
inline constexpr std::uint32_t kWidescreenBlockLimitB = 0x800A0E5C;
inline constexpr std::uint32_t kWidescreenSphereLimit = 0x8009E2D8;
inline constexpr std::uint32_t kWidescreenModelLimit = 0x8009E260;
inline constexpr std::uint32_t kWidescreenBlockVisibilityLimit = 0x8002A198;
inline constexpr std::uint32_t kWidescreenCheckWord = 0x8002ADC8;

// The right edge of the visible area in the game's screen x for a picture of
// width x height (512 for 4:3 or narrower, at most 1022).
std::uint16_t computeWidescreenLimit(std::uint32_t width, std::uint32_t height);
std::uint16_t widescreenLimit(std::uint32_t width, std::uint32_t height);

std::array<WordPatchSite, 2> widescreenBlockLimitSites(std::uint16_t limit,
                                                      const WidescreenRetailWords& words = retailWidescreenWords());
// The sphere site, then the model site.
std::array<WordPatchSite, 2> widescreenSphereModelSites(std::uint16_t limit,
                                                       const WidescreenRetailWords& words = retailWidescreenWords());
WordPatchSite widescreenBlockVisibilitySite(std::uint16_t visibilityLimit,
                                            const WidescreenRetailWords& words = retailWidescreenWords());

// The applied caves for a limit L and a visibility limit V, with their code.
// Positions 0..15 are the caves of the same index; position 16 is cave 24
// (block visibility left). The guard caves 16..23 are not part of any state
// and are not built.
class WidescreenCaveSet {
public:
    static constexpr std::size_t kCaveCount = 17;
    static constexpr std::size_t kMaxCodeWords = 8;

    // The cave at a position, pointing at this set's code (valid while the set lives).
    CavePatchSite site(std::size_t position) const;
    std::uint32_t caveIndex(std::size_t position) const { return position < 16 ? static_cast<std::uint32_t>(position) : 24; }

private:
    friend WidescreenCaveSet buildWidescreenCaves(std::uint16_t, std::uint16_t, const WidescreenRetailWords&);
    struct Entry {
        std::string_view name;
        std::uint32_t site = 0;
        std::uint32_t originalWord = 0;
        std::uint32_t cave = 0;
        std::uint32_t returnAddress = 0;
        std::array<std::uint32_t, kMaxCodeWords> code{};
        std::uint32_t codeCount = 0;
    };
    std::array<Entry, kCaveCount> entries_{};
};

WidescreenCaveSet buildWidescreenCaves(std::uint16_t limit, std::uint16_t visibilityLimit,
                                       const WidescreenRetailWords& words = retailWidescreenWords());

// Running classification over the four limit word sites.
struct WidescreenProbe {
    bool allOriginal = true;
    bool allPatched = true;
    std::uint32_t limit = 0; // fixed by the first patched site
};
void probeWidescreenWordSite(psx::R3000Cpu& machine, const WordPatchSite& site, std::uint16_t prefix,
                             WidescreenProbe& probe);

enum class WidescreenCullStateKind : std::uint8_t { Original, Patched, Inconsistent };
struct WidescreenCullState {
    WidescreenCullStateKind kind = WidescreenCullStateKind::Inconsistent;
    std::uint16_t limit = 512;           // the patched limit u
    std::uint16_t visibilityLimit = 512; // v, or u when the visibility word is original
    bool visibilityPatched = false;
    bool visibilityCaveInstalled = false;
};
WidescreenCullState classifyWidescreenCulling(psx::R3000Cpu& machine,
                                              const WidescreenRetailWords& words = retailWidescreenWords());

// Removes whatever culling patch is in place and, when on and L > 512,
// applies it for L and V. False, with the game's code as it was, when the
// code is in neither state or a patch cannot be placed.
bool applyWidescreenCulling(psx::R3000Cpu& machine, std::uint16_t limit, std::uint16_t visibilityLimit, bool on,
                            const WidescreenRetailWords& words = retailWidescreenWords());

// Near black, or (drawn semi-transparent) a neutral grey.
bool isFadeColour(std::uint32_t colour, bool semiTransparent);

struct WideExtents {
    std::int32_t left = 0;  // 512 - L'
    std::int32_t right = 0; // L'
};

// Widens a full-width fade rectangle or quad (changed in place) to the wide
// extents. drawOffsetX is the packet's drawing offset, originX the origin the
// presenter maps to display x 0.
bool stretchFullWidthFade(std::span<std::uint32_t> packet, std::int32_t drawOffsetX, std::int32_t originX,
                          std::uint32_t displayWidth, WideExtents extents);

} // namespace brackenfold::game
