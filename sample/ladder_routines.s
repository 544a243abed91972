# The sample's ladder, ledge-latch, pole, gravity and turning routines at the
# retail game's addresses of the 60 Hz retiming's ladder, ledge, pole and
# motion rows. The level
# runs each once a game frame (sample/ladder.c, LadderFrame) on an object of
# its own (see LadderWorld in ladder.c).
    .set noreorder
    .set nomacro

    .macro ROUTINE name, entry
    .section .retail.\entry, "ax"
    .globl \name
    .type \name, @function
\name:
    .endm

# COUNT_AT offset: adds one to the word at a0 + offset and returns.
    .macro COUNT_AT offset
    lw      $v0, \offset($a0)
    nop
    addiu   $v0, $v0, 1
    jr      $ra
    sw      $v0, \offset($a0)
    .endm

# LadderClimb(ladder): one climb step a frame through the call at 0x80069F08
# (the step routine at 0x80071300 counts in the ladder's word 0); every path
# leaves through 0x80069FD4. Climb and slide each count a frame in word 2.
    ROUTINE LadderClimb, 80069EF4
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    sw      $s2, 16($sp)
    addu    $s2, $a0, $zero
    lw      $t7, 8($a0)
    jal     LadderClimbStep         # 0x80069F08
    addiu   $t7, $t7, 1
    b       LadderExit
    nop
# LadderSlide(ladder): the ladder's position (word 1) slides down 64 units a
# frame; the step is at 0x80069FC8, its store follows and the frame count
# after it.
    .org    0x80069FB0 - 0x80069EF4
    .globl LadderSlide
    .type LadderSlide, @function
LadderSlide:
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    sw      $s2, 16($sp)
    lw      $v0, 4($a0)
    lw      $t7, 8($a0)
    addu    $s2, $a0, $zero
    addiu   $v0, $v0, -64           # 0x80069FC8
    sw      $v0, 4($s2)
    addiu   $t7, $t7, 1             # 0x80069FD0
