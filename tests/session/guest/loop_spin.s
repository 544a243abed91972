# Spins forever: the guest loop's slicing, vertical blanks and sound mix
# are all that happens.
    .include "loop_common.inc"
    ENTRY
    b       _start
    addiu   $t0, $t0, 1
