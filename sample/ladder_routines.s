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

# LadderClimb(ladder): one climb step a frame through the call at 0x80069F08
# (the step routine at 0x80071300 counts in the ladder's word 0); every path
# leaves through 0x80069FD4.
    ROUTINE LadderClimb, 80069EFC
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    sw      $s2, 16($sp)
    jal     LadderClimbStep         # 0x80069F08
    nop
    b       LadderExit
    nop
# LadderSlide(ladder): the ladder's position (word 1) slides down 64 units a
# frame; the step is at 0x80069FC8 and its store follows.
    .org    0x80069FB4 - 0x80069EFC
    .globl LadderSlide
    .type LadderSlide, @function
LadderSlide:
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    sw      $s2, 16($sp)
    lw      $v0, 4($a0)
    addu    $s2, $a0, $zero
    addiu   $v0, $v0, -64           # 0x80069FC8
    sw      $v0, 4($s2)
    nop
LadderExit:                         # 0x80069FD4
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
# gravity each frame; the gravity is used at 0x80062134, where the body is
# reloaded from the stack.
    ROUTINE GravityFall, 80062124
    addiu   $sp, $sp, -24
    sw      $a1, 20($sp)
    nop
    nop
    lw      $v0, 20($sp)            # 0x80062134: the gravity (a0) in use
    nop
    lw      $t0, 8($v0)
    nop
    addu    $t0, $t0, $a0
    sw      $t0, 8($v0)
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
# one at 0x80064F38.
    ROUTINE HumanoidTurn, 80064F00
    lh      $t0, 342($a0)
    nop
    bgez    $t0, 1f
    nop
    lh      $a2, 342($a0)           # 0x80064F10
    addiu   $t2, $zero, 1
    b       2f
    nop
    .org    0x80064F30 - 0x80064F00
1:  nop
    nop
    lh      $a2, 342($a0)           # 0x80064F38
    addiu   $t2, $zero, 1
2:  lw      $t0, 0($a0)
    nop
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

    ROUTINE PlatformIdleCount, 80021D24
    addiu   $sp, $sp, -8
    sw      $s0, 0($sp)
    addu    $s0, $a0, $zero
    lw      $v0, 148($s0)
    nop
    addiu   $v0, $v0, -1            # 0x80021D38
    sw      $v0, 148($s0)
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
