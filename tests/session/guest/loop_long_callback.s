# One VSync callback (slot 0) that runs for longer than a vertical blank:
# it logs the game's vertical-blank counter (0x800D8974) at entry and at
# exit, then returns. The log's next free entry is at 0x80100000, entries
# (two words each) from 0x80100010. The spin count is read from 0x80100004.
    .include "loop_common.inc"
    ENTRY
    SET_VSYNC_CALLBACK 0, callback
spin:
    b       spin
    nop

callback:
    lui     $t0, 0x8010
    lw      $t1, 0($t0)
    lw      $t5, 4($t0)
    bne     $t1, $zero, 1f
    nop
    addiu   $t1, $t0, 0x10
1:  lui     $t4, 0x800E
    lw      $t3, -0x768C($t4)     # 0x800D8974
    nop
    sw      $t3, 0($t1)
2:  addiu   $t5, $t5, -1
    bgtz    $t5, 2b
    nop
    lw      $t3, -0x768C($t4)
    nop
    sw      $t3, 4($t1)
    addiu   $t1, $t1, 8
    jr      $ra
    sw      $t1, 0($t0)
