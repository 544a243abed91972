# Registers two VSync callbacks through the game's callback routine (slot 0
# and slot 1), then spins. Each callback appends (id << 16) | pad halfword to
# a log: the next free entry's address is kept at 0x80100000, entries start
# at 0x80100010.
    .include "loop_common.inc"
    ENTRY
    SET_VSYNC_CALLBACK 0, cb_a
    SET_VSYNC_CALLBACK 1, cb_b
spin:
    b       spin
    nop

cb_a:
    b       append
    addiu   $t2, $zero, 0xA
cb_b:
    addiu   $t2, $zero, 0xB
append:
    lui     $t0, 0x8010
    lw      $t1, 0($t0)
    nop
    bne     $t1, $zero, 1f
    nop
    addiu   $t1, $t0, 0x10
1:  lui     $t4, 0x800E
    lhu     $t3, -0x5CE($t4)      # the pad halfword at 0x800DFA32
    sll     $t2, $t2, 16
    or      $t3, $t3, $t2
    sw      $t3, 0($t1)
    addiu   $t1, $t1, 4
    jr      $ra
    sw      $t1, 0($t0)
