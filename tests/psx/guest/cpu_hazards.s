# Load and branch delay slots as a real program meets them. Results go to
# 0x80020100 upwards; the program ends at a break.
        .set noreorder
        .set nomacro
        .text
        .globl _start
_start:
        lui     $s0, 0x8002             # data area
        addiu   $t0, $zero, 0x1234
        sw      $t0, 0($s0)

        # The instruction after a load sees the old value.
        addiu   $t1, $zero, 1
        lw      $t1, 0($s0)
        addu    $t2, $t1, $zero         # 1
        addu    $t3, $t1, $zero         # 0x1234
        sw      $t2, 0x100($s0)
        sw      $t3, 0x104($s0)

        # A write in the delay slot wins over the load.
        lw      $t4, 0($s0)
        addiu   $t4, $zero, 5
        nop
        sw      $t4, 0x108($s0)         # 5

        # An unaligned load pair right after an aligned load of the register.
        lui     $t5, 0x4433
        ori     $t5, $t5, 0x2211
        sw      $t5, 4($s0)
        lui     $t5, 0x8877
        ori     $t5, $t5, 0x6655
        sw      $t5, 8($s0)
        lw      $t6, 0($s0)
        lwl     $t6, 8($s0)
        lwr     $t6, 5($s0)
        nop
        sw      $t6, 0x10C($s0)         # 0x55443322

        # An unaligned store pair.
        swr     $t6, 0x111($s0)
        swl     $t6, 0x114($s0)         # bytes 0x111..0x114

        # A counted loop whose delay slot runs on every pass.
        addiu   $a0, $zero, 10
        addu    $v0, $zero, $zero
        addu    $v1, $zero, $zero
loop:
        addu    $v0, $v0, $a0
        addiu   $a0, $a0, -1
        bgtz    $a0, loop
        addiu   $v1, $v1, 1
        sw      $v0, 0x118($s0)         # 55
        sw      $v1, 0x11C($s0)         # 10

        # A call whose argument is set in the delay slot and whose result is
        # computed in the return's delay slot.
        jal     twice
        addiu   $a1, $zero, 7
        sw      $v0, 0x120($s0)         # 14

        # A load in a taken branch's delay slot, used at the target.
        addiu   $s1, $zero, 0
        beq     $zero, $zero, target
        lw      $s1, 0($s0)
        addiu   $s1, $zero, 0x666       # skipped
target:
        addu    $s2, $s1, $zero         # 0
        addu    $s3, $s1, $zero         # 0x1234
        sw      $s2, 0x124($s0)
        sw      $s3, 0x128($s0)

        # A not-taken branch still runs its delay slot.
        bne     $zero, $zero, target
        addiu   $s4, $zero, 0x77
        sw      $s4, 0x12C($s0)         # 0x77

        # jalr through a register, link in another.
        lui     $t7, %hi(twice_s5)
        addiu   $t7, $t7, %lo(twice_s5)
        addiu   $a1, $zero, 21
        jalr    $s5, $t7
        nop
        sw      $v0, 0x130($s0)         # 42

        # Division and multiplication edge cases.
        addiu   $t0, $zero, -7
        addiu   $t1, $zero, 2
        div     $zero, $t0, $t1
        mflo    $t2                     # -3
        mfhi    $t3                     # -1
        sw      $t2, 0x134($s0)
        sw      $t3, 0x138($s0)
        div     $zero, $t0, $zero
        mflo    $t2                     # 1
        mfhi    $t3                     # -7
        sw      $t2, 0x13C($s0)
        sw      $t3, 0x140($s0)
        lui     $t0, 0x8000
        addiu   $t1, $zero, -1
        div     $zero, $t0, $t1
        mflo    $t2                     # 0x80000000
        mfhi    $t3                     # 0
        sw      $t2, 0x144($s0)
        sw      $t3, 0x148($s0)
        mult    $t0, $t1
        mflo    $t2                     # 0x80000000
        mfhi    $t3                     # 0
        sw      $t2, 0x14C($s0)
        sw      $t3, 0x150($s0)

        # Sign and zero extension of narrow loads.
        addiu   $t0, $zero, -2          # 0xFFFFFFFE
        sh      $t0, 0x154($s0)
        lb      $t1, 0x154($s0)
        lbu     $t2, 0x155($s0)
        lh      $t3, 0x154($s0)
        lhu     $t4, 0x154($s0)
        nop
        sw      $t1, 0x158($s0)         # -2
        sw      $t2, 0x15C($s0)         # 0xFF
        sw      $t3, 0x160($s0)         # -2
        sw      $t4, 0x164($s0)         # 0xFFFE

        break   0

twice:
        jr      $ra
        addu    $v0, $a1, $a1

twice_s5:
        jr      $s5
        addu    $v0, $a1, $a1
