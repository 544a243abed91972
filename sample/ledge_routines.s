# The sample's ledge-grab routines at the retail game's ledge addresses. The
# host's ledge-trace caves replace one instruction of each with a jump to a
# cave (the instruction after it then runs in the jump's delay slot), record
# the routine's registers and perform the replaced instruction in the cave, so
# around every cave site the instructions do not depend on each other, and the
# one after the verdict site gives the same result when it runs twice.
# The level runs each routine once a game frame (sample/main.c, ledgeFrame).
    .set noreorder
    .set nomacro

    .macro ROUTINE name, entry
    .section .retail.\entry, "ax"
    .globl \name
    .type \name, @function
\name:
    .endm

# LedgeHumanoid(_, _, _, humanoid): the humanoid's state word (+356) becomes
# 9 and its word at +104 grows by 3. Cave site 0x8007BE90; the growth runs in
# the jump's delay slot, once, so a cave that came back a word early would
# add 6.
    ROUTINE LedgeHumanoid, 8007BE88
    lw      $t0, 104($a3)
    nop
    addiu   $t2, $zero, 9           # 0x8007BE90: the cave site
    addiu   $t0, $t0, 3
    sw      $t0, 104($a3)
    jr      $ra
    sw      $t2, 356($a3)

# LedgeFacing(dot, facingX, facingZ, normal): the facing check with the facing
# vector on the stack (sp + 16, sp + 24) and the wall normal in s1. Cave site
# 0x8007BF7C.
    ROUTINE LedgeFacing, 8007BF60
    addiu   $sp, $sp, -32
    sw      $s1, 28($sp)
    addu    $s1, $a3, $zero
    sw      $a1, 16($sp)
    sw      $a2, 24($sp)
    addu    $v0, $a0, $zero
    nop
    addiu   $t0, $zero, 1           # 0x8007BF7C: the cave site
    addiu   $t1, $zero, 2
    lw      $s1, 28($sp)
    addiu   $sp, $sp, 32
    jr      $ra
    nop

# LedgeVerdict(check): the ledge check's verdict from the five flags of check
# {box, facing, handband, clearance, accepted, contact y, recorded y}: box in
# s2, facing in s1, handband in a1, clearance in v0, accepted in a0, the
# contact height in a2. The check stores the contact height at +24. Cave site
# 0x8007C010.
    ROUTINE LedgeVerdict, 8007BFE8
    addiu   $sp, $sp, -16
    sw      $s1, 4($sp)
    sw      $s2, 8($sp)
    addu    $t0, $a0, $zero
    lw      $s2, 0($t0)
    lw      $s1, 4($t0)
    lw      $a1, 8($t0)
    lw      $v0, 12($t0)
    lw      $a2, 20($t0)
    lw      $a0, 16($t0)
    sw      $a2, 24($t0)            # 0x8007C010: the cave site
    addu    $t2, $zero, $zero       # runs twice when the cave is in
    lw      $s1, 4($sp)
    lw      $s2, 8($sp)
    jr      $ra
    addiu   $sp, $sp, 16

# LedgeRelease(counter): one let-go, counted in the word at a0.
    ROUTINE LedgeRelease, 800337A0
    lw      $v0, 0($a0)
    nop
    addiu   $v0, $v0, 1
    jr      $ra
    sw      $v0, 0($a0)

# LedgeLetGoFromLatch(counter): lets go through LedgeRelease; the call is the
# cave site 0x80033788.
    ROUTINE LedgeLetGoFromLatch, 80033780
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    jal     LedgeRelease            # 0x80033788: the cave site
    nop
    lw      $ra, 20($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 24

# LedgeLetGoFromTicket(counter): the same; the call is the cave site
# 0x8007C648.
    ROUTINE LedgeLetGoFromTicket, 8007C640
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    jal     LedgeRelease            # 0x8007C648: the cave site
    nop
    lw      $ra, 20($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 24
