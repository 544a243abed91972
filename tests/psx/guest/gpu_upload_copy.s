# Draws a 16 x 16 image into RAM (pixel = y << 10 | x << 5 | (x ^ y)), uploads
# it to VRAM (64, 32) with an A0h header stored to GP0 and a block DMA2 of
# 8 blocks of 16 words, then copies it within VRAM to (300, 200).

        .set noreorder
        .set nomacro

        .equ IMG, 0x800E0000

        .text
        .globl _start
_start:
        lui     $s7, 0xBF80            # I/O window
        lui     $s0, 0x800E            # image buffer

        addu    $t9, $s0, $zero        # write pointer
        addu    $t0, $zero, $zero      # y
row:    addu    $t1, $zero, $zero      # x
col:    sll     $t2, $t0, 10
        sll     $t3, $t1, 5
        or      $t2, $t2, $t3
        xor     $t3, $t0, $t1
        or      $t2, $t2, $t3
        sh      $t2, 0($t9)
        addiu   $t9, $t9, 2
        addiu   $t1, $t1, 1
        slti    $t4, $t1, 16
        bne     $t4, $zero, col
        nop
        addiu   $t0, $t0, 1
        slti    $t4, $t0, 16
        bne     $t4, $zero, row
        nop

        lui     $t0, 0xE600            # mask bits: an environment packet
        sw      $t0, 0x1810($s7)
        lui     $t0, 0xA000            # CPU-to-VRAM header
        sw      $t0, 0x1810($s7)
        lui     $t0, 0x0020
        ori     $t0, $t0, 0x0040       # (64, 32)
        sw      $t0, 0x1810($s7)
        lui     $t0, 0x0010
        ori     $t0, $t0, 0x0010       # 16 x 16
        sw      $t0, 0x1810($s7)

wait:   lw      $t0, 0x1814($s7)       # ready for a DMA block?
        lui     $t1, 0x1000
        and     $t0, $t0, $t1
        beq     $t0, $zero, wait
        nop

        sw      $s0, 0x10A0($s7)       # MADR
        lui     $t0, 0x0008
        ori     $t0, $t0, 0x0010       # 8 blocks of 16 words
        sw      $t0, 0x10A4($s7)
        lui     $t0, 0x0100
        ori     $t0, $t0, 0x0201       # sync mode 1, from RAM, start
        sw      $t0, 0x10A8($s7)

        lui     $t0, 0x8000            # VRAM-to-VRAM copy
        sw      $t0, 0x1810($s7)
        lui     $t0, 0x0020
        ori     $t0, $t0, 0x0040       # from (64, 32)
        sw      $t0, 0x1810($s7)
        lui     $t0, 0x00C8
        ori     $t0, $t0, 0x012C       # to (300, 200)
        sw      $t0, 0x1810($s7)
        lui     $t0, 0x0010
        ori     $t0, $t0, 0x0010       # 16 x 16
        sw      $t0, 0x1810($s7)

        lui     $t0, 0x0500            # display start (0, 0)
        sw      $t0, 0x1814($s7)
        break   0
        nop
