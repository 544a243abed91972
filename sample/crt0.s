# Start-up of the sample's boot executable and its kernel call stubs.
    .set noreorder
    .set nomacro

    .section .text.start, "ax"
    .globl _start
_start:
    lui     $sp, 0x801F
    ori     $sp, $sp, 0xFF00
    # Clear the bss (the loader zeroes RAM too; this keeps the program
    # correct when it is restarted in place).
    lui     $t0, %hi(__bss_start)
    addiu   $t0, $t0, %lo(__bss_start)
    lui     $t1, %hi(__bss_end)
    addiu   $t1, $t1, %lo(__bss_end)
1:  beq     $t0, $t1, 2f
    nop
    sw      $zero, 0($t0)
    b       1b
    addiu   $t0, $t0, 4
2:  jal     main
    nop
    # The program's end: the host sees a breakpoint stop.
    break   0
3:  b       3b
    nop

    .text
# Kernel calls: jump to the A0 table with the function number in t1; the
# kernel returns to ra.
    .globl  printf
printf:
    addiu   $t2, $zero, 0xA0
    jr      $t2
    addiu   $t1, $zero, 0x3F
