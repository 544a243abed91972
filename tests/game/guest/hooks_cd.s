# Calls the game's CD, VSync and movie routines the way the game does; the
# host answers each call at the routine's address. The test leaves the Setloc
# position at 0x80180000 and the sector count at 0x80180020; the answers go
# to 0x80180100 onwards.
    .set noreorder
    .set nomacro

    .text
    .globl _start
_start:
    lui     $s0, 0x8018
    # VSync(0): the host moves the counter on instead of waiting.
    jal     0x800366E8
    addu    $a0, $zero, $zero
    sw      $v0, 0x100($s0)
    # Setloc with the test's position, result bytes at 0x80180010.
    addiu   $a0, $zero, 2
    addu    $a1, $s0, $zero
    jal     0x800C6E50
    addiu   $a2, $s0, 0x10
    sw      $v0, 0x104($s0)
    # Read the sectors to 0x80100000; the count is still loading when the
    # jal issues.
    lw      $a0, 0x20($s0)
    lui     $a1, 0x8010
    jal     0x800B8724
    nop
    sw      $v0, 0x108($s0)
    # Sectors the drive still owes, without waiting.
    jal     0x800B88C0
    addiu   $a0, $zero, 1
    sw      $v0, 0x10C($s0)
    # Ask for a movie; the game's own routine runs on after the host looks.
    lui     $a1, %hi(movie)
    jal     0x8002BBF0
    addiu   $a1, $a1, %lo(movie)
    # Play it through the one caller the host serves (a stub at 0x8002BD04
    # calls the player and jumps back through s7).
    lui     $s7, %hi(after_play)
    addiu   $s7, $s7, %lo(after_play)
    addiu   $v0, $zero, 99
    j       0x8002BD04
    nop
after_play:
    sw      $v0, 0x110($s0)
    break   0
    nop

    .align  2
movie:
    .asciz  "\\FE\\MOVIES\\INTRO.STR;1"
