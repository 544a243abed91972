# The sample's game logic at the retail game's fixed addresses: the object
# think routines, timers, the per-frame calls and the game clock, platform,
# stack, fade and arrow routines, and the screen-cull tests. They keep the
# retail routines' shapes (frame sizes, saved registers, the order of the
# instructions around each hooked one), so the host's 60 Hz retiming and its
# widescreen culling patch the sample exactly as they patch the retail game.
#
# Every routine takes its object in a0 (see RetimeWorld in retail.h), returns
# with `jr ra` and preserves s0..s8, sp and gp. The level runs each of them
# once a game frame (sample/main.c, retimeFrame and screenCull), except the
# title's and the front end's frame routines and the small helpers behind
# some routines: a frame has one frame decision, the game clock's.
    .set noreorder
    .set nomacro

# ROUTINE name, entry: a global routine in a section of its own at the fixed
# address `entry`. FUNCTION name: one that follows the routine before it.
    .macro FUNCTION name
    .globl \name
    .type \name, @function
\name:
    .endm

    .macro ROUTINE name, entry
    .section .retail.\entry, "ax"
    FUNCTION \name
    .endm

# COUNTDOWN_STEP: v0 = a countdown; steps it once into the object's word 0
# (a0). When it runs out it restarts from word 1 and word 2 counts the
# restarts. Returns 0.
    .macro COUNTDOWN_STEP
    addiu   $v0, $v0, -1
    bgtz    $v0, 1f
    sw      $v0, 0($a0)
    lw      $v1, 4($a0)
    lw      $t0, 8($a0)
    sw      $v1, 0($a0)
    addiu   $t0, $t0, 1
    sw      $t0, 8($a0)
1:  jr      $ra
    addu    $v0, $zero, $zero
    .endm

# COUNT offset: adds one to the word at a0 + offset and returns.
    .macro COUNT offset
    lw      $v0, \offset($a0)
    nop
    addiu   $v0, $v0, 1
    jr      $ra
    sw      $v0, \offset($a0)
    .endm

