# Spins for about 1.8 million instructions, then calls kernel function B0 03h,
# which the kernel does not answer: through the B0 vector with t1 = 3 when
# the word at 0x80100000 is 0, else through the B0 table stub 0x8000200C
# with t1 holding 0x77.
    .include "loop_common.inc"
    ENTRY
    lui     $t4, 0x0009
    ori     $t4, $t4, 0x27C0
1:  addiu   $t4, $t4, -1
    bgtz    $t4, 1b
    nop
    lui     $t0, 0x8010
    lw      $t3, 0($t0)
    addiu   $t1, $zero, 0x77
    bne     $t3, $zero, stub
    nop
    addiu   $t2, $zero, 0xB0
    jr      $t2
    addiu   $t1, $zero, 3
stub:
    lui     $t2, 0x8000
    ori     $t2, $t2, 0x200C
    jr      $t2
    nop
