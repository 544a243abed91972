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
    # The menu items' change handler lives in low RAM at 0x80002FF0, outside
    # the executable: the host answers it, so it holds a breakpoint.
2:  lui     $t0, 0x8000
    lui     $t1, %hi(MenuItemChanged)
    addiu   $t1, $t1, %lo(MenuItemChanged)
    lw      $t2, 0($t1)
    lw      $t3, 4($t1)
    lw      $t4, 8($t1)
    sw      $t2, 0x2FF0($t0)
    sw      $t3, 0x2FF4($t0)
    sw      $t4, 0x2FF8($t0)
    jal     main
    nop
    # The program's end: the host sees a breakpoint stop.
    break   0
3:  b       3b
    nop

# Copied to 0x80002FF0 at start.
MenuItemChanged:
    break   1
    jr      $ra
    nop

    .text
# Kernel calls: jump to the A0 or B0 table with the function number in t1;
# the kernel returns to ra.
    .macro KERNEL_CALL name, table, function
    .globl \name
    .type \name, @function
\name:
    addiu   $t2, $zero, \table
    jr      $t2
    addiu   $t1, $zero, \function
    .endm

KERNEL_CALL printf, 0xA0, 0x3F
KERNEL_CALL CardOpen, 0xB0, 0x32
KERNEL_CALL CardWrite, 0xB0, 0x35
KERNEL_CALL CardClose, 0xB0, 0x36
# A function the kernel does not answer: ends the run at the kernel boundary.
KERNEL_CALL KernelUnanswered, 0xB0, 0x03