# CALLER name, entry, routine: calls routine with the caller's a0; the call
# sits two instructions in.
    .macro CALLER name, entry, routine
    ROUTINE \name, \entry
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    jal     \routine
    nop
    lw      $ra, 20($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 24
    .endm

# TESTED_COUNTDOWN: the head of a countdown that tests the count before
# stepping it. v1 = 0; while word 0 (a0) is above zero the branch goes on to
# the routine's label 1 with v0 = word 0 less one, otherwise the code after
# the macro follows with v0 = word 1 (the restart).
    .macro TESTED_COUNTDOWN
    lw      $v0, 0($a0)
    addu    $v1, $zero, $zero
    bgtz    $v0, 1f
    addiu   $v0, $v0, -1
    lw      $v0, 4($a0)
    .endm

# --- Think routines ------------------------------------------------------------
# THINK name, entry, register, frame: counts once in the object's first word.
# The saved register takes a copy of the object (the word the retiming hook
# stands in for) and is reloaded in the epilogue. The count is read right
# behind the copy, so a hook one word later would skip the read and store a
# count of 1; the routine returns 0, so no count is left in v0 for the next.
# Behind each routine a small one that clears its counter.
    .macro THINK name, entry, reg, frame
    ROUTINE \name, \entry
    addiu   $sp, $sp, -\frame
    sw      \reg, \frame-8($sp)
    addu    \reg, $a0, $zero
    lw      $v0, 0($a0)
    sw      $ra, \frame-4($sp)
    addiu   $v0, $v0, 1
    sw      $v0, 0(\reg)
    lw      $ra, \frame-4($sp)
    lw      \reg, \frame-8($sp)
    addu    $v0, $zero, $zero
    jr      $ra
    addiu   $sp, $sp, \frame
    FUNCTION \name\()Reset
    jr      $ra
    sw      $zero, 0($a0)
    .endm

THINK DestructibleThink,      80010710, $s0, 24
THINK GeneratorThink,         80011300, $s0, 32
THINK EnemyGeneratorThink,    800117D8, $s1, 32
THINK ThrowingGeneratorThink, 80012104, $s1, 32
THINK CollectibleThink,       80012C84, $s1, 48
THINK ExplosiveThink,         80013A48, $s0, 40
THINK DynamicObstacleThink,   80014158, $s0, 24
THINK BlastThink,             80016528, $s0, 64
THINK TrapdoorThink,          80017360, $s0, 24
THINK PushableThink,          80017FAC, $s0, 32
THINK KicknrollThink,         8001C7B8, $s0, 24
THINK KnockdownThink,         8001DA48, $s0, 56
THINK CrusherThink,           8001F9F0, $s1, 48
THINK LauncherThink,          800201A4, $s1, 48
THINK PendulumThink,          800252B4, $s3, 112
THINK LadderThink,            80089FD4, $s0, 24
THINK HudAnimTextOverlay,     8008F664, $s0, 24
THINK HudTallyUpdate,         80090AC0, $s2, 40
THINK WorldEffect,            8008BA24, $s1, 56
THINK FlyingWorldEffect,      8008C47C, $s0, 32
THINK UntouchableThink,       800A6540, $s0, 40
# The front end's frame routine has the same shape (a0 = its page counter).
THINK MenuFrame,              80029DB8, $s0, 24

# The door loads its counter right after the copy; one step a frame.
    ROUTINE DoorThink, 8001AF5C
    addiu   $sp, $sp, -40
    sw      $s0, 32($sp)
    sw      $ra, 36($sp)
    addu    $s0, $a0, $zero
    lw      $v0, 0($s0)             # 0x8001AF6C: the door's counter
    addiu   $v1, $zero, 1           # the step (the load is still in flight)
    addu    $v0, $v0, $v1
    sw      $v0, 0($s0)
    lw      $ra, 36($sp)
    addu    $v0, $zero, $zero       # the door never asks to be removed
    lw      $s0, 32($sp)            # 0x8001AF84
    jr      $ra
    addiu   $sp, $sp, 40

# --- The conveyor and Selka's counters ----------------------------------------
    ROUTINE ConveyorThink, 8001C260     # a0 = conveyor, a1 = its next belt position
    addiu   $sp, $sp, -32
    sw      $s0, 16($sp)
    sw      $s1, 20($sp)
    sw      $ra, 24($sp)
    addu    $s0, $a0, $zero         # 0x8001C270
    addu    $s1, $a1, $zero
    sw      $s1, 4($s0)             # 0x8001C278: the belt moves on
    lw      $ra, 24($sp)
    lw      $s0, 16($sp)            # 0x8001C280
    lw      $s1, 20($sp)
    jr      $ra
    addiu   $sp, $sp, 32

# a0 = Selka, a1 = the missiles still to fire (word 0, read by the caller);
# one fewer each step, then a new volley of word 1's size; word 2 counts volleys.
    FUNCTION SelkaMissileCounter        # 0x8001C290
    addu    $v0, $a1, $zero
    COUNTDOWN_STEP                      # the step at 0x8001C294

# a0 = an object held on the conveyor; counts the frames it is held in word 2.
    .org    0x8001C2D0 - 0x8001C260
    FUNCTION ConveyorCollisionHold
    addiu   $sp, $sp, -40
    sw      $ra, 36($sp)
    addu    $v1, $zero, $zero
    lw      $v0, 8($a0)             # 0x8001C2DC: the hold count
    addiu   $v1, $zero, 1
    addu    $v0, $v0, $v1
    sw      $v0, 8($a0)
    lw      $ra, 36($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 40

# a0 = Selka; counts her retargets in word 2, then leaves through the shared
# tail of her think code.
    .org    0x8001C3CC - 0x8001C260
    FUNCTION SelkaRetargetCounter
    lw      $v0, 8($a0)
    addu    $v1, $a0, $zero
    addiu   $v0, $v0, 1
    j       SelkaThinkTail          # 0x8001C3D8
    sw      $v0, 8($a0)
    FUNCTION SelkaAimReset              # a0 = Selka; v0 = her next retarget's number
    sw      $zero, 12($a0)
    sw      $zero, 16($a0)
    addiu   $v0, $zero, 1
    sw      $v0, 20($a0)
    lw      $v0, 8($a0)
    jr      $ra
    addiu   $v0, $v0, 1
    .org    0x8001C6E8 - 0x8001C260
SelkaThinkTail:
    jr      $ra
    addu    $v0, $zero, $zero

# --- Timers --------------------------------------------------------------------
# TIMER name, entry, pre: a countdown in the object's word 0 (a0), one step a
# call; when it runs out it restarts from word 1 and word 2 counts the
# restarts. `pre` more instructions stand before the step (routines whose
# step sits further in).
    .macro TIMER name, entry, pre=0
    ROUTINE \name, \entry
    lw      $v0, 0($a0)
    .rept \pre + 1
    addu    $v1, $zero, $zero
    .endr
    COUNTDOWN_STEP
    .endm

TIMER PlayerCollapseTimer,           80032ED8
TIMER PlayerPoleSwingTimer,          800331AC
TIMER PlayerSlopeSlideTimer,         800338B0
TIMER HumanoidCollapseTimer,         80068ED4
TIMER HumanoidGotHitTimer,           8006C3F4
TIMER HumanoidBackGrabTimer,         800683CC
TIMER HumanoidPauseTimer,            800672D0
TIMER BehaviourBackoffTimer,         8007591C
TIMER BehaviourBackoutTimer,         80075B24
TIMER BehaviourComplexAttackIndex,   80074A48
TIMER BehaviourNavigateEnemiesTimer, 80076CB0
TIMER MorvoStompCounter,             8001ADCC
TIMER BossCollapseTimer,             8001A9B0
TIMER MorvoDmsTimer,                 8001CD34
TIMER MorvoDmsChargeTimer,           8001D204
TIMER IvroDmsRecoveryTimer,          8001D93C, 1
TIMER IvroDmsAttackTimer,            8001DAC8
TIMER HenchmanEngageDelay,           8001EA74, 6

# COUNTED_EXIT: the routine's way out, which counts its passes in word 3
# from its first instruction on (a path that came in one word later would
# count from v1, which is 0 or 1 there).
    .macro COUNTED_EXIT
    lw      $v1, 12($a0)
    nop
    addiu   $v1, $v1, 1
    jr      $ra
    sw      $v1, 12($a0)
    .endm

# Countdowns that test the count before stepping it: the branch skips the
# restart while time is left; word 2 notes a restart, word 3 counts passes.
    ROUTINE HudTtliveCountdown, 8008EF14
    TESTED_COUNTDOWN                    # the branch at 0x8008EF1C
    addiu   $v1, $zero, 1
    sw      $v1, 8($a0)
1:  sw      $v0, 0($a0)             # 0x8008EF30
    COUNTED_EXIT                        # 0x8008EF34

    ROUTINE BehaviourNavigateWorldHold, 800768A8
    TESTED_COUNTDOWN                    # the branch at 0x800768B0
    addiu   $v1, $zero, 1
    b       1f
    sw      $v1, 8($a0)
    .org    0x80076C68 - 0x800768A8
1:  sw      $v0, 0($a0)             # 0x80076C68
    COUNTED_EXIT                        # 0x80076C6C

# --- Title, pushable, arrow, stack ---------------------------------------------
# The title screen's frame routine (a0 = the title; its frame count at +52).
    ROUTINE TitleFrame, 8001192C
    addiu   $sp, $sp, -24
    sw      $s0, 16($sp)
    addu    $s0, $a0, $zero
    addiu   $a0, $s0, 52            # 0x80011938
    sw      $ra, 20($sp)
    jal     TitleFrameCount
    addu    $v0, $zero, $zero
    lw      $ra, 20($sp)
    lw      $s0, 16($sp)
    jr      $ra
    addiu   $sp, $sp, 24
TitleFrameCount:                    # 0x80011958
    COUNT   0

# a0 = a pushable block: +160 held by the player, +164 hold time, +172 free
# frames, +368 flags.
    ROUTINE PushableCollisionHold, 80018EE8
    addiu   $sp, $sp, -24
    sw      $s1, 16($sp)
    lw      $v1, 160($a0)
    sw      $s2, 20($sp)
    addu    $s1, $a0, $zero
    bne     $v1, $zero, PushableHoldDone # 0x80018EFC
    addu    $s2, $a0, $zero
    lw      $v0, 172($s1)           # free: count the frame
    addiu   $t0, $zero, 1
    addu    $v0, $v0, $t0
    b       PushableHoldDone
    sw      $v0, 172($s1)
    .org    0x80019178 - 0x80018EE8
PushableHoldDone:
    lw      $s2, 20($sp)
    lw      $s1, 16($sp)
    jr      $ra
    addiu   $sp, $sp, 24

# a0 = an arrow: +0 its bob phase, +4 1 while it bobs up.
    ROUTINE ArrowBob, 8001BDA4
    lw      $v0, 0($a0)
    addiu   $v1, $zero, 1
    addiu   $v0, $v0, 1             # 0x8001BDAC: the bob step
    sw      $v0, 0($a0)
    andi    $v0, $v0, 31
    sltiu   $v0, $v0, 16
    jr      $ra
    sw      $v0, 4($a0)

# a0 = a stack of crates: +136 its timeline step, +140 hit frames, +144 its
# timeline, +156 the sound of a step, +160 sounds played.
    ROUTINE StackTimeline, 8001EE28
    addiu   $sp, $sp, -24
    sw      $s1, 16($sp)
    lw      $v0, 140($a0)
    addu    $s1, $a0, $zero
    addiu   $v0, $v0, 1             # 0x8001EE38: counter_attack_hit_frames
    sw      $v0, 140($a0)
    sw      $ra, 20($sp)
    lw      $a0, 136($s1)           # 0x8001EE44: the step
    lw      $v1, 144($s1)
    addu    $v0, $zero, $zero
    addu    $v1, $v1, $a0
    sw      $v1, 144($s1)
    lw      $ra, 20($sp)
    lw      $s1, 16($sp)
    jr      $ra
    addiu   $sp, $sp, 24

    ROUTINE StackSound, 8001EEA4
    addiu   $sp, $sp, -24
    sw      $s1, 16($sp)
    sw      $ra, 20($sp)
    addu    $s1, $a0, $zero
    lw      $v0, 160($s1)
    addu    $v1, $zero, $zero
    lw      $a0, 156($s1)           # 0x8001EEBC: the sound of this step
    addiu   $t0, $zero, 1
    beq     $a0, $zero, 1f          # 0x8001EEC4: no sound, nothing played
    addu    $v1, $a0, $zero
    addu    $v0, $v0, $t0
    sw      $v0, 160($s1)
1:  lw      $ra, 20($sp)
    lw      $s1, 16($sp)
    jr      $ra
    addiu   $sp, $sp, 24

# --- Platforms -------------------------------------------------------------------
# a0 = a platform: +24 its tilt speed, +184 its speed, +188 its position,
# +192 1 between steps, +196 think calls.
    ROUTINE PlatformThink, 80021918
    addiu   $sp, $sp, -24
    sw      $s0, 16($sp)
    sw      $ra, 20($sp)
    jal     PlatformMove
    addu    $s0, $a0, $zero
    jal     PlatformTeeterDamping
    addu    $a0, $s0, $zero
    lw      $v0, 196($s0)
    lw      $ra, 20($sp)
    addiu   $v0, $v0, 1
    sw      $v0, 196($s0)
    lw      $s0, 16($sp)
    jr      $ra
    addiu   $sp, $sp, 24

    ROUTINE PlatformMove, 800227C0
    addiu   $sp, $sp, -8
    sw      $s1, 0($sp)
    addu    $s1, $a0, $zero
    lw      $v0, 188($a0)           # the position
    lw      $a1, 184($s1)           # 0x800227D0: the speed
    addu    $v1, $zero, $zero
    addu    $v0, $v0, $a1
    sw      $v0, 188($s1)
    sw      $v1, 192($s1)
    lw      $s1, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 8
    FUNCTION PlatformPosition
    jr      $ra
    lw      $v0, 188($a0)

    ROUTINE PlatformTeeterDamping, 80022FF4
    lw      $v0, 24($a0)            # the tilt speed
    addu    $t0, $zero, $zero
    addiu   $v1, $zero, 4587        # 0x80022FFC: the damping, 4.12
    sra     $t0, $v0, 31
    mult    $v0, $v1
    mflo    $v0
    sra     $v0, $v0, 12
    jr      $ra
    sw      $v0, 24($a0)

# --- The game clock and the per-frame calls -------------------------------------
# GameTimeStep(clock): the clock routine, which advances word 28 once a step;
# its call at 0x80044938.
CALLER GameTimeStep, 80044930, GameClock

    ROUTINE GameClock, 80044A40
    lw      $v0, 28($a0)            # 0x80044A40
    addu    $v1, $zero, $zero
    nop
    addiu   $v0, $v0, 1
    sw      $v0, 28($a0)
    jr      $ra
    nop

# COUNTER name, entry, offset: counts its calls in the word at a0 + offset.
    .macro COUNTER name, entry, offset
    ROUTINE \name, \entry
    COUNT   \offset
    .endm

# a0 = RetimeWorld.calls: one counter a routine.
CALLER  VramAnimationStep,    8002AD88, VramAnimation
COUNTER VramAnimation,        8003BB90, 0
CALLER  AnimationEffectsStep, 8002B334, AnimationEffects
COUNTER AnimationEffects,     80057D18, 4
CALLER  GameplayEffectsStep,  8002B3D8, GameplayEffects
COUNTER GameplayEffects,      8004C854, 8
CALLER  SceneAnimationStep,   8002B6C8, SceneAnimation
COUNTER SceneAnimation,       8002B368, 12
CALLER  HudDisplayStep,       8003F65C, HudDisplay
# HudDisplay, 0x8003F67C: sample/view.c (it queues the HUD).
CALLER  ScoreStep,            8004CC3C, ScoreUpdate
COUNTER ScoreUpdate,          8004CF84, 20
CALLER  WorldStep,            80054124, WorldUpdate
COUNTER WorldUpdate,          80055D10, 24
CALLER  MenuColourPulseStep,  8005CD14, MenuColourPulse
COUNTER MenuColourPulse,      8005CC44, 28
CALLER  CbvEffectStep,        8008CFA4, CbvEffectUvAnimation
COUNTER CbvEffectUvAnimation, 80098BE0, 32

# FullscreenFade(fade): +0 the step (a byte), +4 1 while fading (a byte),
# +8 the level. The game reaches the two bytes through gp.
    ROUTINE FullscreenFade, 8002C9B0
    addiu   $sp, $sp, -8
    sw      $gp, 0($sp)
    addiu   $gp, $a0, -3388
    addu    $a0, $zero, $zero
    lbu     $v0, 3392($gp)          # 0x8002C9C0: fading?
    lbu     $v1, 3388($gp)          # the step
    lw      $t0, 3396($gp)          # the level
    beq     $v0, $zero, 1f
    nop
    addu    $t0, $t0, $v1
    sw      $t0, 3396($gp)
1:  lw      $gp, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 8

# --- Screen culling ------------------------------------------------------------------
# The game's screen x runs from 0 to 512 (the right edge). A screen position is
# packed as y << 16 | x (16 bits each).

# BlockVisible(x): 1 when a block at screen x lies inside the screen.
    ROUTINE BlockVisible, 8002A18C
    addu    $v0, $a0, $zero
    addu    $t0, $zero, $zero
    sra     $v1, $v0, 31            # 0x8002A194: left of the screen
    ori     $a0, $zero, 0x200       # 0x8002A198: the right edge
    bne     $v1, $zero, 1f
    nop
    slt     $t0, $v0, $a0
1:  jr      $ra
    addu    $v0, $t0, $zero

# ScreenCullClear(count): a new cull pass.
    ROUTINE ScreenCullClear, 8002ADC8
    jr      $ra
    sw      $zero, 0($a0)

# ModelCulled(position): 1 when a model lies off the screen (above, left or
# right of it).
    ROUTINE ModelCulled, 8009E240
    lui     $t9, 0x8000
    ori     $t9, $t9, 0x8000
    and     $v0, $a0, $t9           # 0x8009E248: y or x negative
    nop
    bne     $v0, $zero, 1f
    addiu   $v0, $zero, 1
    sll     $t0, $a0, 16
    sra     $t0, $t0, 16
    ori     $v1, $zero, 0x200       # 0x8009E260: the right edge
    slt     $v0, $t0, $v1
    xori    $v0, $v0, 1
1:  jr      $ra
    nop

# SphereRightCulled(x, radius): 1 when the sphere lies right of the screen.
    ROUTINE SphereRightCulled, 8009E2D0
    addiu   $sp, $sp, -8
    sw      $s6, 0($sp)
    ori     $s6, $zero, 0x200       # 0x8009E2D8: the right edge
    subu    $v0, $a0, $a1
    slt     $v0, $v0, $s6
    xori    $v0, $v0, 1
    lw      $s6, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 8

# SphereLeftCulled(x, shape): 1 when the sphere lies left of the screen; the
# radius is the shape's low 12 bits.
    ROUTINE SphereLeftCulled, 8009E398
    addu    $v1, $a1, $zero
    andi    $v1, $v1, 0x0FFF        # 0x8009E39C: the radius
    addu    $v0, $v1, $a0           # its right side
    jr      $ra
    slt     $v0, $v0, $zero

# BlockRightCulled(vertices): 1 when the block's first two vertices lie right
# of the screen.
    ROUTINE BlockRightCulled, 800A0E48
    lh      $t0, 0($a0)
    lh      $t1, 4($a0)
    addu    $t8, $zero, $zero
    ori     $t8, $t8, 0x200         # 0x800A0E54: the right edge
    slt     $v0, $t0, $t8
    ori     $t8, $t8, 0x200         # 0x800A0E5C
    slt     $v1, $t1, $t8
    or      $v0, $v0, $v1
    jr      $ra
    xori    $v0, $v0, 1

# BlockLeftCulled<kind>(vertices): 1 when every vertex of the block lies left
# of the screen; one test of seven instructions a vertex, the left edge in t9.
    .macro LEFT_EDGE_TEST vertex
    lw      $v1, 4*\vertex($a0)
    nop
    subu    $v1, $v1, $t9           # x - the left edge
    nop
    andi    $v1, $v1, 0x8000
    beq     $v1, $zero, 2f          # on the screen: the block shows
    nop
    .endm

    .macro BLOCK_LEFT name, entry, vertices
    ROUTINE \name, \entry
    addu    $t9, $zero, $zero
    LEFT_EDGE_TEST 0
    LEFT_EDGE_TEST 1
    LEFT_EDGE_TEST 2
    .if \vertices == 4
    LEFT_EDGE_TEST 3
    .endif
    jr      $ra
    addiu   $v0, $zero, 1
2:  jr      $ra
    addu    $v0, $zero, $zero
    .endm

BLOCK_LEFT BlockLeftCulledQuad,     800A0FC8, 4
BLOCK_LEFT BlockLeftCulledQuadLit,  800A1144, 4
BLOCK_LEFT BlockLeftCulledTri,      800A12AC, 3
BLOCK_LEFT BlockLeftCulledTriLit,   800A13E0, 3
