# A syscall in the delay slot of a load into v0, with a0 from 0x80100000;
# v0 afterwards is stored at 0x80100004.
    .include "loop_common.inc"
    ENTRY
    lui     $t0, 0x8010
    lw      $a0, 0($t0)
    addiu   $t1, $zero, 0x55
    sw      $t1, 8($t0)
    lw      $v0, 8($t0)
    syscall
    sw      $v0, 4($t0)
    break   0
