# Two handlers that count their calls (0x80100000 and 0x80100004) and a
# main loop that spins. The handlers sit at fixed places after the entry.
    .set noreorder
    .set nomacro
    .text
    .globl _start
_start:
    b       _start
    nop
handler_one:                       # 0x80010008
    lui     $t0, 0x8010
    lw      $t1, 0($t0)
    nop
    addiu   $t1, $t1, 1
    jr      $ra
    sw      $t1, 0($t0)
handler_two:                       # 0x80010020
    lui     $t0, 0x8010
    lw      $t1, 4($t0)
    nop
    addiu   $t1, $t1, 1
    jr      $ra
    sw      $t1, 4($t0)
