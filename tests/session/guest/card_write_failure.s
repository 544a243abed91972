# Saves twice to the memory card the way a game does and records what the
# kernel answers: a completion and an error event opened and enabled, a file
# created, then two writes of 128 bytes (offsets 0 and 128), each followed by
# a test of both events. The host makes the first write's save fail.
#
# Results (words at 0x80100000):
#   0 open (create)   1 first write   2 done after it    3 error after it
#   4 second write    5 done after it 6 error after it   7 close
    .include "loop_common.inc"

    .macro KCALL table, function
    addiu   $t2, $zero, \table
    jalr    $t2
    addiu   $t1, $zero, \function
    .endm

    # TEST_EVENTS offset: TestEvent(done) and TestEvent(error) into the results.
    .macro TEST_EVENTS offset
    addu    $a0, $s1, $zero
    KCALL   0xB0, 0x0B
    sw      $v0, \offset($s7)
    addu    $a0, $s5, $zero
    KCALL   0xB0, 0x0B
    sw      $v0, \offset+4($s7)
    .endm

    # WRITE offset, fill, result: seek to offset, fill the buffer, write it.
    .macro WRITE offset, fill, result
    addu    $a0, $s2, $zero
    addiu   $a1, $zero, \offset
    addu    $a2, $zero, $zero
    KCALL   0xB0, 0x33
    addu    $t0, $zero, $zero
    addiu   $t3, $zero, 128
1:  addu    $t5, $s0, $t0
    addiu   $t4, $t0, \fill
    sb      $t4, 0($t5)
    addiu   $t0, $t0, 1
    bne     $t0, $t3, 1b
    nop
    addu    $a0, $s2, $zero
    addu    $a1, $s0, $zero
    addiu   $a2, $zero, 128
    KCALL   0xB0, 0x35
    sw      $v0, \result($s7)
    .endm

    ENTRY
    lui     $s7, 0x8010             # results
    lui     $s0, 0x8011             # write buffer 0x80110000

    # OpenEvent(0xF4000001, 4 / 0x8000, 0x2000, 0), each enabled.
    lui     $a0, 0xF400
    ori     $a0, $a0, 1
    addiu   $a1, $zero, 4
    addiu   $a2, $zero, 0x2000
    addu    $a3, $zero, $zero
    KCALL   0xB0, 0x08
    addu    $s1, $v0, $zero
    addu    $a0, $s1, $zero
    KCALL   0xB0, 0x0C
    lui     $a0, 0xF400
    ori     $a0, $a0, 1
    ori     $a1, $zero, 0x8000
    addiu   $a2, $zero, 0x2000
    addu    $a3, $zero, $zero
    KCALL   0xB0, 0x08
    addu    $s5, $v0, $zero
    addu    $a0, $s5, $zero
    KCALL   0xB0, 0x0C

    # fd = open("bu00:SAVE", one block, create)
    lui     $a0, %hi(save_name)
    addiu   $a0, $a0, %lo(save_name)
    lui     $a1, 0x0001
    ori     $a1, $a1, 0x0200
    KCALL   0xB0, 0x32
    addu    $s2, $v0, $zero
    sw      $v0, 0($s7)

    WRITE   0, 0x11, 4
    TEST_EVENTS 8
    WRITE   128, 0x55, 16
    TEST_EVENTS 20

    addu    $a0, $s2, $zero
    KCALL   0xB0, 0x36
    sw      $v0, 28($s7)
    break   0
    nop

    .data
save_name:
    .asciz  "bu00:SAVE"
