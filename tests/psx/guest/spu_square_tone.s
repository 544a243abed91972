# Uploads a looping square wave (two blocks at +16384, two at -16384, 112
# samples) to sound RAM 0x1000 by DMA4 and keys voice 0 on at the pitch the
# host passes in $a0. Stops at a break; resumed after it, keys the voice off
# and stops again.

        .set noreorder
        .set nomacro

        .text
        .globl _start
_start:
        lui     $s7, 0xBF80            # I/O window

        ori     $t0, $zero, 0xC000     # sound on, unmuted
        sh      $t0, 0x1DAA($s7)
        ori     $t0, $zero, 0x3FFF     # main volume
        sh      $t0, 0x1D80($s7)
        sh      $t0, 0x1D82($s7)

        ori     $t0, $zero, 0x0200     # transfer address: byte 0x1000
        sh      $t0, 0x1DA6($s7)
        ori     $t0, $zero, 0x0004
        sh      $t0, 0x1DAC($s7)
        ori     $t0, $zero, 0xC020     # transfer mode: DMA write
        sh      $t0, 0x1DAA($s7)

        bal     here                   # the sample's address, position-independent
        nop
here:   addiu   $t0, $ra, sample - here
        sw      $t0, 0x10C0($s7)       # DMA4 MADR
        lui     $t0, 0x0001
        ori     $t0, $t0, 0x0010       # one block of 16 words
        sw      $t0, 0x10C4($s7)
        lui     $t0, 0x0100
        ori     $t0, $t0, 0x0201       # sync mode 1, from RAM, start
        sw      $t0, 0x10C8($s7)

        ori     $t0, $zero, 0xC000     # transfer mode back to stop
        sh      $t0, 0x1DAA($s7)

        ori     $t0, $zero, 0x3FFF     # voice 0 volumes
        sh      $t0, 0x1C00($s7)
        sh      $t0, 0x1C02($s7)
        sh      $a0, 0x1C04($s7)       # pitch
        ori     $t0, $zero, 0x0200     # start address: byte 0x1000
        sh      $t0, 0x1C06($s7)
        ori     $t0, $zero, 0x000F     # fast attack, full sustain
        sh      $t0, 0x1C08($s7)
        ori     $t0, $zero, 0x0005     # linear release, shift 5
        sh      $t0, 0x1C0A($s7)

        ori     $t0, $zero, 1
        sh      $t0, 0x1D88($s7)       # key on voice 0
        break   0

        ori     $t0, $zero, 1
        sh      $t0, 0x1D8C($s7)       # key off voice 0
        break   0
        nop

        .balign 16
sample:
        .byte   0x00, 0x04             # loop start
        .fill   14, 1, 0x44
        .byte   0x00, 0x00
        .fill   14, 1, 0x44
        .byte   0x00, 0x00
        .fill   14, 1, 0xCC
        .byte   0x00, 0x03             # end, repeat
        .fill   14, 1, 0xCC
