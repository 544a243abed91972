# DMA2 linked-list transfers of a single empty node (as many as the word at
# 0x80100008 says, at least one), then the game's DrawSync callback variable
# (0x800D51A0) is set from 0x80100000 and the program waits at the game's
# draw-completion routine 0x80026C04 once before stopping at a break. The
# callback counts its calls at 0x80100004.
    .include "loop_common.inc"
    ENTRY
    b       main
    nop
callback:                          # 0x80010008
    COUNT_CALL 4
main:
    lui     $t0, 0x8010
    lui     $t1, 0x00FF
    ori     $t1, $t1, 0xFFFF
    sw      $t1, 0x100($t0)        # node: no words, end of list
    lui     $t2, 0x1F80
    lui     $t3, 0x0010
    ori     $t3, $t3, 0x0100
    sw      $t3, 0x10A0($t2)       # MADR
    sw      $zero, 0x10A4($t2)     # BCR
    lui     $t3, 0x0100
    ori     $t3, $t3, 0x0401
    lw      $t6, 8($t0)            # transfers
    nop
    bne     $t6, $zero, transfer
    nop
    addiu   $t6, $zero, 1
transfer:
    sw      $t3, 0x10A8($t2)       # CHCR: start, linked list, from RAM
    addiu   $t6, $t6, -1
    bne     $t6, $zero, transfer
    nop
    lw      $t4, 0($t0)
    lui     $t5, 0x800D
    sw      $t4, 0x51A0($t5)
    jal     0x80026C04
    nop
    break   0
