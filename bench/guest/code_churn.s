# Code churn: a program that keeps rewriting a function and calling it often
# enough to have it compiled, and every 100 rounds copies the function to a
# page of its own that it is never written again (until 256 copies later),
# so that compiled code keeps dying while a few blocks live on. v0 and v1
# carry the functions' sums.
        .set noreorder
        .set nomacro
        .text
        .globl _start
_start:
        lui     $s0, 0x8004             # the rewritten function
        lui     $s1, 0x8008             # the lasting copies, one per page
        move    $s2, $zero              # round
        move    $s3, $zero              # rounds since the last copy
        move    $s5, $zero              # next copy's page
        lui     $s4, %hi(template)
        addiu   $s4, $s4, %lo(template)
round:
        move    $a0, $s0
        jal     copy16
        move    $a1, $s4
        lw      $t1, 0($s4)
        andi    $t5, $s2, 0x7FFF
        or      $t1, $t1, $t5           # a new first immediate each round
        sw      $t1, 0($s0)
        jal     call20
        move    $a0, $s0
        addiu   $s3, $s3, 1
        sltiu   $t0, $s3, 100
        bne     $t0, $zero, next
        nop
        move    $s3, $zero
        sll     $t0, $s5, 12
        addu    $a0, $s1, $t0
        jal     copy16
        move    $a1, $s0
        jal     call20
        nop
        addiu   $s5, $s5, 1
        andi    $s5, $s5, 255
next:
        b       round
        addiu   $s2, $s2, 1

# Copies the 16 words at a1 to a0 (last word first).
copy16:
        addiu   $t6, $zero, 64
1:      addiu   $t6, $t6, -4
        addu    $t7, $a1, $t6
        lw      $t8, 0($t7)
        addu    $t9, $a0, $t6
        bne     $t6, $zero, 1b
        sw      $t8, 0($t9)
        jr      $ra
        nop

# Calls the function at a0 twenty times, enough to have it compiled.
call20:
        move    $s7, $ra
        addiu   $t0, $zero, 20
2:      jalr    $a0
        nop
        addiu   $t0, $t0, -1
        bne     $t0, $zero, 2b
        nop
        jr      $s7
        nop

template:
        addiu   $v0, $v0, 0
        addiu   $v1, $v1, 1
        addu    $v0, $v0, $v1
        xori    $v1, $v1, 0x55
        addiu   $v0, $v0, 3
        addu    $v1, $v1, $v0
        srl     $v1, $v1, 1
        addiu   $v0, $v0, 5
        subu    $v1, $v1, $v0
        addiu   $v0, $v0, 7
        xor     $v1, $v1, $v0
        addiu   $v0, $v0, 9
        sll     $v1, $v1, 1
        addiu   $v0, $v0, 11
        jr      $ra
        addu    $v0, $v0, $v1
