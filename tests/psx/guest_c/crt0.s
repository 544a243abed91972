# Start-up for the guest build of differential.c: a stack, one call with the
# result buffer, then a break.
        .set noreorder
        .set nomacro
        .text
        .globl _start
_start:
        lui     $sp, 0x801F
        ori     $sp, $sp, 0xFF00
        lui     $a0, 0x8010             # results at 0x80100000
        jal     bf_compute
        nop
        break   0
