# Start-up for the CPU benchmark's guest program: a stack, then the work
# function called again and again, forever.
        .set noreorder
        .set nomacro
        .text
        .globl _start
_start:
        lui     $sp, 0x801F
        ori     $sp, $sp, 0xFF00
        lui     $a0, 0x8010             # work area at 0x80100000
loop:
        jal     bf_work
        nop
        j       loop
        lui     $a0, 0x8010
