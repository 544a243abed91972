# The rows of the end-of-run report that show the machine where it stopped:
# every register holds 0x11110000 plus its number, the stack holds known
# words around sp + 0x18, the game's render view, render queue and DrawSync
# callback variables point at known words (with different words beside each
# one the report reads), and the interrupt mask and the timer targets hold
# known values; then the program stops at a breakpoint.
    .include "loop_common.inc"

    .macro SETW address, value
    lui     $t8, %hi(\address)
    lui     $t9, (\value >> 16) & 0xFFFF
    ori     $t9, $t9, \value & 0xFFFF
    sw      $t9, %lo(\address)($t8)
    .endm

    .macro SETH address, value
    lui     $t8, %hi(\address)
    ori     $t9, $zero, \value
    sh      $t9, %lo(\address)($t8)
    .endm

    ENTRY
    # The stack: sp + 0x14, 0x18 and 0x1C.
    lui     $sp, 0x801F
    ori     $sp, $sp, 0xFF00
    SETW    0x801FFF14, 0x57140014
    SETW    0x801FFF18, 0x57180018
    SETW    0x801FFF1C, 0x571C001C
    # The render view (0x800DD780) -> view + 0x10 -> + 0x18 -> layer + 0x0C.
    SETW    0x800DD780, 0x80100100
    SETW    0x8010010C, 0xDEAD010C
    SETW    0x80100110, 0x80100200
    SETW    0x80100114, 0xDEAD0114
    SETW    0x80100214, 0xDEAD0214
    SETW    0x80100218, 0x80100300
    SETW    0x8010021C, 0xDEAD021C
    SETW    0x80100308, 0xDEAD0308
    SETW    0x8010030C, 0x5000030C
    SETW    0x80100310, 0xDEAD0310
    # The render queue (0x800DD7A0): eight words, and one past them.
    SETW    0x800DD7A0, 0x80100400
    SETW    0x80100400, 0x40400000
    SETW    0x80100404, 0x40400004
    SETW    0x80100408, 0x40400008
    SETW    0x8010040C, 0x4040000C
    SETW    0x80100410, 0x40400010
    SETW    0x80100414, 0x40400014
    SETW    0x80100418, 0x40400018
    SETW    0x8010041C, 0x4040001C
    SETW    0x80100420, 0xDEAD0420
    # The DrawSync callback variable (0x800D51A0) and its neighbours.
    SETW    0x800D519C, 0xDEAD519C
    SETW    0x800D51A0, 0x800D51A0
    SETW    0x800D51A4, 0xDEAD51A4
    # The interrupt mask and the three timer targets.
    SETH    0x1F801074, 0x0005
    SETH    0x1F801108, 0x0111
    SETH    0x1F801118, 0x0222
    SETH    0x1F801128, 0x0333
    # Every register but r0 and sp: 0x11110000 + its number.
    lui     $at, 0x1111
    ori     $at, $at, 1
    lui     $v0, 0x1111
    ori     $v0, $v0, 2
    lui     $v1, 0x1111
    ori     $v1, $v1, 3
    lui     $a0, 0x1111
    ori     $a0, $a0, 4
    lui     $a1, 0x1111
    ori     $a1, $a1, 5
    lui     $a2, 0x1111
    ori     $a2, $a2, 6
    lui     $a3, 0x1111
    ori     $a3, $a3, 7
    lui     $t0, 0x1111
    ori     $t0, $t0, 8
    lui     $t1, 0x1111
    ori     $t1, $t1, 9
    lui     $t2, 0x1111
    ori     $t2, $t2, 10
    lui     $t3, 0x1111
    ori     $t3, $t3, 11
    lui     $t4, 0x1111
    ori     $t4, $t4, 12
    lui     $t5, 0x1111
    ori     $t5, $t5, 13
    lui     $t6, 0x1111
    ori     $t6, $t6, 14
    lui     $t7, 0x1111
    ori     $t7, $t7, 15
    lui     $s0, 0x1111
    ori     $s0, $s0, 16
    lui     $s1, 0x1111
    ori     $s1, $s1, 17
    lui     $s2, 0x1111
    ori     $s2, $s2, 18
    lui     $s3, 0x1111
    ori     $s3, $s3, 19
    lui     $s4, 0x1111
    ori     $s4, $s4, 20
    lui     $s5, 0x1111
    ori     $s5, $s5, 21
    lui     $s6, 0x1111
    ori     $s6, $s6, 22
    lui     $s7, 0x1111
    ori     $s7, $s7, 23
    lui     $t8, 0x1111
    ori     $t8, $t8, 24
    lui     $t9, 0x1111
    ori     $t9, $t9, 25
    lui     $k0, 0x1111
    ori     $k0, $k0, 26
    lui     $k1, 0x1111
    ori     $k1, $k1, 27
    lui     $gp, 0x1111
    ori     $gp, $gp, 28
    lui     $fp, 0x1111
    ori     $fp, $fp, 30
    lui     $ra, 0x1111
    ori     $ra, $ra, 31
    nop
    nop
    break   0x3F
    nop
    nop
    nop
    nop
