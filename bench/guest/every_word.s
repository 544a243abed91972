# Every word: fills the upper megabyte of RAM with short routines once, then
# calls into them at every word (all but the last routine's) through each of
# the twelve views of RAM (KUSEG, KSEG0 and KSEG1 over the four 2 MiB
# mirrors), 18 times in a row so that the compiler compiles each entry. The
# routines are never written again: every entry is a block of its own that
# stays current, so only a bound on what the back-ends hold keeps their memory
# in check. v0 and v1 carry what the routines computed; s5 counts sweeps.
        .set noreorder
        .set nomacro
        .text
        .globl _start
_start:
        lui     $t0, 0x8010             # the routine area, 0x80100000..0x801FFFFF
        lui     $t1, 0x8020
        lui     $t2, %hi(routine)
        addiu   $t2, $t2, %lo(routine)
        move    $s5, $zero
fill:
        move    $t3, $zero
1:      addu    $t4, $t2, $t3
        lw      $t5, 0($t4)
        addu    $t6, $t0, $t3
        addiu   $t3, $t3, 4
        sltiu   $t7, $t3, 32
        bne     $t7, $zero, 1b
        sw      $t5, 0($t6)
        addiu   $t0, $t0, 32
        bne     $t0, $t1, fill
        nop
sweep:
        move    $s0, $zero              # offset in the area
next_word:
        lui     $s1, %hi(views)
        addiu   $s1, $s1, %lo(views)
        addiu   $s2, $s1, 48            # past the twelve views
next_view:
        lw      $t0, 0($s1)
        addiu   $s4, $zero, 18
        addu    $s3, $t0, $s0           # the entry
2:      jalr    $s3
        nop
        addiu   $s4, $s4, -1
        bne     $s4, $zero, 2b
        nop
        addiu   $s1, $s1, 4
        bne     $s1, $s2, next_view
        nop
        # The last routine's words are left out: entering its delay slot
        # would run on past the end of the view.
        lui     $t0, 0x000F
        ori     $t0, $t0, 0xFFE0
        addiu   $s0, $s0, 4
        bne     $s0, $t0, next_word
        nop
        b       sweep
        addiu   $s5, $s5, 1

        .align  2
views:
        .word   0x00100000, 0x00300000, 0x00500000, 0x00700000
        .word   0x80100000, 0x80300000, 0x80500000, 0x80700000
        .word   0xA0100000, 0xA0300000, 0xA0500000, 0xA0700000

# Eight words; entered at its last word (the delay slot), control runs on
# into the next copy.
routine:
        addiu   $v0, $v0, 1
        xor     $v1, $v1, $v0
        sll     $t8, $v1, 3
        addu    $v0, $v0, $t8
        srl     $t9, $v0, 5
        xor     $v1, $v1, $t9
        jr      $ra
        addiu   $v0, $v0, 7
