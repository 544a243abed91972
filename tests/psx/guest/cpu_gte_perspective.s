# Two RTPS perspective transforms with an identity rotation, no translation,
# H = 1000 and the screen offset (160, 120). Results go to 0x80020000.
        .set noreorder
        .set nomacro
        .text
        .globl _start
_start:
        lui     $s0, 0x8002
        addiu   $t0, $zero, 0x1000      # 1.0 in 4.12
        ctc2    $t0, $0                 # RT11 = 1.0, RT12 = 0
        ctc2    $zero, $1               # RT13, RT21
        ctc2    $t0, $2                 # RT22 = 1.0, RT23 = 0
        ctc2    $zero, $3               # RT31, RT32
        ctc2    $t0, $4                 # RT33 = 1.0
        ctc2    $zero, $5               # TRX
        ctc2    $zero, $6               # TRY
        ctc2    $zero, $7               # TRZ
        lui     $t1, 160
        ctc2    $t1, $24                # OFX = 160.0
        lui     $t1, 120
        ctc2    $t1, $25                # OFY = 120.0
        addiu   $t1, $zero, 1000
        ctc2    $t1, $26                # H

        # V0 = (100, 50, 1000) from memory: x low, y high; z
        lui     $t2, 50
        ori     $t2, $t2, 100
        sw      $t2, 0x40($s0)
        addiu   $t2, $zero, 1000
        sw      $t2, 0x44($s0)
        lwc2    $0, 0x40($s0)
        lwc2    $1, 0x44($s0)
        nop
        c2      0x0080001               # RTPS, sf = 1
        swc2    $14, 0($s0)             # SXY2
        mfc2    $t3, $19                # SZ3
        cfc2    $t4, $31                # FLAG
        nop
        sw      $t3, 4($s0)
        sw      $t4, 8($s0)

        # V0 = (-200, 300, 2000) through mtc2
        lui     $t2, 300
        ori     $t2, $t2, 0xFF38        # x = -200
        addiu   $t3, $zero, 2000
        mtc2    $t2, $0
        mtc2    $t3, $1
        nop
        c2      0x0080001
        mfc2    $t5, $14
        mfc2    $t6, $13                # the previous SXY2 moved down
        nop
        sw      $t5, 12($s0)
        sw      $t6, 16($s0)
        break   0
