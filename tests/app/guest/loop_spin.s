# Spins forever: the guest loop's slicing, vertical blanks and sound mix
# are all that happens.
    .set noreorder
    .set nomacro
    .text
    .globl _start
_start:
    b       _start
    addiu   $t0, $t0, 1
