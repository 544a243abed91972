/*
 * Builds the tables that say which guest address gets which retiming handler, where the guest
 * resumes afterwards and which constant data the handler receives. Rows fall into two groups:
 * plain hook sets, which buildBaseHookList joins according to two switches, and fingerprinted
 * hooks, which also carry the instruction words expected at a given address. The base list does
 * not include the fingerprinted group, so a caller has to fetch it separately. Think routines are
 * described once, in kThinkRows, and split between the two groups by address. Rows hold pointers
 * into constants with static storage, so those constants must outlive each list built here.
 */
#include "brackenfold/game/RetimeHooks.hpp"

#include <algorithm>
#include <array>

#include "brackenfold/disc/RetailIdentity.hpp"

namespace brackenfold::game {

namespace {

namespace rid = disc::retail_identity::words;

// Packs a think routine's displaced instruction, frame size and saved-register loads into one spec
// at compile time. N is deduced from the identity table, so routines that restore different
// numbers of registers share this one function.
template <std::size_t N>
constexpr EpilogueSpec epilogue(const disc::retail_identity::Words<1>& displaced, std::uint32_t frame,
                                const disc::retail_identity::Words<N>& restores) {
    EpilogueSpec spec{displaced.words[0], frame, {0, 0}};
    // Copies at most two loads, the capacity of restoreLoads. With a single load the second slot
    // keeps its 0, which means none; words past the second would be dropped silently.
    for (std::size_t i = 0; i < N && i < 2; ++i) spec.restoreLoads[i] = restores.words[i];
    return spec;
}

// The name is pasted into two identifiers, name_displaced and name_restore, and also becomes the
// row's string, so it must match the identity tables exactly. The guest resumes 8 bytes on, past
// the hooked instruction and the one after it: destructible_think hooks 0x80010718 and resumes at
// 0x80010720.
#define BRACKENFOLD_THINK_ROW(name, pc, frame) \
    ThinkHookSpec { #name, pc, pc + 8, epilogue(rid::name##_displaced, frame, rid::name##_restore) }

// The array size is written by hand. Extra rows fail to compile, but with too few the array would
// end in value-initialized elements, and the loops below would turn those into hooks as well, so
// change the count together with the rows.
constexpr std::array<ThinkHookSpec, 23> kThinkRows = {{
    BRACKENFOLD_THINK_ROW(destructible_think, 0x80010718u, 24),
    BRACKENFOLD_THINK_ROW(generator_think, 0x80011308u, 32),
    BRACKENFOLD_THINK_ROW(enemy_generator_think, 0x800117E0u, 32),
    BRACKENFOLD_THINK_ROW(throwing_generator_think, 0x8001210Cu, 32),
    BRACKENFOLD_THINK_ROW(collectible_think, 0x80012C8Cu, 48),
    BRACKENFOLD_THINK_ROW(explosive_think, 0x80013A50u, 40),
    BRACKENFOLD_THINK_ROW(dynamic_obstacle_think, 0x80014160u, 24),
    BRACKENFOLD_THINK_ROW(blast_think, 0x80016530u, 64),
    BRACKENFOLD_THINK_ROW(trapdoor_think, 0x80017368u, 24),
    BRACKENFOLD_THINK_ROW(pushable_think, 0x80017FB4u, 32),
    BRACKENFOLD_THINK_ROW(door_think, 0x8001AF6Cu, 40),
    BRACKENFOLD_THINK_ROW(conveyor_think, 0x8001C270u, 32),
    BRACKENFOLD_THINK_ROW(kicknroll_think, 0x8001C7C0u, 24),
    BRACKENFOLD_THINK_ROW(knockdown_think, 0x8001DA50u, 56),
    BRACKENFOLD_THINK_ROW(crusher_think, 0x8001F9F8u, 48),
    BRACKENFOLD_THINK_ROW(launcher_think, 0x800201ACu, 48),
    BRACKENFOLD_THINK_ROW(pendulum_think, 0x800252BCu, 112),
    BRACKENFOLD_THINK_ROW(ladder_think, 0x80089FDCu, 24),
    BRACKENFOLD_THINK_ROW(hud_anim_text_overlay, 0x8008F66Cu, 24),
    BRACKENFOLD_THINK_ROW(hud_tally_update, 0x80090AC8u, 40),
    BRACKENFOLD_THINK_ROW(world_effect, 0x8008BA2Cu, 56),
    BRACKENFOLD_THINK_ROW(flying_world_effect, 0x8008C484u, 32),
    BRACKENFOLD_THINK_ROW(untouchable_think, 0x800A6548u, 40),
}};
#undef BRACKENFOLD_THINK_ROW

// The conveyor's collision hold leaves a routine with a 40-byte frame and no
// saved registers; the game's load at the hook is the displaced instruction.
constexpr EpilogueSpec kConveyorCollisionHoldEpilogue{rid::conveyor_collision_hold_displaced.words[0], 40, {0, 0}};

// The stringized name is the key findCodeFingerprint searches by. The entry points at the identity
// table's words without copying them.
#define BRACKENFOLD_CODE_FINGERPRINT(name) \
    CodeFingerprint { #name, rid::name##_code.address, rid::name##_code.words.data(), rid::name##_code.words.size() }

// Each kThinkRows entry below 0x80030000 needs an entry of the same name here, because
// fingerprintedHooks looks it up by that name. The hand-written size has to follow the number of
// entries.
const std::array<CodeFingerprint, 22> kCodeFingerprints = {{
    BRACKENFOLD_CODE_FINGERPRINT(arrow_bob),
    BRACKENFOLD_CODE_FINGERPRINT(stack_timeline),
    BRACKENFOLD_CODE_FINGERPRINT(stack_sound),
    BRACKENFOLD_CODE_FINGERPRINT(platform_move_speed),
    BRACKENFOLD_CODE_FINGERPRINT(platform_think),
    BRACKENFOLD_CODE_FINGERPRINT(pushable_think),
    BRACKENFOLD_CODE_FINGERPRINT(door_think),
    BRACKENFOLD_CODE_FINGERPRINT(conveyor_think),
    BRACKENFOLD_CODE_FINGERPRINT(kicknroll_think),
    BRACKENFOLD_CODE_FINGERPRINT(knockdown_think),
    BRACKENFOLD_CODE_FINGERPRINT(crusher_think),
    BRACKENFOLD_CODE_FINGERPRINT(launcher_think),
    BRACKENFOLD_CODE_FINGERPRINT(pendulum_think),
    BRACKENFOLD_CODE_FINGERPRINT(destructible_think),
    BRACKENFOLD_CODE_FINGERPRINT(generator_think),
    BRACKENFOLD_CODE_FINGERPRINT(enemy_generator_think),
    BRACKENFOLD_CODE_FINGERPRINT(throwing_generator_think),
    BRACKENFOLD_CODE_FINGERPRINT(collectible_think),
    BRACKENFOLD_CODE_FINGERPRINT(explosive_think),
    BRACKENFOLD_CODE_FINGERPRINT(dynamic_obstacle_think),
    BRACKENFOLD_CODE_FINGERPRINT(blast_think),
    BRACKENFOLD_CODE_FINGERPRINT(trapdoor_think),
}};
#undef BRACKENFOLD_CODE_FINGERPRINT

// Row data, read by the handlers as 32-bit words.
constexpr std::uint32_t kAnimationEffectsStep = 0x80057D18;
constexpr std::uint32_t kHudDisplay = 0x8003F67C;
// The game_clock row hooks this same address, so photo_time_step and game_clock concern the same
// routine and must agree if it moves.
constexpr std::uint32_t kTimeStep = 0x80044A40;
constexpr std::uint32_t kScoreStep = 0x8004CF84;
constexpr std::uint32_t kWorldStep = 0x80055D10;
constexpr std::uint32_t kVramAnimation = 0x8003BB90;
constexpr std::uint32_t kGameplayEffects = 0x8004C854;
constexpr std::uint32_t kSceneAnimation = 0x8002B368;
constexpr std::uint32_t kObstacleCollision = 0x800A96EC;
constexpr std::uint32_t kMenuColourPulse = 0x8005CC44;
constexpr std::uint32_t kCbvEffectUvAnimation = 0x80098BE0;
constexpr std::uint32_t kPassengerCarry = 0x800624C4;
constexpr std::uint32_t kTtliveSkip = 0x8008EF34;
constexpr std::uint32_t kNavigateWorldSkip = 0x80076C6C;
constexpr std::uint32_t kPlatformBob = 0x80023190;
// MIPS register numbers: v1 is register 3 and a0 is register 4. They tell the shared scaling
// handler which register a row works on.
constexpr std::uint32_t kRegisterV1 = 3;
constexpr std::uint32_t kRegisterA0 = 4;
constexpr std::uint32_t kOffset12 = 12;
constexpr std::uint32_t kOffset20 = 20;
// 148 is 0x94, the number in the names of the two platform_counter_94 rows that use it.
constexpr std::uint32_t kOffset148 = 148;
constexpr UndoIncrementSpec kSelkaRetarget{-1, 0x8001C3DC};

// Builds a plain hook row. The handler's data is kept as a pointer, so pass the address of a
// static constant, not of a local.
constexpr GuestHook row(std::string_view name, std::uint32_t pc, HookHandler handler, const void* data = nullptr,
                        std::uint32_t resumePc = 0) {
    // A resumePc of 0 selects the default of pc + 8: gravity_at_use at 0x80062134 resumes at
    // 0x8006213C. Rows that must continue elsewhere pass their own address, as arrow_bob does to
    // resume only 4 bytes on.
    return GuestHook{name, pc, resumePc != 0 ? resumePc : pc + 8, handler, data};
}

// The data word of each row is the address of the routine that its handler calls or skips.
const GuestHook kPhotoModeHooks[] = {
    row("photo_animation_effects_step", 0x8002B33C, hookCallUnlessFrozen, &kAnimationEffectsStep),
    row("photo_hud_display", 0x8003F664, hookCallUnlessHudHidden, &kHudDisplay),
    row("photo_time_step", 0x80044938, hookCallUnlessFrozen, &kTimeStep),
    row("photo_score_step", 0x8004CC44, hookCallUnlessFrozen, &kScoreStep),
    row("photo_world_step", 0x8005412C, hookCallUnlessFrozen, &kWorldStep),
};

const GuestHook kMotionRetimeHooks[] = {
    row("gravity_at_use", 0x80062134, hookGravityAtUse),
    row("dynamic_thing_position_step", 0x800622BC, hookDynamicThingPositionStep),
    row("running_player_velocity_y_store", 0x80062340, hookRunningPlayerVelocityStore),
    row("humanoid_turn_rate_negative", 0x80064F10, hookHumanoidTurnRate),
    row("humanoid_turn_rate_positive", 0x80064F38, hookHumanoidTurnRate),
    row("obstacle_overlap_gate", 0x8007B7E0, hookObstacleOverlapGate),
};

const GuestHook kClockRetimeHooks[] = {
    row("menu_frame_decision", 0x80029DC0, hookMenuFrameDecision),
    row("vram_animation", 0x8002AD90, hookCallOnTick, &kVramAnimation),
    row("gameplay_effects", 0x8002B3E0, hookCallOnTick, &kGameplayEffects),
    row("scene_animation", 0x8002B6D0, hookCallOnTick, &kSceneAnimation),
    row("pole_swing_timeline", 0x80033078, hookPoleSwingTimeline),
    row("fullscreen_fade", 0x8002C9C0, hookFullscreenFade),
    row("game_clock", 0x80044A40, hookGameClock),
    row("obstacle_collision_pass", 0x80055D80, hookObstacleCollisionPass, &kObstacleCollision),
    row("menu_colour_pulse", 0x8005CD1C, hookCallOnTick, &kMenuColourPulse),
    row("cbv_effect_uv_animation", 0x8008CFAC, hookCallOnTick, &kCbvEffectUvAnimation),
};

// The ledge row replaces a longer stretch than usual: it resumes at 0x80033568, 16 bytes or four
// instructions after its hook.
const GuestHook kLadderLedgeHooks[] = {
    row("ledge_latch_velocity_reset", 0x80033558, hookLedgeLatchVelocityReset, nullptr, 0x80033568),
    row("ladder_climb_up", 0x80069F08, hookLadderClimbUp),
    row("ladder_slide_down", 0x80069FC8, hookLadderSlideDown),
    row("descending_platform_passenger_hold", 0x8007C2C0, hookPassengerHold, &kPassengerCarry),
};

std::vector<GuestHook> sortedHooks(std::vector<GuestHook> hooks) {
    // Works on the by-value parameter, so callers can hand in a temporary list and no shared table
    // is reordered.
    sortGuestHookRecords(hooks);
    return hooks;
}

} // namespace

// Returns the whole table, including the rows that are installed through the fingerprinted list.
std::span<const ThinkHookSpec> thinkHookSpecs() { return kThinkRows; }

std::span<const CodeFingerprint> buildCodeFingerprints() { return kCodeFingerprints; }

CodeFingerprint findCodeFingerprint(std::string_view name) {
    for (const CodeFingerprint& fingerprint : kCodeFingerprints)
        if (fingerprint.name == name) return fingerprint;
    // An unknown name yields address 0, a null word pointer and a count of 0, so test wordCount
    // before reading the words.
    return CodeFingerprint{name, 0, nullptr, 0};
}

std::span<const GuestHook> photoModeHooks() { return kPhotoModeHooks; }
std::span<const GuestHook> motionRetimeHooks() { return kMotionRetimeHooks; }
std::span<const GuestHook> clockRetimeHooks() { return kClockRetimeHooks; }
std::span<const GuestHook> ladderLedgeHooks() { return kLadderLedgeHooks; }

std::span<const GuestHook> thinkTickHooks() {
    // Built once, on the first call, and kept for the life of the program, so the returned span
    // stays valid.
    static const std::vector<GuestHook> hooks = [] {
        std::vector<GuestHook> list;
        // Takes only the rows at or above 0x80030000; fingerprintedHooks takes the rest with the
        // same limit, so each row lands in exactly one list. The loop must bind by reference,
        // because the hook keeps &spec.epilogue and a copied spec would leave that pointer
        // dangling.
        for (const ThinkHookSpec& spec : kThinkRows)
            if (spec.pc >= 0x80030000u) list.push_back(row(spec.name, spec.pc, hookThinkOnTick, &spec.epilogue, spec.resumePc));
        return sortedHooks(std::move(list));
    }();
    return hooks;
}

std::span<const GuestHook> timerRetimeHooks() {
    static const std::vector<GuestHook> hooks = sortedHooks({
        row("player_collapse_timer", 0x80032EE0, hookRetimedStore),
        row("player_pole_swing_timer", 0x800331B4, hookRetimedStore),
        row("player_slope_slide_timer", 0x800338B8, hookRetimedStore),
        row("humanoid_collapse_timer", 0x80068EDC, hookRetimedStore),
        row("humanoid_got_hit_free_form_timer", 0x8006C3FC, hookRetimedStore),
        row("humanoid_back_grab_timer", 0x800683D4, hookRetimedStore),
        row("humanoid_pause_timer", 0x800672D8, hookRetimedStore),
        row("behaviour_backoff_timer", 0x80075924, hookRetimedStore),
        row("behaviour_backout_timer", 0x80075B2C, hookRetimedStore),
        row("behaviour_complex_attack_index", 0x80074A50, hookRetimedStore),
        row("behaviour_navigate_enemies_timer", 0x80076CB8, hookRetimedStore),
        row("hud_ttlive_countdown", 0x8008EF1C, hookBranchOnTick, &kTtliveSkip),
        row("behaviour_navigate_world_hold", 0x800768B0, hookBranchOnTick, &kNavigateWorldSkip),
    });
    return hooks;
}

std::span<const FingerprintedHook> fingerprintedHooks() {
    static const std::vector<FingerprintedHook> hooks = [] {
        std::vector<FingerprintedHook> list;
        // Rows fingerprinted by the game's own words around the hook.
        auto own = [&](const GuestHook& hook, const auto& words) {
            // The entry keeps a pointer to the words, so the lambda takes them by reference; a
            // by-value parameter would be gone after the call. Its type is auto because the word
            // tables differ in length.
            list.push_back(FingerprintedHook{hook, words.address, words.words.data(), words.words.size()});
        };
        own(row("title_frame_decision", 0x80011938, hookTitleFrameDecision), rid::title_frame_decision);
        own(row("morvo_stomp_counter", 0x8001ADD4, hookRetimedStore), rid::morvo_stomp_counter);
        own(row("boss_collapse_timer", 0x8001A9B8, hookRetimedStore), rid::boss_collapse_timer);
        own(row("selka_missile_counter", 0x8001C294, hookRetimedStore), rid::selka_missile_counter);
        // The store address in kSelkaRetarget is this hook's address plus 4, 0x8001C3DC, so both
        // must change together. The resume address is explicit because the guest continues far
        // beyond pc + 8, at 0x8001C6E8.
        own(row("selka_retarget_counter", 0x8001C3D8, hookUndoIncrementOffTick, &kSelkaRetarget, 0x8001C6E8),
            rid::selka_retarget_counter);
        own(row("morvo_dms_timer", 0x8001CD3C, hookRetimedStore), rid::morvo_dms_timer);
        own(row("morvo_dms_charge_timer", 0x8001D20C, hookRetimedStore), rid::morvo_dms_charge_timer);
        own(row("ivro_dms_recovery_timer", 0x8001D948, hookRetimedStore), rid::ivro_dms_recovery_timer);
        own(row("ivro_dms_attack_timer", 0x8001DAD0, hookRetimedStore), rid::ivro_dms_attack_timer);
        own(row("henchman_engage_delay", 0x8001EA94, hookRetimedStore), rid::henchman_engage_delay);
        own(row("counter_attack_hit_frames", 0x8001EE38, hookRetimedStore), rid::counter_attack_hit_frames);
        own(row("pushable_collision_hold", 0x80018EFC, hookPushableCollisionHold), rid::pushable_collision_hold);

        // Rows fingerprinted by the first instructions of their routine.
        auto coded = [&](const GuestHook& hook, std::string_view fingerprintName) {
            // Several hooks may share one routine's fingerprint, so the name is passed apart from
            // the hook's own. It must exist in kCodeFingerprints, or the row is added with no
            // words to compare.
            const CodeFingerprint fp = findCodeFingerprint(fingerprintName);
            list.push_back(FingerprintedHook{hook, fp.address, fp.expectedWords, fp.wordCount});
        };
        coded(row("arrow_bob", 0x8001BDAC, hookArrowBob, nullptr, 0x8001BDB0), "arrow_bob");
        coded(row("stack_timeline", 0x8001EE44, hookStackTimeline), "stack_timeline");
        coded(row("stack_sound", 0x8001EEBC, hookStackSound), "stack_sound");
        coded(row("platform_move_speed", 0x800227D0, hookPlatformMoveSpeed), "platform_move_speed");
        // Uses the think handler with its own epilogue, since the frame to release here is 40
        // bytes while conveyor_think's row has 32.
        coded(row("conveyor_collision_hold", 0x8001C2DC, hookThinkOnTick, &kConveyorCollisionHoldEpilogue),
              "conveyor_think");
        // Here the row name doubles as the fingerprint name. The limit must stay the exact
        // complement of the one in thinkTickHooks.
        for (const ThinkHookSpec& spec : kThinkRows)
            if (spec.pc < 0x80030000u)
                coded(row(spec.name, spec.pc, hookThinkOnTick, &spec.epilogue, spec.resumePc), spec.name);
        // The platform rows from here on hook various points that all rely on the platform_think
        // fingerprint; that routine has no row in kThinkRows.
        coded(row("platform_teeter_mass_x", 0x80022DFC, hookScaleByMultiplier, &kRegisterV1), "platform_think");
        coded(row("platform_teeter_mass_z", 0x80022E88, hookScaleByMultiplier, &kRegisterA0), "platform_think");
        coded(row("platform_teeter_angvel_x", 0x80022F48, hookDivideByMultiplier, &kOffset12), "platform_think");
        coded(row("platform_teeter_angvel_z", 0x80022FA4, hookDivideByMultiplier, &kOffset20), "platform_think");
        coded(row("platform_teeter_damping", 0x80022FFC, hookTeeterDamping), "platform_think");
        coded(row("platform_fall_step", 0x80021BDC, hookPlatformFallStep), "platform_think");
        coded(row("platform_fall_accel", 0x80021C08, hookPlatformFallAccel), "platform_think");
        coded(row("platform_counter_94_restart", 0x80021A94, hookDecrementOnTick, &kOffset148), "platform_think");
        coded(row("platform_counter_94_idle", 0x80021D38, hookDecrementOnTick, &kOffset148), "platform_think");
        coded(row("platform_counter_98", 0x80021AA8, hookPlatformCounter98), "platform_think");
        coded(row("platform_bob", 0x80021DA8, hookCallOnTick, &kPlatformBob), "platform_think");
        coded(row("platform_bob_path_y", 0x80022814, hookPlatformBobPathY), "platform_think");
        coded(row("platform_snapshot", 0x80021D74, hookPlatformSnapshot, nullptr, 0x80021D80), "platform_think");
        // Rows were added by kind, not by address, so they are put in ascending pc order before
        // the list is published.
        std::sort(list.begin(), list.end(),
                  [](const FingerprintedHook& a, const FingerprintedHook& b) { return a.hook.pc < b.hook.pc; });
        return list;
    }();
    return hooks;
}

std::vector<GuestHook> buildBaseHookList(bool retimeMotion, bool retimeClock) {
    std::vector<GuestHook> hooks;
    // The photo mode rows go in whatever the two switches say.
    appendHooks(hooks, photoModeHooks());
    if (retimeMotion) appendHooks(hooks, motionRetimeHooks());
    // These four sets go in together: the clock set holds the handlers that count frames and set
    // the tick flag, and the think and timer rows depend on tick frames.
    if (retimeClock) {
        appendHooks(hooks, clockRetimeHooks());
        appendHooks(hooks, ladderLedgeHooks());
        appendHooks(hooks, thinkTickHooks());
        appendHooks(hooks, timerRetimeHooks());
    }
    // The sets interleave, for example photo_time_step at 0x80044938 falls between two clock rows,
    // so the joined list is sorted again as a whole.
    sortGuestHookRecords(hooks);
    return hooks;
}

} // namespace brackenfold::game