LadderExit:                         # 0x80069FD4
    sw      $t7, 8($s2)
    lw      $s2, 16($sp)
    lw      $ra, 20($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 24

    ROUTINE LadderClimbStep, 80071300
    lw      $v0, 0($a0)
    nop
    addiu   $v0, $v0, 1
    jr      $ra
    sw      $v0, 0($a0)

# LedgeLatch(humanoid): the latch clears the velocities at +100 and +104.
# Before it, the routine adds the +104 velocity it finds into +108 and lets
# +104 grow by one, so +108 counts the frames whose latch left +104 standing.
    ROUTINE LedgeLatch, 80033534
    addiu   $sp, $sp, -8
    sw      $s2, 0($sp)
    addu    $s2, $a0, $zero
    lw      $t0, 104($s2)
    lw      $t1, 108($s2)
    addiu   $t2, $t0, 1
    addu    $t1, $t1, $t0
    sw      $t2, 104($s2)
    sw      $t1, 108($s2)
    addiu   $v0, $zero, 31          # 0x80033558: the latch
    sw      $zero, 100($s2)
    sw      $zero, 104($s2)
    nop
    lw      $s2, 0($sp)             # 0x80033568
    jr      $ra
    addiu   $sp, $sp, 8

# PoleSwing(pole): the swing's timeline (+424) steps once a frame; the load
# at 0x80033078 starts the step, 0x80033114 is the routine's exit.
    ROUTINE PoleSwing, 8003306C
    addiu   $sp, $sp, -8
    sw      $s1, 0($sp)
    addu    $s1, $a0, $zero
    lw      $v1, 424($s1)           # 0x80033078
    nop
    addiu   $v1, $v1, 1
    b       PoleSwingExit
    sw      $v1, 424($s1)
    .org    0x80033114 - 0x8003306C
PoleSwingExit:                      # 0x80033114
    lw      $s1, 0($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 8

# --- Motion ------------------------------------------------------------------
# GravityFall(body, gravity): the body's fall speed (word 2) grows by the
# gravity each frame and word 3 counts the frames; the gravity is used at
# 0x80062134, where the body is reloaded from the stack.
    ROUTINE GravityFall, 80062124
    addiu   $sp, $sp, -24
    sw      $a1, 20($sp)
    lw      $t1, 12($a1)
    lw      $t0, 8($a1)
    lw      $v0, 20($sp)            # 0x80062134: the gravity (a0) in use
    addiu   $t1, $t1, 1
    addu    $t0, $t0, $a0
    sw      $t0, 8($v0)
    sw      $t1, 12($v0)
    jr      $ra
    addiu   $sp, $sp, 24

# RunningVelocity(body): stores the body's vertical speed (-20) at +104.
    ROUTINE RunningVelocity, 80062330
    addiu   $sp, $sp, -8
    sw      $s1, 0($sp)
    addu    $s1, $a0, $zero
    addiu   $v0, $zero, -20
    sw      $v0, 104($s1)           # 0x80062340
    nop
    lw      $s1, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 8

# HumanoidTurn(humanoid): the heading (word 0) turns by the turn rate, the
# signed halfword at +342; a negative rate is read at 0x80064F10, a positive
# one at 0x80064F38. Word 1 keeps the rate's divisor, word 2 counts the turns
# and word 3 is 1 for a negative rate.
    ROUTINE HumanoidTurn, 80064F00
    lh      $t0, 342($a0)
    addiu   $t2, $zero, 1
    bgez    $t0, 1f
    lw      $t4, 8($a0)
    lh      $a2, 342($a0)           # 0x80064F10
    addiu   $t4, $t4, 1
    b       2f
    slt     $t1, $t0, $zero
    addiu   $t4, $t4, 0x100         # never reached: marks a turn that lost its way
    .org    0x80064F30 - 0x80064F00
1:  nop
    slt     $t1, $t0, $zero
    lh      $a2, 342($a0)           # 0x80064F38
    addiu   $t4, $t4, 1
2:  lw      $t0, 0($a0)
    sw      $t4, 8($a0)
    sw      $t1, 12($a0)
    sw      $t2, 4($a0)
    addu    $t0, $t0, $a2
    jr      $ra
    sw      $t0, 0($a0)

# --- Platform parts --------------------------------------------------------------
# The platform routines' counters, snapshot, bob, teeter masses and angular
# velocities, each a small routine around its instruction at the retail
# address (a0 = a platform of ladder.c: +12/+20 angular velocities, +16/+28
# angles, +52 mass, +56/+60 effective masses, +148 a counter, +160..+168
# copied to +172..+180, +200 bob steps).
# PlatformRestartCount also advances the counter at +152 and reads the step
# at +124 (into +156).
    ROUTINE PlatformRestartCount, 80021A80
    addiu   $sp, $sp, -8
    sw      $s0, 0($sp)
    addu    $s0, $a0, $zero
    lw      $v0, 148($s0)
    nop
    addiu   $v0, $v0, -1            # 0x80021A94
    sw      $v0, 148($s0)
    lw      $v0, 152($s0)
    nop
    addiu   $v0, $v0, 1
    lw      $v1, 124($s0)           # 0x80021AA8
    nop
    sw      $v0, 152($s0)
    sw      $v1, 156($s0)
    lw      $s0, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 8

# PlatformIdleCount also counts its frames at +156, right after the counter's
# store.
    ROUTINE PlatformIdleCount, 80021D24
    addiu   $sp, $sp, -8
    sw      $s0, 0($sp)
    addu    $s0, $a0, $zero
    lw      $v0, 148($s0)
    lw      $t1, 156($s0)
    addiu   $v0, $v0, -1            # 0x80021D38
    sw      $v0, 148($s0)
    addiu   $t1, $t1, 1             # 0x80021D40
    sw      $t1, 156($s0)
    lw      $s0, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 8

    ROUTINE PlatformSnapshot, 80021D5C
    addiu   $sp, $sp, -8
    sw      $s0, 0($sp)
    addu    $s0, $a0, $zero
    lw      $t0, 160($s0)
    lw      $t1, 164($s0)
    lw      $t2, 168($s0)
    sw      $t0, 172($s0)           # 0x80021D74
    sw      $t1, 176($s0)
    sw      $t2, 180($s0)
    lw      $s0, 0($sp)             # 0x80021D80
    jr      $ra
    addiu   $sp, $sp, 8

    ROUTINE PlatformBob, 80021D9C
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    nop
    jal     PlatformBobStep         # 0x80021DA8
    nop
    lw      $ra, 20($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 24

    ROUTINE PlatformBobStep, 80023190
    lw      $v0, 200($a0)
    nop
    addiu   $v0, $v0, 1
    jr      $ra
    sw      $v0, 200($a0)

    ROUTINE PlatformTeeterMassX, 80022DF0
    addiu   $sp, $sp, -8
    sw      $s3, 0($sp)
    addu    $s3, $a0, $zero
    lw      $v1, 52($s3)            # 0x80022DFC
    nop
    sw      $v1, 56($s3)
    lw      $s3, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 8

    ROUTINE PlatformTeeterMassZ, 80022E7C
    addiu   $sp, $sp, -8
    sw      $s3, 0($sp)
    addu    $s3, $a0, $zero
    lw      $a0, 52($s3)            # 0x80022E88
    nop
    sw      $a0, 60($s3)
    lw      $s3, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 8

    ROUTINE PlatformTeeterTurnX, 80022F3C
    addu    $v0, $a0, $zero
    nop
    nop
    lw      $v0, 12($v0)            # 0x80022F48
    nop
    lw      $t0, 16($a0)
    nop
    addu    $t0, $t0, $v0
    jr      $ra
    sw      $t0, 16($a0)

    ROUTINE PlatformTeeterTurnZ, 80022F98
    addu    $v0, $a0, $zero
    nop
    nop
    lw      $v0, 20($v0)            # 0x80022FA4
    nop
    lw      $t0, 28($a0)
    nop
    addu    $t0, $t0, $v0
    jr      $ra
    sw      $t0, 28($a0)

# --- Moving things, obstacles, passengers and falling platforms ---------------
# DynamicThingStep(thing): a thing moves by its velocity (+0, +4, +8) into its
# position (+16, +20, +24); its step fraction (+12) is summed into +28, the
# rate it moved at is kept at +32 and +124 counts its steps. Two parts of the
# velocity travel on the stack (+36, +40), as the game passes them.
    ROUTINE DynamicThingStep, 80062294
    addiu   $sp, $sp, -48
    sw      $s1, 16($sp)
    addu    $s1, $a0, $zero
    lw      $t0, 4($s1)
    lw      $t1, 8($s1)
    lw      $a1, 12($s1)            # the step fraction
    sw      $t0, 36($sp)
    sw      $t1, 40($sp)
    lw      $a0, 0($s1)
    lw      $t2, 16($s1)
    lw      $v0, 124($s1)           # 0x800622BC: the steps so far
    addiu   $v1, $zero, 1           # the rate
    addu    $t2, $t2, $a0
    sw      $t2, 16($s1)
    lw      $t0, 36($sp)
    lw      $t1, 20($s1)
    lw      $t3, 40($sp)
    addu    $t1, $t1, $t0
    sw      $t1, 20($s1)
    lw      $t4, 24($s1)
    addiu   $v0, $v0, 1
    addu    $t4, $t4, $t3
    sw      $t4, 24($s1)
    sw      $v0, 124($s1)
    sw      $v1, 32($s1)
    lw      $t5, 28($s1)
    nop
    addu    $t5, $t5, $a1
    sw      $t5, 28($s1)
    lw      $s1, 16($sp)
    jr      $ra
    addiu   $sp, $sp, 48

# PassengerCarry(passenger): the platform carries its passenger one step
# (counted at +376).
    ROUTINE PassengerCarry, 800624C4
    lw      $v0, 376($a0)
    nop
    addiu   $v0, $v0, 1
    jr      $ra
    sw      $v0, 376($a0)

# ObstacleOverlap(gate): the overlap gate (+0, reached through gp) is summed
# into +4; +8 counts the frames.
    ROUTINE ObstacleOverlap, 8007B7CC
    addiu   $sp, $sp, -8
    sw      $gp, 0($sp)
    addiu   $gp, $a0, -2124
    lw      $t0, 2128($gp)
    lw      $t1, 2132($gp)
    lw      $v1, 2124($gp)          # 0x8007B7E0: the gate
    addiu   $t1, $t1, 1
    addu    $t0, $t0, $v1
    sw      $t0, 2128($gp)
    sw      $t1, 2132($gp)
    lw      $gp, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 8

# ObstacleCollisionStep(list): the collision pass over the obstacle list
# (its head at +0), called at 0x80055D80; +8 counts the frames.
    ROUTINE ObstacleCollisionStep, 80055D70
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    sw      $a0, 16($sp)
    lw      $t1, 8($a0)
    jal     ObstacleCollisionPass   # 0x80055D80
    addiu   $t1, $t1, 1
    lw      $a0, 16($sp)
    lw      $ra, 20($sp)
    sw      $t1, 8($a0)
    jr      $ra
    addiu   $sp, $sp, 24

# The full pass counts itself at the list's +4; the collision of one
# obstacle counts at the obstacle's +372.
    ROUTINE ObstacleCollisionPass, 800A96EC
    COUNT_AT 4
    ROUTINE ObstacleCollide, 8007C178
    COUNT_AT 372

# PassengerHold(passenger): a passenger (s8) rides its platform, the carry
# called at 0x8007C2C0; +380 counts the frames.
    ROUTINE PassengerHold, 8007C2AC
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    sw      $s8, 16($sp)
    addu    $s8, $a0, $zero
    lw      $t1, 380($s8)
    jal     PassengerCarry          # 0x8007C2C0
    addiu   $t1, $t1, 1
    sw      $t1, 380($s8)
    lw      $ra, 20($sp)
    lw      $s8, 16($sp)
    jr      $ra
    addiu   $sp, $sp, 24

# PlatformFall(platform): a falling platform's height (+184) drops by its
# fall speed (+164), +188 counts the frames, and the speed grows by twice the
# word at +168 (+192 counts its steps). The level record (+208) holds the
# pull at +196; the game reaches it through a1 - 0x294C.
    ROUTINE PlatformFall, 80021BC4
    addiu   $sp, $sp, -8
    sw      $s0, 0($sp)
    addu    $s0, $a0, $zero
    lw      $t1, 188($s0)           # the frames
    addiu   $a1, $s0, 0x2A1C
    lw      $t0, 184($s0)           # the height
    lw      $v1, 164($s0)           # 0x80021BDC: this frame's fall
    addiu   $t1, $t1, 1
    subu    $t0, $t0, $v1
    sw      $t0, 184($s0)
    sw      $t1, 188($s0)
    lw      $t2, 192($s0)           # the speed's steps
    lw      $v0, 168($s0)
    nop
    nop
    nop
    sll     $v0, $v0, 1             # the acceleration
    lw      $v1, 164($s0)           # 0x80021C08: the fall speed
    addiu   $t2, $t2, 1
    addu    $v1, $v1, $v0
    sw      $v1, 164($s0)
    sw      $t2, 192($s0)
    lw      $s0, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 8

# PlatformBobPath(platform): the path's y (+208) moves by the bob step
# (+212); +216 sums the path's weight (1 a frame), +224 copies the y the
# path left on the stack and +228 counts the frames. +304 is 1 while the
# platform travels.
    ROUTINE PlatformBobPath, 80022780
    addiu   $sp, $sp, -40
    sw      $s1, 16($sp)
    addu    $s1, $a0, $zero
    lw      $t0, 208($s1)
    lw      $t1, 212($s1)
    lw      $t5, 228($s1)
    sw      $t0, 20($sp)            # the y before
    addiu   $t2, $zero, 1
    addu    $t0, $t0, $t1
    j       PlatformBobPathY
    sw      $t2, 32($sp)
    ROUTINE PlatformBobPathY, 80022810
    sw      $t0, 36($sp)            # the new y
    lw      $a3, 32($sp)            # 0x80022814
    addiu   $t5, $t5, 1
    sw      $t0, 208($s1)
    lw      $t3, 36($sp)
    lw      $t4, 216($s1)
    sw      $t3, 224($s1)
    addu    $t4, $t4, $a3
    sw      $t4, 216($s1)
    sw      $t5, 228($s1)
    lw      $s1, 16($sp)
    jr      $ra
    addiu   $sp, $sp, 40
