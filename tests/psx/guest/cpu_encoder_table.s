# One instruction of every form the test encoder writes, in the order of the
# table in CpuGuestProgramTest.cpp; the test compares the words.
        .set noreorder
        .set nomacro
        .text
        .globl _start
_start:
        sll     $v0, $a1, 31
        srl     $v0, $a1, 4
        sra     $t9, $s0, 17
        sllv    $v0, $a1, $a0
        srlv    $v0, $a1, $a0
        srav    $v0, $a1, $a0
        jr      $ra
        jalr    $t0, $t1
        syscall
        break   5
        mfhi    $v0
        mthi    $a0
        mflo    $v1
        mtlo    $a1
        mult    $a0, $a1
        multu   $a0, $a1
        div     $zero, $a0, $a1
        divu    $zero, $a0, $a1
        add     $v0, $a0, $a1
        addu    $v0, $a0, $a1
        sub     $v0, $a0, $a1
        subu    $v0, $a0, $a1
        and     $v0, $a0, $a1
        or      $v0, $a0, $a1
        xor     $v0, $a0, $a1
        nor     $v0, $a0, $a1
        slt     $v0, $a0, $a1
        sltu    $v0, $a0, $a1
        bltz    $a0, . + 4 + 4 * 3
        bgez    $a0, . + 4 - 4 * 2
        bltzal  $a0, . + 4 + 4 * 100
        bgezal  $a0, . + 4 + 4 * 1
        beq     $a0, $a1, . + 4 - 4 * 1
        bne     $s7, $t8, . + 4 + 4 * 7
        blez    $a0, . + 4 + 4 * 3
        bgtz    $a0, . + 4 + 4 * 3
        j       0x80012340
        jal     0x80012344
        addi    $v0, $a0, -5
        addiu   $sp, $sp, -32
        slti    $v0, $a0, 100
        sltiu   $v0, $a0, -1
        andi    $v0, $a0, 0xFFFF
        ori     $v0, $a0, 0x8001
        xori    $v0, $a0, 0x1234
        lui     $v0, 0x8001
        lb      $v0, -1($a0)
        lh      $v0, 2($a0)
        lwl     $v0, 3($a0)
        lw      $ra, 28($sp)
        lbu     $v0, 0x7FFF($a0)
        lhu     $v0, -0x8000($a0)
        lwr     $v0, 0($a0)
        sb      $v0, 1($a0)
        sh      $v0, 2($a0)
        swl     $v0, 3($a0)
        sw      $v0, 4($gp)
        swr     $v0, 5($a0)
        lwc2    $8, 4($a1)
        swc2    $14, 8($a1)
        mfc0    $v0, $12
        mtc0    $a0, $13
        rfe
        mfc2    $v0, $31
        cfc2    $v0, $31
        mtc2    $a0, $30
        ctc2    $a0, $4
        c2      0x0080001
        nop
